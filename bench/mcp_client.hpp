/*
 * Connects to a Unix stream socket, completes the MCP handshake in the constructor, and then
 * offers blocking requests. A request goes out as one line, and lines are read back until one
 * carries its id. Bytes read past a line's end wait in a shared buffer, so calls must not overlap.
 * Failed connects, writes and reads throw.
 */
#pragma once
// An MCP client on mcp.sock for the daemon benchmarks: one JSON-RPC message per line.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quarrin::bench {

class McpClient {
 public:
  explicit McpClient(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("mcp connect");
    // After 600 seconds without data a read fails, and next_line() throws instead of hanging.
    timeval quiet{600, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    call("initialize", {{"protocolVersion", "2025-03-26"},
                        {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "bench-agent"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~McpClient() { ::close(fd_); }

  nlohmann::json call(const std::string& method, nlohmann::json params) {
    const int id = ++next_id_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    for (;;) {
      nlohmann::json answer = nlohmann::json::parse(next_line());
      // Ids start at 1, so a message without an id, such as a notification, reads as 0 and is
      // skipped.
      if (answer.value("id", 0) != id) continue;
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer["result"];
    }
  }

 private:
  void send(const nlohmann::json& message) {
    // dump() escapes newlines inside strings, so the one added here is the only one in the
    // message.
    const std::string line = message.dump() + "\n";
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n <= 0) throw std::runtime_error("mcp write");
      off += static_cast<std::size_t>(n);
    }
  }
  std::string next_line() {
    for (;;) {
      // One read may bring several lines: from "A\nB" this returns A and keeps B for later.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("mcp.sock closed or silent");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int next_id_ = 0;
  std::string buf_;
};

}  // namespace quarrin::bench
