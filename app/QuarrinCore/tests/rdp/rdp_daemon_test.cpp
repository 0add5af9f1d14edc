// RDP sessions of the store end to end: the real quarrin-core opens the route through a saved SSH
// jump host (the sshd fixture), the real quarrin-rdp connects through it to FreeRDP's shadow
// server on an Xvfb of the test's own, and the store maps the frames the helper publishes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"
#include "store_daemon_support.hpp"

extern char** environ;

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

bool pid_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::vector<std::string> proc_strings(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

bool maps_file(pid_t pid, const std::string& path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

bool near_colour(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 12) return false;
  return true;
}

class RdpThroughJumpHost : public testing::StoreWithDaemon {
 protected:
  void SetUp() override {
    StoreWithDaemon::SetUp();
    REQUIRE_SSHD();
    sshd.emplace();
    x.emplace(fs::path(dir.path));
    QUARRIN_NEED_PEER(x->unavailable_reason());
    shadow.emplace(*x, fs::path(dir.path), rdp::testing::ShadowServer::Options{});
    QUARRIN_NEED_PEER(shadow->unavailable_reason());
    rdp::testing::run_capture({rdp::testing::which("display"), "-window", "root", "-size", "64x64", "xc:#3366cc"},
                              x->env());
    runtime_dir = fs::path(dir.path) / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    shm_dir = runtime_dir / "Quarrin" / "rdp-shm";
  }
  void TearDown() override {
    if (rdp) rdp->close_all_sessions_now();
    StoreWithDaemon::TearDown();
  }

  // The store as the application makes it, with its RDP manager over the daemon link; the
  // helper's environment is taken from this one, which also holds a variable it must not get.
  void start() {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    env["QUARRIN_TEST_TOKEN"] = "must-not-reach-the-helper";
    env.erase("QUARRIN_RDP_BIN");
    RdpManagerOptions o;
    o.data_directory = data;
    o.environment = env;
    auto keyring = std::make_shared<testing::RecordingSecretStore>();
    rdp = std::make_shared<RdpSessionManager>(app.main(), app.background(), client, keyring, std::move(o));
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    services.rdp = rdp;
    store = std::make_unique<AppStore>(std::move(services), client, manager);
    store->connection().set_daemon_mcp_port(0);
    store->connection().set_min_socket_wait(std::chrono::seconds(20));
    store->set_host_key_prompt(prompt);
    bootstrap();
  }
  // The jump host and, behind it, the RDP host on `port` (the shadow server's by default).
  HostItem save_hosts(std::optional<std::uint16_t> port = std::nullopt) {
    const J jump = call(std::string(methods::kHostsCreate), J{{"name", "bastion"},
                                                              {"hostname", sshd->address()},
                                                              {"port", sshd->port()},
                                                              {"username", std::string(Sshd::kUser)},
                                                              {"auth_type", "key_file"},
                                                              {"key_path", sshd->client_key_path().string()}});
    RdpConfig config;
    config.security_mode = RdpSecurityMode::Tls;
    J extra = J::object();
    set_rdp_config(extra, config);
    HostItem host = call<HostItem>(std::string(methods::kHostsCreate), J{{"name", "desktop"},
                                                                         {"hostname", "127.0.0.1"},
                                                                         {"port", port.value_or(shadow->port())},
                                                                         {"username", "viewer"},
                                                                         {"auth_type", "password"},
                                                                         {"protocol", "rdp"},
                                                                         {"jump_host_id", jump["id"]},
                                                                         {"extra", extra}});
    run_main(app, store->assets().refresh_assets());
    return host;
  }
  std::uint32_t open(const HostItem& host) {
    return run_main(app, store->opening().open_session({.host_id = host.id})).session_id;
  }
  const SessionInfo& record(std::uint32_t id) { return store->sessions->at(id); }
  bool reaches(std::uint32_t id, SessionState state) {
    return pump_until(app, [&] { return store->sessions->contains(id) && record(id).state == state; });
  }
  // Answers the certificate question of `id` once it is the store's pending prompt.
  bool answer_prompt(std::uint32_t id, bool remember) {
    if (!pump_until(app, [&] {
          const auto& p = store->pending_rdp_cert_prompt.get();
          return p && p->session_id == id;
        }))
      return false;
    const RdpCertPrompt p = *store->pending_rdp_cert_prompt.get();
    EXPECT_EQ(p.fingerprint_sha256, shadow->fingerprint());
    store->rdp_sessions().respond_to_rdp_cert_prompt(id, p.req_id, true, remember);
    return true;
  }
  J tunnels() { return call(std::string(methods::kRdpTunnelsList), J::object()); }

  // Started once SetUp has seen that sshd can run here: constructed with the fixture, it would fail
  // a test that is to be skipped.
  std::optional<Sshd> sshd;
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();
  std::optional<rdp::testing::XServer> x;
  std::optional<rdp::testing::ShadowServer> shadow;
  std::shared_ptr<RdpSessionManager> rdp;
  fs::path runtime_dir, shm_dir;
};

TEST_F(RdpThroughJumpHost, TheDesktopArrivesThroughTheTunnelAndEverythingEndsWithTheTab) {
  // Frame files of an ended helper are swept at the first open; those of a running one stay.
  fs::create_directories(shm_dir);
  fs::permissions(shm_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path dead = shm_dir / "quarrin-rdp-4194399-g1-0000abcd.shm";
  const fs::path live = shm_dir / ("quarrin-rdp-" + std::to_string(::getpid()) + "-g1-0000abcd.shm");
  std::ofstream(dead) << "x";
  std::ofstream(live) << "x";
  start();
  const HostItem host = save_hosts();

  const std::uint32_t id = open(host);
  EXPECT_TRUE(RdpSessionManager::is_rdp_session_id(id));
  ASSERT_TRUE(answer_prompt(id, true)) << shadow->log();
  ASSERT_TRUE(reaches(id, SessionState::Connected)) << record(id).error_message.value_or("");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));

  // The helper: exactly its argv, the reduced environment, the frame directory as its cwd.
  const pid_t helper = *rdp->helper_pid(id);
  const std::vector<std::string> argv = proc_strings(helper, "cmdline");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(fs::path(argv[0]).filename(), "quarrin-rdp");
  EXPECT_EQ(argv[1], "--parent-pid");
  EXPECT_EQ(argv[2], std::to_string(::getpid()));
  const std::set<std::string> allowed = {"PATH", "HOME",   "USER",     "LOGNAME", "TMPDIR",
                                         "LANG", "LC_ALL", "LC_CTYPE", "TZ"};
  for (const auto& kv : proc_strings(helper, "environ"))
    EXPECT_TRUE(allowed.contains(kv.substr(0, kv.find('=')))) << kv;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/cwd"), shm_dir);

  // The route: one tunnel through the jump host, which carried the desktop.
  const J listed = tunnels();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_TRUE(listed[0]["tunnel_id"].get<std::string>().starts_with("rdp-ssh-")) << listed.dump();
  EXPECT_EQ(listed[0]["host_id"], host.id);
  EXPECT_GT(listed[0]["bytes_rx"].get<std::uint64_t>(), 1000u) << listed.dump();

  // The frames: one file, mapped by both, private, showing the server's colour.
  ASSERT_TRUE(pump_until(app, [&] { return rdp->render_router().current_framebuffer(id) != nullptr; }));
  auto fb = rdp->render_router().current_framebuffer(id);
  const std::string path = fb->path();
  EXPECT_EQ(fs::path(path).parent_path(), shm_dir);
  EXPECT_TRUE(maps_file(::getpid(), path));
  EXPECT_TRUE(maps_file(helper, path));
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(shm_dir.c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::uint32_t centre = 0;
  EXPECT_TRUE(pump_until(app,
                         [&] {
                           (void)fb->with_latest_front_buffer(
                               0, [&](const std::uint8_t* px, int w, int h, int stride, std::uint32_t, std::uint64_t) {
                                 const std::uint8_t* p = px + static_cast<std::ptrdiff_t>(h / 2) * stride + (w / 2) * 4;
                                 centre = (static_cast<std::uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
                               });
                           return near_colour(centre, 0x3366cc);
                         }))
      << std::hex << centre;
  fb.reset();

  // Accept-and-remember pinned the certificate on the saved host.
  const J hosts = call(std::string(methods::kHostsList), J::object());
  std::string pinned;
  for (const auto& h : hosts)
    if (h["id"] == host.id) pinned = h["extra"]["rdp"].value("trusted_cert_sha256", "");
  EXPECT_EQ(pinned, shadow->fingerprint()) << hosts.dump();

  // Closing the tab ends the helper, its frame file and the tunnel.
  store->tab_strip().close_tab(store->tabs->front().id);
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(helper); }));
  EXPECT_TRUE(pump_until(app, [&] { return !fs::exists(path); }));
  EXPECT_TRUE(pump_until(app, [&] { return !rdp->has_active_session(id); }));
  bool none = false;
  for (int i = 0; i < 100 && !none; ++i) {
    none = tunnels().empty();
    if (!none) run_main(app, []() -> boost::asio::awaitable<void> { co_await rt::sleep(50ms); }());
  }
  EXPECT_TRUE(none) << tunnels().dump();
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(RdpThroughJumpHost, ReconnectReplacesTheHelperAndDisconnectLeavesThePane) {
  start();
  const HostItem host = save_hosts();
  const std::uint32_t id = open(host);
  ASSERT_TRUE(answer_prompt(id, true));
  ASSERT_TRUE(reaches(id, SessionState::Connected));
  const pid_t first = *rdp->helper_pid(id);
  // The pin is in the store's copy of the host once the daemon answered the update.
  ASSERT_TRUE(pump_until(app, [&] {
    auto h = store->resolved_host(host.id);
    return h && rdp_config(*h).trusted_cert_sha256 == shadow->fingerprint();
  }));

  const SessionInfo again = run_main(app, store->reconnect().reconnect_session({.session_id = id}));
  EXPECT_EQ(again.session_id, id);
  ASSERT_TRUE(reaches(id, SessionState::Connected)) << record(id).error_message.value_or("");
  const pid_t second = *rdp->helper_pid(id);
  EXPECT_NE(second, first);
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(first); }));
  // The remembered certificate was not asked about again.
  EXPECT_EQ(store->pending_rdp_cert_prompt.get(), std::nullopt);

  run_main(app, store->rdp_sessions().disconnect_rdp_session(id));
  EXPECT_EQ(record(id).state, SessionState::Disconnected);
  EXPECT_FALSE(rdp->has_active_session(id));
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(second); }));
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().active_session_id(), id);
}

TEST_F(RdpThroughJumpHost, AClosedTargetPortBehindTheJumpHostIsRefused) {
  start();
  const HostItem host = save_hosts(ssh::testing::free_tcp_port());
  const std::uint32_t id = open(host);
  ASSERT_TRUE(reaches(id, SessionState::Error));
  EXPECT_EQ(record(id).error_code, "rdp_port_refused") << record(id).error_message.value_or("");
  EXPECT_NE(record(id).error_message.value_or("").find("remote RDP port refused connection"), std::string::npos)
      << record(id).error_message.value_or("");
  // Refused before a helper started: nothing runs and no route is left open.
  EXPECT_FALSE(rdp->has_active_session(id));
  EXPECT_TRUE(tunnels().empty()) << tunnels().dump();
}

TEST_F(RdpThroughJumpHost, QuittingWithTwoSessionsLeavesNoHelper) {
  start();
  const HostItem host = save_hosts();
  const std::uint32_t a = open(host);
  ASSERT_TRUE(answer_prompt(a, true));
  ASSERT_TRUE(reaches(a, SessionState::Connected));
  ASSERT_TRUE(pump_until(app, [&] {
    auto h = store->resolved_host(host.id);
    return h && rdp_config(*h).trusted_cert_sha256.has_value();
  }));
  const std::uint32_t b = open(host);
  ASSERT_TRUE(reaches(b, SessionState::Connected));
  const pid_t pa = *rdp->helper_pid(a), pb = *rdp->helper_pid(b);

  // The window's quit: the store's bounded shutdown, then the blocking close at the last moment.
  const auto start = std::chrono::steady_clock::now();
  run_main(app, store->connection().shutdown());
  rdp->close_all_sessions_now();
  // The bound plus scheduling slack: two helpers and a jump host's tunnel end on two busy cores.
  EXPECT_LT(std::chrono::steady_clock::now() - start, StoreConnection::kShutdownLimit + 1500ms);
  EXPECT_TRUE(testing::wait_until([&] { return !pid_alive(pa) && !pid_alive(pb); }, 1s));
}

}  // namespace
}  // namespace quarrin::app
