// Signed hub manifests: one signed by the independent implementation is accepted, and every
// refusal comes with its text.
#include <gtest/gtest.h>

#include "manifest_payload.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/manifest.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::golden;
using testing::unhex_array;

// Lies between the default issued_at (2025-06-01) and expires_at (2026-06-01), so an unchanged
// payload is current at this time.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

using testing::key_error;

const IdentityKeypair& root() {
  // The fixed seed gives the same root key in each run, and the static keeps one identity for all
  // tests, so signer and trusted root match.
  static const auto id = IdentityKeypair::from_ed25519_seed(
      unhex_array<32>("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"));
  return id;
}

std::string node(std::string_view id, std::string_view relay = "h:28417") {
  // Values go into the JSON text without escaping, so an id or relay must not contain a quote or a
  // backslash. Spaces are kept, which the trimming cases depend on.
  return R"({"id":")" + std::string(id) + R"(","region":"eu","label_zh":"欧洲","label_en":"Europe",)" +
         R"("signal_addr":"h:28416","relay_addr":")" + std::string(relay) + R"(","priority":1})";
}

// A payload with one field replaced: `fields` is spliced in after the defaults it overrides.
std::string payload(std::string_view overrides = {}, std::string_view nodes = {}) {
  // Empty `nodes` selects the default node. To get an empty array a caller passes one space, which
  // counts as text here and is plain whitespace to JSON, giving "nodes":[ ].
  std::string p = R"({"schema_version":1,"seq":5,"issued_at":"2025-06-01T00:00:00Z",)"
                  R"("expires_at":"2026-06-01T00:00:00Z","cluster_pubkey_hex":")" +
                  std::string(64, 'a') + R"(","nodes":[)" + (nodes.empty() ? node("n1") : std::string(nodes)) + "]";
  // The text is appended as further fields, so it suits keys the defaults do not write, such as
  // previous_cluster_pubkey_hex.
  if (!overrides.empty()) p += "," + std::string(overrides);
  return p + "}";
}

SignedHubManifest signed_by(const IdentityKeypair& key, const std::string& payload_json) {
  // Signs whatever text it gets, JSON or not. Malformed payloads therefore carry a good signature
  // and reach the payload checks, instead of stopping at the signature.
  return {payload_json, to_hex(key.sign(canonical_manifest_signing_bytes(payload_json))), "root-1"};
}

// The JSON reader refuses repeated keys: overriding a default means writing it once. These build
// payloads with one default changed.
std::string with(std::string_view key, std::string_view value) {
  std::string p = payload();
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = p.find(needle);
  // EXPECT rather than ASSERT because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_NE(at, std::string::npos) << key;
  const auto start = at + needle.size();
  auto end = start;
  // A string value runs through its closing quote, another value up to the next comma or brace, so
  // `value` must bring its own quotes when it is a string. For schema_version the needle starts at
  // 1 and is 17 long, so start is 18 and end 19: the single digit is replaced. Arrays and objects
  // are not handled.
  if (p[start] == '"') {
    end = p.find('"', start + 1) + 1;
  } else {
    while (p[end] != ',' && p[end] != '}') ++end;
  }
  return p.replace(start, end - start, value);
}

TEST(HubManifest, AcceptsOneSignedByTheIndependentImplementation) {
  const auto& m = golden()["manifest"];
  // The payload is taken from the golden file as a string and passed on untouched. Parsing and
  // writing it again could change its bytes and so break the signature.
  const SignedHubManifest signed_manifest{m["payload_json"], m["signature_hex"], "root"};
  const HubBootstrapManifest got =
      verify_signed_hub_manifest(signed_manifest, m["root_key"].get<std::string>(), 1, kNow);
  EXPECT_EQ(got.schema_version, 1);
  EXPECT_EQ(got.seq, 7u);
  ASSERT_EQ(got.nodes.size(), 1u);
  EXPECT_EQ(got.nodes[0].label_zh, "欧洲");
  EXPECT_EQ(got.nodes[0].relay_addr, "hub.example:28417");
  // A node may leave out wss_url; it then reads as unset, not as an empty string.
  EXPECT_FALSE(got.nodes[0].wss_url);
  EXPECT_EQ(got.realm_id, "r1");
}

TEST(HubManifest, RefusalsCarryTheirTexts) {
  const auto other = IdentityKeypair::from_ed25519_seed(
      unhex_array<32>("0000000000000000000000000000000000000000000000000000000000000001"));
  const std::string good = payload();
  const auto good_signed = signed_by(root(), good);
  auto respaced = good_signed;
  respaced.payload_json.insert(1, " ");  // the same JSON, other bytes
  auto short_sig = good_signed;
  // 126 hex digits are 63 bytes, one short of an Ed25519 signature. Removing a single digit below
  // leaves 127, which is no whole number of bytes. Both must surface as an invalid signature, not
  // as a hex error.
  short_sig.signature_hex.resize(126);
  auto odd_sig = good_signed;
  odd_sig.signature_hex.pop_back();

  struct Case {
    const char* what;
    SignedHubManifest manifest;
    std::uint64_t min_seq;
    std::int64_t now;
    // A null pointer marks a payload JSON failure, where just the fixed start of the text is
    // compared because the rest comes from the JSON reader.
    const char* display;  // empty: accepted
  };
  // The same second as the default expires_at. A manifest is already expired at that second, so
  // the last one in which it is accepted is 1780271999.
  const std::int64_t expires = 1780272000;  // 2026-06-01T00:00:00Z
  // The minimum seq is inclusive: 5 passes against 5 and fails against 6. issued_at is compared
  // with expires_at but not with the clock, so a manifest from the future is accepted. One
  // unusable node refuses the whole manifest even when another is good. Node ids are compared
  // trimmed and case-sensitively, and the error quotes the id as written.
  const Case cases[] = {
      {"good", good_signed, 5, kNow, ""},
      {"seq equal to the minimum", good_signed, 5, kNow, ""},
      {"issued in the future", good_signed, 1, 1700000000, ""},
      {"signature padded with space", {good, "  " + good_signed.signature_hex + "\n", ""}, 1, kNow, ""},
      {"other signer", signed_by(other, good), 1, kNow, "invalid signature"},
      {"one space more", respaced, 1, kNow, "invalid signature"},
      {"short signature", short_sig, 1, kNow, "invalid signature"},
      {"odd signature hex", odd_sig, 1, kNow, "invalid signature"},
      {"rollback", good_signed, 6, kNow, "manifest rollback rejected: seq 5 < min_seq 6"},
      {"expired", good_signed, 1, expires + 1, "manifest expired"},
      {"expires now", good_signed, 1, expires, "manifest expired"},
      {"schema 2", signed_by(root(), with("schema_version", "2")), 1, kNow, "unsupported manifest schema_version 2"},
      {"window empty", signed_by(root(), with("expires_at", R"("2025-06-01T00:00:00Z")")), 1, kNow,
       "manifest expires_at must be strictly after issued_at"},
      // 08:00 at +08:00 is midnight UTC: the same second as issued_at.
      {"offset compared in UTC", signed_by(root(), with("expires_at", R"("2025-06-01T08:00:00.999+08:00")")), 1, kNow,
       "manifest expires_at must be strictly after issued_at"},
      {"offset one second later", signed_by(root(), with("expires_at", R"("2026-06-01T08:00:01+08:00")")), 1, expires,
       ""},
      {"bad issued_at", signed_by(root(), with("issued_at", R"("2025-13-01T00:00:00Z")")), 1, kNow,
       "invalid manifest issued_at: input is out of range"},
      {"bad expires_at", signed_by(root(), with("expires_at", R"("2026-06-01")")), 1, kNow,
       "invalid manifest expires_at: expected 'T' between date and time"},
      {"bad cluster key", signed_by(root(), with("cluster_pubkey_hex", R"("abc")")), 1, kNow,
       "invalid cluster_pubkey_hex in manifest"},
      {"bad previous key", signed_by(root(), payload(R"("previous_cluster_pubkey_hex":"zz")")), 1, kNow,
       "invalid previous_cluster_pubkey_hex in manifest"},
      {"good previous key",
       signed_by(root(), payload(R"("previous_cluster_pubkey_hex":")" + std::string(64, 'B') + "\"")), 1, kNow, ""},
      {"no nodes", signed_by(root(), payload({}, " ")), 1, kNow, "manifest must contain at least one valid node"},
      {"one node without relay", signed_by(root(), payload({}, node("n1") + "," + node("n2", " "))), 1, kNow,
       "manifest must contain at least one valid node"},
      {"ids equal once trimmed", signed_by(root(), payload({}, node("n1") + "," + node(" n1 "))), 1, kNow,
       "duplicate node id ' n1 ' in manifest"},
      {"ids differing in case", signed_by(root(), payload({}, node("n1") + "," + node("N1"))), 1, kNow, ""},
      {"not JSON", signed_by(root(), "{"), 1, kNow, nullptr},
      {"missing nodes", signed_by(root(), R"({"schema_version":1})"), 1, kNow, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const auto m = verify_signed_hub_manifest(c.manifest, root().public_key_hex(), c.min_seq, c.now);
      // A null display also fails here, because EXPECT_STREQ treats null and "" as different. A
      // manifest that should have been refused can't slip through as accepted.
      EXPECT_STREQ(c.display, "") << "accepted";
    } catch (const CryptoError& e) {
      // Null has to be handled first: building the string_view in the next branch from a null
      // pointer would be undefined.
      if (c.display == nullptr) {
        EXPECT_EQ(e.kind(), CryptoError::Kind::KeyError);
        // rfind with position 0 looks for a match at the very start and nowhere else, which makes
        // it a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind(key_error("invalid manifest payload JSON: "), 0), 0u) << e.what();
      } else if (std::string_view(c.display) == "invalid signature") {
        EXPECT_EQ(e.kind(), CryptoError::Kind::InvalidSignature);
      } else {
        EXPECT_EQ(std::string(e.what()), key_error(c.display));
      }
    }
  }
}

TEST(HubManifest, RootListOrder) {
  const auto manifest = signed_by(root(), payload());
  const std::string good = root().public_key_hex();
  const std::string other = IdentityKeypair::generate().public_key_hex();
  auto check = [&](std::vector<std::string> roots) {
    return verify_signed_hub_manifest_with_roots(manifest, roots, 1, kNow);
  };
  // An empty root list gets its own error, so a missing configuration isn't mistaken for a forged
  // manifest.
  EXPECT_CRYPTO_ERROR(check({}), KeyError, key_error("no trusted manifest root public keys"));
  // An unparsable root before the one that verifies does not matter; with none verifying, its
  // error is reported rather than a bad signature.
  EXPECT_NO_THROW(check({"not hex", other, " " + good + " "}));
  // The first root parses but does not verify, and the other two do not parse. The parse error
  // wins over the signature failure wherever it stands in the list.
  EXPECT_CRYPTO_ERROR(check({other, "not hex", std::string(63, 'a')}), KeyError,
                      key_error("expected 64-character hex Ed25519 public key"));
  EXPECT_CRYPTO_ERROR(check({other}), InvalidSignature, "invalid signature");
  // The first verifying root decides: a payload refused under it is refused, not retried.
  const auto expired = signed_by(root(), with("expires_at", R"("2025-07-01T00:00:00Z")"));
  // Expiry on 2025-07-01 is after issued_at but before kNow, so the validity window is well formed
  // and the clock check is what refuses it.
  EXPECT_CRYPTO_ERROR(verify_signed_hub_manifest_with_roots(expired, std::vector<std::string>{good, good}, 1, kNow),
                      KeyError, key_error("manifest expired"));
}

TEST(Rfc3339, WholeUtcSeconds) {
  // Lower-case t and z and a space as separator are accepted; a zone is required, its offset needs
  // the colon, and a decimal point needs a digit after it. Fractions round down, not towards zero:
  // 0.1 s before the epoch is -1. For the +08:00 case, 08:00 local is midnight UTC, 951868800.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29t12:30:45.123456789z", 951827445},
      {"2000-03-01 08:00:00+08:00", 951868800},
      {"1969-12-31T23:59:59.9Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second counts as the one before
      {"1999-02-29T00:00:00Z", std::nullopt},
      {"2000-01-01T24:00:00Z", std::nullopt},
      {"2000-01-01T00:00:00", std::nullopt},
      {"2000-01-01T00:00:00+0800", std::nullopt},
      {"2000-01-01T00:00:00.Z", std::nullopt},
      {"2000-01-01T00:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string reason;
    // -1 is a valid result, one second before the epoch, so failure is told by the empty optional
    // and not by a special number.
    EXPECT_EQ(detail::parse_rfc3339_unix_seconds(c.text, reason), c.seconds) << c.text;
    // The reason is filled exactly when no value comes back; a successful parse must leave it
    // empty.
    EXPECT_EQ(reason.empty(), c.seconds.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace quarrin::peer::crypto
