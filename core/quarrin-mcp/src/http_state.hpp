#pragma once
// What every request of one HTTP server shares, and the endpoint's work on a request that
// passed transport framing: the security checks and the two handlers, free of the HTTP library
// so they read as plain functions of headers and bodies.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/mcp/gateway.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::mcp {

struct ServerCore;  // the listening side, in http_server.cpp

struct HttpServerState {
  std::shared_ptr<McpGateway> gateway;
  // Read for one comparison per request, replaced by rotate_token.
  mutable std::shared_mutex token_mu;
  SecretString token;
  const std::vector<std::string> allowed_origins;  // normalized, no empty or "null" entries
  // The ids this server issued. Never locked while the gateway is called.
  mutable std::shared_mutex sessions_mu;
  std::unordered_set<std::string> sessions;
  std::string local_address;
  std::uint16_t local_port = 0;
  std::shared_ptr<ServerCore> core;

  HttpServerState(std::shared_ptr<McpGateway> g, SecretString t, std::vector<std::string> origins)
      : gateway(std::move(g)), token(std::move(t)), allowed_origins(std::move(origins)) {}

  void drain_sessions();
};

// Header fields as received, in order; names in any case.
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

struct HttpReply {
  unsigned status = 200;
  std::string body;  // JSON, or empty
  std::optional<std::string> session_id;
  std::optional<std::string> www_authenticate;
};

// The refusal of the first failing check, or nothing when all four pass.
std::optional<HttpReply> check_request(const HttpServerState& state, const HeaderList& headers);
// The first "mcp-session-id" value when it is visible ASCII and not blank, trimmed.
std::optional<std::string> read_session_id(const HeaderList& headers);
// {"error": message} with the status.
HttpReply json_status_error(unsigned status, std::string_view message);

rt::awaitable<HttpReply> handle_post_mcp(std::shared_ptr<HttpServerState> state, std::optional<std::string> session_id,
                                         std::string body);
HttpReply handle_delete_mcp(HttpServerState& state, const std::optional<std::string>& session_id);

}  // namespace quarrin::mcp
