// What the store holds against other programs' writes (its newest audit row's id and seal, every
// host's environment, AI access and policy), kept by the daemon in a file of its own beside the
// data folder. A program that writes the store's files, or rolls the data folder back, leaves it
// as it was; the next start compares the store with it before any client is served, and a window
// that keeps the same record hands its own over too.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "loggers.hpp"
#include "quarrin/base/private_file.hpp"
#include "store_watch.hpp"

namespace quarrin::daemon::detail {

namespace {

namespace fs = std::filesystem;
using storage::StartFindings;

// The hosts' part at its largest, with room for the rest of the record.
constexpr std::size_t kMaxKeptFile = kMaxKeptHosts + 4096;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

KeptFile read_kept_file(const fs::path& path) {
  KeptFile out;
  PrivateFile file = open_private_file(path, O_RDONLY);
  if (!file) {
    out.absent = file.error == ENOENT && file.whats.empty();
    out.problem = file.reason();
    return out;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.problem = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxKeptFile) {
      out.problem = "it is larger than any record the daemon writes";
      return out;
    }
  }
  json::Value record;
  try {
    record = json::parse_strict(text);
  } catch (const std::exception&) {
    out.problem = "it is not JSON";
    return out;
  }
  out.kept = kept_from_json(record, out.problem);
  return out;
}

bool write_kept_file(const fs::path& path, const storage::StoreKept& kept, bool quiet) {
  // Written whole under a name of its own and moved into place: a kill in the middle leaves the
  // last record whole, and the last write at the end never shares a file with one still running.
  static std::atomic<std::uint64_t> writes{0};
  const fs::path staging = path.parent_path() / ("." + path.filename().string() + "-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(writes.fetch_add(1)));
  PrivateFile file = open_private_file(staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) {
    if (!quiet)
      server_log()->warn("what the store holds could not be kept in {} error={}", staging.string(), file.reason());
    return false;
  }
  const std::string text = kept_json(kept).dump();
  if (!write_all(file.fd, text) || ::fsync(file.fd) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(staging.c_str());
    if (!quiet)
      server_log()->warn("what the store holds could not be kept in {} error={}", path.string(), std::strerror(err));
    return false;
  }
  return true;
}

void compare_with_kept_file(const storage::Storage& store, const fs::path& path) {
  KeptFile file = read_kept_file(path);
  if (file.kept) {
    store.compare_kept(*file.kept);
    return;
  }
  if (file.absent) {
    store.kept_not_compared(StartFindings::Comparison::NothingKept);
    return;
  }
  server_log()->warn("what was kept of the store in {} could not be read: {}", path.string(), file.problem);
  store.kept_not_compared(StartFindings::Comparison::NotCompared, "kept_file_unreadable");
}

}  // namespace quarrin::daemon::detail
