// The peer-desktop methods in process, over a pool of real links to the host double.
#include "peer_double.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/peer.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
namespace peer_testing = lanthe::testing;

class PeerRouter : public RuntimeTest {
 protected:
  void SetUp() override {
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    lanthe_pool = lanthe::LantheSessionPool::create(rt.executor(), lanthe::load_or_create_client_identity(dir.path()),
                                                    peer_testing::direct_dialer(host, log));
    state->peer_pool = make_peer_session_pool(lanthe_pool);
  }
  void TearDown() override { run(state->peer_pool->close_all()); }

  std::shared_ptr<lanthe::PooledLantheSession> connect(const std::string& key) {
    lanthe::UnattendedDeviceTarget target;
    target.device_id = host.device_id;
    target.passcode = SecretString("pass1234");
    lanthe::LantheDialRequest request;
    request.target = std::move(target);
    return run(lanthe_pool->get_or_connect(key, std::move(request)));
  }
  Json ok(const std::string& method, std::optional<Json> params) {
    if (params) params = json::parse_strict(params->dump());
    auto out = run(dispatch_method(state, method, std::move(params)));
    if (auto* e = std::get_if<protocol::RpcError>(&out)) ADD_FAILURE() << method << ": " << e->message;
    auto* v = std::get_if<json::Value>(&out);
    return v ? *v : Json();
  }

  TempDir dir;
  peer_testing::HostDouble host;
  std::shared_ptr<peer_testing::DialLog> log = std::make_shared<peer_testing::DialLog>();
  std::shared_ptr<lanthe::LantheSessionPool> lanthe_pool;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST_F(PeerRouter, PoolListAndDisconnect) {
  EXPECT_EQ(ok("brisle.pool_list", std::nullopt), Json::array());
  const std::string key = "ostrel-builtin::device:" + host.device_id;
  connect(key);
  connect(key);
  connect("direct::direct:" + host.addr.to_string());
  EXPECT_EQ(log->dials.load(), 2);

  const Json listed = ok("brisle.pool_list", std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  const Json& first = listed[0];
  EXPECT_EQ(first["pool_key"], key);
  EXPECT_EQ(first["peer_device_id"], host.device_id);
  EXPECT_EQ(first["peer_fingerprint"], host.fingerprint);
  EXPECT_EQ(first["peer_os"], "linux");
  EXPECT_EQ(first["connection_path"], "lan_direct");
  EXPECT_EQ(first["active_streams"], 0);
  EXPECT_TRUE(first["rtt_ms"].is_number());
  EXPECT_LE(first["connected_at_ms"].get<std::int64_t>(), listed[1]["connected_at_ms"].get<std::int64_t>());

  EXPECT_EQ(ok("brisle.pool_disconnect", Json{{"pool_key", "nope"}}), (Json{{"disconnected", 0}}));
  EXPECT_EQ(ok("brisle.pool_disconnect", Json{{"pool_key", key}}), (Json{{"disconnected", 1}}));
  connect(key);
  EXPECT_EQ(ok("brisle.pool_disconnect", std::nullopt), (Json{{"disconnected", 2}}));
  EXPECT_EQ(ok("brisle.pool_list", std::nullopt), Json::array());
}

TEST_F(PeerRouter, ClearOneHubNodeOrAll) {
  for (const char* id : {"brp2p-0000000000000001", "brp2p-0000000000000002", "brp2p-0000000000000003"}) {
    protocol::BrisleP2pNodeConfig node;
    node.id = id;
    node.name = id;
    node.signal_addr = "127.0.0.1:28416";
    node.relay_addr = "127.0.0.1:28417";
    node.server_pubkey_hex = std::string(64, 'a');
    state->storage->upsert_brisle_p2p_node(node);
  }
  EXPECT_EQ(ok("brisle.p2p_clear", Json{{"id", " brp2p-0000000000000002 "}}), (Json{{"cleared", true}}));
  EXPECT_EQ(state->storage->list_brisle_p2p_nodes().size(), 2u);
  EXPECT_EQ(ok("brisle.p2p_clear", Json{{"id", "unknown"}}), (Json{{"cleared", true}}));
  EXPECT_EQ(ok("brisle.p2p_clear", std::nullopt), (Json{{"cleared", true}}));
  EXPECT_TRUE(state->storage->list_brisle_p2p_nodes().empty());
}

}  // namespace
}  // namespace quarrin::daemon
