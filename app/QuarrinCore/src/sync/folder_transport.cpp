// Envelope files in a folder: availability with its ownership checks, bounded reads, atomic
// writes and the inotify watch.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "quarrin/app/sync/sync_transport.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "link/posix_socket.hpp"
#include "support/owned_fd.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Creates the folder and its missing parents, owner-only. An existing folder is left as it is.
void make_directories(const fs::path& path) {
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error == EEXIST) {
      struct stat st {};
      if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw std::system_error(ENOTDIR, std::generic_category(), built.string());
    }
    throw std::system_error(error, std::generic_category(), built.string());
  }
}

// Why a folder whose envelopes this device would merge could be written by someone else; empty
// when only this user can.
std::string foreign_writer(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return "Local sync folder is not a folder: " + path.string();
  if (st.st_uid != ::geteuid()) return "Local sync folder belongs to another user: " + path.string();
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return "Local sync folder can be written by other users: " + path.string() +
           ". Allow only its owner to write to it (chmod go-w).";
  return {};
}

// A file read whole when it holds at most `limit` bytes. `size` is what it holds when it was
// measured (and when it grew past the limit while read); none when it cannot be opened as a
// regular file without following a link.
struct BoundedRead {
  std::optional<std::string> bytes;
  std::uint64_t size = 0;
  bool opened = false;
};

BoundedRead read_bounded(const fs::path& path, std::uint64_t limit) {
  BoundedRead out;
  detail::OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0) return out;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.opened = true;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.size > limit) return out;
  std::string text;
  text.reserve(static_cast<std::size_t>(out.size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.opened = false;
      return out;
    }
    if (n == 0) break;
    // The file may have grown since it was measured: the bound holds for what is read, too.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      out.size = text.size() + static_cast<std::size_t>(n);
      return out;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  out.size = text.size();
  out.bytes = std::move(text);
  return out;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool lower_ext_is_json(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".json";
}

// The inotify watch of one folder. Its descriptor lives on a strand of the runtime; cancel
// closes it there, after which no callback runs.
struct DirectoryWatch : std::enable_shared_from_this<DirectoryWatch> {
  DirectoryWatch(asio::any_io_executor ex, int fd, std::function<void()> cb, std::string own)
      : strand(asio::make_strand(std::move(ex))),
        descriptor(strand, fd),
        on_change(std::move(cb)),
        own_file(std::move(own)) {}

  void arm() {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (ec || self->stopped) return;
                            alignas(inotify_event) char events[4096];
                            bool any = false;
                            for (;;) {
                              const ssize_t n = ::read(self->descriptor.native_handle(), events, sizeof events);
                              if (n > 0) {
                                any = self->counts(events, static_cast<std::size_t>(n)) || any;
                                continue;
                              }
                              if (n < 0 && errno == EINTR) continue;
                              break;
                            }
                            if (any) self->on_change();
                            self->arm();
                          });
  }

  // Whether the events name a file that is not hidden: a writer (this one, or another device's
  // through the shared folder) writes a hidden temporary file and renames it into place, and only
  // that rename is a change; the temporary file's close would start a pass of its own. This
  // device's own file written (its push) is no change either; its file taken away is one (the
  // next pass writes it again).
  bool counts(const char* events, std::size_t size) const {
    bool visible = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      const bool written = (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0;
      // An event without a name (the folder itself, a queue overflow) counts.
      if (e->len == 0) {
        visible = true;
      } else if (e->name[0] != '.' && !(written && !own_file.empty() && own_file == e->name)) {
        visible = true;
      }
      at += sizeof(inotify_event) + e->len;
    }
    return visible;
  }

  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      boost::system::error_code ignored;
      self->descriptor.close(ignored);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;
  std::function<void()> on_change;
  std::string own_file;  // empty: none
  bool stopped = false;  // on the strand
};

}  // namespace

FolderSyncTransport::FolderSyncTransport(std::string sync_folder_name, std::optional<fs::path> custom_directory,
                                         rt::Runtime* watch_runtime, std::string own_device_id)
    : sync_folder_name_(std::move(sync_folder_name)),
      custom_directory_(std::move(custom_directory)),
      watch_runtime_(watch_runtime),
      own_device_id_(std::move(own_device_id)) {}

namespace {
// There is no cloud drive container on this system; the text matches the cloud database's.
constexpr std::string_view kNoContainer = "Cloud Drive is not available on Linux. Choose a Local Folder.";
}  // namespace

SyncAvailability FolderSyncTransport::check_availability() {
  if (!custom_directory_) return SyncAvailability::make_unavailable(std::string(kNoContainer));
  const fs::path folder = custom_directory_->lexically_normal();
  if (folder.empty()) return SyncAvailability::make_unavailable("Local sync folder path is empty.");
  try {
    make_directories(folder);
  } catch (const std::system_error& e) {
    return SyncAvailability::make_unavailable("Local sync folder is not writable: " +
                                              detail::errno_text(e.code().value()));
  }
  // Creating it is not enough: this device writes a file there at every change.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return SyncAvailability::make_unavailable("Local sync folder is not writable: " + detail::errno_text(errno));
  if (auto why = foreign_writer(folder, true); !why.empty()) return SyncAvailability::make_unavailable(why);
  if (auto why = foreign_writer(folder / kDevicesFolderName, false); !why.empty())
    return SyncAvailability::make_unavailable(why);
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();
  return SyncAvailability::make_available(SyncTransportKind::LocalFolder, "Local Folder (" + name + ")");
}

fs::path FolderSyncTransport::resolve_devices_directory(bool create_if_missing) const {
  if (!custom_directory_) throw SyncTransportError::unavailable("Cloud Drive container is unavailable on Linux");
  const fs::path devices = custom_directory_->lexically_normal() / kDevicesFolderName;
  if (create_if_missing) make_directories(devices);
  return devices;
}

fs::path FolderSyncTransport::envelope_path(std::string_view device_id) const {
  return resolve_devices_directory(false) / (sanitized_device_key(device_id) + ".json");
}

std::vector<RemoteSyncEnvelope> FolderSyncTransport::fetch_remote_envelopes() {
  return fetch_remote_envelopes_within(SyncFetchPlan{}).envelopes;
}

SyncFetchResult FolderSyncTransport::fetch_remote_envelopes_within(const SyncFetchPlan& plan) {
  using Reason = SyncSkippedEnvelope::Reason;
  const SyncFetchLimits& limits = plan.limits;
  const fs::path devices = resolve_devices_directory(false);
  SyncFetchResult out;
  struct Candidate {
    std::uint64_t size;
    std::string name;
  };
  std::error_code ec;
  if (!fs::is_directory(devices, ec)) return out;
  // The plan's devices by name, wherever a listing would put them among thousands of others.
  std::vector<Candidate> first;
  std::set<std::string> named;
  for (const auto& id : plan.read_first) {
    std::string name = sanitized_device_key(id) + ".json";
    if (!named.insert(name).second) continue;
    struct stat st {};
    if (::lstat((devices / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    first.push_back({static_cast<std::uint64_t>(st.st_size), std::move(name)});
  }
  std::vector<Candidate> others;
  SyncSkippedEnvelope unlisted{{}, 0, Reason::OverCount, 0};
  fs::directory_iterator it(devices, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    std::string name = p.filename().string();
    if (name.empty() || name.front() == '.' || !lower_ext_is_json(p) || named.count(name)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (others.size() == kMaxListed) {
      if (unlisted.count++ == 0) unlisted.name = std::move(name);
      unlisted.bytes += static_cast<std::uint64_t>(st.st_size);
      continue;
    }
    others.push_back({static_cast<std::uint64_t>(st.st_size), std::move(name)});
  }
  // Smallest first: a few huge files (or many) cannot keep out the envelopes of real devices.
  std::sort(others.begin(), others.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(a.size, a.name) < std::tie(b.size, b.name); });
  first.insert(first.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  std::uint64_t total = 0;
  std::size_t read = 0;
  for (auto& c : first) {
    if (c.size > limits.max_envelope_bytes) {
      out.skipped.push_back({std::move(c.name), c.size, Reason::TooLarge, 1});
      continue;
    }
    if (total + c.size > limits.max_total_bytes) {
      out.skipped.push_back({std::move(c.name), c.size, Reason::OverTotal, 1});
      continue;
    }
    const std::uint64_t room = std::min(limits.max_envelope_bytes, limits.max_total_bytes - total);
    BoundedRead file = read_bounded(devices / c.name, room);
    if (!file.opened) continue;
    if (!file.bytes) {
      const bool too_large = file.size > limits.max_envelope_bytes;
      out.skipped.push_back({std::move(c.name), file.size, too_large ? Reason::TooLarge : Reason::OverTotal, 1});
      continue;
    }
    total += file.size;
    // A file refused before, unchanged: known by its bytes, it takes none of the places below.
    std::string digest = sha256_bytes(*file.bytes);
    if (plan.refused_digests.count(digest)) {
      out.refused_again.push_back(std::move(digest));
      continue;
    }
    if (read == limits.max_envelopes) {
      out.skipped.push_back({std::move(c.name), file.size, Reason::OverCount, 1});
      continue;
    }
    ++read;
    try {
      out.envelopes.push_back(read_envelope_json(*file.bytes));
      out.envelopes.back().source_digest = std::move(digest);
    } catch (const std::exception&) {
      // Not an envelope (or not yet a whole one): another pass reads it again.
    }
  }
  if (unlisted.count > 0) out.skipped.push_back(std::move(unlisted));
  return out;
}

void FolderSyncTransport::push_envelope(const RemoteSyncEnvelope& envelope) {
  const fs::path devices = resolve_devices_directory(true);
  std::string bytes;
  try {
    bytes = write_envelope_json(envelope, true);
  } catch (const std::exception& e) {
    throw SyncTransportError::encoding_failed(e.what());
  }
  const fs::path target = devices / (sanitized_device_key(envelope.device_id) + ".json");
  std::string temp = (devices / ("." + target.filename().string() + ".XXXXXX")).string();
  detail::OwnedFd f(::mkostemp(temp.data(), O_CLOEXEC));  // 0600
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), devices.string());
  try {
    write_all(f.fd, bytes, temp);
    if (::fsync(f.fd) != 0) throw std::system_error(errno, std::generic_category(), temp);
    // Closed before the rename: the close is then the hidden temporary file's, which no watch
    // takes as a change, and the rename into place is the one event the push makes.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw std::system_error(errno, std::generic_category(), temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  detail::OwnedFd dir(::open(devices.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

std::optional<SyncEnvelopeTransport::Cancel> FolderSyncTransport::subscribe_to_changes(
    std::function<void()> on_change) {
  fs::path devices;
  try {
    devices = resolve_devices_directory(true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!watch_runtime_) return Cancel([] {});
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Cancel([] {});
  // A file is taken when it is whole (closed after writing, or renamed into place), not at its
  // creation: a pass started then read it half written and needed another once it was closed.
  if (::inotify_add_watch(fd, devices.c_str(), IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    return Cancel([] {});
  }
  std::string own = own_device_id_.empty() ? std::string() : sanitized_device_key(own_device_id_) + ".json";
  auto watch = std::make_shared<DirectoryWatch>(watch_runtime_->executor(), fd, std::move(on_change), std::move(own));
  asio::post(watch->strand, [watch] { watch->arm(); });
  auto once = std::make_shared<std::once_flag>();
  return Cancel([watch, once] { std::call_once(*once, [&] { watch->stop(); }); });
}

}  // namespace quarrin::app
