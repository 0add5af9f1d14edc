// The command safety policy's methods: the application asks how a command would be rated for a
// saved host, a live session or a context it describes, and how a command handed to Quarrin
// from outside is rated.
#include "internal.hpp"
#include "quarrin/ssh/manager.hpp"

namespace quarrin::daemon::rpc {

namespace {

using protocol::HostProtocol;
using protocol::TovanErrorCode;

const CommandPolicy& policy_of(const DaemonState& state, std::string_view method) {
  if (!state.policy) {
    throw RpcFailure(TovanErrorCode::MethodNotFound,
                     "RPC method '" + std::string(method) +
                         "' is not available: the command safety policy engine is not part of this quarrin-core build");
  }
  return *state.policy;
}

bool session_is_non_posix(const DaemonState& state, std::uint32_t session_id) {
  return state.session_manager && state.session_manager->is_windows_non_posix_shell(session_id);
}

}  // namespace

rt::awaitable<json::Value> policy_evaluate(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<PolicyEvaluateParams>(params);
  const CommandPolicy& policy = policy_of(*state, "policy.evaluate");
  policy::PolicyContext context;
  context.require_touch_id_for_prod = p.require_touch_id_for_prod.value_or(true);
  if (!p.host_id) {
    context.mcp_enabled = p.mcp_enabled.value_or(true);
    context.non_posix_shell = p.session_id && session_is_non_posix(*state, *p.session_id);
    context.env = p.env.value_or(protocol::HostEnv::Dev);
    context.policy_override = p.policy_override;
  } else {
    auto job = [id = *p.host_id](const storage::Storage& s) { return s.get_host(id); };
    auto host = co_await run_db(*state, std::move(job));
    if (!host) throw RpcFailure(TovanErrorCode::HostNotFound, "host not found: " + *p.host_id);
    // An RDP host is never open to automated commands, whatever the request says.
    const bool rdp = host->protocol == HostProtocol::Rdp;
    context.mcp_enabled = !rdp && p.mcp_enabled.value_or(host->mcp_enabled);
    context.non_posix_shell =
        p.session_id ? session_is_non_posix(*state, *p.session_id) : host->protocol == HostProtocol::Brisle;
    context.env = p.env.value_or(host->env);
    context.policy_override = p.policy_override ? p.policy_override : rdp ? std::nullopt : host->mcp_policy_override;
  }
  try {
    co_return to_json(policy.evaluate_command(p.command, context));
  } catch (const policy::PolicyError& e) {
    throw RpcFailure(TovanErrorCode::HostNotAuthorized, e.what());
  }
}

rt::awaitable<json::Value> policy_evaluate_launch(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<PolicyEvaluateLaunchParams>(params);
  co_return to_json(policy_of(*state, "policy.evaluate_launch").evaluate_external_launch_command(p.command));
}

}  // namespace quarrin::daemon::rpc
