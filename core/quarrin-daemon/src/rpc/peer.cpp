// The peer-desktop methods that need only the pool and the store.
#include "internal.hpp"
#include "quarrin/protocol/models/brisle.hpp"

namespace quarrin::daemon::rpc {

namespace {

PeerSessionPool& pool_of(const DaemonState& state, std::string_view method) {
  if (!state.peer_pool) {
    throw RpcFailure(protocol::TovanErrorCode::MethodNotFound,
                     "RPC method '" + std::string(method) +
                         "' is not available: the peer session pool and bridge is not part of this quarrin-core build");
  }
  return *state.peer_pool;
}

}  // namespace

rt::awaitable<json::Value> brisle_pool_list(std::shared_ptr<DaemonState> state, RawParams) {
  co_return to_json(pool_of(*state, "brisle.pool_list").list_entries());
}

rt::awaitable<json::Value> brisle_pool_disconnect(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<BrislePoolDisconnectParams>(params);
  auto& pool = pool_of(*state, "brisle.pool_disconnect");
  const std::size_t closed = co_await pool.disconnect(std::move(p.pool_key));
  json::Value out = json::Value::object();
  out["disconnected"] = static_cast<std::uint64_t>(closed);
  co_return out;
}

rt::awaitable<json::Value> brisle_p2p_clear(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_optional_params<BrisleP2pClearParams>(params);
  const std::string id(p.id ? trim_white_space(*p.id) : std::string_view());
  // Named jobs: a capturing temporary inside a co_await expression is destroyed twice by GCC 12.
  if (id.empty()) {
    auto job = [](const storage::Storage& s) { return s.clear_brisle_p2p_nodes(); };
    co_await run_db(*state, std::move(job));
  } else {
    auto job = [id](const storage::Storage& s) { return s.delete_brisle_p2p_node(id); };
    co_await run_db(*state, std::move(job));
  }
  json::Value out = json::Value::object();
  out["cleared"] = true;
  co_return out;
}

}  // namespace quarrin::daemon::rpc
