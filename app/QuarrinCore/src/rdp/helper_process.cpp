#include "quarrin/app/rdp/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "quarrin/base/secret.hpp"
#include "quarrin/base/spawn.hpp"

namespace quarrin::app {

namespace {

// Through the system calls: this C library's <sys/pidfd.h> declares its wrappers without C
// linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  int take_read() { return std::exchange(fds_[0], -1); }
  int take_write() { return std::exchange(fds_[1], -1); }
  void close_read() { ::close(std::exchange(fds_[0], -1)); }
  void close_write() { ::close(std::exchange(fds_[1], -1)); }

 private:
  int fds_[2] = {-1, -1};
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::shared_ptr<HelperProcess> HelperProcess::spawn(const HelperLaunch& launch) {
  Pipe in, out, err;

  SpawnRequest request;
  request.program = launch.executable;
  request.argv.push_back(launch.executable.string());
  request.argv.insert(request.argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
  request.environment = std::span<const std::string>(env);
  request.stdin_fd = in.read_end();
  request.stdout_fd = out.write_end();
  request.stderr_fd = err.write_end();
  // The key gate, when there is one, is the helper's descriptor 3.
  if (launch.gate_fd >= 0) request.inherit.push_back(launch.gate_fd);
  request.working_directory = launch.cwd;
  // The helper receives the RDP password in its first frame: it runs closed to this user's other
  // programs from its first instruction, from a sealed copy where its file is readable to them (a
  // build tree), as the daemon does.
  request.closed_image = true;
  // Nothing else of this process (sockets, other helpers' pipes) reaches the helper, and the
  // helper starts with every signal at its default (the application ignores SIGPIPE).
  const pid_t pid = spawn_process(request);

  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    // Without a pidfd no later signal could be sent safely: end it now, while its id is surely its own.
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(e, std::generic_category(), "pidfd_open");
  }
  in.close_read();
  out.close_write();
  err.close_write();
  return std::shared_ptr<HelperProcess>(
      new HelperProcess(pid, pidfd, in.take_write(), out.take_read(), err.take_read()));
}

HelperProcess::~HelperProcess() {
  std::lock_guard lock(mu_);
  if (!exit_ && !reap_locked(false)) {
    send_pidfd_signal(pidfd_, SIGKILL);
    reap_locked(true);
  }
  close_fd(pidfd_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int HelperProcess::take_stdin_fd() {
  std::lock_guard lock(mu_);
  return std::exchange(in_, -1);
}
int HelperProcess::take_stdout_fd() {
  std::lock_guard lock(mu_);
  return std::exchange(out_, -1);
}
int HelperProcess::take_stderr_fd() {
  std::lock_guard lock(mu_);
  return std::exchange(err_, -1);
}

bool HelperProcess::reap_locked(bool block) {
  if (exit_) return true;
  siginfo_t info{};
  for (;;) {
    const int r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
    if (r == 0) break;
    if (errno == EINTR) continue;
    // Reaped elsewhere (a SIGCHLD set to be ignored): it has ended, how is unknown.
    exit_ = HelperExit{true, 0};
    return true;
  }
  if (info.si_pid == 0) return false;
  exit_ = info.si_code == CLD_EXITED ? HelperExit{false, info.si_status} : HelperExit{true, info.si_status};
  return true;
}

bool HelperProcess::running() {
  std::lock_guard lock(mu_);
  return !reap_locked(false);
}

std::optional<HelperExit> HelperProcess::exit_status() {
  std::lock_guard lock(mu_);
  reap_locked(false);
  return exit_;
}

bool HelperProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (reap_locked(false)) return false;
  return send_pidfd_signal(pidfd_, sig) == 0;
}

bool HelperProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (reap_locked(false)) return true;
      fd = pidfd_;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The pidfd turns readable when the process ends.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

std::map<std::string, std::string> sanitized_helper_environment(const std::map<std::string, std::string>& base) {
  std::map<std::string, std::string> out;
  for (const char* key : {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TZ"}) {
    auto it = base.find(key);
    if (it != base.end() && !it->second.empty()) out.emplace(key, it->second);
  }
  // The X display, where the helper reads the keys of the application's window itself.
  for (const char* key : {"DISPLAY", "XAUTHORITY"}) {
    auto it = base.find(key);
    if (it != base.end() && !it->second.empty()) out.emplace(key, it->second);
  }
  // The input benchmark's trace file, when it asks for one.
  if (auto it = base.find("QUARRIN_RDP_INPUT_TRACE"); it != base.end() && !it->second.empty())
    out.emplace(it->first, it->second);
  if (!out.contains("PATH")) out.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  return out;
}

std::optional<int> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EPIPE;
    if (errno == EINTR) continue;
    return errno == 0 ? EIO : errno;
  }
  return std::nullopt;
}

}  // namespace quarrin::app
