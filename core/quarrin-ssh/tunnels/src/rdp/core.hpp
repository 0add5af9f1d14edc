#pragma once
// Inside the RDP tunnel manager: one entry per loopback tunnel, the map of them, and the loops
// and handlers that serve them.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/hop_relay.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/tunnels.hpp"

namespace quarrin::ssh::tunnels {

const std::shared_ptr<spdlog::logger>& rdp_log();

inline constexpr std::string_view kConnectHostLoopback = "127.0.0.1";

// The byte counts of a tunnel, on cache lines of their own: the two directions of every
// connection add to them from different threads. Relays hold these, never the entry.
struct TunnelBytes final : RelayCounters {
  alignas(64) std::atomic<std::uint64_t> tx{0};
  alignas(64) std::atomic<std::uint64_t> rx{0};
  void sent(std::size_t n) override { tx.fetch_add(n); }
  void received(std::size_t n) override { rx.fetch_add(n); }
};

enum class RdpRoute { SshBastion, Proxy, Peer };

struct RdpTunnelEntry {
  explicit RdpTunnelEntry(rt::any_executor ex) : tasks(std::move(ex)) {}
  ~RdpTunnelEntry();
  RdpTunnelEntry(const RdpTunnelEntry&) = delete;
  RdpTunnelEntry& operator=(const RdpTunnelEntry&) = delete;

  const std::shared_ptr<TunnelBytes> bytes = std::make_shared<TunnelBytes>();
  rt::Notify conn_notify;  // the last active connection ended
  std::atomic<std::uint64_t> total_connections{0};
  std::atomic<std::uint32_t> active_connections{0};
  const rt::CancellationToken cancel;

  std::string tunnel_id;
  std::string host_id;
  std::vector<std::string> route_host_ids;  // jump hosts, then the target
  std::string target_host;
  std::uint16_t target_port = 0;
  std::string tunnel_target_kind;  // "rdp" or "gateway"
  std::string route_summary;
  std::uint16_t connect_port = 0;

  // Every task of the tunnel: its accept loop, the loop's connection handlers, the disconnect
  // monitor. They may run on after the tunnel left the map (a loop that ends by itself says
  // goodbye to its chain last; an aborted loop leaves its handlers to finish), and their hop work
  // reports back into the runtime: the manager's close_all waits for all of them.
  rt::TaskSet tasks;

  protocol::RdpTunnelInfo snapshot() const;
  bool gateway() const { return tunnel_target_kind == "gateway"; }

  // Each taken out (leaving none) by whoever acts on it first.
  std::optional<EstablishedConnection> take_ssh_handles();
  std::shared_ptr<HopConnection> bastion() const;
  void set_ssh_handles(EstablishedConnection handles);
  // Stored unless the tunnel was cancelled meanwhile, in which case the task is aborted.
  void set_monitor_task(rt::JoinHandle<void> task);
  rt::JoinHandle<void> take_monitor_task();
  // False (the task aborted) when the tunnel was cancelled meanwhile.
  bool store_accept_task(rt::JoinHandle<void>& task);
  rt::JoinHandle<void> take_accept_task();

 private:
  mutable std::mutex handles_mu_;
  std::optional<EstablishedConnection> ssh_handles_;
  std::mutex monitor_mu_;
  rt::JoinHandle<void> monitor_task_;
  std::mutex accept_mu_;
  rt::JoinHandle<void> accept_task_;
};

// What a loop's handlers need of the route.
struct RouteData {
  RdpRoute route = RdpRoute::SshBastion;
  std::shared_ptr<HopConnection> bastion;                      // SshBastion
  protocol::ProxyType proxy_type = protocol::ProxyType::None;  // Proxy
  std::optional<std::string> proxy_addr;                       // Proxy, Peer
  std::optional<SecretString> proxy_password;                  // Proxy: kept apart from the address
  std::shared_ptr<CustomStreamConnector> connector;            // Peer
  std::optional<protocol::Host> host;                          // Peer: the RDP host
};

class RdpCore : public std::enable_shared_from_this<RdpCore> {
 public:
  RdpCore(rt::any_executor executor, std::shared_ptr<CredentialProvider> creds, std::shared_ptr<HostKeyVerifier> v,
          RdpTunnelConfig cfg)
      : ex(std::move(executor)), credentials(std::move(creds)), verifier(std::move(v)), config(cfg) {}

  const rt::any_executor ex;
  const std::shared_ptr<CredentialProvider> credentials;
  const std::shared_ptr<HostKeyVerifier> verifier;
  const RdpTunnelConfig config;
  std::shared_ptr<CustomStreamConnector> connector;

  rt::awaitable<protocol::RdpTunnelInfo> open_tunnel(std::vector<protocol::Host> chain);
  rt::awaitable<bool> close_tunnel(const std::string& tunnel_id);
  rt::awaitable<void> close_for_host(const std::string& host_id);
  rt::awaitable<void> close_all();
  std::vector<protocol::RdpTunnelInfo> list_tunnels() const;
  rt::awaitable<std::size_t> probe_all();

  void insert(std::shared_ptr<RdpTunnelEntry> entry);
  // Removes the map's entry for the id only when it is this very entry.
  bool remove_if_same(const std::shared_ptr<RdpTunnelEntry>& entry);
  std::shared_ptr<RdpTunnelEntry> remove(const std::string& tunnel_id);
  // Every removal goes through here (mu_ held): the entry is kept until its tasks have ended.
  void retire_locked(std::shared_ptr<RdpTunnelEntry> entry);

 private:
  rt::awaitable<protocol::RdpTunnelInfo> install(std::shared_ptr<RdpTunnelEntry> entry, rt::JoinHandle<void> accept,
                                                 std::string_view closed_text, std::string_view opened_text);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RdpTunnelEntry>> tunnels_;
  // Out of the map, perhaps with tasks still running; pruned once they have ended.
  std::vector<std::shared_ptr<RdpTunnelEntry>> retired_;
};

// The teardown of a tunnel out of the map: its loop stopped (200 ms, then aborted), its monitor
// aborted, its chain told goodbye.
rt::awaitable<void> shutdown_tunnel(std::shared_ptr<RdpTunnelEntry> entry);
// What a loop that ended by itself runs: out of the map if still there, then the rest.
rt::awaitable<void> finalize_self_exit(std::weak_ptr<RdpCore> core, std::shared_ptr<RdpTunnelEntry> entry);
rt::awaitable<void> disconnect_ssh_handles(EstablishedConnection handles, std::string reason);

// Both run in the entry's task set, as do the loop's connection handlers.
rt::JoinHandle<void> spawn_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<RdpTunnelEntry> entry,
                                       std::weak_ptr<RdpCore> core, RouteData route, RdpTunnelConfig config);
rt::JoinHandle<void> spawn_bastion_disconnect_monitor(std::shared_ptr<RdpTunnelEntry> entry, DisconnectNotice bastion,
                                                      std::vector<JumpHop> hops);

// The route text of an SSH bastion tunnel: "via [proxy ->] jump names -> target label".
std::string build_bastion_route_summary(const std::vector<protocol::Host>& jumps, const std::string& target_label);

}  // namespace quarrin::ssh::tunnels
