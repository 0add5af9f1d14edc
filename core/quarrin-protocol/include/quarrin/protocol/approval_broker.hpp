#pragma once
// The role through which the MCP gateway reaches the operator: approvals of AI-agent commands
// and file changes, and the alerts and audit rows the operator watches. The daemon's GUI hub
// implements it by asking the application. Every failure is a refusal (fail closed).
//
// Include where Asio is linked anyway (the results are Asio awaitables).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarrin/protocol/error_code.hpp"
#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::protocol {

// An approval that did not come. Display texts and wire codes are those of the MCP gateway's
// errors of the same kinds.
class ApprovalError : public std::runtime_error {
 public:
  enum class Kind { Denied, TimedOut, Serialization };

  static ApprovalError denied(std::string text) { return {Kind::Denied, "approval denied: " + text, 0}; }
  static ApprovalError timed_out(std::uint64_t seconds) {
    return {Kind::TimedOut, "approval timed out after " + std::to_string(seconds) + "s", seconds};
  }
  static ApprovalError serialization(std::string text) {
    return {Kind::Serialization, "JSON serialization error: " + text, 0};
  }

  Kind kind() const noexcept { return kind_; }
  // The effective time limit of a timed-out approval.
  std::uint64_t seconds() const noexcept { return seconds_; }
  TovanErrorCode wire_code() const noexcept {
    switch (kind_) {
      case Kind::Denied: return TovanErrorCode::ApprovalDenied;
      case Kind::TimedOut: return TovanErrorCode::ApprovalTimeout;
      default: return TovanErrorCode::ParseError;
    }
  }

 private:
  ApprovalError(Kind kind, std::string text, std::uint64_t seconds)
      : std::runtime_error(std::move(text)), kind_(kind), seconds_(seconds) {}
  Kind kind_;
  std::uint64_t seconds_;
};

class ApprovalBroker {
 public:
  virtual ~ApprovalBroker() = default;
  // The operator's answer, also when it refuses; throws ApprovalError when no answer came.
  virtual boost::asio::awaitable<CommandApprovalResponse> request_command_approval(CommandApprovalRequest request) = 0;
  virtual boost::asio::awaitable<SftpDiffApprovalResponse> request_sftp_diff_approval(
      SftpDiffApprovalRequest request) = 0;
  // Delivered to every attached application as far as it takes them; failures are only logged.
  virtual boost::asio::awaitable<void> emit_policy_alert(PolicyAlertEvent event) = 0;
  virtual boost::asio::awaitable<void> emit_audit_logged(McpAuditLog log) = 0;
  // Whether approvals go now to an application that proved the key its daemon was started with
  // (written into each audit row, `daemon_keyed`). What the daemon can know of itself: it cannot
  // tell who handed it that key.
  virtual bool answers_with_key() const { return false; }
};

}  // namespace quarrin::protocol
