// Dials through the hub double to the host double on loopback: code-slot claims over UDP and TCP,
// the envelope fallback and its memory, challenges, clock skew and the refusals' texts; the path
// race won by each path in turn; the move of a relayed link to a direct one; and the unattended
// device race between its direct address and the hub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "quarrin/base/person_text.hpp"
#include "peer_double.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/testing/ports.hpp"
#include "quarrin/lanthe/claim.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/hub_signal.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using testing::HostDouble;
using testing::HubDouble;

constexpr const char* kCode = "ABCD2345";
constexpr const char* kPasscode = "pass1234";

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct HubDial {
  Identity identity = testing::new_identity();
  std::shared_ptr<HubSignalState> state = std::make_shared<HubSignalState>();
  DialSettings settings;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> stages;
  // Declared last so it stops first: the leg that lost a race may still report a stage into
  // `stages` on a worker thread after the dial has returned.
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 3}};

  HubDial() {
    settings.hub_state = state;
    settings.kdf = AsyncSemaphore::make(2);
  }

  std::shared_ptr<const StageCallback> sink() {
    return std::make_shared<const StageCallback>([this](std::string_view id, std::string_view text) {
      std::lock_guard lock(mu);
      stages.emplace_back(id, text);
    });
  }
  std::vector<std::string> stage_ids() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& s : stages) ids.push_back(s.first);
    return ids;
  }
  std::optional<std::string> stage_text(const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& s : stages)
      if (s.first == id) return s.second;
    return std::nullopt;
  }

  LantheDialRequest by_code(const LantheServerNode& node, const std::string& code = kCode) {
    LantheDialRequest r;
    r.node = node;
    r.target = EphemeralCodeTarget{SecretString(code), SecretString(kPasscode)};
    r.client_identity = identity;
    r.on_stage = sink();
    return r;
  }
  LantheDialRequest by_device(std::optional<LantheServerNode> node, const std::string& device,
                              std::optional<std::string> direct = std::nullopt,
                              std::optional<std::string> pin = std::nullopt) {
    LantheDialRequest r;
    r.node = std::move(node);
    r.target = UnattendedDeviceTarget{device, SecretString(kPasscode), std::move(direct), std::move(pin), false};
    r.client_identity = identity;
    r.on_stage = sink();
    return r;
  }
  EstablishedLantheSession dial(LantheDialRequest r) {
    return runtime.block_on(dial_lanthe_session(std::move(r), settings));
  }
  LantheError failure(LantheDialRequest r) {
    try {
      auto s = dial(std::move(r));
      if (s.endpoint) s.endpoint->close("unexpected");
    } catch (const LantheError& e) {
      return e;
    }
    ADD_FAILURE() << "the dial succeeded";
    return LantheError::cancelled();
  }

  // The claim alone, from a fresh shared socket, for the code slot `code` (password kPasscode).
  ClaimedSlot claim(const LantheServerNode& node, const std::string& code = kCode) {
    auto secrets = std::make_shared<const peer::crypto::BlindCodeSecrets>(
        peer::crypto::derive_blind_code_secrets_with_password(code, kPasscode, node.server_pubkey_hex));
    return runtime.block_on([&]() -> rt::awaitable<ClaimedSlot> {
      const auto ex = co_await boost::asio::this_coro::executor;
      auto [endpoint, mux] = LantheEndpoint::bind_dual_mux(ex, testing::loopback(), identity, {});
      auto signals = mux.subscribe_signals();
      peer::BlindPeerBundle own;
      own.device_id = peer::DeviceId::from_pubkey(identity->public_key_bytes());
      own.pubkey_hex = identity->public_key_hex();
      ClaimInput in;
      in.hub = *SocketAddress::parse(node.signal_addr);
      in.mux = mux;
      in.hub_key = node.server_pubkey_hex;
      in.secrets = secrets;
      in.lookup_tag_hex = peer::crypto::to_hex(secrets->lookup_tag);
      in.bundle_b64 = secrets->encrypt_signal_bundle(peer::crypto::as_bytes(peer::to_json(own)));
      in.hub_label = effective_display_name(node);
      in.access_key = node.access_key;
      in.custom = node.is_custom;
      auto claimed = co_await claim_blind_slot_with_retry(std::move(in), signals, *state, settings.claim);
      endpoint.close("done");
      co_return claimed;
    }());
  }
  std::string claim_error(const LantheServerNode& node, const std::string& code = kCode) {
    try {
      claim(node, code);
    } catch (const LantheError& e) {
      return e.shown();
    }
    return "claimed";
  }
};

// Bytes written on a terminal-channel stream come back: the link carries data.
bool echoes(rt::Runtime& runtime, const std::shared_ptr<LantheConnection>& link) {
  return runtime.block_on([&]() -> rt::awaitable<bool> {
    auto s = co_await link->open_service_stream(peer::ChannelId::Terminal);
    const std::string hello = "through the hub";
    co_await s.send.write(peer::crypto::as_bytes(hello));
    std::string back;
    std::vector<std::uint8_t> buf(256);
    while (back.size() < hello.size()) {
      const std::size_t n = co_await s.recv.read_some(buf);
      if (n == 0) break;
      back.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    s.send.finish();
    co_return back == hello;
  }());
}

// The double's stderr reaches its log through a pipe, later than its answers reach the dialler.
bool logs(const HubDouble& hub, const std::string& line) {
  return testing::wait_until([&] { return hub.log().find(line) != std::string::npos; });
}

std::string slot_not_found(const std::string& hub) {
  return "Brisle signaling error: 在「" + hub +
         "」未找到该 8 位码/9 位 ID 盲槽 (CodeSlotNotFound / slot unavailable: code_slot_not_found)；请确认对端在线且"
         "码/口令正确。若被控端使用官方内置 Sorvane 或其他自建节点，请确认双方使用同一 Sorvane";
}

TEST(HubDialing, AOneTimeCodeIsClaimedOverUdpOnceAndADeviceThroughItsSlot) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  HubDouble hub;
  HostDouble host(with({"--code", kCode, "--os", "windows"}, hub.host_args()));
  HubDial d;
  auto session = d.dial(d.by_code(hub.node()));
  EXPECT_EQ(session.peer_device_id, host.device_id);
  EXPECT_EQ(session.peer_fingerprint, host.fingerprint);
  EXPECT_EQ(session.peer_name, "quarrin-host-double");
  EXPECT_EQ(session.peer_os, peer::OsKind::Windows);
  EXPECT_EQ(session.link->get()->path(), peer::ConnectionPath::LanDirect);
  EXPECT_EQ(d.stage_ids(), (std::vector<std::string>{"kdf", "signaling", "nat_traversal", "spake2_auth"}));
  EXPECT_EQ(d.stage_text("kdf"), std::optional<std::string>("Deriving Argon2id 2FA blind slot keys..."));
  EXPECT_TRUE(logs(hub, "claim_code_slot udp v2 -> code_slot_matched")) << hub.log();
  EXPECT_TRUE(echoes(d.runtime, session.link->get()));
  session.endpoint->close("done");

  // The code was used up by that claim.
  EXPECT_EQ(d.failure(d.by_code(hub.node())).shown(), slot_not_found("Lab hub"));

  // The device's slot stays: an unattended dial by device id alone finds it through the hub.
  HubDial e;
  auto device = e.dial(e.by_device(hub.node(), host.device_id));
  EXPECT_EQ(device.peer_device_id, host.device_id);
  EXPECT_EQ(e.stage_text("kdf"), std::optional<std::string>("Deriving unattended DeviceId blind slot keys..."));
  device.endpoint->close("done");
}

// A directly reached host that refuses the first proof (its slot not ready yet) is asked once
// more on a fresh link; a direct dial to it is not.
TEST(HubDialing, ADirectWinnerIsAskedAgainAfterARefusal) {
  HubDouble hub;
  HostDouble host(with({"--code", kCode, "--fault", "auth-once"}, hub.host_args()));
  HubDial d;
  auto session = d.dial(d.by_code(hub.node()));
  EXPECT_EQ(session.peer_device_id, host.device_id);
  session.endpoint->close("done");

  HostDouble direct({"--fault", "auth-once"});
  EXPECT_EQ(d.failure(d.by_device(std::nullopt, direct.device_id, direct.addr.to_string())).to_string(),
            "Brisle authentication failed: slot not ready yet: invalid code or passcode");
}

TEST(HubClaim, BlockedUdpReachesTcpAfterTheUdpPhase) {
  HubDouble hub({"--drop-udp"});
  HostDouble host(with({"--code", kCode}, hub.host_args()));
  HubDial d;
  const auto start = std::chrono::steady_clock::now();
  auto claimed = d.claim(hub.node());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(claimed.via_tcp);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(logs(hub, "claim_code_slot udp dropped")) << hub.log();
  EXPECT_TRUE(logs(hub, "claim_code_slot tcp v2 -> code_slot_matched")) << hub.log();
}

TEST(HubClaim, AVersionOneHubIsUsedAndRememberedOnlyWithAnAccessKey) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  HubDouble hub({"--v1-only", "--require-access-key", "lab key"});
  HostDouble host(with({"--code", kCode}, hub.host_args()));
  const SocketAddress at = *SocketAddress::parse(hub.signal_addr);
  {
    // Without the access key the hub is held to version 2, which it cannot open: it hangs up, and
    // the error says the node's key was not the one that answered (and that an older hub may need
    // the access key).
    HubDial d;
    EXPECT_EQ(d.claim_error(hub.node()),
              "Brisle signaling error: Sorvane「Lab hub」(" + hub.signal_addr +
                  ") 有应答，但与此节点设置的服务器公钥不符：它持有不同的公钥，或有另一台机器在此地址应答"
                  "（旧版中枢可能还需要节点的 Access Key）。请在「设置 > Sorvane」中核对节点的服务器公钥。");
    EXPECT_FALSE(d.state->prefer_v1.is_cached(at, hub.server_pubkey_hex));
  }
  HubDial d;
  const auto node = hub.node("lab key");
  auto start = std::chrono::steady_clock::now();
  auto first = d.claim(node);
  EXPECT_FALSE(first.via_tcp);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // a silent version-2 window first
  EXPECT_TRUE(d.state->prefer_v1.is_cached(at, hub.server_pubkey_hex));
  EXPECT_TRUE(logs(hub, "claim_code_slot udp v1 -> code_slot_matched")) << hub.log();

  // Remembered: the next claim starts with version 1 and hears at once that the code is used up.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.claim_error(node), slot_not_found("Lab hub"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(HubClaim, ChallengesAndClockSkewAreAnswered) {
  {
    HubDouble hub({"--pow-bits", "16"});
    HostDouble host(with({"--code", kCode}, hub.host_args()));
    HubDial d;
    EXPECT_FALSE(d.claim(hub.node()).via_tcp);
    ASSERT_TRUE(logs(hub, "claim_code_slot udp v2 -> code_slot_matched")) << hub.log();
    const std::string log = hub.log();
    EXPECT_LT(log.find("claim_code_slot udp v2 -> challenge_required"),
              log.find("claim_code_slot udp v2 -> code_slot_matched"))
        << log;
  }
  HubDouble hub({"--skew", "120"});
  HostDouble host(with({"--code", kCode}, hub.host_args()));
  HubDial d;
  EXPECT_FALSE(d.claim(hub.node()).via_tcp);
  EXPECT_NEAR(static_cast<double>(d.state->clock.offset_secs()), 120.0, 3.0);
  EXPECT_TRUE(logs(hub, "code_slot_unavailable clock_skew")) << hub.log();
}

TEST(HubClaim, RefusalsGiveTheirTexts) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  HubDouble challenges({"--pow-bits", "4", "--challenges", "3"});
  HubDouble keyed({"--require-access-key", "lab key"});
  HubDouble plain;
  HubDial d;
  EXPECT_EQ(d.claim_error(challenges.node()),
            "Brisle signaling error: Sorvane「Lab hub」反洪泛挑战重试失败，请稍后再试");
  EXPECT_EQ(d.claim_error(keyed.node()),
            "Brisle authentication failed: Sorvane「Lab hub」拒绝了 Access Key: unauthorized_access_key");
  EXPECT_EQ(d.claim_error(plain.node(std::nullopt, "My hub")), slot_not_found("My hub"));

  // Refused before anything is sent.
  text::set_person_language(text::PersonLanguage::English);
  auto builtin = plain.node();
  builtin.is_custom = false;
  builtin.server_pubkey_hex = "abcd";
  EXPECT_EQ(d.claim_error(builtin),
            "invalid Brisle configuration or parameter: Built-in Sorvane requires a valid "
            "32-byte Ed25519 server public key for 0x02 signaling");
  auto keyless = plain.node();
  keyless.server_pubkey_hex = "abcd";
  EXPECT_EQ(d.claim_error(keyless),
            "invalid Brisle configuration or parameter: self-hosted Sorvane without an access "
            "key requires a valid 32-byte Ed25519 server public key for 0x02 signaling");
  EXPECT_EQ(plain.log().find("claim_code_slot"), plain.log().rfind("claim_code_slot"));  // one claim only
}

// A hub with another key at the node's address cannot open what is sealed to the node's key and
// hangs up: the claim and the probe say so, in the person's language, rather than a time-out.
TEST(HubClaim, AForgedHubIsNamedAsAnotherKey) {
  HubDouble forged;
  HubDial d;
  auto node = forged.node();
  node.server_pubkey_hex = testing::new_identity()->public_key_hex();
  const std::string at = "Sorvane「Lab hub」(" + forged.signal_addr + ")";
  {
    const text::PersonLanguageScope en(text::PersonLanguage::English);
    EXPECT_EQ(d.claim_error(node),
              "Brisle signaling error: " + at +
                  " answered, but not with the server key set for this node: it holds a different key, or another "
                  "machine answers at its address (an older hub may also need the node's access key). Check the "
                  "node's server key in Settings > Sorvane.");
    // With an access key both envelope versions are tried, and the text names the access key too.
    auto keyed = forged.node("lab key");
    keyed.server_pubkey_hex = node.server_pubkey_hex;
    EXPECT_NE(d.claim_error(keyed).find(" answered, but not with the server key and access key set for this node"),
              std::string::npos);
  }
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);
  try {
    d.runtime.block_on(probe_sorvane(node, 2s, *d.state));
    ADD_FAILURE() << "the probe succeeded";
  } catch (const LantheError& e) {
    EXPECT_EQ(e.kind(), LantheError::Kind::Signaling);
    EXPECT_NE(e.shown().find(at + " 有应答，但与此节点设置的服务器公钥不符"), std::string::npos) << e.shown();
  }
  EXPECT_NE(forged.log().find("tcp v2 unopened, closed"), std::string::npos) << forged.log();
}

// The host offers one path at a time; the race takes it.
TEST(HubRace, EachPathCanWin) {
  struct Case {
    std::string offer;
    peer::ConnectionPath path;
  };
  for (const Case& c :
       {Case{"direct", peer::ConnectionPath::LanDirect}, Case{"punch", peer::ConnectionPath::LanDirect},
        Case{"udp-relay", peer::ConnectionPath::RelayQuic}, Case{"wss-relay", peer::ConnectionPath::RelayTcp443}}) {
    SCOPED_TRACE(c.offer);
    HubDouble hub;
    HostDouble host(with({"--code", kCode, "--offer", c.offer}, hub.host_args()));
    HubDial d;
    auto session = d.dial(d.by_code(hub.node()));
    const auto link = session.link->get();
    EXPECT_EQ(link->path(), c.path);
    EXPECT_EQ(session.peer_fingerprint, host.fingerprint);
    // A punched link reaches the host at the address only its probes told: its bundle named none.
    if (c.offer == "punch") {
      EXPECT_EQ(link->remote_address(), host.addr);
    }
    EXPECT_TRUE(echoes(d.runtime, link));
    session.upgrade_cancel->token.cancel();
    session.endpoint->close("done");
  }
}

// The hub's WebSocket relay behind a real TLS front (stunnel4, a certificate of a test CA) as a
// hub serves it on port 443: the dial takes the outer TLS against the root store of its settings.
TEST(HubRace, TheWebSocketRelayThroughARealTlsFront) {
  const std::string openssl = testing::find_program("openssl"), stunnel = testing::find_program("stunnel4");
  if (openssl.empty() || stunnel.empty()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "openssl and stunnel4 are required under CI=true";
    GTEST_SKIP() << "openssl or stunnel4 is not installed";
  }
  HubDouble hub({"--drop-udp"});
  HostDouble host(with({"--code", kCode}, hub.host_args()));
  // ws://127.0.0.1:PORT/ws/relay: the front's backend is that port.
  const std::string plain = hub.wss_url.substr(std::string("ws://").size());
  const std::string backend = plain.substr(0, plain.find('/')), path = plain.substr(plain.find('/'));

  testing::TempDir dir;
  const std::string d = dir.path().string();
  const auto ca = dir.path() / "ca.pem";
  const auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  ASSERT_TRUE(sh(openssl +
                 " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=TestCA -days 2 "
                 "-keyout " +
                 d + "/ca.key -out " + ca.string()));
  ASSERT_TRUE(sh(openssl + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=hub -keyout " + d +
                 "/front.key -out " + d + "/front.csr"));
  ASSERT_TRUE(sh(openssl + " x509 -req -in " + d + "/front.csr -CA " + ca.string() + " -CAkey " + d +
                 "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/front.pem"));
  std::unique_ptr<testing::Child> front;
  std::uint16_t port = 0;
  // Only stunnel's own word that it bound the port counts (another run may take a free port first).
  for (int attempt = 0; attempt < 5 && !front; ++attempt) {
    port = quarrin::testing::free_tcp_port();
    std::ofstream(d + "/stunnel.conf") << "foreground = yes\ndebug = 6\npid =\n[hub]\naccept = 127.0.0.1:" << port
                                       << "\nconnect = " << backend << "\ncert = " << d << "/front.pem\nkey = " << d
                                       << "/front.key\n";
    front = std::make_unique<testing::Child>(stunnel, std::vector<std::string>{d + "/stunnel.conf"},
                                             dir.path() / "stunnel.log");
    const std::string bound = "bound to 127.0.0.1:" + std::to_string(port) + "\n";
    bool ours = false;
    testing::wait_until([&] {
      ours = front->log().find(bound) != std::string::npos;
      return ours || !front->running();
    });
    if (!ours) front.reset();
  }
  ASSERT_TRUE(front) << "stunnel4 did not listen";

  auto node = hub.node();
  node.wss_url = "wss://127.0.0.1:" + std::to_string(port) + path;
  // The system's roots do not know the test CA: the front's certificate is refused, no relay is
  // reached, and the dial's error says why. A root store whose file is gone says that instead.
  {
    HostDouble other(with({"--code", "EFGH2345"}, hub.host_args()));
    HubDial d_system;
    const LantheError refused = d_system.failure(d_system.by_code(node, "EFGH2345"));
    EXPECT_EQ(refused.kind(), LantheError::Kind::Timeout) << refused.to_string();
    EXPECT_NE(refused.to_string().find("(WSS-443 Blind Relay: the WSS relay's TLS certificate for '127.0.0.1' is not "
                                       "trusted by the relay root store: "),
              std::string::npos)
        << refused.to_string();
    HostDouble third(with({"--code", "JKLM6789"}, hub.host_args()));
    HubDial d_lost;
    const auto gone = dir.path() / "gone.pem";
    d_lost.settings.blind.wss_roots_source = [gone] { return root_cert_store_from_path(gone); };
    const LantheError missing = d_lost.failure(d_lost.by_code(node, "JKLM6789"));
    EXPECT_NE(missing.to_string().find("the relay CA file '" + gone.string() + "' does not exist"), std::string::npos)
        << missing.to_string();
  }
  HubDial d_trusting;
  d_trusting.settings.blind.wss_roots_source = [ca] { return root_cert_store_from_path(ca); };
  auto session = d_trusting.dial(d_trusting.by_code(node));
  EXPECT_EQ(session.link->get()->path(), peer::ConnectionPath::RelayTcp443);
  EXPECT_TRUE(echoes(d_trusting.runtime, session.link->get()));
  EXPECT_NE(front->log().find("accepted connection from 127.0.0.1"), std::string::npos) << front->log();
  session.endpoint->close("done");
}

TEST(HubRace, BlockedUdpGoesStraightToTheTcpRelay) {
  HubDouble hub({"--drop-udp"});
  HostDouble host(with({"--code", kCode}, hub.host_args()));
  HubDial d;
  auto session = d.dial(d.by_code(hub.node()));
  EXPECT_EQ(session.link->get()->path(), peer::ConnectionPath::RelayTcp443);
  EXPECT_TRUE(echoes(d.runtime, session.link->get()));
  EXPECT_TRUE(logs(hub, "relay: paired ")) << hub.log();
  // Only the host joined the UDP relay: the dialler never tried it.
  const std::string log = hub.log();
  EXPECT_EQ(log.find("relay: bound "), log.rfind("relay: bound ")) << log;
}

TEST(HubUpgrade, ARelayedLinkMovesToDirectAndTheRelayIsReleased) {
  HubDouble hub;
  HostDouble host(with({"--code", kCode, "--offer", "direct,udp-relay", "--direct-after", "3"}, hub.host_args()));
  HubDial d;
  d.settings.upgrade.drain = 1500ms;
  auto session = d.dial(d.by_code(hub.node()));
  const auto won = std::chrono::steady_clock::now();
  const auto relayed = session.link->get();
  ASSERT_EQ(relayed->path(), peer::ConnectionPath::RelayQuic);
  session.active_streams->store(1);  // a stream open at the swap: the old link drains

  ASSERT_TRUE(testing::wait_until([&] { return session.upgraded->load(); }, 15s));
  const auto swapped = std::chrono::steady_clock::now();
  EXPECT_LT(swapped - won, 7s);  // the first attempt, 3 s after the win
  const auto direct = session.link->get();
  EXPECT_EQ(direct->path(), peer::ConnectionPath::LanDirect);
  EXPECT_EQ(direct->remote_address(), host.addr);
  ASSERT_TRUE(
      testing::wait_until([&] { return d.stage_text("path_upgraded").has_value(); }));  // reported after the swap
  EXPECT_EQ(d.stage_text("path_upgraded")->rfind("Upgraded from Relay to LanDirect (", 0), 0u);
  EXPECT_TRUE(echoes(d.runtime, direct));

  EXPECT_FALSE(relayed->is_closed());
  ASSERT_TRUE(testing::wait_until([&] { return relayed->is_closed(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - swapped, 1200ms);
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(session.retired_links->mu);
    return session.retired_links->links.empty();
  }));
  EXPECT_TRUE(testing::wait_until([&] { return hub.log().find("relay: unbind ") != std::string::npos; })) << hub.log();
  session.endpoint->close("done");
}

// What the dial entry refuses before any network traffic, in the order it checks.
TEST(DialEntry, TargetsAreCheckedBeforeAnyHubTraffic) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  HubDouble hub;
  HubDial d;
  auto code = [&](std::string c, std::string password, bool with_node) {
    LantheDialRequest r = d.by_code(hub.node(), c);
    std::get<EphemeralCodeTarget>(r.target).password = SecretString(password);
    if (!with_node) r.node.reset();
    return d.failure(std::move(r)).shown();
  };
  EXPECT_EQ(code("ABC", "xy", true),
            "invalid Brisle configuration or parameter: invalid 8-character Brisle assist code");
  EXPECT_EQ(code(kCode, "xyz", true),
            "Brisle authentication failed: 8 位临时验证码需要同时提供有效的临时访问密码（4-64 位）");
  EXPECT_EQ(code(kCode, kPasscode, false), "Brisle P2P signaling server is not configured");
  auto spaces = d.by_device(std::nullopt, "123456789", "   ");
  EXPECT_EQ(d.failure(std::move(spaces)).kind(), LantheError::Kind::NotConfigured);
  EXPECT_TRUE(d.stage_ids().empty());

  // An already cancelled dial derives nothing and reports no stage.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  auto r = d.by_code(hub.node());
  r.cancel = cancelled;
  EXPECT_EQ(d.failure(std::move(r)).kind(), LantheError::Kind::Cancelled);
  EXPECT_TRUE(d.stage_ids().empty());
  EXPECT_EQ(hub.log().find("claim_code_slot"), std::string::npos);
}

TEST(DeviceRace, AMismatchedDirectHostFallsBackToTheHubAndAPinMismatchEndsTheDial) {
  HubDouble hub;
  HostDouble other;  // answers the passcode at the direct address, but is another device
  HostDouble host(hub.host_args());
  HubDial d;
  auto session = d.dial(d.by_device(hub.node(), host.device_id, "  " + other.addr.to_string() + " "));
  EXPECT_EQ(session.peer_device_id, host.device_id);
  const auto ids = d.stage_ids();
  EXPECT_EQ(ids.front(), "quic_handshake");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "kdf"), ids.end());
  session.endpoint->close("done");

  HubDial e;
  const auto start = std::chrono::steady_clock::now();
  const auto err = e.failure(e.by_device(hub.node(), host.device_id, host.addr.to_string(), std::string(24, '0')));
  EXPECT_EQ(err.kind(), LantheError::Kind::TofuMismatch);
  EXPECT_EQ(err.pinned(), std::string(24, '0'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace quarrin::lanthe
