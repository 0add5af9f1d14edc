#pragma once
// The tunnel engine: saved port-forward rules (local, remote and dynamic SOCKS5) over one shared
// SSH connection chain per host, and the loopback tunnels through which the RDP helper reaches a
// desktop behind SSH jump hosts, an outbound proxy or a peer.
//
//   PortForwardManager forwards(ex, credentials, verifier, PortForwardConfig{});
//   auto status = co_await forwards.start(rule, chain);   // chain: jump hosts first, rule's host last
//   auto statuses = forwards.subscribe();                 // every state and traffic change
//
//   RdpTunnelManager tunnels(ex, credentials, verifier, RdpTunnelConfig{});
//   protocol::RdpTunnelInfo t = co_await tunnels.open_tunnel(chain);   // connect to t.connect_port
//
// Connections are made with the SSH engine's chain connect (chain.hpp), so forwards and tunnels
// authenticate and check host keys exactly as sessions do; bytes between a client socket and an
// SSH channel move on the thread of the hop that owns the channel (channel_pump.hpp).
//
// Failures are SshException (error.hpp) with the texts the RPC methods report.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/protocol/models/ephemeral.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::protocol {
class CredentialProvider;
}

namespace quarrin::ssh {

class HostKeyVerifier;
class CustomStreamConnector;
using CredentialProvider = protocol::CredentialProvider;

namespace tunnels {
class ForwardCore;
class RdpCore;
}  // namespace tunnels

struct PortForwardConfig {
  // One connect of a host's chain; warming a peer session.
  std::chrono::milliseconds connect_timeout{15000};
  // One channel (or peer stream) open for an accepted connection; re-requesting a remote
  // forward after a reconnect.
  std::chrono::milliseconds channel_open_timeout{15000};
  std::uint64_t status_channel_capacity = 512;          // at least 64 is used
  std::chrono::milliseconds reconnect_base_delay{500};  // at least 100 ms is used
  std::uint32_t reconnect_max_attempts = 5;             // at least 1 is used
};

class PortForwardManager {
 public:
  // `connector` serves rules on peer-desktop hosts and chains whose first hop is a peer; null
  // when the build has no peer stack.
  PortForwardManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credentials,
                     std::shared_ptr<HostKeyVerifier> verifier, PortForwardConfig config = {},
                     std::shared_ptr<CustomStreamConnector> connector = nullptr);
  ~PortForwardManager();
  PortForwardManager(const PortForwardManager&) = delete;
  PortForwardManager& operator=(const PortForwardManager&) = delete;

  // Statuses sent from now on: state changes, connection starts and ends, traffic at most every
  // 500 ms per rule.
  rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> subscribe();
  // Every rule the manager holds (error entries included), or only that host's, by rule id.
  std::vector<protocol::PortForwardRuntimeStatus> list_statuses(std::optional<std::string> host_id = {}) const;
  bool has_entry(const std::string& rule_id) const;
  // Starting, active or reconnecting.
  bool is_running(const std::string& rule_id) const;

  // Starts the rule (a running instance is torn down first) and returns its status. `chain`:
  // the hosts to pass through, the rule's host last. A failure after validation leaves the rule
  // listed in state error.
  rt::awaitable<protocol::PortForwardRuntimeStatus> start(protocol::PortForward rule,
                                                          std::vector<protocol::Host> chain);
  // The same unless the rule is running or being started: then nothing (nullopt).
  rt::awaitable<std::optional<protocol::PortForwardRuntimeStatus>> start_if_stopped(protocol::PortForward rule,
                                                                                    std::vector<protocol::Host> chain);
  // Never fails: a rule that is not running yields its stopped status (host id from the hint).
  rt::awaitable<protocol::PortForwardRuntimeStatus> stop(std::string rule_id,
                                                         std::optional<std::string> host_hint = {});
  rt::awaitable<void> stop_for_host(std::string host_id);
  // Every rule, then every host's transport ("daemon shutdown").
  rt::awaitable<void> stop_all();

  // Hosts whose shared transport is the given host's or runs through it.
  std::vector<std::string> active_host_ids_referencing(const std::string& host_id) const;
  // The chain the host's transport uses when it next connects; an empty chain changes nothing.
  void update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain);

  // A keep-alive on every host transport; dead ones go to reconnecting. Returns how many.
  rt::awaitable<std::size_t> probe_all();

 private:
  std::shared_ptr<tunnels::ForwardCore> core_;
};

struct RdpTunnelConfig {
  std::uint64_t max_concurrent_connections = 4;  // at least 1 is used
  std::uint64_t max_total_connections = 16;      // at least 1 is used
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds channel_open_timeout{15000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds post_disconnect_idle_timeout{45000};
  std::chrono::milliseconds probe_timeout{4000};
  std::chrono::milliseconds relay_drain_grace{5000};
};

class RdpTunnelManager {
 public:
  RdpTunnelManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credentials,
                   std::shared_ptr<HostKeyVerifier> verifier, RdpTunnelConfig config = {});
  ~RdpTunnelManager();
  RdpTunnelManager(const RdpTunnelManager&) = delete;
  RdpTunnelManager& operator=(const RdpTunnelManager&) = delete;

  // The peer route's streams, and a first jump host reached as a peer. Set once, before use.
  void with_custom_connector(std::shared_ptr<CustomStreamConnector> connector);

  // `chain`: jump hosts first, the RDP host last. A route that needs no tunnel comes back with
  // `direct` true and nothing registered.
  rt::awaitable<protocol::RdpTunnelInfo> open_tunnel(std::vector<protocol::Host> chain);
  rt::awaitable<bool> close_tunnel(std::string tunnel_id);
  // Every tunnel whose target is the host or whose chain passes through it.
  rt::awaitable<void> close_for_host(std::string host_id);
  rt::awaitable<void> close_all();
  std::vector<protocol::RdpTunnelInfo> list_tunnels() const;
  // A keep-alive on every bastion tunnel's connection; dead tunnels are closed. Returns how many.
  rt::awaitable<std::size_t> probe_all();

 private:
  std::shared_ptr<tunnels::RdpCore> core_;
};

}  // namespace quarrin::ssh
