#pragma once
// The private folders that receive files copied on a remote desktop, fetched when a local
// application pastes them: one root per process, a folder per session and one per offer, the
// two newest offers of a session kept, and roots of processes that are gone swept away.
//
//   root      <temp>/quarrin-rdp-clip-<pid>          (<temp>: $TMPDIR, else /tmp; never the runtime
//                                                      folder, a small tmpfs others need)
//   session   root/s<session id>
//   offer     session/<offer id>-<generation>
//
// Every folder is 0700 and checked through an open descriptor (a real folder of this user, not a
// link). Used on one thread (the application's main thread); Qt-free.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace quarrin::app {

class RdpClipboardStagingStore {
 public:
  static constexpr std::size_t kRetainedOffersPerSession = 2;
  static constexpr const char* kRootPrefix = "quarrin-rdp-clip-";

  // Creates nothing yet; `temp_dir` is where the root goes, `pid` names it.
  RdpClipboardStagingStore(std::filesystem::path temp_dir, pid_t pid);
  // The temporary folder the root goes in: $TMPDIR when it is a folder, else /tmp. The helper
  // fetches nothing larger than that folder has room for.
  static std::filesystem::path default_temp_dir();

  const std::filesystem::path& root() const noexcept { return root_; }
  // A fresh, empty, private offer folder (with links resolved), or none when a folder on the way
  // is not private or cannot be made. Only the session's two newest folders stay.
  std::optional<std::filesystem::path> prepare_offer_directory(std::uint32_t session_id, std::uint64_t offer_id,
                                                               std::uint64_t generation);
  // The session's folders and the session folder go.
  void remove_session(std::uint32_t session_id);
  // Everything goes, the root too.
  void remove_all();

  // Makes `path` a private folder of this user (created with its parents when missing): a link
  // fails with ELOOP, anything but a folder with ENOTDIR, another user's folder with EACCES; its
  // permissions become 0700 through the open descriptor.
  static std::error_code ensure_private_directory(const std::filesystem::path& path);
  // Removes the roots of processes that no longer exist from `temp_dir` (folders of this user
  // named kRootPrefix and a pid that is not `self`); never fails. The number removed.
  static std::size_t sweep_stale_root_directories(const std::filesystem::path& temp_dir, pid_t self);

 private:
  std::filesystem::path root_;
  std::map<std::uint32_t, std::vector<std::filesystem::path>> offers_by_session_;
};

}  // namespace quarrin::app
