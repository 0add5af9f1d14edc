// Identities: PKCS#8 in both versions (RFC 8410 section 10.3), fingerprints and pins, the
// Ed25519 → X25519 conversion and its refusals, the X25519 agreement, and the error texts.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quarrin/peer/crypto/identity.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::golden;
using testing::hex_of;
using testing::unhex;
using testing::unhex_array;

// RFC 8410 section 10.3: one private key as a version-1 document and as a version-2 document with
// an attribute and the public key.
constexpr const char* kRfcV1 =
    "302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
// The version integer in the DER is one less than the version it names: 020100 opens the version-1
// text after its header, 020101 this one. The closing 812100 is a bit string of 33 bytes, a zero
// count of unused bits and then the 32 bytes of kRfcPublic.
constexpr const char* kRfcV2 =
    "3072020101300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842a01f301d060a2a86"
    "4886f70d01090914310f0c0d437572646c652043686169727381210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad"
    "703166e1";
constexpr const char* kRfcPublic = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";

TEST(IdentityKeypair, LoadsBothPkcs8VersionsAndKeepsTheCanonicalForm) {
  const auto v1 = IdentityKeypair::from_pkcs8(unhex(kRfcV1));
  const auto v2 = IdentityKeypair::from_pkcs8(unhex(kRfcV2));
  EXPECT_EQ(v1.public_key_hex(), kRfcPublic);
  EXPECT_EQ(v2.public_key_hex(), kRfcPublic);
  // Whatever was loaded, the identity hands out the 48-byte version-1 document (what it persists
  // and what a TLS library loads).
  EXPECT_EQ(hex_of(v1.pkcs8()), kRfcV1);
  // The attribute and the embedded public key are dropped on loading, so a version-2 input comes
  // back as the same bytes as its version-1 twin.
  EXPECT_EQ(hex_of(v2.pkcs8()), kRfcV1);
  EXPECT_EQ(hex_of(v2.seed()), "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
  // A version-2 document without its optional parts loads too.
  const auto bare_v2 = IdentityKeypair::from_pkcs8(unhex(std::string("302e020101") + (kRfcV1 + 10)));
  // Skipping ten hex digits of kRfcV1 removes the SEQUENCE header and the version, which the new
  // start puts back with version 1. The length 2e (46) still holds because the version stays one
  // byte. With no public key in the document, the expected one has to be derived from the seed.
  EXPECT_EQ(bare_v2.public_key_hex(), kRfcPublic);
}

TEST(IdentityKeypair, RefusesMalformedPkcs8WithAReason) {
  std::string wrong_public = kRfcV2;
  // The last byte goes from e1 to e0. All DER lengths stay right, so the document parses and the
  // refusal has to come from comparing the stored key with the one derived from the seed.
  wrong_public.back() = '0';
  const std::string v1_with_public = std::string("3072020100") + (kRfcV2 + 10);
  // Hex digits 18 to 23 hold the three OID bytes after the tag and length 0603. The replacement
  // has the same size, so no enclosing length needs to change.
  const std::string ed448_oid = std::string(kRfcV1).replace(18, 6, "2b6571");  // 1.3.101.113 (Ed448)
  // The edits keep the DER around the tested defect consistent where they can, so that the
  // intended check answers. The 31-byte key, for example, lowers all of its enclosing lengths: 2e
  // to 2d, 22 to 21 and 20 to 1f. The truncated case keeps 60 hex digits, 30 bytes, under a header
  // that promises 46 more.
  const struct {
    std::string doc;
    const char* reason;
  } cases[] = {
      {std::string(kRfcV1).substr(0, 60), "truncated document"},
      {"", "not a DER SEQUENCE"},
      {std::string(kRfcV1) + "00", "trailing data after the document"},
      {std::string("302e020102") + (kRfcV1 + 10), "unsupported version"},
      {ed448_oid, "algorithm is not Ed25519"},
      {wrong_public, "public key does not match the private key"},
      {v1_with_public, "public key in a version 1 document"},
      // a 31-byte key
      {"302d020100300506032b65700421041fd4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f447558",
       "malformed private key"},
      // the long form of a length below 128
      {std::string("30812e") + (kRfcV1 + 4), "non-canonical DER length"},
  };
  for (const auto& c : cases) {
    EXPECT_CRYPTO_ERROR(IdentityKeypair::from_pkcs8(unhex(c.doc)), KeyError,
                        std::string("key generation or parsing failed: invalid Ed25519 PKCS#8: ") + c.reason);
  }
}

TEST(IdentityKeypair, SeedsAreDeterministicAndGeneratedKeysReload) {
  const auto seed = unhex_array<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto a = IdentityKeypair::from_ed25519_seed(seed);
  const auto b = IdentityKeypair::from_ed25519_seed(seed);
  EXPECT_EQ(a.public_key_bytes(), b.public_key_bytes());
  EXPECT_EQ(pubkey_fingerprint(a.public_key_bytes()), pubkey_fingerprint(b.public_key_bytes()));

  const auto fresh = IdentityKeypair::generate();
  const auto reloaded = IdentityKeypair::from_pkcs8(fresh.pkcs8());
  EXPECT_EQ(fresh.public_key_bytes(), reloaded.public_key_bytes());
  // Two generated identities must differ; a generator that returned a fixed key would pass the
  // reload check above and fail here.
  EXPECT_NE(fresh.public_key_bytes(), IdentityKeypair::generate().public_key_bytes());
  const auto sig = fresh.sign(as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify(reloaded.public_key_bytes(), as_bytes("hello"), sig));
  // A signature of 63 bytes instead of 64 gives false. It must not throw, since an exception would
  // fail this expectation too.
  EXPECT_FALSE(ed25519_verify(reloaded.public_key_bytes(), as_bytes("hello"), ByteView(sig).first(63)));
}

TEST(Fingerprint, MatchesTheIndependentImplementation) {
  for (const auto& c : golden()["conversions"]) {
    const auto fp = pubkey_fingerprint(unhex_array<32>(c["ed25519"].get<std::string>()));
    // The length is fixed at 24 characters, which is why a pin of 25 in the pin test below can't
    // be a prefix.
    EXPECT_EQ(fp.size(), 24u);
    EXPECT_EQ(fp, c["fingerprint"].get<std::string>());
  }
}

TEST(TofuPinStore, PinsArePrefixesOfTheFingerprint) {
  const auto key = unhex_array<32>(kRfcPublic);
  const std::string fp = pubkey_fingerprint(key);
  std::string upper = fp.substr(0, 10);
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string mismatched = fp.substr(0, 6);
  // Only the sixth character changes, so five still agree and a comparison that stopped early
  // would let it through. Choosing between '0' and '1' guarantees a difference whatever the
  // fingerprint holds there.
  mismatched[5] = mismatched[5] == '0' ? '1' : '0';
  struct Case {
    std::string pin;
    bool matches;
    std::string prepared;  // as the error shows it
  };
  // A pin that is empty once trimmed matches any key, so a blank setting means no pin check at
  // all. Trimming covers Unicode spaces such as U+3000, while lowering is limited to ASCII.
  const Case cases[] = {
      {fp, true, {}},
      {"  \t" + upper + " \u3000", true, {}},  // upper case, ASCII and ideographic spaces around
      {"", true, {}},
      {" \n ", true, {}},
      {fp + "0", false, fp + "0"},  // 25 characters never match
      {mismatched, false, mismatched},
      // A non-ASCII capital is not lowered: U+0130 stays as it is.
      {fp.substr(0, 3) + "\u0130", false, fp.substr(0, 3) + "\u0130"},
  };
  for (const auto& c : cases) {
    if (c.matches) {
      EXPECT_NO_THROW(TofuPinStore::verify_expected_prefix(c.pin, key)) << c.pin;
      continue;
    }
    // Caught by hand because the test also reads expected() and actual() from the exception,
    // beyond its kind and text.
    try {
      TofuPinStore::verify_expected_prefix(c.pin, key);
      ADD_FAILURE() << "pin matched: " << c.pin;
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.kind(), CryptoError::Kind::TofuMismatch);
      // The error carries the pin after trimming and lowering. In the three failing cases there
      // was nothing to trim or lower, so it equals the pin as passed.
      EXPECT_EQ(e.expected(), c.prepared);
      EXPECT_EQ(e.actual(), fp);
      EXPECT_EQ(std::string(e.what()), "TOFU fingerprint mismatch: expected " + c.prepared + ", got " + fp);
    }
  }
}

TEST(Ed25519ToX25519, ConvertsLikeTheIndependentImplementation) {
  for (const auto& c : golden()["conversions"]) {
    // The conversion maps the Edwards y coordinate to the Montgomery u = (1 + y) / (1 - y) mod p.
    // The sign of x plays no part in the result.
    const auto u = ed25519_pubkey_to_x25519(unhex_array<32>(c["ed25519"].get<std::string>()));
    EXPECT_EQ(hex_of(u), c["x25519"].get<std::string>());
  }
}

TEST(Ed25519ToX25519, RefusesUnusableKeysWithTheirOwnTexts) {
  // The eight points of small order (the identity among them) keep their own text.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0000000000000000000000000000000000000000000000000000000000000000",
                            "0000000000000000000000000000000000000000000000000000000000000080",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"}) {
    // These encodings do decode to curve points, so they have to be recognised apart from the
    // general point check to get this text. For the identity, y = 1 would also make the divisor 1
    // - y zero.
    EXPECT_CRYPTO_ERROR(ed25519_pubkey_to_x25519(unhex_array<32>(small)), KeyError,
                        "key generation or parsing failed: rejected small-order Ed25519 public key");
  }
  const auto valid = unhex_array<32>(kRfcPublic);
  PublicKey mixed;  // the key plus a point of order 8: on the curve, with a small-order part
  {
    const auto id = IdentityKeypair::from_ed25519_seed(
        unhex_array<32>("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842"));
    // A public key made from a seed is a multiple of the base point and has no small-order part.
    // Confirming that here means the small-order part of the mixed key comes from the addition
    // below alone.
    ASSERT_EQ(id.public_key_bytes(), valid);
  }
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so both
  // count as success; -1 is the failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), valid.data(),
                                    unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05").data()),
            0);
  for (const char* invalid : {
           "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2 is not on the curve
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1: not canonical
           "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with the sign bit set
       }) {
    EXPECT_CRYPTO_ERROR(ed25519_pubkey_to_x25519(unhex_array<32>(invalid)), KeyError,
                        "key generation or parsing failed: invalid Ed25519 public key point");
  }
  // The mixed key is canonical, on the curve and not one of the eight small points, so it passes
  // those tests. Catching it takes a check that the point lies in the prime-order subgroup.
  EXPECT_CRYPTO_ERROR(ed25519_pubkey_to_x25519(mixed), KeyError,
                      "key generation or parsing failed: invalid Ed25519 public key point");
}

TEST(X25519, AnAllZeroAgreementIsRefused) {
  const auto secret = unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // X25519 clamping clears the low three bits of the scalar (77 becomes 70 in the first byte
  // here), making it a multiple of 8. Multiplying a point of order 1, 2, 4 or 8 by it gives zero
  // for any secret, so the shared value would be known to everyone.
  for (const char* low_order : {"0000000000000000000000000000000000000000000000000000000000000000",
                                "0100000000000000000000000000000000000000000000000000000000000000",
                                "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // The refusal uses the same kind and text as a failed decryption, so a caller can't tell a bad
    // peer key from a bad ciphertext by the error.
    EXPECT_CRYPTO_ERROR(x25519_diffie_hellman(secret, unhex_array<32>(low_order)), AeadFailed,
                        "AEAD encryption or decryption failed");
  }
}

TEST(PubkeyHex, FormOnly) {
  const std::string key = kRfcPublic;
  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(" " + upper + "\n"));
  // The parser trims and accepts upper case, and hands back bytes, so both spellings of a key
  // compare equal after parsing.
  EXPECT_EQ(hex_of(*parse_ed25519_pubkey_hex(" " + upper + "\n")), key);
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(std::string(64, '0')));  // not a usable point, but the form holds
  // In turn: 63 characters, 65, 64 with one that is not a hex digit, and none. The third has the
  // right length, so only the alphabet check can refuse it. Failure is an empty result, not an
  // exception.
  for (const std::string& bad : {key.substr(1), key + "0", key.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(is_valid_ed25519_pubkey_hex(bad)) << bad;
    EXPECT_FALSE(parse_ed25519_pubkey_hex(bad)) << bad;
  }
}

TEST(CryptoError, DisplayAndDiagnosticForms) {
  const struct {
    CryptoError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {CryptoError::key("bad \"x\""), "key generation or parsing failed: bad \"x\"", R"(KeyError("bad \"x\""))"},
      {CryptoError::invalid_signature(), "invalid signature", "InvalidSignature"},
      {CryptoError::spake2("m"), "SPAKE2 authentication failed: m", R"(Spake2Failed("m"))"},
      {CryptoError::aead(), "AEAD encryption or decryption failed", "AeadFailed"},
      {CryptoError::tofu_mismatch("ab", "abcd"), "TOFU fingerprint mismatch: expected ab, got abcd",
       R"(TofuMismatch { expected: "ab", actual: "abcd" })"},
      {CryptoError::tls("t"), "TLS configuration error: t", R"(TlsError("t"))"},
      {CryptoError::rate_limited(30), "authentication rate limited: locked for 30s",
       "RateLimited { retry_after_secs: 30 }"},
  };
  for (const auto& c : cases) {
    // what() shows the message as given, while debug() puts it in quotes and escapes the quotes
    // inside it. Kinds without data, such as InvalidSignature, print just their name.
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace quarrin::peer::crypto
