// Asking the operator: one question to the broker, raced against the approval timeout, with an
// audit row for every refusal.
#include "ask_operator.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/mcp/clients.hpp"
#include "quarrin/mcp/gateway.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

namespace {

protocol::NewAuditLogEntry refusal_row(const ApprovalAuditContext& context, protocol::PolicyDecision decision,
                                       std::string preview) {
  const detail::ToolCall call{context.start, context.transport, context.client_name, context.tool_name};
  protocol::NewAuditLogEntry row =
      call.row(context.raw_input, protocol::RiskLevel::L2, decision, context.host, context.session_id);
  row.output_preview = std::move(preview);
  return row;
}

}  // namespace

template <class Question>
void McpGateway::name_asking_client(Question& question, const detail::ToolCall& call) const {
  // The transport the call came by, even for a client the registry does not hold.
  question.client_transport = call.transport;
  const std::optional<ClientIdentity> who = clients_.identity_of(call.client_id);
  if (!who) return;
  // The application shows one question of a client at a time and counts the others on it.
  question.client_number = who->number;
  question.client_name_number = who->name_number;
  if (who->process) {
    question.client_pid = who->process->pid;
    question.client_executable = who->process->executable;
  }
}

template void McpGateway::name_asking_client(protocol::CommandApprovalRequest&, const detail::ToolCall&) const;
template void McpGateway::name_asking_client(protocol::SftpDiffApprovalRequest&, const detail::ToolCall&) const;

protocol::CommandApprovalRequest McpGateway::approval_request(const protocol::Host& host, std::uint32_t session_id,
                                                              const detail::ToolCall& call, std::string command,
                                                              std::string reason, bool requires_confirmation) const {
  protocol::CommandApprovalRequest request;
  request.request_id = uuid_v4();
  request.session_id = session_id;
  request.host_id = host.id;
  request.host_name = host.name;
  request.host_env = host.env;
  request.client_name = call.client;
  name_asking_client(request, call);
  // Shown as a person must read it: a control character the terminal would act on is escaped.
  request.command = show_control_characters(command);
  request.risk_level = protocol::RiskLevel::L2;
  request.reason = std::move(reason);
  request.requires_confirmation = requires_confirmation;
  request.timeout_sec = approval_timeout_secs_;
  return request;
}

bool McpGateway::confirmation_required(const protocol::Host& host) const noexcept {
  return host.env == protocol::HostEnv::Prod && require_confirmation_for_prod_;
}

rt::awaitable<std::optional<protocol::ApprovalScope>> McpGateway::request_command_approval_with_timeout(
    protocol::CommandApprovalRequest request, ApprovalAuditContext context) {
  const std::uint64_t limit = request.timeout_sec;
  const bool needs_confirmation = request.requires_confirmation;
  auto question = services_.approvals->request_command_approval(std::move(request));
  detail::OperatorOutcome outcome = co_await detail::ask_operator(std::move(question), limit);
  std::optional<protocol::CommandApprovalResponse>& answer = outcome.answer;
  std::optional<McpError>& failure = outcome.failure;

  if (answer && answer->approved && (!needs_confirmation || answer->confirmation_verified)) co_return answer->scope;

  if (answer) {
    // A refusal, or an approval without the confirmation the request asked for.
    std::string message = answer->reason.value_or("operation denied by operator");
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::UserDenied, message));
    throw McpError::approval_denied(std::move(message)).mark_audited();
  }
  if (failure->kind() == McpError::Kind::ApprovalTimeout) {
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::Timeout, failure->what()));
  } else {
    co_await record_audit(refusal_row(context, protocol::PolicyDecision::UserDenied, failure->what()));
  }
  throw failure->mark_audited();
}

}  // namespace quarrin::mcp
