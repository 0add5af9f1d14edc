// RDP targets that are no saved host, at the store: the in-memory host built from the spec, the
// spec and secrets kept apart by session id, what the open is handed, and what is left after a
// failed open, a closed tab, a reconnect, a duplicate and the session's end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/rdp/known_certificates.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/testing/files.hpp"
#include "rdp_recording_manager.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::pump_until;
using testing::run_main;

struct UnsavedRdp : ::testing::Test {
  void SetUp() override {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    services.rdp = rdp;
    store = std::make_unique<AppStore>(std::move(services), transport, data.path());
  }
  // The store goes first, while the runtime whose main and background it was given is still alive.
  void TearDown() override { store.reset(); }

  // Runs the open to its end and hands back the session. A refused target comes out as an
  // exception, while a failed connection comes back as a session in the Error state.
  SessionInfo open(EphemeralRdpLaunchSpec spec, bool in_new_tab = true) {
    return run_main(app, store->rdp_sessions().open_ephemeral_rdp_session(std::move(spec), in_new_tab));
  }
  SessionSideTables& side() { return store->internals().side; }
  // Needs a session that is still listed and a host that still resolves: at() throws on an unknown
  // id, and the result of the lookup is dereferenced unchecked.
  HostItem host_of(std::uint32_t id) { return *store->resolved_host(store->sessions->at(id).host_id); }
  // Keeps an absent secret, shown as (none), apart from one that is present but empty, shown as an
  // empty string.
  static std::string text(const std::optional<SecretString>& s) { return s ? std::string(s->view()) : "(none)"; }

  quarrin::testing::TempDir data;
  AppRuntime app;
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::shared_ptr<testing::RecordingRdpManager> rdp = std::make_shared<testing::RecordingRdpManager>();
  // Declared last so that it is destroyed before the members above, which it uses.
  std::unique_ptr<AppStore> store;
};

// The in-memory host, the kept spec and the open's badge and proxy, case by case.
TEST_F(UnsavedRdp, TheHostAndTheKeptSpecFollowTheTarget) {
  // The first group of fields goes into the spec, the second is what must come out. host_proxy is
  // expected both on the host and in the kept spec.
  struct Case {
    const char* name;
    std::string display_name, username;
    std::uint16_t port;
    std::optional<std::string> badge;
    ProxyType proxy;
    std::optional<std::string> proxy_addr, hub;
    // expected
    std::string host_name, shown_badge;
    std::optional<std::string> host_proxy;
    std::optional<std::string> extra_hub;
  };
  // A blank name is replaced by one built from user, host and port, where the port shows only when
  // it is not 3389: user u on 3389 gives u@h, no user on 3390 gives h:3390. A blank badge falls
  // back to .rdp.
  const std::vector<Case> cases = {
      {"blank name, default port", "   ", "u", 3389, std::nullopt, ProxyType::None, std::nullopt, std::nullopt, "u@h",
       ".rdp", std::nullopt, std::nullopt},
      {"no user, other port", "", "", 3390, "   ", ProxyType::None, std::nullopt, std::nullopt, "h:3390", ".rdp",
       std::nullopt, std::nullopt},
      {"a name is kept untrimmed, a badge trimmed", " Desk ", "u", 3389, "  CLI  ", ProxyType::None, std::nullopt,
       std::nullopt, " Desk ", "CLI", std::nullopt, std::nullopt},
      {"the product proxy without an address", "", "u", 3389, std::nullopt, ProxyType::Tovan, std::nullopt,
       std::nullopt, "u@h", ".rdp", "127.0.0.1:18080", std::nullopt},
      {"an address trimmed", "", "u", 3389, std::nullopt, ProxyType::Socks5, "  10.0.0.1:1080 ", std::nullopt, "u@h",
       ".rdp", "10.0.0.1:1080", std::nullopt},
      {"a peer route with a hub node", "", "u", 3389, std::nullopt, ProxyType::Brisle, "device:123456789", "  hub-7  ",
       "u@h", ".rdp", "device:123456789", "hub-7"},
      {"a blank hub node", "", "u", 3389, std::nullopt, ProxyType::Brisle, "device:123456789", "  ", "u@h", ".rdp",
       "device:123456789", std::nullopt},
      {"a hub node without a peer route", "", "u", 3389, std::nullopt, ProxyType::None, std::nullopt, "hub-7", "u@h",
       ".rdp", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EphemeralRdpLaunchSpec spec{
        .display_name = c.display_name, .hostname = "h", .port = c.port, .username = c.username};
    spec.badge_label = c.badge;
    spec.proxy_type = c.proxy;
    spec.proxy_addr = c.proxy_addr;
    spec.brisle_hub_node_id = c.hub;
    // All cases open in the same store and none is closed, so sessions pile up and the count after
    // the loop can be compared with the number of cases.
    const SessionInfo s = open(spec);
    const HostItem host = host_of(s.session_id);
    EXPECT_TRUE(host.id.starts_with("__ephemeral_rdp_"));
    // The prefix has 16 characters, which is also where substr starts below, and the UUID text
    // after it has 36.
    EXPECT_EQ(host.id.size(), std::string("__ephemeral_rdp_").size() + 36);
    // The UUID must be in upper case: turning it to upper case again changes nothing. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    EXPECT_EQ(host.id.substr(16), [&] {
      std::string upper = host.id.substr(16);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return upper;
    }());
    EXPECT_EQ(host.name, c.host_name);
    // Each open adds its tab at the end, so the last tab is this case's.
    EXPECT_EQ(store->tabs->back().title, c.host_name);
    EXPECT_EQ(host.protocol, HostProtocol::Rdp);
    EXPECT_EQ(host.env, HostEnv::Dev);
    EXPECT_EQ(host.keepalive_sec, 30u);
    EXPECT_FALSE(host.mcp_enabled);
    EXPECT_EQ(host.keychain_ref, std::nullopt);
    EXPECT_EQ(host.proxy_addr, c.host_proxy);
    // The extra block is there only when a peer route comes with a hub node that is not blank;
    // either one alone leaves it out.
    EXPECT_EQ(host.extra.contains("brisle"), c.extra_hub.has_value());
    if (c.extra_hub) {
      EXPECT_EQ(host.extra["brisle"]["hub_node_id"], *c.extra_hub);
      EXPECT_EQ(host.extra["brisle"]["target_kind"], "device_id");
      // The device number stays in proxy_addr alone, so the two places cannot disagree.
      EXPECT_FALSE(host.extra["brisle"].contains("device_id"));
    }
    const SessionInfo& record = store->sessions->at(s.session_id);
    EXPECT_TRUE(record.is_ephemeral);
    EXPECT_EQ(record.external_badge, c.shown_badge);
    EXPECT_EQ(record.state, SessionState::Connecting);  // the manager's reports move it on
    const EphemeralRdpLaunchSpec& kept = side().ephemeral_rdp_specs.at(s.session_id);
    // The kept spec has the cleaned proxy address but the display name as it was given: the blank
    // name stays three spaces here while the host is called u@h.
    EXPECT_EQ(kept.proxy_addr, c.host_proxy);
    EXPECT_EQ(kept.display_name, c.display_name);
  }
  // The two tables have an entry per open, and no two opens share a host.
  EXPECT_EQ(side().ephemeral_rdp_hosts_by_id.size(), cases.size());
  // No case carries a secret, and an open without one must not leave an empty credential entry
  // behind.
  EXPECT_TRUE(side().ephemeral_credentials.empty());
}

// Secrets go to the open as overrides and into memory apart from the spec; trust and local files
// from outside are dropped; nothing reaches the daemon or the keyring.
TEST_F(UnsavedRdp, SecretsStayInMemoryAndTrustNeverComesFromOutside) {
  EphemeralRdpLaunchSpec spec{.hostname = "win1.lab", .port = 3389, .username = "CORP\\bob"};
  spec.password = SecretString("pw1");
  spec.gateway_password = SecretString("");  // empty: kept as none
  spec.brisle_passcode = SecretString("pc");
  spec.domain = "  CORP  ";
  spec.rdp_config.ignore_cert = true;
  spec.rdp_config.trusted_cert_sha256 = "AA:BB";
  spec.rdp_config.trusted_gateway_cert_sha256 = "CC:DD";
  spec.rdp_config.shared_folder_path = "/home/u";
  spec.rdp_config.gateway_access_token = SecretString("tok");
  const SessionInfo s = open(spec);
  const std::uint32_t id = s.session_id;

  ASSERT_EQ(rdp->opens.size(), 1u);
  // This reference points into the vector and is void once another open is recorded, so it is used
  // up before the later opens in this test.
  const RdpOpenRequest& r = rdp->opens.back();
  EXPECT_EQ(text(r.password_override), "pw1");
  EXPECT_EQ(text(r.gateway_password_override), "(none)");
  EXPECT_EQ(text(r.brisle_passcode_override), "pc");
  EXPECT_EQ(text(r.gateway_access_token_override), "tok");
  EXPECT_EQ(r.username_override, "CORP\\bob");
  EXPECT_EQ(r.domain_override, "  CORP  ");  // the spec's own, untrimmed

  // Read back from the host's own extra data, which is where a setting from the launch would have
  // to survive to have an effect.
  const RdpConfig host_config = rdp_config(r.host);
  EXPECT_FALSE(host_config.ignore_cert);
  EXPECT_EQ(host_config.trusted_cert_sha256, std::nullopt);
  EXPECT_EQ(host_config.trusted_gateway_cert_sha256, std::nullopt);
  EXPECT_EQ(host_config.shared_folder_path, std::nullopt);
  EXPECT_EQ(host_config.gateway_access_token, std::nullopt);
  // The host's domain is trimmed while the override above keeps its spaces, so the two are
  // compared with different texts.
  EXPECT_EQ(host_config.domain, "CORP");
  const std::string extra = r.host.extra.dump();
  // The passcode is searched for with its JSON quotes, since the bare letters pc could turn up
  // inside some other word of the dump.
  for (const char* secret : {"pw1", "tok", "\"pc\""}) EXPECT_EQ(extra.find(secret), std::string::npos) << secret;

  const EphemeralRdpLaunchSpec& kept = side().ephemeral_rdp_specs.at(id);
  EXPECT_EQ(kept.password, std::nullopt);
  EXPECT_EQ(kept.gateway_password, std::nullopt);
  EXPECT_EQ(kept.brisle_passcode, std::nullopt);
  EXPECT_EQ(kept.rdp_config.gateway_access_token, std::nullopt);
  EXPECT_FALSE(kept.rdp_config.ignore_cert);
  EXPECT_EQ(kept.rdp_config.shared_folder_path, std::nullopt);
  // Compares the whole configuration, so a field that is cleaned for the host but not for the kept
  // spec also shows up here.
  EXPECT_EQ(kept.rdp_config, host_config);
  const CredentialSecret& kept_secret = side().ephemeral_credentials.at(id);
  EXPECT_EQ(text(kept_secret.password), "pw1");
  EXPECT_EQ(text(kept_secret.gateway_password), "(none)");
  EXPECT_EQ(text(kept_secret.brisle_passcode), "pc");
  // The gateway token has a table of its own beside the credentials, so code that drops a
  // session's secrets has to clear both.
  EXPECT_EQ(std::string(side().ephemeral_gateway_tokens.at(id).view()), "tok");

  EXPECT_TRUE(transport->calls.empty());
  // Counts every use of the keyring, so a mere lookup would fail the test as well as a write.
  EXPECT_EQ(keyring->calls(), 0u);

  // A spec with only a token: no credential entry, the token alone is kept and passed.
  EphemeralRdpLaunchSpec token_only{.hostname = "win2", .port = 3389};
  token_only.rdp_config.gateway_access_token = SecretString("t2");
  const std::uint32_t second = open(token_only).session_id;
  EXPECT_FALSE(side().ephemeral_credentials.contains(second));
  EXPECT_EQ(std::string(side().ephemeral_gateway_tokens.at(second).view()), "t2");
  EXPECT_EQ(text(rdp->opens.back().gateway_access_token_override), "t2");
  // The spec left the user name empty, and that reaches the manager as no override at all.
  EXPECT_EQ(rdp->opens.back().username_override, std::nullopt);
  // An empty token is passed on as it is and not kept.
  EphemeralRdpLaunchSpec empty_token{.hostname = "win3", .port = 3389};
  empty_token.rdp_config.gateway_access_token = SecretString("");
  const std::uint32_t third = open(empty_token).session_id;
  EXPECT_FALSE(side().ephemeral_gateway_tokens.contains(third));
  // An empty text rather than (none) shows that the override is present and empty.
  EXPECT_EQ(text(rdp->opens.back().gateway_access_token_override), "");
}

// Save to Assets on an unsaved desktop: a saved RDP host with the desktop's settings, its password
// in the keyring only when the user keeps it there; the session goes on under the saved host.
TEST_F(UnsavedRdp, AnUnsavedDesktopIsSavedWithItsSettingsAndItsPasswordOnlyWhenKept) {
  // Answers each call with its own parameters, as if the daemon had stored them unchanged. A
  // create also gets an id from a counter that lives in the lambda, so the two passes yield
  // saved-1 and saved-2 and cannot be mixed up.
  transport->handler = [n = 0](const RpcRequest& r) mutable {
    JsonValue saved = r.params ? *r.params : JsonValue::object();
    if (r.method == "hosts.create") saved["id"] = "saved-" + std::to_string(++n);
    return testing::ok_answer(r, saved);
  };
  auto& promotion = store->promotion();
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    EphemeralRdpLaunchSpec spec{.display_name = "Desk", .hostname = "win1.lab", .port = 3390, .username = "bob"};
    spec.password = SecretString("pw1");
    spec.domain = "CORP";
    spec.rdp_config.resolution_mode = RdpResolutionMode::Fixed;
    spec.rdp_config.width = 1280;
    spec.rdp_config.height = 720;
    spec.rdp_config.enable_audio = true;
    spec.rdp_config.gateway_hostname = "gw.lab";
    spec.rdp_config.gateway_access_token = SecretString("tok");
    // The second pass opens a new session in the same store, because promoting the first one has
    // used it up.
    const std::uint32_t id = open(spec).session_id;
    EXPECT_TRUE(promotion.can_promote_session_to_saved_host(id));
    EXPECT_TRUE(promotion.holds_unsaved_rdp_password(id));

    // The last argument is the user's choice to keep the password; everything else in the two
    // passes is alike.
    const HostItem host = run_main(app, promotion.promote_ephemeral_session_to_saved_host(id, std::nullopt, keep));
    // Takes the newest create call, since the second pass still has the first one's call in the
    // list.
    const JsonValue sent = *transport->calls_of("hosts.create").back().params;
    EXPECT_EQ(sent["name"], "Desk");
    EXPECT_EQ(sent["protocol"], "rdp");
    EXPECT_EQ(sent["hostname"], "win1.lab");
    EXPECT_EQ(sent["port"], 3390);
    EXPECT_EQ(sent["username"], "bob");
    // Decoded from the data that was sent, so the settings are shown to survive the trip through
    // the host's extra field.
    const RdpConfig saved = RdpConfig::from_host_extra(sent["extra"]);
    EXPECT_EQ(saved.resolution_mode, RdpResolutionMode::Fixed);
    EXPECT_EQ(saved.width, 1280);
    EXPECT_EQ(saved.height, 720);
    EXPECT_TRUE(saved.enable_audio);
    EXPECT_EQ(saved.domain, "CORP");
    EXPECT_EQ(saved.gateway_hostname, "gw.lab");
    // Searches the whole request and not just extra. This holds in the kept pass too, where only a
    // reference to the keyring entry may be sent.
    for (const char* secret : {"pw1", "tok"}) EXPECT_EQ(sent.dump().find(secret), std::string::npos) << secret;
    // The key alone proves nothing, as it could be sent as null, so a string is required as well.
    const bool has_ref = sent.contains("keychain_ref") && sent["keychain_ref"].is_string();
    EXPECT_EQ(has_ref, keep);
    if (has_ref) {
      // Looked up by the very reference the daemon was given, which shows that the saved host can
      // find its password again.
      const auto stored = keyring->inner.fetch_credential(std::string(sent["keychain_ref"]));
      ASSERT_TRUE(stored && stored->password);
      EXPECT_EQ(stored->password->view(), "pw1");
    }
    // The running desktop now belongs to the saved host, and nothing unsaved is left of it.
    EXPECT_EQ(store->sessions->at(id).host_id, host.id);
    EXPECT_FALSE(store->sessions->at(id).is_ephemeral);
    EXPECT_FALSE(side().ephemeral_rdp_specs.contains(id));
    EXPECT_FALSE(side().ephemeral_credentials.contains(id));
    // The session is no longer ephemeral, so it cannot be saved a second time.
    EXPECT_FALSE(promotion.can_promote_session_to_saved_host(id));
  }

  // A desktop reached through a one-time peer code cannot be kept.
  EphemeralRdpLaunchSpec code{.hostname = "h", .port = 3389};
  code.proxy_type = ProxyType::Brisle;
  // The prefix decides here: a device: address names a lasting peer, a code: address one that
  // cannot be used again.
  code.proxy_addr = "code:ABCD1234";
  const std::uint32_t coded = open(code).session_id;
  EXPECT_FALSE(promotion.can_promote_session_to_saved_host(coded));
  // This spec was opened without a password, so there is none to offer to keep.
  EXPECT_FALSE(promotion.holds_unsaved_rdp_password(coded));
}

// The quick connect's RDP desktop behind a peer: checked first, then opened unsaved through it.
TEST_F(UnsavedRdp, AQuickConnectThroughAPeerOpensUnsaved) {
  auto& links = store->peer_links();
  // The id is typed with spaces and the user name with a domain in front and blanks around it. The
  // checks below follow both: the address becomes device:123456789, and the name splits at the
  // backslash into CORP and alice.
  const SessionInfo s = run_main(
      app, links.quick_connect_brisle_rdp("123 456 789", true, SecretString("pc"), " CORP\\alice ", std::nullopt,
                                          SecretString("pw"), "10.0.0.9", 3390, true, std::string(" lab ")));
  // Must stop the test on failure, because back() on an empty vector is undefined.
  ASSERT_EQ(rdp->opens.size(), 1u);
  EXPECT_EQ(text(rdp->opens.back().brisle_passcode_override), "pc");
  EXPECT_EQ(text(rdp->opens.back().password_override), "pw");
  const EphemeralRdpLaunchSpec& kept = side().ephemeral_rdp_specs.at(s.session_id);
  // The title keeps the id as it was typed, spaces included; only the proxy address is normalized.
  EXPECT_EQ(kept.display_name, "RDP (123 456 789)");
  EXPECT_EQ(kept.hostname, "10.0.0.9");
  EXPECT_EQ(kept.port, 3390);
  EXPECT_EQ(kept.username, "alice");
  EXPECT_EQ(kept.domain, "CORP");
  EXPECT_EQ(kept.proxy_type, ProxyType::Brisle);
  EXPECT_EQ(kept.proxy_addr, "device:123456789");
  EXPECT_EQ(kept.brisle_hub_node_id, "lab");
  EXPECT_EQ(kept.badge_label, "Brisle RDP");

  const SessionInfo coded =
      run_main(app, links.quick_connect_brisle_rdp("abcd-1234", false, std::nullopt, "bob", std::string("LAB"),
                                                   std::nullopt, "10.0.0.9", 3389, true, std::nullopt));
  // With a code the title is a fixed text, so the code does not show up on the tab.
  EXPECT_EQ(side().ephemeral_rdp_specs.at(coded.session_id).display_name, "RDP (Brisle Quick)");
  // The typed abcd-1234 loses its hyphen and is put in upper case.
  EXPECT_EQ(side().ephemeral_rdp_specs.at(coded.session_id).proxy_addr, "code:ABCD1234");
  // The domain comes from its own argument here, as the user name bob has none in front.
  EXPECT_EQ(side().ephemeral_rdp_specs.at(coded.session_id).domain, "LAB");

  // Refused before anything opens: a bad code, a host that could be an option.
  EXPECT_THROW(run_main(app, links.quick_connect_brisle_rdp("ABC", false, std::nullopt, "bob", std::nullopt,
                                                            std::nullopt, "10.0.0.9", 3389, true, std::nullopt)),
               peer::BrisleConfigError);
  // Only the refusal counts here, so any exception type will do, unlike the bad code above, which
  // must raise the peer error.
  EXPECT_ANY_THROW(run_main(app, links.quick_connect_brisle_rdp("123456789", true, std::nullopt, "bob", std::nullopt,
                                                                std::nullopt, "-oProxy", 3389, true, std::nullopt)));
  // Still the two good connects: neither refused call got as far as the manager.
  EXPECT_EQ(rdp->opens.size(), 2u);
}

// A leading hyphen is refused in the host name and in the domain alike. The check has to run
// before the in-memory host is registered and before the tab is added, or a refused launch would
// leave something to clean up.
TEST_F(UnsavedRdp, ABadTargetIsRefusedBeforeAnythingChanges) {
  EphemeralRdpLaunchSpec bad{.hostname = "-oProxyCommand=x", .port = 3389};
  EXPECT_THROW(open(bad), std::exception);
  EphemeralRdpLaunchSpec bad_domain{.hostname = "win1", .port = 3389, .domain = "-evil"};
  EXPECT_THROW(open(bad_domain), std::exception);
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_TRUE(store->sessions->empty());
  EXPECT_TRUE(side().ephemeral_rdp_hosts_by_id.empty());
  EXPECT_TRUE(rdp->opens.empty());
}

// The tab closed while the open waited: the host goes and no secret is kept.
TEST_F(UnsavedRdp, ATabClosedBeforeTheOpenReturnsKeepsNothing) {
  // The hold has to be set before the open starts, since the manager picks up the gate when the
  // open reaches it.
  auto resume = rdp->hold();
  EphemeralRdpLaunchSpec spec{.hostname = "win1", .port = 3389, .username = "u"};
  spec.password = SecretString("pw");
  spec.rdp_config.gateway_access_token = SecretString("tok");
  // Doubles as the sign that the open has finished. The coroutine refers to this and other locals,
  // so the test must wait for it before returning.
  std::optional<SessionInfo> opened;
  // Started on its own instead of through open(), which would wait for an open that cannot end
  // until the test resumes it.
  boost::asio::co_spawn(
      app.main().get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        opened = co_await store->rdp_sessions().open_ephemeral_rdp_session(spec, true);
      },
      boost::asio::detached);
  // The manager records the request before it waits, so one entry here means that the open has got
  // there and is now held.
  ASSERT_TRUE(pump_until(app, [&] { return rdp->opens.size() == 1; }));
  ASSERT_EQ(store->tabs->size(), 1u);
  // Found by id while it opens.
  EXPECT_EQ(side().ephemeral_rdp_hosts_by_id.size(), 1u);
  // The host has to resolve this early because the tab already shows it while the connection is
  // being made.
  EXPECT_TRUE(store->resolved_host(rdp->opens.back().host.id));
  // Closing comes before the resume, so the open returns to a store that no longer has its tab.
  store->tab_strip().close_tab(store->tabs->front().id);
  resume.resume();
  // The open still returns a session rather than throwing, even though its tab is gone.
  ASSERT_TRUE(pump_until(app, [&] { return opened.has_value(); }));
  EXPECT_TRUE(side().ephemeral_rdp_hosts_by_id.empty());
  EXPECT_TRUE(side().ephemeral_rdp_specs.empty());
  EXPECT_TRUE(side().ephemeral_credentials.empty());
  EXPECT_TRUE(side().ephemeral_gateway_tokens.empty());
  // The manager marks the session live only after the gate lets go, so the store has to close it
  // once the open returns. That may take further turns of the loop, hence the wait.
  EXPECT_TRUE(pump_until(app, [&] { return rdp->live.empty(); }));
}

// A failed open keeps all for a retry: a reconnect and a duplicate use the kept secrets; the
// duplicate is a new host; the session's end drops its own entries and leaves the other's.
TEST_F(UnsavedRdp, AFailedOpenIsRetriedDuplicatedAndDroppedWithItsSession) {
  // Covers the first open only; the manager clears the flag, so the reconnects below succeed.
  rdp->fail_next = true;
  EphemeralRdpLaunchSpec spec{.hostname = "win1", .port = 3389, .username = "u"};
  spec.password = SecretString("pw");
  spec.gateway_password = SecretString("gpw");
  spec.rdp_config.gateway_access_token = SecretString("tok");
  spec.badge_label = "Link";
  const SessionInfo s = open(spec);
  const std::uint32_t id = s.session_id;
  EXPECT_EQ(s.state, SessionState::Error);
  // The code comes from the error the manager threw, carried onto the session instead of out of
  // the call.
  EXPECT_EQ(s.error_code, "rdp_port_refused");
  EXPECT_TRUE(side().ephemeral_rdp_specs.contains(id));
  EXPECT_TRUE(side().ephemeral_credentials.contains(id));
  const std::string host_id = s.host_id;

  // No password is passed, so the kept one has to be used, along with the kept gateway password
  // and token.
  const SessionInfo again = run_main(app, store->rdp_sessions().reconnect_rdp_session(id, std::nullopt, {}, {}));
  EXPECT_EQ(again.session_id, id);
  ASSERT_EQ(rdp->opens.size(), 2u);
  // The retry goes to the same in-memory host; a new one would leave the old entry behind.
  EXPECT_EQ(rdp->opens[1].host.id, host_id);
  EXPECT_EQ(text(rdp->opens[1].password_override), "pw");
  EXPECT_EQ(text(rdp->opens[1].gateway_password_override), "gpw");
  EXPECT_EQ(text(rdp->opens[1].gateway_access_token_override), "tok");

  // A password typed for the retry replaces the kept one.
  (void)run_main(app, store->rdp_sessions().reconnect_rdp_session(id, SecretString("typed"), {}, {}));
  EXPECT_EQ(text(side().ephemeral_credentials.at(id).password), "typed");

  const SessionInfo copy = run_main(app, store->splitting().duplicate_tab(store->tabs->front().id, 120, 36));
  EXPECT_NE(copy.session_id, id);
  // A host of its own keeps the copy working after the original session ends and takes its host
  // along.
  EXPECT_NE(copy.host_id, host_id);
  EXPECT_TRUE(copy.host_id.starts_with("__ephemeral_rdp_"));
  EXPECT_EQ(store->tabs->size(), 2u);
  EXPECT_EQ(store->tabs->back().active_session_id(), copy.session_id);
  // Refers to the last recorded open, which stays valid because nothing opens after this point in
  // the test.
  const RdpOpenRequest& dup = rdp->opens.back();
  // The copy takes the password as it stands now, so it gets typed and not the pw of the first
  // launch.
  EXPECT_EQ(text(dup.password_override), "typed");
  EXPECT_EQ(text(dup.gateway_password_override), "gpw");
  EXPECT_EQ(text(dup.gateway_access_token_override), "tok");
  EXPECT_EQ(store->sessions->at(copy.session_id).external_badge, "Link");

  // Entries are keyed by session id and by host id, so ending this session must leave the copy's
  // entries alone, as the last two checks show.
  run_main(app, store->closing().close_session(id));
  EXPECT_FALSE(side().ephemeral_rdp_specs.contains(id));
  EXPECT_FALSE(side().ephemeral_credentials.contains(id));
  EXPECT_FALSE(side().ephemeral_gateway_tokens.contains(id));
  EXPECT_FALSE(side().ephemeral_rdp_hosts_by_id.contains(host_id));
  EXPECT_TRUE(side().ephemeral_rdp_specs.contains(copy.session_id));
  EXPECT_TRUE(store->resolved_host(copy.host_id));
}

// An outside launch reaches the store's own opener.
TEST_F(UnsavedRdp, AnOutsideLaunchOpensUnsaved) {
  ExternalLaunchRequest request;
  EphemeralRdpLaunchSpec spec{.hostname = "win9", .port = 3389, .username = "u"};
  spec.password = SecretString("pw");
  // The payload holds a copy of the spec, password included, and the store must choose the RDP
  // opener from the type it holds.
  request.payload = spec;
  const SessionInfo s =
      run_main(app, store->external_launch().execute_external_launch(request, true, true, true, std::nullopt));
  EXPECT_TRUE(s.host_id.starts_with("__ephemeral_rdp_"));
  EXPECT_EQ(text(rdp->opens.back().password_override), "pw");
  EXPECT_TRUE(side().ephemeral_rdp_specs.contains(s.session_id));
}

// "Trust & Remember" on an unsaved desktop: the next unsaved open of the same target (by name,
// in any case, and port) pins what was trusted, so the person is not asked again; another port
// or another name is a target of its own, and what a launch brings is never its trust.
TEST_F(UnsavedRdp, ARememberedCertificatePinsTheNextOpenOfTheSameTarget) {
  // Reads the pins off the host handed to the manager, the server's first and the gateway's
  // second, as that is what a real connection would check against.
  auto pins = [](const RdpOpenRequest& r) {
    const RdpConfig c = rdp_config(r.host);
    return std::make_pair(c.trusted_cert_sha256, c.trusted_gateway_cert_sha256);
  };
  using Pins = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EphemeralRdpLaunchSpec spec{.hostname = "win1.lab", .port = 3389, .username = "bob"};
  spec.rdp_config.gateway_hostname = "gw.lab";
  const SessionInfo first = open(spec);
  EXPECT_EQ(pins(rdp->opens.back()), Pins());
  // The last argument tells the server's certificate, false, from the gateway's, true. Blanks and
  // the line break around the fingerprint are trimmed before it is kept.
  run_main(app, store->rdp_sessions().remember_rdp_certificate(first.host_id, " AB:CD\n", false));
  run_main(app, store->rdp_sessions().remember_rdp_certificate(first.host_id, "GW:01", true));
  EXPECT_TRUE(transport->calls.empty()) << "nothing of the target reaches the daemon";
  EXPECT_EQ(rdp_config(host_of(first.session_id)).trusted_cert_sha256, "AB:CD") << "its own reconnect is pinned";

  EphemeralRdpLaunchSpec again{.hostname = "WIN1.lab", .port = 3389};
  again.rdp_config.gateway_hostname = "gw.lab";
  again.rdp_config.trusted_cert_sha256 = "EVIL";  // a launch never brings trust
  // WIN1.lab finds the entry made for win1.lab, and the remembered AB:CD takes the place of the
  // fingerprint that came with the launch.
  open(again);
  EXPECT_EQ(pins(rdp->opens.back()), Pins("AB:CD", "GW:01"));
  // Neither this target nor the next names a gateway, so both halves of the pair must be empty.
  open({.hostname = "win1.lab", .port = 3390});
  EXPECT_EQ(pins(rdp->opens.back()), Pins());
  open({.hostname = "win2.lab", .port = 3389});
  EXPECT_EQ(pins(rdp->opens.back()), Pins());

  // Kept for a later run of the program, readable by its owner only.
  const auto file = data / std::string(RdpKnownCertificates::kFileName);
  // The mask keeps the read, write and execute bits for owner, group and others, so the file must
  // have exactly mode 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second reader of the same file while the store is still running, so the pins must have been
  // written at once and not on shutdown.
  const RdpKnownCertificates later(file);
  EXPECT_EQ(later.pin({"win1.lab", 3389}, false), "AB:CD");
  // The spec gave no gateway port, so the gateway's pin is filed under 443.
  EXPECT_EQ(later.pin({"gw.lab", 443}, true), "GW:01");
  EXPECT_EQ(later.pin({"gw.lab", 443}, false), std::nullopt) << "a gateway's pin is no server's";
}

TEST(RdpKnownCertificatesFile, KeysAndUnreadableFiles) {
  // Blanks are trimmed and letters lowered before the port is added, so the spelling of a name
  // does not split its pins.
  EXPECT_EQ(RdpKnownCertificates::key({" Win1.LAB ", 3389}), "win1.lab:3389");
  // An IPv6 address gets brackets to keep its colons apart from the port's, and one that already
  // has them gets no second pair.
  EXPECT_EQ(RdpKnownCertificates::key({"fe80::1", 3390}), "[fe80::1]:3390");
  EXPECT_EQ(RdpKnownCertificates::key({"[fe80::1]", 3390}), "[fe80::1]:3390");
  quarrin::testing::TempDir dir;
  const auto file = dir / "known.json";
  {
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(file) << "not json";
    RdpKnownCertificates known(file);
    // Content that cannot be parsed counts as an empty list and does not throw.
    EXPECT_EQ(known.pin({"a", 1}, false), std::nullopt);
    known.remember({"a", 1}, "  ", false);  // no fingerprint: nothing kept
    known.remember({" ", 1}, "AA", false);  // no name: nothing kept
    EXPECT_EQ(known.pin({"a", 1}, false), std::nullopt);
    known.remember({"a", 1}, "AA", false);
  }
  // Read by a new object, so the pin comes from the file, and the upper-case name finds the entry
  // made for the lower-case one.
  EXPECT_EQ(RdpKnownCertificates(file).pin({"A", 1}, false), "AA") << "a bad file is replaced whole";
  // A folder that cannot be written keeps the pin for this run.
  RdpKnownCertificates nowhere("/nonexistent/quarrin-data/known.json");
  // The failed write must not throw, because the pin itself is already held in memory.
  nowhere.remember({"a", 1}, "BB", false);
  EXPECT_EQ(nowhere.pin({"a", 1}, false), "BB");
}

}  // namespace
}  // namespace quarrin::app
