// Code-slot secrets and proofs: the input checks, the derivations against the independent
// implementation, bundles, slot-action signatures, the access-key MAC and the micro proof of work.
#include <gtest/gtest.h>

#include <thread>

#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/testing/files.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::golden;
using testing::hex_of;
using testing::text_of;
using testing::unhex;
using testing::unhex_array;

using testing::kAead;

using testing::key_error;

// Appends the whole of s each time, so a multi-byte UTF-8 character can be repeated intact; n
// counts copies, not bytes, and zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs the strict normalizer on spellings that must collapse to one code and on inputs it must
// refuse rather than repair. Every refusal carries the same text, so the message does not tell a
// wrong length from a wrong character.
TEST(SlotInputs, TemporaryCodes) {
  EXPECT_EQ(normalize_ephemeral_code_strict("AB3D9KX2").view(), "AB3D9KX2");
  EXPECT_EQ(normalize_ephemeral_code_strict(" ab3d-9kx2\t").view(), "AB3D9KX2");
  EXPECT_EQ(normalize_ephemeral_code_strict("a b-3 d\u30009k-x2").view(), "AB3D9KX2");
  // Lengths 7, 9 and 0 fail by count. "AB3D9KXé" has eight characters but one is not ASCII, and
  // the underscore is not dropped as a space or hyphen would be. The last entry holds a full valid
  // code, so it shows that a foreign trailing letter is not silently discarded.
  for (const char* bad : {"AB3D9KX", "AB3D9KX23", "", "AB3D9KXé", "AB3D_KX2", "AB3D9KX2\u0130"}) {
    EXPECT_CRYPTO_ERROR(normalize_ephemeral_code_strict(bad), KeyError,
                        key_error("temporary code must be exactly 8 alphanumeric characters"));
  }
}

TEST(SlotInputs, TemporaryPasswords) {
  // Only the ends are trimmed; the inner space is part of the password and must survive, since it
  // feeds the derivation.
  EXPECT_EQ(validate_ephemeral_password("  pass word ").view(), "pass word");
  EXPECT_EQ(validate_ephemeral_password(repeat("\U0001F600", 64)).size(), 256u);  // 64 four-byte characters
  // "  abc  " is seven characters as typed but three after trimming, so the minimum applies to the
  // trimmed text. The 65-character cases sit one past the maximum, once in one-byte and once in
  // four-byte characters. U+0085 shows that control characters beyond ASCII are refused too. The
  // \x7f literal is split because a hex escape would otherwise swallow the following "cd".
  const struct {
    std::string password;
    const char* text;
  } cases[] = {
      {"  abc  ", "temporary access password must be at least 4 characters"},
      {repeat("a", 65), "temporary access password must be at most 64 characters"},
      {repeat("\U0001F600", 65), "temporary access password must be at most 64 characters"},
      {"ab\tcd", "temporary access password cannot contain control characters"},
      {"ab\u0085cd", "temporary access password cannot contain control characters"},
      {"ab\x7f"
       "cd",
       "temporary access password cannot contain control characters"},
  };
  for (const auto& c : cases) EXPECT_CRYPTO_ERROR(validate_ephemeral_password(c.password), KeyError, key_error(c.text));
}

TEST(SlotInputs, UnattendedPasscodes) {
  // Eight characters after trimming, with one that differs: the shortest passcode that passes both
  // the length and the repetition check.
  EXPECT_EQ(validate_unattended_passcode(" aaaaaaab ").view(), "aaaaaaab");
  EXPECT_EQ(validate_unattended_passcode("tab\there!").view(), "tab\there!");  // control characters are fine here
  // The repeated "é" is the bytes C3 A9 over and over, so the repetition check has to compare
  // characters; a bytewise one would see two values and accept it. 300 ASCII characters pass the
  // byte limit and fail the character limit. The euro case is 341 × 3 + 2 = 1025 bytes, one too
  // many, and breaks both limits, so its text shows the order of the checks.
  const struct {
    std::string passcode;
    const char* text;
  } cases[] = {
      {"aaaaaaaa", "unattended passcode must not consist of a single repeated character"},
      {repeat("\u00e9", 9), "unattended passcode must not consist of a single repeated character"},
      {"abcdefg", "unattended passcode must be at least 8 characters"},
      {repeat("ab", 150), "unattended passcode must be at most 256 characters"},
      // 1025 bytes in 342 characters: the byte limit is checked first.
      {repeat("\u20ac", 341) + "ab", "unattended passcode must be at most 1024 UTF-8 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_CRYPTO_ERROR(validate_unattended_passcode(c.passcode), KeyError, key_error(c.text));
}

TEST(SlotSecrets, DerivationsMatchTheIndependentImplementation) {
  const auto& s = golden()["slots"];
  const std::string realm = s["realm"];
  // Both derivations return the same type, so one comparison serves codes and devices.
  // spake2_secret_hex and slot_pubkey_hex are already text and are compared directly; the binary
  // fields are encoded first.
  const auto expect_same = [](const BlindCodeSecrets& got, const nlohmann::json& want) {
    EXPECT_EQ(hex_of(got.lookup_tag), want["lookup_tag"].get<std::string>());
    EXPECT_EQ(hex_of(got.signal_aead_key.span()), want["signal_aead_key"].get<std::string>());
    EXPECT_EQ(got.spake2_secret_hex.view(), want["spake2_secret_hex"].get<std::string>());
    EXPECT_EQ(hex_of(got.slot_auth_seed.span()), want["slot_auth_seed"].get<std::string>());
    EXPECT_EQ(got.slot_pubkey_hex, want["slot_pubkey_hex"].get<std::string>());
  };
  const auto code = derive_blind_code_secrets_with_password(s["code"]["code"].get<std::string>(),
                                                            s["code"]["password"].get<std::string>(), realm);
  expect_same(code, s["code"]);
  // entered_secret keeps the normalized code, not the spelling that was passed in. This literal
  // and the ones further down must stay in step with the golden entry.
  EXPECT_EQ(code.entered_secret.view(), "AB3D9KX2");
  const auto unattended = derive_unattended_slot_secrets(s["unattended"]["device_id"].get<std::string>(),
                                                         s["unattended"]["passcode"].get<std::string>(), realm);
  expect_same(unattended, s["unattended"]);
  EXPECT_EQ(unattended.entered_secret.view(), "unattended-passcode");
  // The direct derivation takes no realm, so its secret depends on the code and the password
  // alone.
  EXPECT_EQ(derive_direct_ephemeral_spake2_secret(s["direct"]["code"].get<std::string>(),
                                                  s["direct"]["password"].get<std::string>())
                .view(),
            s["direct"]["secret_hex"].get<std::string>());

  // The realm's letter case and space do not matter; its text does, and so does the code.
  const std::string lower_realm = quarrin::text::ascii_lower(quarrin::text::trim(realm));
  // Starts from the normalized code and password and a trimmed, lower-case realm. Equal results
  // prove that normalization happens before hashing, so two peers that type the same secret
  // differently still meet in one slot.
  const auto same = derive_blind_code_secrets_with_password("AB3D9KX2", "pass word", lower_realm);
  EXPECT_EQ(same.lookup_tag, code.lookup_tag);
  EXPECT_EQ(same.spake2_secret_hex, code.spake2_secret_hex);
  EXPECT_EQ(same.slot_pubkey_hex, code.slot_pubkey_hex);
  // One character is added to the realm here and one character of the code changes below, so a
  // difference in the results can have only that cause.
  const auto other_realm = derive_blind_code_secrets_with_password("AB3D9KX2", "pass word", lower_realm + "x");
  const auto other_code = derive_blind_code_secrets_with_password("AB3D9KX3", "pass word", lower_realm);
  // Iterating over pointers avoids copying the secrets into the loop variable.
  for (const auto* other : {&other_realm, &other_code}) {
    EXPECT_NE(other->lookup_tag, code.lookup_tag);
    EXPECT_NE(other->signal_aead_key, code.signal_aead_key);
    EXPECT_NE(other->spake2_secret_hex, code.spake2_secret_hex);
  }
}

TEST(SlotSecrets, RealmsAndBadInputsAreCheckedBeforeTheMemoryHardStep) {
  // An empty realm is allowed for codes (the slot is then named by the code alone), not for devices.
  EXPECT_NO_THROW(derive_blind_code_secrets_with_password("AB3D9KX2", "pass word", "  "));
  // The realm trims to nothing. The passcode is valid, so the refusal can come only from the
  // realm.
  EXPECT_CRYPTO_ERROR(derive_unattended_slot_secrets("123456789", "good passcode", " \t"), KeyError,
                      key_error("server public key hex must not be empty"));
  // A stop already requested does not hide an input error, and ends a good input before Argon2.
  std::stop_source stopped;
  // Requested before the calls below, so what each one throws depends only on whether it checks
  // its input or the stop first.
  stopped.request_stop();
  EXPECT_CRYPTO_ERROR(derive_blind_code_secrets_with_password("AB3D", "pass word", "r", stopped.get_token()), KeyError,
                      key_error("temporary code must be exactly 8 alphanumeric characters"));
  EXPECT_CRYPTO_ERROR(derive_unattended_slot_secrets("123456789", "short", "r", stopped.get_token()), KeyError,
                      key_error("unattended passcode must be at least 8 characters"));
  // The same stop with valid input: nothing is left to report but the cancellation. Moving the
  // stop check ahead of validation would keep these two passing and break the two above.
  EXPECT_THROW(derive_blind_code_secrets_with_password("AB3D9KX2", "pass word", "r", stopped.get_token()),
               OperationCancelled);
  EXPECT_THROW(derive_unattended_slot_secrets("123456789", "good passcode", "r", stopped.get_token()),
               OperationCancelled);
}

TEST(SlotSecrets, BundlesOpenOnlyWithTheSameSecrets) {
  const auto& s = golden()["slots"];
  const auto code = derive_blind_code_secrets_with_password(
      s["code"]["code"].get<std::string>(), s["code"]["password"].get<std::string>(), s["realm"].get<std::string>());
  const auto& b = s["bundle"];
  const auto plaintext = unhex(b["plaintext"].get<std::string>());
  const std::string theirs = b["sealed"];
  // Sealing under the golden nonce is deterministic, so the text can be compared exactly; the
  // public encrypt call can only be tested by a round trip.
  EXPECT_EQ(FixedRandomness::seal_bundle(code, plaintext, unhex_array<12>(b["nonce"].get<std::string>())), theirs);
  EXPECT_EQ(code.decrypt_signal_bundle(theirs), plaintext);
  EXPECT_EQ(code.decrypt_signal_bundle(" " + theirs + "\n"), plaintext);

  const std::string ours = code.encrypt_signal_bundle(plaintext);
  // A new nonce for every seal makes two bundles of the same plaintext differ. Equal output would
  // mean a nonce used twice under one key.
  EXPECT_NE(ours, code.encrypt_signal_bundle(plaintext));
  EXPECT_EQ(code.decrypt_signal_bundle(ours), plaintext);

  // Another lookup tag (the associated data), another key, missing padding, cut or short input.
  BlindCodeSecrets other_tag = code;
  // Flipping a single bit in a copy leaves the original secrets usable for the rest of the test.
  other_tag.lookup_tag[0] ^= 1;
  BlindCodeSecrets other_key = code;
  other_key.signal_aead_key[0] ^= 1;
  EXPECT_CRYPTO_ERROR(other_tag.decrypt_signal_bundle(theirs), AeadFailed, kAead);
  EXPECT_CRYPTO_ERROR(other_key.decrypt_signal_bundle(theirs), AeadFailed, kAead);
  // One byte of plaintext is chosen for its padding: 12 of nonce, 1 of text and 16 of tag make 29,
  // which leaves two bytes over after nine groups of three.
  std::string unpadded = code.encrypt_signal_bundle(as_bytes("x"));  // 29 bytes: one "=" of padding
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  const auto raw = *from_base64(theirs);
  // 27 bytes is one short of a nonce and a tag. Bad base64, short input and a failed tag all give
  // the same error, so callers cannot tell them apart.
  for (const std::string& bad : {unpadded, to_base64(ByteView(raw).first(27)), std::string("not base64!")}) {
    EXPECT_CRYPTO_ERROR(code.decrypt_signal_bundle(bad), AeadFailed, kAead);
  }
  // 28 bytes: an empty bundle.
  EXPECT_TRUE(code.decrypt_signal_bundle(code.encrypt_signal_bundle({})).empty());
  // 12 + 0 + 16 = 28, the smallest bundle that can open; the length check must therefore refuse
  // below 28, not at 28.
  EXPECT_EQ(from_base64(code.encrypt_signal_bundle({}))->size(), 28u);
}

TEST(SlotProofs, SlotActionSignatures) {
  const auto& s = golden()["slots"];
  const auto code = derive_blind_code_secrets_with_password(
      s["code"]["code"].get<std::string>(), s["code"]["password"].get<std::string>(), s["realm"].get<std::string>());
  const auto& c = s["claim_signature"];
  const auto payload = unhex(c["payload"].get<std::string>());
  const std::uint64_t ts = c["timestamp"];
  const std::string sig = code.sign_slot_action("claim", ts, payload);
  // Ed25519 signatures are deterministic, so equality with the golden value is a fair test.
  EXPECT_EQ(sig, c["signature"].get<std::string>());

  const auto slot_key = *parse_ed25519_pubkey_hex(code.slot_pubkey_hex);
  const std::string tag = hex_of(code.lookup_tag);
  std::string upper_tag = tag;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (auto& ch : upper_tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The builder trims and lower-cases the tag. Without that, signer and verifier would hash
  // different bytes for the same slot.
  EXPECT_EQ(build_slot_action_signing_bytes("claim", " " + upper_tag + " ", ts, payload),
            build_slot_action_signing_bytes("claim", tag, ts, payload));
  EXPECT_TRUE(verify_slot_action_signature(slot_key, "claim", upper_tag, ts, payload, sig));
  auto changed = payload;
  // Needs a payload of at least four bytes.
  changed[3] ^= 1;
  EXPECT_NE(code.sign_slot_action("claim", ts + 1, payload), sig);
  EXPECT_NE(code.sign_slot_action("claim", ts, changed), sig);
  // Each call changes one thing from the accepted one: time, payload, action, and last the
  // signature text, cut by two characters. A malformed signature yields false, not an exception.
  EXPECT_FALSE(verify_slot_action_signature(slot_key, "claim", tag, ts + 1, payload, sig));
  EXPECT_FALSE(verify_slot_action_signature(slot_key, "claim", tag, ts, changed, sig));
  EXPECT_FALSE(verify_slot_action_signature(slot_key, "release", tag, ts, payload, sig));
  EXPECT_FALSE(verify_slot_action_signature(slot_key, "claim", tag, ts, payload, sig.substr(2)));

  // The layout: prefix, action, ':', tag, ':', big-endian seconds, ':', BLAKE3 of the payload.
  const auto bytes = build_slot_action_signing_bytes("claim", tag, 0x0102030405060708ull, payload);
  // The sum is 133 bytes; the tag takes 64 because it is signed as hex text. This has to be an
  // ASSERT, since the slices below assume that size.
  ASSERT_EQ(bytes.size(), 21 + 5 + 1 + 64 + 1 + 8 + 1 + 32u);
  // The time starts at offset 92. Its eight bytes all differ, so a swapped byte order or a shifted
  // field would show.
  EXPECT_EQ(hex_of(ByteView(bytes).subspan(21 + 5 + 1 + 64 + 1, 8)), "0102030405060708");
  EXPECT_EQ(hex_of(ByteView(bytes).last(32)), hex_of(blake3_256(payload)));

  const auto& h = s["access_key_hmac"];
  // Key and message are used as the text's raw bytes, without hex decoding.
  EXPECT_EQ(compute_access_key_hmac(as_bytes(h["key"].get<std::string>()), as_bytes(h["message"].get<std::string>())),
            h["mac"].get<std::string>());
}

TEST(MicroPow, LeadingZeroBits) {
  Digest32 d{};
  // With no set bit anywhere the count must stop at the digest's full width.
  EXPECT_EQ(leading_zero_bits(d), 256u);
  d[2] = 0x1f;
  // Two zero bytes give 16, and 0x1f is 00011111, which adds 3.
  EXPECT_EQ(leading_zero_bits(d), 19u);
  d[0] = 0x80;
  EXPECT_EQ(leading_zero_bits(d), 0u);
  d[0] = 0x01;
  // Byte 0 alone decides once it is non-zero; the 0x1f still in byte 2 must not add to the count.
  EXPECT_EQ(leading_zero_bits(d), 7u);
}

TEST(MicroPow, FindsTheLowestNonceOnAnyNumberOfThreads) {
  const std::atomic<bool> never{false};
  for (const auto& p : golden()["pow"]) {
    const auto challenge = unhex(p["challenge"].get<std::string>());
    const unsigned bits = p["bits"];
    const std::uint64_t expected = p["nonce"];
    // With several threads a higher nonce may turn up first, so the solver has to finish the lower
    // candidates before it answers. One and three threads must therefore agree.
    for (unsigned threads : {1u, 3u}) {
      const auto nonce = solve_micro_pow_cancellable(challenge, bits, never, std::chrono::minutes(10), {threads});
      ASSERT_TRUE(nonce) << bits;
      EXPECT_EQ(*nonce, expected) << bits << " bits on " << threads << " threads";
    }
    EXPECT_TRUE(verify_micro_pow(challenge, bits, expected));
    // Holds because no golden digest has eight bits to spare; a regenerated entry could by chance,
    // about once in 256.
    EXPECT_FALSE(verify_micro_pow(challenge, bits + 8, expected));
  }
}

TEST(MicroPow, RefusesBadArgumentsAtOnce) {
  const std::atomic<bool> never{false};
  const auto hour = std::chrono::hours(1);
  // Zero bits ask for no work, so nonce 0 is the answer, even for the empty challenge below. The
  // result is an optional: nonce 0 is a success, and only an absent value is a refusal.
  EXPECT_EQ(solve_micro_pow_cancellable(as_bytes("c"), 0, never, hour), 0u);
  EXPECT_EQ(solve_micro_pow_cancellable({}, 0, never, hour), 0u);
  EXPECT_FALSE(solve_micro_pow_cancellable({}, 8, never, hour));
  // 129 bytes is one past the accepted length; the last line of this test solves with 128.
  EXPECT_FALSE(solve_micro_pow_cancellable(std::vector<std::uint8_t>(129, 1), 8, never, hour));
  // One bit past the 24 used in the next test. Without the limit, an hour would be ample for the
  // roughly 2^25 tries this needs, and a nonce would come back.
  EXPECT_FALSE(solve_micro_pow_cancellable(as_bytes("c"), 25, never, hour));
  EXPECT_TRUE(solve_micro_pow_cancellable(std::vector<std::uint8_t>(128, 1), 4, never, hour));
}

// "stop-1" has no 24-bit nonce below 27,385,372: a search stopped long before finds nothing.
TEST(MicroPow, AStopEndsTheSearchWithinOneCheckInterval) {
  const ByteView challenge = as_bytes("stop-1");
  constexpr std::uint64_t kLowest = 27385372;
  constexpr unsigned kThreads = 3;
  // Confirms that this nonce does solve the puzzle, so the digest still matches the constant. It
  // does not search the nonces below it.
  ASSERT_GE(leading_zero_bits(micro_pow_digest(challenge, kLowest)), 24u);

  // Set before the start: each thread finishes at most its first interval.
  {
    std::atomic<bool> cancel{true};
    std::atomic<std::uint64_t> attempts{0};
    EXPECT_FALSE(solve_micro_pow_cancellable(challenge, 24, cancel, std::chrono::hours(1), {kThreads, &attempts}));
    // Threads look at the flag only between intervals, so the bound is one interval for each of
    // the three.
    EXPECT_LE(attempts.load(), kThreads * kMicroPowCheckInterval);
  }
  // Set while it runs.
  {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> attempts{0};
    // Starts with a value so that the later check proves the search stored an empty result. It is
    // read only after the join, which also makes the unsynchronized write visible.
    std::optional<std::uint64_t> result{1};
    std::thread search([&] {
      result = solve_micro_pow_cancellable(challenge, 24, cancel, std::chrono::hours(1), {kThreads, &attempts});
    });
    // Waits for real progress, so that the stop hits a running search and not one that is still
    // starting.
    ASSERT_TRUE(quarrin::testing::eventually([&] { return attempts.load() >= 20 * kMicroPowCheckInterval; }));
    cancel = true;
    // Read after the flag is set. Reading it first would charge attempts made before the stop to
    // the allowance below.
    const std::uint64_t at_stop = attempts.load();
    search.join();
    // Guards the next check: had the search been able to reach kLowest, a found nonce would be a
    // correct result and would say nothing about stopping.
    ASSERT_LT(at_stop + kThreads * kMicroPowCheckInterval, kLowest);
    EXPECT_FALSE(result);
    EXPECT_LE(attempts.load() - at_stop, kThreads * kMicroPowCheckInterval);
  }
  // A spent time budget ends it the same way.
  {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> attempts{0};
    // With a budget of zero the deadline has passed at the start, while the cancel flag stays
    // false, so only the clock can end this search.
    EXPECT_FALSE(solve_micro_pow_cancellable(challenge, 24, cancel, std::chrono::seconds(0), {kThreads, &attempts}));
    EXPECT_LE(attempts.load(), kThreads * kMicroPowCheckInterval);
  }
}

}  // namespace
}  // namespace quarrin::peer::crypto
