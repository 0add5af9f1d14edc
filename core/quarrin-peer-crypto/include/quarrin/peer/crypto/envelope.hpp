#pragma once
// The sealed envelopes that carry signalling messages to and from a hub, and the small AEAD
// wrapper under them and under the code-slot bundles.
//
// Version 1: one symmetric key derived from the hub's key text (and the access key, when one is
// configured), the same both ways:    0x01 ‖ nonce(12) ‖ ciphertext ‖ tag(16)
// Version 2, request: sealed to the hub's Ed25519 key through an ephemeral X25519 agreement:
//                                     0x02 ‖ ephemeral X25519 key(32) ‖ nonce(12) ‖ ciphertext ‖ tag
// Version 2, reply: under a separate reply key, bound to the digest of the request it answers:
//                                     0x02 ‖ nonce(12) ‖ ciphertext ‖ tag
// Every envelope that cannot be opened is AeadFailed, whatever the reason.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::peer::crypto {

// A ChaCha20-Poly1305 key whose sealed form of a plaintext is nonce(12, random) ‖ ciphertext ‖
// tag(16): 28 bytes longer than the plaintext.
class E2eeCipher {
 public:
  explicit E2eeCipher(std::span<const std::uint8_t, 32> key) noexcept : key_(key) {}
  std::vector<std::uint8_t> encrypt(ByteView plaintext, ByteView associated_data) const;
  // AeadFailed for anything shorter than 28 bytes or not authentic.
  std::vector<std::uint8_t> decrypt(ByteView sealed, ByteView associated_data) const;

 private:
  SecretKey32 key_;
};

// `extra` below is the hub access key when one is configured; empty when there is none (an empty
// access key and none derive the same keys).

// The version-1 key of a hub key text (white space trimmed, A–Z lowered before use).
class SignalingEnvelopeCipher {
 public:
  static SignalingEnvelopeCipher create(std::string_view key_text, ByteView extra = {});
  std::vector<std::uint8_t> seal(ByteView message) const;
  std::vector<std::uint8_t> open(ByteView envelope) const;
  const SecretKey32& key() const noexcept { return key_; }

 private:
  explicit SignalingEnvelopeCipher(SecretKey32 key) noexcept : key_(std::move(key)) {}
  SecretKey32 key_;
};

std::vector<std::uint8_t> seal_signaling_envelope(ByteView message, std::string_view key_text, ByteView extra = {});
std::vector<std::uint8_t> open_signaling_envelope(ByteView envelope, std::string_view key_text, ByteView extra = {});

// What the sender of a version-2 request keeps to open the reply to it.
struct SignalingV2ReplyKey {
  SecretKey32 s2c_key;
  Digest32 request_digest{};  // BLAKE3-256 of the whole request envelope

  std::vector<std::uint8_t> open_reply(ByteView reply) const;
};

struct SealedV2Request {
  std::vector<std::uint8_t> envelope;
  SignalingV2ReplyKey reply_key;
};

// KeyError "v2 envelope requires 64-hex Ed25519 server public key", "invalid hex pubkey",
// "expected 32-byte server pubkey", or the conversion errors of `ed25519_pubkey_to_x25519`.
SealedV2Request seal_signaling_envelope_v2(ByteView message, std::string_view hub_key_hex, ByteView extra = {});

struct V2DirectionalKeys {
  SecretKey32 request_key;
  SecretKey32 reply_key;
};
V2DirectionalKeys derive_v2_directional_keys(std::span<const std::uint8_t, 32> shared_secret,
                                             std::span<const std::uint8_t, 32> ephemeral_public,
                                             const PublicKey& hub_ed25519_key, ByteView extra = {});

// The hub's side of version 2, for hub stand-ins in tests and tools: open a request with the hub's
// identity and answer it under the reply key the request carries.
struct OpenedV2Request {
  std::vector<std::uint8_t> message;
  SignalingV2ReplyKey reply_key;  // seals the answer: `seal_signaling_reply_v2`
};
OpenedV2Request open_signaling_request_v2(ByteView envelope, const IdentityKeypair& hub, ByteView extra = {});
std::vector<std::uint8_t> seal_signaling_reply_v2(ByteView message, const SignalingV2ReplyKey& reply_key);

}  // namespace quarrin::peer::crypto
