/*
 * Builds the error type that the MCP code throws and sends to clients. The named constructors pair
 * a kind, which C++ callers can tell apart, with a wire code and a prefixed English text; several
 * kinds may share one code. Errors from storage, SSH and the approval broker are converted here
 * too, keeping their own wire code where they carry one. At the end of the path to_rpc_error turns
 * the stored code and text into the JSON-RPC error object.
 */
#include "quarrin/mcp/error.hpp"

#include <utility>

#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/storage/error.hpp"

namespace quarrin::mcp {

using Code = protocol::TovanErrorCode;

// The text becomes what(), so it has to be complete here: to_rpc_error sends it to the client
// unchanged.
McpError::McpError(Kind kind, Code code, std::string text, std::uint64_t seconds)
    : std::runtime_error(std::move(text)), kind_(kind), code_(code), seconds_(seconds) {}

McpError McpError::invalid_request(std::string text) {
  return {Kind::InvalidRequest, Code::InvalidRequest, "invalid JSON-RPC request: " + text};
}
McpError McpError::method_not_found(std::string text) {
  return {Kind::MethodNotFound, Code::MethodNotFound, "method not found: " + text};
}
McpError McpError::invalid_params(std::string text) {
  return {Kind::InvalidParams, Code::InvalidParams, "invalid params: " + text};
}
McpError McpError::host_not_found(std::string text) {
  return {Kind::HostNotFound, Code::HostNotFound, "host not found: " + text};
}
McpError McpError::host_not_authorized(std::string text) {
  return {Kind::HostNotAuthorized, Code::HostNotAuthorized, "host not authorized for MCP: " + text};
}
McpError McpError::session_not_found(std::string text) {
  return {Kind::SessionNotFound, Code::SessionNotFound, "session not found: " + text};
}
McpError McpError::session_forbidden(std::string text) {
  return {Kind::SessionForbidden, Code::SessionForbidden, "session forbidden: " + text};
}
McpError McpError::session_busy(std::string text) {
  return {Kind::SessionBusy, Code::SessionBusy, "session busy: " + text};
}
McpError McpError::policy_hard_denied(std::string text) {
  return {Kind::PolicyHardDenied, Code::PolicyHardDenied, "policy hard denied: " + text};
}
McpError McpError::approval_denied(std::string text) {
  return {Kind::ApprovalDenied, Code::ApprovalDenied, "approval denied: " + text};
}
McpError McpError::approval_timeout(std::uint64_t seconds) {
  // The wait is kept twice, in the text for readers and as a number for callers. With seconds = 30
  // the text is "approval timed out after 30s" and seconds_ is 30.
  return {Kind::ApprovalTimeout, Code::ApprovalTimeout, "approval timed out after " + std::to_string(seconds) + "s",
          seconds};
}
McpError McpError::unauthorized(std::string text) {
  return {Kind::Unauthorized, Code::Unauthorized, "unauthorized: " + text};
}
McpError McpError::invalid_bind_address(std::string address) {
  // There is no wire code used here for a bad bind address alone: it goes out as InvalidParams,
  // and the kind is what separates it from invalid_params.
  return {Kind::InvalidBindAddress, Code::InvalidParams,
          "invalid bind address '" + address + "': MCP HTTP server must bind strictly to loopback (127.0.0.1 or ::1)"};
}
// Agents and the audit log read the engines' texts in English, whatever the window's language.
McpError McpError::storage(const storage::StorageError& error) {
  return {Kind::Storage, error.wire_code(), std::string("storage error: ") + error.english()};
}
// Shares the HostNotAuthorized wire code with host_not_authorized, so a client sees the same code
// for both; only the kind and the text prefix differ.
McpError McpError::policy(std::string text) { return {Kind::Policy, Code::HostNotAuthorized, "policy error: " + text}; }
McpError McpError::ssh(const ssh::SshError& error) {
  return {Kind::Ssh, error.wire_code(), "SSH error: " + error.person_text().english()};
}
// Same kind and wire code as ssh(), with the cause added in brackets, so code that branches on
// either needs no extra case.
McpError McpError::interrupted(const ssh::SshError& error, const std::string& cause) {
  return {Kind::Ssh, error.wire_code(), "SSH error: " + error.person_text().english() + " (" + cause + ")"};
}
McpError McpError::json(std::string text) {
  return {Kind::Json, Code::ParseError, "JSON serialization error: " + text};
}
McpError McpError::io(std::string text) { return {Kind::Io, Code::InternalError, "I/O error: " + text}; }
McpError McpError::internal(std::string text) {
  return {Kind::Internal, Code::InternalError, "internal MCP error: " + text};
}

// The broker's own wording is passed on without the prefixes used above, except for a timeout,
// whose text is rebuilt from the seconds so that it matches approval_timeout. Any kind other than
// a denial or a timeout is reported as a parse error.
McpError McpError::from_approval(const protocol::ApprovalError& error) {
  using K = protocol::ApprovalError::Kind;
  switch (error.kind()) {
    case K::Denied: return {Kind::ApprovalDenied, Code::ApprovalDenied, error.what()};
    case K::TimedOut: return approval_timeout(error.seconds());
    default: return {Kind::Json, Code::ParseError, error.what()};
  }
}

protocol::RpcError McpError::to_rpc_error() const { return protocol::RpcError::from_code(code_, what()); }

}  // namespace quarrin::mcp
