#include "quarrin/lanthe/stun.hpp"

#include <algorithm>
#include <optional>

#include "quarrin/lanthe/error.hpp"
#include "byte_order.hpp"

namespace quarrin::lanthe {
namespace {

using detail::be16;
using detail::be32;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// An address attribute's value; `mask` (20 bytes: cookie then transaction id) XORed in when set.
std::optional<SocketAddress> decode_address(std::span<const std::uint8_t> value, const std::uint8_t* mask) {
  if (value.size() < 8) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(&value[2]);
  if (mask) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (family == 1) {
    std::uint8_t ip[4];
    for (int i = 0; i < 4; ++i) ip[i] = value[4 + i] ^ (mask ? mask[i] : 0);
    return SocketAddress::v4(ip, port);
  }
  if (family == 2 && value.size() >= 20) {
    std::uint8_t ip[16];
    for (int i = 0; i < 16; ++i) ip[i] = value[4 + i] ^ (mask ? mask[i] : 0);
    return SocketAddress::v6(ip, port);
  }
  return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, 20> StunProber::build_binding_request(const StunTransactionId& txid) noexcept {
  std::array<std::uint8_t, 20> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xff;
  out[4] = kStunMagicCookie >> 24;
  out[5] = (kStunMagicCookie >> 16) & 0xff;
  out[6] = (kStunMagicCookie >> 8) & 0xff;
  out[7] = kStunMagicCookie & 0xff;
  std::copy(txid.begin(), txid.end(), out.begin() + 8);
  return out;
}

SocketAddress StunProber::parse_binding_response(std::span<const std::uint8_t> data, const StunTransactionId& txid) {
  if (data.size() < 20) throw TransportError::stun("truncated STUN response");
  if (be16(&data[0]) != kBindingSuccess || be32(&data[4]) != kStunMagicCookie)
    throw TransportError::stun("invalid STUN Binding Response");
  if (!std::equal(txid.begin(), txid.end(), data.begin() + 8))
    throw TransportError::stun("STUN transaction ID mismatch");
  const std::size_t declared = be16(&data[2]);
  if (declared > data.size() - 20) throw TransportError::stun("STUN payload length truncated");
  const std::size_t end = 20 + declared;
  std::uint8_t mask[16];
  std::copy(data.begin() + 4, data.begin() + 20, mask);  // cookie ‖ transaction id

  std::optional<SocketAddress> mapped;
  std::size_t at = 20;
  while (end - at >= 4) {
    const std::uint16_t type = be16(&data[at]);
    const std::size_t length = be16(&data[at + 2]);
    const std::size_t value_at = at + 4;
    if (length > end - value_at) break;
    const auto value = data.subspan(value_at, length);
    if (type == kXorMappedAddress) {
      if (auto a = decode_address(value, mask)) return *a;
    } else if (type == kMappedAddress) {
      mapped = decode_address(value, nullptr);  // the last one decides; an unusable one forgets
    }
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (padded > end - value_at) break;
    at = value_at + padded;
  }
  if (mapped) return *mapped;
  throw TransportError::stun("STUN response missing XOR-MAPPED-ADDRESS");
}

}  // namespace quarrin::lanthe
