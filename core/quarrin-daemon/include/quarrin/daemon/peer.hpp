#pragma once
// The daemon's pool of peer links behind the core's PeerSessionPool interface.
#include <filesystem>
#include <memory>
#include <string>

#include "quarrin/daemon/engines.hpp"

namespace quarrin::lanthe {
class LantheSessionPool;
}

namespace quarrin::daemon {

// The daemon's own pool: its client identity in `data_dir`, a 60 s keep-warm and a 5 s watchdog;
// dials through a hub name their own IPv4 address next to an IPv6 hub by the route toward
// `route_probe` (host:port; nothing is sent to it).
std::shared_ptr<PeerSessionPool> make_peer_session_pool(const rt::any_executor& ex,
                                                        const std::filesystem::path& data_dir,
                                                        const std::string& route_probe = "1.1.1.1:80");
// Over a pool made elsewhere (tests dial their own peers).
std::shared_ptr<PeerSessionPool> make_peer_session_pool(std::shared_ptr<lanthe::LantheSessionPool> pool);

}  // namespace quarrin::daemon
