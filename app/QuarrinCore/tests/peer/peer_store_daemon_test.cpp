// The store's peer-desktop operations against the real quarrin-core, the hub double (which
// refuses claims without its access key) and a host double registered there, with GNOME Keyring
// on a private bus (run by tests/support/with_secret_service.sh keyring): hub modes, a node imported with
// its access key only in the keyring, probes, quick connects by device id and by one-time code whose
// typed commands run in the double's shell, the consumed code, a saved host pinned to the hub node,
// the hand-off link, the node's removal. Also the one import link whose "+" the two sides read
// differently, read by both.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_double.hpp"
#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/peer/brisle_handoff.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/peer/peer_tunnels.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using lanthe::testing::HostDouble;
using lanthe::testing::HubDouble;
using testing::pump_until;
using testing::run_main;
using testing::Screen;
using J = JsonValue;

constexpr std::string_view kAccessKey = "hub+key/7";  // '+' and '/' travel percent-encoded in the link
constexpr std::string_view kPasscode = "pass1234";    // the host double's
constexpr std::string_view kCode = "AB12CD34";

std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// Whether any file under `dir` holds `needle`.
bool any_file_holds(const fs::path& dir, std::string_view needle) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

class RecordingOpener final : public UrlOpener {
 public:
  bool open_url(const std::string& url) override {
    urls.push_back(url);
    return false;  // no Brisle application here
  }
  std::vector<std::string> urls;
};

class SecretServicePeerStore : public testing::StoreWithDaemon {
 protected:
  const std::string credential_service = "dev.quarrin.test.peer.credential";
  std::shared_ptr<KeyringStore> keyring;
  std::mutex log_mu;
  std::string daemon_log;

  void SetUp() override {
    StoreWithDaemon::SetUp();
    const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
    if (!mode || std::string_view(mode) != "keyring")
      GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
    manager->set_on_stderr_line([this](const std::string& line) {
      std::lock_guard l(log_mu);
      daemon_log += line + "\n";
    });
    keyring = std::make_shared<KeyringStore>(credential_service, "dev.quarrin.test.peer.mcp", "bearer_token");
    make_store(keyring);
    bootstrap();
  }
  std::string log() {
    std::lock_guard l(log_mu);
    return daemon_log;
  }
  std::optional<J> stored_secret(const std::string& ref) {
    auto out = output_of("secret-tool lookup service " + credential_service + " account '" + ref + "' 2>/dev/null");
    if (!out) return std::nullopt;
    return J::parse(*out);
  }
  J daemon_status() { return call(std::string(methods::kBrisleP2pStatus), J::object()); }
  const SessionInfo& session(std::uint32_t id) { return store->sessions->at(id); }
  bool connected(std::uint32_t id) {
    return pump_until(app,
                      [&] {
                        auto it = store->sessions->find(id);
                        return it != store->sessions->end() &&
                               (it->second.state == SessionState::Connected || it->second.state == SessionState::Error);
                      }) &&
           session(id).state == SessionState::Connected;
  }
  // Types a command and waits for the double's shell to print its answer.
  bool answers(std::uint32_t id, Screen& screen, const std::string& marker) {
    store->live().send_input(id, "echo " + marker + "-$((6*7))\n");
    return pump_until(app, [&] { return screen.has(marker + "-42"); });
  }
  std::string error_of(std::uint32_t id) { return session(id).error_message.value_or("(no error)"); }
};

TEST_F(SecretServicePeerStore, HubNodesQuickConnectsAndPinnedHostsThroughTheRealDaemon) {
  HubDouble hub({"--require-access-key", std::string(kAccessKey), "--name", "Lab Hub"});
  std::vector<std::string> host_args{"--grant", "terminal", "--code", std::string(kCode)};
  for (auto& a : hub.host_args()) host_args.push_back(a);
  HostDouble host(host_args);
  ASSERT_FALSE(host.device_id.empty()) << host.child->log();
  auto& hub_ops = store->peer_hub();
  auto& links = store->peer_links();

  // The hub mode: the daemon's answer is the store's status.
  auto status = run_main(app, hub_ops.set_sorvane_mode(peer::SorvaneMode::DirectOnly, std::nullopt));
  EXPECT_EQ(status.hub_mode, peer::SorvaneMode::DirectOnly);
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, peer::SorvaneMode::DirectOnly);
  EXPECT_EQ(daemon_status()["hub_mode"], "direct_only");

  // The hub double's link carries its access key: the key goes to the keyring under
  // "brisle-p2p:<node id>", the daemon learns the node without it and keeps its mode (an import
  // does not ask it to switch); the store, whose refreshed status then names no hub in use, shows
  // the node as the self-hosted one in use.
  ASSERT_NE(hub.import_uri.find("&ak="), std::string::npos) << hub.import_uri;
  const peer::BrisleP2pNodeConfig node =
      run_main(app, hub_ops.import_brisle_p2p_node(hub.import_uri, std::nullopt, std::nullopt));
  EXPECT_EQ(node.id, lanthe::deterministic_node_id(hub.signal_addr, hub.server_pubkey_hex)) << "the daemon's id";
  EXPECT_EQ(node.name, "Lab Hub");
  const std::string ref = "brisle-p2p:" + node.id;
  const auto item = stored_secret(ref);
  ASSERT_TRUE(item) << "no keyring item " << ref;
  EXPECT_EQ((*item)["access_key_hex"], std::string(kAccessKey));
  EXPECT_EQ((*item)["brisle_passcode"], std::string(kAccessKey));
  EXPECT_EQ((*item)["password"], std::string(kAccessKey));
  const J listed = daemon_status();
  EXPECT_EQ(listed["hub_mode"], "direct_only");
  ASSERT_EQ(listed["nodes"].size(), 1u) << json::dump(listed);
  EXPECT_EQ(listed["nodes"][0]["keychain_ref"], ref);
  EXPECT_EQ(listed["nodes"][0]["has_access_key"], true);
  EXPECT_EQ(json::dump(listed).find(kAccessKey), std::string::npos);
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, peer::SorvaneMode::SelfHosted);
  ASSERT_TRUE(store->brisle_p2p_status->active_node);
  EXPECT_EQ(store->brisle_p2p_status->active_node->id, node.id);

  // Modes back and forth by id; a probe of the node answers and leaves the status alone.
  run_main(app, hub_ops.select_sorvane_node("DIRECT"));
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, peer::SorvaneMode::DirectOnly);
  status = run_main(app, hub_ops.select_sorvane_node(" " + node.id + " "));
  EXPECT_EQ(status.hub_mode, peer::SorvaneMode::SelfHosted);
  ASSERT_TRUE(status.active_node);
  EXPECT_EQ(status.active_node->id, node.id);
  const peer::BrisleP2pStatus before_probe = *store->brisle_p2p_status;
  const auto probe = run_main(app, hub_ops.probe_sorvane_node(node.id, 3000));
  EXPECT_TRUE(probe.reachable) << probe.error.value_or("");
  EXPECT_EQ(*store->brisle_p2p_status, before_probe);

  // A quick connect by device id and passcode, through the hub (its claims need the key the
  // daemon asks the keyring for): a tab whose typed command runs in the double's shell.
  const SessionInfo device =
      run_main(app, links.quick_connect_brisle_pty(host.device_id, true, SecretString(kPasscode), BrisleShellKind::Bash,
                                                   std::nullopt, true, std::nullopt));
  Screen device_screen;
  store->connection().register_pty_sink(device.session_id, device_screen.sink());
  ASSERT_TRUE(connected(device.session_id)) << error_of(device.session_id) << "\n" << log();
  ASSERT_EQ(store->tabs->size(), 1u);
  const std::string device_title = "Brisle " + store->classifier().format_device_id(host.device_id);
  EXPECT_EQ(store->tabs->front().title, device_title);
  EXPECT_TRUE(answers(device.session_id, device_screen, "device")) << device_screen.text;
  EXPECT_EQ(session(device.session_id).host_name.find(kPasscode), std::string::npos);

  // Its remote screen hands off to the Brisle application; without one the toast says so.
  auto opener = std::make_shared<RecordingOpener>();
  links.set_url_opener(opener);
  ToastPresenter toasts(std::make_shared<ManualDeliveryQueue>());
  EXPECT_FALSE(brisle_handoff::open_session_remote_screen(*store, toasts, device.session_id));
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"brisle://connect/" + host.device_id + "?mode=control"}));
  EXPECT_EQ(*toasts.toast_message, "Could not launch Brisle app. Please ensure Brisle is installed on this computer.");

  // An unsaved terminal by one-time code in a split pane of that tab.
  const Uuid tab = store->tabs->front().id;
  const auto pane = run_main(app, store->splitting().split_pane(tab, store->tabs->front().active_pane_id,
                                                                SplitAxis::Horizontal, std::nullopt, 100, 30));
  ASSERT_TRUE(pane);
  const SessionInfo coded =
      run_main(app, links.quick_connect_brisle_pty("ab12-cd34", false, SecretString(kPasscode), std::nullopt,
                                                   std::nullopt, false, std::nullopt));
  Screen code_screen;
  store->connection().register_pty_sink(coded.session_id, code_screen.sink());
  ASSERT_TRUE(connected(coded.session_id)) << error_of(coded.session_id) << "\n" << log();
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().root_node.session_id(*pane), coded.session_id);
  EXPECT_TRUE(answers(coded.session_id, code_screen, "coded")) << code_screen.text;
  EXPECT_FALSE(store->internals().side.ephemeral_brisle_specs.at(coded.session_id).passcode) << "no secret kept";

  // The pool goes, the terminals end; the double consumed its code with the first claim: a new
  // connect with it fails, and reconnecting the code terminal says why without trying.
  run_main(app, hub_ops.disconnect_brisle_pool(std::nullopt));
  ASSERT_TRUE(pump_until(app, [&] { return session(coded.session_id).state != SessionState::Connected; }));
  const SessionInfo again =
      run_main(app, links.quick_connect_brisle_pty(std::string(kCode), false, SecretString(kPasscode), std::nullopt,
                                                   std::nullopt, true, std::nullopt));
  EXPECT_FALSE(connected(again.session_id)) << "a consumed code connected again";
  try {
    run_main(app, store->reconnect().reconnect_session({.session_id = coded.session_id}));
    ADD_FAILURE() << "a code terminal reconnected";
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.error().message, SessionReconnect::consumed_blind_code_reconnect_message());
  }

  // A saved peer host pinned to the node reaches the device while the global mode is the
  // built-in hub (which this build cannot reach): the pin is in the daemon's host record.
  const SessionInfo saved_open =
      run_main(app, links.quick_connect_brisle_pty(host.device_id, true, SecretString(kPasscode), BrisleShellKind::Bash,
                                                   std::string("Lab box"), true, std::nullopt));
  const std::string saved_id = session(saved_open.session_id).host_id;
  ASSERT_TRUE(store->hosts_by_id().contains(saved_id));
  HostItem saved = store->hosts_by_id().at(saved_id);
  ASSERT_TRUE(saved.keychain_ref);
  EXPECT_EQ((*stored_secret(*saved.keychain_ref))["brisle_passcode"], std::string(kPasscode));
  run_main(app, hub_ops.set_sorvane_mode(peer::SorvaneMode::BuiltIn, std::nullopt));
  saved = run_main(app, links.update_host_sorvane_node(saved, " " + node.id + " "));
  bool pinned = false;
  for (const HostItem& h : call<std::vector<HostItem>>(std::string(methods::kHostsList), J::object())) {
    if (h.id != saved_id) continue;
    pinned = true;
    EXPECT_EQ(h.extra["brisle"]["hub_node_id"], node.id);
    EXPECT_EQ(h.extra["brisle"]["device_id"], host.device_id);
  }
  EXPECT_TRUE(pinned) << "hosts.list lacks the saved host";
  const SessionInfo via_pin = run_main(app, links.open_brisle_terminal_for_proxy_host(saved, std::nullopt, true));
  Screen pin_screen;
  store->connection().register_pty_sink(via_pin.session_id, pin_screen.sink());
  ASSERT_TRUE(connected(via_pin.session_id)) << error_of(via_pin.session_id) << "\n" << log();
  EXPECT_TRUE(answers(via_pin.session_id, pin_screen, "pinned")) << pin_screen.text;

  // Removing the node removes its keyring item after the daemon removed it.
  run_main(app, hub_ops.delete_brisle_p2p_node(node.id));
  EXPECT_EQ(daemon_status()["nodes"].size(), 0u);
  EXPECT_TRUE(store->brisle_p2p_status->nodes.empty());
  EXPECT_FALSE(stored_secret(ref)) << "the node's keyring item stayed";

  // The secrets never reached the daemon's files or its log.
  EXPECT_FALSE(any_file_holds(data, kAccessKey)) << "the access key is in the daemon's data directory";
  EXPECT_FALSE(any_file_holds(data, kPasscode)) << "a passcode is in the daemon's data directory";
  EXPECT_EQ(log().find(kAccessKey), std::string::npos);
  EXPECT_EQ(log().find(kPasscode), std::string::npos);
}

// The application keeps a '+' of an import link's query as it is, the daemon reads it as a space;
// both derive the same node id from the link.
// The first bytes a server on loopback `port` sends, or what arrived before `limit`.
std::string banner_at(std::uint16_t port, std::size_t want = 12,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Screen sharing through a saved peer host, reached through the hub double, to x11vnc on an Xvfb
// of its own behind the host double: a loopback forward from 15900 up where the VNC banner reads,
// shown in the store's forward list; a second request reuses that forward.
class PeerScreenSharing : public testing::StoreWithDaemon {
 protected:
  std::mutex log_mu;
  std::string daemon_log;
  void SetUp() override {
    StoreWithDaemon::SetUp();
    manager->set_on_stderr_line([this](const std::string& line) {
      std::lock_guard l(log_mu);
      daemon_log += line + "\n";
    });
  }
  std::string log() {
    std::lock_guard l(log_mu);
    return daemon_log;
  }
  // The banner read on another thread while the main loop turns: the daemon asks the store (on
  // the main thread) for the peer's passcode when the first connection comes.
  std::string banner_through(std::uint16_t port) {
    auto read = std::async(std::launch::async, [port] { return banner_at(port, 12, std::chrono::seconds(30)); });
    pump_until(app, [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return read.get();
  }
};

TEST_F(PeerScreenSharing, LoopbackForwardThroughThePeerToAVncServer) {
  const bool ci = std::getenv("CI") && std::string_view(std::getenv("CI")) == "true";
  const std::string xvfb = lanthe::testing::find_program("Xvfb");
  const std::string x11vnc = lanthe::testing::find_program("x11vnc");
  if (xvfb.empty() || x11vnc.empty()) {
    if (ci) FAIL() << "Xvfb and x11vnc are needed";
    GTEST_SKIP() << "Xvfb or x11vnc missing";
  }
  lanthe::testing::TempDir logs;
  int display = 150 + static_cast<int>(::getpid() % 60);
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
  lanthe::testing::Child screen(xvfb, {":" + std::to_string(display), "-screen", "0", "320x240x24", "-nolisten", "tcp"},
                                logs.path() / "xvfb.log");
  ASSERT_TRUE(lanthe::testing::wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }))
      << screen.log();
  const std::uint16_t vnc_port = peer::probe_ephemeral_loopback_port().value_or(5999);
  lanthe::testing::Child vnc(x11vnc,
                             {"-display", ":" + std::to_string(display), "-rfbport", std::to_string(vnc_port),
                              "-localhost", "-nopw", "-forever", "-shared", "-quiet"},
                             logs.path() / "x11vnc.log");
  ASSERT_TRUE(lanthe::testing::wait_until([&] {
    return banner_at(vnc_port, 12, std::chrono::milliseconds(300)).starts_with("RFB 003.00");
  })) << vnc.log();

  HubDouble hub;
  std::vector<std::string> host_args{"--grant", "terminal"};
  for (auto& a : hub.host_args()) host_args.push_back(a);
  HostDouble host(host_args);
  ASSERT_FALSE(host.device_id.empty()) << host.child->log();
  auto keyring = std::make_shared<testing::RecordingSecretStore>();
  make_store(keyring);
  bootstrap();
  const peer::BrisleP2pNodeConfig node =
      run_main(app, store->peer_hub().import_brisle_p2p_node(hub.import_uri, std::nullopt, std::nullopt));
  run_main(app, store->peer_hub().select_sorvane_node(node.id));
  const HostItem lab =
      run_main(app, store->peer_links().save_brisle_device_host("Lab", host.device_id, BrisleShellKind::Bash,
                                                                std::nullopt, SecretString(kPasscode)));
  auto opener = std::make_shared<RecordingOpener>();
  store->peer_links().set_url_opener(opener);

  auto& tunnels = store->peer_tunnels();
  const ScreenSharingTunnelResult first =
      run_main(app, tunnels.open_screen_sharing_via_brisle_host(lab, "127.0.0.1", vnc_port, std::nullopt, true));
  EXPECT_GE(first.bound_port, PeerTunnels::kFirstScreenSharingPort);
  EXPECT_EQ(first.port_forward.bind_addr, "127.0.0.1");
  EXPECT_EQ(first.vnc_url, "vnc://127.0.0.1:" + std::to_string(first.bound_port));
  EXPECT_EQ(opener->urls, std::vector<std::string>{first.vnc_url});
  EXPECT_EQ(first.status_message, "Screen Sharing tunnel active on 127.0.0.1:" + std::to_string(first.bound_port) +
                                      ". Open " + first.vnc_url + " manually or stop it in the Port Forwards drawer.")
      << "nothing took the link here";
  const std::string banner = banner_through(first.bound_port);
  EXPECT_TRUE(banner.starts_with("RFB 003.00")) << "read: " << banner << "\n" << log() << "\n" << host.child->log();
  ASSERT_EQ(store->port_forwards->size(), 1u) << "the forward is in the drawer's list";
  EXPECT_EQ(store->port_forwards->front().id, first.port_forward.id);

  const ScreenSharingTunnelResult second =
      run_main(app, tunnels.open_screen_sharing_via_brisle_host(lab, "127.0.0.1", vnc_port, std::nullopt, false));
  EXPECT_EQ(second.port_forward.id, first.port_forward.id) << "the same forward";
  EXPECT_EQ(second.bound_port, first.bound_port);
  EXPECT_EQ(store->port_forwards->size(), 1u);
  EXPECT_TRUE(banner_through(second.bound_port).starts_with("RFB 003.00"));
}

TEST(PeerLinksOnBothSides, PlusInAQueryAndTheNodeId) {
  const std::string key(64, 'a');
  const std::string link = "sorvane://node/import?host=10.0.0.5&key=" + key + "&name=Lab+Hub&ak=k+1";
  const auto app_side = peer::parse_server_import_uri(link, 0);
  const auto daemon_side = lanthe::parse_server_import_uri(link);
  EXPECT_EQ(app_side.node.name, "Lab+Hub");
  EXPECT_EQ(daemon_side.node.name, "Lab Hub");
  ASSERT_TRUE(app_side.access_key && daemon_side.access_key);
  EXPECT_EQ(app_side.access_key->view(), "k+1");
  EXPECT_EQ(daemon_side.access_key->view(), "k 1");
  EXPECT_EQ(app_side.node.id, daemon_side.node.id);
  EXPECT_EQ(app_side.node.signal_addr, daemon_side.node.signal_addr);
  // The link the application sends the daemon (rebuilt without the key) names the same node there.
  const auto sent = lanthe::parse_server_import_uri(peer::build_sanitized_server_import_uri(app_side.node));
  EXPECT_EQ(sent.node.id, app_side.node.id);
  EXPECT_FALSE(sent.access_key);
}

}  // namespace
}  // namespace quarrin::app
