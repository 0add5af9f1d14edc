// Asking the operator: one question to the broker, raced against the approval timeout, with an
// audit row for every refusal.
#include "ask_operator.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/mcp/gateway.hpp"

namespace quarrin::mcp {

namespace {

protocol::NewAuditLogEntry refusal_row(const ApprovalAuditContext& context, protocol::PolicyDecision decision,
                                       std::string preview) {
  protocol::NewAuditLogEntry row;
  row.timestamp_ms = audit_timestamp_ms();
  row.client_name = context.client_name;
  row.transport = context.transport;
  row.tool_name = context.tool_name;
  row.raw_input = context.raw_input;
  row.host_id = context.host.id;
  row.host_name = context.host.name;
  row.host_env = std::string(protocol::wire_name(context.host.env));
  if (context.session_id) row.session_id = std::to_string(*context.session_id);
  row.risk_level = protocol::RiskLevel::L2;
  row.decision = decision;
  row.duration_ms = elapsed_ms(context.start);
  row.output_preview = std::move(preview);
  row.redacted_count = 0;
  return row;
}

}  // namespace

protocol::CommandApprovalRequest McpGateway::approval_request(const protocol::Host& host, std::uint32_t session_id,
                                                              std::string client_name, std::string command,
                                                              std::string reason, bool requires_touch_id) const {
  protocol::CommandApprovalRequest request;
  request.request_id = uuid_v4();
  request.session_id = session_id;
  request.host_id = host.id;
  request.host_name = host.name;
  request.host_env = host.env;
  request.client_name = std::move(client_name);
  request.command = std::move(command);
  request.risk_level = protocol::RiskLevel::L2;
  request.reason = std::move(reason);
  request.requires_touch_id = requires_touch_id;
  request.timeout_sec = approval_timeout_secs_;
  return request;
}

bool McpGateway::touch_id_required(const protocol::Host& host) const noexcept {
  return host.env == protocol::HostEnv::Prod && require_touch_id_for_prod_;
}

rt::awaitable<std::optional<protocol::ApprovalScope>> McpGateway::request_command_approval_with_timeout(
    protocol::CommandApprovalRequest request, ApprovalAuditContext context) {
  const std::uint64_t limit = request.timeout_sec;
  const bool needs_touch_id = request.requires_touch_id;
  auto question = services_.approvals->request_command_approval(std::move(request));
  detail::OperatorOutcome outcome = co_await detail::ask_operator(std::move(question), limit);
  std::optional<protocol::CommandApprovalResponse>& answer = outcome.answer;
  std::optional<McpError>& failure = outcome.failure;

  if (answer && answer->approved && (!needs_touch_id || answer->touch_id_verified)) co_return answer->scope;

  if (answer) {
    // A refusal, or an approval without the confirmation the request asked for.
    std::string message = answer->reason.value_or("operation denied by operator");
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::UserDenied, message));
    throw McpError::approval_denied(std::move(message));
  }
  if (failure->kind() == McpError::Kind::ApprovalTimeout) {
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::Timeout, failure->what()));
  } else {
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::UserDenied, failure->what()));
  }
  throw *failure;
}

}  // namespace quarrin::mcp
