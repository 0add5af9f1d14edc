// The command safety policy's methods: the application asks how a command would be rated for a
// saved host, a live session (as the MCP gateway would rate an agent's command there) or a
// context it describes, and how a command handed to Quarrin from outside is rated.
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

// The session's shell as far as it is learned: not POSIX, zsh, not known yet, or POSIX.
void describe_session_shell(const DaemonState& state, std::uint32_t session_id, policy::PolicyContext& context) {
  if (!state.session_manager) return;
  switch (state.session_manager->remote_shell(session_id).kind) {
    case ssh::RemoteShellKind::NonPosix: context.non_posix_shell = true; break;
    case ssh::RemoteShellKind::Zsh: context.shell = policy::ShellDialect::Zsh; break;
    case ssh::RemoteShellKind::Unknown:
      // A session that does not exist is rated as a POSIX one, as before; a live one whose shell
      // is not learned yet by the rules of a shell not known.
      if (state.session_manager->get_session_info(session_id)) context.shell = policy::ShellDialect::Unknown;
      break;
    case ssh::RemoteShellKind::Posix: break;
  }
}

}  // namespace

rt::awaitable<json::Value> policy_evaluate(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<PolicyEvaluateParams>(params);
  const CommandPolicy& policy = policy_of(*state, "policy.evaluate");
  if (p.session_id && state->mcp_gateway) {
    // A live session's command is rated as an agent's exec_command would rate it there: for the
    // program that runs the line and for what holds the terminal, which the session alone shows.
    SessionRatingRequest request{p.command,
                                 *p.session_id,
                                 p.mode.value_or(protocol::ExecMode::Exec),
                                 p.host_id,
                                 p.mcp_enabled,
                                 p.env,
                                 p.policy_override,
                                 p.require_confirmation_for_prod};
    std::optional<protocol::PolicyEvaluationResult> rated;
    try {
      rated = co_await state->mcp_gateway->rate_session_command(std::move(request));
    } catch (const policy::PolicyError& e) {
      throw RpcFailure(TovanErrorCode::HostNotAuthorized, e.what());
    }
    if (rated) co_return to_json(*rated);
  }
  policy::PolicyContext context;
  context.require_confirmation_for_prod = p.require_confirmation_for_prod.value_or(true);
  context.typed_into_shell = p.mode == protocol::ExecMode::Pty;
  if (!p.host_id) {
    context.mcp_enabled = p.mcp_enabled.value_or(true);
    if (p.session_id) describe_session_shell(*state, *p.session_id, context);
    context.env = p.env.value_or(protocol::HostEnv::Dev);
    context.policy_override = p.policy_override;
  } else {
    auto job = [id = *p.host_id](const storage::Storage& s) { return s.get_host(id); };
    auto host = co_await run_db(*state, std::move(job));
    if (!host) throw RpcFailure(TovanErrorCode::HostNotFound, "host not found: " + *p.host_id);
    // An RDP host is never open to automated commands, whatever the request says.
    const bool rdp = host->protocol == HostProtocol::Rdp;
    context.mcp_enabled = !rdp && p.mcp_enabled.value_or(host->mcp_enabled);
    if (p.session_id) {
      describe_session_shell(*state, *p.session_id, context);
    } else {
      context.non_posix_shell = host->protocol == HostProtocol::Brisle;
    }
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
