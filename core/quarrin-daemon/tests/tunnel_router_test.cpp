// The tunnel methods in process, against the real RDP tunnel engine and a real SOCKS5 proxy
// (microsocks) in front of a socat echo: what becomes of inline secrets, and the answers for
// hosts that are not RDP hosts.
#include <fmt/format.h>

#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/tunnels.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
using ssh::testing::ChildProcess;
using ssh::testing::free_tcp_port;

class RefuseAll : public ssh::HostKeyApprover {
 public:
  rt::awaitable<bool> approve_host_key(ssh::HostKeyQuestion) override { co_return false; }
};

class TunnelRouter : public RuntimeTest {
 protected:
  void SetUp() override {
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    state->hub = std::make_shared<GuiHub>();
    auto verifier =
        std::make_shared<ssh::KnownHostsVerifier>(ssh::KnownHostsStore::in_memory(), std::make_shared<RefuseAll>());
    state->rdp_tunnels = make_rdp_tunnel_engine(rt.executor(), state->hub, verifier);
    echo.emplace(
        std::vector<std::string>{
            "/usr/bin/socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", echo_port), "EXEC:/bin/cat"},
        dir / "echo.log");
    socks.emplace(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                  dir / "socks.log");
    ASSERT_TRUE(echo->wait_listening(echo_port));
    ASSERT_TRUE(socks->wait_listening(socks_port));
  }
  void TearDown() override { run(state->rdp_tunnels->close_all()); }

  MethodOutcome call(const std::string& method, Json params) {
    return run(dispatch_method(state, method, json::parse_strict(params.dump())));
  }
  Json ok(const std::string& method, Json params) {
    auto out = call(method, std::move(params));
    if (auto* e = std::get_if<protocol::RpcError>(&out)) ADD_FAILURE() << method << ": " << e->message;
    auto* v = std::get_if<json::Value>(&out);
    return v ? *v : Json();
  }
  std::string fails(const std::string& method, Json params) {
    auto out = call(method, std::move(params));
    auto* e = std::get_if<protocol::RpcError>(&out);
    return e ? e->message : "(no error)";
  }

  TempDir dir;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::uint16_t echo_port = free_tcp_port(), socks_port = free_tcp_port();
  std::optional<ChildProcess> echo, socks;
};

TEST_F(TunnelRouter, AnInlineRdpPasswordIsNeverKeptAndBoundSecretsGoWithTheTunnel) {
  const Json target{{"hostname", "127.0.0.1"}, {"port", echo_port},
                    {"username", "u"},         {"protocol", "rdp"},
                    {"proxy_type", "socks5"},  {"proxy_addr", fmt::format("127.0.0.1:{}", socks_port)}};
  Json tunnel = ok("rdp.tunnel_open_ephemeral", {{"target", target}, {"secret", {{"password", "rdp-Secret-7"}}}});
  EXPECT_TRUE(tunnel["tunnel_id"].get<std::string>().starts_with("rdp-proxy-")) << tunnel;
  EXPECT_EQ(ssh::testing::tcp_ping_pong(tunnel["connect_port"], "inline"), "inline");
  EXPECT_EQ(state->hub->ephemeral_credential_count(), 0u);

  // A saved RDP host whose secret is held in memory: bound to the tunnel, gone with it.
  protocol::CredentialSecret secret;
  secret.password = SecretString("held");
  const std::string ref = state->hub->register_ephemeral_credential(secret);
  Json host = ok("hosts.create", {{"name", "desktop"},
                                  {"hostname", "127.0.0.1"},
                                  {"port", echo_port},
                                  {"username", "u"},
                                  {"auth_type", "password"},
                                  {"protocol", "rdp"},
                                  {"keychain_ref", ref},
                                  {"proxy_type", "socks5"},
                                  {"proxy_addr", fmt::format("127.0.0.1:{}", socks_port)}});
  Json saved = ok("rdp.tunnel_open", {{"host_id", host["id"]}});
  const auto key = tunnel_id_to_uuid(saved["tunnel_id"].get<std::string>());
  EXPECT_EQ(state->hub->tunnel_ephemeral_references(key), std::vector<std::string>{ref});
  EXPECT_EQ(ok("rdp.tunnels_list", {{"host_id", host["id"]}}).size(), 1u);
  EXPECT_EQ(ok("rdp.tunnel_close", {{"tunnel_id", saved["tunnel_id"]}}),
            (Json{{"closed", true}, {"tunnel_id", saved["tunnel_id"]}}));
  EXPECT_TRUE(state->hub->tunnel_ephemeral_references(key).empty());
  EXPECT_EQ(state->hub->ephemeral_credential_count(), 0u);
  EXPECT_EQ(ok("rdp.tunnel_close", {{"tunnel_id", saved["tunnel_id"]}})["closed"], false);
}

TEST_F(TunnelRouter, RefusalsOfTheTunnelMethods) {
  Json ssh_host =
      ok("hosts.create", {{"name", "box"}, {"hostname", "127.0.0.1"}, {"username", "u"}, {"auth_type", "agent"}});
  EXPECT_EQ(fails("rdp.tunnel_open", {{"host_id", ssh_host["id"]}}),
            "host '" + ssh_host["id"].get<std::string>() + "' is not an RDP host");
  const Json target{{"hostname", "127.0.0.1"}, {"port", 0}, {"username", "u"}, {"protocol", "rdp"}};
  EXPECT_EQ(fails("rdp.tunnel_open_ephemeral", {{"target", target}}), "RDP target port must be between 1 and 65535");
  // The bastion's key is refused: the engine's error, through the tunnel mapping.
  Json bastion = ok("hosts.create", {{"name", "jump"},
                                     {"hostname", "127.0.0.1"},
                                     {"port", free_tcp_port()},
                                     {"username", "u"},
                                     {"auth_type", "agent"}});
  Json behind = target;
  behind["port"] = echo_port;
  auto refused = call("rdp.tunnel_open_ephemeral", {{"target", behind}, {"jump_host_id", bastion["id"]}});
  ASSERT_TRUE(std::holds_alternative<protocol::RpcError>(refused));
  EXPECT_NE(std::get<protocol::RpcError>(refused).message.find("SSH connection failed"), std::string::npos)
      << std::get<protocol::RpcError>(refused).message;
  EXPECT_EQ(state->hub->ephemeral_credential_count(), 0u);
}

}  // namespace
}  // namespace quarrin::daemon
