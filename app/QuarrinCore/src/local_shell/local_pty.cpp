#include "quarrin/app/local_shell/local_pty.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/base/text.hpp"
#include "link/posix_socket.hpp"
#include "support/serial_queue.hpp"

extern char** environ;

namespace quarrin::app {

namespace {

using detail::errno_text;
using detail::SerialQueue;
using detail::set_thread_name;

std::string home_or_empty() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string expand_tilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() == 1 || path[1] == '/') return home_or_empty() + std::string(path.substr(1));
  return std::string(path);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool locale_exists(const char* name) {
  locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (!loc) return false;
  freelocale(loc);
  return true;
}

// Sends `sig` to the process group led by `pid`, or to the process when that fails.
void signal_group(pid_t pid, int sig) {
  if (pid <= 0) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

std::string id_hex(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", id);
  return buf;
}

// The highest descriptor number a child may have open, for the fallback close loop.
int max_fd() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1'048'576)
    return static_cast<int>(rl.rlim_cur);
  return 65536;
}

struct ChildStart {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
};

}  // namespace

// ---- errors ----

LocalPtyError LocalPtyError::invalid_shell(std::string shell) {
  return LocalPtyError(Kind::InvalidShell, "Local shell is not executable: " + shell, shell, 0);
}

LocalPtyError LocalPtyError::fork_pty_failed(int err) {
  return LocalPtyError(
      Kind::ForkPtyFailed,
      "Failed to allocate local PTY (forkpty errno " + std::to_string(err) + ": " + errno_text(err) + ")", {}, err);
}

LocalPtyError LocalPtyError::pipe_creation_failed(int err) {
  return LocalPtyError(
      Kind::PipeCreationFailed,
      "Failed to create local PTY control pipe (errno " + std::to_string(err) + ": " + errno_text(err) + ")", {}, err);
}

// ---- state ----

struct LocalPtyManager::Session {
  Session(std::uint32_t id, pid_t p, int master, int cancel_r, int cancel_w, OnOutput out, OnExit exit)
      : session_id(id),
        pid(p),
        master_fd(master),
        cancel_read_fd(cancel_r),
        cancel_write_fd(cancel_w),
        on_output(std::move(out)),
        on_exit(std::move(exit)),
        writer("qpty-w-" + id_hex(id)) {}

  // Under `mu`: wake the reader, once.
  void signal_cancel_locked() {
    if (cancel_signaled || cancel_write_fd < 0) return;
    cancel_signaled = true;
    const char b = 1;
    ssize_t r;
    do r = ::write(cancel_write_fd, &b, 1);
    while (r < 0 && errno == EINTR);
  }

  const std::uint32_t session_id;
  const pid_t pid;
  std::mutex mu;
  int master_fd;
  int cancel_read_fd;
  int cancel_write_fd;
  bool is_closing = false;
  bool cancel_signaled = false;
  bool did_close_descriptors = false;
  const OnOutput on_output;
  const OnExit on_exit;
  SerialQueue writer;
};

struct LocalPtyManager::Core {
  std::mutex mu;
  SessionIdAllocator ids{ClientIdRange::Local};
  std::map<std::uint32_t, std::shared_ptr<Session>> sessions;

  // Reader threads still running; the manager's destructor waits for them.
  std::mutex readers_mu;
  std::condition_variable readers_cv;
  std::size_t readers = 0;
};

namespace {

// Reads until end of file, an error or a close; then reaps and tears down.
void read_loop(std::shared_ptr<LocalPtyManager::Session> s, std::weak_ptr<LocalPtyManager::Core> weak_core) {
  int master, cancel_r;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    master = s->master_fd;
    cancel_r = s->cancel_read_fd;
  }
  if (master >= 0 && cancel_r >= 0) {
    std::vector<std::uint8_t> buf(LocalPtyManager::kReadChunk);
    bool done = false;
    while (!done) {
      pollfd fds[2] = {{master, POLLIN, 0}, {cancel_r, POLLIN, 0}};
      const int pr = ::poll(fds, 2, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) break;
      const short mr = fds[0].revents;
      const bool master_failed = mr & (POLLERR | POLLHUP | POLLNVAL);
      if (mr & POLLIN) {
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(s->mu);
            if (s->is_closing) {
              done = true;
              break;
            }
          }
          const ssize_t n = ::read(master, buf.data(), buf.size());
          if (n > 0) {
            if (s->on_output) s->on_output(s->session_id, {buf.data(), static_cast<std::size_t>(n)});
            continue;
          }
          if (n == 0) {
            done = true;
          } else if (errno == EINTR) {
            continue;
          } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            done = master_failed;
          } else {
            done = true;  // EIO once the terminal's other side is closed
          }
          break;
        }
      } else if (master_failed) {
        break;
      }
    }
  }

  bool explicit_close;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    explicit_close = s->is_closing;
  }

  // Reap.
  std::optional<int> status;
  auto decode = [](int st) -> std::optional<int> {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return std::nullopt;
  };
  auto wait_blocking = [&] {
    int st = 0;
    pid_t r;
    do r = ::waitpid(s->pid, &st, 0);
    while (r < 0 && errno == EINTR);
    if (r == s->pid) status = decode(st);
  };
  if (s->pid > 0) {
    if (explicit_close) {
      // 150 ms for the hang-up to work, then SIGTERM, 150 ms more, then SIGKILL.
      auto exited_within = [&](int checks) {
        for (int i = 0; i < checks; ++i) {
          int st = 0;
          const pid_t r = ::waitpid(s->pid, &st, WNOHANG);
          if (r == s->pid) {
            status = decode(st);
            return true;
          }
          if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      };
      if (!exited_within(15)) {
        signal_group(s->pid, SIGTERM);
        if (!exited_within(15)) {
          signal_group(s->pid, SIGKILL);
          wait_blocking();
        }
      }
    } else {
      wait_blocking();
    }
  }

  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->is_closing = true;
    s->signal_cancel_locked();
  }
  // Descriptors are closed only once no write can use them any more.
  s->writer.drain();
  s->writer.shutdown();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->did_close_descriptors) {
      s->did_close_descriptors = true;
      for (int* fd : {&s->master_fd, &s->cancel_read_fd, &s->cancel_write_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
    }
  }
  if (auto core = weak_core.lock()) {
    std::lock_guard<std::mutex> lock(core->mu);
    auto it = core->sessions.find(s->session_id);
    if (it != core->sessions.end() && it->second == s) core->sessions.erase(it);
  }
  if (!explicit_close && s->on_exit) s->on_exit(s->session_id, status);
}

// Opens a pseudo-terminal whose descriptors are close-on-exec from the start (forkpty's are not,
// which lets a process started by another thread meanwhile inherit them), then forks; the child
// makes the terminal its controlling one, closes every other descriptor and executes the shell.
pid_t fork_on_pty(const ChildStart& start, std::uint16_t cols, std::uint16_t rows, int* master_out) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw LocalPtyError::fork_pty_failed(errno);
  auto fail = [&](int err) -> LocalPtyError {
    ::close(master);
    return LocalPtyError::fork_pty_failed(err);
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) throw fail(errno);
  char slave_name[128];
  if (::ptsname_r(master, slave_name, sizeof slave_name) != 0) throw fail(errno);
  const int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw fail(errno);

  winsize ws{};
  ws.ws_row = rows == 0 ? 1 : rows;
  ws.ws_col = cols == 0 ? 1 : cols;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &tio);
  }

  // Everything the child needs, prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv, envp;
  for (const auto& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : start.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int fd_limit = max_fd();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(slave);
    throw fail(err);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < 32; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (int fd = 3; fd < fd_limit; ++fd) ::close(fd);
    if (::chdir(start.cwd.c_str()) != 0) {
      // Stays where it is.
    }
    ::execve(start.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  const int flags = ::fcntl(master, F_GETFL);
  if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  *master_out = master;
  return pid;
}

}  // namespace

// ---- resolution ----

std::string LocalPtyManager::resolve_executable_path(std::string_view shell, const Environment& env) {
  const std::string_view t = text::trim_ascii(shell);
  if (t.empty() || t.front() == '-') throw LocalPtyError::invalid_shell(std::string(shell));
  for (unsigned char c : t)
    if (c < 32 || c == 127) throw LocalPtyError::invalid_shell(std::string(shell));
  if (t.find('/') != std::string_view::npos || t.front() == '~') {
    std::string path = expand_tilde(t);
    if (local_files::is_executable_file(path)) return path;
    throw LocalPtyError::invalid_shell(std::string(shell));
  }
  std::string path_var = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";
  if (auto it = env.find("PATH"); it != env.end()) path_var = it->second;
  std::vector<std::string> dirs;
  for (std::size_t pos = 0; pos <= path_var.size();) {
    const auto colon = path_var.find(':', pos);
    const auto end = colon == std::string::npos ? path_var.size() : colon;
    if (end > pos) dirs.push_back(path_var.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin", "/opt/homebrew/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + std::string(t);
    if (local_files::is_executable_file(candidate)) return candidate;
  }
  throw LocalPtyError::invalid_shell(std::string(shell));
}

std::string LocalPtyManager::resolve_default_shell() {
  if (const char* sh = std::getenv("SHELL")) {
    std::string path(text::trim_ascii(sh));
    if (!path.empty() && local_files::is_executable_file(path)) return path;
  }
  for (const char* candidate : {"/bin/bash", "/bin/sh"})
    if (local_files::is_executable_file(candidate)) return candidate;
  return "/bin/sh";
}

const std::string& LocalPtyManager::cached_default_shell_path() {
  static const std::string path = resolve_default_shell();
  return path;
}

const std::string& LocalPtyManager::cached_default_shell_name() {
  static const std::string name = last_component(cached_default_shell_path());
  return name;
}

Environment LocalPtyManager::process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Environment LocalPtyManager::shell_environment(Environment env) {
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["TERM_PROGRAM"] = "Quarrin";
  env["TERM_PROGRAM_VERSION"] = std::string(QuarrinCoreVersion::kCurrent);
  auto is_plain = [](std::string_view v) {
    v = text::trim_ascii(v);
    return v == "C" || v == "POSIX";
  };
  for (const char* name : {"LC_ALL", "LC_CTYPE"})
    if (auto it = env.find(name); it != env.end() && is_plain(it->second)) env.erase(it);
  auto lang = env.find("LANG");
  if (lang == env.end() || text::trim_ascii(lang->second).empty() || is_plain(lang->second)) {
    // A UTF-8 locale this machine has; C.UTF-8 is built into the C library.
    static const std::string utf8 = locale_exists("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    env["LANG"] = utf8;
  }
  return env;
}

std::string LocalPtyManager::resolve_working_directory(const std::optional<std::string>& requested) {
  if (requested) {
    std::string dir = expand_tilde(text::trim_ascii(*requested));
    if (!dir.empty() && is_directory(dir)) return dir;
  }
  std::string home = home_or_empty();
  if (!home.empty() && is_directory(home)) return home;
  return "/";
}

// ---- manager ----

LocalPtyManager::LocalPtyManager() : core_(std::make_shared<Core>()) {}

LocalPtyManager::~LocalPtyManager() {
  close_all();
  std::unique_lock<std::mutex> lock(core_->readers_mu);
  core_->readers_cv.wait(lock, [this] { return core_->readers == 0; });
}

LocalPtySessionInfo LocalPtyManager::open_session(const LocalPtyOpenOptions& options, OnOutput on_output,
                                                  OnExit on_exit) {
  ChildStart start;
  if (options.shell) {
    start.path = resolve_executable_path(*options.shell, process_environment());
  } else {
    start.path = cached_default_shell_path();
    if (start.path.empty() || !local_files::is_executable_file(start.path))
      throw LocalPtyError::invalid_shell(start.path);
  }
  start.cwd = resolve_working_directory(options.working_directory);
  const std::string shell_name = last_component(start.path);
  if (options.args) {
    start.argv.push_back(start.path);
    start.argv.insert(start.argv.end(), options.args->begin(), options.args->end());
  } else {
    start.argv.push_back("-" + shell_name);
  }
  for (const auto& [k, v] : shell_environment(process_environment())) start.envp.push_back(k + "=" + v);

  // The wake-up pipe first, so that failing to make it leaves nothing to kill.
  int cancel[2];
  if (::pipe2(cancel, O_CLOEXEC) != 0) throw LocalPtyError::pipe_creation_failed(errno);
  ::fcntl(cancel[1], F_SETFL, ::fcntl(cancel[1], F_GETFL) | O_NONBLOCK);

  int master = -1;
  pid_t pid;
  try {
    pid = fork_on_pty(start, options.cols, options.rows, &master);
  } catch (...) {
    ::close(cancel[0]);
    ::close(cancel[1]);
    throw;
  }

  std::shared_ptr<Session> session, replaced;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::optional<std::uint32_t> id;
    if (options.session_id) {
      id = *options.session_id;
      if (*id >= core_->ids.next() && *id <= kLastSessionId)
        core_->ids = SessionIdAllocator(ClientIdRange::Local, core_->ids.successor(*id));
    } else {
      id = core_->ids.allocate([&](std::uint32_t c) { return core_->sessions.count(c) != 0; });
    }
    if (id) {
      if (auto it = core_->sessions.find(*id); it != core_->sessions.end()) replaced = it->second;
      session =
          std::make_shared<Session>(*id, pid, master, cancel[0], cancel[1], std::move(on_output), std::move(on_exit));
      core_->sessions[*id] = session;
    }
  }
  if (!session) {  // every local id in use
    ::close(master);
    ::close(cancel[0]);
    ::close(cancel[1]);
    signal_group(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw LocalPtyError::fork_pty_failed(EAGAIN);
  }
  if (replaced) {
    bool was_closing;
    {
      std::lock_guard<std::mutex> lock(replaced->mu);
      was_closing = replaced->is_closing;
      replaced->is_closing = true;
      replaced->signal_cancel_locked();
    }
    if (!was_closing) signal_group(replaced->pid, SIGHUP);
  }

  {
    std::lock_guard<std::mutex> lock(core_->readers_mu);
    ++core_->readers;
  }
  std::thread([session, weak = std::weak_ptr<Core>(core_), core = core_]() mutable {
    set_thread_name("qpty-r-" + id_hex(session->session_id));
    read_loop(std::move(session), std::move(weak));
    std::lock_guard<std::mutex> lock(core->readers_mu);
    if (--core->readers == 0) core->readers_cv.notify_all();
  }).detach();

  return LocalPtySessionInfo{session->session_id, pid, shell_name, start.cwd};
}

void LocalPtyManager::write(std::uint32_t session_id, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = core_->sessions.find(session_id);
    if (it == core_->sessions.end()) return;
    s = it->second;
  }
  // The job may use the raw pointer: the reader keeps the session alive until the writer has
  // finished and refuses further jobs.
  Session* raw = s.get();
  s->writer.post([raw, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
    int master, cancel_r;
    auto closing = [raw] {
      std::lock_guard<std::mutex> lock(raw->mu);
      return raw->is_closing;
    };
    {
      std::lock_guard<std::mutex> lock(raw->mu);
      if (raw->is_closing || raw->master_fd < 0 || raw->cancel_read_fd < 0) return;
      master = raw->master_fd;
      cancel_r = raw->cancel_read_fd;
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      if (closing()) return;
      const ssize_t n = ::write(master, bytes.data() + off, bytes.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{master, POLLOUT, 0}, {cancel_r, POLLIN, 0}};
        const int pr = ::poll(fds, 2, 100);
        if (pr < 0 && errno != EINTR) return;
        if (pr > 0) {
          if (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return;
          if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        }
        continue;
      }
      return;  // 0 bytes or another error: the rest is dropped
    }
  });
}

void LocalPtyManager::resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = core_->sessions.find(session_id);
    if (it == core_->sessions.end()) return;
    s = it->second;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->is_closing || s->master_fd < 0) return;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(s->master_fd, TIOCSWINSZ, &ws);
}

void LocalPtyManager::send_signal(std::uint32_t session_id, protocol::SshSignal signal) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = core_->sessions.find(session_id);
    if (it == core_->sessions.end()) return;
    s = it->second;
  }
  if (signal == protocol::SshSignal::SigInt) {
    pid_t group = -1;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->is_closing && s->master_fd >= 0) group = ::tcgetpgrp(s->master_fd);
    }
    if (group > 0 && ::kill(-group, SIGINT) == 0) return;
  }
  signal_group(s->pid, signal == protocol::SshSignal::SigInt ? SIGINT : SIGTERM);
}

void LocalPtyManager::close(std::uint32_t session_id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = core_->sessions.find(session_id);
    if (it == core_->sessions.end()) return;
    s = std::move(it->second);
    core_->sessions.erase(it);
  }
  bool was_closing;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    was_closing = s->is_closing;
    s->is_closing = true;
    s->signal_cancel_locked();
  }
  if (!was_closing) signal_group(s->pid, SIGHUP);
}

void LocalPtyManager::close_all() {
  std::map<std::uint32_t, std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    all.swap(core_->sessions);
  }
  for (auto& [id, s] : all) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->is_closing = true;
      s->signal_cancel_locked();
    }
    signal_group(s->pid, SIGHUP);
    signal_group(s->pid, SIGTERM);
  }
}

bool LocalPtyManager::has_active_session(std::uint32_t session_id) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->sessions.count(session_id) != 0;
}

}  // namespace quarrin::app
