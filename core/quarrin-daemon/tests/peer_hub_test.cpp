// The daemon's way through a hub, against the hub double on loopback: the built-in hub as a
// deployment configures it (host, server key, manifest root and the signed manifest) and as a
// build without a key leaves it; and quarrin-core reaching a peer through the hub's WebSocket
// relay behind a real TLS front (stunnel4 with a test CA), with QUARRIN_RELAY_CA naming that CA,
// another CA, or a file that is not there.
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lanthe_bridge.hpp"
#include "peer_double.hpp"
#include "quarrin/daemon/peer.hpp"
#include "quarrin/lanthe/builtin_hub.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

// A namespace of its own: the unity build puts this file beside the router's tests.
namespace quarrin::daemon::hub_tests {
namespace {

using namespace test;
namespace fs = std::filesystem;
using lanthe::testing::HostDouble;
using lanthe::testing::HubDouble;
using Json = nlohmann::json;

constexpr const char* kPasscode = "pass1234";

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class Secrets final : public protocol::CredentialProvider {
 public:
  boost::asio::awaitable<protocol::CredentialSecret> fetch_credential(std::string) override {
    protocol::CredentialSecret secret;
    secret.brisle_passcode = SecretString(kPasscode);
    co_return secret;
  }
};

// A saved peer host: the device behind the hub, its passcode in the keyring.
protocol::Host device_host(const std::string& device_id) {
  protocol::Host h;
  h.id = "desk";
  h.name = "desk";
  h.hostname = device_id;
  h.port = 22;
  h.protocol = protocol::HostProtocol::Brisle;
  h.keychain_ref = "ref";
  h.extra = Json{{"brisle", Json::object()}};
  return h;
}

// The deployment's signed manifest in the data directory: one node, the hub double.
void write_manifest(const fs::path& dir, const peer::crypto::IdentityKeypair& root, const HubDouble& hub) {
  const std::string payload =
      R"({"schema_version":1,"seq":3,"issued_at":"2020-01-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z",)"
      R"("cluster_pubkey_hex":")" +
      hub.server_pubkey_hex + R"(","nodes":[{"id":"lab","region":"lab","label_zh":"实验","label_en":"Lab",)" +
      R"("signal_addr":")" + hub.signal_addr + R"(","relay_addr":")" + hub.relay_addr + R"(","wss_url":")" +
      hub.wss_url + R"(","priority":100}]})";
  const auto signature = peer::crypto::to_hex(root.sign(peer::crypto::canonical_manifest_signing_bytes(payload)));
  std::string escaped;
  for (char c : payload) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::ofstream(dir / std::string(lanthe::kManifestFile))
      << R"({"payload_json":")" << escaped << R"(","signature_hex":")" << signature << R"("})";
}

class BuiltinHub : public RuntimeTest {
 protected:
  PeerStack stack_with(const PeerStackOptions& options) {
    auto store = storage::Storage::open((dir / "quarrin.db").string());
    return make_peer_stack(rt.executor(), dir.path(), store, std::make_shared<Secrets>(), options);
  }
  std::string error_of(PeerStack& stack, const protocol::Host& host) {
    try {
      (void)run(stack.bridge->acquire_host_session(host, {}, rt::CancellationToken{}));
    } catch (const ssh::SshException& e) {
      return e.error().to_string();
    }
    return "no error";
  }

  TempDir dir;
  HubDouble hub;
  HostDouble device{with({"--grant", "terminal"}, hub.host_args())};
};

// Configured (its key and manifest root set, the manifest naming the hub double), the default
// hub mode reaches a device through it; with the build's empty settings it says it is not
// configured and what to do instead.
TEST_F(BuiltinHub, ConfiguredItCarriesTheDialUnconfiguredItSaysSo) {
  const auto root = peer::crypto::IdentityKeypair::generate();
  write_manifest(dir.path(), root, hub);
  PeerStackOptions options;
  options.route_probe = "127.0.0.1:9";
  options.builtin_hub_host = "127.0.0.1";
  {
    PeerStack unconfigured = stack_with(options);
    ASSERT_TRUE(lanthe::builtin_hub_settings_of_build().server_pubkey_hex.empty())
        << "this build configures a built-in hub of its own";
    EXPECT_EQ(error_of(unconfigured, device_host(device.device_id)),
              "proxy connection failed: the built-in Sorvane hub is not configured in this build (it has no server "
              "key): import a self-hosted Sorvane node in Settings > Sorvane (a sorvane://node/import link), or "
              "connect by a direct address");
    run(unconfigured.pool->close_all());
  }
  options.builtin_hub_key = hub.server_pubkey_hex;
  options.builtin_hub_manifest_root = root.public_key_hex();
  PeerStack configured = stack_with(options);
  const auto node = configured.bridge->builtin_server_node();
  EXPECT_EQ(node.hub_id, "ostrel-builtin");
  EXPECT_EQ(node.signal_addr, hub.signal_addr);
  auto session = run(configured.bridge->acquire_host_session(device_host(device.device_id), {}, {}));
  EXPECT_EQ(session->peer_fingerprint(), device.fingerprint);
  EXPECT_EQ(session->peer_device_id(), device.device_id);
  run(configured.pool->close_all());
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A certificate authority of the test's own, and a certificate of it for 127.0.0.1.
bool make_ca(const fs::path& dir, const std::string& name) {
  const std::string d = dir.string();
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
            " -days 2 -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem") &&
         sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=hub -keyout " + d + "/" + name +
            "-front.key -out " + d + "/" + name + "-front.csr") &&
         sh("openssl x509 -req -in " + d + "/" + name + "-front.csr -CA " + d + "/" + name + ".pem -CAkey " + d + "/" +
            name + ".key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/" + name + "-front.pem");
}

// quarrin-core through the hub's WebSocket relay behind stunnel4, the UDP paths dropped: a CA
// that signed the front carries the dial; another CA, or a CA file that is gone, is refused in
// words that say which.
TEST(PeerRelayTls, QuarrinCoreTrustsTheRelayCaItIsGiven) {
  for (const char* program : {"/usr/bin/stunnel4", "/usr/bin/openssl"}) {
    if (fs::exists(program)) continue;
    if (std::getenv("CI")) FAIL() << program << " is not installed";
    GTEST_SKIP() << program << " is not installed";
  }
  HubDouble hub({"--drop-udp"});
  HostDouble device(with({"--grant", "terminal"}, hub.host_args()));
  TempDir tmp;
  ASSERT_TRUE(make_ca(tmp.path(), "lab-ca"));
  ASSERT_TRUE(make_ca(tmp.path(), "other-ca"));
  // ws://127.0.0.1:PORT/ws/relay: the front's backend is that port.
  const std::string plain = hub.wss_url.substr(std::string("ws://").size());
  const std::string backend = plain.substr(0, plain.find('/')), path = plain.substr(plain.find('/'));
  std::unique_ptr<ssh::testing::ChildProcess> front;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !front; ++attempt) {
    port = ssh::testing::free_tcp_port();
    const fs::path conf = tmp / "stunnel.conf";
    std::ofstream(conf) << "foreground = yes\ndebug = 6\npid =\n[hub]\naccept = 127.0.0.1:" << port
                        << "\nconnect = " << backend << "\ncert = " << (tmp / "lab-ca-front.pem").string()
                        << "\nkey = " << (tmp / "lab-ca-front.key").string() << "\n";
    front = std::make_unique<ssh::testing::ChildProcess>(std::vector<std::string>{"/usr/bin/stunnel4", conf.string()},
                                                         tmp / ("stunnel" + std::to_string(attempt)));
    // Only stunnel's own word that it bound the port counts (another run may take it first).
    const std::string bound = "bound to 127.0.0.1:" + std::to_string(port) + "\n";
    bool ours = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ours && std::chrono::steady_clock::now() < limit) {
      ours = front->log().find(bound) != std::string::npos;
      if (!ours && front->exited()) break;
      if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ours) front.reset();
  }
  ASSERT_TRUE(front) << "stunnel4 did not listen";
  const std::string wss = "wss://127.0.0.1:" + std::to_string(port) + path;
  const std::string import_uri = fmt::format("sorvane://node/import?host={}&key={}&relay={}&wss={}&name=Front",
                                             hub.signal_addr, hub.server_pubkey_hex, hub.relay_addr, wss);

  use_test_application_key();
  struct Case {
    std::string name;
    fs::path ca;
    std::string error;  // empty: the dial goes through
  };
  const fs::path gone = tmp / "gone.pem";
  for (const Case& c :
       {Case{"another CA", tmp / "other-ca.pem",
             "WSS-443 Blind Relay: the WSS relay's TLS certificate for '127.0.0.1' is not trusted by the relay root "
             "store: The certificate is NOT trusted. The certificate issuer is unknown."},
        Case{"a CA file that is gone", gone,
             "WSS-443 Blind Relay: the relay CA file '" + gone.string() + "' does not exist"},
        Case{"the front's CA", tmp / "lab-ca.pem", ""}}) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    const fs::path data = run_dir / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    CoreProcess core(run_dir.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                     {{"QUARRIN_RELAY_CA", c.ca.string()}, {"QUARRIN_BUILTIN_HUB_HOST", "127.0.0.1"}});
    ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
    AppClient app(data / "gui.sock");
    ASSERT_TRUE(attach_as_test_application(app));
    int next = 0;
    auto call = [&](const std::string& method, const Json& params) {
      const int id = ++next;
      app.send_request(id, method, params);
      auto answer = app.await_response(id, std::chrono::seconds(60));
      return answer ? *answer : Json{{"error", {{"message", "no answer"}}}};
    };
    const Json imported = call("brisle.p2p_import", {{"uri", import_uri}, {"activate", true}, {"is_active", true}});
    ASSERT_TRUE(imported.contains("result")) << imported.dump();
    EXPECT_EQ(imported["result"]["node"]["wss_url"], wss) << imported.dump();
    const Json dialled = call("brisle.quick_connect", {{"target_kind", "device_id"},
                                                       {"device_id", device.device_id},
                                                       {"passcode", kPasscode},
                                                       {"cols", 80},
                                                       {"rows", 24}});
    if (!c.error.empty()) {
      ASSERT_TRUE(dialled.contains("error")) << dialled.dump();
      const std::string message = dialled["error"].value("message", "");
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      continue;
    }
    ASSERT_TRUE(dialled.contains("result")) << dialled.dump() << "\n" << core.err();
    EXPECT_EQ(dialled["result"]["state"], "connected") << dialled.dump();
    const Json pool = call("brisle.pool_list", Json::object());
    ASSERT_EQ(pool["result"].size(), 1u) << pool.dump();
    EXPECT_EQ(pool["result"][0]["connection_path"], "relay_tcp443") << pool.dump();
    EXPECT_EQ(pool["result"][0]["peer_fingerprint"], device.fingerprint) << pool.dump();
    EXPECT_NE(front->log().find("accepted connection from 127.0.0.1"), std::string::npos) << front->log();
  }
}

}  // namespace
}  // namespace quarrin::daemon::hub_tests
