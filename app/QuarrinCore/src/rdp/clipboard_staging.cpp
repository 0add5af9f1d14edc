/*
 * Keeps a tree of staging directories under a temp directory: one root per process, one "s"
 * directory per session, one directory per offer and generation. prepare_offer_directory passes
 * every level through ensure_private_directory, records the offer in offers_by_session_ and
 * returns its resolved path; remove_session and remove_all take the tree down again. The root's
 * name ends in the process id, which is how sweep_stale_root_directories recognises roots whose
 * process has ended.
 */
#include "quarrin/app/rdp/clipboard_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace quarrin::app {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

RdpClipboardStagingStore::RdpClipboardStagingStore(fs::path temp_dir, pid_t pid)
    : root_(std::move(temp_dir) / (std::string(kRootPrefix) + std::to_string(pid))) {}

fs::path RdpClipboardStagingStore::default_temp_dir() {
  // Not $XDG_RUNTIME_DIR: a small tmpfs in memory that other programs' sockets live in, which a
  // remote desktop's large files would fill.
  const char* value = std::getenv("TMPDIR");
  std::error_code ec;
  // A relative value, or one that is not a directory, falls through to /tmp. The overload with
  // `ec` reports a failed lookup as false instead of throwing.
  if (value != nullptr && value[0] == '/' && fs::is_directory(value, ec)) return value;
  return "/tmp";
}

// Returns an empty error code once `path` is a directory of the effective user with mode 0700. A
// link in the last component is refused with ELOOP, not followed.
std::error_code RdpClipboardStagingStore::ensure_private_directory(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return {errno, std::generic_category()};
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return ec;
    if (chmod(path.c_str(), 0700) != 0) return {errno, std::generic_category()};
  } else if (S_ISLNK(st.st_mode)) {
    return {ELOOP, std::generic_category()};
  } else if (!S_ISDIR(st.st_mode)) {
    return {ENOTDIR, std::generic_category()};
  }
  // What lstat saw may have been replaced since, so type and owner are checked again on an open
  // descriptor, and fchmod acts on that same directory.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  if (fstat(fd, &st) != 0) {
    result = {errno, std::generic_category()};
  } else if (!S_ISDIR(st.st_mode)) {
    result = {ENOTDIR, std::generic_category()};
  } else if (st.st_uid != geteuid()) {
    result = {EACCES, std::generic_category()};
  } else if (fchmod(fd, 0700) != 0) {
    result = {errno, std::generic_category()};
  }
  close(fd);
  return result;
}

// Works from the root downwards, since each level has to pass the check before anything is made
// inside it. An error code tests true when it holds an error, hence the early nullopt returns.
std::optional<fs::path> RdpClipboardStagingStore::prepare_offer_directory(std::uint32_t session_id,
                                                                          std::uint64_t offer_id,
                                                                          std::uint64_t generation) {
  if (ensure_private_directory(root_)) return std::nullopt;
  const fs::path session = root_ / ("s" + std::to_string(session_id));
  if (ensure_private_directory(session)) return std::nullopt;
  const fs::path offer = session / (std::to_string(offer_id) + "-" + std::to_string(generation));
  struct stat st {};
  if (lstat(offer.c_str(), &st) == 0) {
    // Whatever is there (a link included) goes, not what it points to.
    if (S_ISDIR(st.st_mode)) {
      remove_quietly(offer);
    } else {
      unlink(offer.c_str());
    }
  }
  if (ensure_private_directory(offer)) return std::nullopt;
  auto& list = offers_by_session_[session_id];
  list.push_back(offer);
  while (list.size() > kRetainedOffersPerSession) {
    remove_quietly(list.front());
    list.erase(list.begin());
  }
  // Resolved last because realpath needs the directory to exist; links in the temp directory's own
  // path are gone from the result.
  char resolved[PATH_MAX];
  if (realpath(offer.c_str(), resolved) == nullptr) return std::nullopt;
  return fs::path(resolved);
}

// Removing the session's directory at the end also takes what the list does not name, and works
// for a session with no recorded offers.
void RdpClipboardStagingStore::remove_session(std::uint32_t session_id) {
  auto it = offers_by_session_.find(session_id);
  if (it != offers_by_session_.end()) {
    for (const auto& dir : it->second) remove_quietly(dir);
    offers_by_session_.erase(it);
  }
  remove_quietly(root_ / ("s" + std::to_string(session_id)));
}

void RdpClipboardStagingStore::remove_all() {
  offers_by_session_.clear();
  remove_quietly(root_);
}

// Returns how many stale roots were picked for removal; remove_quietly drops errors, so this is
// not a count of confirmed removals.
std::size_t RdpClipboardStagingStore::sweep_stale_root_directories(const fs::path& temp_dir, pid_t self) {
  char resolved[PATH_MAX];
  if (realpath(temp_dir.c_str(), resolved) == nullptr) return 0;
  const int dfd = open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return 0;
  }
  const std::string prefix = kRootPrefix;
  // Names are gathered first and removed after closedir, so the directory does not change under
  // readdir.
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // Ten digits are enough for INT_MAX (2147483647) and cannot make stoll overflow; 9999999999
    // gets past here and is stopped by the range check below.
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long pid = std::stoll(digits);
    if (pid <= 0 || pid > INT_MAX || pid == self) continue;
    // Signal 0 delivers nothing and just asks whether the process exists. Any error but ESRCH,
    // such as EPERM for another user's process, keeps the directory.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    stale.push_back(name);
  }
  closedir(dir);
  for (const auto& name : stale) remove_quietly(fs::path(resolved) / name);
  return stale.size();
}

}  // namespace quarrin::app
