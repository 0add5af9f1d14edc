// Readers and writers of sessions and their events, SFTP results and the records of
// AI-agent oversight.
#include "descriptions.hpp"

namespace quarrin::protocol {

using detail::OrderedValue;
using detail::read_record;
using detail::Value;
using detail::write_record;

template <>
SessionInfo decode<SessionInfo>(const Value& v, const Profile& p) {
  return read_record<SessionInfo>(v, p);
}
template <>
SessionStateChangedEvent decode<SessionStateChangedEvent>(const Value& v, const Profile& p) {
  return read_record<SessionStateChangedEvent>(v, p);
}
template <>
SessionCwdChangedEvent decode<SessionCwdChangedEvent>(const Value& v, const Profile& p) {
  return read_record<SessionCwdChangedEvent>(v, p);
}
template <>
McpActivityEvent decode<McpActivityEvent>(const Value& v, const Profile& p) {
  return read_record<McpActivityEvent>(v, p);
}
Value encode(const SessionInfo& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SessionStateChangedEvent& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SessionCwdChangedEvent& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const McpActivityEvent& r, const Profile& p) { return write_record<Value>(r, p); }

template <>
SftpEntry decode<SftpEntry>(const Value& v, const Profile& p) {
  return read_record<SftpEntry>(v, p);
}
template <>
SftpReadResult decode<SftpReadResult>(const Value& v, const Profile& p) {
  return read_record<SftpReadResult>(v, p);
}
template <>
SftpWriteResult decode<SftpWriteResult>(const Value& v, const Profile& p) {
  return read_record<SftpWriteResult>(v, p);
}
template <>
SftpTransferProgress decode<SftpTransferProgress>(const Value& v, const Profile& p) {
  return read_record<SftpTransferProgress>(v, p);
}
Value encode(const SftpEntry& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SftpReadResult& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SftpWriteResult& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SftpTransferProgress& r, const Profile& p) { return write_record<Value>(r, p); }

template <>
ExecCommandRequest decode<ExecCommandRequest>(const Value& v, const Profile& p) {
  return read_record<ExecCommandRequest>(v, p);
}
template <>
ExecCommandResult decode<ExecCommandResult>(const Value& v, const Profile& p) {
  return read_record<ExecCommandResult>(v, p);
}
template <>
TerminalShell decode<TerminalShell>(const Value& v, const Profile& p) {
  return read_record<TerminalShell>(v, p);
}
template <>
CommandApprovalRequest decode<CommandApprovalRequest>(const Value& v, const Profile& p) {
  return read_record<CommandApprovalRequest>(v, p);
}
template <>
CommandApprovalResponse decode<CommandApprovalResponse>(const Value& v, const Profile& p) {
  return read_record<CommandApprovalResponse>(v, p);
}
template <>
SftpDiffApprovalRequest decode<SftpDiffApprovalRequest>(const Value& v, const Profile& p) {
  return read_record<SftpDiffApprovalRequest>(v, p);
}
template <>
SftpDiffApprovalResponse decode<SftpDiffApprovalResponse>(const Value& v, const Profile& p) {
  return read_record<SftpDiffApprovalResponse>(v, p);
}
template <>
PolicyEvaluationResult decode<PolicyEvaluationResult>(const Value& v, const Profile& p) {
  return read_record<PolicyEvaluationResult>(v, p);
}
template <>
PolicyAlertEvent decode<PolicyAlertEvent>(const Value& v, const Profile& p) {
  return read_record<PolicyAlertEvent>(v, p);
}
template <>
McpAuditLog decode<McpAuditLog>(const Value& v, const Profile& p) {
  return read_record<McpAuditLog>(v, p);
}
template <>
AuditQuery decode<AuditQuery>(const Value& v, const Profile& p) {
  return read_record<AuditQuery>(v, p);
}
template <>
McpServerStatus decode<McpServerStatus>(const Value& v, const Profile& p) {
  return read_record<McpServerStatus>(v, p);
}
Value encode(const ExecCommandRequest& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const ExecCommandResult& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const TerminalShell& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const CommandApprovalRequest& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const CommandApprovalResponse& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SftpDiffApprovalRequest& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SftpDiffApprovalResponse& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const PolicyEvaluationResult& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const PolicyAlertEvent& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const McpAuditLog& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const AuditQuery& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const McpServerStatus& r, const Profile& p) { return write_record<Value>(r, p); }

std::string encode_text(std::span<const McpAuditLog> logs, int indent) {
  OrderedValue list = OrderedValue::array();
  for (const auto& l : logs) list.push_back(write_record<OrderedValue>(l, Profile::daemon()));
  return detail::dump(list, indent);
}

}  // namespace quarrin::protocol
