/*
 * Builds the daemon's side of the peer connections: a session pool behind the daemon's own
 * interface, and a bridge that works on the same pool. One factory wraps a pool the caller already
 * has; the other creates the pool from options, with its dialer, relay CA source and hub settings.
 * The adapter and the bridge share ownership of the pool, so a session listed or closed through
 * one is the session the other uses.
 */
#include "quarrin/daemon/peer.hpp"

#include "quarrin/base/log.hpp"

#include "lanthe_bridge.hpp"
#include "quarrin/lanthe/hub_signal.hpp"

#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/lanthe/private_file.hpp"

namespace quarrin::daemon {

namespace {

class PoolAdapter final : public PeerSessionPool {
 public:
  explicit PoolAdapter(std::shared_ptr<lanthe::LantheSessionPool> pool) : pool_(std::move(pool)) {}

  rt::awaitable<void> close_all() override { (void)co_await pool_->close_all(); }

  // Copies the pool's entries field by field into the protocol's type, so a field added to either
  // type reaches clients only when it is added here too.
  std::vector<protocol::BrislePoolEntry> list_entries() override {
    std::vector<protocol::BrislePoolEntry> out;
    for (auto& e : pool_->list_entries()) {
      protocol::BrislePoolEntry entry;
      entry.pool_key = std::move(e.pool_key);
      entry.peer_device_id = std::move(e.peer_device_id);
      entry.peer_name = std::move(e.peer_name);
      entry.peer_os = std::move(e.peer_os);
      entry.peer_fingerprint = std::move(e.peer_fingerprint);
      entry.connection_path = std::move(e.connection_path);
      entry.path_badge = std::move(e.path_badge);
      entry.rtt_ms = e.rtt_ms;
      entry.active_streams = e.active_streams;
      entry.connected_at_ms = e.connected_at_ms;
      out.push_back(std::move(entry));
    }
    return out;
  }

  rt::awaitable<std::size_t> disconnect(std::optional<std::string> pool_key) override {
    co_return co_await pool_->disconnect(std::move(pool_key));
  }

 private:
  std::shared_ptr<lanthe::LantheSessionPool> pool_;
};

}  // namespace

std::shared_ptr<PeerSessionPool> make_peer_session_pool(const rt::any_executor& ex,
                                                        const std::filesystem::path& data_dir,
                                                        const std::string& route_probe) {
  lanthe::DialSettings settings;
  // A probe string that doesn't parse is ignored without an error, and the dialer keeps its
  // default probe address.
  if (auto probe = lanthe::SocketAddress::parse(route_probe)) settings.blind.v4_probe = *probe;
  return make_peer_session_pool(lanthe::LantheSessionPool::create(ex, lanthe::load_or_create_client_identity(data_dir),
                                                                  lanthe::make_lanthe_dialer(std::move(settings)),
                                                                  lanthe::PoolSettings{}));
}

std::shared_ptr<PeerSessionPool> make_peer_session_pool(std::shared_ptr<lanthe::LantheSessionPool> pool) {
  return std::make_shared<PoolAdapter>(std::move(pool));
}

PeerStack make_peer_stack(std::shared_ptr<lanthe::LantheSessionPool> pool, const std::filesystem::path& data_dir,
                          storage::Storage storage, std::shared_ptr<protocol::CredentialProvider> credentials) {
  PeerStack stack;
  // The pool is copied here and moved in the next statement; swapping the two would hand the
  // adapter a null pointer.
  stack.pool = make_peer_session_pool(pool);
  stack.bridge = LantheBridge::create(std::move(pool), std::move(storage), std::move(credentials), data_dir);
  return stack;
}

PeerStack make_peer_stack(const rt::any_executor& ex, const std::filesystem::path& data_dir, storage::Storage storage,
                          std::shared_ptr<protocol::CredentialProvider> credentials, const PeerStackOptions& options) {
  lanthe::DialSettings settings;
  if (auto probe = lanthe::SocketAddress::parse(options.route_probe)) settings.blind.v4_probe = *probe;
  if (!options.relay_ca.empty()) {
    // Read again at each connect: a renewed CA file counts at once, and a file gone missing is
    // that connect's error, in words (the daemon starts either way).
    settings.blind.wss_roots_source = [path = options.relay_ca] { return lanthe::root_cert_store_from_path(path); };
    // This load only tells the log at startup whether the file is usable; its result is dropped,
    // and a TransportError doesn't stop the stack from being built.
    try {
      (void)lanthe::root_cert_store_from_path(options.relay_ca);
      log::get("quarrin_daemon::peer")->info("relay CA: {}", options.relay_ca.string());
    } catch (const lanthe::TransportError& e) {
      log::get("quarrin_daemon::peer")
          ->warn("relay CA unusable, connects through WebSocket relays fail until it is: {}", e.text());
    }
  }
  // Taken before settings is moved into the dialer below; the hub probe needs the same state
  // object later.
  auto hub_state = settings.hub_state;
  auto pool =
      lanthe::LantheSessionPool::create(ex, lanthe::load_or_create_client_identity(data_dir),
                                        lanthe::make_lanthe_dialer(std::move(settings)), lanthe::PoolSettings{});
  PeerStack stack;
  stack.pool = make_peer_session_pool(pool);
  BridgeSettings bridge;
  // The build's built-in hub; QUARRIN_BUILTIN_HUB_HOST in the environment replaces its host (tests
  // point it at loopback), and tests in process bring a whole hub of their own.
  bridge.builtin_hub = lanthe::builtin_hub_settings_of_build();
  // Each override stands alone: an empty option leaves the build's own value in place, so a host
  // can be replaced while the keys stay.
  if (!options.builtin_hub_host.empty()) bridge.builtin_hub.host = options.builtin_hub_host;
  if (!options.builtin_hub_key.empty()) bridge.builtin_hub.server_pubkey_hex = options.builtin_hub_key;
  if (!options.builtin_hub_manifest_root.empty())
    bridge.builtin_hub.manifest_root_key_hex = options.builtin_hub_manifest_root;
  // The hub probe shares the dial's signalling state (its clock offset and version preferences).
  bridge.hub_prober = [hub_state](lanthe::LantheServerNode node,
                                  std::chrono::milliseconds timeout) -> rt::awaitable<protocol::SorvaneProbeResult> {
    std::optional<lanthe::LantheError> failure;
    // The probe consumes node, and the failure result still has to describe it.
    lanthe::LantheServerNode shown = node;
    try {
      co_return co_await lanthe::probe_sorvane(std::move(node), timeout, *hub_state);
    } catch (const lanthe::LantheError& e) {
      failure = e;
    }
    // Reached only from the catch block, so failure holds a value here.
    co_return lanthe::failed_probe_result(shown, *failure);
  };
  stack.bridge =
      LantheBridge::create(std::move(pool), std::move(storage), std::move(credentials), data_dir, std::move(bridge));
  return stack;
}

}  // namespace quarrin::daemon
