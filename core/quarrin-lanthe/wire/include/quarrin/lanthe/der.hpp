#pragma once
// The strict DER walk that takes the one Ed25519 key out of a peer's link certificate. Nothing
// else of the certificate is trusted or checked: the key is what the handshake signature proves
// and what the pin and the later channel-0 handshake compare. Every refusal is a CryptoError of
// kind TlsError with a text naming what was wrong.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quarrin::lanthe {

using DerBytes = std::span<const std::uint8_t>;

// One DER element of tag `expected_tag` at the start of `input`: (its content, the bytes after it).
// Refuses high-tag-number tags, indefinite, reserved, over-long (more than four length octets) and
// non-minimal lengths, and truncation.
std::pair<DerBytes, DerBytes> expect_der_tlv(DerBytes input, std::uint8_t expected_tag, std::string_view field_name);

// The Ed25519 key of an X.509 certificate: exactly one outer SEQUENCE, the tbsCertificate's
// fields walked in order (version optional), a subjectPublicKeyInfo whose algorithm is the bare
// Ed25519 OID 1.3.101.112 and whose BIT STRING holds 0 unused bits and 32 key bytes.
std::array<std::uint8_t, 32> extract_ed25519_pubkey_from_cert_der(DerBytes certificate);
// The same walk with any refusal dropped.
std::optional<std::array<std::uint8_t, 32>> extract_ed25519_pubkey_from_cert(DerBytes certificate) noexcept;

}  // namespace quarrin::lanthe
