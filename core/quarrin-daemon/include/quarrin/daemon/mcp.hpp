#pragma once
// The MCP gateway in the daemon: building the gateway and the runtime of its HTTP server from
// the configuration, and their adapters to the daemon's narrow interfaces.
#include <memory>
#include <string>

#include "quarrin/base/secret.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/engines.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::protocol {
class ApprovalBroker;
}
namespace quarrin::ssh {
class SessionManager;
}
namespace quarrin::mcp {
class McpGateway;
class McpRuntime;
}  // namespace quarrin::mcp

namespace quarrin::daemon {

struct McpEngines {
  std::shared_ptr<mcp::McpGateway> gateway;
  std::shared_ptr<mcp::McpRuntime> runtime;  // stopped until configured
};

// The gateway over the store, the session registry and the operator's broker, with the
// configuration's approval timeout and policy switch; the runtime with the configuration's HTTP
// settings and the mcp.sock path.
McpEngines make_mcp_engines(const rt::any_executor& executor, const DaemonConfig& config, storage::Storage store,
                            std::shared_ptr<ssh::SessionManager> sessions,
                            std::shared_ptr<protocol::ApprovalBroker> approvals);

std::shared_ptr<McpRuntimeControl> mcp_runtime_control(std::shared_ptr<mcp::McpRuntime> runtime);
std::shared_ptr<McpGatewayControl> mcp_gateway_control(std::shared_ptr<mcp::McpGateway> gateway);

// Tokens reach the runtime in wiping storage, whichever way the caller holds them.
inline SecretString as_secret(const SecretString& token) { return token; }
inline SecretString as_secret(const std::string& token) { return SecretString(token); }

}  // namespace quarrin::daemon
