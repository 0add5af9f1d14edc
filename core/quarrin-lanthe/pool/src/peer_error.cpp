/*
 * Builds the error type of this library and its texts. Construction composes the English text from
 * kind and detail; two factories replace it with wording that needs more values, and shown swaps
 * the detail for its Chinese form when the person's language asks for it.
 */
#include "quarrin/lanthe/peer_error.hpp"

#include "quarrin/base/person_text.hpp"

namespace quarrin::lanthe {

namespace {

// NotConfigured and Cancelled drop the detail. The switch has no default, so a compiler can warn
// about a new kind without a text.
std::string display(LantheError::Kind kind, const std::string& text) {
  using K = LantheError::Kind;
  switch (kind) {
    case K::InvalidConfig: return "invalid Brisle configuration or parameter: " + text;
    case K::NotConfigured: return "Brisle P2P signaling server is not configured";
    case K::AuthFailed: return "Brisle authentication failed: " + text;
    case K::TofuMismatch: return text;  // built by tofu_mismatch
    case K::Signaling: return "Brisle signaling error: " + text;
    case K::Timeout: return "Brisle connection timed out: " + text;
    case K::Cancelled: return "Brisle connection cancelled";
    case K::Transport: return "Brisle transport error: " + text;
    case K::TunnelRejected: return text;  // built by tunnel_rejected
    case K::FileTransfer: return "Brisle remote file transfer error: " + text;
    case K::Pty: return "Brisle remote PTY error: " + text;
  }
  return text;
}

}  // namespace

// display_ reads the members, as the parameter has been moved from; kind_ and detail_ must
// therefore be declared before it.
LantheError::LantheError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(display(kind_, detail_)) {}

std::string LantheError::shown() const {
  if (chinese_.empty() || detail_.empty() || text::person_language() != text::PersonLanguage::SimplifiedChinese)
    return display_;
  std::string out = display_;
  // Searches from the end because the prefix may contain the same words: for the detail error,
  // "transfer error: error" changes only its last word. A text without the detail stays English.
  if (const auto at = out.rfind(detail_); at != std::string::npos) out.replace(at, detail_.size(), chinese_);
  return out;
}

LantheError LantheError::tofu_mismatch(std::string pinned, std::string presented) {
  LantheError e(Kind::TofuMismatch, presented);
  e.display_ = "TOFU fingerprint mismatch: pinned '" + pinned + "', peer presented '" + presented + "'";
  // Moved only after the text above has used it.
  e.pinned_ = std::move(pinned);
  return e;
}

LantheError LantheError::tunnel_rejected(std::string host, std::uint16_t port,
                                         std::optional<peer::TunnelErrorCode> code, std::string message) {
  LantheError e(Kind::TunnelRejected, message);
  const std::string shown = code ? std::string("Some(") + tunnel_error_code_name(*code) + ")" : std::string("None");
  e.display_ = "Brisle remote tunnel to " + host + ":" + std::to_string(port) + " rejected (" + shown + "): " + message;
  // For this kind pinned_ holds the host, so check the kind before reading it.
  e.pinned_ = std::move(host);
  e.port_ = port;
  e.code_ = code;
  return e;
}

const char* tunnel_error_code_name(peer::TunnelErrorCode code) noexcept {
  using C = peer::TunnelErrorCode;
  switch (code) {
    case C::PolicyDenied: return "PolicyDenied";
    case C::LoopbackOnlyRestricted: return "LoopbackOnlyRestricted";
    case C::ConnectionRefused: return "ConnectionRefused";
    case C::HostUnreachable: return "HostUnreachable";
    case C::TimedOut: return "TimedOut";
    case C::SessionModeForbidden: return "SessionModeForbidden";
  }
  // Reached by a value outside the enumeration.
  return "Unknown";
}

}  // namespace quarrin::lanthe
