// Sealing and opening credentials with the sync passphrase (OpenSSL 3).
#include "quarrin/app/sync/sync_crypto.hpp"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "quarrin/base/json.hpp"

namespace quarrin::app {

namespace {

// Counts the PBKDF2 runs, failed ones included. Relaxed order is enough because no other data is
// published through it.
std::atomic<std::uint64_t> g_derivations{0};

// Owns one cipher context, so that the paths that throw free it as well. The allocation may fail
// and leave a null pointer, which seal and decrypt test before the first cipher call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// An empty text is blank too, since the search finds nothing in it.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // The mask drops the top bit, so the OpenSSL error code stays non-negative as a 32-bit signed
    // number.
    throw SyncCryptoError::random_generation_failed(static_cast<std::int32_t>(ERR_get_error() & 0x7FFFFFFF));
  }
  return out;
}

// Slow on purpose: PBKDF2 repeats its hash for the given number of iterations. Callers run
// check_iterations first, which bounds that work. The same passphrase, salt and count give the
// same key, which is how decrypt gets back the key that encrypt used.
SecretString derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t iterations) {
  std::string password(passphrase);
  std::string out(SyncCredentialCrypto::kKeyByteCount, '\0');
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                                   reinterpret_cast<unsigned char*>(out.data()));
  // Wiped before the result is looked at, so the copy of the passphrase is gone on the failing
  // path as well.
  SyncCredentialCrypto::secure_wipe(password);
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  if (ok != 1) {
    SyncCredentialCrypto::secure_wipe(out);
    throw SyncCryptoError::key_derivation_failed(-1);
  }
  return SecretString::take(std::move(out));
}

// Both limits are themselves accepted. The upper one matters for records that come from elsewhere,
// because their count decides how long a derivation takes.
void check_iterations(std::uint32_t iterations) {
  if (iterations < SyncCredentialCrypto::kMinAcceptedIterations ||
      iterations > SyncCredentialCrypto::kMaxAcceptedIterations) {
    throw SyncCryptoError::invalid_iterations(iterations);
  }
}

// Encrypts one credential with AES-256-GCM under a key that is already derived. The salt and the
// count are not used for the encryption; they are only written into the record, so they must be
// the ones the key came from or decrypt will derive a different key.
SyncEncryptedCredentialRecord seal(const CredentialSecret& secret, std::string_view ref_id, const SecretString& key,
                                   std::string_view salt, std::uint32_t iterations, std::int64_t updated_at) {
  // A new nonce for each record: reseal uses one key many times, and GCM loses its protection when
  // a nonce repeats under the same key.
  std::string nonce = random_bytes(SyncCredentialCrypto::kNonceByteCount);
  SecretString plaintext;
  try {
    plaintext = encode_credential_json(secret);
  } catch (const json::Error&) {
    SyncCredentialCrypto::secure_wipe(nonce);
    throw SyncCryptoError::encoding_failed();
  }
  // The reference and the time stay readable in the record but are bound to the ciphertext by the
  // tag, so a record moved to another reference or given another time no longer opens.
  const std::string aad = SyncCredentialCrypto::aad_data(ref_id, updated_at);
  std::string ciphertext(plaintext.size(), '\0');
  std::string tag(SyncCredentialCrypto::kTagByteCount, '\0');
  CipherCtx c;
  int len = 0, total = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.view().data());
  // The order is fixed by GCM in OpenSSL: nonce length before key and nonce, associated data (with
  // a null output) before the plaintext, and the tag only after the final step. The comma
  // expression saves the byte count of the plaintext update before the final call overwrites len.
  // GCM adds no padding, so a ciphertext as long as the plaintext is enough room.
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k, reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(ciphertext.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.view().data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      (total = len,
       EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(ciphertext.data()) + total, &len) == 1) &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  if (!ok) {
    SyncCredentialCrypto::secure_wipe(nonce);
    throw SyncCryptoError::encoding_failed();
  }
  SyncEncryptedCredentialRecord r;
  r.ref_id = std::string(ref_id);
  r.updated_at = updated_at;
  r.kdf = std::string(SyncCredentialCrypto::kKdfAlgorithm);
  r.iterations = iterations;
  r.salt_base64 = sync_base64_encode(salt);
  r.nonce_base64 = sync_base64_encode(nonce);
  r.ciphertext_base64 = sync_base64_encode(ciphertext);
  r.tag_base64 = sync_base64_encode(tag);
  SyncCredentialCrypto::secure_wipe(nonce);
  return r;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its place in kAlphabet: 'a' gives 26, '0' gives 52. The padding sign gives
// -1 like other foreign characters, so sync_base64_decode has to handle it before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sync_base64_encode(std::string_view bytes) {
  std::string out;
  // The group count is rounded up: 5 bytes make (5 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over and are padded with zero bits. The single byte 0x4D becomes
  // 0x4D0000, whose first two six-bit values are 19 and 16, giving "TQ==".
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict decoder: line breaks, blanks, missing padding and foreign characters make it return
// nothing. An empty text is valid and gives an empty string, so callers check the lengths they
// need themselves.
std::optional<std::string> sync_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is accepted only as the third or fourth character of the last group. It counts as
      // zero bits, and pad then decides how many of the three bytes are kept: "TQ==" has pad 2 and
      // yields just 0x4D.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Bits under the padding must be zero, so each text has one decoding.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

SyncCryptoError SyncCryptoError::random_generation_failed(std::int32_t status) {
  return {Kind::RandomGenerationFailed, std::to_string(status),
          "Failed to generate cryptographically secure random bytes (status " + std::to_string(status) + ")"};
}
SyncCryptoError SyncCryptoError::key_derivation_failed(std::int32_t status) {
  return {Kind::KeyDerivationFailed, std::to_string(status),
          "PBKDF2 key derivation failed (status " + std::to_string(status) + ")"};
}
SyncCryptoError SyncCryptoError::unsupported_kdf(std::string_view kdf) {
  return {Kind::UnsupportedKdf, std::string(kdf), "Unsupported credential KDF algorithm: " + std::string(kdf)};
}
SyncCryptoError SyncCryptoError::invalid_iterations(std::uint32_t count) {
  return {Kind::InvalidIterations, std::to_string(count),
          "Unsupported PBKDF2 iteration count: " + std::to_string(count)};
}
SyncCryptoError SyncCryptoError::empty_passphrase() {
  return {Kind::EmptyPassphrase, {}, "Sync E2EE passphrase must not be empty"};
}
SyncCryptoError SyncCryptoError::empty_ref_id() {
  return {Kind::EmptyRefId, {}, "Credential reference ID must not be empty"};
}
// Raised for more than its text says: a failed cipher step in seal, a key or salt of the wrong
// size in reseal and a failed HMAC end here too.
SyncCryptoError SyncCryptoError::encoding_failed() {
  return {Kind::EncodingFailed, {}, "Failed to serialize credential secret for E2EE encryption"};
}
SyncCryptoError SyncCryptoError::decoding_failed() {
  return {Kind::DecodingFailed, {}, "Failed to decode decrypted credential secret"};
}
SyncCryptoError SyncCryptoError::invalid_ciphertext_encoding() {
  return {Kind::InvalidCiphertextEncoding,
          {},
          "Encrypted credential payload has malformed salt, nonce, ciphertext, or tag"};
}
SyncCryptoError SyncCryptoError::decryption_failed() {
  return {Kind::DecryptionFailed, {}, "Failed to decrypt credential record (incorrect passphrase or tampered payload)"};
}

// Layout: the label, the reference, a zero byte, then the time as eight bytes with the highest
// first (258 ends in 0x01 0x02). The sealing and the opening side must build the same bytes, so a
// change here makes records sealed before it unreadable.
std::string SyncCredentialCrypto::aad_data(std::string_view ref_id, std::int64_t updated_at) {
  std::string out(kAadLabel);
  out.append(ref_id);
  out.push_back('\0');
  // Unsigned, so that the shifts bring down plain bits for a negative time too.
  const auto t = static_cast<std::uint64_t>(updated_at);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((t >> shift) & 0xFF));
  return out;
}

// Covers the string's current length, so it has to be called before the string is cleared,
// shortened or moved from.
void SyncCredentialCrypto::secure_wipe(std::string& data) noexcept { quarrin::secure_wipe(data.data(), data.size()); }

std::uint64_t SyncCredentialCrypto::derivation_count() noexcept {
  return g_derivations.load(std::memory_order_relaxed);
}

// Each call draws a new salt and pays for a full derivation. A caller with several credentials can
// pass keep and seal the others with reseal, which skips that cost.
SyncEncryptedCredentialRecord SyncCredentialCrypto::encrypt(const CredentialSecret& secret, std::string_view ref_id,
                                                            std::string_view passphrase, std::int64_t updated_at,
                                                            std::uint32_t iterations, SyncSealingKey* keep) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  if (blank(ref_id)) throw SyncCryptoError::empty_ref_id();
  check_iterations(iterations);
  std::string salt = random_bytes(kSaltByteCount);
  SecretString key = derive_key(passphrase, salt, iterations);
  SyncEncryptedCredentialRecord record = seal(secret, ref_id, key, salt, iterations, updated_at);
  // Filled only once the record is sealed: seal still needs the key until then, and a failure
  // leaves the caller's old sealing key as it was.
  if (keep) {
    keep->key = std::move(key);
    keep->salt = salt;
    keep->iterations = iterations;
  }
  return record;
}

SyncEncryptedCredentialRecord SyncCredentialCrypto::reseal(const CredentialSecret& secret, std::string_view ref_id,
                                                           const SyncSealingKey& key, std::int64_t updated_at) {
  if (blank(ref_id)) throw SyncCryptoError::empty_ref_id();
  check_iterations(key.iterations);
  // The cipher reads the key through a bare pointer without a length, so a short key must be
  // stopped here. A shorter salt would produce a record that decrypt rejects.
  if (key.key.size() != kKeyByteCount || key.salt.size() < kSaltByteCount) throw SyncCryptoError::encoding_failed();
  return seal(secret, ref_id, key.key, key.salt, key.iterations, updated_at);
}

// The cheap checks come first, so a malformed record or an unknown method is turned away before
// the slow derivation. Each kind of failure has its own error, but a wrong passphrase and altered
// data cannot be told apart, as both show up as a tag that does not match.
CredentialSecret SyncCredentialCrypto::decrypt(const SyncEncryptedCredentialRecord& record,
                                               std::string_view passphrase) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  if (blank(record.ref_id)) throw SyncCryptoError::empty_ref_id();
  if (record.kdf != kKdfAlgorithm) throw SyncCryptoError::unsupported_kdf(record.kdf);
  check_iterations(record.iterations);
  auto salt = sync_base64_decode(record.salt_base64);
  auto nonce = sync_base64_decode(record.nonce_base64);
  auto ciphertext = sync_base64_decode(record.ciphertext_base64);
  auto tag = sync_base64_decode(record.tag_base64);
  // The salt may be longer than the minimum, while nonce and tag must have their exact sizes.
  if (!salt || !nonce || !ciphertext || !tag || salt->size() < kSaltByteCount || nonce->size() != kNonceByteCount ||
      tag->size() != kTagByteCount) {
    throw SyncCryptoError::invalid_ciphertext_encoding();
  }
  const SecretString key = derive_key(passphrase, *salt, record.iterations);
  const std::string aad = aad_data(record.ref_id, record.updated_at);
  std::string plaintext(ciphertext->size(), '\0');
  CipherCtx c;
  int len = 0, total = 0;
  // Mirrors the steps of seal, except that the expected tag is set before the final call, which
  // compares it. Until that call succeeds the plaintext buffer holds unverified bytes, so no step
  // may use them earlier.
  const bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.view().data()),
                                     reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
                  EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plaintext.data()), &len,
                                    reinterpret_cast<const unsigned char*>(ciphertext->data()),
                                    static_cast<int>(ciphertext->size())) == 1 &&
                  (total = len,
                   EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()), tag->data()) == 1) &&
                  EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plaintext.data()) + total, &len) == 1;
  if (!ok) {
    secure_wipe(plaintext);
    throw SyncCryptoError::decryption_failed();
  }
  try {
    CredentialSecret secret = decode_credential_json(plaintext);
    secure_wipe(plaintext);
    return secret;
  } catch (const std::exception&) {
    secure_wipe(plaintext);
    throw SyncCryptoError::decoding_failed();
  }
}

// ---- whole envelopes ----------------------------------------------------------------------------

namespace {

// The output buffer has the 32 bytes of a SHA-256 digest, and any other reported length counts as
// a failure.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) ||
      len != out.size())
    throw SyncCryptoError::encoding_failed();
  return out;
}

}  // namespace

// The PBKDF2 result is not used for signing directly. An HMAC over a fixed label turns it into a
// separate key, so envelope signing and credential sealing do not share one even with equal
// passphrase, salt and count. The salt and count are kept beside the key because sign publishes
// them.
SyncEnvelopeKey SyncEnvelopeSigning::derive(std::string_view passphrase, std::string_view salt,
                                            std::uint32_t iterations) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  check_iterations(iterations);
  const SecretString derived = derive_key(passphrase, salt, iterations);
  std::string mac_key = hmac_sha256(derived.view(), kMacLabel);
  return SyncEnvelopeKey{SecretString::take(std::move(mac_key)), std::string(salt), iterations};
}

SyncEnvelopeKey SyncEnvelopeSigning::new_key(std::string_view passphrase, std::uint32_t iterations) {
  return derive(passphrase, random_bytes(SyncCredentialCrypto::kSaltByteCount), iterations);
}

// Reads what a receiver needs to derive the sender's key, and returns nothing instead of throwing
// when the method, the count or the salt is not acceptable. It needs no passphrase, so it can run
// before the costly derive.
std::optional<std::pair<std::string, std::uint32_t>> SyncEnvelopeSigning::key_parameters(const SyncEnvelopeAuth& a) {
  if (a.kdf != SyncCredentialCrypto::kKdfAlgorithm || a.mac != SyncEnvelopeAuth::kMacAlgorithm) return std::nullopt;
  if (a.iterations < kMinIterations || a.iterations > kMaxIterations) return std::nullopt;
  auto salt = sync_base64_decode(a.salt_base64);
  if (!salt || salt->size() < SyncCredentialCrypto::kSaltByteCount) return std::nullopt;
  return std::pair{std::move(*salt), a.iterations};
}

SyncEnvelopeAuth SyncEnvelopeSigning::sign(const RemoteSyncEnvelope& envelope, const SyncEnvelopeKey& key) {
  RemoteSyncEnvelope unsigned_copy = envelope;
  // The signature cannot cover itself, so the digest is taken from a copy without one. The stored
  // digest is cleared as well, so that none left from earlier travels along in that copy.
  unsigned_copy.auth.reset();
  unsigned_copy.signed_digest.clear();
  SyncEnvelopeAuth a;
  a.kdf = std::string(SyncCredentialCrypto::kKdfAlgorithm);
  a.iterations = key.iterations;
  a.salt_base64 = sync_base64_encode(key.salt);
  a.mac = std::string(SyncEnvelopeAuth::kMacAlgorithm);
  a.mac_base64 = sync_base64_encode(hmac_sha256(key.mac_key.view(), envelope_signed_digest(unsigned_copy)));
  return a;
}

// The key must have been derived with the envelope's own salt and count; a key with other
// parameters gives Mismatch without computing anything. Unsupported means the signature could not
// be evaluated, Mismatch that it was made with another key or over other content.
SyncEnvelopeCheck SyncEnvelopeSigning::check(const RemoteSyncEnvelope& envelope, const SyncEnvelopeKey& key) {
  if (!envelope.auth) return SyncEnvelopeCheck::Unsigned;
  const auto parameters = key_parameters(*envelope.auth);
  const auto mac = sync_base64_decode(envelope.auth->mac_base64);
  // The length test also guards the comparison at the end, which reads 32 bytes from the decoded
  // value.
  if (!parameters || !mac || mac->size() != 32) return SyncEnvelopeCheck::Unsupported;
  if (parameters->first != key.salt || parameters->second != key.iterations) return SyncEnvelopeCheck::Mismatch;
  std::string expected;
  try {
    expected = hmac_sha256(key.mac_key.view(), signed_digest_of(envelope));
  } catch (const std::exception&) {
    return SyncEnvelopeCheck::Unsupported;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guessed value was right.
  return CRYPTO_memcmp(expected.data(), mac->data(), expected.size()) == 0 ? SyncEnvelopeCheck::Valid
                                                                           : SyncEnvelopeCheck::Mismatch;
}

}  // namespace quarrin::app
