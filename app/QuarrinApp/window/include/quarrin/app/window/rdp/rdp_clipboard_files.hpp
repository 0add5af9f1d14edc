#pragma once
// Files copied on a remote desktop, on the local clipboard as a promise: the clipboard holds
// their names, and an application that pastes them as files (text/uri-list, or the file
// managers' x-special/gnome-copied-files) makes each entry be fetched then, into the offer's
// private staging folder. A private marker type tells the canvas that the clipboard holds the
// remote side's own files, which it never offers back.
//
// On X11 a paste request is answered on the main thread, so the fetch blocks it, at most 15 s an
// entry; after a time-out, a disconnect, a reconnect or an abort the offer stops fetching. What a
// paste left out (entries not fetched, with their reasons, and the part of a long list no offer
// holds) is told through the offer's `tell`, once for each paste.
#include <QMimeData>
#include <QStringList>
#include <chrono>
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
  std::uint64_t listed = 0, offered = 0;         // the server's descriptors, when the offer holds fewer
  Fetch fetch;                                   // the session manager's blocking fetch
  std::function<void(const std::string&)> tell;  // the window's notice; none: nobody is told

  // The entry's local path below `dest_dir`: fetched once, then from the cache while the file is
  // there; none for a withdrawn or stalled offer, a failed fetch or a path outside the folder.
  std::optional<std::string> local_path(std::uint32_t top_index);
  // The reason the entry's last fetch failed; none after a fetch that worked.
  std::optional<std::string> failure(std::uint32_t top_index) const;
  // After a paste asked for the entries: tells what it left out, unless the same was told a
  // moment ago (one paste asks for several formats in a row).
  void tell_what_was_left_out();
  void invalidate();
  bool invalidated() const;
  bool aborted() const;

 private:
  mutable std::mutex mu_;
  bool invalidated_ = false;
  bool aborted_ = false;
  std::map<std::uint32_t, std::string> cached_;
  std::map<std::uint32_t, std::string> failed_;
  std::string last_told_;
  std::chrono::steady_clock::time_point told_at_{};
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
