// Texts and errors of failed screen-sharing tunnels.
#include "quarrin/app/peer/screen_sharing_errors.hpp"

#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app::screen_sharing {

namespace {

// What the guidance sentence says in each language; a summary holding either is already guided.
constexpr std::string_view kGuidanceMarkerEn = "enable screen sharing";
// Searched in the summary as it came, while the English marker is searched in the lowered copy;
// ASCII lowering has no case to fold in these characters.
constexpr std::string_view kGuidanceMarkerZh = "开启屏幕共享";

// Either sign is enough: an abort recognised from the exception itself, or the extracted code
// "cancelled" in any ASCII case. Guidance and the RPC mapping both ask here, so they agree on what
// counts as cancelled.
bool is_cancellation(const std::exception_ptr& error, std::string_view extracted_code) {
  return detail::is_aborted(error) || text::ascii_lower(extracted_code) == "cancelled";
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// A code in this set ends the decision before any wording is looked at: HostNotFound with
// "timeout" in its message still gets no guidance.
const std::set<TovanErrorCode>& non_refusal_error_codes() {
  using K = TovanErrorCode;
  static const std::set<TovanErrorCode> codes{K::AuthFailed,      K::KeychainUnavailable, K::BrisleTunnelDenied,
                                              K::Unauthorized,    K::PolicyHardDenied,    K::ApprovalDenied,
                                              K::ApprovalTimeout, K::HostNotFound,        K::HostNotAuthorized,
                                              K::InvalidParams,   K::SessionBusy,         K::DaemonNotRunning};
  return codes;
}

// The extracted name wins over the RPC number, which is read only when the name matches nothing.
// An exception of another type gives nullopt. The pointer must not be null, since rethrowing a
// null exception_ptr is undefined.
std::optional<TovanErrorCode> resolved_error_code(const std::exception_ptr& error, std::string_view extracted_code) {
  if (auto named = protocol::error_from_name(text::ascii_lower(extracted_code))) return named;
  try {
    std::rethrow_exception(error);
  } catch (const RpcCallError& e) {
    return protocol::error_from_rpc_code(e.error().code);
  } catch (...) {
  }
  return std::nullopt;
}

// The vetoes come first: text already guided, a cancellation, then a non-refusal code. Only after
// them can a code or a word in the summary ask for guidance.
bool should_append_guidance(const std::exception_ptr& error, std::string_view extracted_code,
                            std::string_view summary) {
  const std::string lower = text::ascii_lower(summary);
  if (contains(lower, kGuidanceMarkerEn) || contains(summary, kGuidanceMarkerZh)) return false;
  if (is_cancellation(error, extracted_code)) return false;
  if (const auto code = resolved_error_code(error, extracted_code)) {
    if (non_refusal_error_codes().contains(*code)) return false;
    using K = TovanErrorCode;
    // A code in neither list falls through to the text tests, so InternalError with "Connection
    // refused" in its summary still gets guidance.
    switch (*code) {
      case K::SshConnectFailed:
      case K::ProxyFailed:
      case K::RdpTunnelFailed:
      case K::RdpPortRefused:
      case K::Timeout: return true;
      default: break;
    }
  }
  const std::string code = text::ascii_lower(extracted_code);
  if (code == "rpc_timeout" || code == "core_offline") return true;
  for (std::string_view word : {"refused", "timeout", "timed out", "unreachable", "reset by peer", "econnrefused"}) {
    if (contains(lower, word)) return true;
  }
  return contains(lower, "proxy");
}

// A message that is blank after trimming is replaced by the general description. Guided text holds
// the marker itself, so passing it through again adds no second sentence: "enable Screen Sharing"
// lowers to the English marker.
std::string format_error(const std::exception_ptr& error, std::string_view target_host, std::uint16_t target_port) {
  const AppStore::ErrorText extracted = AppStore::extract_error_code_and_message(error);
  std::string summary(text::trim(extracted.message));
  if (summary.empty()) summary = AppStore::describe(error);
  if (!should_append_guidance(error, extracted.code, summary)) return summary;
  const std::string endpoint = peer::format_host_port(target_host, target_port);
  return TL("Screen Sharing tunnel (" + endpoint + ") failed: " + summary +
                ". On the remote computer, enable Screen Sharing and verify Brisle port forwarding is allowed.",
            "屏幕共享隧道 (" + endpoint + ") 失败：" + summary +
                "。请在远程计算机上开启屏幕共享，并确认已允许 Brisle 端口转发。");
}

RpcError map_error(const std::exception_ptr& error, std::string_view target_host, std::uint16_t target_port) {
  std::string message = format_error(error, target_host, target_port);
  try {
    std::rethrow_exception(error);
  } catch (const RpcCallError& e) {
    // An error that came as an RPC error keeps its code and other fields; only its message is
    // replaced.
    RpcError out = e.error();
    out.message = std::move(message);
    return out;
  } catch (...) {
  }
  const AppStore::ErrorText extracted = AppStore::extract_error_code_and_message(error);
  // The code returned here is a general one, so "cancelled" in the data is what tells callers this
  // was no failure of the tunnel.
  if (is_cancellation(error, extracted.code))
    return rpc_error_with_data(TovanErrorCode::InternalError, std::move(message),
                               JsonValue{{"error_code", "cancelled"}});
  return RpcError::from_code(TovanErrorCode::ProxyFailed, std::move(message));
}

}  // namespace quarrin::app::screen_sharing
