#pragma once
// What makes one daemon own one data directory: the private directory, the single-instance
// lock, the owner-only sockets, the parent watchdog and the termination signals.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "quarrin/daemon/state.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::daemon {

// Creates the directory and its missing parents, then makes it mode 0700. Refuses (InvalidConfig)
// a directory that is a symbolic link or belongs to another user; other failures are Io.
void ensure_data_dir_0700(const std::filesystem::path& path);

// The exclusive advisory lock (flock) on core.lock, which holds the owner's pid and "\n".
class InstanceLock {
 public:
  // DaemonError::AlreadyRunning (with the holder's pid when readable) or DaemonError::Io.
  static InstanceLock acquire(const std::filesystem::path& lock_path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Unlocks and closes the file (which stays, with the last pid in it). Idempotent.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// The file a socket was bound as. Its path may name another daemon's socket by the time this one
// goes, so it is removed only while it is still the same file.
struct SocketFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Unlinks `path` when it is still this socket file; anything else there is left alone.
  void remove_if_own() const noexcept;
};

// Removes a socket file when destroyed. Declared after the object that closes the socket, so a
// client finds either a socket that is still listening or no file at all, never a file whose
// listener is gone (which refuses connections and looks like a daemon that hangs).
struct SocketFileRemoval {
  SocketFile file;
  explicit SocketFileRemoval(SocketFile f) : file(std::move(f)) {}
  SocketFileRemoval(const SocketFileRemoval&) = delete;
  SocketFileRemoval& operator=(const SocketFileRemoval&) = delete;
  ~SocketFileRemoval() { file.remove_if_own(); }
};

// A bound, listening Unix stream socket (close-on-exec); closed when destroyed.
class UnixListener {
 public:
  UnixListener() = default;
  UnixListener(SocketFile file, int fd) : file_(std::move(file)), fd_(fd) {}
  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener();

  bool valid() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }
  // Hands the descriptor over (to an Asio acceptor).
  int release() noexcept;
  const std::filesystem::path& path() const noexcept { return file_.path; }
  const SocketFile& file() const noexcept { return file_; }

 private:
  SocketFile file_;
  int fd_ = -1;
};

// Replaces whatever file is at `path` and binds a socket there with mode 0600. DaemonError::Io.
UnixListener bind_unix_socket_0600(const std::filesystem::path& path);

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) noexcept;

// Raises the shutdown flag when the parent process is gone (or the daemon was reparented).
// Checks at once, then every max(interval, 50 ms); ends when the flag is raised.
inline constexpr std::chrono::milliseconds kMinWatchdogInterval{50};
rt::JoinHandle<void> spawn_parent_watchdog(const rt::any_executor& ex, std::uint32_t parent_pid,
                                           std::chrono::milliseconds interval, ShutdownSender shutdown_tx,
                                           ShutdownReceiver shutdown_rx);

// SIGINT and SIGTERM, registered for as long as this object lives (a repeated signal then neither
// ends the process nor interrupts the shutdown).
class TerminationSignals {
 public:
  explicit TerminationSignals(const rt::any_executor& ex);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct Impl;

 private:
  friend rt::awaitable<void> wait_for_termination_signal(TerminationSignals& signals);
  std::unique_ptr<Impl> impl_;
};

// Returns when SIGINT or SIGTERM arrives (logging which). When neither could be registered it
// never returns: the daemon then stops through the shutdown flag only.
rt::awaitable<void> wait_for_termination_signal(TerminationSignals& signals);

}  // namespace quarrin::daemon
