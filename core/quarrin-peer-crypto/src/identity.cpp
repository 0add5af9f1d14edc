/*
 * Turns Ed25519 key material into identities, and checks and converts the keys of peers. The ways
 * to build a keypair meet in from_pkcs8: generate() draws a seed, from_ed25519_seed() wraps it in
 * a document, and from_pkcs8() parses that, derives the keys and stores a re-encoded document.
 * Parse faults travel as Pkcs8Error inside and leave as CryptoError. A peer's Ed25519 key is
 * converted to the X25519 form that x25519_diffie_hellman takes, after checks that refuse
 * degenerate points.
 */
#include "quarrin/peer/crypto/identity.hpp"

#include <algorithm>
#include <cstring>

#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "sodium.hpp"

namespace quarrin::peer::crypto {
namespace {

// RFC 8410 section 7: the version-1 document is this header followed by the 32-byte key.
constexpr std::uint8_t kPkcs8V1Header[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                             0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Compared with the whole content of the algorithm sequence, so it includes its own tag and length
// octets, and an identifier followed by parameters is refused.
constexpr std::uint8_t kEd25519Oid[5] = {0x06, 0x03, 0x2B, 0x65, 0x70};

// Internal to the parser: from_pkcs8 catches it and puts the reason into a key error.
struct Pkcs8Error {
  const char* reason;
};

// One DER element with the expected tag, definite minimal length; its content, and what follows.
ByteView read_element(ByteView& in, std::uint8_t tag, const char* what_if_missing) {
  if (in.size() < 2 || in[0] != tag) throw Pkcs8Error{what_if_missing};
  // Below 0x80 this octet is the length itself; otherwise its low seven bits count the length
  // octets that follow.
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    // Documents here are far below 64 KiB; one or two length octets, minimal.
    if (n == 0 || n > 2 || in.size() < 2 + n) throw Pkcs8Error{"malformed DER length"};
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // Each length has one accepted spelling: 81 80 is 128, but 81 7f is refused because 127 fits
    // the short form, and 82 00 90 because of its leading zero octet.
    if (in[2] == 0 || len < 0x80) throw Pkcs8Error{"non-canonical DER length"};
    header += n;
  }
  // The subtraction cannot wrap, since the checks above proved that the header lies inside the
  // input.
  if (in.size() - header < len) throw Pkcs8Error{"truncated document"};
  // The content is taken before the input view moves on, so the caller's next call starts at the
  // following element.
  ByteView content = in.subspan(header, len);
  in = in.subspan(header + len);
  return content;
}

struct DecodedPkcs8 {
  SecretKey32 seed;
  std::optional<PublicKey> public_key;
};

// PrivateKeyInfo / OneAsymmetricKey (RFC 5958) holding an Ed25519 key (RFC 8410).
DecodedPkcs8 decode_pkcs8(ByteView doc) {
  // Each view narrows to the content of one element, and each is later checked for leftovers, so
  // bytes that no step consumed lead to an error.
  ByteView rest = doc;
  ByteView info = read_element(rest, 0x30, "not a DER SEQUENCE");
  if (!rest.empty()) throw Pkcs8Error{"trailing data after the document"};
  ByteView version = read_element(info, 0x02, "missing version");
  if (version.size() != 1 || version[0] > 1) throw Pkcs8Error{"unsupported version"};
  const bool v2 = version[0] == 1;
  ByteView algorithm = read_element(info, 0x30, "missing algorithm identifier");
  if (algorithm.size() != sizeof kEd25519Oid || std::memcmp(algorithm.data(), kEd25519Oid, sizeof kEd25519Oid) != 0) {
    throw Pkcs8Error{"algorithm is not Ed25519"};
  }
  ByteView wrapped = read_element(info, 0x04, "missing private key");
  // The key is an octet string inside another octet string, hence two reads for one value.
  ByteView key = read_element(wrapped, 0x04, "malformed private key");
  if (!wrapped.empty() || key.size() != 32) throw Pkcs8Error{"malformed private key"};
  DecodedPkcs8 out;
  out.seed.assign(key.first<32>());
  // Attributes are stepped over and their content is dropped. They must come before the public
  // key, because each optional element is tried once, in this order.
  if (!info.empty() && info[0] == 0xA0) read_element(info, 0xA0, "malformed attributes");
  if (!info.empty() && info[0] == 0x81) {
    if (!v2) throw Pkcs8Error{"public key in a version 1 document"};
    ByteView bits = read_element(info, 0x81, "malformed public key");
    // The first octet of a bit string counts its unused bits; a 32-byte key uses whole octets, so
    // it must be 0, which makes 33 in total.
    if (bits.size() != 33 || bits[0] != 0) throw Pkcs8Error{"malformed public key"};
    PublicKey pk;
    std::copy(bits.begin() + 1, bits.end(), pk.begin());
    out.public_key = pk;
  }
  if (!info.empty()) throw Pkcs8Error{"unexpected data after the private key"};
  return out;
}

// The eight points of small order, canonically encoded: the identity, the point of order 2, the
// two of order 4 and the four of order 8. Listed so that they keep their own error text: the
// library's conversion refuses them together with every other unusable key.
constexpr const char* kSmallOrderPoints[8] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

bool is_small_order_point(const PublicKey& key) {
  // The table is in lower case, as is the output of to_hex, so plain string comparison works.
  const std::string hex = to_hex(key);
  return std::any_of(std::begin(kSmallOrderPoints), std::end(kSmallOrderPoints),
                     [&](const char* p) { return hex == p; });
}

// y < 2^255 - 19, the sign bit set aside (RFC 8032 section 5.1.3 refuses larger encodings).
bool has_canonical_y(const PublicKey& key) {
  // The key is little-endian, so byte 31 is the most significant and its top bit is the sign. The
  // prime 2^255 - 19 is ed, thirty ff bytes, then 7f. A smaller byte anywhere above byte 0 already
  // puts y below it, and otherwise byte 0 decides: ec is the prime minus one and passes, ed is the
  // prime itself and fails.
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

}  // namespace

IdentityKeypair IdentityKeypair::from_pkcs8(ByteView document) {
  detail::sodium_ready();
  DecodedPkcs8 decoded;
  try {
    decoded = decode_pkcs8(document);
  } catch (const Pkcs8Error& e) {
    throw CryptoError::key(std::string("invalid Ed25519 PKCS#8: ") + e.reason);
  }
  IdentityKeypair id;
  ::crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), decoded.seed.data());
  // The public key is always derived from the seed; one carried in the document serves only as a
  // cross-check and is not stored.
  if (decoded.public_key && !constant_time_equal(*decoded.public_key, id.public_key_)) {
    throw CryptoError::key("invalid Ed25519 PKCS#8: public key does not match the private key");
  }
  // The stored document is rebuilt in version 1 form, so attributes or a public key in the input
  // are not kept and the result is 16 + 32 = 48 bytes.
  id.pkcs8_.append(ByteView(kPkcs8V1Header, sizeof kPkcs8V1Header));
  id.pkcs8_.append(decoded.seed.span());
  return id;
}

IdentityKeypair IdentityKeypair::from_ed25519_seed(std::span<const std::uint8_t, 32> seed) {
  // Going through the parser leaves one place where keys are derived and members filled.
  SecretBytes doc;
  doc.append(ByteView(kPkcs8V1Header, sizeof kPkcs8V1Header));
  doc.append(seed);
  return from_pkcs8(doc.span());
}

IdentityKeypair IdentityKeypair::generate() {
  // Checked here so that a failed library start is reported as a key error before a seed is drawn;
  // a repeated call returns 1, which is no failure.
  if (::sodium_init() < 0) throw CryptoError::key("Ed25519 keygen failed");
  SecretKey32 seed;
  random_bytes(seed.span());
  return from_ed25519_seed(seed.span());
}

std::string IdentityKeypair::public_key_hex() const { return to_hex(public_key_); }

Signature IdentityKeypair::sign(ByteView message) const noexcept {
  // The length output is passed as null because a detached signature has a fixed size.
  Signature sig;
  ::crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(const PublicKey& key, ByteView message, ByteView signature) noexcept {
  detail::sodium_ready();
  // The library call takes no signature length and would read past the end of a shorter one.
  if (signature.size() != crypto_sign_BYTES) return false;
  return ::crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::string pubkey_fingerprint(const PublicKey& key) {
  const Digest32 d = blake3_256(key);
  // Twelve digest bytes give a fingerprint of 24 hex digits.
  return to_hex(ByteView(d.data(), 12));
}

void TofuPinStore::verify_expected_prefix(std::string_view expected_prefix, const PublicKey& peer_key) {
  const std::string fingerprint = pubkey_fingerprint(peer_key);
  // Trimmed and lower-cased to match the fingerprint's form, so a pin copied in upper case still
  // compares equal.
  const std::string pin = quarrin::text::ascii_lower(quarrin::text::trim(expected_prefix));
  // A pin may be shortened: its first 8 digits match if the fingerprint starts with them. One
  // longer than 24 digits is a mismatch.
  if (pin.size() <= fingerprint.size() && fingerprint.compare(0, pin.size(), pin) == 0) return;
  throw CryptoError::tofu_mismatch(pin, fingerprint);
}

PublicKey ed25519_pubkey_to_x25519(const PublicKey& key) {
  detail::sodium_ready();
  // Tested before the conversion, which would otherwise refuse these keys under the general error
  // text.
  if (is_small_order_point(key)) throw CryptoError::key("rejected small-order Ed25519 public key");
  PublicKey u;
  // The library also refuses points off the curve and points with a small-order component.
  if (!has_canonical_y(key) || ::crypto_sign_ed25519_pk_to_curve25519(u.data(), key.data()) != 0) {
    throw CryptoError::key("invalid Ed25519 public key point");
  }
  if (constant_time_is_zero(u)) throw CryptoError::key("degenerate X25519 public key point");
  return u;
}

SecretKey32 x25519_diffie_hellman(std::span<const std::uint8_t, 32> own_secret,
                                  std::span<const std::uint8_t, 32> peer_public) {
  detail::sodium_ready();
  SecretKey32 shared;
  // The library clamps the scalar and refuses (-1) an all-zero result.
  if (::crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data()) != 0 ||
      constant_time_is_zero(shared.span())) {
    // The buffer is cleared before the throw, so no failed exchange leaves its bytes behind.
    shared.wipe();
    throw CryptoError::aead();
  }
  return shared;
}

PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret) {
  detail::sodium_ready();
  PublicKey pk;
  ::crypto_scalarmult_base(pk.data(), secret.data());
  return pk;
}

bool is_valid_ed25519_pubkey_hex(std::string_view text) noexcept {
  const std::string_view t = quarrin::text::trim(text);
  // Checks the spelling only: 64 hex digits need not encode a point on the curve.
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<PublicKey> parse_ed25519_pubkey_hex(std::string_view text) {
  if (!is_valid_ed25519_pubkey_hex(text)) return std::nullopt;
  // The result can be dereferenced unchecked: the test above trims in the same way and has proved
  // 64 hex digits, which decode to exactly 32 bytes.
  auto bytes = from_hex(quarrin::text::trim(text));
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace quarrin::peer::crypto
