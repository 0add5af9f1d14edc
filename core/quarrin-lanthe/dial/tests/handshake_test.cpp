// The client's side of the channel-0 handshake against a scripted host on a real link: the checks
// of the host's answer, the verdict loop, and the retry and forward fallback on fresh links.
#include <gtest/gtest.h>

#include <functional>

#include "link_support.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/handshake.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/spake2.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using peer::ControlMsg;
using testing::LinkPair;

// What the scripted host does after the client's hello.
struct Script {
  // Matches the default password of handshake() below; a test that wants a mismatch changes one
  // side.
  std::string password = "correct horse";
  std::function<void(ControlMsg::HelloAck&)> edit_ack = [](ControlMsg::HelloAck&) {};
  bool verdict_first = false;                    // AuthResult before Spake2ServerMsg
  int noise_before = 0;                          // pings sent before anything else after the client's message
  std::optional<ControlMsg::AuthResult> refuse;  // sent in place of the accepting verdict
  // The host falls silent after its HelloAck, so a client that does not fail on the ack itself
  // runs into its timeout.
  bool send_nothing_after_ack = false;
};

// Wraps one alternative in a ControlMsg held as a local, which stays alive in the coroutine frame
// until the send has finished.
template <class V>
rt::awaitable<void> send(LantheConnection& link, const V& value) {
  const ControlMsg message{value};
  co_await link.send_control(message);
}

// Plays the host for one handshake: reads the hello, answers with its key and challenge, reads the
// client's message, then sends confirmation and verdict in the scripted order. A message of
// another kind makes std::get throw and ends the task.
rt::awaitable<void> scripted_host(std::shared_ptr<LantheConnection> link, Identity host, Script script) {
  const ControlMsg first = co_await link->recv_control();
  const auto& hello = std::get<ControlMsg::Hello>(first.value);
  const auto client_key = peer::crypto::parse_ed25519_pubkey_hex(hello.pubkey_hex);
  const std::string& pw = script.password;
  // The password exchange is bound to both public keys. It uses the host's real key even when the
  // script later edits the key shown in the ack.
  auto started = peer::crypto::Spake2State::start(
      true, peer::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()), *client_key,
      host->public_key_bytes());
  ControlMsg::HelloAck ack;
  ack.device_id = peer::DeviceId::from_pubkey(host->public_key_bytes());
  ack.pubkey_hex = host->public_key_hex();
  ack.os = peer::OsKind::Windows;
  ack.spake2_challenge_hex = peer::crypto::to_hex(started.second);
  // Runs on a complete, valid ack, so a case spoils just the field it names.
  script.edit_ack(ack);
  co_await send(*link, ack);
  if (script.send_nothing_after_ack) co_return;
  const ControlMsg second = co_await link->recv_control();
  const auto& client = std::get<ControlMsg::Spake2ClientMsg>(second.value);
  // Consumes the state; the outgoing point in started.second stays usable and is sent again in the
  // confirmation.
  auto session = std::move(started.first).finish(*peer::crypto::from_hex(client.msg_hex));
  for (int i = 0; i < script.noise_before; ++i) {
    const ControlMsg::Ping ping{std::uint64_t(i), 0};
    co_await send(*link, ping);
  }
  ControlMsg::Spake2ServerMsg confirm{peer::crypto::to_hex(started.second),
                                      peer::crypto::to_hex(session.my_confirmation)};
  ControlMsg::AuthResult verdict;
  verdict.ok = true;
  verdict.granted_mode = hello.mode;
  // Replaces the verdict only; the confirmation is still sent, before or after it.
  if (script.refuse) verdict = *script.refuse;
  if (script.verdict_first) co_await send(*link, verdict);
  co_await send(*link, confirm);
  if (!script.verdict_first) co_await send(*link, verdict);
}

// One of the two is set: `done` after a completed handshake, `error` after a LantheError.
struct Outcome {
  std::optional<CompletedSpakeHandshake> done;
  std::optional<LantheError> error;
};

// Runs the scripted host as a task on the pair's runtime while the test thread blocks on the
// client side.
Outcome handshake(LinkPair& p, Script script, std::optional<std::string> pin = std::nullopt,
                  std::string password = "correct horse") {
  HandshakeInput input;
  input.identity = p.client_id;
  input.secret = SecretString(password);
  input.expected_pin = std::move(pin);
  HandshakeSettings settings;
  // Short, because one test waits for it to run out.
  settings.message_wait = 1500ms;
  auto host = rt::spawn(p.runtime.executor(), scripted_host(p.far, p.server_id, std::move(script)));
  Outcome run;
  try {
    run.done = p.runtime.block_on(run_spake2_client_handshake(*p.near, input, peer::SessionMode::Control, settings));
  } catch (const LantheError& e) {
    run.error = e;
  }
  // The client can fail early and leave the host waiting for a message that will not come, so the
  // task is stopped here.
  host.abort();
  return run;
}

TEST(Handshake, AcceptsTheHostAndReportsItsIdentityAndVerdict) {
  LinkPair p;
  Script script;
  // Whitespace around the host's key, and around the pin passed below, must be ignored.
  script.edit_ack = [](ControlMsg::HelloAck& ack) { ack.pubkey_hex = "  " + ack.pubkey_hex + "\n"; };
  const Outcome run = handshake(p, script, "  " + p.server_fp() + " ");
  ASSERT_TRUE(run.done) << run.error->what();
  EXPECT_EQ(run.done->peer_fingerprint, p.server_fp());
  EXPECT_EQ(run.done->peer_device_id, peer::DeviceId::from_pubkey(p.server_id->public_key_bytes()).str());
  EXPECT_EQ(run.done->peer_os, peer::OsKind::Windows);
  EXPECT_EQ(run.done->granted_mode, peer::SessionMode::Control);
  EXPECT_TRUE(peer::Uuid::parse(run.done->session_id));
}

// Each case damages one field of the ack and expects the text for that field. This shows that the
// checks are separate and that the key in the ack must be the one the link's certificate carried.
TEST(Handshake, RefusesAHelloAckThatDoesNotProveTheKeyTheLinkSaw) {
  const auto other = testing::new_identity();
  struct Case {
    const char* name;
    std::function<void(ControlMsg::HelloAck&)> edit;
    std::string text;
    LantheError::Kind kind = LantheError::Kind::AuthFailed;
  };
  // Key lengths are counted in hex digits: 62 digits make 31 bytes, and 64 plus "00" make 33.
  const std::vector<Case> cases{
      {"no challenge", [](auto& a) { a.spake2_challenge_hex.reset(); },
       "remote Brisle host did not provide SPAKE2 challenge in HelloAck"},
      {"bad key hex", [](auto& a) { a.pubkey_hex = "zz"; }, "HelloAck contained invalid Ed25519 pubkey hex"},
      {"31 bytes", [](auto& a) { a.pubkey_hex.resize(62); }, "HelloAck Ed25519 pubkey must be 32 bytes"},
      {"33 bytes", [](auto& a) { a.pubkey_hex += "00"; }, "HelloAck Ed25519 pubkey must be 32 bytes"},
      {"another key", [&](auto& a) { a.pubkey_hex = other->public_key_hex(); },
       "TLS certificate Ed25519 key does not match CH-0 HelloAck key"},
      {"device id", [](auto& a) { a.device_id = peer::DeviceId("123456789"); },
       "HelloAck DeviceId does not match Ed25519 public key"},
      {"bad challenge", [](auto& a) { a.spake2_challenge_hex = "xyz"; }, "invalid SPAKE2 server point hex in HelloAck"},
  };
  for (const auto& c : cases) {
    LinkPair p;
    Script script;
    script.edit_ack = c.edit;
    // The host sends nothing more, so the expected text can come only from the client's check of
    // the ack.
    script.send_nothing_after_ack = true;
    const Outcome run = handshake(p, script);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->kind(), c.kind) << c.name;
    EXPECT_EQ(run.error->detail(), c.text) << c.name;
  }
  // A pin that does not fit is a mismatch naming both fingerprints; a blank one checks nothing.
  LinkPair p;
  // The ack is valid here; the pin alone causes the failure.
  Script quiet;
  quiet.send_nothing_after_ack = true;
  const Outcome pinned = handshake(p, quiet, " 0123456789abcdef01234567 ");
  ASSERT_TRUE(pinned.error);
  EXPECT_EQ(pinned.error->to_string(),
            "TOFU fingerprint mismatch: pinned '0123456789abcdef01234567', peer presented '" + p.server_fp() + "'");
  LinkPair q;
  EXPECT_TRUE(handshake(q, Script{}, "   ").done);
}

TEST(Handshake, VerdictLoopTakesEitherOrderAndNamesWhatWasMissing) {
  {
    LinkPair p;
    Script s;
    s.verdict_first = true;
    s.noise_before = 2;  // 2 pings + verdict + confirmation = the 4 messages allowed
    EXPECT_TRUE(handshake(p, s).done);
  }
  {
    LinkPair p;
    Script s;
    // Five pings use up the 4 messages the client reads, so neither the confirmation nor the
    // verdict behind them is seen.
    s.noise_before = 5;
    const Outcome run = handshake(p, s);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->detail(), "mutual SPAKE2 server confirmation was not received");
  }
  {
    LinkPair p;
    Script s;
    s.refuse = ControlMsg::AuthResult{};
    s.refuse->lockout_secs = 30;
    // The refusal arrives before the confirmation and must end the handshake with its own text,
    // including the lockout time.
    s.verdict_first = true;
    const Outcome run = handshake(p, s);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->to_string(),
              "Brisle authentication failed: Brisle authentication rejected by host (locked for 30s)");
  }
  {
    LinkPair p;
    // The scripted host still sends an accepting verdict, so the failure comes from the client's
    // own check of the host's confirmation.
    const Outcome run = handshake(p, Script{}, std::nullopt, "wrong horse");
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->to_string(),
              "Brisle authentication failed: SPAKE2 password verification failed (incorrect code or passcode)");
  }
  {
    LinkPair p;
    Script s;
    // Here the ack is valid, so the client sends its message and then waits in vain for the
    // verdict.
    s.send_nothing_after_ack = true;
    const Outcome run = handshake(p, s);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->kind(), LantheError::Kind::Timeout);
    EXPECT_EQ(run.error->detail(), "timed out awaiting SPAKE2 AuthResult");
  }
}

// A request for View goes out as Control, while Terminal passes unchanged.
TEST(Handshake, NeverAsksForAViewOnlySession) {
  EXPECT_EQ(first_requested_mode(peer::SessionMode::View), peer::SessionMode::Control);
  EXPECT_EQ(first_requested_mode(peer::SessionMode::Terminal), peer::SessionMode::Terminal);
}

}  // namespace
}  // namespace quarrin::lanthe
