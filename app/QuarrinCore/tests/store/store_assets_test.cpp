// Editing saved assets, port forwards, the sync bridge, copy texts, host search and promotion of
// unsaved sessions, over a scripted daemon. What needs the real daemon and a real keyring is in
// store_assets_daemon_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "quarrin/launch/textkit.hpp"
#include "quarrin/app/store/host_search.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/ssh_target_copy.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/sync/store_ops.hpp"
#include "store/host_pages.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::refuse;
using testing::pump_until;
using testing::run_main;
using testing::session;
using J = JsonValue;

HostItem host_named(std::string id, std::string name, std::string hostname = "h.example") {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.hostname = std::move(hostname);
  h.username = "ops";
  return h;
}

class StoreAssetsLogic : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-assets"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::unique_ptr<AppStore> store = make_store();
  int mutations = 0;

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
  // The daemon saves what it is given (a new id for a host without one) and answers lists.
  void daemon_saves(J list_answer = J::array()) {
    transport->handler = [list_answer](const RpcRequest& r) {
      if (r.method == "hosts.create" || r.method == "hosts.update") {
        J host = *r.params;
        if (!host.contains("id")) host["id"] = "new-host";
        return ok_answer(r, host);
      }
      if (r.method.ends_with(".delete")) return ok_answer(r, J{{"deleted", true}});
      if (r.method.ends_with("list") || r.method == "hosts.import_ssh_config") return ok_answer(r, list_answer);
      J saved = r.params ? *r.params : J::object();
      if (r.method == "folders.create") saved["id"] = "f-new";
      if (r.method.starts_with("folders.")) saved.update(J{{"created_at", 1}, {"updated_at", 2}});
      return ok_answer(r, saved);
    };
  }
  std::vector<RpcRequest> calls_of(std::string_view method) { return transport->calls_of(method); }
};

// ---- folders, hosts and their secrets ----

TEST_F(StoreAssetsLogic, FoldersCommandsAndSetsAreReplacedInPlaceOrAppended) {
  daemon_saves();
  auto& editing = store->editing();
  FolderItem a, b;
  a.id = "f-new";
  a.name = "old";
  b.id = "f2";
  store->folders.set({a, b});
  const FolderItem created = run_main(app, editing.create_folder("Prod", std::string("root"), 3));
  EXPECT_EQ(calls_of("folders.create").front().params, (J{{"parent_id", "root"}, {"name", "Prod"}, {"sort_order", 3}}));
  ASSERT_EQ(store->folders->size(), 2u) << "an id already listed is replaced in place";
  EXPECT_EQ(store->folders->front().name, "Prod");
  run_main(app, editing.update_folder("f9", "Later", std::nullopt, 0));
  EXPECT_EQ(store->folders->back().id, "f9") << "an unknown folder is appended";
  run_main(app, editing.delete_folder("f2"));
  EXPECT_EQ(store->folders->size(), 2u);
  EXPECT_EQ(mutations, 3);
  (void)created;

  QuickCommandItem cmd;
  cmd.id = "q1";
  cmd.command = "uptime";
  run_main(app, editing.upsert_quick_command(cmd));
  cmd.command = "df -h";
  run_main(app, editing.upsert_quick_command(cmd));
  ASSERT_EQ(store->quick_commands->size(), 1u);
  EXPECT_EQ(store->quick_commands->front().command, "df -h");
  run_main(app, editing.delete_quick_command("absent"));
  EXPECT_EQ(calls_of("quick_commands.delete").size(), 1u);
  EXPECT_EQ(mutations, 6) << "an id not listed is still deleted in the daemon";

  HighlightSetItem set;
  set.id = "s1";
  set.rules = {HighlightRule{"ERROR", std::string("red"), std::nullopt, true, true},
               HighlightRule{"WARN", std::nullopt, std::nullopt, false, true}};
  run_main(app, editing.upsert_highlight_set(set));
  set.rules.pop_back();
  run_main(app, editing.upsert_highlight_set(set));
  EXPECT_EQ(store->highlight_sets->front().rules.size(), 1u);

  // A refusal changes nothing.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::FolderNotFound, "no"); };
  EXPECT_THROW(run_main(app, editing.delete_folder("f-new")), RpcCallError);
  EXPECT_EQ(store->folders->size(), 2u);
}

TEST_F(StoreAssetsLogic, ImportsReadEveryListShapeAndSendOnlyOneSource) {
  auto& editing = store->editing();
  HostItem listed = host_named("h1", "one");
  store->hosts.set({listed});
  listed.name = "one again";
  const J hosts = write_list(std::vector<HostItem>{listed, host_named("h2", "two")});
  for (const J& answer : {J{{"imported", hosts}}, hosts}) {
    daemon_saves(answer);
    const auto imported = run_main(app, editing.import_ssh_config("/etc/ssh/ssh_config", "Host a\n", "f1"));
    EXPECT_EQ(imported.size(), 2u);
    EXPECT_EQ(store->hosts->size(), 2u) << "a listed id is replaced, not added twice";
    EXPECT_EQ(store->hosts->front().name, "one again");
  }
  EXPECT_EQ(calls_of("hosts.import_ssh_config").back().params, (J{{"content", "Host a\n"}, {"folder_id", "f1"}}));
  daemon_saves(J());
  mutations = 0;
  EXPECT_TRUE(run_main(app, editing.import_ssh_config(std::nullopt, std::nullopt, std::nullopt)).empty());
  EXPECT_FALSE(calls_of("hosts.import_ssh_config").back().params) << "nothing to send: no params";
  EXPECT_EQ(mutations, 0);
}

TEST_F(StoreAssetsLogic, HostSecretsGoToTheKeyringFirstAndARefusedSaveLeavesItAsItWas) {
  daemon_saves();
  auto& editing = store->editing();
  UpsertHostInput input;
  input.name = "db";
  input.hostname = "db.example";
  input.username = "ops";
  input.protocol = HostProtocol::Rdp;
  input.mcp_enabled = true;
  input.mcp_policy_override = McpPolicyOverride::Standard;
  const HostItem saved = run_main(app, editing.upsert_host(input, testing::password_secret("pw")));
  const J sent = *calls_of("hosts.create").back().params;
  EXPECT_EQ(sent["mcp_enabled"], false) << "RDP hosts stay closed to AI agents";
  EXPECT_FALSE(sent.contains("mcp_policy_override"));
  const std::string ref = sent["keychain_ref"];
  ASSERT_EQ(ref.size(), 36u);
  EXPECT_EQ(ref, Uuid::parse(ref) ? ref : "");
  EXPECT_TRUE(std::none_of(ref.begin(), ref.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(keyring->inner.fetch_credential(ref)->password->view(), "pw");
  EXPECT_EQ(saved.keychain_ref, ref);
  EXPECT_FALSE(keyring->threads().contains(std::this_thread::get_id()));

  // No secret: the keyring is not touched.
  const auto calls = keyring->calls();
  run_main(app, editing.upsert_host(input, std::nullopt));
  EXPECT_EQ(keyring->calls(), calls);

  // Refused by the daemon: an item made for this save goes again; one under the host's own
  // reference gets its old secret back.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::InvalidParams, "bad host"); };
  EXPECT_THROW(run_main(app, editing.upsert_host(input, testing::password_secret("orphan"))), RpcCallError);
  for (const auto& c : calls_of("hosts.create")) {
    const J& p = *c.params;
    if (p.contains("keychain_ref") && p["keychain_ref"] != ref) {
      EXPECT_FALSE(keyring->inner.fetch_credential(std::string(p["keychain_ref"]))) << "no orphaned secret";
    }
  }
  input.keychain_ref = ref;
  EXPECT_THROW(run_main(app, editing.upsert_host(input, testing::password_secret("refused"))), RpcCallError);
  EXPECT_EQ(keyring->inner.fetch_credential(ref)->password->view(), "pw");
}

// A proxy password typed into the address goes to the keyring under the host's proxy reference;
// the daemon gets the address with user, host and port only. Hosts saved before are moved when
// the hosts are loaded.
TEST_F(StoreAssetsLogic, ProxyPasswordsGoToTheKeyringAndOldRowsAreMoved) {
  daemon_saves();
  auto& editing = store->editing();
  UpsertHostInput input;
  input.name = "behind proxy";
  input.hostname = "db.example";
  input.username = "ops";
  input.proxy_type = ProxyType::Socks5;
  input.proxy_addr = "socks5://relay:p%40ss#w/rd@proxy.example:1080";
  const HostItem saved = run_main(app, editing.upsert_host(input, std::nullopt));
  const J sent = *calls_of("hosts.create").back().params;
  EXPECT_EQ(sent["proxy_addr"], "socks5://relay@proxy.example:1080");
  const std::string ref = sent["extra"]["proxy_keychain_ref"];
  EXPECT_TRUE(ref.starts_with("proxy-")) << ref;
  EXPECT_EQ(keyring->inner.fetch_credential(ref)->password->view(), "p@ss#w/rd");
  EXPECT_EQ(sent.dump().find("ss#w"), std::string::npos);

  // A new password for the same host goes under the same reference; an address without one
  // leaves the stored password alone.
  input.id = saved.id;
  input.extra = J{{"proxy_keychain_ref", ref}};
  input.proxy_addr = "relay:second@proxy.example:1080";
  run_main(app, editing.upsert_host(input, std::nullopt));
  EXPECT_EQ((*calls_of("hosts.update").back().params)["proxy_addr"], "relay@proxy.example:1080");
  EXPECT_EQ(keyring->inner.fetch_credential(ref)->password->view(), "second");
  input.proxy_addr = "relay@proxy.example:1080";
  run_main(app, editing.upsert_host(input, std::nullopt));
  EXPECT_EQ(keyring->inner.fetch_credential(ref)->password->view(), "second");

  // A row written before: moved when the hosts are loaded.
  HostItem old = host_named("old", "old");
  old.proxy_type = ProxyType::Http;
  old.proxy_addr = "http://u:legacy-pw@proxy.example:3128";
  daemon_saves();
  auto saves = transport->handler;
  transport->handler = [saves, old](const RpcRequest& r) {
    if (r.method == "hosts.list") return ok_answer(r, J::array({protocol::encode(old)}));
    return saves(r);
  };
  run_main(app, store->assets().refresh_assets());
  const J moved = *calls_of("hosts.update").back().params;
  EXPECT_EQ(moved["id"], "old");
  EXPECT_EQ(moved["proxy_addr"], "http://u@proxy.example:3128");
  EXPECT_EQ(keyring->inner.fetch_credential(std::string(moved["extra"]["proxy_keychain_ref"]))->password->view(),
            "legacy-pw");
}

TEST_F(StoreAssetsLogic, ASavedHostRenamesItsSessionsAndLoneTabs) {
  daemon_saves();
  HostItem db = host_named("db", "Database", "db.example");
  store->hosts.set({db});
  store->sessions.set({{1, session(1, "u1", "db")}, {2, session(2, "u2", "db")}, {3, session(3, "u3", "other")}});
  store->tabs.modify([](auto& list) {
    list.push_back(TerminalTab::single("old", 1u, std::nullopt));
    list.push_back(TerminalTab::single("mine", 2u, std::nullopt));
    list.back().has_custom_title = true;
    TerminalTab split = TerminalTab::single("split", 1u, std::nullopt);
    split.root_node =
        split.root_node.split(split.active_pane_id, SplitAxis::Horizontal, 3u, Uuid::random(), Uuid::random(), 0.5);
    list.push_back(split);
    // Split tabs named after the host: one holding one of its sessions, one holding none.
    split.id = Uuid::random();
    split.title = "Database";
    list.push_back(split);
    TerminalTab elsewhere = TerminalTab::single("Database", 3u, std::nullopt);
    elsewhere.root_node = elsewhere.root_node.split(elsewhere.active_pane_id, SplitAxis::Horizontal, 4u, Uuid::random(),
                                                    Uuid::random(), 0.5);
    list.push_back(elsewhere);
  });
  UpsertHostInput input;
  input.id = "db";
  input.name = "Primary";
  input.hostname = "db.example";
  input.username = "ops";
  input.port = 2200;
  input.env = HostEnv::Prod;
  run_main(app, store->editing().upsert_host(input, std::nullopt));
  EXPECT_EQ(calls_of("hosts.update").size(), 1u);
  for (std::uint32_t id : {1u, 2u}) {
    EXPECT_EQ(store->sessions->at(id).host_name, "Primary");
    EXPECT_EQ(store->sessions->at(id).host_env, HostEnv::Prod);
    EXPECT_EQ(store->sessions->at(id).host_addr, "ops@db.example:2200");
  }
  EXPECT_EQ(store->sessions->at(3).host_name, "box");
  EXPECT_EQ(store->tabs->at(0).title, "Primary");
  EXPECT_EQ(store->tabs->at(1).title, "mine");
  EXPECT_EQ(store->tabs->at(2).title, "split");
  EXPECT_EQ(store->tabs->at(3).title, "Primary") << "a split tab named after the host follows it";
  EXPECT_EQ(store->tabs->at(4).title, "Database") << "without a session of the host it keeps its title";
}

TEST_F(StoreAssetsLogic, CertificatePinsAndHostDeletion) {
  daemon_saves();
  auto& editing = store->editing();
  HostItem rdp = host_named("r1", "Windows");
  rdp.protocol = HostProtocol::Rdp;
  rdp.keychain_ref = "kc-r1";
  rdp.extra = J{{"rdp", {{"domain", "CORP"}}}, {"other", 1}};
  store->hosts.set({rdp});
  keyring->inner.save_credential(testing::password_secret("pw"), "kc-r1");

  auto pins = [](const HostItem& h) {
    const RdpConfig c = RdpConfig::from_host_extra(h.extra);
    return std::make_pair(c.trusted_cert_sha256, c.trusted_gateway_cert_sha256);
  };
  HostItem pinned = run_main(app, editing.update_host_trusted_rdp_cert("r1", "  AB:CD \n", false));
  EXPECT_EQ(pins(pinned), std::make_pair(std::optional<std::string>("AB:CD"), std::optional<std::string>()));
  EXPECT_EQ(pinned.extra["other"], 1) << "other settings stay";
  EXPECT_EQ(RdpConfig::from_host_extra(pinned.extra).domain, "CORP");
  pinned = run_main(app, editing.update_host_trusted_rdp_cert("r1", "EF", true));
  EXPECT_EQ(pins(pinned), std::make_pair(std::optional<std::string>("AB:CD"), std::optional<std::string>("EF")));
  pinned = run_main(app, editing.update_host_trusted_rdp_cert("r1", "  ", false));
  EXPECT_FALSE(pins(pinned).first) << "a blank fingerprint removes the pin";
  try {
    (void)run_main(app, editing.update_host_trusted_rdp_cert("nope", "AB", false));
    ADD_FAILURE();
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.error().code, -32001);
    EXPECT_EQ(e.error().message, "Host 'nope' not found");
  }

  // Deleting: the host, its rules and statuses, and its keyring item go; SSH sessions stay.
  PortForwardItem rule;
  rule.id = "pf1";
  rule.host_id = "r1";
  PortForwardItem other_rule = rule;
  other_rule.id = "pf2";
  other_rule.host_id = "x";
  store->port_forwards.set({rule, other_rule});
  PortForwardRuntimeStatus running;
  running.id = "pf1";
  running.host_id = "r1";
  running.state = PortForwardState::Active;
  store->port_forward_status_store.upsert(running);
  store->sessions.set({{5, session(5, "u5", "r1")}});
  run_main(app, editing.delete_host("r1"));
  EXPECT_TRUE(store->hosts->empty());
  EXPECT_EQ(store->port_forwards->size(), 1u);
  EXPECT_TRUE(store->port_forward_status_store.statuses->empty());
  EXPECT_FALSE(keyring->inner.fetch_credential("kc-r1"));
  EXPECT_EQ(store->sessions->at(5).state, SessionState::Connected);
}

// ---- port forwards ----

TEST_F(StoreAssetsLogic, StartsShowAtOnceAndStopsInFlightWinOverLateStarts) {
  auto& forwards = store->forwards();
  auto rule = [](std::string id, std::string host) {
    PortForwardItem r;
    r.id = std::move(id);
    r.host_id = std::move(host);
    r.bind_port = 8080;
    r.target_host = "127.0.0.1";
    r.target_port = 80;
    return r;
  };
  store->port_forwards.set({rule("a1", "A"), rule("b1", "B"), rule("a2", "A")});
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "port_forwards.list")
      return ok_answer(r, J{{"port_forwards", write_list(std::vector<PortForwardItem>{rule("a3", "A")})}});
    if (r.method == "port_forwards.start")
      return refuse(r, TovanErrorCode::MethodNotFound, "RPC method 'port_forwards.start' is not available");
    return ok_answer(r, J::object());
  };
  run_main(app, forwards.refresh_port_forwards("A"));
  std::vector<std::string> ids;
  for (const auto& r : *store->port_forwards) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "a3"}));
  EXPECT_EQ(calls_of("port_forwards.list").back().params, (J{{"host_id", "A"}}));

  // A start shows as starting at once; its refusal leaves the rule in error with the text.
  transport->held = false;
  transport->hold_next("port_forwards.start");
  auto starting = rt::spawn(app.main_executor(), forwards.start_port_forward("b1"));
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  EXPECT_EQ(store->port_forward_status_store.status("b1")->state, PortForwardState::Starting);
  EXPECT_EQ(store->port_forward_status_store.badge_store().running_rule_ids->count("b1"), 1u);
  transport->resume_gate->resume();
  EXPECT_THROW(run_main(app, [&]() -> awaitable<void> { (void)co_await starting.join(); }()), RpcCallError);
  const auto failed = store->port_forward_status_store.status("b1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, PortForwardState::Error);
  EXPECT_EQ(failed->error_message, "RPC method 'port_forwards.start' is not available");
  EXPECT_EQ(failed->host_id, "B");

  // A cancelled start leaves nothing.
  transport->handler = [](const RpcRequest& r) {
    RpcError e = RpcError::from_code(TovanErrorCode::InternalError, "stopped");
    e.data = J{{"error_code", "CANCELLED"}};
    return RpcResponse::err(r.id, e);
  };
  EXPECT_THROW(run_main(app, forwards.start_port_forward("b1")), RpcCallError);
  EXPECT_FALSE(store->port_forward_status_store.status("b1"));

  // A start answered while a stop of the rule waits for its own answer is not recorded; the stop's
  // answer then removes the entry.
  transport->handler = [](const RpcRequest& r) {
    PortForwardRuntimeStatus s;
    s.id = "b1";
    s.host_id = "B";
    s.state = r.method == "port_forwards.start" ? PortForwardState::Active : PortForwardState::Stopped;
    return ok_answer(r, write(s));
  };
  transport->held = false;
  transport->hold_next("port_forwards.start");
  auto late = rt::spawn(app.main_executor(), forwards.start_port_forward("b1"));
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  store->internals().stopping_port_forward_ids.insert("b1");  // a stop of it is under way
  transport->resume_gate->resume();
  run_main(app, [&]() -> awaitable<void> { (void)co_await late.join(); }());
  EXPECT_EQ(store->port_forward_status_store.status("b1")->state, PortForwardState::Starting) << "not Active";
  run_main(app, forwards.stop_port_forward("b1"));
  EXPECT_FALSE(store->port_forward_status_store.status("b1")) << "a stopped status removes the entry";
  EXPECT_TRUE(store->internals().stopping_port_forward_ids.empty());
  run_main(app, forwards.start_port_forward("b1"));
  EXPECT_EQ(store->port_forward_status_store.status("b1")->state, PortForwardState::Active);

  // Stopping all with the daemon gone leaves every status as it was.
  PortForwardRuntimeStatus active;
  active.id = "a3";
  active.state = PortForwardState::Active;
  store->port_forward_status_store.upsert(active);
  transport->connected = false;
  EXPECT_ANY_THROW(run_main(app, forwards.stop_all_port_forwards()));
  EXPECT_TRUE(store->port_forward_status_store.status("a3"));
  EXPECT_TRUE(store->internals().stopping_port_forward_ids.empty());
}

// ---- sync ----

// The daemon answers a list read sent before a save after it, with the list as it was: what was
// saved or deleted meanwhile stays as the edit left it, for the whole list of rules, for one
// host's rules and for the hosts.
TEST_F(StoreAssetsLogic, AListReadAnsweredAfterAnEditKeepsTheEdit) {
  auto& forwards = store->forwards();
  auto rule = [](std::string id, std::string host, int port = 8080) {
    PortForwardItem r;
    r.id = std::move(id);
    r.host_id = std::move(host);
    r.bind_port = port;
    r.target_host = "127.0.0.1";
    r.target_port = 80;
    return r;
  };
  for (const bool one_host : {false, true}) {
    SCOPED_TRACE(one_host ? "one host's rules" : "the whole list");
    store->port_forwards.set({rule("a1", "A"), rule("a2", "A"), rule("b1", "B")});
    const std::vector<PortForwardItem> before{rule("a1", "A"), rule("a2", "A"), rule("b1", "B")};
    transport->handler = [&](const RpcRequest& r) {
      if (r.method == "port_forwards.list") {
        std::vector<PortForwardItem> old;
        for (const auto& f : before)
          if (!one_host || f.host_id == "A") old.push_back(f);
        return ok_answer(r, J{{"port_forwards", write_list(old)}});
      }
      if (r.method == "port_forwards.upsert") {
        PortForwardItem saved = read<PortForwardItem>(*r.params);
        if (saved.id.empty()) saved.id = "new";
        return ok_answer(r, write(saved));
      }
      return ok_answer(r, J::object());
    };
    transport->held = false;
    transport->hold_next("port_forwards.list");
    auto reading = rt::spawn(app.main_executor(),
                             forwards.refresh_port_forwards(one_host ? std::optional<std::string>("A") : std::nullopt));
    ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
    run_main(app, [&]() -> awaitable<void> { (void)co_await forwards.upsert_port_forward(rule("", "A")); }());
    run_main(app, [&]() -> awaitable<void> { (void)co_await forwards.upsert_port_forward(rule("a1", "A", 9090)); }());
    run_main(app, forwards.delete_port_forward("a2"));
    transport->resume_gate->resume();
    run_main(app, [&]() -> awaitable<void> { co_await reading.join(); }());

    std::vector<std::pair<std::string, int>> listed;
    for (const auto& r : *store->port_forwards) listed.emplace_back(r.id, r.bind_port);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"a1", 9090}, {"b1", 8080}, {"new", 8080}}));

    // A read sent after the edits takes the daemon's list as it comes.
    transport->handler = [&](const RpcRequest& r) {
      return ok_answer(r, J{{"port_forwards", write_list(std::vector<PortForwardItem>{rule("a3", "A")})}});
    };
    run_main(app, forwards.refresh_port_forwards(std::nullopt));
    ASSERT_EQ(store->port_forwards->size(), 1u);
    EXPECT_EQ(store->port_forwards->front().id, "a3");
  }

  // A host saved while the lists load, which the daemon read before the save.
  daemon_saves();
  auto saves = transport->handler;
  transport->handler = [saves](const RpcRequest& r) {
    if (r.method.ends_with(".list")) return ok_answer(r, J::array());
    return saves(r);
  };
  store->hosts.set({});
  transport->held = false;
  transport->hold_next("hosts.list");
  auto loading = rt::spawn(app.main_executor(), store->assets().refresh_assets());
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  UpsertHostInput input;
  input.name = "web";
  input.hostname = "web.example";
  input.username = "ops";
  const HostItem saved = run_main(app, store->editing().upsert_host(input, std::nullopt));
  // And one imported from an OpenSSH configuration meanwhile.
  transport->handler = [saves](const RpcRequest& r) {
    if (r.method == "hosts.import_ssh_config")
      return ok_answer(r, write_list(std::vector<HostItem>{host_named("imported", "imported")}));
    if (r.method.ends_with(".list")) return ok_answer(r, J::array());
    return saves(r);
  };
  (void)run_main(app, store->editing().import_ssh_config(std::nullopt, "Host imported\n", std::nullopt));
  transport->resume_gate->resume();
  run_main(app, [&]() -> awaitable<void> { co_await loading.join(); }());
  std::vector<std::string> ids;
  for (const auto& h : *store->hosts) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{saved.id, "imported"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(StoreAssetsLogic, SnapshotsAreSanitisedBothWays) {
  SyncSnapshot snap;
  snap.device_id = "dev-1";
  HostItem saved = host_named("h1", "saved");
  saved.mcp_enabled = true;
  saved.mcp_policy_override = McpPolicyOverride::Standard;
  saved.protocol = HostProtocol::Rdp;
  saved.extra = J{{"rdp", {{"load_balance_info", "lb"}, {"pcb", "p"}, {"alternate_shell", "cmd"}, {"domain", "CORP"}}}};
  HostItem plain = host_named("h2", "plain");
  plain.extra = J::object();
  snap.hosts = {saved, host_named("__ephemeral_ssh_X", "gone"), plain};
  PortForwardItem pf;
  pf.id = "pf";
  pf.host_id = "__ephemeral_ssh_X";
  snap.port_forwards = {pf};
  snap.tombstones = {{protocol::SyncEntityType::Host, "__ephemeral_ssh_X", 1},
                     {protocol::SyncEntityType::QuickCommand, "__ephemeral_q", 2}};
  protocol::BrisleP2pNodeConfig self_hosted;
  self_hosted.id = "mine";
  self_hosted.wss_url = "wss://hub.example/ws?token=t0p&region=eu#x";
  self_hosted.has_access_key = true;
  self_hosted.keychain_ref = "   ";
  protocol::BrisleP2pNodeConfig only_secret = self_hosted;
  only_secret.id = "second";
  only_secret.wss_url = "wss://hub.example/ws?AK=1";
  only_secret.has_access_key = false;
  only_secret.keychain_ref = "ref";
  protocol::BrisleP2pNodeConfig builtin = self_hosted, disguised = self_hosted, kind_builtin = self_hosted;
  builtin.is_builtin = true;
  disguised.id = "  OSTREL-builtin ";
  kind_builtin.hub_kind = protocol::SorvaneKind::BuiltIn;
  snap.brisle_p2p_nodes = {self_hosted, builtin, disguised, kind_builtin, only_secret};

  const SyncSnapshot clean = sanitized_for_cross_device_sync(snap);
  ASSERT_EQ(clean.hosts.size(), 2u);
  EXPECT_FALSE(clean.hosts[0].mcp_enabled);
  EXPECT_FALSE(clean.hosts[0].mcp_policy_override);
  const RdpConfig rdp = RdpConfig::from_host_extra(clean.hosts[0].extra);
  EXPECT_FALSE(rdp.load_balance_info || rdp.pcb || rdp.alternate_shell);
  EXPECT_EQ(rdp.domain, "CORP");
  EXPECT_EQ(clean.hosts[1].extra, J::object());
  EXPECT_TRUE(clean.port_forwards.empty());
  ASSERT_EQ(clean.tombstones.size(), 1u);
  EXPECT_EQ(clean.tombstones[0].entity_type, protocol::SyncEntityType::QuickCommand);
  ASSERT_EQ(clean.brisle_p2p_nodes.size(), 2u);
  EXPECT_EQ(clean.brisle_p2p_nodes[0].wss_url, "wss://hub.example/ws?region=eu#x");
  EXPECT_EQ(clean.brisle_p2p_nodes[0].keychain_ref, "brisle-p2p:mine");
  EXPECT_EQ(clean.brisle_p2p_nodes[1].wss_url, "wss://hub.example/ws");
  EXPECT_FALSE(clean.brisle_p2p_nodes[1].keychain_ref);
  EXPECT_EQ(sanitized_for_cross_device_sync(clean), clean) << "sanitising twice changes nothing";

  // Through the bridge: out sanitised, in sanitised again, then the assets reloaded.
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "sync.export_snapshot") return ok_answer(r, write(snap));
    if (r.method == "sync.apply_snapshot") return ok_answer(r, write(SyncMergeReport{1, 2}));
    if (r.method == "sync.prune_tombstones") return ok_answer(r, J{{"pruned", -5}});
    if (r.method == "hosts.list") return ok_answer(r, write_list(std::vector<HostItem>{plain}));
    return ok_answer(r, J::array());
  };
  auto& bridge = store->sync_bridge();
  EXPECT_EQ(run_main(app, bridge.export_sync_snapshot("dev-1")), clean);
  // Paged: the second page brings no host not seen yet, so the export ends there.
  ASSERT_EQ(calls_of("sync.export_snapshot").size(), 2u);
  EXPECT_EQ(calls_of("sync.export_snapshot").front().params,
            (J{{"device_id", "dev-1"}, {"offset", 0}, {"limit", detail::kHostPage}}));
  const SyncMergeReport report = run_main(app, bridge.apply_sync_snapshot(snap));
  EXPECT_EQ(report.hosts_applied, 2u);
  EXPECT_EQ(read<SyncSnapshot>(*calls_of("sync.apply_snapshot").back().params), clean);
  EXPECT_EQ(calls_of("sync.apply_snapshot").back().params->at("envelope_secret_refs"), J::array());
  run_main(app, bridge.apply_sync_snapshot(snap, {"kc-1"}));
  EXPECT_EQ(calls_of("sync.apply_snapshot").back().params->at("envelope_secret_refs"), J::array({"kc-1"}));
  // A snapshot whose request would not fit the frame is not sent.
  SyncSnapshot huge = snap;
  huge.hosts.resize(20000, plain);
  for (std::size_t i = 0; i < huge.hosts.size(); ++i) huge.hosts[i].id = "h" + std::to_string(i);
  const auto sent = calls_of("sync.apply_snapshot").size();
  EXPECT_FALSE(run_main(app, bridge.apply_sync_snapshot_if_fits(huge, {})));
  EXPECT_EQ(calls_of("sync.apply_snapshot").size(), sent);
  EXPECT_EQ(store->hosts->size(), 1u) << "the assets were reloaded before the call returned";
  EXPECT_EQ(run_main(app, bridge.prune_sync_tombstones(1000)), 0u);
  EXPECT_EQ(calls_of("sync.prune_tombstones").back().params, (J{{"older_than_ms", 1000}}));
}

// ---- copy texts ----

TEST(SshTargetCopy, TextsOfSavedHostsAndReportedAddresses) {
  struct Case {
    std::string hostname, username;
    std::uint16_t port;
    std::string expect_host, expect_address, expect_command;
  };
  auto host = [](std::string hostname, std::string user, std::uint16_t port) {
    HostItem h;
    h.hostname = std::move(hostname);
    h.username = std::move(user);
    h.port = port;
    return h;
  };
  for (const Case& c : std::vector<Case>{
           {"db.example", "ops", 22, "db.example", "ops@db.example", "ssh -- ops@db.example"},
           {"db.example", "ops", 2200, "db.example", "ops@db.example:2200", "ssh -p 2200 -- ops@db.example"},
           {" db.example ", "  ", 2200, "db.example", "db.example:2200", "ssh -p 2200 -- db.example"},
           {"fe80::1", "ops", 2200, "fe80::1", "ops@[fe80::1]:2200", "ssh -p 2200 -- ops@fe80::1"},
           {"fe80::1", "ops", 22, "fe80::1", "ops@fe80::1", "ssh -- ops@fe80::1"},
           {"[fe80::1]", "ops", 2200, "'[fe80::1]'", "ops@'[fe80::1]':2200", "ssh -p 2200 -- ops@'[fe80::1]'"},
           // From outside: nothing in a pasted text may run.
           {"h;rm -rf ~", "$(id)", 22, "'h;rm -rf ~'", "'$(id)'@'h;rm -rf ~'", "ssh -- '$(id)'@'h;rm -rf ~'"},
           // A name that would read as an option: only the command, whose "--" keeps it a destination.
           {"db", "-oProxyCommand=sh -c id", 22, "db", "", "ssh -- '-oProxyCommand=sh -c id'@db"},
           {"-oProxyCommand=x", "ops", 2200, "", "", "ssh -p 2200 -- ops@-oProxyCommand=x"},
           {"db\tx", "a b", 22, "'db\tx'", "'a b'@'db\tx'", "ssh -- 'a b'@'db\tx'"},
       }) {
    const auto info = SshTargetCopyInfo::resolve(host(c.hostname, c.username, c.port), std::nullopt);
    ASSERT_TRUE(info) << c.hostname;
    EXPECT_EQ(*info, (SshTargetCopyInfo{c.expect_host, c.expect_address, c.expect_command})) << c.hostname;
    // Pasted into bash, ssh reads no option from the names (ssh -G prints what it would use).
    const std::string line = "ssh -G -F /dev/null" + info->ssh_command.substr(3) + " 2>/dev/null";
    std::string printed;
    if (std::FILE* p = ::popen(("/bin/bash -c " + textkit::shell_quote_token(line)).c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) printed.append(buf, n);
      ::pclose(p);
    }
    EXPECT_EQ(printed.find("proxycommand"), std::string::npos) << line;
  }
  EXPECT_FALSE(SshTargetCopyInfo::resolve(host("   ", "ops", 22), session(1, "u")));

  auto from = [](std::optional<std::string> addr, std::uint32_t id = 5) {
    SessionInfo s = session(id, "u");
    s.host_addr = std::move(addr);
    return SshTargetCopyInfo::resolve(std::nullopt, s);
  };
  struct Reported {
    std::optional<std::string> address;
    std::optional<SshTargetCopyInfo> expect;
  };
  for (const Reported& c : std::vector<Reported>{
           {" ops@db.example:2200 ",
            SshTargetCopyInfo{"db.example", "ops@db.example:2200", "ssh -p 2200 -- ops@db.example"}},
           {"a@b@db", SshTargetCopyInfo{"db", "a@b@db", "ssh -- a@b@db"}},
           {"[fe80::1]:2200", SshTargetCopyInfo{"fe80::1", "'[fe80::1]:2200'", "ssh -p 2200 -- fe80::1"}},
           {"fe80::1", SshTargetCopyInfo{"fe80::1", "fe80::1", "ssh -- fe80::1"}},
           {"db:", SshTargetCopyInfo{"db:", "db:", "ssh -- db:"}},
           {"db:ssh", SshTargetCopyInfo{"db:ssh", "db:ssh", "ssh -- db:ssh"}},
           {"-F/tmp/cfg@db", SshTargetCopyInfo{"db", "", "ssh -- -F/tmp/cfg@db"}},
           {"ops@", std::nullopt},
           {"  ", std::nullopt},
           {std::nullopt, std::nullopt},
       })
    EXPECT_EQ(from(c.address), c.expect) << c.address.value_or("(none)");
  EXPECT_FALSE(from("ops@db", 0x80000001u)) << "a local shell has no SSH target";
}

// ---- host search ----

TEST(HostSearch, GradesFollowTheWeightsAndTies) {
  using HostFuzzyMatcher::score_field;
  struct Grade {
    std::string field;
    std::string word;
    std::optional<int> score;
  };
  for (const Grade& g : std::vector<Grade>{
           Grade{"web-prod", "web-prod", 1000}, Grade{"web-prod", "web-pr", 598}, Grade{"ab-web", "web", 414},
           Grade{"xwebserver", "web", 298}, Grade{"a-b-c", "abc", 188}, Grade{"a-b-c", "abd", std::nullopt},
           Grade{"w" + std::string(20, 'x') + "z", "wz", 100 + 30 - 15}, Grade{"prod", "PROD", 1000}})
    EXPECT_EQ(score_field(g.field, g.word), g.score) << g.field << " / " << g.word;

  HostItem web = host_named("1", "Web");
  web.env = HostEnv::Prod;
  HostItem web2 = host_named("2", "web");
  HostItem db = host_named("3", "db-web");
  db.env = HostEnv::Prod;
  db.tags = {"primary"};
  HostItem peer = host_named("4", "Office PC", "123456789");
  peer.protocol = HostProtocol::Brisle;
  peer.extra = J{{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", "pwsh"}}}};
  HostItem tunnelled = host_named("5", "behind", "10.1.1.1");
  tunnelled.proxy_type = ProxyType::Brisle;
  tunnelled.proxy_addr = " HOST:4 ";
  FolderItem folder;
  folder.id = "f";
  folder.name = "Datacenter";
  db.folder_id = "f";
  const std::vector<HostItem> hosts{db, web2, web, peer, tunnelled};
  auto names = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& h : HostFuzzyMatcher::search(hosts, {folder}, query)) out.push_back(h.id);
    return out;
  };
  EXPECT_EQ(names("  "), (std::vector<std::string>{"5", "3", "4", "2", "1"})) << "by name, letter case ignored, stable";
  EXPECT_EQ(names("web"), (std::vector<std::string>{"2", "1", "3"})) << "equal scores by name, then input order";
  EXPECT_EQ(names("prod web"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(names("web nothing-matches"), (std::vector<std::string>{}));
  EXPECT_EQ(names("datacenter"), (std::vector<std::string>{"3"}));
  for (const char* q : {"123 456 789", "123456789", "p2p", "windows", "pwsh"}) EXPECT_EQ(names(q).front(), "4") << q;
  EXPECT_EQ(names("office").size(), 2u) << "the tunnelled host is found by its peer's name";
  EXPECT_EQ(names("office").back(), "5");
}

// ---- promotion ----

TEST_F(StoreAssetsLogic, UnsavedTargetsBecomeSavedHostsWithTheirSecretsInTheKeyring) {
  daemon_saves();
  auto& promotion = store->promotion();
  auto& side = store->internals().side;
  EphemeralSshLaunchSpec spec;
  spec.hostname = "10.0.0.5";
  spec.port = 2222;
  spec.username = "deploy";
  spec.display_name = "  ";
  spec.private_key_path = "  ";
  SessionInfo live = session(7, "uuid-7", "__ephemeral_ssh_A");
  live.is_ephemeral = true;
  store->sessions.set({{7, live}, {0x80000001u, session(0x80000001u, "l", std::string(local_terminal::kHostId))}});
  store->tabs.modify([](auto& list) { list.push_back(TerminalTab::single("deploy@10.0.0.5", 7u, std::nullopt)); });
  side.ephemeral_ssh_specs[7] = spec;
  side.ephemeral_credentials[7] = testing::password_secret("Secret-1");

  EXPECT_TRUE(promotion.can_promote_session_to_saved_host(7));
  EXPECT_FALSE(promotion.can_promote_session_to_saved_host(0x80000001u));
  EXPECT_FALSE(promotion.can_promote_session_to_saved_host(99));

  const HostItem host = run_main(app, promotion.promote_ephemeral_session_to_saved_host(7, "   "));
  const J sent = *calls_of("hosts.create").back().params;
  EXPECT_EQ(sent["name"], "deploy@10.0.0.5") << "a blank custom name and display name fall back";
  EXPECT_EQ(sent["auth_type"], "password") << "the kept password decides";
  EXPECT_FALSE(sent.contains("key_path"));
  EXPECT_EQ(sent["keepalive_sec"], 30);
  EXPECT_EQ(keyring->inner.fetch_credential(std::string(sent["keychain_ref"]))->password->view(), "Secret-1");
  EXPECT_EQ(store->sessions->at(7).host_id, host.id);
  EXPECT_FALSE(store->sessions->at(7).is_ephemeral);
  EXPECT_EQ(store->tabs->front().title, host.name);
  EXPECT_EQ(side.promoted_session_hosts.at(7).session_uuid, "uuid-7");
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(7));
  EXPECT_FALSE(side.ephemeral_credentials.contains(7));
  EXPECT_FALSE(promotion.can_promote_session_to_saved_host(7));

  // Peer desktops: a direct address gets the default port; a device id names the host.
  struct Peer {
    BrisleTargetKind kind;
    std::optional<std::string> device, direct;
    std::string name, hostname;
    std::uint16_t port;
  };
  for (const Peer& p :
       {Peer{BrisleTargetKind::DirectAddr, {}, std::string("direct:10.2.2.2"), "Brisle 10.2.2.2", "10.2.2.2", 28418},
        Peer{BrisleTargetKind::DirectAddr, {}, std::string(""), "Brisle 127.0.0.1", "127.0.0.1", 28418},
        Peer{BrisleTargetKind::DeviceId, std::string("123 456 789"), {}, "Brisle 123456789", "123456789", 28418}}) {
    EphemeralBrisleLaunchSpec b;
    b.target_kind = p.kind;
    b.device_id = p.device;
    b.direct_addr = p.direct;
    store->sessions.modify([](auto& m) { m[8] = session(8, "u8", "__ephemeral_brisle_B"); });
    side.ephemeral_brisle_specs[8] = b;
    run_main(app, promotion.promote_ephemeral_session_to_saved_host(8, std::nullopt));
    const J peer = *calls_of("hosts.create").back().params;
    EXPECT_EQ(peer["name"], p.name);
    EXPECT_EQ(peer["hostname"], p.hostname);
    EXPECT_EQ(peer["port"], p.port);
    EXPECT_EQ(peer["protocol"], "brisle");
    if (p.kind == BrisleTargetKind::DirectAddr) {
      EXPECT_EQ(peer["extra"]["brisle"]["direct_addr"], p.hostname + ":28418");
    }
  }

  // Refusals: one-time codes, and sessions without a kept spec.
  EphemeralBrisleLaunchSpec code;
  code.target_kind = BrisleTargetKind::EphemeralCode;
  side.ephemeral_brisle_specs[8] = code;
  EXPECT_FALSE(promotion.can_promote_session_to_saved_host(8));
  auto refused = [&](std::uint32_t id) -> RpcError {
    try {
      (void)run_main(app, promotion.promote_ephemeral_session_to_saved_host(id, std::nullopt));
    } catch (const RpcCallError& e) {
      return e.error();
    }
    return {};
  };
  EXPECT_EQ(refused(8).message, Promotion::kOneTimeCodeRefusal);
  EXPECT_EQ(refused(8).code, -32602);
  side.ephemeral_brisle_specs.erase(8);
  spec.proxy_type = ProxyType::Brisle;
  spec.proxy_addr = "code:ABCD1234";
  side.ephemeral_ssh_specs[8] = spec;
  EXPECT_EQ(refused(8).message, Promotion::kOneTimeCodeTunnelRefusal);
  side.ephemeral_ssh_specs.erase(8);
  EXPECT_EQ(refused(8).message, "Session #8 has no unsaved host that can be saved");
  EXPECT_EQ(refused(8).code, -32004);
  EXPECT_TRUE(Promotion::is_brisle_ephemeral_code_proxy(ProxyType::Brisle, "abcd1234"));
  EXPECT_FALSE(Promotion::is_brisle_ephemeral_code_proxy(ProxyType::Brisle, "123456789"));
  EXPECT_FALSE(Promotion::is_brisle_ephemeral_code_proxy(ProxyType::Brisle, "host:abcd1234"));
  EXPECT_FALSE(Promotion::is_brisle_ephemeral_code_proxy(ProxyType::Socks5, "code:abcd1234"));
}

}  // namespace
}  // namespace quarrin::app
