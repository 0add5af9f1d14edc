#pragma once
// What the session benchmarks need beside the daemon (daemon_app.hpp): OpenSSH's client on the
// same sshd, directly or through a jump host, on a pipe or on a pseudo-terminal as a terminal
// emulator runs it, and what its processes cost.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_app.hpp"
#include "proc_meter.hpp"
#include "stop_cleanup.hpp"

namespace quarrin::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::Sshd;

// A file of `bytes` bytes of printable lines of 79 characters (a terminal passes them through
// unchanged apart from CR LF), readable by the sshd fixture's user.
inline void write_printable_file(const fs::path& file, std::size_t bytes) {
  std::string block;
  std::uint32_t x = 12345;
  while (block.size() < (1 << 20)) {
    for (int i = 0; i < 79; ++i) {
      x = x * 1103515245u + 12345u;
      block.push_back(static_cast<char>('!' + (x >> 16) % 94));
    }
    block.push_back('\n');
  }
  block.resize(1 << 20);
  block.back() = '\n';
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += block.size()) out.write(block.data(), block.size());
  }
  ::chmod(file.c_str(), 0644);
}

// Runs `args` on the slave side of a new pseudo-terminal of `cols` x `rows`, as a person's
// terminal would run it; `*master` receives the master side.
inline pid_t spawn_on_pty(const std::vector<std::string>& args, int* master, unsigned short cols = 200,
                          unsigned short rows = 50) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  pid_t pid = ::forkpty(master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::fcntl(*master, F_SETFD, FD_CLOEXEC);
  return pid;
}

// Runs `args` with its standard input and output on one end of a Unix stream socket pair, the
// transport the daemon's own client uses; `*peer` receives the other end. Standard error goes to
// /dev/null: ssh -tt without a local terminal says so once there.
inline pid_t spawn_on_socket(const std::vector<std::string>& args, int* peer) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  *peer = sv[0];
  return pid;
}

// Waits for a child and returns what it cost (its reaped children included).
inline Usage reap(pid_t pid) {
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return rusage_of(ru);
}

// The processes `root` started, their CPU time and context switches sampled every 20 ms until
// stop(): a helper that its parent leaves unreaped when it exits (ssh's ProxyCommand) counts in no
// rusage, so it is watched from outside; up to one period of it may be missed.
class DescendantsUsage {
 public:
  explicit DescendantsUsage(pid_t root)
      : root_(root), sampler_([this] {
          while (running_.load()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~DescendantsUsage() { stop(); }
  DescendantsUsage(const DescendantsUsage&) = delete;
  DescendantsUsage& operator=(const DescendantsUsage&) = delete;

  Usage stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    Usage total;
    for (const auto& [pid, u] : last_) {
      total.cpu_seconds += u.cpu_seconds;
      total.voluntary += u.voluntary;
      total.involuntary += u.involuntary;
    }
    return total;
  }

 private:
  static std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t p; in >> p;) out.insert(p);
    }
    return out;
  }
  void sample() {
    std::vector<pid_t> todo(1, root_);
    while (!todo.empty()) {
      const pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : children_of(p)) {
        Usage u;
        u.cpu_seconds = process_cpu_seconds(c);
        if (read_switches("/proc/" + std::to_string(c) + "/status", u.voluntary, u.involuntary)) last_[c] = u;
        todo.push_back(c);
      }
    }
  }

  const pid_t root_;
  std::map<pid_t, Usage> last_;
  std::atomic<bool> running_{true};
  std::thread sampler_;
};

// Reads from `fd` until `done(tail)` holds; false when the stream ended first.
template <class Done>
bool read_fd_until(int fd, Done&& done, std::size_t* received = nullptr) {
  char buf[65536];
  std::string tail;
  for (;;) {
    if (!wait_readable(fd, 120'000)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (received) *received += static_cast<std::size_t>(n);
    tail.append(buf + (n > 64 ? n - 64 : 0), static_cast<std::size_t>(n > 64 ? 64 : n));
    if (tail.size() > 128) tail.erase(0, tail.size() - 128);
    if (done(std::string_view(tail))) return true;
  }
}

// What every OpenSSH program of the benchmarks is given for `s` (ssh, sftp): its key, no
// configuration file, no host-key check, and the daemon's key exchange and cipher.
inline std::vector<std::string> openssh_common_options(const Sshd& s) {
  return {"-F", "/dev/null",
          "-i", s.client_key_path().string(),
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR",
          "-o", "KexAlgorithms=curve25519-sha256",
          "-o", "Ciphers=chacha20-poly1305@openssh.com"};
}

// OpenSSH's client for `sshd` with the fixture's key, no configuration file and no host-key
// check; `jump` reaches the target through another sshd as its ProxyCommand (an `ssh -W`).
// Both hops use the key exchange and cipher the daemon's connections negotiate with this sshd
// (OpenSSH's own first choice of key exchange costs more CPU), and `options` go before the
// destination (e.g. "-o", "ServerAliveInterval=15").
inline std::vector<std::string> ssh_args(const Sshd& target, std::vector<std::string> command,
                                         const Sshd* jump = nullptr, std::vector<std::string> options = {}) {
  std::vector<std::string> args{"ssh", "-tt", "-q"};
  for (auto& a : openssh_common_options(target)) args.push_back(a);
  for (auto& a : options) args.push_back(a);
  if (jump) {
    std::string proxy = "ssh -q";
    for (auto& a : openssh_common_options(*jump)) proxy += " " + a;
    proxy += " -p " + std::to_string(jump->port()) + " -W %h:%p " + std::string(Sshd::kUser) + "@" + jump->address();
    args.insert(args.end(), {"-o", "ProxyCommand=" + proxy});
  }
  args.insert(args.end(), {"-p", std::to_string(target.port()), std::string(Sshd::kUser) + "@" + target.address()});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// `ssh <flag> <spec>` for a port forward (`flag` is -L, -R or -D). Interactive: beside the
// forward, a remote terminal that idles (`-tt`, for the child's input is not a terminal), as
// `ssh -L ... host` is mostly run; otherwise the forward alone (`-N`). sshd turns Nagle's
// algorithm off only for a connection whose session has a terminal: behind `ssh -N` it holds
// each small exchange's closing packet back until ssh's delayed acknowledgement comes (about
// 40 ms), so small exchanges need the interactive form to see ssh at its best.
inline std::vector<std::string> ssh_forward_args(const Sshd& s, const std::string& flag, const std::string& spec,
                                                 bool interactive) {
  std::vector<std::string> args{"/usr/bin/ssh", interactive ? "-tt" : "-N"};
  for (auto& a : openssh_common_options(s)) args.push_back(a);
  args.insert(args.end(), {"-p", std::to_string(s.port()), flag, spec, std::string(Sshd::kUser) + "@" + s.address()});
  if (interactive) args.emplace_back("exec sleep 1000000");
  return args;
}

// The sshd fixture, whose directory (its keys, configuration and log) a stopped run removes too:
// the fixture removes it only in its destructor, which a stopped run never reaches.
class BenchSshd : public Sshd {
 public:
  template <class... Args>
  explicit BenchSshd(Args&&... args) : Sshd(std::forward<Args>(args)...) {
    StopCleanup::add(dir());
  }
  ~BenchSshd() { StopCleanup::forget(dir()); }
  BenchSshd(const BenchSshd&) = delete;
  BenchSshd& operator=(const BenchSshd&) = delete;
};

// A temporary directory the test user can read (the benchmark files live there).
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/qsb.XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0755);
    StopCleanup::add(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    StopCleanup::forget(path_);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

}  // namespace quarrin::bench
