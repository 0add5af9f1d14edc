/*
 * Wraps libsodium, BLAKE3 and OpenSSL behind span-based functions for hashing, key derivation,
 * authenticated encryption, random bytes and text encodings. HKDF runs through OpenSSL, and its
 * extract step falls back to the HMAC function here if that fails. The decoders and aead_open
 * report bad input as an empty optional and do not throw for it.
 */
#include "quarrin/peer/crypto/primitives.hpp"

#include <blake3.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "sodium.hpp"

namespace quarrin::peer::crypto {

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  // Lengths are compared openly; constant time covers the content of views of equal size.
  if (a.size() != b.size()) return false;
  // Two empty views are equal, and their pointers, which may be null, are not handed to the
  // library.
  if (a.empty()) return true;
  return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_is_zero(ByteView a) noexcept { return ::sodium_is_zero(a.data(), a.size()) == 1; }

Digest32 blake3_256(ByteView data) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Digest32 sha256(ByteView data) noexcept {
  Digest32 out;
  ::crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes64 sha512(ByteView data) noexcept {
  Bytes64 out;
  ::crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) noexcept {
  crypto_auth_hmacsha256_state st;
  ::crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  ::crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Digest32 out;
  ::crypto_auth_hmacsha256_final(&st, out.data());
  // The state holds values derived from the key, so it is cleared before the stack space is
  // reused.
  quarrin::secure_wipe(&st, sizeof st);
  return out;
}

namespace {

// One HKDF step through OpenSSL's KDF interface; `mode` is extract-only or expand-only.
bool hkdf_step(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) noexcept {
  // Fetched once and kept for the life of the process. If the fetch fails, the null is kept too,
  // so later calls also return false.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // OpenSSL copies the parameters; the casts only satisfy its non-const signature.
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(v.data()), v.size());
  };
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // A size of 0 lets OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // This parameter stores the address of mode, which stays alive until the derive call below.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  // The mode admits either salt or info, so at most four parameters precede the end marker and the
  // array of six suffices. Empty values are left out.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY && !info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears the copies of key and salt
  return ok;
}

}  // namespace

SecretKey32 hkdf_extract(ByteView salt, ByteView ikm) {
  SecretKey32 prk;
  // An empty salt is HashLen zero bytes (RFC 5869 section 2.2): the same HMAC key.
  static const std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  // An empty input key is still a key: HMAC over no bytes.
  static const std::uint8_t kNothing = 0;
  // The view stays empty but gains a non-null address, so the key parameter points at something.
  if (ikm.empty()) ikm = ByteView(&kNothing, 0);
  if (!hkdf_step(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.span())) {
    // Extract is one HMAC: fall back to it rather than fail.
    Digest32 d = hmac_sha256(salt, ikm);
    prk.assign(d);
    // d is a second copy of the secret key, cleared once prk holds it.
    quarrin::secure_wipe(d.data(), d.size());
  }
  return prk;
}

bool hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info, std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  // HKDF numbers its blocks with one octet, so SHA-256 yields at most 255 * 32 = 8160 bytes.
  if (out.size() > 255 * 32) return false;
  // There is no fallback here, unlike in extract: on false the content of out must not be used.
  return hkdf_step(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

// The result is the ciphertext with the tag appended, which is the layout aead_open expects. The
// caller supplies the nonce and must not use one twice with the same key, as that breaks both
// secrecy and authentication.
std::vector<std::uint8_t> aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                    ByteView plaintext, ByteView associated_data) {
  detail::sodium_ready();
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagBytes);
  unsigned long long len = 0;
  ::crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                              associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                              key.data());
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   std::span<const std::uint8_t, 12> nonce, ByteView ciphertext_and_tag,
                                                   ByteView associated_data) {
  detail::sodium_ready();
  // Without this test the subtraction below would wrap for short input and ask for a huge buffer.
  if (ciphertext_and_tag.size() < kAeadTagBytes) return std::nullopt;
  std::vector<std::uint8_t> out(ciphertext_and_tag.size() - kAeadTagBytes);
  unsigned long long len = 0;
  if (::crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext_and_tag.data(),
                                                  ciphertext_and_tag.size(), associated_data.data(),
                                                  associated_data.size(), nonce.data(), key.data()) != 0) {
    // A wrong key, nonce, tag or associated data all look the same to the caller. An authentic
    // empty message gives an empty vector instead, so test the optional, not the size.
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  detail::sodium_ready();
  ::randombytes_buf(out.data(), out.size());
}

std::string to_hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high half comes first and digits are in lower case: 0x1f becomes "1f". The small-order
    // table and the fingerprint comparison depend on that case.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Either letter case is accepted, but whitespace is not, so callers trim first. Empty text gives
// an empty vector, not a failure.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "aF" this is 10 << 4 | 15 = 175.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string to_base64(ByteView data) {
  // The library's length includes the terminator: 3 bytes need 4 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // An upper bound: 8 characters get 9 bytes though they decode to 6 at most. The extra 3 cover an
  // incomplete last group and keep the buffer from being empty.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium refuses wrong padding and non-zero unused bits; `end` shows whether it read it all.
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Cut to the bytes actually decoded, since padding and the spare room made the buffer too long.
  out.resize(len);
  return out;
}

}  // namespace quarrin::peer::crypto
