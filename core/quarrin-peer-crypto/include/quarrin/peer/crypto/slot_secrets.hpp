#pragma once
// What the daemon derives from a user's temporary code and password, or from a device id and its
// unattended passcode: a lookup tag that names the code slot at a hub without revealing the code,
// the key that seals the reachability bundles exchanged through the slot, the secret fed to SPAKE2,
// and the Ed25519 key that signs slot actions. Only derived values ever reach a hub.
//
// The slot derivations run Argon2id over 19 MiB: call them from a blocking worker, never from an
// I/O thread. They check every input before the expensive step, and stop between steps (throwing
// `OperationCancelled`) once `stop` is requested.
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::peer::crypto {

// Input checks; each throws KeyError with the user-facing reason.
// The code without white space and '-', A–Z upper-cased: exactly 8 ASCII letters or digits
// ("temporary code must be exactly 8 alphanumeric characters").
quarrin::SecretString normalize_ephemeral_code_strict(std::string_view code);
// Trimmed; 4 to 64 characters, at most 256 bytes, no control characters.
quarrin::SecretString validate_ephemeral_password(std::string_view password);
// Trimmed; at most 1024 bytes, 8 to 256 characters, not one character repeated.
quarrin::SecretString validate_unattended_passcode(std::string_view passcode);

// Argon2id v1.3, 19456 KiB, 2 passes, 1 lane, 32 bytes out.
inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
SecretKey32 derive_sync_key(ByteView input, std::span<const std::uint8_t, 16> salt);

struct BlindCodeSecrets {
  quarrin::SecretString entered_secret;     // the normalised code, or the checked passcode
  quarrin::SecretString spake2_secret_hex;  // 64 lower-case hex digits: the SPAKE2 password
  std::string slot_pubkey_hex;              // the slot signing key's public half (public)
  Digest32 lookup_tag{};                    // names the slot at the hub (public)
  SecretKey32 signal_aead_key;              // seals the bundles
  SecretKey32 slot_auth_seed;               // Ed25519 seed of the slot signing key

  // Standard Base64 of nonce ‖ ciphertext ‖ tag under `signal_aead_key`, with the lookup tag as
  // associated data.
  std::string encrypt_signal_bundle(ByteView plaintext) const;
  // White space around the text is ignored; anything that does not open is AeadFailed.
  std::vector<std::uint8_t> decrypt_signal_bundle(std::string_view sealed) const;
  // 128 lower-case hex digits: Ed25519 with the slot key over `build_slot_action_signing_bytes`.
  std::string sign_slot_action(std::string_view action, std::uint64_t timestamp_unix, ByteView payload) const;
};

// The realm is the hub's slot realm (trimmed, A–Z lowered); it enters the Argon2 salt, so one
// code under two realms names unrelated slots. It may be empty here, not for unattended slots
// ("server public key hex must not be empty").
BlindCodeSecrets derive_blind_code_secrets_with_password(std::string_view code, std::string_view password,
                                                         std::string_view realm, std::stop_token stop = {});
inline BlindCodeSecrets derive_blind_code_secrets_with_password_for_realm(std::string_view code,
                                                                          std::string_view password,
                                                                          std::string_view realm,
                                                                          std::stop_token stop = {}) {
  return derive_blind_code_secrets_with_password(code, password, realm, std::move(stop));
}
BlindCodeSecrets derive_unattended_slot_secrets(std::string_view device_id, std::string_view passcode,
                                                std::string_view realm, std::stop_token stop = {});
inline BlindCodeSecrets derive_unattended_slot_secrets_for_realm(std::string_view device_id, std::string_view passcode,
                                                                 std::string_view realm, std::stop_token stop = {}) {
  return derive_unattended_slot_secrets(device_id, passcode, realm, std::move(stop));
}

// The SPAKE2 password of a direct dial by code and password (no hub, no Argon2): 64 lower-case hex.
quarrin::SecretString derive_direct_ephemeral_spake2_secret(std::string_view code, std::string_view password);

}  // namespace quarrin::peer::crypto
