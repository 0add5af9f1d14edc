#include "quarrin/launch/error.hpp"

namespace quarrin::launch {

LaunchParseError::LaunchParseError(Kind kind, std::string_view payload, std::string_view reason, std::size_t bytes)
    : kind_(kind), payload_(payload), reason_(reason), bytes_(bytes) {
  const auto quoted = [&](std::string_view lead, std::string_view tail) {
    return std::string(lead) + payload_ + std::string(tail);
  };
  switch (kind) {
    case Kind::EmptyInput: display_ = "empty launch input"; break;
    case Kind::InputTooLarge:
      display_ = "launch input exceeds maximum permitted size (" + std::to_string(bytes) + " bytes)";
      break;
    case Kind::UnsafeHost: display_ = quoted("unsafe or malformed host '", "'"); break;
    case Kind::UnsafeUsername: display_ = quoted("unsafe or malformed username '", "'"); break;
    case Kind::UnsafePathArgument: display_ = quoted("unsafe or malformed path argument '", "'"); break;
    case Kind::InvalidPort:
      // A value that is not a number may be anything, a password typed where a port goes
      // (plink -P, mstsc /v:host:...) included: only numbers are quoted.
      if (payload_.size() <= 24 && payload_.find_first_not_of("0123456789+- \t") == std::string::npos) {
        display_ = quoted("invalid port '", "' (expected 1..=65535)");
      } else {
        display_ = "invalid port: not a number (expected 1..=65535)";
      }
      break;
    case Kind::UnsupportedScheme: display_ = quoted("unsupported URL scheme or protocol '", "'"); break;
    case Kind::MalformedPayload: display_ = quoted("malformed launch payload: ", ""); break;
    case Kind::FileReadFailed: display_ = quoted("failed reading launch file '", "': ") + reason_; break;
  }
}

}  // namespace quarrin::launch
