// Tunnels through a saved peer host over a scripted daemon: the tunnel sheet's form and snapshot,
// SSH and RDP sessions (unsaved and saved as child hosts), screen sharing's loopback forward, and
// the terminal that replaces an RDP session whose port the peer refused.
#include <gtest/gtest.h>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"
#include "quarrin/app/sidebar/tunnel_form.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/peer/peer_tunnels.hpp"
#include "store_support.hpp"
#include "recording_opener.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::run_main;
using J = JsonValue;
using sidebar::TunnelForm;
using sidebar::TunnelMode;

using testing::RecordingOpener;

// The peer that the tests tunnel through. Later checks depend on its values: the id turns into the
// proxy address "host:lab-id", the name goes into labels and saved names, and folder_id is passed
// on to a saved child host.
HostItem lab_peer() {
  HostItem h;
  h.id = "lab-id";
  h.name = "lab";
  h.hostname = "123456789";
  h.port = 28418;
  h.protocol = HostProtocol::Brisle;
  h.folder_id = "f1";
  h.tags = {"t"};
  // The spaces around node-2 are deliberate: the RDP test expects the hub id to arrive as
  // "node-2", so trimming is covered here.
  h.extra = J{{"brisle", {{"target_kind", "device_id"}, {"hub_node_id", " node-2 "}}}};
  return h;
}

// Fixture that runs a real AppStore against a scripted transport. The members initialise in
// declaration order, and the store is built from app and transport, so those two must stay above
// it; destruction then runs the other way and the store goes first.
class PeerTunnelStore : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "peer-tunnels"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::uint32_t next_session = 100;
  int next_forward = 1;
  // When set, every port_forwards.start is refused with this text. The handler reads it at call
  // time, so a test can switch from success to failure halfway through.
  std::optional<std::string> refuse_start;

  void SetUp() override {
    store->peer_links().set_url_opener(opener);
    transport->handler = [this](const RpcRequest& r) {
      // J::object() is a value, so the conditional yields a temporary; binding it to a const
      // reference keeps it alive until the handler returns.
      const J& p = r.params ? *r.params : J::object();
      // The probe has to be matched before the general quick_connect branch below, which would
      // otherwise answer it with a session and use up a session id.
      if (r.method == "brisle.quick_connect" && p.value("action", "") == "probe_tunnel")
        return ok_answer(r, J{{"ok", true}, {"pool_key", "x::device:123456789"}});
      if (r.method == "brisle.quick_connect" || r.method == "sessions.open_ephemeral" || r.method == "sessions.open") {
        // Braced initialisers are evaluated left to right, so the uuid sees the counter after the
        // increment: the first answer pairs session_id 100 with "u101". The host_id parameter is
        // read only for sessions.open, the one method here that names a saved host.
        return ok_answer(r, J{{"session_id", next_session++},
                              {"session_uuid", "u" + std::to_string(next_session)},
                              {"host_id", r.method == "sessions.open" ? p["host_id"] : J("__ephemeral_x")},
                              {"host_name", "peer"},
                              {"state", "connecting"}});
      }
      // Echoes the request back as the created host and adds an id. The counter is read but not
      // advanced, so the session opened next gets the same number as the child id.
      if (r.method == "hosts.create") {
        J host = p;
        host["id"] = "child-" + std::to_string(next_session);
        return ok_answer(r, host);
      }
      // Also an echo plus an id. Ids count up from pf-1 within a test, which lets a test name the
      // forward it expects, such as pf-3 for the third one created.
      if (r.method == "port_forwards.upsert") {
        J f = p;
        f["id"] = "pf-" + std::to_string(next_forward++);
        return ok_answer(r, f);
      }
      if (r.method == "port_forwards.start") {
        if (refuse_start) return testing::refuse(r, TovanErrorCode::ProxyFailed, *refuse_start);
        const std::string id = p["id"];
        std::uint16_t port = 0;
        // The answer reports the port the store holds for this forward, so the forward must
        // already be in the store's list when start is called; an unknown id is answered with port
        // 0.
        for (const auto& f : *store->port_forwards)
          if (f.id == id) port = f.bind_port;
        return ok_answer(r, J{{"id", id}, {"host_id", "lab-id"}, {"state", "active"}, {"bound_port", port}});
      }
      // Any other method, port_forwards.delete among them, succeeds with an empty object.
      return ok_answer(r, J::object());
    };
  }
  // Parameters of the latest call to a method. Use it only after that method has been called with
  // parameters, because neither the list nor the optional is checked.
  J last_params(std::string_view method) { return *transport->calls_of(method).back().params; }
};

// ---- the sheet's form ----

TEST(TunnelSheetForm, SubmitNeedsTheModesRequiredFieldsOnly) {
  struct Case {
    const char* what;
    TunnelMode mode;
    // Applied to a fresh form after the mode is set, so each case changes only what it names and
    // nothing carries over to the next.
    std::function<void(TunnelForm&)> edit;
    bool can;
  };
  const std::vector<Case> cases = {
      {"ssh defaults", TunnelMode::Ssh, [](TunnelForm&) {}, true},
      {"ssh user of spaces", TunnelMode::Ssh, [](TunnelForm& f) { f.ssh_username = "  \n"; }, false},
      {"ssh blank target", TunnelMode::Ssh, [](TunnelForm& f) { f.ssh_target = " "; }, false},
      {"ssh blank password", TunnelMode::Ssh, [](TunnelForm& f) { f.ssh_password = SecretString(); }, true},
      {"vnc blank target", TunnelMode::Vnc, [](TunnelForm& f) { f.vnc_target = "\t"; }, false},
      {"vnc ignores ssh fields", TunnelMode::Vnc, [](TunnelForm& f) { f.ssh_username = ""; }, true},
      {"rdp blank user", TunnelMode::Rdp, [](TunnelForm& f) { f.rdp_username = " "; }, false},
      {"rdp blank domain and name", TunnelMode::Rdp,
       [](TunnelForm& f) {
         // Domain and saved name are both optional: spaces in one and nothing typed for the other
         // still leave the form ready to submit.
         f.rdp_domain = " ";
         f.save_as_host = true;
       },
       true},
      {"while submitting", TunnelMode::Ssh, [](TunnelForm& f) { f.is_submitting = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelForm form;
    form.mode = c.mode;
    c.edit(form);
    EXPECT_EQ(form.can_submit(), c.can);
  }
}

TEST(TunnelSheetForm, SnapshotTrimsSplitsAndFillsDefaults) {
  const LanguageStore& l10n = LanguageStore::shared();
  const HostItem peer = lab_peer();
  using sidebar::RdpTunnelLaunch;
  using sidebar::SshTunnelLaunch;
  using sidebar::VncTunnelLaunch;
  // snapshot returns a variant chosen by the form's mode. No edit here sets the mode, so the
  // helper relies on SSH being the default; std::get throws for any other alternative.
  auto ssh = [&](std::function<void(TunnelForm&)> edit) {
    TunnelForm f;
    edit(f);
    return std::get<SshTunnelLaunch>(sidebar::snapshot(f, peer, l10n));
  };
  SshTunnelLaunch s = ssh([](TunnelForm& f) {
    f.ssh_username = " admin ";
    f.ssh_target = " 10.0.0.7 ";
    f.ssh_password = SecretString("  pw  ");
    f.save_as_host = true;
  });
  EXPECT_EQ(s.username, "admin");
  EXPECT_EQ(s.host, "10.0.0.7");
  EXPECT_EQ(s.port, 22) << "the mode's default port";
  EXPECT_EQ(s.password, SecretString("pw"));
  EXPECT_EQ(s.save_name, "lab (SSH)");
  s = ssh([](TunnelForm& f) {
    f.ssh_target = ":2222";
    f.ssh_password = SecretString("   ");
    f.save_host_name = " mine ";
  });
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 2222);
  EXPECT_FALSE(s.password) << "a blank password is sent as none";
  EXPECT_EQ(s.save_name, "mine");
  // The brackets separate the colons of the IPv6 address from the one before the port; they are
  // dropped from the host.
  EXPECT_EQ(ssh([](TunnelForm& f) { f.ssh_target = "[fe80::1]:2200"; }).host, "fe80::1");
  EXPECT_EQ(ssh([](TunnelForm& f) { f.ssh_target = "[fe80::1]:2200"; }).port, 2200);
  // 99999 does not fit a 16-bit port, so the text is not split: the host is the trimmed
  // "host:99999" and the port stays at the default 22.
  const SshTunnelLaunch whole = ssh([](TunnelForm& f) { f.ssh_target = " host:99999 "; });
  EXPECT_EQ(whole.host, "host:99999") << "a bad port keeps the whole text";
  EXPECT_EQ(whole.port, 22);

  // One form is carried through the VNC and RDP checks below, so each step builds on the fields
  // set before it.
  TunnelForm f;
  f.mode = TunnelMode::Vnc;
  f.vnc_target = "desk.lan";
  EXPECT_EQ(std::get<VncTunnelLaunch>(sidebar::snapshot(f, peer, l10n)), (VncTunnelLaunch{"desk.lan", 5900}));

  f.mode = TunnelMode::Rdp;
  // With the Domain field still empty, the part before the backslash becomes the domain and the
  // rest the user.
  f.rdp_username = "CORP\\alice";
  f.rdp_target = "win";
  RdpTunnelLaunch r = std::get<RdpTunnelLaunch>(sidebar::snapshot(f, peer, l10n));
  EXPECT_EQ(r.username, "alice");
  EXPECT_EQ(r.domain, "CORP");
  EXPECT_EQ(r.port, 3389);
  EXPECT_EQ(r.save_name, "lab (RDP)") << "the suffix of the mode at the launch";
  f.rdp_domain = " LAB ";
  EXPECT_EQ(std::get<RdpTunnelLaunch>(sidebar::snapshot(f, peer, l10n)).domain, "LAB") << "the Domain field wins";
  // Nothing follows the backslash, so the user name is empty after the split and the default
  // Administrator takes its place.
  f.rdp_username = "CORP\\";
  EXPECT_EQ(std::get<RdpTunnelLaunch>(sidebar::snapshot(f, peer, l10n)).username, "Administrator");
}

// ---- SSH and RDP through the peer host ----

TEST_F(PeerTunnelStore, SshAndRdpLabelsAndSavedChildHosts) {
  auto& tunnels = store->peer_tunnels();
  struct Case {
    std::string user, host;
    std::uint16_t port;
    std::string label;
  };
  // Label rules, one per row: a loopback target on port 22 shows just the peer's name, a user is
  // put in front as root@lab, another port is appended as lab:2200, and a target beyond the peer
  // shows its own address with the port, even when that is 22.
  for (const Case& c : std::vector<Case>{{"", "localhost", 22, "lab"},
                                         {"root", "127.0.0.1", 22, "root@lab"},
                                         {"", "localhost", 2200, "lab:2200"},
                                         {"", "10.1.1.1", 22, "10.1.1.1:22"}}) {
    SCOPED_TRACE(c.label);
    run_main(app, tunnels.open_ssh_tunnel_via_brisle_host(lab_peer(), c.user, c.host, c.port, std::nullopt, false, true,
                                                          false, std::nullopt));
    const J p = last_params("sessions.open_ephemeral");
    EXPECT_EQ(p["target"]["name"], c.label);
    EXPECT_EQ(p["target"]["proxy_addr"], "host:lab-id");
    EXPECT_EQ(p["target"]["proxy_type"], "brisle");
    EXPECT_EQ(p["target"]["external_badge"], "Brisle SSH");
  }
  // A user name with a space inside is rejected with an exception. The check after it also proves
  // that none of the unsaved tunnels above created a host.
  EXPECT_THROW(run_main(app, tunnels.open_ssh_tunnel_via_brisle_host(lab_peer(), "a b", "h", 22, std::nullopt, false,
                                                                     true, false, std::nullopt)),
               std::exception);
  EXPECT_TRUE(transport->calls_of("hosts.create").empty());

  // Saving with the optional values left out shows the defaults: user root, agent authentication
  // when there is no password, the peer's folder, and a name built from the peer's. That name is
  // "lab · SSH", unlike the sheet's "lab (SSH)", which the form supplies itself.
  run_main(app, tunnels.open_ssh_tunnel_via_brisle_host(lab_peer(), "", "10.0.0.8", 2222, std::nullopt, true, true,
                                                        true, std::nullopt));
  J h = last_params("hosts.create");
  EXPECT_EQ(h["name"], "lab \u00b7 SSH");
  EXPECT_EQ(h["username"], "root");
  EXPECT_EQ(h["auth_type"], "agent");
  EXPECT_EQ(h["proxy_type"], "brisle");
  EXPECT_EQ(h["proxy_addr"], "host:lab-id");
  EXPECT_EQ(h["folder_id"], "f1");
  EXPECT_EQ(h["port"], 2222);
  // The child- prefix comes from the scripted hosts.create answer, so finding it here shows that
  // the session was opened with the id the daemon returned.
  EXPECT_TRUE(last_params("sessions.open")["host_id"].get<std::string>().starts_with("child-"))
      << "the saved host opens";

  run_main(app, tunnels.open_rdp_tunnel_via_brisle_host(lab_peer(), "CORP\\bob", std::nullopt, SecretString("pw"),
                                                        "127.0.0.1", 3390, true, false, std::nullopt));
  EXPECT_FALSE(store->internals().side.ephemeral_rdp_specs.empty());
  // This is the first RDP tunnel of the test, so the last entry is the spec just stored. No domain
  // was passed, so CORP must come from the user name.
  const auto& rdp = store->internals().side.ephemeral_rdp_specs.rbegin()->second;
  EXPECT_EQ(rdp.display_name, "RDP (lab)") << "a loopback target without the port";
  EXPECT_EQ(rdp.proxy_addr, "host:lab-id");
  EXPECT_EQ(rdp.domain, "CORP");
  EXPECT_EQ(rdp.brisle_hub_node_id, "node-2");
  run_main(app, tunnels.open_rdp_tunnel_via_brisle_host(lab_peer(), "bob", std::string("LAB"), std::nullopt, "win",
                                                        3389, true, true, std::string("Win box")));
  h = last_params("hosts.create");
  EXPECT_EQ(h["name"], "Win box");
  EXPECT_EQ(h["protocol"], "rdp");
  EXPECT_EQ(h["extra"]["rdp"]["domain"], "LAB");
}

// ---- screen sharing ----

TEST_F(PeerTunnelStore, ScreenSharingForwardChoiceReuseAndFailures) {
  auto& tunnels = store->peer_tunnels();
  // Occupies port 15900 with a forward of another host and another kind, showing that the port
  // choice avoids every bind port in the list, not just those of this peer.
  PortForwardItem busy;
  busy.id = "other";
  busy.host_id = "x";
  busy.kind = protocol::PortForwardKind::Dynamic;
  busy.bind_port = 15900;
  store->port_forwards.set({busy});

  // Creating the two awaitables runs nothing yet. They name the same peer and target, so they
  // should share one launch once they overlap.
  auto a = tunnels.open_screen_sharing_via_brisle_host(lab_peer(), "127.0.0.1", 5900, std::nullopt, true);
  auto b = tunnels.open_screen_sharing_via_brisle_host(lab_peer(), "127.0.0.1", 5900, std::nullopt, true);
  // The second request is spawned on the main executor and runs while the first is suspended,
  // which makes them overlap. The closure holds its captures by reference and must outlive the
  // coroutine; run_main returns only once the result is there.
  auto both = [&]() -> boost::asio::awaitable<std::pair<ScreenSharingTunnelResult, ScreenSharingTunnelResult>> {
    auto second = rt::spawn(store->main().get_executor(), std::move(b));
    ScreenSharingTunnelResult one = co_await std::move(a);
    ScreenSharingTunnelResult two = (co_await second.join()).value();
    co_return std::pair{one, two};
  };
  const auto [one, two] = run_main(app, both());
  EXPECT_EQ(transport->calls_of("port_forwards.upsert").size(), 1u) << "one launch for both requests";
  EXPECT_GE(one.bound_port, 15901) << "15900 is another forward's";
  EXPECT_EQ(one.vnc_url, "vnc://127.0.0.1:" + std::to_string(one.bound_port));
  EXPECT_EQ(two.vnc_url, one.vnc_url);
  EXPECT_EQ(one.port_forward.name, "Screen Sharing (VNC)");
  EXPECT_EQ(one.port_forward.bind_addr, "127.0.0.1");
  EXPECT_EQ(last_params("brisle.quick_connect")["action"], "probe_tunnel");
  // A single URL was opened although two callers got a result.
  EXPECT_EQ(opener->urls, std::vector<std::string>{one.vnc_url});
  EXPECT_TRUE(tunnels.in_flight_screen_sharing_keys().empty());

  // Now active: reused, nothing created or started.
  const std::size_t starts = transport->calls_of("port_forwards.start").size();
  // From here the opener declines. The tunnel still counts as active, but the status message now
  // tells the user to open the address by hand.
  opener->accept = false;
  const auto again =
      run_main(app, tunnels.open_screen_sharing_via_brisle_host(lab_peer(), "127.0.0.1", 5900, std::nullopt, true));
  EXPECT_EQ(transport->calls_of("port_forwards.upsert").size(), 1u);
  EXPECT_EQ(transport->calls_of("port_forwards.start").size(), starts);
  EXPECT_EQ(again.status_message, "Screen Sharing tunnel active on 127.0.0.1:" + std::to_string(one.bound_port) +
                                      ". Open " + one.vnc_url + " manually or stop it in the Port Forwards drawer.");

  // A different target is not covered by the active forward, so this creates pf-2. Its name
  // carries the target because that is not loopback, and with the last argument false no viewer is
  // launched.
  const auto quiet =
      run_main(app, tunnels.open_screen_sharing_via_brisle_host(lab_peer(), "192.168.1.20", 5900, std::nullopt, false));
  EXPECT_EQ(quiet.port_forward.name, "VNC (192.168.1.20:5900)");
  EXPECT_FALSE(quiet.launched_screen_sharing);
  EXPECT_EQ(quiet.status_message, "Screen Sharing tunnel active on 127.0.0.1:" + std::to_string(quiet.bound_port) +
                                      " — you can stop it anytime in the Port Forwards drawer.");

  HostItem rdp_host = lab_peer();
  rdp_host.protocol = HostProtocol::Rdp;
  const std::size_t probes = transport->calls_of("brisle.quick_connect").size();
  EXPECT_THROW(
      run_main(app, tunnels.open_screen_sharing_via_brisle_host(rdp_host, "10.0.0.1", 5900, std::nullopt, true)),
      RpcCallError);
  EXPECT_EQ(transport->calls_of("brisle.quick_connect").size(), probes) << "refused before any probe";

  // The next launch creates pf-3, and then its start is refused. The caller must get an error that
  // still names the target, and the forward must be deleted so no dead entry stays behind.
  refuse_start = "dial tcp 10.0.0.9:5900: connection refused";
  try {
    run_main(app, tunnels.open_screen_sharing_via_brisle_host(lab_peer(), "10.0.0.9", 5900, std::nullopt, true));
    ADD_FAILURE();
  } catch (const RpcCallError& e) {
    EXPECT_NE(e.error().message.find("10.0.0.9:5900"), std::string::npos) << e.error().message;
  }
  EXPECT_EQ(last_params("port_forwards.delete")["id"], "pf-3") << "the forward that did not start goes again";
  EXPECT_TRUE(store->last_error->has_value());
}

// ---- an RDP session refused behind a peer becomes a peer terminal in its pane ----

TEST_F(PeerTunnelStore, RdpFallbackOpensAPeerTerminalInThePane) {
  HostItem peer = lab_peer();
  peer.keychain_ref = "ref-lab";
  store->hosts.set({peer});
  // Puts a failed RDP session in the store and replaces all tabs with one that shows it, so each
  // case starts from a single pane.
  auto place = [&](std::uint32_t id, std::string host_id) {
    SessionInfo s = testing::session(id, "u", std::move(host_id), SessionState::Error);
    s.protocol = HostProtocol::Rdp;
    s.error_code = "rdp_port_refused";
    store->sessions.modify([&](auto& m) { m[id] = s; });
    TerminalTab tab = TerminalTab::single("rdp", id, std::nullopt);
    store->tabs.set({tab});
    return tab;
  };
  // The fallback finds its route in the launch spec stored under the session id, so this must be
  // called with the same id as place.
  auto with_spec = [&](std::uint32_t id, std::string proxy) {
    EphemeralRdpLaunchSpec spec;
    spec.proxy_type = ProxyType::Brisle;
    spec.proxy_addr = std::move(proxy);
    store->internals().side.ephemeral_rdp_specs[id] = spec;
  };

  // A saved peer host reference reopens that host in the same pane.
  const TerminalTab tab = place(0x40000001, "__rdp_x");
  with_spec(0x40000001, "host:lab-id");
  run_main(app, rdp_peer::fallback_rdp_session_to_brisle_pty(*store, 0x40000001));
  EXPECT_EQ(last_params("sessions.open")["host_id"], "lab-id");

  struct Case {
    std::string proxy, name, badge, target;
  };
  // Incremented before use, so every case has its own session and spec, starting at 0x40000011.
  std::uint32_t id = 0x40000010;
  // A device id is regrouped for display, from 123-456-789 to 123 456 789, and has no hostname to
  // check. The direct: and code: forms both give an address, and as neither has a port, 28418 is
  // appended.
  for (const Case& c :
       std::vector<Case>{{"device:123-456-789", "Brisle (123 456 789)", "Brisle P2P", ""},
                         {"direct:10.0.0.5", "Brisle (10.0.0.5:28418)", "Brisle Direct", "10.0.0.5:28418"},
                         {"code:lab.box", "Brisle (lab.box:28418)", "Brisle Direct", "lab.box:28418"}}) {
    SCOPED_TRACE(c.proxy);
    place(++id, "__rdp_x");
    with_spec(id, c.proxy);
    run_main(app, rdp_peer::fallback_rdp_session_to_brisle_pty(*store, id));
    const J p = last_params("brisle.quick_connect");
    EXPECT_EQ(p["name"], c.name);
    EXPECT_EQ(p["external_badge"], c.badge);
    EXPECT_EQ(p["cols"], 120);
    if (!c.target.empty()) {
      EXPECT_EQ(p["target"]["hostname"], c.target);
    }
  }
  // No session was placed under this id, so the call must throw. The message prints the id in
  // decimal: 0x40000999 appears as 1073744281.
  try {
    run_main(app, rdp_peer::fallback_rdp_session_to_brisle_pty(*store, 0x40000999));
    ADD_FAILURE();
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.error().message, "Session " + std::to_string(0x40000999) + " not found");
  }
  (void)tab;
}

}  // namespace
}  // namespace quarrin::app
