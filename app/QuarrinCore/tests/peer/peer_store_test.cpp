// The store's peer-desktop operations over a scripted daemon: the hub mode and nodes with their
// keyring items, quick connects, unsaved peer terminals, peer targets of hosts, hand-off links and
// the per-host hub node.
#include <gtest/gtest.h>

#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "store_support.hpp"
#include "recording_opener.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::run_main;
using J = JsonValue;
using peer::BrisleHandoffMode;

// 64 hex digits, so 32 bytes once decoded. The import links and node_json share it, which makes
// the nodes in these tests carry one and the same public key.
constexpr std::string_view kKeyHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The `configured` flag defaults to true. The import test passes false to show what the store does
// when the daemon still reports no hub.
J status_json(std::string_view mode, J nodes = J::array(), bool configured = true) {
  return J{{"configured", configured}, {"hub_mode", std::string(mode)}, {"nodes", std::move(nodes)}};
}

// Without `ref` the "keychain_ref" key is left out altogether rather than set to null.
J node_json(std::string id, std::optional<std::string> ref = std::nullopt) {
  J n{{"id", std::move(id)}, {"signal_addr", "10.0.0.5:28416"}, {"server_pubkey_hex", std::string(kKeyHex)}};
  if (ref) n["keychain_ref"] = *ref;
  return n;
}

using testing::RecordingOpener;

// Fixture with a real AppStore whose daemon is a ScriptedTransport and whose keyring only lives in
// memory. Member order matters: make_store() runs as the initializer of `store` and reads `app`,
// `transport` and `keyring`, so these must be declared before it. Destruction runs the other way
// round, so the store goes before the runtime whose executors it points to.
class PeerStore : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "peer-store"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::unique_ptr<AppStore> store = make_store();
  // Raised by on_assets_mutated. Tests compare it with 1 to show that one operation reports one
  // change, however many steps it took.
  int mutations = 0;
  // The scripted daemon's present status. The handler reads it at the time of each request, so a
  // test can assign a new one without installing the handler again.
  J status_answer = status_json("built_in");
  std::uint32_t next_session = 100;

  // Hands the store raw pointers to the main and background executors of `app`, which must
  // therefore outlive it. The keyring and transport are shared, so a test can look into them while
  // the store uses them.
  std::unique_ptr<AppStore> make_store() {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    auto s = std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                        std::filesystem::path("/nonexistent/quarrin-data"));
    s->on_assets_mutated = [this] { ++mutations; };
    return s;
  }

  // A daemon that answers the peer methods: the status, imports (echoing the node), opens.
  void daemon_answers(std::function<J(const RpcRequest&)> import_answer = nullptr) {
    // `import_answer` is captured by copy because the handler runs long after daemon_answers() has
    // returned. `status_answer` and `next_session` are reached through `this` and stay live.
    transport->handler = [this, import_answer](const RpcRequest& r) {
      if (r.method == "brisle.p2p_status") return ok_answer(r, status_answer);
      // The reply repeats the requested mode but lists no nodes, so tests that use it can check
      // the mode and the request, not a node list.
      if (r.method == "sorvane.set_mode") return ok_answer(r, status_json((*r.params)["mode"].get<std::string>()));
      if (r.method == "sorvane.probe") return ok_answer(r, J{{"reachable", true}, {"rtt_ms", 7}});
      // By default the node comes back as the application sent it. A test that needs the daemon to
      // disagree, for instance about the id, passes its own answer.
      if (r.method == "brisle.p2p_import")
        return ok_answer(r, import_answer ? import_answer(r) : J{{"node", (*r.params)["node"]}});
      if (r.method == "brisle.quick_connect" || r.method == "sessions.open_ephemeral" || r.method == "sessions.open") {
        // Braced initializers are evaluated left to right, so the id is taken before the increment
        // shows in the uuid: the first session has id 100 and uuid "u101". Only "sessions.open"
        // echoes the caller's host id; the two unsaved kinds share a fixed one.
        J s{{"session_id", next_session++},
            {"session_uuid", "u" + std::to_string(next_session)},
            {"host_id", r.method == "sessions.open" ? (*r.params)["host_id"] : J("__ephemeral_brisle_x")},
            {"host_name", (*r.params).contains("name") ? (*r.params)["name"] : J("peer")},
            {"state", "connecting"}};
        return ok_answer(r, s);
      }
      // The host is echoed, and gets the id "saved-peer" only if the request had none. That lets a
      // test tell an id assigned by the daemon from one chosen by the application.
      if (r.method == "hosts.create" || r.method == "hosts.update") {
        J host = *r.params;
        if (!host.contains("id")) host["id"] = "saved-peer";
        return ok_answer(r, host);
      }
      // Any other method succeeds with an empty object, which is enough for calls such as
      // "brisle.p2p_clear" and "brisle.pool_disconnect", where tests look at the request alone.
      return ok_answer(r, J::object());
    };
  }
  std::vector<RpcRequest> calls_of(std::string_view method) { return transport->calls_of(method); }
  // Needs at least one earlier call of `method` that carried params, since back() on an empty
  // vector is undefined. Where a call may not have happened, check calls_of() first.
  J last_params(std::string_view method) { return *calls_of(method).back().params; }
};

// ---- hub mode, nodes and keys ----

TEST_F(PeerStore, HubModeSelectionAndProbes) {
  daemon_answers();
  auto& hub = store->peer_hub();
  // The node id is trimmed before it is sent: " lab " arrives as "lab".
  const auto status = run_main(app, hub.set_sorvane_mode(peer::SorvaneMode::SelfHosted, std::string(" lab ")));
  EXPECT_EQ(last_params("sorvane.set_mode"), (J{{"mode", "self_hosted"}, {"active_node_id", "lab"}}));
  EXPECT_EQ(status.hub_mode, peer::SorvaneMode::SelfHosted);
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, peer::SorvaneMode::SelfHosted);
  EXPECT_EQ(mutations, 1);

  // A blank id selects nothing. The count stays at 1, the call made by set_sorvane_mode above, so
  // no request went out.
  run_main(app, hub.select_sorvane_node("   "));
  EXPECT_EQ(calls_of("sorvane.set_mode").size(), 1u);
  // The names of the two fixed modes match in any letter case and send no active_node_id. Any
  // other text is a node id, trimmed but with its case kept, as "Lab-1" shows below.
  run_main(app, hub.select_sorvane_node("OSTREL-BUILTIN"));
  EXPECT_EQ(last_params("sorvane.set_mode"), (J{{"mode", "built_in"}}));
  run_main(app, hub.select_sorvane_node("DiReCt"));
  EXPECT_EQ(last_params("sorvane.set_mode"), (J{{"mode", "direct_only"}}));
  run_main(app, hub.select_sorvane_node(" Lab-1 "));
  EXPECT_EQ(last_params("sorvane.set_mode"), (J{{"mode", "self_hosted"}, {"active_node_id", "Lab-1"}}));

  // With no node given, the "node_id" key is absent instead of null or empty. The whole object is
  // compared, so an additional key would fail here.
  const auto probe = run_main(app, hub.probe_sorvane_node(std::nullopt, 1500));
  EXPECT_EQ(last_params("sorvane.probe"), (J{{"timeout_ms", 1500}}));
  EXPECT_TRUE(probe.reachable);
  EXPECT_EQ(probe.rtt_ms, 7.0);
  run_main(app, hub.probe_sorvane_node(std::string(" n1 "), 8000));
  EXPECT_EQ(last_params("sorvane.probe"), (J{{"timeout_ms", 8000}, {"node_id", "n1"}}));
  // The limit on the call must exceed the probe's own timeout, or the caller would give up before
  // the daemon could report one. The values fit three seconds on top, with 1500 ms (4.5 s by that
  // sum) coming out as 5 s; 8000 ms gives 11 s and 10000 ms gives 13 s.
  EXPECT_EQ(PeerHub::probe_time_limit(1500), std::chrono::seconds(5));
  EXPECT_EQ(PeerHub::probe_time_limit(8000), std::chrono::seconds(11));
  EXPECT_EQ(PeerHub::probe_time_limit(10000), std::chrono::seconds(13));

  // An empty pool key means the same as no key: the request asks for all pools instead of naming
  // one called "".
  run_main(app, hub.disconnect_brisle_pool(std::string()));
  EXPECT_EQ(last_params("brisle.pool_disconnect"), (J{{"all", true}}));
  run_main(app, hub.disconnect_brisle_pool(std::string("k1")));
  EXPECT_EQ(last_params("brisle.pool_disconnect"), (J{{"pool_key", "k1"}}));
}

// Follows one access key from the link to the keyring. The application derives the node id and
// keyring reference from the link before the daemon answers, so a daemon that picks another id
// leaves two references to serve, and the store must show the daemon's id.
TEST_F(PeerStore, ImportKeepsTheAccessKeyInTheKeyringOnly) {
  // The daemon names the node otherwise and still reports no hub configured.
  daemon_answers([](const RpcRequest& r) {
    J node = (*r.params)["node"];
    node["id"] = "renamed";
    return J{{"node", node}};
  });
  // The refreshed status will name no hub and no nodes. The self-hosted state checked at the end
  // can therefore only come from the import itself.
  status_answer = status_json("built_in", J::array(), false);
  // "%2B" is an encoded plus sign, so the stored key must read "top+secret".
  const std::string link = "sorvane://node/import?host=10.0.0.5&key=" + std::string(kKeyHex) + "&ak=top%2Bsecret";
  const auto node = run_main(app, store->peer_hub().import_brisle_p2p_node(link, std::string(" Lab "), std::nullopt));
  // Parsing the same link again gives the id the application derived, to compare with what it
  // sent.
  const std::string id = peer::parse_server_import_uri(link, 0).node.id;
  const std::string ref = "brisle-p2p:" + id;

  const J params = last_params("brisle.p2p_import");
  // Searching the dumped request covers each field at once. "top" precedes the encoded character,
  // so it would be found in both "top%2Bsecret" and "top+secret".
  EXPECT_EQ(json::dump(params).find("top"), std::string::npos) << "the key never travels to the daemon";
  EXPECT_EQ(params["has_access_key"], true);
  EXPECT_EQ(params["keychain_ref"], ref);
  EXPECT_EQ(params["name"], "Lab");
  EXPECT_EQ(params["uri"].get<std::string>().find("ak="), std::string::npos);
  EXPECT_EQ(params["node"]["id"], id);

  // The order matters: the reference sent with the request is written first, then the one for the
  // id that came back. Both are needed because a later lookup may start from the node's
  // keychain_ref or from its id.
  EXPECT_EQ(keyring->saved_refs(), (std::vector<std::string>{ref, "brisle-p2p:renamed"}));
  const auto saved = keyring->inner.fetch_credential(ref);
  ASSERT_TRUE(saved && saved->access_key_hex);
  // The same key is filed in all three fields of the one item, so whichever field a reader takes
  // gives the same value.
  EXPECT_EQ(saved->access_key_hex->view(), "top+secret");
  EXPECT_EQ(saved->brisle_passcode->view(), "top+secret");
  EXPECT_EQ(saved->password->view(), "top+secret");

  EXPECT_EQ(node.id, "renamed");
  // The daemon's status said unconfigured and "built_in". The import overrides that in the store,
  // so the new node shows as the one in use.
  EXPECT_TRUE(store->brisle_p2p_status->configured);
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, peer::SorvaneMode::SelfHosted);
  ASSERT_TRUE(store->brisle_p2p_status->active_node);
  EXPECT_EQ(store->brisle_p2p_status->active_node->id, "renamed");
  EXPECT_EQ(mutations, 1);

  // A bad link is refused before anything is stored or sent.
  EXPECT_THROW(run_main(app, store->peer_hub().import_brisle_p2p_node("sorvane://node/import?host=h", std::nullopt,
                                                                      std::nullopt)),
               peer::BrisleConfigError);
  EXPECT_EQ(calls_of("brisle.p2p_import").size(), 1u);
}

// Checks when a keyring item may be deleted. Each part sets `status_answer`, refreshes so that the
// store knows the nodes, then saves the items and runs one operation. Without the refresh the
// store would judge sharing from the previous node list.
TEST_F(PeerStore, KeyringItemsSharedByNodesStay) {
  daemon_answers();
  // The explicit id makes this node's reference "brisle-p2p:lab", and there is no "ak" parameter,
  // so the import brings no key of its own.
  const std::string link = "sorvane://node/import?host=10.0.0.5&key=" + std::string(kKeyHex) + "&id=lab";
  keyring->inner.save_credential(testing::password_secret("old"), "brisle-p2p:lab");
  // A node with a different id refers to the very item the imported node's id maps to. The import
  // may not drop that item just because its own link has no key.
  status_answer = status_json("self_hosted", J::array({node_json("other", "brisle-p2p:lab")}));
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  run_main(app, store->peer_hub().import_brisle_p2p_node(link, std::nullopt, std::nullopt));
  EXPECT_TRUE(keyring->inner.fetch_credential("brisle-p2p:lab")) << "another node still uses it";
  // With no key in the link the daemon is told so, and gets no reference to an item that this node
  // did not store.
  EXPECT_EQ(last_params("brisle.p2p_import")["has_access_key"], false);
  EXPECT_FALSE(last_params("brisle.p2p_import").contains("keychain_ref"));

  // Clearing one node keeps a reference another node shares; clearing all removes the
  // application's own items only.
  status_answer =
      status_json("self_hosted", J::array({node_json("a", "brisle-p2p:shared"), node_json("b", "brisle-p2p:shared")}));
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  keyring->inner.save_credential(testing::password_secret("k"), "brisle-p2p:shared");
  // The id is trimmed before it is matched and sent. Node "b" still refers to the shared item, so
  // only the daemon's record of "a" goes.
  run_main(app, store->peer_hub().delete_brisle_p2p_node(" a "));
  EXPECT_EQ(last_params("brisle.p2p_clear"), (J{{"id", "a"}}));
  EXPECT_TRUE(keyring->inner.fetch_credential("brisle-p2p:shared"));

  // A node the daemon gave an id of its own has its key under its reference and its id: both go.
  status_answer = status_json("self_hosted", J::array({node_json("brp2p-1", "brisle-p2p:lab")}));
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  // This is the pair of items an import leaves behind when the daemon renames the node, one under
  // the derived id and one under the returned id.
  for (auto ref : {"brisle-p2p:lab", "brisle-p2p:brp2p-1"})
    keyring->inner.save_credential(testing::password_secret("k"), ref);
  run_main(app, store->peer_hub().delete_brisle_p2p_node("brp2p-1"));
  for (auto ref : {"brisle-p2p:lab", "brisle-p2p:brp2p-1"}) EXPECT_FALSE(keyring->inner.fetch_credential(ref)) << ref;

  status_answer = status_json("self_hosted", J::array({node_json("a", "brisle-p2p:a"), node_json("b", "vault:b")}));
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  // Two of these are no listed node's keychain_ref: "brisle-p2p:default" belongs to no node here,
  // and "brisle-p2p:b" is built from the id of a node whose reference is "vault:b".
  for (auto ref : {"brisle-p2p:default", "brisle-p2p:a", "brisle-p2p:b", "vault:b"})
    keyring->inner.save_credential(testing::password_secret("k"), ref);
  // No id means all nodes, sent as empty params. The application's items carry the "brisle-p2p:"
  // prefix; "vault:b" does not, so it stays although node "b" refers to it.
  run_main(app, store->peer_hub().clear_brisle_p2p_node(std::nullopt));
  EXPECT_EQ(last_params("brisle.p2p_clear"), J::object());
  for (auto ref : {"brisle-p2p:default", "brisle-p2p:a", "brisle-p2p:b"})
    EXPECT_FALSE(keyring->inner.fetch_credential(ref)) << ref;
  EXPECT_TRUE(keyring->inner.fetch_credential("vault:b"));
}

// ---- quick connects and unsaved peer terminals ----

TEST_F(PeerStore, QuickConnectByDeviceIdKeepsThePasscodeApart) {
  daemon_answers();
  // The typed target has a label and spaces. The bare digits go to the daemon, while the groups of
  // three are used only for the name and tab title.
  const SessionInfo opened = run_main(
      app, store->peer_links().quick_connect_brisle_pty("device: 123 456 789", true, SecretString("pass-1"),
                                                        BrisleShellKind::Bash, std::nullopt, true, std::string("  ")));
  const J p = last_params("brisle.quick_connect");
  EXPECT_EQ(p["device_id"], "123456789");
  EXPECT_EQ(p["is_device_id"], true);
  EXPECT_EQ(p["name"], "Brisle 123 456 789");
  EXPECT_EQ(p["external_badge"], "Brisle P2P");
  EXPECT_EQ(p["preferred_shell"], "bash");
  // The request carries the passcode twice, at the top level and inside "secret". The checks below
  // make sure it gets no further than the credentials kept for this session.
  EXPECT_EQ(p["passcode"], "pass-1");
  EXPECT_EQ(p["secret"], (J{{"brisle_passcode", "pass-1"}}));
  // A hub node id of blanks counts as none, so the key is left out.
  EXPECT_FALSE(p.contains("hub_node_id"));
  EXPECT_EQ(p["cols"], 120);

  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().title, "Brisle 123 456 789");
  const auto& side = store->internals().side;
  ASSERT_TRUE(side.ephemeral_brisle_specs.contains(opened.session_id));
  // The session's spec is kept without its passcode, which sits only in ephemeral_credentials
  // under the same session id. Code that needs both must look in both maps.
  EXPECT_FALSE(side.ephemeral_brisle_specs.at(opened.session_id).passcode);
  EXPECT_EQ(side.ephemeral_credentials.at(opened.session_id).brisle_passcode->view(), "pass-1");
  const SessionInfo& shown = store->sessions->at(opened.session_id);
  EXPECT_EQ(shown.protocol, HostProtocol::Brisle);
  EXPECT_EQ(shown.host_name.find("pass-1"), std::string::npos);
  EXPECT_EQ(shown.external_badge, "Brisle P2P");

  // The device's remote screen hands off to the Brisle application.
  RecordingOpener* opener = nullptr;
  {
    // `opener` is a plain pointer into an object that the links keep alive once `o` goes out of
    // scope. Replacing the opener later would leave it dangling.
    auto o = std::make_shared<RecordingOpener>();
    opener = o.get();
    store->peer_links().set_url_opener(o);
  }
  const auto url = store->peer_links().build_brisle_desktop_handoff_url(opened.session_id);
  ASSERT_TRUE(url);
  EXPECT_TRUE(store->peer_links().open_handoff_url(*url));
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"brisle://connect/123456789?mode=control"}));
  // The opener now refuses the link, and open_handoff_url must pass that on so that callers can
  // tell the user.
  opener->accept = false;
  EXPECT_FALSE(store->peer_links().open_handoff_url(*url));

  EXPECT_THROW(run_main(app, store->peer_links().quick_connect_brisle_pty("12345678", true, std::nullopt, std::nullopt,
                                                                          std::nullopt, true, std::nullopt)),
               peer::BrisleConfigError);
  try {
    run_main(app, store->peer_links().quick_connect_brisle_pty("abc", false, std::nullopt, std::nullopt, std::nullopt,
                                                               true, std::nullopt));
  } catch (const peer::BrisleConfigError& e) {
    EXPECT_STREQ(e.what(), "Unsafe parameter in Brisle URI: Invalid 8-character Brisle blind code");
  }
}

// A one-time code works for one connection, so its terminal must not be saved, handed off or
// reopened. The test also covers opening into an existing tab instead of a new one.
TEST_F(PeerStore, CodeTerminalSplitsIntoTheActivePaneAndCannotReconnect) {
  daemon_answers();
  auto& links = store->peer_links();
  const SessionInfo first = run_main(app, links.quick_connect_brisle_pty("123456789", true, std::nullopt, std::nullopt,
                                                                         std::nullopt, true, std::nullopt));
  // Split the tab, then open the code terminal into its new (active) pane.
  const Uuid tab = store->tabs->front().id;
  // The split leaves a new pane without a session and makes it the active one. The next connect
  // passes false for a new tab and so fills that pane.
  const auto second_pane = run_main(app, store->splitting().split_pane(tab, store->tabs->front().active_pane_id,
                                                                       SplitAxis::Horizontal, std::nullopt, 120, 36));
  ASSERT_TRUE(second_pane);
  // The code is normalized to capitals without the dash, "abcd-1234" becoming "ABCD1234". A save
  // name is given on purpose: for a device id it would create a saved host, for a code it must
  // not.
  const SessionInfo coded =
      run_main(app, links.quick_connect_brisle_pty("abcd-1234", false, SecretString("pw"), std::nullopt,
                                                   std::string("ignored"), false, std::string(" lab ")));
  EXPECT_TRUE(calls_of("hosts.create").empty()) << "a one-time code is never saved";
  const J p = last_params("brisle.quick_connect");
  EXPECT_EQ(p["code"], "ABCD1234");
  EXPECT_EQ(p["code_or_device_id"], "ABCD1234");
  EXPECT_EQ(p["is_device_id"], false);
  EXPECT_EQ(p["target"]["hostname"], "ABCD1234");
  EXPECT_EQ(p["hub_node_id"], "lab");
  // The daemon needs the code to connect, but the name sent here and the address shown below are
  // neutral texts, so the code does not appear in the interface.
  EXPECT_EQ(p["name"], "Brisle Quick Connect");
  ASSERT_EQ(store->tabs->size(), 1u);
  const auto ids = store->tabs->front().root_node.all_session_ids();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), coded.session_id) != ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), first.session_id) != ids.end());
  EXPECT_EQ(store->sessions->at(coded.session_id).host_addr, "Quick Connect");
  EXPECT_FALSE(links.build_brisle_desktop_handoff_url(coded.session_id)) << "a one-time code is never handed off";

  try {
    // The refusal has to come as an RpcCallError with the fixed message; returning normally
    // reaches ADD_FAILURE.
    run_main(app, store->reconnect().reopen_ephemeral_brisle_session(coded.session_id, 120, 36, std::nullopt,
                                                                     std::nullopt, std::nullopt));
    ADD_FAILURE() << "a consumed code reconnected";
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.error().message, SessionReconnect::consumed_blind_code_reconnect_message());
  }
}

// A save name changes the path: the host is created first, its passcode goes to the keyring, and
// then the saved host is opened through "sessions.open" in place of a quick connect.
TEST_F(PeerStore, DeviceWithSaveNameBecomesASavedHost) {
  daemon_answers();
  run_main(app,
           store->peer_links().quick_connect_brisle_pty("123456789", true, SecretString("pc"), BrisleShellKind::Zsh,
                                                        std::string("  Lab box "), true, std::string("lab")));
  const J h = last_params("hosts.create");
  EXPECT_EQ(h["name"], "Lab box");
  EXPECT_EQ(h["hostname"], "123456789");
  EXPECT_EQ(h["port"], 28418);
  EXPECT_EQ(h["username"], "brisle");
  EXPECT_EQ(h["protocol"], "brisle");
  // Compared as a whole, so the test fails if a passcode or any other key slips into the stored
  // options.
  EXPECT_EQ(h["extra"]["brisle"], (J{{"target_kind", "device_id"},
                                     {"preferred_shell", "zsh"},
                                     {"request_trust_pair", false},
                                     {"device_id", "123456789"},
                                     {"hub_node_id", "lab"}}));
  // The quotes make the search match a complete JSON string, not the letters "pc" inside a longer
  // word.
  EXPECT_EQ(json::dump(h).find("\"pc\""), std::string::npos);
  ASSERT_TRUE(h.contains("keychain_ref"));
  // The reference is read from the request instead of being assumed, which proves that the host
  // record points to the item that was really written.
  const auto secret = keyring->inner.fetch_credential(h["keychain_ref"].get<std::string>());
  ASSERT_TRUE(secret && secret->brisle_passcode);
  EXPECT_EQ(secret->brisle_passcode->view(), "pc");
  // The scripted daemon assigned this id, so the open uses the host returned by "hosts.create".
  EXPECT_EQ(last_params("sessions.open")["host_id"], "saved-peer");
  EXPECT_TRUE(calls_of("brisle.quick_connect").empty());
}

// The peer is only the route here, and the SSH server is the inner target. The two secrets differ:
// "pc" opens the peer, "pw" is for the SSH login.
TEST_F(PeerStore, SshThroughAPeer) {
  daemon_answers();
  run_main(app, store->peer_links().quick_connect_brisle_ssh("987654321", true, SecretString("pc"), "admin", "10.1.1.1",
                                                             2222, SecretString("pw"), true, std::nullopt));
  const J p = last_params("sessions.open_ephemeral");
  // The label joins the SSH user and port with the peer's grouped device id, not with the inner
  // address 10.1.1.1.
  EXPECT_EQ(p["target"]["name"], "admin@987 654 321:2222");
  EXPECT_EQ(p["target"]["proxy_type"], "brisle");
  EXPECT_EQ(p["target"]["proxy_addr"], "device:987654321");
  EXPECT_EQ(p["target"]["external_badge"], "Brisle SSH");
  EXPECT_EQ(p["secret"]["brisle_passcode"], "pc");
  // With a code and no user name the label is neutral, while proxy_addr carries the normalized
  // code behind the "code:" prefix that tells it from a device id.
  run_main(app, store->peer_links().quick_connect_brisle_ssh("abcd1234", false, std::nullopt, "", "10.1.1.1", 22,
                                                             std::nullopt, true, std::nullopt));
  EXPECT_EQ(last_params("sessions.open_ephemeral")["target"]["name"], "Brisle Quick");
  EXPECT_EQ(last_params("sessions.open_ephemeral")["target"]["proxy_addr"], "code:ABCD1234");
}

// ---- peer targets of saved hosts ----

HostItem peer_host(std::string id, std::string hostname, J brisle, std::uint16_t port = 28418) {
  // A saved host that is itself a peer. Its peer options go under "brisle" in `extra`, and the id
  // doubles as the name.
  HostItem h;
  h.id = std::move(id);
  h.name = h.id;
  h.hostname = std::move(hostname);
  h.port = port;
  h.protocol = HostProtocol::Brisle;
  h.extra = J{{"brisle", std::move(brisle)}};
  return h;
}

// A host reached through a peer. `extra` is taken as given and need not be an object, which the
// last hub pin check relies on.
HostItem proxied(std::string id, std::string proxy, J extra = J::object()) {
  HostItem h;
  h.id = std::move(id);
  h.name = h.id;
  h.hostname = "inner.example";
  h.proxy_type = ProxyType::Brisle;
  h.proxy_addr = std::move(proxy);
  h.extra = std::move(extra);
  return h;
}

// Resolves hosts to peer targets in two ways: a peer host describes itself, while a proxied host
// is read from its proxy_addr, which may name a saved peer host. Links are then built from such
// targets.
TEST_F(PeerStore, HostTargetsAndHandoffLinks) {
  daemon_answers();
  const HostItem dev = peer_host("dev", "123 456 789", J{{"target_kind", "device_id"}, {"hub_node_id", " n1 "}});
  // Port 0 stands for not set; the resolved address gets 28418 instead.
  const HostItem direct = peer_host("direct", "10.1.2.3", J{{"target_kind", "direct_addr"}}, 0);
  const HostItem code = peer_host("code", "x", J{{"target_kind", "ephemeral_code"}});
  // Proxy addresses are looked up among these hosts, so they must be in the store before the first
  // resolve.
  store->hosts.set({dev, direct, code});
  auto& links = store->peer_links();

  const auto t1 = links.resolve_brisle_host_target(dev);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->device_id, "123456789");
  EXPECT_EQ(t1->bastion_host->id, "dev");
  EXPECT_EQ(t1->hub_node_id, "n1");
  EXPECT_EQ(links.resolve_brisle_host_target(direct)->direct_addr, "10.1.2.3:28418");
  EXPECT_FALSE(links.resolve_brisle_host_target(code));

  // The "host:" prefix matches in any case and allows a space after it. The pin of the saved host,
  // "n1", wins over "own" from the proxied host.
  const auto via_host =
      links.resolve_brisle_host_target(proxied("s1", "HOST: dev", J{{"brisle", {{"hub_node_id", "own"}}}}));
  ASSERT_TRUE(via_host);
  EXPECT_EQ(via_host->hub_node_id, "n1") << "the saved peer host's own target";
  // No saved host has this device id, so there is no bastion host and the proxied host's own pin
  // applies.
  const auto via_device =
      links.resolve_brisle_host_target(proxied("s2", "device:111222333", J{{"brisle", {{"hub_node_id", "own"}}}}));
  ASSERT_TRUE(via_device);
  EXPECT_EQ(via_device->device_id, "111222333");
  EXPECT_FALSE(via_device->bastion_host);
  EXPECT_EQ(via_device->hub_node_id, "own");
  // Bare digits count as a device id and are matched in normalized form, so "123456789" finds the
  // host saved as "123 456 789".
  EXPECT_EQ(links.resolve_brisle_host_target(proxied("s3", "123456789"))->bastion_host->id, "dev");
  // The brackets of an IPv6 address are kept, since the port appended after them would otherwise
  // be ambiguous.
  EXPECT_EQ(links.resolve_brisle_host_target(proxied("s4", "direct:[fe80::2]"))->direct_addr, "[fe80::2]:28418");
  EXPECT_FALSE(links.resolve_brisle_host_target(proxied("s5", "lonelyword")));
  EXPECT_FALSE(links.resolve_brisle_host_target(proxied("s6", "code:ABCD1234")));

  const HostItem zsh = peer_host("z", "123456789", J{{"preferred_shell", "zsh"}});
  EXPECT_EQ(links.build_brisle_handoff_url(zsh, BrisleHandoffMode::Terminal, std::nullopt),
            "brisle://connect/123456789?mode=terminal&shell=zsh");
  // An explicit Auto is not the same as no choice: nullopt falls back to the host's preferred zsh,
  // while Auto overrides it and drops the shell parameter.
  EXPECT_EQ(links.build_brisle_handoff_url(zsh, BrisleHandoffMode::Terminal, BrisleShellKind::Auto),
            "brisle://connect/123456789?mode=terminal");
  EXPECT_EQ(links.build_brisle_handoff_url(dev, BrisleHandoffMode::Control, std::nullopt),
            "brisle://connect/123456789?mode=control");
  EXPECT_EQ(links.build_brisle_handoff_url(direct, BrisleHandoffMode::View, std::nullopt),
            "brisle://direct/10.1.2.3:28418?mode=view");
}

// Opening a terminal takes one of three paths: a saved peer host is opened as that host, any other
// peer target becomes a quick connect, and a host without a peer route is refused.
TEST_F(PeerStore, TerminalsForProxiedHostsAndHubPins) {
  daemon_answers();
  const HostItem dev = peer_host("dev", "123456789", J{{"target_kind", "device_id"}});
  store->hosts.set({dev});
  auto& links = store->peer_links();

  run_main(app, links.open_brisle_terminal_for_proxy_host(proxied("s1", "host:dev"), BrisleShellKind::Fish, true));
  EXPECT_EQ(last_params("sessions.open")["host_id"], "dev");

  // The passcode for this route comes from the keyring item named by the SSH host's keychain_ref,
  // so the caller passes none.
  HostItem ssh = proxied("s2", "device:111222333", J{{"brisle", {{"hub_node_id", " own "}}}});
  ssh.keychain_ref = "ref-s2";
  CredentialSecret secret;
  secret.brisle_passcode = SecretString("from-keyring");
  keyring->inner.save_credential(secret, "ref-s2");
  run_main(app, links.open_brisle_terminal_for_proxy_host(ssh, std::nullopt, true));
  J p = last_params("brisle.quick_connect");
  EXPECT_EQ(p["name"], "Brisle 111 222 333");
  EXPECT_EQ(p["external_badge"], "Brisle P2P");
  EXPECT_EQ(p["hub_node_id"], "own");
  EXPECT_EQ(p["passcode"], "from-keyring");

  // The route decides, not the host's own protocol: an RDP host behind a peer also gets a
  // terminal. With no shell asked for or stored, "auto" is sent.
  HostItem rdp = proxied("r1", "direct:10.9.9.9:7000");
  rdp.protocol = HostProtocol::Rdp;
  run_main(app, links.open_brisle_terminal_for_proxy_host(rdp, std::nullopt, true));
  p = last_params("brisle.quick_connect");
  EXPECT_EQ(p["name"], "Brisle (10.9.9.9:7000)");
  EXPECT_EQ(p["external_badge"], "Brisle Direct");
  EXPECT_EQ(p["preferred_shell"], "auto");
  EXPECT_EQ(p["target"]["hostname"], "10.9.9.9:7000");

  HostItem plain;
  plain.id = "p";
  plain.name = "plain";
  try {
    run_main(app, links.open_brisle_terminal_for_proxy_host(plain, std::nullopt, true));
    ADD_FAILURE();
  } catch (const RpcCallError& e) {
    // The message uses the host's name, "plain", and not its id, "p".
    EXPECT_EQ(e.error().message, "Host 'plain' is not routed via Brisle P2P");
  }

  // The hub pin goes into "brisle" beside the other keys; blank removes it.
  HostItem with_rdp = proxied("s3", "device:111222333", J{{"rdp", {{"width", 800}}}});
  HostItem saved = run_main(app, links.update_host_sorvane_node(with_rdp, std::string(" node-7 ")));
  EXPECT_EQ(last_params("hosts.update")["extra"]["brisle"]["hub_node_id"], "node-7");
  EXPECT_EQ(last_params("hosts.update")["extra"]["rdp"], (J{{"width", 800}}));
  // Continues from the host returned by the first update, which holds the pin "node-7". Starting
  // from `with_rdp` would prove nothing, as that copy never had a pin.
  saved = run_main(app, links.update_host_sorvane_node(saved, std::string("  ")));
  EXPECT_FALSE(last_params("hosts.update")["extra"]["brisle"].contains("hub_node_id"));
  // `extra` is a plain string here, which cannot hold keys. It is replaced by an object whose
  // "brisle" part has the default options beside the pin.
  HostItem odd = proxied("s4", "device:111222333", J("text"));
  run_main(app, links.update_host_sorvane_node(odd, std::string("n")));
  EXPECT_EQ(last_params("hosts.update")["extra"], (J{{"brisle",
                                                      {{"target_kind", "device_id"},
                                                       {"preferred_shell", "auto"},
                                                       {"request_trust_pair", false},
                                                       {"hub_node_id", "n"}}}}));
}

}  // namespace
}  // namespace quarrin::app
