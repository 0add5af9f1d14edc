// Signalling envelopes, versions 1 and 2: the independent implementation's bytes, both directions
// of version 2 with the hub's side, and the refusals (wrong key, short or cut envelopes, a reply
// bound to another request, unusable hub keys).
#include <gtest/gtest.h>

#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::golden;
using testing::hex_of;
using testing::text_of;
using testing::unhex;
using testing::unhex_array;

using testing::kAead;

// The hub of the first golden case. The tests open every case with it, so all cases in the golden
// data must be sealed to this one hub.
IdentityKeypair hub_identity() {
  return IdentityKeypair::from_ed25519_seed(unhex_array<32>(golden()["envelopes"][0]["hub_seed"].get<std::string>()));
}

TEST(Envelopes, MatchTheIndependentImplementation) {
  const auto hub = hub_identity();
  for (const auto& c : golden()["envelopes"]) {
    const std::string key_text = c["key_text"], extra = c["extra"];
    const auto message = unhex(c["message"].get<std::string>());
    // Version 1: sealed here with the same nonce gives the same bytes; theirs opens here.
    EXPECT_EQ(hex_of(FixedRandomness::seal_v1(message, key_text, as_bytes(extra),
                                              unhex_array<12>(c["nonce_v1"].get<std::string>()))),
              c["v1"].get<std::string>());
    // The other direction: an envelope made by the independent implementation opens with the same
    // key text and extra bytes.
    EXPECT_EQ(open_signaling_envelope(unhex(c["v1"].get<std::string>()), key_text, as_bytes(extra)), message);

    // Version 2 request, its reply key, and the hub's reply.
    const SealedV2Request req =
        FixedRandomness::seal_v2(message, key_text, as_bytes(extra), unhex_array<32>(c["ephemeral"].get<std::string>()),
                                 unhex_array<12>(c["nonce_v2"].get<std::string>()));
    // Digest and reply key are compared as well as the envelope, so a mismatch shows which step of
    // the derivation differs.
    EXPECT_EQ(hex_of(req.envelope), c["v2"].get<std::string>());
    EXPECT_EQ(hex_of(req.reply_key.request_digest), c["request_digest"].get<std::string>());
    EXPECT_EQ(hex_of(req.reply_key.s2c_key.span()), c["s2c"].get<std::string>());
    const auto reply_message = unhex(c["reply_message"].get<std::string>());
    // The client's reply key, derived while sealing, opens the reply that the independent
    // implementation made.
    EXPECT_EQ(req.reply_key.open_reply(unhex(c["reply"].get<std::string>())), reply_message);

    // Now the hub's side: it gets its reply key from the envelope and its own identity alone.
    const OpenedV2Request opened = open_signaling_request_v2(req.envelope, hub, as_bytes(extra));
    EXPECT_EQ(opened.message, message);
    // Equal reply bytes show that the hub's key and digest match those of the client, which opened
    // this same reply above.
    EXPECT_EQ(hex_of(FixedRandomness::seal_reply_v2(reply_message, opened.reply_key,
                                                    unhex_array<12>(c["nonce_reply"].get<std::string>()))),
              c["reply"].get<std::string>());
  }
}

TEST(EnvelopeV1, KeyTextFormAndAccessKey) {
  const std::string key = hub_identity().public_key_hex();
  std::string upper = key;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto env = seal_signaling_envelope(as_bytes("msg"), key, as_bytes("ak"));
  // One version byte, a 12-byte nonce, three bytes of text and a 16-byte tag: 32 in all.
  EXPECT_EQ(env.size(), 1 + 12 + 3 + 16u);
  EXPECT_EQ(env[0], 0x01);
  // Letter case and surrounding space of the key text do not matter; the access key does.
  EXPECT_EQ(text_of(open_signaling_envelope(env, " \t" + upper + "\n", as_bytes("ak"))), "msg");
  // Leaving the access key out fails just like giving a wrong one.
  EXPECT_CRYPTO_ERROR(open_signaling_envelope(env, key), AeadFailed, kAead);
  EXPECT_CRYPTO_ERROR(open_signaling_envelope(env, key, as_bytes("ak2")), AeadFailed, kAead);
  // Dropping the first digit and adding one at the end keeps 64 characters, so the key differs in
  // value and not in length.
  EXPECT_CRYPTO_ERROR(open_signaling_envelope(env, key.substr(1) + "0", as_bytes("ak")), AeadFailed, kAead);

  // The cipher object seals and opens like the free functions.
  const auto cipher = SignalingEnvelopeCipher::create(upper, as_bytes("ak"));
  // Made from the upper-case key, the cipher opens what was sealed with the lower-case one; the
  // next check goes the other way.
  EXPECT_EQ(text_of(cipher.open(env)), "msg");
  EXPECT_EQ(text_of(open_signaling_envelope(cipher.seal(as_bytes("again")), key, as_bytes("ak"))), "again");
  // Two seals of one message differ (fresh nonces).
  EXPECT_NE(cipher.seal(as_bytes("msg")), cipher.seal(as_bytes("msg")));
}

TEST(EnvelopeV1, ShortCutOrForeignEnvelopesAreRefused) {
  const std::string key = hub_identity().public_key_hex();
  const auto empty = seal_signaling_envelope({}, key);
  // The smallest valid envelope: 1 + 12 + 0 + 16 bytes. It opens to an empty message, so an empty
  // result is not a failure.
  ASSERT_EQ(empty.size(), 29u);
  EXPECT_TRUE(open_signaling_envelope(empty, key).empty());
  const auto env = seal_signaling_envelope(as_bytes("hello"), key);
  auto v2_marked = env;
  // Only the version byte changes, so this envelope has a valid length and body.
  v2_marked[0] = 0x02;
  auto flipped = env;
  // The ciphertext starts at index 13, so this flips one bit in its second byte.
  flipped[14] ^= 0x01;
  // In order: one byte under the minimum, nothing at all, a cut tag, the wrong version, a changed
  // ciphertext.
  for (const auto& bad : {std::vector<std::uint8_t>(empty.begin(), empty.end() - 1), std::vector<std::uint8_t>{},
                          std::vector<std::uint8_t>(env.begin(), env.end() - 1), v2_marked, flipped}) {
    // Each kind of damage must give the same error and text, so a caller cannot tell them apart.
    EXPECT_CRYPTO_ERROR(open_signaling_envelope(bad, key), AeadFailed, kAead);
  }
}

TEST(EnvelopeV2, RequestsAndRepliesBetweenClientAndHub) {
  const auto hub = hub_identity();
  std::string upper = hub.public_key_hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An upper-case key with spaces around it must reach the same hub as the plain form used for the
  // second request.
  const SealedV2Request first = seal_signaling_envelope_v2(as_bytes("claim"), " " + upper + " ", as_bytes("ak"));
  const SealedV2Request second = seal_signaling_envelope_v2(as_bytes("claim"), hub.public_key_hex(), as_bytes("ak"));
  // Fresh ephemeral keys and nonces: different envelopes, digests and reply keys.
  EXPECT_NE(std::vector<std::uint8_t>(first.envelope.begin() + 1, first.envelope.begin() + 33),
            std::vector<std::uint8_t>(second.envelope.begin() + 1, second.envelope.begin() + 33));
  EXPECT_NE(first.envelope, second.envelope);
  EXPECT_NE(first.reply_key.request_digest, second.reply_key.request_digest);
  // Version byte, 32-byte ephemeral key, 12-byte nonce, five bytes of "claim" and a 16-byte tag:
  // 66.
  EXPECT_EQ(first.envelope.size(), 1 + 32 + 12 + 5 + 16u);

  const OpenedV2Request at_hub = open_signaling_request_v2(first.envelope, hub, as_bytes("ak"));
  EXPECT_EQ(text_of(at_hub.message), "claim");
  // Both sides work out the digest for themselves, and replies open only if they agree.
  EXPECT_EQ(at_hub.reply_key.request_digest, first.reply_key.request_digest);
  const auto reply = seal_signaling_reply_v2(as_bytes("matched"), at_hub.reply_key);
  EXPECT_EQ(text_of(first.reply_key.open_reply(reply)), "matched");
  // An authentic reply to another request does not open: it is bound to its request's digest.
  EXPECT_CRYPTO_ERROR(second.reply_key.open_reply(reply), AeadFailed, kAead);
  // The right key with the wrong digest. The check above changed both, so this one shows that the
  // digest alone is enough to refuse a reply.
  SignalingV2ReplyKey other_digest{first.reply_key.s2c_key, second.reply_key.request_digest};
  EXPECT_CRYPTO_ERROR(other_digest.open_reply(reply), AeadFailed, kAead);
  // Cut, short and version-1 replies.
  auto v1_marked = reply;
  // Marks a version 2 reply as version 1, with nothing else altered.
  v1_marked[0] = 0x01;
  for (const auto& bad : {std::vector<std::uint8_t>(reply.begin(), reply.begin() + 28), v1_marked,
                          std::vector<std::uint8_t>(reply.begin(), reply.end() - 1)}) {
    EXPECT_CRYPTO_ERROR(first.reply_key.open_reply(bad), AeadFailed, kAead);
  }
  // The hub refuses a request sealed with another access key, or to another hub.
  EXPECT_CRYPTO_ERROR(open_signaling_request_v2(first.envelope, hub, {}), AeadFailed, kAead);
  // A freshly generated identity stands for a hub that the request was not sealed to.
  EXPECT_CRYPTO_ERROR(open_signaling_request_v2(first.envelope, IdentityKeypair::generate(), as_bytes("ak")),
                      AeadFailed, kAead);
}

TEST(EnvelopeV2, UnusableHubKeysAreRefusedBeforeSealing) {
  const std::string key = hub_identity().public_key_hex();
  // Each row gets one check further than the one before where it can: 63 and 65 characters fail on
  // length, 64 letters "g" pass that and fail as hex, and the last two fail as curve points.
  const struct {
    std::string key_text;
    const char* display;
  } cases[] = {
      {key.substr(1), "key generation or parsing failed: v2 envelope requires 64-hex Ed25519 server public key"},
      {key + "0", "key generation or parsing failed: v2 envelope requires 64-hex Ed25519 server public key"},
      {std::string(64, 'g'), "key generation or parsing failed: invalid hex pubkey"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "key generation or parsing failed: rejected small-order Ed25519 public key"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "key generation or parsing failed: invalid Ed25519 public key point"},
  };
  for (const auto& c : cases) {
    // The full message is compared, so rewording an error in the library breaks this test.
    EXPECT_CRYPTO_ERROR(seal_signaling_envelope_v2(as_bytes("m"), c.key_text), KeyError, c.display);
  }
}

TEST(E2eeCipher, SealsWithFreshNoncesAndBindsTheAssociatedData) {
  const auto key = unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const E2eeCipher cipher(key);
  const auto sealed = cipher.encrypt(as_bytes("bundle"), as_bytes("tag"));
  // Six bytes of text plus a 12-byte nonce and a 16-byte tag. Unlike the signalling envelopes
  // there is no version byte.
  EXPECT_EQ(sealed.size(), 6 + 28u);
  EXPECT_NE(sealed, cipher.encrypt(as_bytes("bundle"), as_bytes("tag")));
  EXPECT_EQ(text_of(cipher.decrypt(sealed, as_bytes("tag"))), "bundle");
  // One changed letter in the associated data is enough to refuse an untouched ciphertext.
  EXPECT_CRYPTO_ERROR(cipher.decrypt(sealed, as_bytes("tah")), AeadFailed, kAead);
  // 27 bytes is one short of nonce plus tag, so the length alone rules it out.
  EXPECT_CRYPTO_ERROR(cipher.decrypt(ByteView(sealed).first(27), as_bytes("tag")), AeadFailed, kAead);
  // Empty text with empty associated data is valid and must survive the round trip.
  EXPECT_TRUE(cipher.decrypt(cipher.encrypt({}, {}), {}).empty());
}

}  // namespace
}  // namespace quarrin::peer::crypto
