#pragma once
// The loopback HTTP transport of the gateway: POST and DELETE on "/mcp", plain JSON answers,
// sessions by the "mcp-session-id" header.
//
// Every request passes four checks before it reaches the endpoint, the first failure answering:
// a single loopback Host header (a foreign one is a DNS-rebinding page), every Origin header in
// the configured list (none configured: any Origin is refused), a bearer token equal to the
// current one (compared in constant time), and a Content-Length of at most 4 MiB. Headers are
// limited in size and bodies to 4 MiB while they are read, and both in the time they may take
// to arrive; the connections served at once are bounded, so a local client without the token
// cannot take the daemon's descriptors, and one who fills the places with connections that send
// nothing loses them to every newcomer, so a client with the token still gets through.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/mcp/http_rules.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::mcp {

class McpGateway;

inline constexpr std::size_t kHttpBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kHttpHeaderLimit = 64 * 1024;
inline constexpr auto kHttpGracefulStop = std::chrono::seconds(2);
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::string_view kSessionHeader = "mcp-session-id";
// A new connection's first request must bring its headers within kHeaderArrivalLimit (a client
// sends them at once; a connection held open without a request is cut short), the next request
// on a kept-alive connection within kKeepAliveIdleLimit, and a request's body within
// kBodyArrivalLimit.
inline constexpr auto kHeaderArrivalLimit = std::chrono::seconds(3);
inline constexpr auto kKeepAliveIdleLimit = std::chrono::seconds(10);
inline constexpr auto kBodyArrivalLimit = std::chrono::seconds(30);
// Descriptors left to the rest of the daemon (gui.sock clients, sessions, files) whatever the
// HTTP clients do.
inline constexpr std::size_t kReservedDescriptors = 256;

struct McpHttpConfig {
  std::string bind_addr = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port
  SecretString token;
  std::vector<std::string> allowed_origins;
  // Connections served at once. One beyond takes the place of the oldest waiting for a request
  // without having proven the token (else of the oldest kept-alive one waiting for its next);
  // when every place holds a request in progress it is answered 503 and closed at once. 0: from
  // the process's descriptor limit (default_max_http_connections).
  std::size_t max_connections = 0;
};

// Half of what the descriptor limit leaves after kReservedDescriptors, between 16 and 512.
std::size_t default_max_http_connections();

// ---- binding and tokens (the header rules are in http_rules.hpp) ------------------------------

// Exactly 127.0.0.1 or ::1 after trimming; anything else fails with McpError invalid_bind_address
// quoting the text as given.
std::string parse_strict_loopback_ip(std::string_view text);
// 32 random bytes as 64 lower-case hex digits.
SecretString generate_bearer_token();

// ---- the running server ------------------------------------------------------------------------

struct HttpServerState;

class McpHttpHandle {
 public:
  McpHttpHandle();
  McpHttpHandle(McpHttpHandle&&) noexcept;
  McpHttpHandle& operator=(McpHttpHandle&&) noexcept;
  // Stops the server at once (aborting requests in flight) and forgets its sessions.
  ~McpHttpHandle();

  bool valid() const noexcept { return state_ != nullptr; }
  // The address actually bound: with port 0 it carries the chosen port.
  std::string local_address() const;
  std::uint16_t local_port() const;

  // Requests that start afterwards must carry the new token; sessions stay.
  void rotate_token(SecretString token);
  // Forgets every HTTP session, here and in the gateway's registry.
  void drain_http_sessions();
  // Stops accepting, lets requests in flight finish for up to 2 s, then aborts what is left;
  // the sessions are drained. The handle is empty afterwards.
  rt::awaitable<void> shutdown_and_wait();

 private:
  friend McpHttpHandle start_http_server(const rt::any_executor& executor, std::shared_ptr<McpGateway> gateway,
                                         McpHttpConfig config);
  explicit McpHttpHandle(std::shared_ptr<HttpServerState> state) : state_(std::move(state)) {}
  void stop_now() noexcept;

  std::shared_ptr<HttpServerState> state_;
};

// Binds and starts serving on `executor`. Fails with McpError invalid_bind_address or io.
McpHttpHandle start_http_server(const rt::any_executor& executor, std::shared_ptr<McpGateway> gateway,
                                McpHttpConfig config);

}  // namespace quarrin::mcp
