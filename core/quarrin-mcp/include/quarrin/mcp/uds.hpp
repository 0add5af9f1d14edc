#pragma once
// The mcp.sock transport: newline-delimited JSON-RPC, one message or one batch per line, each
// answer one line. A connection is one MCP client session of the gateway for exactly as long as
// the connection lasts; its lines are handled strictly in turn.
//
// Include where Asio is linked anyway (the connection is an Asio socket).
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/mcp/clients.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::mcp {

class McpGateway;

// A line may hold this many bytes, its line feed included.
inline constexpr std::size_t kUdsLineLimit = 8 * 1024 * 1024;

// Removes the connection's client session from the gateway when it goes away, however the
// connection ends.
class UdsSessionGuard {
 public:
  UdsSessionGuard(std::shared_ptr<McpGateway> gateway, std::string session_id)
      : gateway_(std::move(gateway)), session_id_(std::move(session_id)) {}
  ~UdsSessionGuard();
  UdsSessionGuard(const UdsSessionGuard&) = delete;
  UdsSessionGuard& operator=(const UdsSessionGuard&) = delete;
  const std::string& session_id() const noexcept { return session_id_; }

 private:
  std::shared_ptr<McpGateway> gateway_;
  std::string session_id_;
};

// One connection's protocol, apart from its socket: registers the client session on creation,
// and turns each line into the text to write back (the line feed included), or nothing.
class UdsConnection {
 public:
  // `peer`: the process at the other end, as the kernel named it (none when it cannot tell).
  explicit UdsConnection(std::shared_ptr<McpGateway> gateway, std::optional<ClientProcess> peer = std::nullopt);
  // `line` without its line feed.
  rt::awaitable<std::optional<std::string>> handle_line(std::string line);
  const std::string& client_name() const noexcept { return client_name_; }
  const std::string& session_id() const noexcept { return guard_.session_id(); }

 private:
  std::shared_ptr<McpGateway> gateway_;
  UdsSessionGuard guard_;
  std::string client_name_ = "stdio-client";
  bool initialized_ = false;  // requests besides ping wait for initialize
};

// Serves one accepted connection until it ends.
rt::awaitable<void> handle_uds_client(boost::asio::local::stream_protocol::socket socket,
                                      std::shared_ptr<McpGateway> gateway);

}  // namespace quarrin::mcp
