#pragma once
// Ed25519 identities of the peer stack (the daemon as a client, a host, a hub), the one fingerprint
// form every pin and check uses, the pin check, and the Ed25519 → X25519 conversion with the
// X25519 agreement that sealing to a hub needs. Pure computation: no files, no network.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::peer::crypto {

using PublicKey = Bytes32;
using Signature = Bytes64;

// An Ed25519 key pair, immutable once built; share it as `std::shared_ptr<const IdentityKeypair>`.
// Its private half and its PKCS#8 document live in wiping storage.
class IdentityKeypair {
 public:
  // An unencrypted PKCS#8 Ed25519 document: version 1 (RFC 8410, the private key only) or version
  // 2 (RFC 5958, with the public key, which must then belong to the private key). Attributes are
  // skipped. Refusal: KeyError "invalid Ed25519 PKCS#8: <reason>".
  static IdentityKeypair from_pkcs8(ByteView document);
  // The identity whose private key is `seed`; the same seed always gives the same identity.
  static IdentityKeypair from_ed25519_seed(std::span<const std::uint8_t, 32> seed);
  // A new identity from the system's secure random source.
  static IdentityKeypair generate();

  IdentityKeypair(IdentityKeypair&&) noexcept = default;
  IdentityKeypair& operator=(IdentityKeypair&&) noexcept = default;
  IdentityKeypair(const IdentityKeypair&) = delete;
  IdentityKeypair& operator=(const IdentityKeypair&) = delete;

  const PublicKey& public_key_bytes() const noexcept { return public_key_; }
  std::string public_key_hex() const;
  // The identity as a canonical version-1 PKCS#8 document (48 bytes), whichever form it was
  // loaded from: what is persisted, and what a TLS library loads.
  ByteView pkcs8() const noexcept { return pkcs8_.span(); }
  // The 32-byte private key (the RFC 8032 seed), for libraries that take the raw form.
  std::span<const std::uint8_t, 32> seed() const noexcept {
    return std::span<const std::uint8_t, 32>(secret_.data(), 32);
  }

  // Ed25519 (RFC 8032) over `message`.
  Signature sign(ByteView message) const noexcept;

 private:
  IdentityKeypair() = default;
  SecretBytes pkcs8_;
  SecretArray<64> secret_;  // seed ‖ public key, as the signing routine takes it
  PublicKey public_key_{};
};

// Ed25519 signature check (RFC 8032, canonical encodings, small-order keys refused).
bool ed25519_verify(const PublicKey& key, ByteView message, ByteView signature) noexcept;

// 24 lower-case hex characters: the first 12 bytes of BLAKE3-256 of the public key.
std::string pubkey_fingerprint(const PublicKey& key);

struct TofuPinStore {
  // Matches when the pin (Unicode white space trimmed, A–Z lowered, nothing else changed) is a
  // leading part of the key's fingerprint; an empty pin matches every key. A mismatch throws
  // TofuMismatch(expected = the prepared pin, actual = the whole fingerprint).
  static void verify_expected_prefix(std::string_view expected_prefix, const PublicKey& peer_key);
};

// The X25519 public value of an Ed25519 public key (RFC 7748's birational map). KeyError
// "invalid Ed25519 public key point" for an encoding that is not a canonical curve point or has a
// low-order component, "rejected small-order Ed25519 public key" for the eight points of small
// order, "degenerate X25519 public key point" for a zero result.
PublicKey ed25519_pubkey_to_x25519(const PublicKey& key);

// X25519 (RFC 7748) of the own secret with the peer's public value. An all-zero result is
// AeadFailed.
SecretKey32 x25519_diffie_hellman(std::span<const std::uint8_t, 32> own_secret,
                                  std::span<const std::uint8_t, 32> peer_public);
// The X25519 public value of a secret (the secret times the base point 9).
PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret);

// True when the text, Unicode white space trimmed, is exactly 64 hex digits of either case (the
// form only: not that the bytes are a curve point).
bool is_valid_ed25519_pubkey_hex(std::string_view text) noexcept;

inline constexpr std::string_view kInvalidPubkeyHexText = "expected 64-character hex Ed25519 public key";
// The key of a 64-digit hex text as `is_valid_ed25519_pubkey_hex` accepts it; nothing otherwise
// (callers report `kInvalidPubkeyHexText`).
std::optional<PublicKey> parse_ed25519_pubkey_hex(std::string_view text);

}  // namespace quarrin::peer::crypto
