// SPAKE2: both roles against the independent implementation's transcripts, live exchanges with
// right and wrong passwords, and the refusals of malformed messages and MACs.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/spake2.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::golden;
using testing::hex_of;
using testing::unhex;
using testing::unhex_array;

// Both ends of one finished exchange: a comes from the state started with false, b from the one
// started with true.
struct Pair {
  Spake2Session a;
  Spake2Session b;
};

// Runs a whole exchange in memory. The two optional identities replace what the second side
// believes, which lets a test make the views disagree; an empty one means no override, so an empty
// identity cannot be tested this way.
Pair exchange(std::string_view password_a, std::string_view password_b, ByteView id_a, ByteView id_b,
              ByteView ids_seen_by_b_a = {}, ByteView ids_seen_by_b_b = {}) {
  auto [state_a, msg_a] = Spake2State::start(false, as_bytes(password_a), id_a, id_b);
  auto [state_b, msg_b] =
      Spake2State::start(true, as_bytes(password_b), ids_seen_by_b_a.empty() ? id_a : ids_seen_by_b_a,
                         ids_seen_by_b_b.empty() ? id_b : ids_seen_by_b_b);
  // Each side finishes with the other's message. finish is called on an rvalue because it uses up
  // the state.
  return {std::move(state_a).finish(msg_b), std::move(state_b).finish(msg_a)};
}

TEST(Spake2, BothRolesMatchTheIndependentTranscripts) {
  // Returns 0 on first use and 1 when already initialized, so only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  const auto& g = golden();
  for (const auto& c : g["spake2"]) {
    const auto id_a = unhex(c["id_a"].get<std::string>()), id_b = unhex(c["id_b"].get<std::string>());
    const std::string pw_a = c["password_a"], pw_b = c["password_b"];
    // The recorded 64-byte values take the place of fresh randomness, which makes messages, keys
    // and MACs reproducible byte for byte.
    auto [a, msg_a] =
        FixedRandomness::spake2_start(false, as_bytes(pw_a), id_a, id_b, unhex_array<64>(c["x_a"].get<std::string>()));
    auto [b, msg_b] =
        FixedRandomness::spake2_start(true, as_bytes(pw_b), id_a, id_b, unhex_array<64>(c["x_b"].get<std::string>()));
    EXPECT_EQ(hex_of(msg_a), c["msg_a"].get<std::string>());
    EXPECT_EQ(hex_of(msg_b), c["msg_b"].get<std::string>());
    const Spake2Session sa = std::move(a).finish(msg_b);
    const Spake2Session sb = std::move(b).finish(msg_a);
    EXPECT_EQ(hex_of(sa.session_key.span()), c["key_a"].get<std::string>());
    EXPECT_EQ(hex_of(sb.session_key.span()), c["key_b"].get<std::string>());
    EXPECT_EQ(hex_of(sa.my_confirmation), c["mac_a"].get<std::string>());
    EXPECT_EQ(hex_of(sb.my_confirmation), c["mac_b"].get<std::string>());
    // Transcripts with unequal passwords still finish and match their recorded keys; only the two
    // keys differ from each other. A wrong password is thus invisible until the MACs are compared.
    if (pw_a == pw_b) {
      EXPECT_NO_THROW(sa.verify_peer_confirmation(sb.my_confirmation));
      EXPECT_NO_THROW(sb.verify_peer_confirmation(sa.my_confirmation));
    } else {
      EXPECT_NE(sa.session_key, sb.session_key);
    }
  }
}

TEST(Spake2, SamePasswordAgreesAndConfirmsBothWays) {
  const auto host = IdentityKeypair::generate(), client = IdentityKeypair::generate();
  const auto [a, b] = exchange("8f3c…secret", "8f3c…secret", client.public_key_bytes(), host.public_key_bytes());
  EXPECT_EQ(a.session_key, b.session_key);
  EXPECT_EQ(a.my_confirmation, b.expected_peer_confirmation);
  EXPECT_EQ(b.my_confirmation, a.expected_peer_confirmation);
  // The two directions have different MACs, so a side that received its own MAC back would refuse
  // it.
  EXPECT_NE(a.my_confirmation, b.my_confirmation);
  EXPECT_NO_THROW(a.verify_peer_confirmation(b.my_confirmation));
  EXPECT_NO_THROW(b.verify_peer_confirmation(a.my_confirmation));
}

TEST(Spake2, WrongPasswordOrSwappedIdentitiesFailOnlyAtConfirmation) {
  const auto host = IdentityKeypair::generate(), client = IdentityKeypair::generate();
  const auto& ka = client.public_key_bytes();
  const auto& kb = host.public_key_bytes();
  const Pair wrong_password = exchange("right password", "wrong password", ka, kb);
  // The second side is told the identities in reverse order. The password is the same, yet the
  // keys differ, because identities and their order enter the password hash.
  const Pair swapped_ids = exchange("same password", "same password", ka, kb, kb, ka);
  for (const Pair* p : {&wrong_password, &swapped_ids}) {
    EXPECT_NE(p->a.session_key, p->b.session_key);
    // One text covers both causes: the MAC shows that the inputs differed, not which one, so
    // swapped identities also report a wrong password.
    const char* text = "SPAKE2 authentication failed: confirmation MAC mismatch (wrong password)";
    EXPECT_CRYPTO_ERROR(p->a.verify_peer_confirmation(p->b.my_confirmation), Spake2Failed, text);
    EXPECT_CRYPTO_ERROR(p->b.verify_peer_confirmation(p->a.my_confirmation), Spake2Failed, text);
  }
}

TEST(Spake2, MalformedPeerMessagesAndMacsAreRefused) {
  const auto ka = unhex("01"), kb = unhex("02");
  // Every case needs its own state, since finish uses it up even when it throws.
  auto fresh = [&] { return Spake2State::start(false, as_bytes("pw"), ka, kb).first; };
  // Lengths are tried on both sides of 32 and at zero; the 32-byte entries get past the length
  // check and must fail when the point is decoded.
  const struct {
    std::vector<std::uint8_t> message;
    const char* text;
  } cases[] = {
      {std::vector<std::uint8_t>(31, 1), "SPAKE2 authentication failed: expected 32-byte message, got 31"},
      {std::vector<std::uint8_t>(33, 1), "SPAKE2 authentication failed: expected 32-byte message, got 33"},
      {{}, "SPAKE2 authentication failed: expected 32-byte message, got 0"},
      // a non-canonical encoding (RFC 9496 appendix A.2)
      {unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "SPAKE2 authentication failed: invalid Ristretto255 point"},
      {unhex("26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371"),
       "SPAKE2 authentication failed: invalid Ristretto255 point"},
  };
  for (const auto& c : cases) EXPECT_CRYPTO_ERROR(fresh().finish(c.message), Spake2Failed, c.text);

  // The identity is a valid element and yields an ordinary key; a peer message of exactly w·N
  // (N: role B's blinding element) would make the shared element the identity, which is refused.
  EXPECT_NO_THROW(fresh().finish(std::vector<std::uint8_t>(32, 0)));
  // Rebuilds the password scalar w by hand: the label, then both identities and the password,
  // hashed with SHA-512. It must follow the layout used inside Spake2State exactly; with any
  // difference the message below would be an ordinary one and no error would come.
  SecretBytes input;
  input.append(labels::kSpake2PasswordHash);
  for (ByteView item : {ByteView(ka), ByteView(kb), as_bytes("pw")}) {
    // Writes the item's length as eight big-endian bytes, so "pw" is preceded by seven zero bytes
    // and 02. The prefix keeps items from running together: without it, moving a byte from one
    // item to the next would give the same hash input.
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(item.size() >> shift));
    input.append(item);
  }
  const Bytes64 digest = sha512(input.span());
  Bytes32 w, w_n;
  // Reduces the 64-byte digest modulo the group order to a 32-byte scalar.
  crypto_core_ristretto255_scalar_reduce(w.data(), digest.data());
  ASSERT_EQ(
      crypto_scalarmult_ristretto255(w_n.data(), w.data(), unhex(golden()["elements"]["n"].get<std::string>()).data()),
      0);
  // fresh() uses the same identities and password, hence the same w. Taking w·N off this message
  // leaves nothing, and the key would no longer depend on the state's secret scalar.
  EXPECT_CRYPTO_ERROR(fresh().finish(w_n), Spake2Failed,
                      "SPAKE2 authentication failed: degenerate SPAKE2 shared element");

  const Pair ok = exchange("pw", "pw", ka, kb);
  // The MAC is right apart from its length: empty, one byte short, or one zero byte too long. A
  // comparison over the shorter length alone would accept all three.
  for (std::size_t n : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> mac(ok.b.my_confirmation.begin(), ok.b.my_confirmation.end());
    mac.resize(n, 0);
    EXPECT_CRYPTO_ERROR(ok.a.verify_peer_confirmation(mac), Spake2Failed,
                        "SPAKE2 authentication failed: confirmation MAC mismatch (wrong password)");
  }
}

TEST(Spake2, AFinishedStateCannotBeReused) {
  auto [a, msg_a] = Spake2State::start(false, as_bytes("pw"), unhex("01"), unhex("02"));
  auto [b, msg_b] = Spake2State::start(true, as_bytes("pw"), unhex("01"), unhex("02"));
  (void)std::move(b).finish(msg_a);
  // std::move is only a cast, so b still exists and can be called again; the state itself has to
  // remember that it was used. The message is the same valid one, so nothing else can cause the
  // refusal.
  EXPECT_CRYPTO_ERROR(std::move(b).finish(msg_a), Spake2Failed,
                      "SPAKE2 authentication failed: exchange state already used");
  EXPECT_CRYPTO_ERROR(std::move(a).finish(std::vector<std::uint8_t>(5)), Spake2Failed,
                      "SPAKE2 authentication failed: expected 32-byte message, got 5");
  // Even a failed finish consumes the state.
  EXPECT_CRYPTO_ERROR(std::move(a).finish(msg_b), Spake2Failed,
                      "SPAKE2 authentication failed: exchange state already used");
}

}  // namespace
}  // namespace quarrin::peer::crypto
