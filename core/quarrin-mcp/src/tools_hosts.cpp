// The host and session tools: list_hosts, list_sessions, open_session, close_session and
// send_signal.
#include <algorithm>

#include "internal.hpp"
#include "quarrin/base/text.hpp"
#include "running_commands.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using detail::ToolCall;
using json::Value;
using protocol::Host;
using protocol::PolicyDecision;
using protocol::RiskLevel;

namespace {

// The terminal an AI client's new session gets.
constexpr std::uint16_t kOpenCols = 120;
// Both sizes go into the call that opens a new session; tool_open_session does not pass them on
// when it reuses a connected one.
constexpr std::uint16_t kOpenRows = 36;

}  // namespace

// What the registry knows wins over the passed name and transport, which serve only for a client
// it does not list. A listed http client gives "'bot' #2 on http", a socket client with a known
// process "'bot' #2 on mcp.sock, pid 410", an unlisted one just "'bot' on" and the given
// transport.
std::string McpGateway::client_label(const std::string& client_id, std::string_view name,
                                     std::string_view transport) const {
  const std::optional<ClientIdentity> who = clients_.identity_of(client_id);
  if (!who) return "'" + std::string(name) + "' on " + std::string(transport);
  std::string label = "'" + who->name + "' #" + std::to_string(who->name_number);
  if (who->kind == McpClientKind::Http) return label + " on http";
  label += " on mcp.sock";
  if (who->process) label += ", pid " + std::to_string(who->process->pid);
  return label;
}

// Joins three sources in order: recorded users of the session, holders of grants on it, and
// clients with a command running in it. Each id appears once, at its first find.
// tool_close_session asks the operator when the result is not empty.
std::vector<std::string> McpGateway::other_users(std::uint32_t session_id, const std::string& client_id) const {
  std::vector<std::string> found;
  const auto note = [&](const std::string& id) {
    // The registry check drops ids that the use and grant records still hold for a client no
    // longer listed, so such a leftover alone does not cause a question to the operator.
    if (id != client_id && !id.empty() && std::find(found.begin(), found.end(), id) == found.end() &&
        clients_.identity_of(id))
      found.push_back(id);
  };
  for (const std::string& id : users_.of(session_id)) note(id);
  for (const std::string& id : grants_.holders(session_id)) note(id);
  for (const auto& command : running_->of_others(session_id, client_id)) {
    // A running command is use even of a client the registry no longer lists.
    if (std::find(found.begin(), found.end(), command.client_id) == found.end()) found.push_back(command.client_id);
  }
  return found;
}

rt::awaitable<Value> McpGateway::tool_list_hosts(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "list_hosts");
  std::optional<std::string> group = optional_str(arguments, "group");
  std::optional<std::string> env_text = optional_str(arguments, "env");
  std::optional<std::string> query = optional_str(arguments, "query");
  std::optional<protocol::HostEnv> env;
  if (env_text) {
    // An unknown env is refused rather than ignored: without the filter the answer would cover
    // more hosts than the caller asked for.
    env = protocol::parse_host_env(*env_text);
    if (!env) throw McpError::invalid_params("invalid env '" + *env_text + "'");
  }

  // group and query are moved away here, so the audit row below is built from the untouched
  // arguments; env is passed as a copy because it is read again for the row.
  std::vector<protocol::HostSummary> hosts =
      co_await authorized_host_summaries(std::move(group), env, std::move(query));

  protocol::NewAuditLogEntry row =
      call.row(redactor().redact(json::dump(arguments)).text, RiskLevel::L1, PolicyDecision::AutoAllow);
  if (env) row.host_env = std::string(protocol::wire_name(*env));
  // The preview holds the number of hosts, not their names or addresses.
  row.output_preview = "returned " + std::to_string(hosts.size()) + " authorized hosts";
  co_await record_audit(std::move(row));

  Value list = Value::array();
  for (const auto& h : hosts) list.push_back(protocol::encode(h));
  Value result = Value::object();
  result["count"] = hosts.size();
  result["hosts"] = std::move(list);
  co_return result;
}

// The arguments are ignored, which is why the audit row carries a fixed "{}" as its input.
rt::awaitable<Value> McpGateway::tool_list_sessions(Value, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "list_sessions");
  // The session list is taken while the lambda is being built, before run_db gets it, and the
  // lambda owns it. It is mutable because kept sessions are moved out of that list, so it is good
  // for a single run.
  auto keep = [sessions = services_.sessions->list_sessions()](const storage::Storage& store) mutable {
    std::vector<protocol::SessionInfo> kept;
    for (auto& s : sessions) {
      if (detail::is_ephemeral_session(s)) continue;
      std::optional<Host> host;
      try {
        host = store.get_host(s.host_id);
      } catch (const storage::StorageError&) {
        continue;  // a session whose host cannot be read is not shown, as one whose host is gone
      }
      // The move comes last, after host_id has been read for the lookup. A host that is gone or
      // not eligible for MCP drops its session without an error.
      if (host && detail::is_mcp_eligible(*host)) kept.push_back(std::move(s));
    }
    return kept;
  };
  std::vector<protocol::SessionInfo> kept = co_await run_db(std::move(keep));

  protocol::NewAuditLogEntry row = call.row("{}", RiskLevel::L1, PolicyDecision::AutoAllow);
  row.output_preview = "returned " + std::to_string(kept.size()) + " active sessions";
  co_await record_audit(std::move(row));

  Value list = Value::array();
  for (const auto& s : kept) list.push_back(protocol::encode(s));
  Value result = Value::object();
  result["count"] = kept.size();
  result["sessions"] = std::move(list);
  co_return result;
}

// Host checks come first, then the operator's approval if the host demands it, then reuse or a new
// connection, and last the grant, the use record and the audit row. A refusal at any earlier step
// leaves no session opened and no grant made.
rt::awaitable<Value> McpGateway::tool_open_session(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "open_session");
  const std::string host_id = required_str(arguments, "host_id");
  const bool visible = optional_bool(arguments, "visible").value_or(true);

  auto read = [id = host_id](const storage::Storage& store) { return store.get_host(id); };
  std::optional<Host> found = co_await run_db(std::move(read));
  if (!found) throw McpError::host_not_found(host_id);
  const Host host = std::move(*found);
  // Tested before mcp_enabled, so an rdp host is refused even when that flag is set.
  if (host.protocol == protocol::HostProtocol::Rdp) {
    throw McpError::host_not_authorized("host '" + host.name + "' (" + host.id +
                                        ") uses protocol 'rdp' and cannot be accessed via MCP");
  }
  if (!host.mcp_enabled) {
    throw McpError::host_not_authorized("host '" + host.name + "' (" + host.id + ") does not have mcp_enabled = true");
  }

  // These values stand for a host without strict_approve. The branch below raises them to L2 and
  // UserApproved after the approval call has returned.
  RiskLevel risk = RiskLevel::L1;
  PolicyDecision decision = PolicyDecision::AutoAllow;
  std::optional<protocol::ApprovalScope> scope;
  if (host.mcp_policy_override == protocol::McpPolicyOverride::StrictApprove) {
    // The session id is 0 and the audit context gets nullopt, because no session has been chosen
    // or opened yet.
    protocol::CommandApprovalRequest request =
        approval_request(host, 0, call, "open_session " + host.name,
                         "host policy is strict_approve; opening an MCP session requires operator approval",
                         confirmation_required(host));
    ApprovalAuditContext context = call.approval_context("open_session host_id=" + host.id, std::nullopt, host);
    // The result is just an optional scope and nothing tests it for a refusal, so a refusal must
    // arrive as an exception for the code below not to run.
    scope = co_await request_command_approval_with_timeout(std::move(request), std::move(context));
    risk = RiskLevel::L2;
    decision = PolicyDecision::UserApproved;
  }

  // Reuse a connected session of the host, whoever opened it, but never an unsaved one: an
  // ephemeral session stays out of an agent's reach even when it shares a saved host's id.
  std::optional<protocol::SessionInfo> session;
  // The first match wins, and the loop stops right after the move.
  for (auto& s : services_.sessions->list_sessions()) {
    if (s.host_id == host.id && s.state == protocol::SessionState::Connected && !detail::is_ephemeral_session(s)) {
      session = std::move(s);
      break;
    }
  }
  // Must be read before the block below fills session; afterwards both cases would look reused.
  const bool reused = session.has_value();
  if (!session) {
    // The jump hosts are looked up just for a new connection; a reused session needs no chain.
    auto chain_of = [id = host.id](const storage::Storage& store) { return store.resolve_jump_chain(id); };
    std::vector<Host> chain = co_await run_db(std::move(chain_of));
    try {
      // The Mcp owner matters later: tool_close_session looks for other clients' work except in
      // sessions owned by Human.
      session = co_await services_.sessions->open_session(std::move(chain), protocol::SessionOwner::Mcp, kOpenCols,
                                                          kOpenRows, call.client);
    } catch (const ssh::SshException& e) {
      // session is still empty here, and the lines below dereference it, so this call must leave
      // by an exception.
      detail::fail_ssh(e);
    }
  }
  // The grant waits until the session id is known, and is made only if the operator's answer
  // carried a scope.
  if (scope) grant_session_scope(call.client_id, session->session_id, *scope);
  // Recorded for reused sessions too, so that another client's close finds this client through
  // other_users.
  users_.add(session->session_id, call.client_id);

  const std::string id_text = std::to_string(session->session_id);
  protocol::NewAuditLogEntry row =
      call.row("open_session host_id=" + host.id + " visible=" + detail::bool_text(visible), risk, decision, host,
               session->session_id);
  row.exit_code = 0;
  row.output_preview = "session_id=" + id_text + " reused=" + detail::bool_text(reused);
  co_await record_audit(std::move(row));

  Value result = Value::object();
  result["decision"] = std::string(protocol::wire_name(decision));
  result["reused"] = reused;
  result["risk_level"] = std::string(protocol::wire_name(risk));
  result["session_id"] = session->session_id;
  result["session_uuid"] = session->session_uuid;
  result["visible"] = visible;
  result["session"] = protocol::encode(*session);
  co_return result;
}

// The order is approval, marking the running commands, closing, clearing the session's records,
// then the audit row. The grants and use records are cleared after a successful close, so a failed
// one leaves them in place.
rt::awaitable<Value> McpGateway::tool_close_session(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "close_session");
  auto [session, host] = co_await resolve_authorized_session(std::move(arguments));
  const std::uint32_t id = session.session_id;
  const std::string description = "close_session session_id=" + std::to_string(id);
  // A close ends the work of every client in the session: another client's is the operator's to
  // end. A session a person owns is refused below anyway, so nobody is asked for it.
  std::vector<std::string> others;
  // For a Human session the list stays empty, which leads to the ordinary strict-approve path
  // below.
  if (session.owner != protocol::SessionOwner::Human) others = other_users(id, call.client_id);
  StrictApprovalOutcome approval;
  if (!others.empty()) {
    const std::vector<detail::RunningCommands::Command> running = running_->of_others(id, call.client_id);
    std::string whose;
    for (const std::string& other : others) {
      // The caller's transport is a mere fallback. An id without a running command passed the
      // registry check in other_users, so client_label takes its name and transport from there.
      std::string name, transport = call.transport, commands;
      for (const auto& command : running) {
        if (command.client_id != other) continue;
        name = command.client_name;
        transport = command.transport;
        // Two commands of one client read ": make, ls", and clients are joined by "; ", as in
        // "'bot' #2 on http: make, ls; 'ci' #3 on mcp.sock".
        commands += (commands.empty() ? ": " : ", ") + command.command;
      }
      whose += (whose.empty() ? "" : "; ") + client_label(other, name, transport) + commands;
    }
    // This question also answers the host's strict-approve rule.
    protocol::CommandApprovalRequest request = approval_request(
        host, id, call, description + " - ends the work of " + whose,
        "'close_session' on session " + std::to_string(id) + " would end the work of another MCP client in it",
        confirmation_required(host));
    ApprovalAuditContext context = call.approval_context(description, id, host);
    (void)co_await request_command_approval_with_timeout(std::move(request), std::move(context));
    // Reached once the operator has agreed; the audit row takes its risk and decision from this
    // value. The scope in the answer is dropped, since the session's grants are cleared after the
    // close.
    approval = StrictApprovalOutcome{true, true};
  } else {
    approval = co_await ensure_strict_session_approval(host, id, call, description, description);
  }
  // A command of another client that the close ends tells its client who ended it.
  const detail::Interruption closing{call.client_id, call.client, call.transport, "close_session"};
  // Set before the close is awaited, because the commands may end while it is still under way.
  running_->interrupt(id, closing);
  try {
    co_await services_.sessions->close_session(id, true);
  } catch (const ssh::SshException& e) {
    // The same mark is taken back before the error leaves: the close failed, and a command that
    // ends later should not be blamed on it.
    running_->withdraw(id, closing);
    detail::fail_ssh(e);
  }
  clear_session_grants(id);
  users_.clear(id);

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  row.exit_code = 0;
  row.output_preview = "closed session " + std::to_string(id);
  co_await record_audit(std::move(row));

  Value result = Value::object();
  result["closed"] = true;
  result["session_id"] = id;
  co_return result;
}

rt::awaitable<Value> McpGateway::tool_send_signal(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "send_signal");
  // The arguments are passed without a move because "signal" is still to be read from them.
  auto [session, host] = co_await resolve_authorized_session(arguments);
  const std::uint32_t id = session.session_id;
  const std::string signal_text = required_str(arguments, "signal");
  protocol::SshSignal signal;
  // Case does not matter: "sigint" is accepted. The description and the audit preview keep the
  // caller's spelling, while the result carries the wire name.
  if (text::iequals_ascii(signal_text, "SIGINT")) {
    signal = protocol::SshSignal::SigInt;
  } else if (text::iequals_ascii(signal_text, "SIGTERM")) {
    signal = protocol::SshSignal::SigTerm;
  } else {
    throw McpError::invalid_params("unsupported signal '" + signal_text + "'; expected 'SIGINT' or 'SIGTERM'");
  }
  const std::string description = "send_signal " + signal_text;

  // A signal ends whatever runs in the session. A client stops its own command unasked; another
  // client's command is the operator's to let go, and so is a program no command of this client
  // started (the terminal's own), unless the client may type into the session anyway.
  const std::vector<detail::RunningCommands::Command> others = running_->of_others(id, call.client_id);
  // Stays empty, and so leaves just the strict-approve check, when no other client has a command
  // running and this client either has its own or holds SessionWrite on the session.
  std::optional<std::string> ask_because;
  std::string question = description;
  const std::string on_session = "'send_signal' on session " + std::to_string(id);
  if (!others.empty()) {
    const detail::RunningCommands::Command& other = others.front();
    ask_because = on_session + " would interrupt a command of another MCP client ('" + other.client_name + "')";
    // This longer text is for the operator's question; the audit context and the row keep the
    // plain description.
    question +=
        " - interrupts " + client_label(other.client_id, other.client_name, other.transport) + ": " + other.command;
  } else if (!running_->has_own(id, call.client_id) &&
             !has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite)) {
    ask_because =
        on_session + " reaches the program running in the terminal, which no command of this MCP client started";
  }
  StrictApprovalOutcome approval;
  if (ask_because) {
    // This question also answers the host's strict-approve rule.
    protocol::CommandApprovalRequest request =
        approval_request(host, id, call, question, *ask_because, confirmation_required(host));
    ApprovalAuditContext context = call.approval_context(description, id, host);
    std::optional<protocol::ApprovalScope> scope =
        co_await request_command_approval_with_timeout(std::move(request), std::move(context));
    // A SessionWrite scope given here is what the test above looks for at the next signal, so the
    // client need not be asked again about the terminal's own program.
    if (scope) grant_session_scope(call.client_id, id, *scope);
    approval = StrictApprovalOutcome{true, true};
  } else {
    approval = co_await ensure_strict_session_approval(host, id, call, description, description);
  }
  // Marked before it goes: the interrupted command may end before the delivery returns.
  running_->interrupt(id, detail::Interruption{call.client_id, call.client, call.transport, description});
  try {
    co_await services_.sessions->send_signal(id, signal);
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  row.output_preview = "delivered " + signal_text + " to session " + std::to_string(id);
  // The dereference relies on the preview having been set in the line before.
  if (!others.empty()) *row.output_preview += ", interrupting a command of " + others.front().client_name;
  co_await record_audit(std::move(row));

  Value result = Value::object();
  result["sent"] = true;
  result["session_id"] = id;
  result["signal"] = std::string(protocol::wire_name(signal));
  co_return result;
}

}  // namespace quarrin::mcp
