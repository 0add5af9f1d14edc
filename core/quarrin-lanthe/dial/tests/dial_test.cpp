// Direct dials to the host double on loopback: the password handshake, the mode the host grants,
// the texts of refusals and of inputs that never reach the network, and the pool dialing through
// the real dialer.
#include <gtest/gtest.h>

#include <mutex>

#include "quarrin/base/person_text.hpp"
#include "peer_double.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;
using testing::HostDouble;

// Fixture for a dialing client: a runtime with two workers, a new identity, and the list of stages
// that the dials report. The helpers block the test thread until a dial ends.
struct Dial {
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  Identity identity = testing::new_identity();
  DialSettings settings;
  // The list and its mutex are shared with the callback, which copies both pointers and so does
  // not depend on the fixture's address; it may run on a worker thread.
  std::shared_ptr<std::vector<std::string>> stages = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  // Generous: these cases wait for answers, never for a wait to run out (the one that does sets
  // its own), and a loaded machine once took the host double more than 3 s to finish its QUIC
  // handshake.
  Dial() {
    settings.direct_connect_wait = 15s;
    settings.handshake.message_wait = 15s;
    settings.handshake.fresh_link_wait = 15s;
  }

  // Describes an unattended-passcode dial. Tests for other kinds of dial change the fields they
  // need before passing it on.
  DirectDialParams params(const std::string& address, const std::string& code) {
    DirectDialParams p;
    p.address = address;
    p.code = SecretString(code);
    p.passcode = true;
    p.identity = identity;
    p.on_stage =
        std::make_shared<const StageCallback>([stages = stages, mu = mu](std::string_view id, std::string_view) {
          std::lock_guard lock(*mu);
          stages->emplace_back(id);
        });
    return p;
  }
  EstablishedLantheSession dial(DirectDialParams p) {
    return runtime.block_on(dial_direct_session(std::move(p), settings));
  }
  // Returns the error of a dial that must fail. If the dial succeeds, the endpoint is closed, the
  // test is marked failed, and a cancelled error is returned so that the caller still has a value
  // to compare.
  LantheError failure(DirectDialParams p) {
    try {
      auto s = dial(std::move(p));
      if (s.endpoint) s.endpoint->close("unexpected");
    } catch (const LantheError& e) {
      return e;
    }
    ADD_FAILURE() << "the dial succeeded";
    return LantheError::cancelled();
  }
  // The same for a full request, which goes through the entry point that chooses the route from
  // the request's target and node.
  LantheError failure(LantheDialRequest request) {
    try {
      auto s = runtime.block_on(dial_lanthe_session(std::move(request), settings));
      if (s.endpoint) s.endpoint->close("unexpected");
    } catch (const LantheError& e) {
      return e;
    }
    ADD_FAILURE() << "the dial succeeded";
    return LantheError::cancelled();
  }
};

TEST(DirectDial, AuthenticatesTheHostAndReportsItsFingerprintAndGrant) {
  HostDouble host({"--passcode", "blue-otter-42", "--os", "windows"});
  Dial d;
  // The blanks around the passcode are on purpose: a pasted code with spaces must still
  // authenticate.
  auto session = d.dial(d.params(host.addr.to_string(), " blue-otter-42 "));
  EXPECT_EQ(session.peer_fingerprint, host.fingerprint);
  EXPECT_EQ(session.peer_device_id, host.device_id);
  EXPECT_EQ(session.peer_os, peer::OsKind::Windows);
  EXPECT_EQ(session.granted_mode, peer::SessionMode::Control);
  EXPECT_FALSE(session.session_id.empty());
  // A loopback address is classed as a LAN path.
  EXPECT_EQ(session.link->get()->path(), peer::ConnectionPath::LanDirect);
  // The whole list is compared, so an extra, missing or reordered stage fails the test.
  EXPECT_EQ(*d.stages, (std::vector<std::string>{"quic_handshake", "spake2_auth"}));
  session.endpoint->close("test over");
}

TEST(DirectDial, AWrongPasscodeAndAPolicyRefusalGiveTheirTexts) {
  HostDouble host({"--passcode", "blue-otter-42"});
  Dial d;
  EXPECT_EQ(d.failure(d.params(host.addr.to_string(), "red-otter-42")).to_string(),
            "Brisle authentication failed: SPAKE2 password verification failed (incorrect code or passcode)");

  // This host gets the right passcode, so the refusal can come only from its policy and must not
  // read like a wrong code.
  HostDouble refusing({"--passcode", "blue-otter-42", "--grant", "refuse"});
  EXPECT_EQ(d.failure(d.params(refusing.addr.to_string(), "blue-otter-42")).to_string(),
            "Brisle authentication failed: remote sessions from this device are refused by host policy");
}

TEST(DirectDial, AForwardOnlyHostIsAskedAgainForAForwardSession) {
  HostDouble host({"--passcode", "blue-otter-42", "--grant", "forward"});
  Dial d;
  auto p = d.params(host.addr.to_string(), "blue-otter-42");
  // Terminal is asked for but the host grants forwarding alone; the dial still succeeds, and the
  // caller learns the difference from granted_mode.
  p.mode = peer::SessionMode::Terminal;
  auto session = d.dial(std::move(p));
  EXPECT_EQ(session.granted_mode, peer::SessionMode::Forward);
  session.endpoint->close("test over");

  // Without the fallback the first refusal stands.
  auto strict = d.params(host.addr.to_string(), "blue-otter-42");
  strict.mode = peer::SessionMode::Terminal;
  // With the fallback off, the refusal of the terminal mode reaches the caller as the error.
  strict.allow_forward_fallback = false;
  EXPECT_EQ(d.failure(std::move(strict)).detail(),
            "session mode terminal refused by host policy (forward sessions only)");
}

// A temporary code works only together with its password. Bad input must be refused locally, with
// a text that tells a missing password from an invalid one.
TEST(DirectDial, ATemporaryCodeNeedsItsPasswordBeforeAnythingIsSent) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  HostDouble host({"--passcode", "tide42", "--code", "K7PX-2M9Q"});
  Dial d;
  auto with_password = [&](std::optional<std::string> pw) {
    // Typed in lower case with a space where the host's code has a dash; it must still match.
    auto p = d.params(host.addr.to_string(), "k7px 2m9q");
    p.passcode = false;
    // Left unset when no password is given, which is a different case from a password that is too
    // short.
    if (pw) p.password = SecretString(*pw);
    return p;
  };
  auto session = d.dial(with_password("tide42"));
  EXPECT_EQ(session.peer_fingerprint, host.fingerprint);
  session.endpoint->close("test over");

  // Drops the stages of the successful dial above, so that the check at the end speaks for the
  // refused inputs alone.
  d.stages->clear();
  EXPECT_EQ(d.failure(with_password(std::nullopt)).detail_chinese(),
            "8 位临时验证码直连需要同时提供临时访问密码（4-64 位）");
  // Three characters, one below the minimum of 4.
  EXPECT_EQ(d.failure(with_password("abc")).detail_chinese(),
            "8 位临时验证码直连需要同时提供有效的临时访问密码（4-64 位）");
  EXPECT_EQ(d.failure(d.params(host.addr.to_string(), "   ")).detail(),
            "direct Brisle connection requires an 8-character code + temporary password or an unattended passcode");
  EXPECT_EQ(d.failure(d.params("[::1", "blue-otter-42")).to_string(),
            "invalid Brisle configuration or parameter: invalid direct address: invalid brisle:// URI: unclosed IPv6 "
            "bracket: [::1");
  // A dial that reaches the network reports its QUIC stage first, so an empty list shows that none
  // of these inputs got that far.
  EXPECT_TRUE(d.stages->empty());
}

TEST(DirectDial, PinsSilenceAndNamesFail) {
  HostDouble host({"--passcode", "blue-otter-42"});
  Dial d;
  auto pinned = d.params(host.addr.to_string(), "blue-otter-42");
  // The passcode is right here, so the failure comes from the pin alone. The pin is given partly
  // in upper case, and the error carries it in lower case.
  pinned.pin = "ABCDEF0123456789abcdef01";
  const auto mismatch = d.failure(std::move(pinned));
  EXPECT_EQ(mismatch.kind(), LantheError::Kind::TofuMismatch);
  EXPECT_EQ(mismatch.detail(), "untrusted_tls_peer");
  EXPECT_EQ(mismatch.pinned(), "abcdef0123456789abcdef01");

  // The right pin in upper case passes.
  auto right = d.params(host.addr.to_string(), "blue-otter-42");
  std::string upper = host.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  right.pin = upper;
  auto session = d.dial(std::move(right));
  session.endpoint->close("test over");

  // A socket that never answers: the QUIC handshake runs out.
  const int silent = testing::udp_socket(testing::loopback());
  const auto silent_addr = testing::udp_socket_address(silent);
  // Replaces the fixture's 15 s so that the expected timeout comes quickly; the setting stays in
  // force for the name lookup below.
  d.settings.direct_connect_wait = 700ms;
  const auto timeout = d.failure(d.params(silent_addr.to_string(), "blue-otter-42"));
  EXPECT_EQ(timeout.to_string(),
            "Brisle connection timed out: direct QUIC handshake to " + silent_addr.to_string() + " timed out");
  ::close(silent);

  // A name that does not resolve: the resolver's refusal, or its silence past the limit where no
  // resolver answers at all.
  const auto unknown = d.failure(d.params("no-such-host.invalid:28418", "blue-otter-42"));
  // The .invalid domain is reserved and resolves nowhere, so no real host can change the result.
  // Which of the two errors appears depends on the machine's resolver.
  if (unknown.kind() == LantheError::Kind::Timeout)
    EXPECT_EQ(unknown.detail(), "DNS lookup timed out for direct host 'no-such-host.invalid'");
  else
    EXPECT_NE(unknown.detail().find("DNS lookup failed for 'no-such-host.invalid'"), std::string::npos)
        << unknown.detail();
}

TEST(DialEntry, UnattendedDevicesAreCheckedAndADirectHostMustBeTheDeviceAskedFor) {
  HostDouble host({"--passcode", "blue-otter-42"});
  Dial d;
  // Builds a request for a device by its id. Without an address, and with no node set, the dial
  // has no route at all.
  auto request = [&](std::string device, std::optional<std::string> addr, std::string passcode = "blue-otter-42") {
    LantheDialRequest r;
    r.target = UnattendedDeviceTarget{device, SecretString(passcode), std::move(addr), std::nullopt, false};
    r.client_identity = d.identity;
    return r;
  };
  auto ok = d.runtime.block_on(dial_lanthe_session(request(host.device_id, host.addr.to_string()), d.settings));
  EXPECT_EQ(ok.peer_device_id, host.device_id);
  ok.endpoint->close("test over");

  // Picks an id that is certain to differ from the host's, whose key is new and could in principle
  // yield either value.
  const std::string other = host.device_id == "111111111" ? "222222222" : "111111111";
  // The passcode is right and the host answers, but its key yields another device id; the error
  // names both.
  EXPECT_EQ(d.failure(request(other, host.addr.to_string())).detail(),
            "direct peer Ed25519 key belongs to DeviceId " + host.device_id + ", expected " + other);
  EXPECT_EQ(d.failure(request(host.device_id, std::nullopt)).kind(), LantheError::Kind::NotConfigured);
  // An authentication failure shows that the host was reached, unlike the NotConfigured error
  // above.
  EXPECT_EQ(d.failure(request(host.device_id, host.addr.to_string(), "aaaaaaaa")).kind(),
            LantheError::Kind::AuthFailed);

  // The built-in hub of a build that has no key for it is left out: the direct address alone is
  // dialled, and without one the dial says that no hub is configured and what to do.
  LantheServerNode keyless;
  // The server key is left unset, and the hub id together with is_custom being false marks the
  // node as the built-in one.
  keyless.hub_id = "ostrel-builtin";
  keyless.signal_addr = "127.0.0.1:9";
  keyless.is_custom = false;
  auto via_builtin = [&](std::optional<std::string> addr, std::string passcode = "blue-otter-42") {
    auto r = request(host.device_id, std::move(addr), std::move(passcode));
    r.node = keyless;
    return r;
  };
  // The wrong passcode is a probe: AuthFailed can come only from the host, so the direct address
  // was dialled and the keyless hub did not stop it.
  EXPECT_EQ(d.failure(via_builtin(host.addr.to_string(), "aaaaaaaa")).kind(), LantheError::Kind::AuthFailed);
  const LantheError lost = d.failure(via_builtin(std::nullopt));
  EXPECT_EQ(lost.kind(), LantheError::Kind::NotConfigured);
  EXPECT_EQ(lost.detail(),
            "the built-in Sorvane hub is not configured in this build (it has no server key): import a self-hosted "
            "Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect by a direct address");
}

// Runs the pool with the real dialer in place of a stub, from the first connect to an open
// terminal channel.
TEST(DialEntry, ThePoolDialsThroughTheDialerAndGetsATerminal) {
  HostDouble host({"--grant", "terminal"});  // passcode pass1234
  Dial d;
  auto pool = LantheSessionPool::create(d.runtime.executor(), d.identity, make_lanthe_dialer(d.settings));
  LantheDialRequest r;
  r.target = DirectAddrTarget{host.addr.to_string(), SecretString("pass1234"), std::nullopt, std::nullopt, true, false};
  r.client_identity = d.identity;
  // The key is derived from the same target that is dialled, so the pool files the link under the
  // address it connects to.
  auto link = d.runtime.block_on(pool->get_or_connect(LantheSessionPool::canonical_pool_key(r.target), r));
  EXPECT_EQ(link->peer_fingerprint(), host.fingerprint);
  auto channel = d.runtime.block_on(link->open_pty_channel(80, 24, "sh"));
  // The name comes back from the host, so this also shows that the channel request made a full
  // round trip.
  EXPECT_EQ(channel.shell_name, "sh");
  (void)d.runtime.block_on(pool->close_all());
}

}  // namespace
}  // namespace quarrin::lanthe
