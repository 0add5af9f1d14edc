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
    case Kind::InvalidPort: display_ = quoted("invalid port '", "' (expected 1..=65535)"); break;
    case Kind::UnsupportedScheme: display_ = quoted("unsupported URL scheme or protocol '", "'"); break;
    case Kind::MalformedPayload: display_ = quoted("malformed launch payload: ", ""); break;
    case Kind::FileReadFailed: display_ = quoted("failed reading launch file '", "': ") + reason_; break;
  }
}

}  // namespace quarrin::launch
