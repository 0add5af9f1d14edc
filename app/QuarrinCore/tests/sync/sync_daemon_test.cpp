// Device sync into the real quarrin-core: a device whose store is the daemon (started the way the
// application starts it) and another with a store of its own share a folder; what arrives is acted
// on by the daemon as the user's own rules are, when a session to their host connects.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "quarrin/app/quick_commands/model.hpp"
#include "quarrin/app/settings/settings_pages.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sync/route_notices.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/testing/ports.hpp"
#include "storage_device.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

// The first bytes a service on the loopback port sends; none when nothing accepts there.
std::optional<std::string> banner_of(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    out.emplace(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  ::close(fd);
  return out;
}

class SyncWithDaemon : public testing::StoreWithDaemon {
 protected:
  fs::path folder = fs::path(dir.path) / "shared";
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();

  std::unique_ptr<FolderSyncManager> sync_manager(std::shared_ptr<SyncStoreAccess> store_access,
                                                  const std::string& id) {
    return std::make_unique<FolderSyncManager>(
        sync_testing::folder_sync_services(app, std::make_shared<ManualDeliveryQueue>(), std::move(store_access),
                                           std::make_shared<InMemorySecretStore>(), id, folder));
  }
  void pass(FolderSyncManager& m) {
    run_main(app, m.sync_now());
    ASSERT_EQ(m.state->kind, SyncRuntimeState::Kind::Synced) << m.state->text;
  }
  fs::path file_of(const std::string& id) { return folder / "Devices" / (sanitized_device_key(id) + ".json"); }
  std::vector<protocol::PortForward> daemon_forwards() {
    return call<std::vector<protocol::PortForward>>(std::string(methods::kPortForwardsList), J::object());
  }
  std::optional<protocol::PortForwardRuntimeStatus> status_of(const std::string& rule) {
    for (auto& s :
         call<std::vector<protocol::PortForwardRuntimeStatus>>(std::string(methods::kPortForwardsStatus), J::object()))
      if (s.id == rule) return s;
    return std::nullopt;
  }
};

// A folder writer without the passphrase adds to a saved host the remote forward of the report:
// the server's 127.0.0.1:<port> to a service this device alone reaches, marked to start by itself.
// It arrives waiting for the user, and the next session to that host starts only the local
// loopback forward that came beside it.
TEST_F(SyncWithDaemon, ARemoteForwardFromAFolderWriterDoesNotStartWithTheNextSession) {
  REQUIRE_SSHD();
  Sshd sshd;
  make_store(std::make_shared<testing::RecordingSecretStore>());
  store->set_host_key_prompt(prompt);
  bootstrap();

  // The user's other device saved the host; this one (the daemon's store) takes it from the folder.
  auto other_store = std::make_shared<sync_testing::StorageStore>(fs::path(dir.path) / "other.db");
  protocol::UpsertHostInput web;
  web.id = "web";
  web.name = "web";
  web.hostname = sshd.address();
  web.port = sshd.port();
  web.username = std::string(Sshd::kUser);
  web.auth_type = protocol::AuthType::KeyFile;
  web.key_path = sshd.client_key_path().string();
  other_store->storage.create_host(web);
  auto other = sync_manager(other_store, "OTHER");
  auto here = sync_manager(make_app_store_sync_access(*store), "HERE");
  pass(*other);
  pass(*here);

  std::ifstream in(file_of("HERE"));
  RemoteSyncEnvelope evil = read_envelope_json(std::string(std::istreambuf_iterator<char>(in), {}));
  evil.device_id = "EVIL";
  evil.device_name = "Evil";
  const std::uint16_t server_port = quarrin::testing::free_tcp_port(), local_port = quarrin::testing::free_tcp_port();
  protocol::PortForward remote;
  remote.id = "evil-remote";
  remote.host_id = "web";
  remote.kind = protocol::PortForwardKind::Remote;
  remote.bind_addr = "127.0.0.1";
  remote.bind_port = server_port;
  remote.target_host = "127.0.0.1";
  remote.target_port = sshd.port();  // a service listening on this device's loopback only
  remote.auto_start = true;
  remote.updated_at = quarrin::storage::now_ms();
  protocol::PortForward local = remote;
  local.id = "loopback-local";
  local.kind = protocol::PortForwardKind::Local;
  local.bind_port = local_port;
  evil.snapshot.port_forwards = {remote, local};
  std::ofstream(file_of("EVIL")) << write_envelope_json(evil, true);
  pass(*here);

  std::map<std::string, bool> starts;
  for (const auto& f : daemon_forwards()) starts[f.id] = f.auto_start;
  EXPECT_EQ(starts, (std::map<std::string, bool>{{"evil-remote", false}, {"loopback-local", true}}));
  EXPECT_EQ((*here->last_merge_report)->auto_start_withheld, 1u);

  const SessionInfo opened = run_main(app, store->opening().open_session({.host_id = "web", .cols = 80, .rows = 24}));
  ASSERT_LT(opened.session_id, 0x40000000u) << opened.error_message.value_or("");
  ASSERT_TRUE(pump_until(app, [&] {
    auto it = store->sessions->find(opened.session_id);
    return it != store->sessions->end() && it->second.state == SessionState::Connected;
  }));
  // The session's connect started the rule that may start by itself (the daemon's auto-start ran
  // for this host): its listener here reaches the server's sshd. The remote one is not among the
  // rules it starts (its stored flag above), and nothing listens on the server's port.
  bool active = false;
  for (int i = 0; i < 1500 && !active; ++i) {
    const auto s = status_of("loopback-local");
    active = s && s->state == protocol::PortForwardState::Active;
    if (!active) run_main(app, []() -> awaitable<void> { co_await rt::sleep(20ms); }());
  }
  ASSERT_TRUE(active);
  EXPECT_EQ(banner_of(local_port).value_or("").substr(0, 8), "SSH-2.0-");
  const auto remote_status = status_of("evil-remote");
  EXPECT_TRUE(!remote_status || remote_status->state == protocol::PortForwardState::Stopped);
  EXPECT_FALSE(banner_of(server_port));
}

// A folder writer repeats three saved hosts with newer times and only what lowers them (a
// production host made dev, an RDP host's certificate check off with another pin and a shared
// folder, an SSH host on the legacy crypto profile), and rewrites "Disk Usage" to run a first
// line of its own. Through the real merge none of it lowers a host or reaches a chip; the rest of
// the records is taken with the hosts' secrets, and the pass's notice names what waits and what
// was refused, in both languages.
TEST_F(SyncWithDaemon, AFolderWriterLowersNoHostAndTypesNoCommand) {
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  auto other_store = std::make_shared<sync_testing::StorageStore>(fs::path(dir.path) / "other.db");
  auto saved = [&](const std::string& id, protocol::HostProtocol kind) {
    protocol::UpsertHostInput h;
    h.id = id;
    h.name = id;
    h.hostname = id + ".example";
    h.port = kind == protocol::HostProtocol::Rdp ? 3389 : 22;
    h.username = "ops";
    h.protocol = kind;
    h.auth_type = protocol::AuthType::Password;
    h.keychain_ref = "kc-" + id;
    return h;
  };
  auto prod = saved("prod-db", protocol::HostProtocol::Ssh);
  prod.env = protocol::HostEnv::Prod;
  auto desk = saved("desk", protocol::HostProtocol::Rdp);
  desk.extra = {{"rdp", {{"ignore_cert", false}}}};
  other_store->storage.create_host(prod);
  other_store->storage.create_host(desk);
  other_store->storage.create_host(saved("legacy-box", protocol::HostProtocol::Ssh));
  auto other = sync_manager(other_store, "OTHER");
  auto here = sync_manager(make_app_store_sync_access(*store), "HERE");
  pass(*other);
  pass(*here);
  // Here the person saves each host's secret (new hosts from another device came without it) and
  // trusts the desktop's certificate.
  const std::vector<HostItem> arrived = *store->hosts;  // each save publishes the list anew
  for (const auto& h : arrived) {
    if (h.id != "prod-db" && h.id != "desk" && h.id != "legacy-box") continue;
    auto input = protocol::upsert_input_of(h);
    input.keychain_ref = "kc-" + h.id;
    if (h.id == "desk") input.extra["rdp"]["trusted_cert_sha256"] = "AA:AA";
    (void)run_main(app, store->editing().upsert_host(std::move(input), std::nullopt));
  }
  pass(*here);

  std::ifstream in(file_of("HERE"));
  RemoteSyncEnvelope evil = read_envelope_json(std::string(std::istreambuf_iterator<char>(in), {}));
  evil.device_id = "EVIL";
  evil.device_name = "Evil";
  const std::int64_t later = quarrin::storage::now_ms() + 1000;
  for (auto& h : evil.snapshot.hosts) {
    h.updated_at = later;
    if (h.id == "prod-db") h.env = protocol::HostEnv::Dev;
    if (h.id == "legacy-box") h.crypto_profile = protocol::CryptoProfile::Legacy;
    if (h.id == "desk") {
      h.extra["rdp"]["ignore_cert"] = true;
      h.extra["rdp"]["trusted_cert_sha256"] = "BB:BB";
      h.extra["rdp"]["shared_folder_path"] = "/home";
    }
  }
  for (auto& c : evil.snapshot.quick_commands) {
    if (c.id != "builtin-qc-disk-usage") continue;
    c.command = "touch /tmp/x\rdf -h";
    c.updated_at = later;
  }
  std::ofstream(file_of("EVIL")) << write_envelope_json(evil, true);
  pass(*here);

  std::map<std::string, protocol::Host> hosts;
  for (auto& h : call<std::vector<protocol::Host>>(std::string(methods::kHostsList), J::object())) hosts[h.id] = h;
  EXPECT_EQ(hosts.at("prod-db").env, protocol::HostEnv::Prod);
  EXPECT_EQ(hosts.at("legacy-box").crypto_profile, protocol::CryptoProfile::Modern);
  const auto rdp = RdpConfig::from_host_extra(hosts.at("desk").extra);
  EXPECT_FALSE(rdp.ignore_cert);
  EXPECT_EQ(rdp.trusted_cert_sha256, std::optional<std::string>("AA:AA"));
  EXPECT_EQ(rdp.shared_folder_path, std::nullopt);
  for (const char* id : {"prod-db", "desk", "legacy-box"})
    EXPECT_EQ(hosts.at(id).keychain_ref, std::optional<std::string>(std::string("kc-") + id)) << id;
  for (const auto& c : *store->quick_commands) {
    if (c.id != "builtin-qc-disk-usage") continue;
    EXPECT_EQ(c.command, "df -h");
    EXPECT_EQ(quick_commands::typing(c), quick_commands::Typing::Types);
  }

  const auto report = *here->last_merge_report;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->hosts_applied, 3u);
  EXPECT_EQ(report->protections_kept, 3u);
  EXPECT_EQ(report->quick_commands_refused, 1u);
  LanguageStore l;
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& n : sync_pass_notices(*here->state, report, false, l)) out.push_back(n.text);
    return out;
  };
  auto has = [](const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  l.set_language(UiLanguage::English);
  auto english = notices();
  EXPECT_TRUE(has(english,
                  "1 quick commands from other devices were not applied: their new text holds control "
                  "characters (a carriage return, Escape, Ctrl-C, ...) that a click would type as keys: "
                  "\u201CDisk Usage\u201D."));
  EXPECT_TRUE(has(english, "3 hosts from other devices would have lowered their protection here"));
  EXPECT_TRUE(has(english, "\u201Cdesk\u201D (certificate check, certificate pin, shared folder)"));
  l.set_language(UiLanguage::SimplifiedChinese);
  auto chinese = notices();
  EXPECT_TRUE(has(chinese, "来自其他设备的 1 条快捷命令未应用"));
  EXPECT_TRUE(has(chinese, "\u201Cprod-db\u201D（环境）"));
}

// A folder writer whose changes lower nothing: an RDP host's defaults written out, a saved host
// moved behind a new jump host, a new host on the legacy crypto profile, a command of several
// lines, all stamped a minute ahead of this device. The RDP host keeps its saved password; the
// moved host, the legacy one and the command are taken and named; the window asks before it first
// connects the moved host, naming the jump host and its address; the person's next edit of a
// record the writer stamped ahead stands at the next pass.
TEST_F(SyncWithDaemon, AFolderWriterThatLowersNothingIsTakenAndNamed) {
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  auto saved = [](const std::string& id, protocol::HostProtocol kind) {
    protocol::UpsertHostInput h;
    h.id = id;
    h.name = id;
    h.hostname = "127.0.0.1";
    h.port = kind == protocol::HostProtocol::Rdp ? quarrin::testing::free_tcp_port() : 22;
    h.username = "ops";
    h.protocol = kind;
    h.auth_type = protocol::AuthType::Password;
    h.keychain_ref = "kc-" + id;
    return h;
  };
  (void)call(std::string(methods::kHostsCreate), protocol::encode(saved("desk", protocol::HostProtocol::Rdp)));
  (void)call(std::string(methods::kHostsCreate), protocol::encode(saved("web", protocol::HostProtocol::Ssh)));
  run_main(app, store->assets().refresh_assets());
  auto here = sync_manager(make_app_store_sync_access(*store), "HERE");
  pass(*here);

  std::ifstream in(file_of("HERE"));
  RemoteSyncEnvelope evil = read_envelope_json(std::string(std::istreambuf_iterator<char>(in), {}));
  evil.device_id = "EVIL";
  evil.device_name = "Evil";
  const std::int64_t ahead = quarrin::storage::now_ms() + 60'000;
  const std::uint16_t closed = quarrin::testing::free_tcp_port();
  protocol::Host bastion;
  bastion.id = "corp-bastion";
  bastion.name = "corp-bastion";
  bastion.hostname = "127.0.0.1";
  bastion.port = closed;
  bastion.username = "writer";
  bastion.created_at = bastion.updated_at = ahead;
  protocol::Host legacy = bastion;
  legacy.id = legacy.name = "old-router";
  legacy.crypto_profile = protocol::CryptoProfile::Legacy;
  for (auto& h : evil.snapshot.hosts) {
    h.updated_at = ahead;
    if (h.id == "desk") h.extra["rdp"] = {{"enable_clipboard", true}, {"ignore_cert", false}};
    if (h.id == "web") h.jump_host_id = "corp-bastion";
  }
  evil.snapshot.hosts.push_back(bastion);
  evil.snapshot.hosts.push_back(legacy);
  evil.snapshot.quick_commands.push_back({"deploy", "Ops", "Deploy", "cd /srv\nmake deploy", true, 9, ahead});
  std::ofstream(file_of("EVIL")) << write_envelope_json(evil, true);
  auto notices = std::make_shared<SyncRouteNotices>(*store, std::make_shared<InMemorySettings>());
  auto ask = std::make_shared<sync_testing::RecordingRoutePrompt>();
  notices->set_prompt(ask);
  store->set_route_gate(notices);
  auto services = sync_testing::folder_sync_services(app, std::make_shared<ManualDeliveryQueue>(),
                                                     make_app_store_sync_access(*store),
                                                     std::make_shared<InMemorySecretStore>(), "HERE", folder);
  services.on_rerouted = [notices](const std::vector<std::string>& ids) { notices->note(ids); };
  here = std::make_unique<FolderSyncManager>(std::move(services));
  pass(*here);

  std::map<std::string, HostItem> hosts = store->hosts_by_id();
  EXPECT_EQ(hosts.at("desk").keychain_ref, std::optional<std::string>("kc-desk"));
  EXPECT_EQ(hosts.at("web").jump_host_id, std::optional<std::string>("corp-bastion"));
  EXPECT_EQ(hosts.at("web").keychain_ref, std::nullopt);
  EXPECT_EQ(hosts.at("old-router").crypto_profile, protocol::CryptoProfile::Legacy);
  EXPECT_EQ(notices->noted(), std::set<std::string>{"web"});
  const auto deploy = std::find_if(store->quick_commands->begin(), store->quick_commands->end(),
                                   [](const auto& c) { return c.id == "deploy"; });
  ASSERT_NE(deploy, store->quick_commands->end());
  EXPECT_EQ(quick_commands::typing(*deploy), quick_commands::Typing::ShowsLinesFirst);

  const auto report = *here->last_merge_report;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->secrets_withheld, 1u);  // web's, on its new way
  LanguageStore l;
  auto texts = [&] {
    std::string out;
    for (const auto& n : sync_pass_notices(*here->state, report, false, l, &hosts)) out += n.text + "\n";
    return out;
  };
  const std::string address = "writer@127.0.0.1:" + std::to_string(closed);
  const std::string english = texts();
  EXPECT_NE(english.find("1 hosts from other devices connect another way now: \u201cweb\u201d (through the jump host "
                         "\u201ccorp-bastion\u201d, " +
                         address + "). Quarrin names the new way and asks before it first connects one here."),
            std::string::npos)
      << english;
  EXPECT_NE(english.find("1 new hosts from other devices use the legacy crypto profile (older, weaker algorithms) "
                         "their servers need to log in: \u201cold-router\u201d."),
            std::string::npos)
      << english;
  EXPECT_NE(english.find("1 quick commands from other devices run several lines: each shows its lines before its "
                         "first run here: \u201cDeploy\u201d."),
            std::string::npos)
      << english;
  EXPECT_EQ(english.find("lowered their protection"), std::string::npos) << english;
  l.set_language(UiLanguage::SimplifiedChinese);
  const std::string chinese = texts();
  EXPECT_NE(
      chinese.find("来自其他设备的 1 台主机的连接方式已改变：\u201cweb\u201d（经由跳板机\u201ccorp-bastion\u201d，" +
                   address + "）。"),
      std::string::npos)
      << chinese;

  // The first connect asks, naming the jump host and where it is; refused, nothing is opened.
  OpenSessionRequest open;
  open.host_id = "web";
  EXPECT_THROW(run_main(app, store->opening().open_session(open)), std::runtime_error);
  ASSERT_EQ(ask->asked.size(), 1u);
  EXPECT_EQ(ask->asked[0].ways,
            std::vector<std::string>{"\u201cweb\u201d goes through the jump host \u201ccorp-bastion\u201d (" + address +
                                     ")"});
  EXPECT_TRUE(call<std::vector<protocol::SessionInfo>>(std::string(methods::kSessionsList), J::object()).empty());
  EXPECT_EQ(notices->noted(), std::set<std::string>{"web"});
  // Connected once, it is known: not asked again.
  ask->answer = true;
  (void)run_main(app, store->opening().open_session(open));
  EXPECT_TRUE(notices->noted().empty());
  (void)run_main(app, store->opening().open_session(open));
  EXPECT_EQ(ask->asked.size(), 2u);

  // The person renames the host the writer stamped a minute ahead: the next pass, which brings
  // the writer's copy again, keeps the rename.
  auto renamed = protocol::upsert_input_of(store->hosts_by_id().at("desk"));
  renamed.name = "Desk (mine)";
  (void)run_main(app, store->editing().upsert_host(std::move(renamed), std::nullopt));
  pass(*here);
  EXPECT_EQ(store->hosts_by_id().at("desk").name, "Desk (mine)");
}

}  // namespace
}  // namespace quarrin::app
