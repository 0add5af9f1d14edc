// The asset and data methods of the built quarrin-core, driven over gui.sock by an independent
// client (tests/rpc_client.py): every kind of saved asset through its whole life, the OpenSSH
// import, the audit log, a snapshot moved between two running daemons, and a restart.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "quarrin/storage/storage.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct ClientRun {
  int status = -1;
  std::string output;
};

ClientRun run_client(const std::string& args) {
  const std::string cmd = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/rpc_client.py " + args + " 2>&1";
  ClientRun run;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

protocol::NewAuditLogEntry audit_row(std::int64_t ts, protocol::RiskLevel risk, protocol::PolicyDecision decision) {
  protocol::NewAuditLogEntry e;
  e.timestamp_ms = ts;
  e.client_name = "claude";
  e.transport = "stdio";
  e.tool_name = "exec_command";
  e.host_id = "web";
  e.raw_input = R"({"command":"uptime"})";
  e.risk_level = risk;
  e.decision = decision;
  return e;
}

// A store with the production host and three audit rows, written before the daemon starts.
void seed_production_store(const std::string& db) {
  auto store = storage::Storage::open(db);
  protocol::UpsertHostInput prod;
  prod.id = "prod";
  prod.name = "prod-db";
  prod.hostname = "db.example";
  prod.username = "ops";
  prod.auth_type = protocol::AuthType::Agent;
  prod.env = protocol::HostEnv::Prod;
  store.create_host(prod);
  for (std::int64_t ts : {1000, 2000, 3000})
    store.append_audit_log(audit_row(ts, protocol::RiskLevel::L1, protocol::PolicyDecision::AutoAllow));
}

// A private data folder in `tmp` holding such a store.
fs::path seeded_data_dir(const TempDir& tmp) {
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  seed_production_store((dir / "quarrin.db").string());
  return dir;
}

TEST(RouterProgram, IndependentClientKeepsAssetsAcrossDaemonsAndARestart) {
  TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b", home = tmp / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directory(a);
  fs::permissions(a, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(home / ".ssh" / "config") << "Host homebox\n  HostName 198.51.100.7\n";
  const fs::path imported = tmp / "imported_config";
  std::ofstream(imported) << "Host edge\n  HostName edge.example\n  User admin\n"
                             "Host db\n  HostName db.internal\n  ProxyJump edge\n";
  {
    // Audit rows are written by the MCP gateway, which this build lacks: seed them in the store.
    using protocol::PolicyDecision;
    using protocol::RiskLevel;
    auto store = storage::Storage::open((a / "quarrin.db").string());
    store.append_audit_log(audit_row(1000, RiskLevel::L1, PolicyDecision::AutoAllow));
    store.append_audit_log(audit_row(2000, RiskLevel::L2, PolicyDecision::UserDenied));
    store.append_audit_log(audit_row(3000, RiskLevel::L3, PolicyDecision::HardDenied));
  }
  const std::vector<std::string> common{"--no-watchdog", "--mcp-disabled"};
  auto args = [&](const fs::path& dir) {
    std::vector<std::string> v{"--data-dir", dir.string()};
    v.insert(v.end(), common.begin(), common.end());
    return v;
  };
  const std::vector<std::pair<std::string, std::string>> env{{"HOME", home.string()}};

  auto core_a = std::make_unique<CoreProcess>(tmp.path(), args(a), env);
  ASSERT_TRUE(ping_daemon(a / "gui.sock")) << core_a->err();
  auto assets = run_client("assets " + (a / "gui.sock").string() + " " + imported.string() + " 3");
  EXPECT_EQ(assets.status, 0) << assets.output << core_a->err();

  CoreProcess core_b(tmp.path(), args(b), env);
  ASSERT_TRUE(ping_daemon(b / "gui.sock")) << core_b.err();
  auto moved = run_client("transfer " + (a / "gui.sock").string() + " " + (b / "gui.sock").string());
  EXPECT_EQ(moved.status, 0) << moved.output << core_b.err();

  {
    AppClient app(a / "gui.sock");
    app.send_request(1, "core.shutdown");
    ASSERT_TRUE(app.await_response(1));
  }
  ASSERT_EQ(core_a->wait(), 0) << core_a->err();
  core_a.reset();
  CoreProcess again(tmp.path(), args(a), env);
  ASSERT_TRUE(ping_daemon(a / "gui.sock")) << again.err();
  auto kept = run_client("verify " + (a / "gui.sock").string());
  EXPECT_EQ(kept.status, 0) << kept.output << again.err();
}

// Another program of the user writes to the store while the daemon runs: raw bytes that make the
// production host a development host open to agents and rewrite an audit row, then a copy edited
// and moved over the file. The client (rpc_client.py outside) sees the host held and named, the
// row changed in an audit.list of the one shape, and the daemon's own file put back.
TEST(RouterProgram, WritesOfAnotherProgramToTheStoreAreHeldAndNamed) {
  TempDir tmp;
  const fs::path dir = seeded_data_dir(tmp);
  const std::string db = (dir / "quarrin.db").string();
  auto core = std::make_unique<CoreProcess>(
      tmp.path(), std::vector<std::string>{"--data-dir", dir.string(), "--no-watchdog", "--mcp-disabled"});
  ASSERT_TRUE(ping_daemon(dir / "gui.sock")) << core->err();
  auto run = run_client("outside " + (dir / "gui.sock").string() + " " + db);
  EXPECT_EQ(run.status, 0) << run.output << core->err();
  {
    AppClient app(dir / "gui.sock");
    app.send_request(1, "core.shutdown");
    ASSERT_TRUE(app.await_response(1));
  }
  ASSERT_EQ(core->wait(), 0) << core->err();
  core.reset();
  // What the next start finds: the host held, the changed row still reading as changed.
  auto store = storage::Storage::open(db);
  EXPECT_EQ(store.get_host("prod")->env, protocol::HostEnv::Prod);
  EXPECT_FALSE(store.get_host("prod")->mcp_enabled);
  auto page = store.query_audit_logs({});
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[1].chain, protocol::AuditChain::Changed);
  EXPECT_EQ(page.changed_after, 1);
}

// The production host's page and newer audit rows in the store's log, then raw bytes that lower the
// host in the file and over its frames in the log (breaking them), then a SIGKILL. Killed once the
// daemon held the host, which it then wrote into the file itself, the next start finds the host
// and every row as they were. Killed at once, before it looked, the next start names the cut log,
// keeps the host at PROD and names the audit rows gone, which never read "intact": by what the
// application kept (the client, as the window does; the daemon's own record removed) or by the
// daemon's own record beside the data folder alone.
TEST(RouterProgram, WhatTheDaemonHeldOutlivesABrokenLogAndAKill) {
  use_test_application_key();
  for (const std::string mode : {"held", "cut", "file"}) {
    TempDir tmp;
    const fs::path dir = seeded_data_dir(tmp);
    const std::string db = (dir / "quarrin.db").string();
    const std::string kept = (tmp / "kept.json").string();
    const std::string sock = (dir / "gui.sock").string();
    const std::vector<std::string> args{"--data-dir", dir.string(), "--no-watchdog", "--mcp-disabled"};
    auto core = std::make_unique<CoreProcess>(tmp.path(), args);
    ASSERT_TRUE(ping_daemon(sock)) << core->err();
    auto run = run_client("log_broken " + sock + " " + db + " " + kept + " " + mode);
    EXPECT_EQ(run.status, 0) << mode << ": " << run.output << core->err();
    EXPECT_EQ(core->wait(), -SIGKILL) << mode;
    core.reset();
    CoreProcess again(tmp.path(), args);
    ASSERT_TRUE(ping_daemon(sock)) << again.err();
    auto after = run_client("after_kill " + sock + " " + db + " " + kept + " " + mode);
    EXPECT_EQ(after.status, 0) << mode << ": " << after.output << again.err();
  }
}

// Raw bytes that lower the production host, followed at once by a write of the daemon's own (which
// stamps the file as its own): the host is held and named all the same.
TEST(RouterProgram, AWriteOfAnotherProgramFollowedByTheDaemonsOwnIsNamed) {
  use_test_application_key();
  TempDir tmp;
  const fs::path dir = seeded_data_dir(tmp);
  const std::string db = (dir / "quarrin.db").string();
  CoreProcess core(tmp.path(), {"--data-dir", dir.string(), "--no-watchdog", "--mcp-disabled"});
  ASSERT_TRUE(ping_daemon(dir / "gui.sock")) << core.err();
  auto run = run_client("own_write_next " + (dir / "gui.sock").string() + " " + db);
  EXPECT_EQ(run.status, 0) << run.output << core.err();
}

// What sits beside the data folder in place of the daemon's record and does not read as one: the
// daemon starts all the same (a FIFO never makes it wait), says the store was not compared, and
// keeps what it holds in its place from then on.
TEST(RouterProgram, AKeptRecordThatDoesNotReadIsNamedAndReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
  };
  const std::vector<Case> cases{
      {"not JSON", [](const fs::path& p) { std::ofstream(p) << "{\"audit_id\": "; }},
      {"a record of another shape",
       [](const fs::path& p) { std::ofstream(p) << R"({"audit_id": -4, "hosts": "zz"})"; }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = seeded_data_dir(tmp);
    const fs::path kept = tmp / "data.kept";
    c.put(kept);
    CoreProcess core(tmp.path(), {"--data-dir", dir.string(), "--no-watchdog", "--mcp-disabled"});
    ASSERT_TRUE(ping_daemon(dir / "gui.sock")) << core.err();
    AppClient app(dir / "gui.sock");
    app.send_request(1, "core.status");
    const auto status = app.await_response(1);
    ASSERT_TRUE(status) << core.err();
    const auto& start = (*status)["result"]["store_changed_outside"]["start"];
    EXPECT_EQ(start["comparison"], "not_compared") << start.dump();
    EXPECT_EQ(start["not_compared"], "kept_file_unreadable") << start.dump();
    // The record moved into its place (also over the FIFO, which is never opened to wait on it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json::Value record;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(kept, ec))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::ifstream in(kept);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      record = json::Value::parse(text, nullptr, false);
      if (record.is_object() && record.value("audit_id", 0) == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(record.value("audit_id", 0), 3) << record.dump();
    EXPECT_EQ(record.value("hosts", std::string()).size(), 18u) << record.dump();
  }
}

}  // namespace
}  // namespace quarrin::daemon
