// One helper's link: its record, the write queue with the sequence numbers and the wiping, the
// DISCONNECT-and-close step; and the private shared-memory directory with its stale-file sweep.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "quarrin/app/rdp/shared_framebuffer.hpp"
#include "quarrin/base/secret.hpp"
#include "rdp/manager_internal.hpp"
#include "support/serial_queue.hpp"

namespace quarrin::app {

namespace rdp_client {

// Taken from the steady clock, so changes of the wall clock do not affect it; only differences
// between two values mean anything.
std::uint64_t uptime_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

StdinPipe::StdinPipe(int f) : fd(f) {
  // A descriptor that cannot report a pipe size gets capacity 0, which makes try_write_small
  // decline, so its frames go through the queue.
  if (fd >= 0) capacity = std::max(::fcntl(fd, F_GETPIPE_SZ), 0);
}

StdinPipe::~StdinPipe() {
  if (fd >= 0) ::close(fd);
}

// Returns whether the frame has been dealt with, not whether it was written: a closed pipe or a
// failed write gives true with `*failed` set. False means no byte was written and the caller may
// still queue the frame.
bool StdinPipe::try_write_small(std::span<const std::uint8_t> frame, bool* failed) {
  // Up to PIPE_BUF bytes enter a pipe in one piece, so larger frames are left to the queue.
  if (frame.size() > PIPE_BUF || capacity <= 0) return false;
  // A queued job holds this mutex for the whole of its write, which may block on a full pipe.
  // Trying the lock keeps the caller from waiting behind it.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (closed || fd < 0) {
    *failed = true;
    return true;
  }
  // Only this side writes (under `mu`) and the helper only takes bytes out, so the room seen
  // here can only grow before the write.
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0 || capacity - unread < static_cast<int>(frame.size()))
    return false;
  *failed = write_all(fd, frame).has_value();
  return true;
}

// ---- the write queue ----

WriteQueue::WriteQueue(std::string name) : state_(std::make_shared<State>()) {
  // The thread is detached and holds its own reference to the state, so it can outlive the
  // WriteQueue while it works off the remaining jobs.
  std::thread([state = state_, name = std::move(name)] {
    detail::set_thread_name(name);
    std::unique_lock lock(state->mu);
    for (;;) {
      state->cv.wait(lock, [&] { return state->finishing || !state->jobs.empty(); });
      // The wait ends with a job or with `finishing`, so an empty list here means the end. Jobs
      // posted before finish() still run.
      if (state->jobs.empty()) return;
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      // The job has already left the list, so this flag is what stops run_here_if_idle from
      // overtaking it while the lock is released.
      state->running = true;
      lock.unlock();
      job();
      // Destroys the job's captures before the lock is taken again; a destructor that posts to
      // this queue would otherwise deadlock.
      job = nullptr;
      lock.lock();
      state->running = false;
    }
  }).detach();
}

// After finish() the job is dropped without notice, so nothing may wait for a job posted that
// late.
void WriteQueue::post(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->finishing) return;
  state_->jobs.push_back(std::move(job));
  state_->cv.notify_one();
}

// Runs the job on the caller's thread with the queue's lock held, so no posted job can slip in
// between. The job must not touch this queue, as the mutex is not recursive. False means it was
// not run or declined, and the caller still has the work.
bool WriteQueue::run_here_if_idle(const std::function<bool()>& job) {
  std::lock_guard lock(state_->mu);
  if (state_->finishing || state_->running || !state_->jobs.empty()) return false;
  return job();
}

// Does not wait for the thread; jobs may still be running when this returns.
void WriteQueue::finish() {
  std::lock_guard lock(state_->mu);
  state_->finishing = true;
  state_->cv.notify_one();
}

// ---- the handle ----

Handle::Handle(Uuid token, std::uint32_t session, RdpKeyboardMapping mapping, RdpTunnelInfo route,
               std::shared_ptr<HelperProcess> proc, std::string host)
    : handle_id(Uuid::random()),
      connect_token(token),
      session_id(session),
      keyboard_mapping(mapping),
      tunnel(std::move(route)),
      process(std::move(proc)),
      stdin_pipe(std::make_shared<StdinPipe>(process->take_stdin_fd())),
      // Thread names keep 15 characters: the id's offset in the RDP range fits.
      write_queue("qn-rdpw-" + std::to_string(session - RdpSessionManager::kSessionIdBase)),
      host_id(std::move(host)),
      last_pong_ns(uptime_ns()) {}

std::uint32_t Handle::take_seq() {
  std::lock_guard lock(mu);
  return ++next_seq;  // wraps from 4294967295 to 0
}

bool Handle::closing() const {
  std::lock_guard lock(mu);
  return is_closing;
}

// Blocks until the frame is written or has failed, and throws on failure. It must not be called
// from a job on this same queue, which would then wait for itself. With `wipe`, the caller's
// payload is cleared on each of these outcomes, the oversized one included.
void Handle::send_frame_sync(RdpFrameType type, std::uint8_t flags, std::vector<std::uint8_t>& payload, bool wipe) {
  if (payload.size() > kRdpMaxPayloadLength) {
    if (wipe) secure_wipe(payload);
    throw RdpFrameError::payload_too_large(payload.size());
  }
  const std::uint32_t seq = take_seq();
  if (key_gate) key_gate->note_frame_queued();
  std::vector<std::uint8_t> frame(kRdpFrameHeaderLength + payload.size());
  rdp::rdp_encode_header(static_cast<std::uint8_t>(type), flags, seq, static_cast<std::uint32_t>(payload.size()),
                         frame.data());
  std::copy(payload.begin(), payload.end(), frame.begin() + kRdpFrameHeaderLength);

  std::promise<std::optional<std::string>> done;
  auto outcome = done.get_future();
  // `frame` and `done` are captured by reference, which requires this call to stay in place until
  // the job has reported its outcome.
  write_queue.post([pipe = stdin_pipe, &frame, &done, type] {
    std::optional<std::string> failure;
    std::lock_guard lock(pipe->mu);
    if (pipe->closed) {
      failure = "RDP helper stdin is closed";
    } else if (pipe->fd < 0) {
      failure = "RDP helper stdin file descriptor is invalid";
    } else if (auto err = write_all(pipe->fd, frame)) {
      failure = "Failed writing RDP " + std::string(rdp_frame_type_name(type)) + " frame (errno " +
                std::to_string(*err) + ": " + std::strerror(*err) + ")";
    }
    done.set_value(std::move(failure));
  });
  // The queue takes jobs until the handle goes, and this handle is alive while it waits.
  std::optional<std::string> failure = outcome.get();
  // Wiped before the throw below, so a failed write leaves no contents behind in either buffer.
  if (wipe) {
    secure_wipe(frame);
    secure_wipe(payload);
  }
  if (failure) throw RdpSessionError::protocol_encoding_failed(*failure);
}

// Returns without reporting errors; they reach the caller through `on_failure` alone. That runs on
// the caller's thread after a direct write and on the queue's thread otherwise, so it must suit
// both.
void Handle::enqueue_write(std::vector<std::uint8_t> frame, bool wipe, std::function<void()> on_failure) {
  // Counted before it can reach the helper, which sends a key of its own only once it has read
  // every frame counted.
  if (key_gate) key_gate->note_frame_queued();
  // A key or a mouse event is written by the caller when nothing waits before it: a hop through
  // the queue's thread is a wake-up on the way of every key.
  bool failed = false;
  // False leaves `frame` untouched and ready to be queued. A direct write that failed counts as
  // handled and is not queued again, since part of it may already be in the pipe.
  if (write_queue.run_here_if_idle([&] { return stdin_pipe->try_write_small(frame, &failed); })) {
    if (wipe) secure_wipe(frame);
    if (failed && on_failure) on_failure();
    return;
  }
  // The lambda is mutable because the wipe changes its own captured copy of the frame.
  write_queue.post([pipe = stdin_pipe, frame = std::move(frame), wipe, on_failure = std::move(on_failure)]() mutable {
    bool failed = false;
    {
      // The scope ends before `on_failure` is called, so the callback can use the pipe without
      // deadlocking on its mutex.
      std::lock_guard lock(pipe->mu);
      failed = pipe->closed || pipe->fd < 0 || write_all(pipe->fd, frame).has_value();
    }
    if (failed && on_failure) on_failure();
    if (wipe) secure_wipe(frame);
  });
}

// Goes through the queue, so frames posted earlier are written before the DISCONNECT. A second
// call finds `closed` set and writes nothing.
void Handle::send_disconnect_and_close_stdin() {
  const std::vector<std::uint8_t> frame = RdpFrame{RdpFrameType::disconnect, 0, take_seq(), {}}.encode();
  if (key_gate) key_gate->note_frame_queued();
  write_queue.post([pipe = stdin_pipe, frame] {
    std::lock_guard lock(pipe->mu);
    if (pipe->closed) return;
    pipe->closed = true;
    if (pipe->fd >= 0) {
      (void)write_all(pipe->fd, frame);
      ::close(pipe->fd);
      // Keeps the destructor from closing the same number again, which by then may belong to
      // another open file.
      pipe->fd = -1;
    }
  });
}

void Handle::clear_stderr_handler() {
  std::lock_guard lock(mu);
  stderr_cleared = true;
}

// A terminal state sets `terminal_state_emitted`, and a later Connected does not take that back.
// Connected restarts the pong time, so the time spent connecting is not counted as silence. Other
// states change nothing.
void Handle::mark_state_observed(SessionState state) {
  std::lock_guard lock(mu);
  switch (state) {
    case SessionState::Disconnected:
    case SessionState::Error:
      is_connected = false;
      terminal_state_emitted = true;
      break;
    case SessionState::Connected:
      is_connected = true;
      last_pong_ns = uptime_ns();
      break;
    default: break;
  }
}

// ---- in-flight closing ----

void InFlightCloseSet::insert(const std::shared_ptr<HelperProcess>& p) {
  std::lock_guard lock(mu_);
  // A process inserted twice is held once.
  if (std::find(processes_.begin(), processes_.end(), p) == processes_.end()) processes_.push_back(p);
}
void InFlightCloseSet::remove(const std::shared_ptr<HelperProcess>& p) {
  std::lock_guard lock(mu_);
  std::erase(processes_, p);
}
// Takes the list and empties the set under one lock, so two callers cannot both receive the same
// entry.
std::vector<std::shared_ptr<HelperProcess>> InFlightCloseSet::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(processes_, {});
}

}  // namespace rdp_client

// ---- the private directory and the sweep ----

namespace fs = std::filesystem;

// Only chooses a path and creates nothing. The runtime directory is used if it is absolute, a real
// directory, owned by this user and closed to others: mode 0700 passes, while 0750 leaves 050
// under the mask and falls back to the data directory.
fs::path RdpSessionManager::rdp_shm_directory(const Environment& env, const fs::path& data_directory) {
  if (auto it = env.find("XDG_RUNTIME_DIR"); it != env.end() && !it->second.empty() && it->second.front() == '/') {
    struct stat st {};
    if (::lstat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
      return fs::path(it->second) / std::string(QuarrinConstants::kAppName) / "rdp-shm";
  }
  return data_directory / "rdp-shm";
}

// On return the directory exists, belongs to this user and has mode 0700; every other outcome
// throws.
void RdpSessionManager::ensure_private_shm_directory(const fs::path& directory) {
  const std::string path = directory.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw RdpShmError::invalid_path(path, "SHM directory path must not be a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw RdpShmError::invalid_path(path, "SHM directory path is not a directory");
  } else if (errno == ENOENT) {
    // Parents made here are private too: nobody else needs to look inside.
    fs::path made;
    // Builds the path one part at a time: "/a/b" tries "/", "/a" and "/a/b". Parts that already
    // exist answer EEXIST and keep the mode they have.
    for (const auto& part : directory) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create directory", made, std::error_code(errno, std::generic_category()));
    }
  } else {
    throw RdpShmError::stat_failed(path, errno);
  }
  // EEXIST above does not prove that the last part is a directory, and the path may have changed
  // since lstat. The checks that count are therefore made on the opened descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw RdpShmError::open_failed(path, errno);
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) throw RdpShmError::stat_failed(path, errno);
  if (!S_ISDIR(st.st_mode)) throw RdpShmError::invalid_path(path, "SHM directory descriptor is not a directory");
  if (st.st_uid != ::getuid()) throw RdpShmError::invalid_owner(path, ::getuid(), st.st_uid);
  if (::fchmod(fd, 0700) != 0) throw RdpShmError::open_failed(path, errno);
}

// Returns the number of files actually unlinked. A directory that cannot be opened, or that
// belongs to someone else, gives 0 and is left alone.
std::size_t RdpSessionManager::sweep_stale_shm_files(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return 0;
  }
  // On success the stream takes over `fd`, and closedir closes it; only a failure leaves it to be
  // closed by hand. The lookups in the loop still use the number, so they must come before
  // closedir.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  // FreeRDP's own folders ("certs", "server") live here too: only frame files are considered.
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    long pid = 0;
    std::uint32_t generation = 0;
    if (!is_valid_shm_leaf_name(name) || !rdp::rdp_shm_parse_file_name(name, &pid, &generation)) continue;
    if (pid <= 0 || pid == self) continue;
    errno = 0;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to signal
    struct stat file {};
    // The name alone is not enough: links, directories and other users' files are passed over even
    // when their names match.
    if (::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != ::getuid())
      continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace quarrin::app
