#pragma once
// Credentials sealed with the sync passphrase, and whole envelopes signed with it, so that a secret leaves the device only in a form
// another device with the same passphrase can open: PBKDF2-HMAC-SHA256 over a fresh 16-byte salt
// per record gives the key, AES-256-GCM with a fresh 12-byte nonce seals the credential's JSON.
//
// The additional authenticated data binds the record to its reference id and to its time: a
// fixed 17-byte label, the reference id's bytes (untrimmed), one 0x00 byte, and `updated_at` as 8
// bytes big-endian. Whoever can write the shared folder therefore cannot move a sealed secret to
// another reference, nor replay an older secret under a raised time (devices take a record only
// when it is newer than what they hold). A newer time means a new seal; `reseal` does that with a
// kept key, at the cost of one AES-GCM pass instead of a key derivation.
//
// Every key, plaintext and passphrase copy made here is wiped before it is released. Pure apart
// from the random draws; any thread.
#include <atomic>
#include <utility>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/sync/sync_records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class SyncCryptoError : public std::runtime_error {
 public:
  enum class Kind {
    RandomGenerationFailed,
    KeyDerivationFailed,
    UnsupportedKdf,
    InvalidIterations,
    EmptyPassphrase,
    EmptyRefId,
    EncodingFailed,
    DecodingFailed,
    InvalidCiphertextEncoding,
    DecryptionFailed,
  };

  static SyncCryptoError random_generation_failed(std::int32_t status);
  static SyncCryptoError key_derivation_failed(std::int32_t status);
  static SyncCryptoError unsupported_kdf(std::string_view kdf);
  static SyncCryptoError invalid_iterations(std::uint32_t count);
  static SyncCryptoError empty_passphrase();
  static SyncCryptoError empty_ref_id();
  static SyncCryptoError encoding_failed();
  static SyncCryptoError decoding_failed();
  static SyncCryptoError invalid_ciphertext_encoding();
  static SyncCryptoError decryption_failed();

  Kind kind() const noexcept { return kind_; }
  // The status, the iteration count or the tag the error carries, as text; empty for the others.
  const std::string& payload() const noexcept { return payload_; }

  friend bool operator==(const SyncCryptoError& a, const SyncCryptoError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  SyncCryptoError(Kind kind, std::string payload, std::string text)
      : std::runtime_error(std::move(text)), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// A derived key with the salt and count it came from: what a re-seal needs. Wiped when released.
struct SyncSealingKey {
  SecretString key;  // 32 bytes
  std::string salt;  // raw bytes
  std::uint32_t iterations = 0;
};

struct SyncCredentialCrypto {
  static constexpr std::string_view kKdfAlgorithm = "pbkdf2-hmac-sha256";
  static constexpr std::uint32_t kDefaultIterations = 210000;
  static constexpr std::uint32_t kMinAcceptedIterations = 100000;
  static constexpr std::uint32_t kMaxAcceptedIterations = 2000000;
  static constexpr std::size_t kSaltByteCount = 16;
  static constexpr std::size_t kKeyByteCount = 32;
  static constexpr std::size_t kNonceByteCount = 12;
  static constexpr std::size_t kTagByteCount = 16;
  static constexpr std::string_view kAadLabel = "quarrin-sync-cred";
  static_assert(kAadLabel.size() == 17);

  // Seals `secret` for `ref_id`. With `keep`, the derived key and its salt are handed out for
  // later re-seals. Throws SyncCryptoError.
  static SyncEncryptedCredentialRecord encrypt(const CredentialSecret& secret, std::string_view ref_id,
                                               std::string_view passphrase, std::int64_t updated_at,
                                               std::uint32_t iterations = kDefaultIterations,
                                               SyncSealingKey* keep = nullptr);
  // Seals again under a kept key (same salt, fresh nonce) with another time.
  static SyncEncryptedCredentialRecord reseal(const CredentialSecret& secret, std::string_view ref_id,
                                              const SyncSealingKey& key, std::int64_t updated_at);
  static CredentialSecret decrypt(const SyncEncryptedCredentialRecord& record, std::string_view passphrase);

  static std::string aad_data(std::string_view ref_id, std::int64_t updated_at);
  static void secure_wipe(std::string& data) noexcept;

  // Key derivations made by this process so far (each costs the full iteration count).
  static std::uint64_t derivation_count() noexcept;
};

// The key that signs whole envelopes. PBKDF2-HMAC-SHA256 of the passphrase over the signing
// device's salt (drawn once per passphrase and run, so other devices derive it once), then
// HMAC-SHA256 of a fixed label under that, so it is never the key of a credential. Wiped when
// released.
struct SyncEnvelopeKey {
  SecretString mac_key;  // 32 bytes
  std::string salt;      // raw bytes
  std::uint32_t iterations = 0;
};

// What checking an envelope's signature found.
enum class SyncEnvelopeCheck : std::uint8_t {
  Valid,        // signed under this passphrase, unchanged since
  Unsigned,     // no signature: written without a passphrase (or by a build that does not sign)
  Mismatch,     // signed under another passphrase, or changed since
  Unsupported,  // a signature this build cannot check (another algorithm, a malformed field)
};

struct SyncEnvelopeSigning {
  static constexpr std::string_view kMacLabel = "quarrin-sync-envelope-mac";
  // The iteration counts a signature may name. This build signs with kDefaultIterations; a file
  // anyone who can write the folder puts there must not make its check cost many times that.
  static constexpr std::uint32_t kMinIterations = SyncCredentialCrypto::kMinAcceptedIterations;
  static constexpr std::uint32_t kMaxIterations = 2 * SyncCredentialCrypto::kDefaultIterations;

  // A fresh salt. Throws SyncCryptoError.
  static SyncEnvelopeKey new_key(std::string_view passphrase,
                                 std::uint32_t iterations = SyncCredentialCrypto::kDefaultIterations);
  static SyncEnvelopeKey derive(std::string_view passphrase, std::string_view salt, std::uint32_t iterations);
  // The salt and count a signature names, when this build can check it (a count within the two
  // above).
  static std::optional<std::pair<std::string, std::uint32_t>> key_parameters(const SyncEnvelopeAuth& auth);
  // The signature of the envelope as it is (its own `auth` left out). Throws SyncRecordError.
  static SyncEnvelopeAuth sign(const RemoteSyncEnvelope& envelope, const SyncEnvelopeKey& key);
  // `key` must be the one key_parameters names (the caller derives and keeps it).
  static SyncEnvelopeCheck check(const RemoteSyncEnvelope& envelope, const SyncEnvelopeKey& key);
};

// Strict Base64: the standard alphabet with padding, no line breaks.
std::string sync_base64_encode(std::string_view bytes);
std::optional<std::string> sync_base64_decode(std::string_view text);

}  // namespace quarrin::app
