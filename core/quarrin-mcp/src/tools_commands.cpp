// The tools that act in a terminal: exec_command (a command run and its output returned) and
// send_input (keystrokes typed). Both are rated by the command safety policy first; what the
// operator, the audit log and the terminal's echo see of the command is redacted, while the
// session gets the command as the agent wrote it.
#include <algorithm>

#include "internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/policy/engine.hpp"
#include "running_commands.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using detail::ToolCall;
using json::Value;
using protocol::Host;
using protocol::PolicyDecision;
using protocol::RiskLevel;

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 60;
constexpr std::uint64_t kMaxTimeoutSecs = 600;
constexpr std::uint64_t kDefaultMaxBytes = 32 * 1024;
constexpr std::uint64_t kMinMaxBytes = 1024;
constexpr std::uint64_t kMaxMaxBytes = 1 * 1024 * 1024;

constexpr std::string_view kPaused = "AI execution is paused by the operator on this session";
constexpr std::int32_t kInterruptedExitCode = 130;  // 128 + SIGINT, as a shell reports it
constexpr std::string_view kNoExitStatus = "the command ended without an exit status";

// What the operator sees in the terminal while an agent's command runs: one cyan line that can
// neither move the cursor nor carry a second line, its control characters shown as escapes.
std::string mirror_line(std::string_view client, std::string_view redacted_command) {
  return "\r\n\x1b[36m[MCP \xc2\xb7 " + without_control_characters(client) + "] $ " +
         show_control_characters(redacted_command) + "\x1b[0m\r\n";
}

// Who ended an interrupted command, as its own client reads it: the operator unless a client's
// signal or close did. `who` heads the audit preview, `sentence` ends the error.
struct InterruptionText {
  std::string who;
  std::string sentence;
};
InterruptionText interruption_text(const ToolCall& call, const std::optional<detail::Interruption>& by) {
  if (!by) return {"the operator", "the operator interrupted the command"};
  if (!call.client_id.empty() && by->client_id == call.client_id)
    return {"this client (" + by->action + ")", "this client's own " + by->action + " interrupted the command"};
  const std::string other =
      "the MCP client '" + without_control_characters(by->client_name) + "' (" + by->transport + ")";
  return {other + " (" + by->action + ")", other + " interrupted the command with " + by->action};
}

// Would have been L1 but for the host's strict-approve rule: a read-only grant covers it.
bool read_only_eligible(const protocol::PolicyEvaluationResult& r) {
  if (r.parse_failed || r.matched_rules.empty()) return false;
  return std::all_of(r.matched_rules.begin(), r.matched_rules.end(), [](const std::string& rule) {
    return rule == "policy_override:strict_approve" || rule.starts_with("l1:");
  });
}

}  // namespace

const Redactor& McpGateway::redactor() const {
  if (!services_.redactor) {
    throw McpError::internal("no secret redactor in this build; terminal text is withheld from MCP clients");
  }
  return *services_.redactor;
}

SessionMasker McpGateway::masker_for(std::uint32_t session_id) const {
  const Redactor& masker = redactor();
  std::vector<SecretString> known;
  try {
    known = services_.sessions->login_secrets(session_id);
  } catch (const std::exception&) {
    // A session gone meanwhile has nothing more to hand out.
  }
  return SessionMasker(masker, std::move(known));
}

protocol::PolicyEvaluationResult McpGateway::evaluate_for_session(std::string_view command, const Host& host,
                                                                  std::uint32_t session_id, bool typed) const {
  if (!services_.policy) throw McpError::internal("no command safety policy in this build; commands are refused");
  const bool rdp = host.protocol == protocol::HostProtocol::Rdp;
  policy::PolicyContext context;
  context.mcp_enabled = host.mcp_enabled && !rdp;
  context.require_confirmation_for_prod = require_confirmation_for_prod_;
  switch (services_.sessions->session_shell(session_id)) {
    case SessionShell::NonPosix: context.non_posix_shell = true; break;
    case SessionShell::Zsh: context.shell = policy::ShellDialect::Zsh; break;
    case SessionShell::Unknown: context.shell = policy::ShellDialect::Unknown; break;
    case SessionShell::Posix: break;
  }
  context.typed_into_shell = typed;
  context.env = host.env;
  if (!rdp) context.policy_override = host.mcp_policy_override;
  try {
    return services_.policy->evaluate_command(command, context);
  } catch (const policy::PolicyError& e) {
    throw McpError::policy(e.what());
  }
}

rt::awaitable<void> McpGateway::alert_operator(protocol::PolicyAlertEvent event) {
  try {
    co_await services_.approvals->emit_policy_alert(std::move(event));
  } catch (const std::exception& e) {
    detail::logger()->warn("policy alert not delivered to the application error={}", e.what());
  }
}

rt::awaitable<Value> McpGateway::tool_exec_command(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "exec_command");
  const SessionAndHost resolved = co_await resolve_authorized_session(arguments);
  const Host& host = resolved.second;
  const std::uint32_t id = resolved.first.session_id;
  if (resolved.first.ai_paused) {
    // Refused by the operator's pause: the row names the session's host and rates the command as
    // it would have been rated, and says the operator's pause turned it away.
    const std::string text = arguments.contains("command") && arguments["command"].is_string()
                                 ? arguments["command"].get<std::string>()
                                 : std::string();
    const bool pty = arguments.contains("mode") && arguments["mode"] == "pty";
    const Redaction shown = masker_for(id).redact(text);
    const RiskLevel risk = evaluate_for_session(text, host, id, pty).risk_level;
    protocol::NewAuditLogEntry row = call.row(shown.text, risk, PolicyDecision::UserDenied, host, id);
    row.output_preview = detail::preview("[paused] " + std::string(kPaused));
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::session_forbidden(std::string(kPaused)).mark_audited();
  }

  std::string command = required_str_allow_empty(arguments, "command");
  protocol::ExecMode mode = protocol::ExecMode::Exec;
  if (std::optional<std::string> m = optional_str(arguments, "mode")) {
    if (*m == "pty") {
      mode = protocol::ExecMode::Pty;
    } else if (*m != "exec") {
      throw McpError::invalid_params("invalid exec mode '" + *m + "'; expected 'exec' or 'pty'");
    }
  }
  const std::uint64_t timeout_sec = std::clamp<std::uint64_t>(
      optional_u64(arguments, "timeout_sec").value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
  const std::uint64_t max_bytes = std::clamp<std::uint64_t>(
      optional_usize(arguments, "max_bytes").value_or(kDefaultMaxBytes), kMinMaxBytes, kMaxMaxBytes);

  const SessionMasker masker = masker_for(id);
  // Commands are rated by the rules of the shell that runs them: learned now if the session's
  // start has not learned it yet.
  co_await services_.sessions->learn_session_shell(id);
  const protocol::PolicyEvaluationResult rating =
      evaluate_for_session(command, host, id, mode == protocol::ExecMode::Pty);
  const Redaction shown = masker.redact(command);
  auto row_of = [&](PolicyDecision decision) { return call.row(shown.text, rating.risk_level, decision, host, id); };

  PolicyDecision decision = PolicyDecision::AutoAllow;
  if (rating.risk_level == RiskLevel::L3) {
    protocol::PolicyAlertEvent alert = detail::l3_alert(host, id, call.client, shown.text, rating.reason);
    co_await alert_operator(std::move(alert));
    protocol::NewAuditLogEntry row = row_of(PolicyDecision::HardDenied);
    row.output_preview = detail::preview(rating.reason);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::policy_hard_denied(rating.reason).mark_audited();
  }
  if (rating.risk_level == RiskLevel::L2) {
    decision = PolicyDecision::UserApproved;
    const bool granted =
        has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite) ||
        (read_only_eligible(rating) && has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionReadonly));
    if (!granted) {
      // The operator judges the command as the agent wrote it; everything recorded is masked.
      protocol::CommandApprovalRequest request =
          approval_request(host, id, call, command, rating.reason, rating.requires_confirmation);
      ApprovalAuditContext context = call.approval_context(shown.text, id, host);
      std::optional<protocol::ApprovalScope> scope =
          co_await request_command_approval_with_timeout(std::move(request), std::move(context));
      if (scope) grant_session_scope(call.client_id, id, *scope);
    }
  }

  std::optional<protocol::ExecCommandResult> result;
  std::optional<ssh::SshError> failure;
  std::optional<detail::Interruption> interrupted_by;
  {
    // Registered before the session shows it as the agent's: whoever sees it running finds it here.
    detail::RunningCommand running(running_, {id, call.client_id, call.client, call.transport, shown.text});
    try {
      services_.sessions->set_mcp_activity(id, true, call.client, call.tool, shown.text);
    } catch (const std::exception&) {
      // The mark is for the operator's eyes; a session that cannot take it still runs the command.
    }
    std::optional<McpActivityGuard> active(std::in_place, services_.sessions, id);
    try {
      result = co_await services_.sessions->exec_command(
          id, command, mode, timeout_sec, static_cast<std::size_t>(max_bytes), mirror_line(call.client, shown.text));
    } catch (const ssh::SshException& e) {
      failure = e.error();
    }
    interrupted_by = running.finish();
    active.reset();
  }

  if (failure) {
    // The audit log reads the session layer's words in English, as the agent does.
    const Redaction error_text = masker.redact(failure->person_text().english());
    const bool interrupted = failure->kind() == ssh::SshError::Kind::Cancelled;
    protocol::NewAuditLogEntry row = row_of(decision);
    // The operator's Ctrl+C or takeover, or a client's signal or close, ended it: the shell's code
    // for an interrupted command, and who did it.
    const InterruptionText cause = interruption_text(call, interrupted_by);
    if (interrupted) row.exit_code = kInterruptedExitCode;
    row.output_preview =
        detail::preview((interrupted ? "[interrupted by " + cause.who + "] " : "[execution error] ") + error_text.text);
    row.redacted_count = static_cast<std::int64_t>(shown.count + error_text.count);
    co_await record_audit(std::move(row));
    if (interrupted) throw McpError::interrupted(*failure, cause.sentence).mark_audited();
    throw McpError::ssh(*failure).mark_audited();
  }

  Redaction out = masker.redact(result->stdout_text);
  Redaction err = masker.redact(result->stderr_text);
  std::string preview_text;
  if (err.text.empty()) {
    preview_text = out.text;
  } else if (out.text.empty()) {
    preview_text = "[stderr]\n" + err.text;
  } else {
    preview_text = out.text + "\n[stderr]\n" + err.text;
  }
  // A command that ended without a status is no success: the row says so first, as it says an
  // execution error, and keeps exit_code empty.
  const std::string no_status =
      result->exit_code ? std::string() : result->exit_reason.value_or(std::string(kNoExitStatus));
  if (!result->exit_code) preview_text = "[no exit status] " + no_status + "\n" + preview_text;
  const std::uint64_t masked = out.count + err.count;
  protocol::NewAuditLogEntry row = row_of(decision);
  row.exit_code = result->exit_code;
  row.duration_ms = static_cast<std::int64_t>(result->duration_ms);
  row.output_preview = detail::preview(preview_text);
  row.redacted_count = static_cast<std::int64_t>(masked);
  co_await record_audit(std::move(row));

  Value answer = Value::object();
  answer["stdout"] = std::move(out.text);
  answer["stderr"] = std::move(err.text);
  answer["exit_code"] = result->exit_code ? Value(*result->exit_code) : Value(nullptr);
  if (!result->exit_code) answer["exit_reason"] = no_status;
  answer["duration_ms"] = result->duration_ms;
  answer["cwd"] = result->cwd ? Value(*result->cwd) : Value(nullptr);
  answer["truncated"] = result->truncated;
  answer["omitted_bytes"] = result->omitted_bytes;
  answer["redacted_count"] = masked;
  answer["risk_level"] = std::string(protocol::wire_name(rating.risk_level));
  answer["decision"] = std::string(protocol::wire_name(decision));
  co_return answer;
}

rt::awaitable<Value> McpGateway::tool_send_input(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "send_input");
  const SessionAndHost resolved = co_await resolve_authorized_session(arguments);
  const Host& host = resolved.second;
  const std::uint32_t id = resolved.first.session_id;
  if (resolved.first.ai_paused) throw McpError::session_forbidden(std::string(kPaused));
  std::string typed = required_str_allow_empty(arguments, "text");
  const bool press_enter = optional_bool(arguments, "press_enter").value_or(false);

  const SessionMasker masker = masker_for(id);
  const Redaction shown = masker.redact(typed);
  auto row_of = [&](RiskLevel risk, PolicyDecision decision) { return call.row(shown.text, risk, decision, host, id); };
  auto hard_deny = [&](std::string reason) -> rt::awaitable<void> {
    protocol::PolicyAlertEvent alert = detail::l3_alert(host, id, call.client, "send_input: " + shown.text, reason);
    co_await alert_operator(std::move(alert));
    protocol::NewAuditLogEntry row = row_of(RiskLevel::L3, PolicyDecision::HardDenied);
    row.output_preview = detail::preview(reason);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::policy_hard_denied(std::move(reason)).mark_audited();
  };

  if (host.mcp_policy_override == protocol::McpPolicyOverride::ReadonlyOnly) {
    auto refusal = hard_deny("host policy is readonly_only; interactive PTY input (send_input) is hard-denied");
    co_await std::move(refusal);
  }
  co_await services_.sessions->learn_session_shell(id);
  const protocol::PolicyEvaluationResult rating = evaluate_for_session(typed, host, id, true);
  if (rating.risk_level == RiskLevel::L3) {
    auto refusal = hard_deny(rating.reason);
    co_await std::move(refusal);
  }

  // Keystrokes can answer any prompt: even text rated L1 needs the operator, unless the session
  // was opened for writing.
  if (!has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite)) {
    protocol::CommandApprovalRequest request = approval_request(
        host, id, call, std::string("send_input(press_enter=") + detail::bool_text(press_enter) + "): " + shown.text,
        "interactive PTY input requires L2 operator approval", confirmation_required(host));
    ApprovalAuditContext context = call.approval_context(shown.text, id, host);
    std::optional<protocol::ApprovalScope> scope =
        co_await request_command_approval_with_timeout(std::move(request), std::move(context));
    if (scope) grant_session_scope(call.client_id, id, *scope);
  }

  std::string bytes = std::move(typed);
  if (press_enter) bytes.push_back('\r');
  const std::size_t sent = bytes.size();
  std::optional<ssh::SshError> failure;
  try {
    co_await services_.sessions->send_pty_input(id, std::move(bytes));
  } catch (const ssh::SshException& e) {
    failure = e.error();
  }

  protocol::NewAuditLogEntry row = row_of(RiskLevel::L2, PolicyDecision::UserApproved);
  if (failure) {
    // The audit log reads the session layer's words in English, as the agent does.
    const Redaction error_text = masker.redact(failure->person_text().english());
    row.output_preview = detail::preview("[send_input error] " + error_text.text);
    row.redacted_count = static_cast<std::int64_t>(shown.count + error_text.count);
    co_await record_audit(std::move(row));
    throw McpError::ssh(*failure).mark_audited();
  }
  row.output_preview = "sent " + std::to_string(sent) + " bytes (press_enter=" + detail::bool_text(press_enter) + ")";
  row.redacted_count = static_cast<std::int64_t>(shown.count);
  co_await record_audit(std::move(row));

  Value answer = Value::object();
  answer["bytes_sent"] = sent;
  answer["decision"] = "user_approved";
  answer["press_enter"] = press_enter;
  answer["risk_level"] = "L2";
  answer["session_id"] = id;
  co_return answer;
}

}  // namespace quarrin::mcp
