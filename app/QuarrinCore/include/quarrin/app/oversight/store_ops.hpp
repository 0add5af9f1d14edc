#pragma once
// AI approvals the daemon waits for: queued for the operator with a time-out, answered by the
// operator (confirmed by password first when the request asks for it), by the time-out, by the
// loss of the link or by shutdown; the first completion of a request id wins. Every way but an
// explicit approval is a refusal.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/feature_modules.hpp"

namespace quarrin::app {

class AppStore;

class Approvals final : public ApprovalRequests {
 public:
  // The daemon's own wait for a request without a limit of its own, and the store's margin on
  // top, so that the entry leaves the list once the daemon has given up.
  static constexpr std::chrono::seconds kDaemonDefaultTimeout{60};
  static constexpr std::chrono::seconds kTimeoutMargin{5};
  static constexpr std::uint64_t kMaxWaitSeconds = 86400;
  static constexpr std::string_view kConfirmationFailed = "Password confirmation failed";

  explicit Approvals(AppStore& store);

  boost::asio::awaitable<RpcResponse> handle_command_approval_request(RpcRequest request) override;
  boost::asio::awaitable<RpcResponse> handle_sftp_diff_approval_request(RpcRequest request) override;

  // Takes the request out of its list, stops its time-out and prompt, and answers the daemon;
  // nothing for a request id that is no longer waiting.
  void complete_command_approval(const std::string& request_id, CommandApprovalResponse response);
  void complete_diff_approval(const std::string& request_id, SftpDiffApprovalResponse response);

  // The operator's answer. Never fails; a failed confirmation refuses and sets last_error.
  boost::asio::awaitable<void> respond_to_command_approval(std::string request_id, bool approved,
                                                           std::optional<ApprovalScope> scope,
                                                           std::optional<std::string> reason);
  boost::asio::awaitable<void> respond_to_diff_approval(std::string request_id, bool approved,
                                                        std::optional<std::string> reason);

  // Refuses every waiting approval of both kinds with `reason` (link lost, shutting down).
  void deny_all(std::string_view reason) override;

  // The text of the confirmation prompt for a command approval.
  static std::string command_prompt_text(const CommandApprovalRequest& request);

 private:
  AppStore& store_;
};

}  // namespace quarrin::app
