// Uploads and downloads: local file I/O on the blocking pool, the remote side pipelined, progress
// reported through the throttle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "client_internal.hpp"
#include "quarrin/base/free_space.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/sftp/progress.hpp"

namespace quarrin::sftp {

using detail::fail;

namespace {

using namespace std::chrono_literals;

// Local reads and writes go to a blocking worker, a thread hop each: one takes up to 1 MiB (an
// upload's buffer) or a whole DATA reply (a download's, up to 255 KiB from OpenSSH), not 64 KiB.
constexpr std::size_t kLocalChunk = 1024 * 1024;

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

// A local file descriptor shared with the blocking jobs that use it: a transfer abandoned while
// a job runs must not close it under the job.
struct LocalFile {
  int fd = -1;
  LocalFile() = default;
  explicit LocalFile(int f) : fd(f) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
  // 0 or the error number of close().
  int close_now() {
    const int f = std::exchange(fd, -1);
    return f >= 0 && ::close(f) != 0 ? errno : 0;
  }
};

// The outcome of a blocking job: a value, or an error number.
template <class T>
struct Local {
  T value{};
  int err = 0;
};

// The partial local file of a download, shared with the blocking jobs that make and fill it. A
// cancelled download abandons it: a job that has not created it yet no longer does, and a file
// already made is removed.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;

  // The new file's descriptor, or an error number.
  Local<std::shared_ptr<LocalFile>> create();
  void abandon() noexcept {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (created_) ::unlink(path.c_str());
  }

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  bool created_ = false;
};

rt::awaitable<void> abandon_part(std::shared_ptr<PartFile> part) {
  part->abandon();
  co_return;
}

Local<std::shared_ptr<LocalFile>> PartFile::create() {
  Local<std::shared_ptr<LocalFile>> r;
  std::lock_guard lock(mu_);
  if (abandoned_) {
    r.err = ECANCELED;
    return r;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  created_ = true;
  r.value = std::make_shared<LocalFile>(fd);
  return r;
}

// Runs a local file job on the blocking pool. A job the pool could not run fails as
// "background task failed".
template <class F>
rt::awaitable<std::invoke_result_t<F&>> local(F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    out = co_await rt::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // our own cancellation
  } catch (const std::exception&) {
  }
  if (!out) {
    R failed{};
    failed.err = -1;
    co_return failed;
  }
  co_return std::move(*out);
}

std::string reason(int err) { return err == -1 ? std::string("background task failed") : os_error(err); }

// Reports progress through the throttle when there is someone to report to.
class Reporter {
 public:
  explicit Reporter(TransferProgressCallback cb) : cb_(std::move(cb)) {}
  void operator()(std::uint64_t bytes, std::uint64_t total, bool force) {
    if (cb_ && throttle_.should_emit(bytes, total, force, ProgressThrottler::Clock::now())) cb_(bytes, total);
  }

 private:
  TransferProgressCallback cb_;
  ProgressThrottler throttle_;
};

}  // namespace

rt::awaitable<std::uint64_t> SftpClient::upload_file_with_pacing(std::filesystem::path local_path, std::string remote,
                                                                 TransferProgressCallback progress, bool pace,
                                                                 bool replace_existing) {
  if (auto problem = remote_file_path_problem(remote)) fail(std::move(*problem));
  const std::string target = co_await normalize_remote_path(remote);
  const std::string shown = local_path.string();
  const std::string temp = fmt::format("{}.quarrin.tmp.{}", target, uuid_v4());
  bool existed = false;  // whether there was a target to replace

  // Everything up to the rename writes the temporary file. Failures remove it on their way out;
  // a cancellation removes it after the handle's close (sent as the handle goes), and a remove
  // sent after an OPEN still in flight reaches the server after it.
  auto write_temp = [&]() -> rt::awaitable<std::uint64_t> {
    // The target's attributes (whether it exists, the mode its replacement keeps) and the
    // temporary file's creation go out together, and the local file is opened and its first part
    // read while they travel: a small file costs one round trip here, not two and three thread
    // hops. What the replies say is then judged in the order the steps would have run one by one.
    const std::uint32_t stat_id = next_id(), open_id = next_id();
    std::vector<std::pair<std::uint32_t, std::string>> batch;
    batch.emplace_back(stat_id, encode_path_request(PacketType::Stat, stat_id, target));
    std::optional<SftpLayerError> no_room;
    try {
      check_handle_room(PacketType::Open);
      batch.emplace_back(
          open_id, encode_open(open_id, temp, open_flags::kWrite | open_flags::kCreat | open_flags::kTrunc, Attrs{}));
    } catch (const SftpLayerError& e) {
      no_room = e;
    }
    auto replies = channel_->submit_batch(std::move(batch));

    struct Opened {
      std::shared_ptr<LocalFile> file;
      std::uint64_t size = 0;
      bool dir = false;
      int stat_err = 0;
      std::shared_ptr<std::string> buffer;
      std::size_t got = 0;  // bytes of the buffer read
      bool eof = false;     // the file ended within them
      int read_err = 0;
    };
    // Opening, the metadata and the first reads are one job: each job is a thread hop, and small
    // files are many. The buffer is sized to the file (one more byte, so its end shows in the first
    // read), within 4 KiB to 1 MiB: many small files in flight each fill no more than they need.
    auto open_job = [path = local_path] {
      Local<Opened> r;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        r.err = errno;
        return r;
      }
      r.value.file = std::make_shared<LocalFile>(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        r.value.stat_err = errno;
        return r;
      }
      r.value.size = static_cast<std::uint64_t>(st.st_size);
      r.value.dir = S_ISDIR(st.st_mode);
      if (r.value.dir) return r;
      const auto len = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(r.value.size + 1, std::uint64_t{4096}, std::uint64_t{kLocalChunk}));
      r.value.buffer = std::make_shared<std::string>(len, '\0');
      while (r.value.got < len) {
        const ssize_t n = ::read(fd, r.value.buffer->data() + r.value.got, len - r.value.got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          r.value.read_err = errno;
          break;
        }
        if (n == 0) {
          r.value.eof = true;
          break;
        }
        r.value.got += static_cast<std::size_t>(n);
      }
      return r;
    };
    auto opened = co_await local(std::move(open_job));

    std::optional<Attrs> target_attrs;
    std::optional<SftpLayerError> stat_failed;
    try {
      RawReply reply = co_await detail::await_reply(std::move(replies[0]), request_timeout());
      if (reply.type != static_cast<std::uint8_t>(PacketType::Attrs)) detail::throw_unexpected(reply);
      target_attrs = detail::decoded([&] { return decode_attrs(reply.body); });
    } catch (const SftpLayerError& e) {
      stat_failed = e;
    }
    std::shared_ptr<File> remote_file;
    std::optional<SftpLayerError> create_failed = no_room;
    if (!no_room) {
      try {
        remote_file = adopt_handle(co_await detail::await_reply(std::move(replies[1]), request_timeout()));
      } catch (const SftpLayerError& e) {
        create_failed = e;
      }
    }
    // A failure before the first write: the temporary file made for nothing goes again.
    auto refuse = [&](std::string message) -> rt::awaitable<void> {
      if (remote_file) {
        co_await remote_file->close_quietly(kCleanupBound);
        co_await remove_quietly(temp);
      }
      fail(std::move(message));
    };
    if (opened.err)
      co_await refuse(fmt::format("failed opening local file '{}' for upload: {}", shown, reason(opened.err)));
    if (opened.value.stat_err)
      co_await refuse(
          fmt::format("failed reading metadata for local file '{}': {}", shown, reason(opened.value.stat_err)));
    if (opened.value.dir) co_await refuse(fmt::format("local path '{}' is a directory, not a regular file", shown));
    const std::uint64_t total = opened.value.size;
    // Whether the target exists, and the mode to give its replacement. Any status (missing, not
    // allowed, ...) counts as no target; anything else is a failure.
    if (stat_failed && !stat_failed->status())
      co_await refuse(fmt::format("sftp stat '{}' failed: {}", target, stat_failed->what()));
    if (target_attrs && target_attrs->is_dir())
      co_await refuse(fmt::format("remote path '{}' is a directory, not a regular file", target));
    if (target_attrs && !replace_existing) {
      if (remote_file) {
        co_await remote_file->close_quietly(kCleanupBound);
        co_await remove_quietly(temp);
      }
      throw TargetConflict(TargetConflict::Kind::Exists,
                           fmt::format("remote file '{}' already exists; nothing was uploaded", target));
    }
    if (create_failed) fail(fmt::format("sftp create '{}' failed: {}", temp, create_failed->what()));
    existed = target_attrs.has_value();
    std::optional<std::uint32_t> mode;
    if (target_attrs && target_attrs->permissions) mode = *target_attrs->permissions & 07777;
    // The mode goes out with the data; what it answers is only logged.
    std::optional<detail::ReplyReceiver> chmod_reply;
    if (mode) {
      Attrs attrs;
      attrs.permissions = *mode;
      const std::uint32_t id = next_id();
      chmod_reply = channel_->submit(id, encode_path_attrs(PacketType::Setstat, id, temp, attrs));
    }
    auto mode_answered = [&]() -> rt::awaitable<void> {
      if (!chmod_reply) co_return;
      try {
        detail::expect_ok(co_await detail::await_reply(std::move(*chmod_reply), request_timeout()));
      } catch (const SftpLayerError& e) {
        detail::logger()->warn("failed preserving original POSIX mode before upload path={} mode={} error={}", temp,
                               octal_mode(*mode), e.what());
      }
      chmod_reply.reset();
    };

    Reporter report(std::move(progress));
    report(0, total, true);
    const std::shared_ptr<std::string> buffer = opened.value.buffer;
    std::size_t got = opened.value.got;
    bool eof = opened.value.eof;
    int read_err = opened.value.read_err;
    std::uint64_t count = 0;
    std::optional<std::string> failure;
    for (;;) {
      if (read_err) {
        failure = fmt::format("failed reading local '{}': {}", shown, reason(read_err));
        break;
      }
      // The file's last part goes out with the close.
      if (eof) break;
      if (got > 0) {
        try {
          co_await remote_file->write(std::string_view(*buffer).substr(0, got));
        } catch (const SftpLayerError& e) {
          failure = fmt::format("sftp write '{}' failed: {}", temp, e.what());
          break;
        }
        count += got;
        report(count, std::max(total, count), false);
        if (pace) co_await rt::sleep(1ms);
      }
      auto read_job = [file = opened.value.file, buffer] {
        Local<std::size_t> r;
        for (;;) {
          const ssize_t n = ::read(file->fd, buffer->data(), buffer->size());
          if (n >= 0) {
            r.value = static_cast<std::size_t>(n);
          } else if (errno == EINTR) {
            continue;
          } else {
            r.err = errno;
          }
          return r;
        }
      };
      auto next = co_await local(std::move(read_job));
      read_err = next.err;
      got = next.err ? 0 : next.value;
      eof = !read_err && got == 0;
    }
    if (failure) {
      co_await remote_file->close_quietly(kCleanupBound);
      co_await mode_answered();
      co_await remove_quietly(temp);
      fail(std::move(*failure));
    }
    try {
      co_await remote_file->close(std::string_view(*buffer).substr(0, got));
      count += got;
    } catch (const SftpLayerError& e) {
      failure = fmt::format("sftp close '{}' failed: {}", temp, e.what());
    }
    co_await mode_answered();
    if (failure) {
      co_await remove_quietly(temp);
      fail(std::move(*failure));
    }
    co_return count;
  };
  auto writing = write_temp();
  auto forget_temp = remove_quietly(temp);
  const std::uint64_t count = co_await rt::cleanup_on_cancel(std::move(writing), std::move(forget_temp));
  if (!replace_existing) {
    // The protocol's own rename never replaces a file (OpenSSH's server links the new name), so
    // a file that appeared since the check is kept too.
    std::optional<RenameFailure> failure;
    try {
      co_await rename_with_fallback(temp, target, false, false);
    } catch (const RenameFailure& e) {
      failure = e;
    }
    if (!failure) co_return count;
    co_await remove_quietly(temp);
    bool there = false;
    try {
      co_await stat_attrs(target, false);
      there = true;
    } catch (const SftpLayerError&) {
    }
    if (there)
      throw TargetConflict(TargetConflict::Kind::Exists,
                           fmt::format("remote file '{}' already exists; nothing was uploaded", target));
    throw *failure;
  }
  co_await promote(temp, target, existed, false,
                   "posix_rename failed during upload promotion, attempting standard rename fallback");
  co_return count;
}

rt::awaitable<std::uint64_t> SftpClient::download_file_with_pacing(std::string remote, std::filesystem::path local_path,
                                                                   TransferProgressCallback progress, bool pace) {
  const std::string source = co_await normalize_remote_path(remote);
  const std::string shown = local_path.string();
  const auto not_regular = [&] { fail(fmt::format("remote path '{}' is not a regular file", source)); };
  std::uint64_t total = 0;
  std::optional<std::uint64_t> stat_size;
  try {
    const Attrs attrs = co_await stat_attrs(source, true);
    // A device or a FIFO never ends (and opening a FIFO stalls the server until a writer comes):
    // only plain files are fetched, and this is known before anything is opened.
    if (attrs.is_special()) not_regular();
    stat_size = attrs.size;
  } catch (const SftpLayerError&) {
  }
  std::shared_ptr<File> remote_file;
  std::optional<SftpLayerError> unopened;
  try {
    remote_file = co_await open_file(source, open_flags::kRead, Attrs{});
  } catch (const SftpLayerError& e) {
    unopened = e;
  }
  if (unopened) fail(fmt::format("sftp open '{}' failed: {}", source, co_await failure_text(*unopened, source)));

  // What was opened, which may not be what the path named a moment ago: its type once more, and
  // its size, where the copy stops. A file that goes on past it grew meanwhile (or the server
  // does not keep to what it said), and the download fails rather than run on.
  std::optional<std::uint64_t> size = stat_size;
  {
    std::optional<Attrs> opened;
    try {
      opened = co_await remote_file->fstat();
    } catch (const SftpLayerError&) {
    }
    if (opened && opened->is_special()) {
      co_await remote_file->close_quietly(kCleanupBound);
      not_regular();
    }
    if (opened && opened->size) size = opened->size;
  }
  total = size.value_or(0);

  const std::filesystem::path parent = local_path.parent_path();
  if (!parent.empty()) {
    auto mkdir_job = [parent] {
      Local<bool> r;
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      r.err = ec ? ec.value() : 0;
      return r;
    };
    auto made = co_await local(std::move(mkdir_job));
    if (made.err) fail(fmt::format("failed creating parent directory '{}': {}", parent.string(), reason(made.err)));
  }
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;

  // The local disk keeps a reserve free: a file that would not fit beside it is refused before
  // a byte is written, and a copy that eats into it (its size unknown, or others writing to the
  // same disk) stops there.
  auto space_job = [folder] {
    Local<disk::LocalSpace> r;
    if (auto space = disk::local_space_of(folder))
      r.value = *space;
    else
      r.err = errno;
    return r;
  };
  auto space = co_await local(std::move(space_job));
  if (!space.err && size && *size > space.value.usable()) {
    co_await remote_file->close_quietly(kCleanupBound);
    fail(disk::not_enough_space_text(source, shown, *size, space.value));
  }

  // The data goes to a file beside the destination, which takes the destination's name only
  // once it is complete: a failure or a cancellation leaves no partial file and an earlier file
  // as it was.
  const auto part = std::make_shared<PartFile>(
      folder / fmt::format(".{}.quarrin.part.{}", local_path.filename().string(), uuid_v4().substr(0, 8)));
  auto receive = [&]() -> rt::awaitable<std::uint64_t> {
    auto create_job = [part] { return part->create(); };
    auto created = co_await local(std::move(create_job));
    if (created.err) fail(fmt::format("failed creating local file '{}': {}", shown, reason(created.err)));
    std::shared_ptr<LocalFile> file = std::move(created.value);

    Reporter report(std::move(progress));
    report(0, total, true);
    // One byte past the size is asked for: it shows a file that grew.
    remote_file->seek(0, size ? *size + 1 : UINT64_MAX);
    std::uint64_t count = 0;
    std::optional<std::string> failure;
    for (;;) {
      std::string chunk;
      try {
        chunk = co_await remote_file->read(kLocalChunk);
      } catch (const SftpLayerError& e) {
        failure = fmt::format("sftp read '{}' failed: {}", source, e.what());
        break;
      }
      if (chunk.empty()) break;
      if (size && count + chunk.size() > *size) {
        failure =
            fmt::format("remote file '{}' grew during the download: it had {} bytes when it was opened", source, *size);
        break;
      }
      auto data = std::make_shared<std::string>(std::move(chunk));
      auto write_job = [file, data] {
        Local<bool> r;
        std::size_t off = 0;
        while (off < data->size()) {
          const ssize_t n = ::write(file->fd, data->data() + off, data->size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            r.err = n < 0 ? errno : EIO;
            return r;
          }
          off += static_cast<std::size_t>(n);
        }
        if (auto space = disk::local_space_of_file(file->fd); space && space->below_reserve()) r.value = true;
        return r;
      };
      auto wrote = co_await local(std::move(write_job));
      if (wrote.err) {
        failure = fmt::format("failed writing local file '{}': {}", shown, reason(wrote.err));
        break;
      }
      if (wrote.value) {
        failure = disk::download_stopped_text(source, shown);
        break;
      }
      count += data->size();
      report(count, std::max(total, count), false);
      if (pace) co_await rt::sleep(1ms);
    }
    // A file that ends before its size (cut meanwhile, or a server whose reads say it ended) is
    // no whole copy, and the person is told rather than handed fewer bytes as the file.
    if (!failure && size && count < *size)
      failure = fmt::format("remote file '{}' ended after {} of the {} bytes it had when it was opened", source, count,
                            *size);
    if (!failure) {
      auto finish_job = [file, part, local_path] {
        Local<int> r;
        if (const int err = file->close_now()) {
          r.err = err;
          return r;
        }
        r.value = 1;  // closed: what fails now is the rename
        if (::rename(part->path.c_str(), local_path.c_str()) != 0) r.err = errno;
        return r;
      };
      auto finished = co_await local(std::move(finish_job));
      if (finished.err) {
        failure = finished.value == 1 ? fmt::format("failed replacing local file '{}': {}", shown, reason(finished.err))
                                      : fmt::format("failed flushing local file '{}': {}", shown, reason(finished.err));
      }
    }
    if (failure) {
      co_await remote_file->close_quietly(kCleanupBound);
      auto remove_job = [file, part] {
        Local<bool> r;
        file->close_now();
        ::unlink(part->path.c_str());
        return r;
      };
      (void)co_await local(std::move(remove_job));
      fail(std::move(*failure));
    }
    try {
      co_await remote_file->close();
    } catch (const std::exception&) {
    }
    co_return count;
  };
  auto receiving = receive();
  auto abandoning = abandon_part(part);
  co_return co_await rt::cleanup_on_cancel(std::move(receiving), std::move(abandoning));
}

}  // namespace quarrin::sftp
