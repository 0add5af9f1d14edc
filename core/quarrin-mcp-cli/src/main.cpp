// quarrin-mcp: proxy mode copies bytes both ways between the standard streams and mcp.sock;
// fallback mode (no daemon) answers each request line with daemon_not_running.
//
// Plain threads and blocking I/O: standard input may be a file, a pipe or a terminal, and each
// direction is one loop that owns its descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarrin/mcp_cli/bridge.hpp"
#include "quarrin/base/spawn.hpp"
#include "quarrin/base/text.hpp"

namespace {

using namespace quarrin::mcp_cli;
using quarrin::spawn_process;
using quarrin::SpawnRequest;
using namespace std::chrono_literals;

constexpr auto kLaunchWait = 5s;
constexpr auto kLaunchPoll = 150ms;
constexpr auto kAnswerGrace = 5s;

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The pump still blocked on the other direction ends with the process.
  ::_exit(code);
}

void complain(const std::string& text) {
  const std::string line = std::string(kProgram) + ": " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string os_error(int err) { return std::strerror(err); }

// Everything, retrying short writes; the error text on failure.
std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = fd == STDOUT_FILENO ? ::write(fd, data, size) : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// A connection to the user's own daemon, or -1 when none answers. A socket another user could
// have made, or a peer of another user, ends the bridge at once: nothing is written to it, and
// no fallback answers stand in for the daemon, which would hide why it cannot be reached.
int connect_socket(const std::filesystem::path& path) {
  if (auto refused = socket_refusal(path)) {
    complain(*refused);
    finish(1);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Made by another user between the check and the connect: the peer tells.
  if (auto refused = peer_refusal(fd, path)) {
    ::close(fd);
    complain(*refused);
    finish(1);
  }
  return fd;
}

// The application, detached in a session of its own so that it outlives this bridge.
void launch_application() {
  SpawnRequest request;
  request.program = "Quarrin";
  request.search_path = true;
  request.new_session = true;
  try {
    (void)spawn_process(request);
  } catch (const std::system_error&) {
    // Not installed where PATH looks: the bridge goes on waiting for a daemon all the same.
  }
}

// Copies `from` to `to` until `from` ends; a last line without its line feed gets one. The
// error text on failure.
std::optional<std::string> pump(int from, int to) {
  std::vector<char> buf(8192);
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A daemon that stops before it accepted this connection resets it instead of closing it:
      // the same end of the session as a close.
      if (errno == ECONNRESET && from != STDIN_FILENO) break;
      return os_error(errno);
    }
    if (n == 0) break;
    if (auto failed = write_all(to, buf.data(), static_cast<std::size_t>(n))) return failed;
    last = buf[static_cast<std::size_t>(n) - 1];
  }
  if (last != '\n') return write_all(to, "\n", 1);
  return std::nullopt;
}

[[noreturn]] void run_proxy(int sock) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> error;
  };
  std::mutex mu;
  std::condition_variable changed;
  Outcome up, down;

  std::thread([&] {
    auto error = pump(STDIN_FILENO, sock);
    if (!error) (void)::shutdown(sock, SHUT_WR);  // the daemon answers what it has, then closes
    std::lock_guard lock(mu);
    up = {true, std::move(error)};
    changed.notify_all();
  }).detach();
  std::thread([&] {
    auto error = pump(sock, STDOUT_FILENO);
    std::lock_guard lock(mu);
    down = {true, std::move(error)};
    changed.notify_all();
  }).detach();

  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return up.done || down.done; });
  std::optional<std::string> error;
  if (down.done) {
    error = down.error;
  } else {
    // The client is done asking: the answers to its last requests may still be on their way.
    error = up.error;
    if (changed.wait_for(lock, kAnswerGrace, [&] { return down.done; }) && down.error) error = down.error;
  }
  if (error) {
    complain("proxy error: " + *error);
    finish(1);
  }
  finish(0);
}

[[noreturn]] void run_fallback() {
  std::string pending;
  std::vector<char> buf(8192);
  auto answer = [](std::string line) {
    if (!quarrin::text::is_valid_utf8(line)) {
      complain("fallback stdio error: stream did not contain valid UTF-8");
      finish(1);
    }
    const std::string_view trimmed = quarrin::text::trim(line);
    if (trimmed.empty()) return;
    if (auto reply = daemon_not_running_reply(trimmed)) {
      *reply += '\n';
      if (auto failed = write_all(STDOUT_FILENO, reply->data(), reply->size())) {
        complain("fallback stdio error: " + *failed);
        finish(1);
      }
    }
  };
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      complain("fallback stdio error: " + os_error(errno));
      finish(1);
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      answer(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) answer(std::move(pending));
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_args(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    complain(*error);
    return 2;
  }
  const Args& a = std::get<Args>(parsed);
  if (a.help) {
    std::printf("%s\n", help_text().c_str());
    return 0;
  }
  if (a.version) {
    std::printf("%s %s\n", kProgram.data(), kVersion.data());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  int sock = connect_socket(a.socket);
  if (sock < 0 && a.auto_launch) {
    launch_application();
    const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
    while (sock < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLaunchPoll);
      sock = connect_socket(a.socket);
    }
  }
  if (sock < 0) run_fallback();
  run_proxy(sock);
}
