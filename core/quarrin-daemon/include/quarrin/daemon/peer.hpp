#pragma once
// The daemon's peer stack: the pool of peer links behind the core's PeerSessionPool interface,
// and the bridge (LantheBridge, src/lanthe_bridge.hpp) that the session registry, the tunnel
// managers and the peer methods reach peer machines through.
#include <filesystem>
#include <memory>
#include <string>

#include "quarrin/daemon/engines.hpp"
#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::lanthe {
class LantheSessionPool;
}

namespace quarrin::daemon {

class LantheBridge;

struct PeerStack {
  std::shared_ptr<PeerSessionPool> pool;
  std::shared_ptr<LantheBridge> bridge;
};

struct PeerStackOptions {
  // host:port whose route names our own IPv4 address next to an IPv6 hub (nothing is sent).
  std::string route_probe = "1.1.1.1:80";
  // The built-in hub's host, server key and manifest root key; an empty one keeps the build's.
  std::string builtin_hub_host, builtin_hub_key, builtin_hub_manifest_root;
  // The trust anchors of a WebSocket relay's outer TLS: a PEM file or a folder of them, read at
  // each connect to such a relay; empty: the system's roots.
  std::filesystem::path relay_ca;
};

// The pool (its client identity in `data_dir`, a 60 s keep-warm, a 5 s watchdog, the dial of
// the lanthe dial library) and the bridge over it, the store and the credential provider.
PeerStack make_peer_stack(const rt::any_executor& ex, const std::filesystem::path& data_dir, storage::Storage storage,
                          std::shared_ptr<protocol::CredentialProvider> credentials,
                          const PeerStackOptions& options = {});
// The same over a pool made elsewhere (tests dial their own peers).
PeerStack make_peer_stack(std::shared_ptr<lanthe::LantheSessionPool> pool, const std::filesystem::path& data_dir,
                          storage::Storage storage, std::shared_ptr<protocol::CredentialProvider> credentials);

// The daemon's own pool: its client identity in `data_dir`, a 60 s keep-warm and a 5 s watchdog;
// dials through a hub name their own IPv4 address next to an IPv6 hub by the route toward
// `route_probe` (host:port; nothing is sent to it).
std::shared_ptr<PeerSessionPool> make_peer_session_pool(const rt::any_executor& ex,
                                                        const std::filesystem::path& data_dir,
                                                        const std::string& route_probe = "1.1.1.1:80");
// Over a pool made elsewhere (tests dial their own peers).
std::shared_ptr<PeerSessionPool> make_peer_session_pool(std::shared_ptr<lanthe::LantheSessionPool> pool);

}  // namespace quarrin::daemon
