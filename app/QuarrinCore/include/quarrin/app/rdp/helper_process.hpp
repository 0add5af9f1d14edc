#pragma once
// One RDP helper process as the application runs it: started with spawn_process (exactly the argv
// given, the environment given and nothing else, a working directory, its three standard streams
// on close-on-exec pipes, every other descriptor closed, default signal handling), known by a
// pidfd so that a signal never reaches another process that reused its id, and reaped here.
//
//   auto p = HelperProcess::spawn({.executable = bin, .args = {"--parent-pid", pid}, .env = env, .cwd = dir});
//   write_all(p->stdin_fd(), frame);
//   p->signal(SIGTERM);
//
// Thread-safe. The descriptors are handed out once (take_*) to their owners: the write queue owns
// standard input, the reader thread standard output and error. A process still running when the
// object goes is killed and reaped, so none is left behind unwatched.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarrin::app {

struct HelperLaunch {
  std::filesystem::path executable;
  std::vector<std::string> args;  // after argv[0], which is the executable's path
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;
  // A descriptor the helper gets as descriptor 3 (the key gate); -1 for none.
  int gate_fd = -1;
};

// How a process ended.
struct HelperExit {
  bool signalled = false;
  int code = 0;  // the exit status, or the signal's number
  friend bool operator==(const HelperExit&, const HelperExit&) = default;
};

class HelperProcess {
 public:
  // Throws std::system_error with the system's reason (a missing file, no permission, no pipes).
  static std::shared_ptr<HelperProcess> spawn(const HelperLaunch& launch);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Each once; -1 afterwards. The taker closes it.
  int take_stdin_fd();
  int take_stdout_fd();
  int take_stderr_fd();

  // False once it has ended (reaping it then).
  bool running();
  std::optional<HelperExit> exit_status();
  // Through the pidfd; false when it has ended or the signal could not be sent.
  bool signal(int sig);
  // Until it ended or `limit` passed; true when it ended.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  HelperProcess(pid_t pid, int pidfd, int in, int out, int err)
      : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}
  bool reap_locked(bool block);

  const pid_t pid_;
  std::mutex mu_;
  int pidfd_;
  int in_, out_, err_;
  std::optional<HelperExit> exit_;
};

// The helper's environment: PATH, HOME, USER, LOGNAME, TMPDIR, LANG, LC_ALL, LC_CTYPE and TZ of
// `base` when present and not empty, nothing else; PATH "/usr/bin:/bin:/usr/sbin:/sbin" when
// missing.
std::map<std::string, std::string> sanitized_helper_environment(const std::map<std::string, std::string>& base);

// Writes everything, retrying after EINTR; the error number otherwise (EPIPE for a write that
// wrote nothing, EIO for a failure without a number).
std::optional<int> write_all(int fd, std::span<const std::uint8_t> data);

}  // namespace quarrin::app
