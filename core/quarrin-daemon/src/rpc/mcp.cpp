// The application's control of the loopback MCP HTTP server: configure, status, on/off and
// token rotation, each through the MCP runtime.
#include "internal.hpp"
#include "quarrin/daemon/mcp.hpp"
#include "quarrin/protocol/methods.hpp"

namespace quarrin::daemon::rpc {

namespace {

McpRuntimeControl& runtime_of(const DaemonState& state, std::string_view method) {
  if (!state.mcp_runtime) {
    throw RpcFailure(protocol::TovanErrorCode::MethodNotFound,
                     "RPC method '" + std::string(method) +
                         "' is not available: the MCP gateway and its runtime is not part of this quarrin-core build");
  }
  return *state.mcp_runtime;
}

}  // namespace

rt::awaitable<json::Value> core_configure_mcp(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<ConfigureMcpParams>(params);
  auto& runtime = runtime_of(*state, protocol::methods::kCoreConfigureMcp);
  McpSettingsChange change;
  change.enabled = p.enabled;
  change.port = p.port;
  change.bind_addr = std::move(p.bind_addr);
  if (p.token) change.token = as_secret(*p.token);
  change.allowed_origins = std::move(p.allowed_origins);
  protocol::McpServerStatus status = co_await runtime.configure(std::move(change));
  co_return to_json(status);
}

rt::awaitable<json::Value> mcp_status(std::shared_ptr<DaemonState> state, RawParams) {
  auto& runtime = runtime_of(*state, protocol::methods::kMcpStatus);
  protocol::McpServerStatus status = co_await runtime.status();
  co_return to_json(status);
}

rt::awaitable<json::Value> mcp_set_enabled(std::shared_ptr<DaemonState> state, RawParams params) {
  const auto p = parse_required_params<McpSetEnabledParams>(params);
  auto& runtime = runtime_of(*state, protocol::methods::kMcpSetEnabled);
  protocol::McpServerStatus status = co_await runtime.set_enabled(p.enabled, p.port);
  co_return to_json(status);
}

rt::awaitable<json::Value> mcp_rotate_token(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<McpRotateTokenParams>(params);
  auto& runtime = runtime_of(*state, protocol::methods::kMcpRotateToken);
  std::optional<SecretString> token;
  if (p.token) token = as_secret(*p.token);
  const SecretString now = co_await runtime.rotate_token(std::move(token));
  // The token leaves only in this answer, over the private socket.
  json::Value result = json::Value::object();
  result["rotated"] = true;
  result["token"] = std::string(now.view());
  co_return result;
}

}  // namespace quarrin::daemon::rpc
