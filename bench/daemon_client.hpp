#pragma once
// What the session benchmarks share: a quarrin-core process on a temporary data directory, an
// application over its gui.sock (one blocking socket, frames read in large chunks), OpenSSH's
// client on the same sshd, and the processes they start.
//
// The application answers the daemon's host-key question with yes and its Keychain fetches with
// the test user's password. Both clients log in with the same key: a password login would time
// the server's password hashing.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_meter.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::Sshd;

constexpr std::uint8_t kRequest = 0x01, kResponse = 0x02, kPtyInput = 0x10, kPtyOutput = 0x11;

inline std::string frame_header(std::uint8_t type, std::uint32_t session, std::size_t length) {
  std::string h(12, '\0');
  h[0] = 'Q';
  h[1] = 'N';
  h[2] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((session >> (24 - 8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return h;
}

inline std::uint32_t be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

class App {
 public:
  explicit App(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    buf_.resize(4 << 20);
  }
  ~App() { ::close(fd_); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void send(std::uint8_t type, std::uint32_t session, std::string_view payload) {
    std::string frame = frame_header(type, session, payload.size());
    frame.append(payload);
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(n);
    }
  }

  nlohmann::json call(const std::string& method, nlohmann::json params) {
    const int id = ++next_id_;
    send(kRequest, 0, nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    std::optional<nlohmann::json> answer;
    pump([&](std::uint8_t type, std::uint32_t, std::string_view payload) {
      if (type != kResponse) return false;
      auto message = nlohmann::json::parse(payload);
      if (message.value("id", 0) != id) return false;
      answer = std::move(message);
      return true;
    });
    if (answer->contains("error")) throw std::runtime_error(method + ": " + (*answer)["error"].dump());
    return (*answer)["result"];
  }

  // Calls `on_frame` for each frame other than a reverse request, until it returns true.
  template <class F>
  void pump(F&& on_frame) {
    for (;;) {
      while (have_ - start_ >= 12) {
        const char* h = buf_.data() + start_;
        const std::uint32_t length = be32(h + 8);
        if (have_ - start_ < 12 + length) break;
        const std::uint8_t type = static_cast<std::uint8_t>(h[2]);
        const std::string_view payload(h + 12, length);
        start_ += 12 + length;
        ++frames_;
        if (type == kRequest) {
          answer_reverse(payload);
        } else if (on_frame(type, be32(h + 4), payload)) {
          return;
        }
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, have_ - start_);
        have_ -= start_;
        start_ = 0;
      }
      if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (n <= 0) throw std::runtime_error("daemon closed the connection");
      have_ += static_cast<std::size_t>(n);
    }
  }

  // PTY output of `session` until `done(all output so far)` holds; returns the bytes received.
  template <class Done>
  std::size_t read_output_until(std::uint32_t session, Done&& done) {
    std::size_t received = 0;
    std::string tail;
    pump([&](std::uint8_t type, std::uint32_t id, std::string_view payload) {
      if (type != kPtyOutput || id != session) return false;
      received += payload.size();
      tail.append(payload.substr(payload.size() > 64 ? payload.size() - 64 : 0));
      if (tail.size() > 128) tail.erase(0, tail.size() - 128);
      return done(std::string_view(tail));
    });
    return received;
  }

  // Frames received so far, of every type.
  std::uint64_t frames() const noexcept { return frames_; }

 private:
  void answer_reverse(std::string_view payload) {
    auto request = nlohmann::json::parse(payload);
    nlohmann::json result;
    if (request["method"] == "host_key.confirm") {
      result = {{"accept", true}};
    } else {
      result = {{"password", std::string(Sshd::kPassword)}};
    }
    send(kResponse, 0, nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump());
  }

  int fd_ = -1;
  int next_id_ = 0;
  std::vector<char> buf_;
  std::size_t start_ = 0, have_ = 0;
  std::uint64_t frames_ = 0;
};

// Runs `args` with standard input and error on /dev/null and standard output on `stdout_fd`
// (or /dev/null).
inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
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
  explicit DescendantsUsage(pid_t root) : root_(root), sampler_([this] {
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (received) *received += static_cast<std::size_t>(n);
    tail.append(buf + (n > 64 ? n - 64 : 0), static_cast<std::size_t>(n > 64 ? 64 : n));
    if (tail.size() > 128) tail.erase(0, tail.size() - 128);
    if (done(std::string_view(tail))) return true;
  }
}

// OpenSSH's client for `sshd` with the fixture's key, no configuration file and no host-key
// check; `jump` reaches the target through another sshd as its ProxyCommand (an `ssh -W`).
inline std::vector<std::string> ssh_args(const Sshd& target, std::vector<std::string> command,
                                         const Sshd* jump = nullptr) {
  auto common = [](const Sshd& s) {
    return std::vector<std::string>{"-F", "/dev/null", "-i", s.client_key_path().string(),
                                    "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
  };
  std::vector<std::string> args{"ssh", "-tt", "-q"};
  for (auto& a : common(target)) args.push_back(a);
  if (jump) {
    std::string proxy = "ssh -q";
    for (auto& a : common(*jump)) proxy += " " + a;
    proxy += " -p " + std::to_string(jump->port()) + " -W %h:%p " + std::string(Sshd::kUser) + "@" + jump->address();
    args.insert(args.end(), {"-o", "ProxyCommand=" + proxy});
  }
  args.insert(args.end(), {"-p", std::to_string(target.port()), std::string(Sshd::kUser) + "@" + target.address()});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// The quarrin-core to measure: the one built with the benchmark, or $QUARRIN_CORE (another
// build of it, e.g. the one before a change).
inline std::string core_binary() {
  const char* other = std::getenv("QUARRIN_CORE");
  return other && *other ? other : QUARRIN_CORE_BINARY;
}

// quarrin-core on a data directory of its own under `dir`, with an application connected.
class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : data_(dir / "data") {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    pid_ = spawn({core_binary(), "--data-dir", data_.string(), "--no-watchdog", "--mcp-disabled"});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(data_ / "gui.sock")) {
      if (Clock::now() > deadline) throw std::runtime_error("quarrin-core did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app_ = std::make_unique<App>(data_ / "gui.sock");
  }
  ~Daemon() {
    app_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  App& app() { return *app_; }
  pid_t pid() const noexcept { return pid_; }
  const fs::path& data_dir() const noexcept { return data_; }

  // A saved host for `sshd` logging in with its client key; the host's id.
  std::string add_host(const std::string& name, const Sshd& sshd, std::optional<std::string> jump_host_id = {},
                       std::uint32_t keepalive_sec = 15) {
    nlohmann::json host{{"name", name},
                        {"hostname", sshd.address()},
                        {"port", sshd.port()},
                        {"username", std::string(Sshd::kUser)},
                        {"auth_type", "key_file"},
                        {"key_path", sshd.client_key_path().string()},
                        {"keepalive_sec", keepalive_sec}};
    if (jump_host_id) host["jump_host_id"] = *jump_host_id;
    return app_->call("hosts.create", host)["id"];
  }

  // Opens a session and waits for the first byte of its prompt; the session id.
  std::uint32_t open_session(const std::string& host_id) {
    const std::uint32_t id = app_->call("sessions.open", {{"host_id", host_id}, {"cols", 200}, {"rows", 50}})["session_id"];
    app_->pump([&](std::uint8_t type, std::uint32_t session, std::string_view) {
      return type == kPtyOutput && session == id;
    });
    return id;
  }

  void close_session(std::uint32_t id) { app_->call("sessions.close", {{"session_id", id}}); }

  // Types `line` into the session and waits until its output ends in `marker`, which the shell
  // assembles from two halves (so the echo of the typed line never holds it).
  void run_until_marker(std::uint32_t id, const std::string& line, std::string_view marker) {
    app_->send(kPtyInput, id, line);
    app_->read_output_until(id, [&](std::string_view tail) { return tail.find(marker) != std::string_view::npos; });
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  std::unique_ptr<App> app_;
};

// A temporary directory the test user can read (the benchmark files live there).
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/qsb.XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0755);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

}  // namespace quarrin::bench
