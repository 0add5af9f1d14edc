#pragma once
// An application on gui.sock for the daemon benchmarks: one blocking socket, frames read in large
// chunks after a poll() says they are there, as the window's event loop reads them. It answers
// the daemon's host-key question with yes and its keyring fetches with the sshd fixture user's
// password. Also: starting a program with its output where asked, and the
// daemon itself with saved hosts and terminal sessions.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sshd_fixture.hpp"

namespace quarrin::bench {

constexpr std::uint8_t kRequest = 0x01, kResponse = 0x02, kEvent = 0x03, kPtyInput = 0x10, kPtyOutput = 0x11;

inline std::string header(std::uint8_t type, std::uint32_t session, std::size_t length) {
  std::string h(12, '\0');
  h[0] = 'Q';
  h[1] = 'N';
  h[2] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((session >> (24 - 8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return h;
}

// Waits until `fd` has something to read; false after `timeout_ms`. A client blocked in read()
// on a Unix socket is woken by every read the daemon makes from that socket (the kernel signals
// the writer's free space on the same wait queue), which a poll() for input is not: the window
// waits in its event loop's poll, so the benchmarks' clients wait the same way.
inline bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

inline std::uint32_t be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

class App {
 public:
  explicit App(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A daemon that stops answering ends the benchmark instead of holding it forever.
    timeval quiet{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    buf_.resize(4 << 20);
  }
  ~App() { ::close(fd_); }

  void send(std::uint8_t type, std::uint32_t session, std::string_view payload) {
    std::string frame = header(type, session, payload.size());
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

  // Runs every call of `calls` (method, params) with at most `window` of them in flight at once, as
  // an application's transfer queue does; throws on the first error answer.
  void call_many(const std::vector<std::pair<std::string, nlohmann::json>>& calls, std::size_t window) {
    std::size_t next = 0, in_flight = 0;
    std::optional<std::string> failure;
    const int first_id = next_id_ + 1;
    auto send_next = [&] {
      const int id = ++next_id_;
      send(kRequest, 0,
           nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", calls[next].first}, {"params", calls[next].second}}
               .dump());
      ++next;
      ++in_flight;
    };
    while (next < calls.size() && in_flight < window) send_next();
    if (in_flight == 0) return;
    pump([&](std::uint8_t type, std::uint32_t, std::string_view payload) {
      if (type != kResponse) return false;
      auto message = nlohmann::json::parse(payload);
      const int id = message.value("id", 0);
      if (id < first_id || id > next_id_) return false;
      if (message.contains("error") && !failure)
        failure = calls[static_cast<std::size_t>(id - first_id)].first + ": " + message["error"].dump();
      --in_flight;
      if (next < calls.size()) send_next();
      return in_flight == 0;
    });
    if (failure) throw std::runtime_error(*failure);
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
      if (!wait_readable(fd_, 120'000)) throw std::runtime_error("the daemon sent nothing for 120 s");
      ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        throw std::runtime_error("the daemon sent nothing for 120 s");
      if (n <= 0) throw std::runtime_error("daemon closed the connection");
      have_ += static_cast<std::size_t>(n);
    }
  }

  // PTY output of `session` until `done(the last bytes of it)` holds; returns the bytes received.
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

  // Reads and drops what arrives (answering reverse requests) until `stop` is set, as a window
  // reads a terminal it shows; for use by one thread while no other uses this client.
  void drain(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (!wait_readable(fd_, 20)) continue;
      const ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have_ += static_cast<std::size_t>(n);
      while (have_ - start_ >= 12) {
        const char* h = buf_.data() + start_;
        const std::uint32_t length = be32(h + 8);
        if (have_ - start_ < 12 + length) break;
        const std::string_view payload(h + 12, length);
        start_ += 12 + length;
        ++frames_;
        if (static_cast<std::uint8_t>(h[2]) == kRequest) answer_reverse(payload);
      }
      std::memmove(buf_.data(), buf_.data() + start_, have_ - start_);
      have_ -= start_;
      start_ = 0;
      if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);
    }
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
      result = {{"password", ssh::testing::Sshd::password()}};
    }
    send(kResponse, 0, nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump());
  }

  int fd_ = -1;
  int next_id_ = 0;
  std::vector<char> buf_;
  std::size_t start_ = 0, have_ = 0;
  std::uint64_t frames_ = 0;
};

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

// The quarrin-core to measure: the one built with the benchmark, or $QUARRIN_CORE (another build
// of it, e.g. the one before a change).
inline std::string core_binary() {
  const char* other = std::getenv("QUARRIN_CORE");
  return other && *other ? other : QUARRIN_CORE_BINARY;
}

// A second quarrin-core measured in the same run beside core_binary() (typically the build before
// a change), from $QUARRIN_CORE_BASELINE; empty when not asked for.
inline std::string baseline_core_binary() {
  const char* other = std::getenv("QUARRIN_CORE_BASELINE");
  return other && *other ? other : "";
}

// quarrin-core (`binary`, core_binary() by default) on a fresh data directory `data`, an
// application connected to it, and a saved host for `sshd` that logs in with the fixture's key, as
// OpenSSH's clients do in the same runs: a password login would time the server's password
// hashing. The daemon is stopped when this goes.
class BenchDaemon {
 public:
  BenchDaemon(const std::filesystem::path& data, const ssh::testing::Sshd& sshd, const std::string& binary = {}) {
    std::filesystem::create_directory(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // MCP on a port of the kernel's choosing, as everywhere two daemons may run at once.
    pid_ = spawn(
        {binary.empty() ? core_binary() : binary, "--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(data / "gui.sock")) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("quarrin-core exited at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("quarrin-core did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app_ = std::make_unique<App>(data / "gui.sock");
    host_id_ = add_host("bench", sshd);
  }
  ~BenchDaemon() {
    app_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  App& app() { return *app_; }
  const std::string& host_id() const { return host_id_; }
  pid_t pid() const noexcept { return pid_; }

  // Another saved host for `sshd`, reached through the saved host `jump_host_id` when given; its id.
  // `extra` adds fields of the host record (mcp_enabled and the like).
  std::string add_host(const std::string& name, const ssh::testing::Sshd& sshd,
                       std::optional<std::string> jump_host_id = {}, std::uint32_t keepalive_sec = 15,
                       const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json host{{"name", name},
                        {"hostname", sshd.address()},
                        {"port", sshd.port()},
                        {"username", std::string(ssh::testing::Sshd::kUser)},
                        {"auth_type", "key_file"},
                        {"key_path", sshd.client_key_path().string()},
                        {"keepalive_sec", keepalive_sec}};
    if (jump_host_id) host["jump_host_id"] = *jump_host_id;
    host.update(extra);
    return app_->call("hosts.create", host)["id"];
  }

  // Opens a terminal session of 200 x 50 and waits for the first byte of its prompt; its id.
  std::uint32_t open_session(const std::string& host_id) {
    const std::uint32_t id =
        app_->call("sessions.open", {{"host_id", host_id}, {"cols", 200}, {"rows", 50}})["session_id"];
    app_->pump([&](std::uint8_t type, std::uint32_t session, std::string_view) {
      return type == kPtyOutput && session == id;
    });
    return id;
  }

  void close_session(std::uint32_t id) { app_->call("sessions.close", {{"session_id", id}}); }

  // Types `line` and waits until the output holds `marker`, which the shell assembles from two
  // halves (so the echo of the typed line never holds it).
  void run_until_marker(std::uint32_t id, const std::string& line, std::string_view marker) {
    app_->send(kPtyInput, id, line);
    app_->read_output_until(id, [&](std::string_view tail) { return tail.find(marker) != std::string_view::npos; });
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<App> app_;
  std::string host_id_;
};

}  // namespace quarrin::bench
