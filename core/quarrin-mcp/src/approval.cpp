// Asking the operator: one question to the broker, raced against the approval timeout, with an
// audit row for every refusal.
#include <algorithm>
#include <chrono>

#include "quarrin/mcp/gateway.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::mcp {

namespace {

// A timer cannot hold more than this; a longer limit is an operator who never answers anyway.
constexpr std::uint64_t kLongestWaitSecs = 365ull * 24 * 3600;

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

rt::awaitable<std::optional<protocol::ApprovalScope>> McpGateway::request_command_approval_with_timeout(
    protocol::CommandApprovalRequest request, ApprovalAuditContext context) {
  const std::uint64_t limit = request.timeout_sec;
  const bool needs_touch_id = request.requires_touch_id;
  std::optional<protocol::CommandApprovalResponse> answer;
  std::optional<McpError> failure;
  try {
    auto question = services_.approvals->request_command_approval(std::move(request));
    // An answer that is already there wins against a timer that ran out at the same moment.
    answer = co_await rt::timeout(std::chrono::seconds(std::min(limit, kLongestWaitSecs)), std::move(question));
    if (!answer) failure = McpError::approval_timeout(limit);
  } catch (const protocol::ApprovalError& e) {
    failure = McpError::from_approval(e);
  } catch (const McpError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = McpError::internal(e.what());
  }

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
