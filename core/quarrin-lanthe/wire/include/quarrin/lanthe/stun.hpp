#pragma once
// The STUN Binding exchange (RFC 5389) the dialer uses to learn the address its shared UDP socket
// is seen under: the 20-byte request, and the response's XOR-MAPPED-ADDRESS (or, failing that, its
// last usable MAPPED-ADDRESS). Only this much of STUN is implemented.
#include <array>
#include <cstdint>
#include <span>

#include "quarrin/lanthe/address.hpp"

namespace quarrin::lanthe {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunProber {
  static std::array<std::uint8_t, 20> build_binding_request(const StunTransactionId& txid) noexcept;
  // The mapped address of a Binding Success Response for `txid`; TransportError (Stun) otherwise:
  // "truncated STUN response", "invalid STUN Binding Response", "STUN transaction ID mismatch",
  // "STUN payload length truncated", "STUN response missing XOR-MAPPED-ADDRESS".
  static SocketAddress parse_binding_response(std::span<const std::uint8_t> data, const StunTransactionId& txid);
};

}  // namespace quarrin::lanthe
