// Saved assets against the real quarrin-core and a real GNOME Keyring on a private bus (run by
// tests/support/with_secret_service.sh keyring): folders and hosts with their keyring items as
// `secret-tool` sees them, an imported ssh_config, a local port forward to the sshd fixture, a
// snapshot through the sync bridge, and an unsaved session kept as a host with its secret.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/sync/store_ops.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

// What a command prints, and whether it succeeded.
std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

class SecretServiceAssets : public testing::StoreWithDaemon {
 protected:
  const std::string credential_service = "dev.quarrin.test.assets.credential";
  std::shared_ptr<KeyringStore> keyring;
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();

  void SetUp() override {
    StoreWithDaemon::SetUp();
    const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
    if (!mode || std::string_view(mode) != "keyring")
      GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
    keyring = std::make_shared<KeyringStore>(credential_service, "dev.quarrin.test.assets.mcp", "bearer_token");
  }
  // The secret `secret-tool` finds for a host's reference, as stored.
  std::optional<std::string> stored_secret(const std::string& ref) {
    return output_of("secret-tool lookup service " + credential_service + " account " + ref + " 2>/dev/null");
  }
  bool listed_by_daemon(const std::string& host_id) {
    const auto hosts = call<std::vector<HostItem>>(std::string(methods::kHostsList), J::object());
    return std::any_of(hosts.begin(), hosts.end(), [&](const HostItem& h) { return h.id == host_id; });
  }
  bool connected(std::uint32_t id) {
    return pump_until(app, [&] {
      auto it = store->sessions->find(id);
      return it != store->sessions->end() && it->second.state == SessionState::Connected;
    });
  }
};

TEST_F(SecretServiceAssets, AssetsAndSecretsRoundTripThroughTheDaemonAndTheKeyring) {
  REQUIRE_SSHD();
  Sshd sshd;
  make_store(keyring);
  store->set_host_key_prompt(prompt);
  bootstrap();
  auto& editing = store->editing();

  // Folders.
  FolderItem folder = run_main(app, editing.create_folder("Prod", std::nullopt, 1));
  folder = run_main(app, editing.update_folder(folder.id, "Production", std::nullopt, 2));
  EXPECT_EQ(store->folders->back().name, "Production");

  // A host with its password: the keyring item exists before the host is used, and the daemon
  // logs in with it.
  UpsertHostInput input;
  input.folder_id = folder.id;
  input.name = "box";
  input.hostname = sshd.address();
  input.port = sshd.port();
  input.username = std::string(Sshd::kUser);
  input.auth_type = AuthType::Password;
  HostItem box = run_main(app, editing.upsert_host(input, testing::password_secret(Sshd::password())));
  ASSERT_TRUE(box.keychain_ref);
  const std::string ref = *box.keychain_ref;
  const auto stored = stored_secret(ref);
  ASSERT_TRUE(stored) << "visible to secret-tool";
  EXPECT_NE(stored->find(Sshd::password()), std::string::npos);
  const SessionInfo opened = run_main(app, store->opening().open_session({.host_id = box.id}));
  ASSERT_TRUE(connected(opened.session_id)) << store->sessions->at(opened.session_id).error_message.value_or("");

  // Renamed without a secret: the item stays, the session shows the new name.
  input.id = box.id;
  input.keychain_ref = ref;
  input.name = "box renamed";
  box = run_main(app, editing.upsert_host(input, std::nullopt));
  EXPECT_EQ(store->sessions->at(opened.session_id).host_name, "box renamed");
  EXPECT_TRUE(stored_secret(ref));

  // A refused save leaves no secret behind: the daemon rejects a host whose jump host is unknown.
  UpsertHostInput refused = input;
  refused.id.reset();
  refused.keychain_ref.reset();
  refused.jump_host_id = "no-such-host";
  EXPECT_THROW(run_main(app, editing.upsert_host(refused, testing::password_secret("orphan-secret"))), RpcCallError);
  const std::string items = *output_of("secret-tool search --all service " + credential_service + " 2>&1");
  EXPECT_NE(items.find(Sshd::password()), std::string::npos) << "the search shows the secrets it finds";
  EXPECT_EQ(items.find("orphan-secret"), std::string::npos);

  // An ssh_config text becomes hosts.
  const auto imported = run_main(
      app, editing.import_ssh_config(
               std::nullopt, "Host imported-one\n  HostName 10.9.9.9\n  User alice\n  Port 2201\n", std::nullopt));
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].hostname, "10.9.9.9");
  EXPECT_EQ(imported[0].port, 2201);
  EXPECT_TRUE(store->hosts_by_id().contains(imported[0].id));
  EXPECT_TRUE(listed_by_daemon(imported[0].id));

  // A local forward through the session's host to a web server beside sshd.
  testing::TempDir web_root;
  std::ofstream(web_root.path + "/hello.txt") << "through-the-tunnel\n";
  const std::uint16_t web_port = ssh::testing::free_tcp_port(), bind_port = ssh::testing::free_tcp_port();
  const pid_t web = ::fork();
  if (web == 0) {
    ::execlp("python3", "python3", "-m", "http.server", std::to_string(web_port).c_str(), "--bind", "127.0.0.1",
             "--directory", web_root.path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  PortForwardItem rule;
  rule.host_id = box.id;
  rule.name = "web";
  rule.kind = PortForwardKind::Local;
  rule.bind_addr = "127.0.0.1";
  rule.bind_port = bind_port;
  rule.target_host = "127.0.0.1";
  rule.target_port = web_port;
  const PortForwardItem saved_rule = run_main(app, store->forwards().upsert_port_forward(rule));
  EXPECT_FALSE(saved_rule.id.empty());
  std::optional<PortForwardRuntimeStatus> started;
  try {
    started = run_main(app, store->forwards().start_port_forward(saved_rule.id));
  } catch (const RpcCallError& e) {
    // Without the tunnels engine the daemon refuses, and the rule shows that refusal.
    const auto status = store->port_forward_status_store.status(saved_rule.id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, PortForwardState::Error);
    EXPECT_EQ(status->error_message, e.error().message);
    EXPECT_NE(e.error().message.find("port_forwards.start"), std::string::npos);
  }
  if (started) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(started->bound_port.value_or(bind_port)) + "/hello.txt";
    std::optional<std::string> fetched;
    for (int i = 0; i < 50 && !(fetched = output_of("curl -sf --max-time 5 " + url)); ++i)
      run_main(app, []() -> awaitable<void> { co_await rt::sleep(100ms); }());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, "through-the-tunnel\n");
    run_main(app, store->forwards().stop_port_forward(saved_rule.id));
  }
  ::kill(web, SIGTERM);
  ::waitpid(web, nullptr, 0);

  // A snapshot through the bridge: out and back in.
  const SyncSnapshot snapshot = run_main(app, store->sync_bridge().export_sync_snapshot("device-a"));
  EXPECT_TRUE(
      std::any_of(snapshot.hosts.begin(), snapshot.hosts.end(), [&](const HostItem& h) { return h.id == box.id; }));
  store->hosts.set({});
  (void)run_main(app, store->sync_bridge().apply_sync_snapshot(snapshot));
  EXPECT_TRUE(store->hosts_by_id().contains(box.id)) << "the assets were reloaded after the merge";
  EXPECT_TRUE(store->hosts_by_id().contains(imported[0].id));

  // An unsaved session kept as a host: its password moves into the keyring, the session stays.
  EphemeralSshLaunchSpec spec;
  spec.hostname = sshd.address();
  spec.port = sshd.port();
  spec.username = std::string(Sshd::kUser);
  spec.password = SecretString(Sshd::password());
  const SessionInfo unsaved =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  ASSERT_TRUE(connected(unsaved.session_id));
  EXPECT_TRUE(store->promotion().can_promote_session_to_saved_host(unsaved.session_id));
  const HostItem kept =
      run_main(app, store->promotion().promote_ephemeral_session_to_saved_host(unsaved.session_id, "kept"));
  EXPECT_EQ(kept.name, "kept");
  EXPECT_EQ(kept.auth_type, AuthType::Password);
  ASSERT_TRUE(kept.keychain_ref);
  const auto promoted_secret = stored_secret(*kept.keychain_ref);
  ASSERT_TRUE(promoted_secret);
  EXPECT_NE(promoted_secret->find(Sshd::password()), std::string::npos);
  EXPECT_TRUE(listed_by_daemon(kept.id));
  EXPECT_EQ(store->sessions->at(unsaved.session_id).host_id, kept.id);
  EXPECT_EQ(store->sessions->at(unsaved.session_id).state, SessionState::Connected);
  EXPECT_FALSE(store->internals().side.ephemeral_credentials.contains(unsaved.session_id));

  // Deleting hosts deletes their items; deleting the folder leaves the rest.
  for (const std::string& id : {box.id, kept.id}) run_main(app, editing.delete_host(id));
  EXPECT_FALSE(stored_secret(ref));
  EXPECT_FALSE(stored_secret(*kept.keychain_ref));
  EXPECT_FALSE(listed_by_daemon(box.id));
  EXPECT_TRUE(store->port_forwards->empty());
  run_main(app, editing.delete_folder(folder.id));
  EXPECT_TRUE(store->folders->empty());

  run_main(app, store->connection().shutdown());
  keyring->delete_mcp_token();
}

// Host saves against the real daemon with the in-memory test keyring; a chosen answer of the
// daemon can be held back (the daemon has acted on the call by then).
class HostSavesWithDaemon : public testing::StoreWithDaemon {
 protected:
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::shared_ptr<testing::LateAnswers> late;
  CoreDaemonManager daemon{app.background(), data};

  // The start loads the whole store: a large one takes longer than the usual patience.
  void start(std::chrono::milliseconds limit = testing::kPatience) {
    late = make_late_store(daemon, keyring);
    run_main(app, store->connection().start_embedded(), limit);
  }
  void TearDown() override {
    store.reset();
    client->disconnect();
    run_main(app, daemon.stop_async(std::chrono::seconds(2)));
  }
  std::optional<std::string> password(const std::string& ref) {
    auto secret = keyring->inner.fetch_credential(ref);
    if (!secret || !secret->password) return std::nullopt;
    return std::string(secret->password->view());
  }
  // The reference of the last item saved under a reference other than `known`.
  std::string last_other_ref(const std::string& known) {
    const auto refs = keyring->saved_refs();
    for (auto it = refs.rbegin(); it != refs.rend(); ++it)
      if (*it != known) return *it;
    return {};
  }
  // Saves the host in a task that is aborted once the daemon acted on the save, before its
  // answer arrives.
  void abandon_save(const std::string& method, UpsertHostInput input, std::string secret) {
    late->hold_next(method);
    auto saving = rt::spawn(app.main_executor(), store->editing().upsert_host(input, testing::password_secret(secret)));
    ASSERT_TRUE(pump_until(app, [&] { return late->held.load(); }));
    saving.abort();
    EXPECT_TRUE(run_main(app, saving.join()).is_cancelled());
    late->release->resume();
  }
};

TEST_F(HostSavesWithDaemon, ARefusedOrAbandonedSaveLeavesTheKeyringAsItWas) {
  start();
  AssetEditor& editing = store->editing();
  UpsertHostInput input;
  input.auth_type = AuthType::Password;
  input.name = "vault";
  input.username = "keeper";
  input.hostname = "vault.example";
  const HostItem db = run_main(app, editing.upsert_host(input, testing::password_secret("first")));
  ASSERT_TRUE(db.keychain_ref);
  const std::string ref = *db.keychain_ref;
  EXPECT_EQ(password(ref), "first");

  // Refused by the daemon (a name over its limit): the host's item keeps its secret, and an item
  // made for a new host goes again.
  UpsertHostInput oversized = input;
  oversized.name = std::string(5000, 'n');
  oversized.id = db.id;
  oversized.keychain_ref = ref;
  EXPECT_THROW(run_main(app, editing.upsert_host(oversized, testing::password_secret("refused"))), RpcCallError);
  EXPECT_EQ(password(ref), "first");
  oversized.id.reset();
  oversized.keychain_ref.reset();
  EXPECT_THROW(run_main(app, editing.upsert_host(oversized, testing::password_secret("refused"))), RpcCallError);
  const std::string made = last_other_ref(ref);
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(keyring->inner.fetch_credential(made)) << "no orphaned item";

  // Abandoned while the daemon's answer was on its way: the same, once the clean-up ran.
  UpsertHostInput update = input;
  update.id = db.id;
  update.keychain_ref = ref;
  abandon_save(std::string(methods::kHostsUpdate), update, "abandoned");
  EXPECT_TRUE(pump_until(app, [&] { return password(ref) == "first"; })) << password(ref).value_or("no item");
  abandon_save(std::string(methods::kHostsCreate), input, "abandoned");
  const std::string abandoned = last_other_ref(ref);
  ASSERT_NE(abandoned, made);
  EXPECT_TRUE(pump_until(app, [&] { return !keyring->inner.fetch_credential(abandoned); })) << "no orphaned item";

  // A save that goes through still replaces the secret.
  EXPECT_EQ(run_main(app, editing.upsert_host(update, testing::password_secret("second"))).keychain_ref, ref);
  EXPECT_EQ(password(ref), "second");
}

// A store too large for one answer loads whole, in pages, as does its sync snapshot. One host is
// saved through the daemon; its row is copied in the database while the daemon is stopped (it holds
// the file while it runs), and the daemon started again (an import of 50,000 hosts through the
// daemon takes minutes under the sanitizers).
TEST_F(HostSavesWithDaemon, AStoreOfFiftyThousandHostsLoadsWholeAndSoDoesItsSnapshot) {
  start();
  const HostItem model = call<HostItem>(
      std::string(methods::kHostsCreate),
      J{{"name", "host-00000"}, {"hostname", "10.0.0.1"}, {"username", "admin"}, {"auth_type", "agent"}});
  const auto stop = [&] {
    store.reset();
    client->disconnect();
    run_main(app, daemon.stop_async(std::chrono::seconds(2)));
  };
  int made = 1;
  auto grow_to = [&](int hosts) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/quarrin.db").c_str(), &db), SQLITE_OK);
    // Closed on every way out, a failed assertion's too.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_guard(db, &sqlite3_close);
    sqlite3_busy_timeout(db, 10000);
    // Copies of the saved row under new ids and names, in one statement.
    std::string columns;
    sqlite3_stmt* info = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA table_info(hosts)", -1, &info, nullptr), SQLITE_OK);
    while (sqlite3_step(info) == SQLITE_ROW) {
      const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
      columns += columns.empty() ? "" : ", ";
      columns += column == "id" ? "id || '-' || n.i" : column == "name" ? "printf('host-%05d', n.i)" : column;
    }
    sqlite3_finalize(info);
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(made) +
                            " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(hosts - 1) +
                            ") INSERT INTO hosts SELECT " + columns + " FROM n, hosts WHERE hosts.id = '" + model.id +
                            "'";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    made = hosts;
  };
  auto distinct = [](const auto& hosts) {
    std::set<std::string> ids;
    for (const auto& h : hosts) ids.insert(h.id);
    return ids.size();
  };

  // The snapshot: two pages and an empty one (the same work per host as the list, so a smaller
  // store).
  // Under the sanitizers a host costs the daemon and the store about half a millisecond, several
  // times that on a loaded machine; the bounds stay under the test runner's own. Each start loads
  // the whole store once before the load under test.
  stop();
  grow_to(8000);
  start(std::chrono::seconds(120));
  const SyncSnapshot snapshot =
      app.main().block_on(store->sync_bridge().export_sync_snapshot("dev-big"), std::chrono::seconds(120));
  EXPECT_EQ(snapshot.hosts.size(), 8000u);
  EXPECT_EQ(distinct(snapshot.hosts), 8000u);
  EXPECT_EQ(snapshot.device_id, "dev-big");

  stop();
  grow_to(50000);
  start(std::chrono::seconds(150));
  app.main().block_on(store->assets().refresh_assets(), std::chrono::seconds(150));
  EXPECT_EQ(store->hosts->size(), 50000u);
  EXPECT_EQ(distinct(*store->hosts), 50000u);
}

}  // namespace
}  // namespace quarrin::app
