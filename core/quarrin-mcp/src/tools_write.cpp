// sftp_write_file: an agent's change to one remote text file, written only after the operator
// approved its unified diff, and only over the very bytes that diff was made from.
#include "internal.hpp"
#include "quarrin/policy/engine.hpp"
#include "ask_operator.hpp"
#include "quarrin/base/uuid.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using detail::ToolCall;
using json::Value;
using protocol::Host;
using protocol::PolicyDecision;
using protocol::RiskLevel;

namespace {

// The operator's card shows at most this much of a diff; the write itself is not affected.
constexpr std::size_t kDiffPreviewBytes = 1 * 1024 * 1024;

constexpr std::string_view kReadonlyReason = "host policy is readonly_only; remote SFTP file writes are hard-denied";

}  // namespace

rt::awaitable<Value> McpGateway::tool_sftp_write_file(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "sftp_write_file");
  const SessionAndHost resolved = co_await resolve_authorized_session(arguments);
  const Host& host = resolved.second;
  const std::uint32_t id = resolved.first.session_id;
  if (resolved.first.ai_paused) {
    throw McpError::session_forbidden("AI execution is paused by the operator on this session");
  }
  const std::string path = required_str(arguments, "path");
  std::string content = required_str_allow_empty(arguments, "content");
  const bool backup = optional_bool(arguments, "backup").value_or(true);

  // The path may carry a secret (a token in a file name): the audit log and the operator's alert
  // get it masked, like every other tool's input.
  const SessionMasker masker = masker_for(id);
  const std::string raw_input = masker
                                    .redact("sftp_write_file " + path + " bytes=" + std::to_string(content.size()) +
                                            " backup=" + detail::bool_text(backup))
                                    .text;
  auto row_of = [&](RiskLevel risk, PolicyDecision decision) { return call.row(raw_input, risk, decision, host, id); };

  if (host.mcp_policy_override == protocol::McpPolicyOverride::ReadonlyOnly) {
    protocol::PolicyAlertEvent alert = detail::l3_alert(host, id, call.client, raw_input, std::string(kReadonlyReason));
    co_await alert_operator(std::move(alert));
    protocol::NewAuditLogEntry row = row_of(RiskLevel::L3, PolicyDecision::HardDenied);
    row.output_preview = std::string(kReadonlyReason);
    co_await record_audit(std::move(row));
    throw McpError::policy_hard_denied(std::string(kReadonlyReason)).mark_audited();
  }

  PreparedWrite prepared;
  try {
    prepared = co_await services_.sessions->sftp_prepare_diff(id, path, content);
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }

  // The operator sees the change as written, secrets included: it is theirs to judge.
  protocol::SftpDiffApprovalRequest request;
  request.request_id = uuid_v4();
  request.session_id = id;
  request.host_id = host.id;
  request.host_name = host.name;
  request.host_env = host.env;
  request.client_name = call.client;
  name_asking_client(request, call);
  request.remote_path = path;
  request.unified_diff = cap_diff_preview(prepared.unified_diff, kDiffPreviewBytes);
  request.added_lines = prepared.added_lines;
  request.removed_lines = prepared.removed_lines;
  request.is_new_file = prepared.is_new_file;
  request.requires_confirmation = confirmation_required(host);
  request.timeout_sec = approval_timeout_secs_;
  // Peer-desktop sessions write through their backend, which keeps no backup.
  request.creates_backup = backup && !prepared.is_new_file && resolved.first.protocol != protocol::HostProtocol::Brisle;
  // A file shells or tools read when they start: the write changes what later commands run.
  if (policy::is_startup_file(path)) request.startup_file = path;
  const bool needs_confirmation = request.requires_confirmation;

  auto question = services_.approvals->request_sftp_diff_approval(std::move(request));
  detail::OperatorOutcome outcome = co_await detail::ask_operator(std::move(question), approval_timeout_secs_);
  if (outcome.failure) {
    const McpError failure = std::move(*outcome.failure);
    protocol::NewAuditLogEntry row;
    if (failure.kind() == McpError::Kind::ApprovalTimeout) {
      row = row_of(RiskLevel::L2, PolicyDecision::Timeout);
      row.output_preview = "SFTP diff approval timed out after " + std::to_string(failure.seconds()) + "s";
    } else {
      row = row_of(RiskLevel::L2, PolicyDecision::UserDenied);
      row.output_preview = failure.what();
    }
    co_await record_audit(std::move(row));
    throw McpError(failure).mark_audited();
  }
  const protocol::SftpDiffApprovalResponse& answer = *outcome.answer;
  if (!answer.approved || (needs_confirmation && !answer.confirmation_verified)) {
    std::string reason = answer.reason.value_or("SFTP file write denied by operator");
    protocol::NewAuditLogEntry row = row_of(RiskLevel::L2, PolicyDecision::UserDenied);
    row.output_preview = reason;
    co_await record_audit(std::move(row));
    throw McpError::approval_denied(std::move(reason)).mark_audited();
  }

  std::optional<protocol::SftpWriteResult> written;
  std::optional<ssh::SshError> failure;
  {
    try {
      services_.sessions->set_mcp_activity(id, true, call.client, call.tool, "write " + path);
    } catch (const std::exception&) {
      // The mark is for the operator's eyes; the approved write goes ahead without it.
    }
    std::optional<McpActivityGuard> active(std::in_place, services_.sessions, id);
    try {
      written = co_await services_.sessions->sftp_write_atomic(id, path, std::move(content), backup, prepared);
    } catch (const ssh::SshException& e) {
      failure = e.error();
    }
    active.reset();
  }

  if (failure) {
    const Redaction error_text = masker.redact(failure->to_string());
    protocol::NewAuditLogEntry row = row_of(RiskLevel::L2, PolicyDecision::UserApproved);
    row.output_preview = detail::preview("[sftp_write error] " + error_text.text);
    row.redacted_count = static_cast<std::int64_t>(error_text.count);
    co_await record_audit(std::move(row));
    throw McpError::ssh(*failure).mark_audited();
  }

  Redaction diff = masker.redact(written->diff);
  protocol::NewAuditLogEntry row = row_of(RiskLevel::L2, PolicyDecision::UserApproved);
  row.exit_code = 0;
  row.output_preview = detail::preview(diff.text);
  row.redacted_count = static_cast<std::int64_t>(diff.count);
  co_await record_audit(std::move(row));
  written->diff = std::move(diff.text);
  co_return protocol::encode(*written);
}

}  // namespace quarrin::mcp
