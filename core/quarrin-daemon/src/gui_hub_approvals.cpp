// The approval broker: command and SFTP-diff approvals, asked of the application alone and
// refused whenever no answer can be had.
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/methods.hpp"
#include "gui_hub_internal.hpp"

namespace quarrin::daemon {

using protocol::RpcResponse;

// ---- approval broker ----------------------------------------------------------------------

template <class Response>
struct GuiHub::ApprovalTexts {
  // Used when the hub has an application key but nobody took the question. Texts marked "followed
  // by" end in a colon and get a suffix; the others are the whole message.
  const char* no_client;
  const char* no_key;  // no client can ever be the application: started without a key
  const char* what;    // "L2 command approval": for a daemon that serves only reads
  const char* disconnected;
  const char* too_large;  // followed by the reverse request's error text
  const char* rpc_error;  // followed by the error's message
  const char* invalid;    // followed by the reading error
  const char* empty;
};

namespace {

// A timeout of 0 means 60 seconds. The result sets both the wait and the figure reported on
// timeout, so the two stay in step.
template <class Request>
std::uint64_t effective_timeout(const Request& request) {
  return request.timeout_sec == 0 ? 60 : request.timeout_sec;
}

// t + 2 seconds, saturating far beyond any useful wait.
std::chrono::milliseconds approval_limit(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  // The cap is tested before 2 is added, so a huge request can't wrap round to a short wait, and
  // the later multiplication by 1000 fits in 64 signed bits. A request of 60 gives 62, thus 62000
  // ms.
  const std::uint64_t s = seconds > kMaxSeconds ? kMaxSeconds : seconds + 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(s) * 1000);
}

}  // namespace

// Shared by both approval kinds. It returns normally only with a decoded Response, whose decision
// is not looked at here; no answer, an error answer or an unreadable one ends in an ApprovalError.
template <class Request, class Response>
rt::awaitable<Response> GuiHub::request_approval(std::string_view method, const Request& request,
                                                 const ApprovalTexts<Response>& texts) {
  using protocol::ApprovalError;
  const std::uint64_t t = effective_timeout(request);
  json::Value params;
  try {
    params = encode(request);
  } catch (const std::exception& e) {
    throw ApprovalError::serialization(e.what());
  }
  // The wait is t plus two seconds, so an answer given at the very end of t can still arrive.
  // ApplicationOnly keeps other clients from being asked.
  ReverseRpcResult outcome =
      co_await send_reverse_rpc(std::string(method), std::move(params), approval_limit(t), Audience::ApplicationOnly);
  if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
    // Each case throws, so the std::get below runs only on a real response. A new Kind without a
    // case would reach it and throw std::bad_variant_access, which still approves nothing.
    switch (error->kind) {
      case ReverseRpcError::Kind::NoClient:
        // The most specific reason wins: first a daemon that serves only reads, then a missing
        // application key, then an application that is merely not attached.
        if (acting() == Acting::Nobody) {
          throw ApprovalError::denied(
              "no operator can approve on this computer: this quarrin-core serves only reads (" + reads_only_reason() +
              "); " + texts.what + " auto-denied (fail-closed)");
        }
        throw ApprovalError::denied(has_application_key() ? texts.no_client : texts.no_key);
      case ReverseRpcError::Kind::Disconnected: throw ApprovalError::denied(texts.disconnected);
      // Reports t, not the longer wait: a request of 0 is reported as 60 seconds, although 62 were
      // waited.
      case ReverseRpcError::Kind::TimedOut: throw ApprovalError::timed_out(t);
      case ReverseRpcError::Kind::PayloadTooLarge:
        throw ApprovalError::denied(std::string(texts.too_large) + error->to_string());
      case ReverseRpcError::Kind::Serialization: throw ApprovalError::serialization(error->detail);
    }
  }
  RpcResponse& response = std::get<RpcResponse>(outcome);
  // Placed before the checks so that the throws below also wipe the answer. On success the value
  // is decoded before the guard is destroyed.
  const detail::WipeOnExit wipe(response);
  // An error is tested first, so a response that carries both an error and a result counts as
  // refused.
  if (response.error) throw ApprovalError::denied(std::string(texts.rpc_error) + response.error->message);
  if (!response.result) throw ApprovalError::denied(texts.empty);
  try {
    co_return protocol::decode<Response>(*response.result);
  } catch (const json::Error& e) {
    throw ApprovalError::denied(std::string(texts.invalid) + e.what());
  }
}

rt::awaitable<protocol::CommandApprovalResponse> GuiHub::request_command_approval(
    protocol::CommandApprovalRequest request) {
  // The texts are matched to the fields by position, and all are plain strings, so two in the
  // wrong order would still compile.
  static constexpr ApprovalTexts<protocol::CommandApprovalResponse> kTexts{
      "no operator GUI attached; L2 command approval auto-denied (fail-closed)",
      "no operator can approve on this computer: this quarrin-core was started without an application key (not "
      "by Quarrin's window); L2 command approval auto-denied (fail-closed)",
      "L2 command approval",
      "operator GUI disconnected before approval decision (fail-closed)",
      "command approval request exceeds IPC frame limit (fail-closed): ",
      "GUI approval RPC error: ",
      "invalid command approval response from GUI (fail-closed): ",
      "GUI returned empty command approval response (fail-closed)",
  };
  // The request is held by value in this coroutine's frame, which keeps the reference given to
  // request_approval valid while it is suspended.
  co_return co_await request_approval(protocol::reverse_methods::kApprovalRequest, request, kTexts);
}

rt::awaitable<protocol::SftpDiffApprovalResponse> GuiHub::request_sftp_diff_approval(
    protocol::SftpDiffApprovalRequest request) {
  static constexpr ApprovalTexts<protocol::SftpDiffApprovalResponse> kTexts{
      "no operator GUI attached; SFTP diff approval auto-denied (fail-closed)",
      "no operator can approve on this computer: this quarrin-core was started without an application key (not "
      "by Quarrin's window); SFTP diff approval auto-denied (fail-closed)",
      "SFTP diff approval",
      "operator GUI disconnected before SFTP diff approval decision (fail-closed)",
      "SFTP diff approval request exceeds IPC frame limit (fail-closed): ",
      "GUI SFTP diff approval RPC error: ",
      "invalid SFTP diff approval response from GUI (fail-closed): ",
      "GUI returned empty SFTP diff approval response (fail-closed)",
  };
  co_return co_await request_approval(protocol::reverse_methods::kSftpDiffApproval, request, kTexts);
}

}  // namespace quarrin::daemon
