#pragma once
// The tunnel engine plugged into the daemon core: the port-forward manager and the RDP tunnel
// manager, built at start-up with the GUI hub as their credential provider and the daemon's one
// host-key verifier, and seen by the core and the router through their engine interfaces.
#include <memory>

#include "quarrin/daemon/engines.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::ssh {
class HostKeyVerifier;
class CustomStreamConnector;
}  // namespace quarrin::ssh

namespace quarrin::daemon {

class GuiHub;

// 15 s to connect a host's chain and to open each channel, 512 statuses queued, reconnects from
// 500 ms for at most 5 attempts. `connector` carries rules on peer-desktop hosts and hosts behind
// a peer proxy (without one they fail).
std::shared_ptr<PortForwardEngine> make_port_forward_engine(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                            std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                            std::shared_ptr<ssh::CustomStreamConnector> connector = {});

// 4 concurrent and 16 total connections per tunnel, 15 s connects and channel opens, 90 s idle,
// 45 s after the last connection, 4 s probes, 5 s relay grace. `connector`: the peer route.
std::shared_ptr<RdpTunnelEngine> make_rdp_tunnel_engine(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                        std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                        std::shared_ptr<ssh::CustomStreamConnector> connector = {});

}  // namespace quarrin::daemon
