// The RDP credential sheet's submission and the certificate sheet's answer at the store: what is
// saved to the keyring and the host, what each target opens with, the inline error of a failed
// save, the completion of a launch from outside that came without a password; and the peer
// fallbacks' hand-off links and the terminal fallback as this version runs it.
#include <gtest/gtest.h>

#include "quarrin/app/launch_input/launch_wire.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/rdp/rdp_cert_sheet_model.hpp"
#include "quarrin/app/rdp/rdp_password_sheet_model.hpp"
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/base/json.hpp"
#include "rdp_recording_manager.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::pump_until;
using testing::run_main;
using T = RdpPasswordPromptTarget;

// Fixture for the sheets' answers at a real AppStore whose outer edges are fakes: a scripted RPC
// transport, a recording keyring and a recording RDP manager. A test submits an answer, pumps the
// app until it has settled, then reads what reached each fake and what changed in the store and
// the UI state.
struct RdpPrompts : ::testing::Test {
  void SetUp() override {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    services.rdp = rdp;
    // The store gets shared pointers to the fakes while the fixture keeps its own, so a test can
    // still read them after the services were moved in.
    store =
        std::make_unique<AppStore>(std::move(services), transport, std::filesystem::path("/nonexistent/quarrin-data"));
    store->connection_status.set(CoreConnectionStatus::connected());
    // The handler plays the daemon. Methods other than hosts.update succeed with an empty object,
    // which is enough where a test only looks at the request.
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "hosts.update") {
        if (refuse_updates) return testing::refuse(r, TovanErrorCode::InternalError, "database is locked");
        // The reply starts from desk and takes over three fields of the request. Anything else
        // sent, such as auth_type, is not echoed and has to be checked in the request itself.
        HostItem h = desk;
        const JsonValue& p = *r.params;
        h.username = p["username"];
        h.keychain_ref = p["keychain_ref"].get<std::string>();
        h.extra = p["extra"];
        return ok_answer(r, write(h));
      }
      return ok_answer(r, JsonValue::object());
    };
    desk.id = "desk";
    desk.name = "Desk";
    desk.hostname = "10.0.0.5";
    desk.port = 3389;
    desk.username = "old";
    desk.protocol = HostProtocol::Rdp;
    desk.keychain_ref = "ref-desk";
    RdpConfig config;
    config.domain = "OLD";
    // The domain is kept inside the host's extra JSON, under rdp, which is where the save test
    // looks for its new value.
    set_rdp_config(desk.extra, config);
    store->hosts.set({desk});
  }
  // TearDown runs before the members are destroyed, so the store goes while the runtime, the fakes
  // and the UI state still exist. A test that gives the coordinator the store's raw pointer
  // therefore resets the coordinator itself at its end.
  void TearDown() override { store.reset(); }
  // The target is also set in the UI state, because a finished submission clears it there and a
  // failed one leaves it. The coordinator pointer is null in tests that create none.
  rdp_password::Submission submission(T target) {
    ui.rdp_password_prompt_target.set(target);
    return rdp_password::Submission(*store, ui, coordinator.get(), target);
  }
  // submit() returns before its work is done; the save and the open need the app's queues to be
  // pumped. A timeout here ends only this helper, and the test carries on with its later checks.
  void settle(rdp_password::Submission& s) {
    ASSERT_TRUE(pump_until(app, [&] { return !s.submitting(); }));
  }
  // The marker keeps a missing secret apart from an empty one: an empty password yields "", not
  // "(none)".
  static std::string text(const std::optional<SecretString>& s) { return s ? std::string(s->view()) : "(none)"; }

  // Declared first and so destroyed last, after everything that runs on its executors.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "rdp-prompts"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::shared_ptr<testing::RecordingRdpManager> rdp = std::make_shared<testing::RecordingRdpManager>();
  std::unique_ptr<AppStore> store;
  // Must stay above ui, whose initialiser uses it.
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::unique_ptr<ExternalLaunchCoordinator> coordinator;
  HostItem desk;
  // Read at each request, so a test can flip it between two submissions.
  bool refuse_updates = false;
};

// Saving keeps the host's other secrets and settings, writes the trimmed domain, and the open
// gets what was typed.
TEST_F(RdpPrompts, ASavedPasswordGoesToTheKeyringAndTheOpenGetsWhatWasTyped) {
  // A credential with three secrets: the save must replace the password and leave the key and the
  // gateway password alone.
  CredentialSecret existing;
  existing.password = SecretString("stale");
  existing.private_key_pem = SecretString("PEM");
  existing.gateway_password = SecretString("gw");
  keyring->inner.save_credential(existing, "ref-desk");
  const auto texts = rdp_password::texts_for(T{T::OpenNewTab{desk, std::nullopt}}, std::nullopt);
  EXPECT_EQ(texts.title, "Windows RDP Credentials");
  EXPECT_EQ(texts.subtitle, "Desk · 10.0.0.5:3389");
  EXPECT_EQ(texts.primary_label, "Connect");
  EXPECT_FALSE(texts.unsaved);
  const auto filled = rdp_password::prefill(T{T::OpenNewTab{desk, std::nullopt}}, std::nullopt);
  EXPECT_EQ(filled.username, "old");
  EXPECT_EQ(filled.domain, "OLD");

  auto s = submission(T{T::OpenNewTab{desk, std::nullopt}});
  bool dismissed = false;
  s.set_on_dismiss([&] { dismissed = true; });
  // The stray spaces tell the fields apart: the username and domain arrive as "alice" and "CORP",
  // while the password keeps its outer spaces, which may be part of it.
  ASSERT_TRUE(s.submit("  alice ", " CORP  ", SecretString(" pw 1 "), true));
  // Nothing has pumped the app since the first call, so that one is still under way and the second
  // is turned down.
  EXPECT_FALSE(s.submit("alice", "", SecretString("x"), true)) << "one submission at a time";
  settle(s);
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(*ui.rdp_password_prompt_target, std::nullopt);
  const auto saved = keyring->inner.fetch_credential("ref-desk");
  ASSERT_TRUE(saved);
  EXPECT_EQ(text(saved->password), " pw 1 ") << "the password as typed";
  EXPECT_EQ(text(saved->private_key_pem), "PEM");
  EXPECT_EQ(text(saved->gateway_password), "gw");
  const auto update = transport->calls_of("hosts.update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ((*update[0].params)["username"], "alice");
  EXPECT_EQ((*update[0].params)["extra"]["rdp"]["domain"], "CORP");
  EXPECT_EQ((*update[0].params)["auth_type"], "password");
  // The whole request is searched, and for the password without its outer spaces, so a trimmed
  // copy would be found too.
  const std::string params = update[0].params->dump();
  EXPECT_EQ(params.find("pw 1"), std::string::npos) << "no secret in the host record";
  ASSERT_EQ(rdp->opens.size(), 1u);
  // The open carries the typed values as overrides and does not depend on what the keyring or the
  // host record hold.
  EXPECT_EQ(text(rdp->opens[0].password_override), " pw 1 ");
  EXPECT_EQ(rdp->opens[0].username_override, "alice");
  EXPECT_EQ(rdp->opens[0].domain_override, "CORP");
  EXPECT_EQ(store->tabs->size(), 1u);
}

TEST_F(RdpPrompts, AFailedSaveStaysInTheSheetAndOpensNothing) {
  refuse_updates = true;
  auto s = submission(T{T::OpenNewTab{desk, std::nullopt}});
  bool dismissed = false;
  s.set_on_dismiss([&] { dismissed = true; });
  ASSERT_TRUE(s.submit("alice", "", SecretString("pw"), true));
  settle(s);
  ASSERT_TRUE(s.error());
  // rfind with position 0 tests for a prefix; the cause that follows it is left open and printed
  // if the check fails.
  EXPECT_EQ(s.error()->rfind("Failed to save password to the desktop keyring: ", 0), 0u) << *s.error();
  EXPECT_FALSE(dismissed);
  // The target is still set, so the sheet stays up for another try.
  EXPECT_TRUE(ui.rdp_password_prompt_target->has_value());
  EXPECT_TRUE(rdp->opens.empty());
  // A second try is possible; it clears the error first.
  refuse_updates = false;
  ASSERT_TRUE(s.submit("alice", "", SecretString("pw"), true));
  // Checked before settle(), so it is submit() itself that clears the old error, not the later
  // success.
  EXPECT_FALSE(s.error());
  settle(s);
  EXPECT_EQ(rdp->opens.size(), 1u);
}

// When nothing is saved: the open still runs with what was typed.
TEST_F(RdpPrompts, NothingIsSavedForUnsavedHostsEmptyPasswordsOrTheSwitchOff) {
  // This host is registered only in the store's side table of ephemeral hosts, not in the saved
  // host list.
  HostItem unsaved = desk;
  unsaved.id = "__ephemeral_rdp_X";
  store->internals().side.ephemeral_rdp_hosts_by_id[unsaved.id] = unsaved;
  struct Case {
    const char* name;
    HostItem host;
    std::string password;
    bool save;
  };
  // Each case breaks just one of the three conditions for saving: a saved host, a non-empty
  // password, the switch on. The cases share one store, so the opens pile up and the newest is
  // read with back(), while the two emptiness checks also cover the rounds before.
  for (const Case& c : {Case{"an unsaved host", unsaved, "pw", true}, Case{"an empty password", desk, "", true},
                        Case{"the switch off", desk, "pw", false}}) {
    SCOPED_TRACE(c.name);
    auto s = submission(T{T::OpenNewTab{c.host, std::nullopt}});
    ASSERT_TRUE(s.submit("u", "", SecretString(c.password), c.save));
    settle(s);
    EXPECT_TRUE(transport->calls_of("hosts.update").empty());
    EXPECT_TRUE(keyring->saved_refs().empty());
    EXPECT_EQ(text(rdp->opens.back().password_override), c.password);
    // desk has the stored domain "OLD", so an override that is present but empty is a different
    // answer from no override at all.
    EXPECT_EQ(rdp->opens.back().domain_override, "") << "an empty domain is passed as empty";
  }
  // env is optional: the checks below ask whether it holds a value, which it does for the saved
  // host and not for the unsaved one.
  EXPECT_TRUE(rdp_password::texts_for(T{T::OpenNewTab{unsaved, std::nullopt}}, std::nullopt).unsaved);
  EXPECT_FALSE(rdp_password::texts_for(T{T::OpenNewTab{unsaved, std::nullopt}}, std::nullopt).env);
  EXPECT_TRUE(rdp_password::texts_for(T{T::OpenNewTab{desk, std::nullopt}}, std::nullopt).env);
  EXPECT_FALSE(rdp_password::can_submit(" \t ", false));
  auto blank = submission(T{T::OpenNewTab{desk, std::nullopt}});
  // A username of blanks alone is refused at once; no work starts, so there is nothing to settle.
  EXPECT_FALSE(blank.submit("  ", "", SecretString("pw"), false));
}

TEST_F(RdpPrompts, ReconnectAndSplitTargets) {
  // This open goes straight to the store and becomes opens[0]; the reconnect is then opens[1] and
  // the split opens[2].
  const SessionInfo first =
      run_main(app, store->rdp_sessions().open_rdp_session({.host = desk, .password_override = SecretString("a")}));
  const T reconnect{T::Reconnect{first.session_id, desk}};
  const auto texts = rdp_password::texts_for(reconnect, std::nullopt);
  EXPECT_EQ(texts.title, "Authenticate & Retry RDP");
  EXPECT_EQ(texts.primary_label, "Connect & Retry");
  auto r = submission(reconnect);
  ASSERT_TRUE(r.submit("bob", "LAB", SecretString("b"), false));
  settle(r);
  ASSERT_EQ(rdp->opens.size(), 2u);
  EXPECT_EQ(rdp->opens[1].session_id, first.session_id) << "the same session, reopened";
  EXPECT_EQ(text(rdp->opens[1].password_override), "b");
  EXPECT_EQ(rdp->opens[1].username_override, "bob");

  // A copy, because the split changes the tab in the store. Its ids say which pane to split.
  const TerminalTab tab = store->tabs->front();
  auto split = submission(T{T::OpenInSplit{desk, tab.id, tab.active_pane_id, SplitAxis::Horizontal}});
  ASSERT_TRUE(split.submit("bob", "", SecretString("c"), false));
  settle(split);
  const TerminalTab& after = store->tabs->front();
  EXPECT_EQ(after.root_node.pane_count(), 2u);
  ASSERT_EQ(rdp->opens.size(), 3u);
  // The new pane becomes the active one, and it holds the session of the third open.
  EXPECT_EQ(after.root_node.session_id(after.active_pane_id), rdp->opens[2].session_id);
  EXPECT_EQ(text(rdp->opens[2].password_override), "c");
}

// A launch from outside without a password waits for the sheet; the sheet's answer opens it
// unsaved, its password in memory only.
TEST_F(RdpPrompts, ALaunchWithoutAPasswordIsCompletedByTheSheet) {
  auto defaults = std::make_shared<InMemorySettings>();
  coordinator = std::make_unique<ExternalLaunchCoordinator>(app.main_executor(), app.background(),
                                                            std::make_shared<ExternalLaunchPolicyStore>(defaults),
                                                            "/nonexistent/launch.sock");
  coordinator->set_store(store.get());
  coordinator->set_ui_state(&ui);
  // The request has no password, which is what makes the coordinator ask. It names no port either;
  // the subtitle below shows 3389.
  ExternalLaunchRequest request = decode_and_validate_wire_request(
      R"({"rdp":{"hostname":"win9.lab","username":"carol","domain":"LAB"}})", false, false, 7, "bash");
  // The reply is already ok although no session was opened: the launch now waits in the
  // coordinator under its request id.
  const LaunchReply reply = run_main(app, coordinator->execute_final_request_now(request, true));
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(ui.rdp_password_prompt_target->has_value());
  // Copied out of the UI state because the submission clears it there. The launch pointer below
  // points into this copy and is used again at the end.
  const T target = **ui.rdp_password_prompt_target;
  const auto* launch = std::get_if<T::EphemeralExternalLaunch>(&target.value);
  ASSERT_TRUE(launch);
  const auto waiting = coordinator->prompted_rdp_launch(launch->request_id);
  ASSERT_TRUE(waiting);
  const auto filled = rdp_password::prefill(target, waiting);
  EXPECT_EQ(filled.username, "carol");
  EXPECT_EQ(filled.domain, "LAB");
  const auto texts = rdp_password::texts_for(target, waiting);
  EXPECT_TRUE(texts.unsaved);
  EXPECT_EQ(texts.env, std::nullopt);
  EXPECT_EQ(texts.subtitle, "LAB\\carol@win9.lab:3389");

  // Built directly and not through submission(), since the coordinator has already set the target
  // in the UI state.
  auto s = rdp_password::Submission(*store, ui, coordinator.get(), target);
  // The save switch is on here, yet the keyring must stay empty, as a launch has no saved host.
  ASSERT_TRUE(s.submit(" carol ", " LAB ", SecretString("pw9"), true));
  settle(s);
  ASSERT_EQ(rdp->opens.size(), 1u);
  EXPECT_TRUE(rdp->opens[0].host.id.starts_with("__ephemeral_rdp_"));
  EXPECT_EQ(text(rdp->opens[0].password_override), "pw9");
  EXPECT_TRUE(keyring->saved_refs().empty()) << "a launch's password is never saved";
  // The session is still on its way: a notice, not a success.
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Connecting RDP: LAB\\carol@win9.lab:3389\u2026");
  EXPECT_FALSE(coordinator->prompted_rdp_launch(launch->request_id)) << "the launch ran once";
  coordinator.reset();
}

// A connection file names an RD Gateway: the sheet names it, and the RDP password goes to it only
// when its box was ticked; a saved host's gateway, set in the host editor, gets it as it says.
TEST_F(RdpPrompts, TheSheetNamesTheGatewayAndItGetsThePasswordOnlyWhenAgreed) {
  auto defaults = std::make_shared<InMemorySettings>();
  coordinator = std::make_unique<ExternalLaunchCoordinator>(app.main_executor(), app.background(),
                                                            std::make_shared<ExternalLaunchPolicyStore>(defaults),
                                                            "/nonexistent/launch.sock");
  coordinator->set_store(store.get());
  coordinator->set_ui_state(&ui);
  // A waiting launch can be completed only once, so each answer needs a launch of its own. The
  // lambda returns a copy of the target that the launch left in the UI state.
  auto launch = [&] {
    ExternalLaunchRequest request = decode_and_validate_wire_request(
        R"({"rdp":{"hostname":"win9.lab","username":"carol","gateway_hostname":"gw.elsewhere.test"}})", false, false, 7,
        "bash");
    EXPECT_TRUE(run_main(app, coordinator->execute_final_request_now(request, true)).ok);
    return **ui.rdp_password_prompt_target;
  };
  const T target = launch();
  const auto waiting = coordinator->prompted_rdp_launch(std::get<T::EphemeralExternalLaunch>(target.value).request_id);
  ASSERT_TRUE(waiting);
  const auto texts = rdp_password::texts_for(target, waiting);
  // The request gives no gateway port, and the line shows 443.
  EXPECT_EQ(texts.gateway_line, "Through RD Gateway gw.elsewhere.test:443");
  EXPECT_EQ(texts.gateway_choice, "Also send this password to the gateway gw.elsewhere.test");
  EXPECT_EQ(texts.gateway_note, std::nullopt);

  // The first round declines and uses up the launch made above; the second agrees and needs a new
  // one. That leaves one open after the first round and two after the second.
  for (const bool agreed : {false, true}) {
    const T t = agreed ? launch() : target;
    auto s = rdp_password::Submission(*store, ui, coordinator.get(), t);
    ASSERT_TRUE(s.submit("carol", "", SecretString("pw9"), false, agreed));
    settle(s);
    ASSERT_EQ(rdp->opens.size(), agreed ? 2u : 1u);
    const RdpOpenRequest& opened = rdp->opens.back();
    // The agreement travels as the gateway's name, not as a yes or no, so it is tied to the
    // gateway the sheet showed.
    EXPECT_EQ(opened.agreed_gateway, agreed ? std::optional<std::string>("gw.elsewhere.test") : std::nullopt);
    const RdpConfig config = RdpConfig::from_host_extra(opened.host.extra);
    // The rule is applied to the host and agreement that reached the manager, so this covers the
    // whole way from the tick box to the open.
    EXPECT_EQ(rdp_gateway_gets_rdp_password(opened.host, config, opened.agreed_gateway), agreed);
  }

  // A saved host's own gateway: named, with what it gets; no box.
  HostItem saved = desk;
  RdpConfig config = RdpConfig::from_host_extra(saved.extra);
  config.gateway_hostname = "gw.corp.test";
  config.gateway_port = 8443;
  set_rdp_config(saved.extra, config);
  const auto mine = rdp_password::texts_for(T{T::OpenNewTab{saved, std::nullopt}}, std::nullopt);
  EXPECT_EQ(mine.gateway_line, "Through RD Gateway gw.corp.test:8443");
  EXPECT_TRUE(mine.gateway_note);
  EXPECT_EQ(mine.gateway_choice, std::nullopt);
  // No agreement is passed, and the gateway still gets the password: for a saved host its own
  // settings decide.
  EXPECT_TRUE(rdp_gateway_gets_rdp_password(saved, config, std::nullopt));
  EXPECT_FALSE(rdp_password::texts_for(T{T::OpenNewTab{desk, std::nullopt}}, std::nullopt).gateway_line);
  coordinator.reset();
}

TEST_F(RdpPrompts, CertificateAnswersAndTheirToasts) {
  // A hand-made prompt; no session with this id was opened. The checks look only at the toasts and
  // at the answers the manager received.
  RdpCertPrompt p;
  p.session_id = 0x40000009;
  p.req_id = 4;
  p.host = "desk.lab";
  rdp_cert::respond(*store, ui.toast_presenter(), p, true, false);
  EXPECT_EQ(*ui.toast_presenter().toast_message, std::nullopt) << "trusting once says nothing";
  rdp_cert::respond(*store, ui.toast_presenter(), p, true, true);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Trusted and saved certificate for desk.lab");
  // The same prompt for a gateway: only the flag changes, and the toast names the RD Gateway.
  p.is_gateway = true;
  rdp_cert::respond(*store, ui.toast_presenter(), p, false, false);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Rejected certificate for RD Gateway desk.lab");
  ASSERT_EQ(rdp->answers.size(), 3u);
  EXPECT_TRUE(rdp->answers[1].accept && rdp->answers[1].remember);
  EXPECT_FALSE(rdp->answers[2].accept);
}

TEST_F(RdpPrompts, PeerHandOffLinksAndTheTerminalFallback) {
  HostItem peer = desk;
  peer.id = "peer-desk";
  peer.proxy_type = ProxyType::Brisle;
  // The host that "host:dev" refers to. Its hostname is the device number that ends up in the
  // link.
  HostItem saved_peer;
  saved_peer.id = "dev";
  saved_peer.protocol = HostProtocol::Brisle;
  saved_peer.hostname = "123456789";
  store->hosts.set({desk, peer, saved_peer});
  struct Case {
    std::optional<std::string> proxy;
    std::optional<std::string> url;
  };
  // Device numbers lose their spaces and get mode=control, with or without the prefix. Pairing
  // codes and blanks give no link. A direct address keeps its port, a complete link is only
  // trimmed and keeps its own mode=view, and "host:dev" is looked up in the store.
  const std::vector<Case> cases = {
      {"device:123 456 789", "brisle://connect/123456789?mode=control"},
      {"123456789", "brisle://connect/123456789?mode=control"},
      {"code:ABCD-EFGH", std::nullopt},
      {"ABCDEFGH", std::nullopt},
      {"direct:10.0.0.9:28418", "brisle://direct/10.0.0.9:28418"},
      {"  brisle://connect/987654321?mode=view ", "brisle://connect/987654321?mode=view"},
      {"host:dev", "brisle://connect/123456789?mode=control"},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.value_or("(none)"));
    EXPECT_EQ(rdp_peer::handoff_url_for_target(*store, *c.proxy), c.url);
  }
  peer.proxy_addr = "device:123456789";
  store->hosts.set({desk, peer});
  // Two sessions to the same address and port; only the first goes through a peer, so any
  // difference below comes from the route.
  const SessionInfo through = run_main(app, store->rdp_sessions().open_rdp_session({.host = peer}));
  const SessionInfo direct = run_main(app, store->rdp_sessions().open_rdp_session({.host = desk}));
  EXPECT_EQ(rdp_peer::handoff_url(*store, through.session_id), "brisle://connect/123456789?mode=control");
  EXPECT_EQ(rdp_peer::handoff_url(*store, direct.session_id), std::nullopt);
  // The banner's rule over the store: the refused port of the peer-routed session only.
  for (std::uint32_t id : {through.session_id, direct.session_id}) {
    // Both sessions get the same state and error code, leaving the route as the only thing that
    // can separate them.
    store->sessions.modify([&](auto& m) {
      m[id].state = SessionState::Error;
      m[id].error_code = "rdp_port_refused";
    });
  }
  EXPECT_TRUE(rdp_peer::is_rdp_port_refused_on_brisle(*store, store->sessions->at(through.session_id)));
  EXPECT_FALSE(rdp_peer::is_rdp_port_refused_on_brisle(*store, store->sessions->at(direct.session_id)));

  // Turns the outcome into one string. RpcCallError is caught first so that its code is kept in
  // front of the message.
  auto error_of = [&](std::uint32_t id) {
    try {
      (void)run_main(app, rdp_peer::fallback_rdp_session_to_brisle_pty(*store, id));
    } catch (const RpcCallError& e) {
      return std::to_string(e.error().code) + " " + e.error().message;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(opened)");
  };
  EXPECT_EQ(error_of(direct.session_id),
            "-32602 Session " + std::to_string(direct.session_id) + " is not backed by a Brisle P2P target");
  (void)error_of(through.session_id);
  // The result of the call above is ignored, because the scripted transport answers quick_connect
  // with an empty object; what counts is that the request was sent.
  ASSERT_FALSE(transport->calls_of("brisle.quick_connect").empty()) << "a peer terminal on the same device";
  // The name shows the device number in groups of three: 123456789 becomes 123 456 789.
  EXPECT_EQ((*transport->calls_of("brisle.quick_connect").back().params)["name"], "Brisle (123 456 789)");
}

}  // namespace
}  // namespace quarrin::app
