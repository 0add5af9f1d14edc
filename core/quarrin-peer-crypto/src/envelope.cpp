/*
 * Seals and opens the signalling envelopes exchanged with a hub, in two versions, on top of
 * ChaCha20-Poly1305. Version 1 stretches a shared text and extra bytes into one key used in both
 * directions. Version 2 agrees a secret between a one-time X25519 key and the hub's converted
 * Ed25519 key, then derives one key per direction. Sealing or opening a version 2 request also
 * yields a reply key, which must be kept until the reply is handled, because it ties that reply to
 * the request's exact bytes. The ordinary entry points draw random nonces and hand them to helpers
 * that take the nonce as an argument.
 */
#include "quarrin/peer/crypto/envelope.hpp"

#include <array>

#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "sodium.hpp"

namespace quarrin::peer::crypto {
namespace {

// The version byte travels in clear ahead of the sealed part. It is not associated data itself;
// the differing labels keep one version from opening as the other.
constexpr std::uint8_t kV1 = 0x01;
constexpr std::uint8_t kV2 = 0x02;
// version ‖ nonce ‖ tag: the shortest envelope, carrying an empty message.
constexpr std::size_t kMinEnvelope = 1 + kAeadNonceBytes + kAeadTagBytes;

// Returns nonce ‖ ciphertext ‖ tag, 28 bytes longer than the plaintext: 5 bytes become 12 + 5 + 16
// = 33. The nonce must not repeat under one key.
std::vector<std::uint8_t> seal_with_nonce(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce, ByteView plaintext, ByteView ad) {
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  const auto body = aead_seal(key, nonce, plaintext, ad);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> open_sealed(std::span<const std::uint8_t, 32> key, ByteView sealed, ByteView ad) {
  // Must come before the fixed split below, which is undefined on a shorter span. Exactly 28 bytes
  // is allowed: an empty message.
  if (sealed.size() < kAeadNonceBytes + kAeadTagBytes) throw CryptoError::aead();
  auto plain = aead_open(key, sealed.first<12>(), sealed.subspan(kAeadNonceBytes), ad);
  // A wrong key, altered bytes and different associated data all end in the same error as a short
  // input.
  if (!plain) throw CryptoError::aead();
  return std::move(*plain);
}

// Trimming and lower-casing let two sides that typed the text differently reach the same key: "
// AbC " and "abc" agree. `extra` is taken byte for byte.
SecretKey32 v1_key(std::string_view key_text, ByteView extra) {
  SecretBytes ikm;
  ikm.append(quarrin::text::ascii_lower(quarrin::text::trim(key_text)));
  // The zero byte marks where the text ends: "ab" with "c" gives 61 62 00 63, while "a" with "bc"
  // gives 61 00 62 63.
  ikm.push_back(0);
  ikm.append(extra);
  const SecretKey32 prk = hkdf_extract(as_bytes(labels::kEnvelopeV1HkdfSalt), ikm.span());
  SecretKey32 key;
  if (!hkdf_expand(prk.span(), as_bytes(labels::kEnvelopeV1HkdfInfo), key.span())) {
    throw CryptoError::key("hkdf expand signaling wire key");
  }
  return key;
}

std::vector<std::uint8_t> v1_seal(const SecretKey32& key, ByteView message, std::span<const std::uint8_t, 12> nonce) {
  std::vector<std::uint8_t> out{kV1};
  const auto body = seal_with_nonce(key.span(), nonce, message, as_bytes(labels::kEnvelopeV1Aad));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> v1_open(const SecretKey32& key, ByteView envelope) {
  // The length is tested first, so an empty envelope never has its first byte read. The minimum is
  // 1 + 12 + 16 = 29.
  if (envelope.size() < kMinEnvelope || envelope[0] != kV1) throw CryptoError::aead();
  return open_sealed(key.span(), envelope.subspan(1), as_bytes(labels::kEnvelopeV1Aad));
}

// Needed afresh for each seal, since a version 1 key stays the same for the same text and extra
// bytes.
std::array<std::uint8_t, 12> fresh_nonce() {
  std::array<std::uint8_t, 12> n;
  random_bytes(n);
  return n;
}

PublicKey parse_hub_key(std::string_view hub_key_hex) {
  const std::string_view t = quarrin::text::trim(hub_key_hex);
  // Checks length and digits only; whether the bytes are a usable curve point is decided later by
  // `ed25519_pubkey_to_x25519`.
  if (t.size() != 64) throw CryptoError::key("v2 envelope requires 64-hex Ed25519 server public key");
  auto bytes = from_hex(t);
  if (!bytes) throw CryptoError::key("invalid hex pubkey");
  if (bytes->size() != 32) throw CryptoError::key("expected 32-byte server pubkey");
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// reply label ‖ request digest
std::array<std::uint8_t, 46> reply_aad(const Digest32& request_digest) {
  // 46 is the 14-byte label plus the 32-byte digest. A label of another length would need this
  // size and the offset below changed too.
  std::array<std::uint8_t, 46> ad;
  std::copy(labels::kEnvelopeV2ReplyAad.begin(), labels::kEnvelopeV2ReplyAad.end(), ad.begin());
  std::copy(request_digest.begin(), request_digest.end(), ad.begin() + 14);
  return ad;
}

}  // namespace

// No version byte here: the output starts with the nonce, and `decrypt` needs the same associated
// data.
std::vector<std::uint8_t> E2eeCipher::encrypt(ByteView plaintext, ByteView associated_data) const {
  return seal_with_nonce(key_.span(), fresh_nonce(), plaintext, associated_data);
}

std::vector<std::uint8_t> E2eeCipher::decrypt(ByteView sealed, ByteView associated_data) const {
  return open_sealed(key_.span(), sealed, associated_data);
}

// Derives the key once for many calls to `seal` and `open`; the free functions below derive it
// again on each call, with the same result.
SignalingEnvelopeCipher SignalingEnvelopeCipher::create(std::string_view key_text, ByteView extra) {
  return SignalingEnvelopeCipher(v1_key(key_text, extra));
}

std::vector<std::uint8_t> SignalingEnvelopeCipher::seal(ByteView message) const {
  return v1_seal(key_, message, fresh_nonce());
}

std::vector<std::uint8_t> SignalingEnvelopeCipher::open(ByteView envelope) const { return v1_open(key_, envelope); }

std::vector<std::uint8_t> seal_signaling_envelope(ByteView message, std::string_view key_text, ByteView extra) {
  return v1_seal(v1_key(key_text, extra), message, fresh_nonce());
}

std::vector<std::uint8_t> open_signaling_envelope(ByteView envelope, std::string_view key_text, ByteView extra) {
  return v1_open(v1_key(key_text, extra), envelope);
}

std::vector<std::uint8_t> FixedRandomness::seal_v1(ByteView message, std::string_view key_text, ByteView extra,
                                                   std::span<const std::uint8_t, 12> nonce) {
  return v1_seal(v1_key(key_text, extra), message, nonce);
}

// Run by both sides with the same inputs. Both public keys enter the salt, so the derived keys
// depend on this exact pair as well as on the shared secret.
V2DirectionalKeys derive_v2_directional_keys(std::span<const std::uint8_t, 32> shared_secret,
                                             std::span<const std::uint8_t, 32> ephemeral_public,
                                             const PublicKey& hub_ed25519_key, ByteView extra) {
  // The ephemeral key sits at 15 and the hub's Ed25519 key, not its X25519 form, at 15 + 32 = 47.
  std::array<std::uint8_t, 15 + 32 + 32> salt;
  std::copy(labels::kEnvelopeV2SaltPrefix.begin(), labels::kEnvelopeV2SaltPrefix.end(), salt.begin());
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin() + 15);
  std::copy(hub_ed25519_key.begin(), hub_ed25519_key.end(), salt.begin() + 47);

  // shared ‖ 0 ‖ extra: on the stack for the usual short access key, else in a wiping buffer.
  SecretArray<32 + 1 + 95> small;
  SecretBytes large;
  // A view into `small` or `large`, which are declared outside the branches so they outlive it.
  // Both branches build the same byte sequence, so the 95-byte limit never affects the keys.
  ByteView ikm;
  if (extra.size() <= 95) {
    std::copy(shared_secret.begin(), shared_secret.end(), small.data());
    small[32] = 0;
    std::copy(extra.begin(), extra.end(), small.data() + 33);
    ikm = ByteView(small.data(), 33 + extra.size());
  } else {
    large.append(shared_secret);
    large.push_back(0);
    large.append(extra);
    ikm = large.span();
  }
  const SecretKey32 prk = hkdf_extract(salt, ikm);
  V2DirectionalKeys keys;
  // One extracted key, two info labels: the directions get different keys, so a request cannot be
  // passed back as a reply.
  if (!hkdf_expand(prk.span(), as_bytes(labels::kEnvelopeV2InfoRequest), keys.request_key.span())) {
    throw CryptoError::key("hkdf expand v2 c2s");
  }
  if (!hkdf_expand(prk.span(), as_bytes(labels::kEnvelopeV2InfoReply), keys.reply_key.span())) {
    throw CryptoError::key("hkdf expand v2 s2c");
  }
  return keys;
}

// Layout: version ‖ ephemeral public key ‖ nonce ‖ ciphertext ‖ tag, so an empty message takes 1 +
// 32 + 12 + 16 = 61 bytes.
SealedV2Request FixedRandomness::seal_v2(ByteView message, std::string_view hub_key_hex, ByteView extra,
                                         std::span<const std::uint8_t, 32> ephemeral_secret,
                                         std::span<const std::uint8_t, 12> nonce) {
  const PublicKey hub_key = parse_hub_key(hub_key_hex);
  const PublicKey hub_x25519 = ed25519_pubkey_to_x25519(hub_key);
  const PublicKey ephemeral_public = x25519_public_key(ephemeral_secret);
  const SecretKey32 shared = x25519_diffie_hellman(ephemeral_secret, hub_x25519);
  V2DirectionalKeys keys = derive_v2_directional_keys(shared.span(), ephemeral_public, hub_key, extra);

  const auto body = seal_with_nonce(keys.request_key.span(), nonce, message, as_bytes(labels::kEnvelopeV2RequestAad));
  SealedV2Request out;
  // Sized once up front: growing a vector by insert makes GCC 12 warn (-Warray-bounds) about its own
  // inlined copy.
  out.envelope.reserve(1 + ephemeral_public.size() + body.size());
  out.envelope.push_back(kV2);
  out.envelope.insert(out.envelope.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.envelope.insert(out.envelope.end(), body.begin(), body.end());
  out.reply_key.s2c_key = std::move(keys.reply_key);
  // Taken after the last insert, because the hub hashes the whole envelope as received, version
  // byte included.
  out.reply_key.request_digest = blake3_256(out.envelope);
  return out;
}

SealedV2Request seal_signaling_envelope_v2(ByteView message, std::string_view hub_key_hex, ByteView extra) {
  // A new secret per request gives each its own keys; it is wiped on return, leaving the caller
  // just the reply key.
  SecretKey32 ephemeral;
  random_bytes(ephemeral.span());
  return FixedRandomness::seal_v2(message, hub_key_hex, extra, ephemeral.span(), fresh_nonce());
}

std::vector<std::uint8_t> SignalingV2ReplyKey::open_reply(ByteView reply) const {
  // Replies carry no ephemeral key, so the 29-byte minimum applies. A reply made for another
  // request fails on the digest in its associated data.
  if (reply.size() < kMinEnvelope || reply[0] != kV2) throw CryptoError::aead();
  return open_sealed(s2c_key.span(), reply.subspan(1), reply_aad(request_digest));
}

OpenedV2Request open_signaling_request_v2(ByteView envelope, const IdentityKeypair& hub, ByteView extra) {
  detail::sodium_ready();
  // 61 bytes at least, checked before the fixed-size slice below.
  if (envelope.size() < 1 + 32 + kAeadNonceBytes + kAeadTagBytes || envelope[0] != kV2) throw CryptoError::aead();
  const auto ephemeral_public = envelope.subspan<1, 32>();
  // The hub's X25519 secret is its Ed25519 secret scalar (the clamped first half of SHA-512 of
  // the seed), the counterpart of `ed25519_pubkey_to_x25519`.
  SecretArray<64> expanded;
  // libsodium's 64-byte secret key form is seed ‖ public key, rebuilt here in wiping storage.
  std::copy(hub.seed().begin(), hub.seed().end(), expanded.data());
  std::copy(hub.public_key_bytes().begin(), hub.public_key_bytes().end(), expanded.data() + 32);
  SecretKey32 hub_x25519_secret;
  ::crypto_sign_ed25519_sk_to_curve25519(hub_x25519_secret.data(), expanded.data());
  const SecretKey32 shared = x25519_diffie_hellman(hub_x25519_secret.span(), ephemeral_public);
  V2DirectionalKeys keys = derive_v2_directional_keys(shared.span(), ephemeral_public, hub.public_key_bytes(), extra);
  OpenedV2Request out;
  // The nonce starts at 33, after the version byte and ephemeral key. If `extra` differs from the
  // sender's, the keys differ and this throws, so no reply key is handed out.
  out.message = open_sealed(keys.request_key.span(), envelope.subspan(33), as_bytes(labels::kEnvelopeV2RequestAad));
  out.reply_key.s2c_key = std::move(keys.reply_key);
  out.reply_key.request_digest = blake3_256(envelope);
  return out;
}

std::vector<std::uint8_t> FixedRandomness::seal_reply_v2(ByteView message, const SignalingV2ReplyKey& reply_key,
                                                         std::span<const std::uint8_t, 12> nonce) {
  std::vector<std::uint8_t> out{kV2};
  const auto body = seal_with_nonce(reply_key.s2c_key.span(), nonce, message, reply_aad(reply_key.request_digest));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each call draws its own nonce, so sealing more than one reply under the same key does not reuse
// one.
std::vector<std::uint8_t> seal_signaling_reply_v2(ByteView message, const SignalingV2ReplyKey& reply_key) {
  return FixedRandomness::seal_reply_v2(message, reply_key, fresh_nonce());
}

}  // namespace quarrin::peer::crypto
