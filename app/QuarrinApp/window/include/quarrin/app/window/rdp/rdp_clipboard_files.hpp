#pragma once
// Files copied on a remote desktop, on the local clipboard as a promise: the clipboard holds
// their names, and an application that pastes them as files (text/uri-list, or the file
// managers' x-special/gnome-copied-files) makes each entry be fetched then, into the offer's
// private staging folder. A private marker type tells the canvas that the clipboard holds the
// remote side's own files, which it never offers back.
//
// On X11 a paste request is answered on the main thread, so the fetch blocks it, at most 15 s an
// entry; after a time-out, a disconnect, a reconnect or an abort the offer stops fetching.
#include <QMimeData>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

inline constexpr char kRdpRemoteFilesMimeType[] = "application/x-quarrin-rdp-remote-files";

// One remote file offer placed on the local clipboard, shared by its clipboard data and the pool.
struct RdpRemoteFileOffer {
  using Fetch = std::function<RdpClipboardFileReadyPayload(const RdpRemoteFileOffer&, std::uint32_t top_index)>;

  std::uint32_t session_id = 0;
  Uuid handle_id;
  std::uint64_t offer_id = 0;
  std::uint64_t generation = 0;
  std::string dest_dir;  // the offer's staging folder, links resolved
  std::vector<RdpClipboardFileEntry> entries;
  Fetch fetch;  // the session manager's blocking fetch

  // The entry's local path below `dest_dir`: fetched once, then from the cache while the file is
  // there; none for a withdrawn or stalled offer, a failed fetch or a path outside the folder.
  std::optional<std::string> local_path(std::uint32_t top_index);
  void invalidate();
  bool invalidated() const;
  bool aborted() const;

 private:
  mutable std::mutex mu_;
  bool invalidated_ = false;
  bool aborted_ = false;
  std::map<std::uint32_t, std::string> cached_;
};

class RdpRemoteFilesMimeData : public QMimeData {
 public:
  explicit RdpRemoteFilesMimeData(std::shared_ptr<RdpRemoteFileOffer> offer);
  QStringList formats() const override;
  bool hasFormat(const QString& mime_type) const override;
  const std::shared_ptr<RdpRemoteFileOffer>& offer() const { return offer_; }

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType type) const override;

 private:
  std::shared_ptr<RdpRemoteFileOffer> offer_;
};

}  // namespace quarrin::app
