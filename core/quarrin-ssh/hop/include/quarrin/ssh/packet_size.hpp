#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarrin::ssh {

// The size on the wire of the smallest packet a peer can send under `cipher` and `mac` (as libssh
// names the session's incoming ones): a one-byte message with the least padding the transport
// allows (RFC 4253 section 6; the length field outside the padded part for AEAD and
// encrypt-then-MAC modes). Every packet is at least this large, whatever it carries, compressed
// or not. Nullopt for an algorithm not known here.
std::optional<std::size_t> smallest_packet_size(std::string_view cipher, std::string_view mac);

}  // namespace quarrin::ssh
