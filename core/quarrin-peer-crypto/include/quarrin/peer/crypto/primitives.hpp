#pragma once
// The primitives the peer stack builds on, with one way of calling each: BLAKE3-256, SHA-256,
// SHA-512, HMAC-SHA256, HKDF-SHA256, ChaCha20-Poly1305 (IETF, 12-byte nonces), and the hex and
// Base64 forms the peer formats use. Key outputs land in wiping storage.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::peer::crypto {

using Digest32 = Bytes32;

Digest32 blake3_256(ByteView data) noexcept;
Digest32 sha256(ByteView data) noexcept;
Bytes64 sha512(ByteView data) noexcept;
Digest32 hmac_sha256(ByteView key, ByteView message) noexcept;

// HKDF with SHA-256 (RFC 5869). `hkdf_expand` fills `out` (at most 255 * 32 bytes) and returns
// false only when the library refuses.
SecretKey32 hkdf_extract(ByteView salt, ByteView ikm);
[[nodiscard]] bool hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                               std::span<std::uint8_t> out) noexcept;

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// ChaCha20-Poly1305 (RFC 8439): ciphertext ‖ tag, and back; nothing when authentication fails.
std::vector<std::uint8_t> aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                    ByteView plaintext, ByteView associated_data);
std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   std::span<const std::uint8_t, 12> nonce, ByteView ciphertext_and_tag,
                                                   ByteView associated_data);

// Bytes from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out) noexcept;

// Lower-case hex.
std::string to_hex(ByteView data);
// Hex of either case, nothing else (no white space, an even number of digits).
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// Standard Base64 (RFC 4648 section 4) with "=" padding; decoding refuses missing or extra
// padding, non-zero unused bits and any character outside the alphabet.
std::string to_base64(ByteView data);
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

}  // namespace quarrin::peer::crypto
