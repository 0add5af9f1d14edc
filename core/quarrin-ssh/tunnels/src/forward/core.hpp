#pragma once
// Inside the port-forward manager: rule entries, the shared transports of hosts, and the
// manager's own state. Everything here is reached from many tasks at once: maps and records are
// behind short-held mutexes, counters are atomics, and start and stop of one rule are serialised
// by the rule's asynchronous lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/hop_relay.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/tunnels.hpp"

namespace quarrin::ssh::tunnels {

using protocol::PortForward;
using protocol::PortForwardRuntimeStatus;
using protocol::PortForwardState;
using StatusSender = rt::broadcast::Sender<PortForwardRuntimeStatus>;

const std::shared_ptr<spdlog::logger>& forward_log();

// Connections one rule relays at once, whatever the settings.
inline constexpr std::uint32_t kConnectionLimit = 512;
inline constexpr auto kTransportWait = std::chrono::seconds(5);
inline constexpr auto kProbeLimit = std::chrono::milliseconds(4000);
inline constexpr auto kDisconnectLimit = std::chrono::milliseconds(500);
inline constexpr auto kAcceptPause = std::chrono::milliseconds(25);
// A SOCKS5 client has this long to send its greeting and request.
inline constexpr auto kSocksRequestLimit = std::chrono::seconds(10);
inline constexpr auto kTelemetryPeriod = std::chrono::milliseconds(500);
// A connection's start or end is reported at once unless the rule's last such report left less
// than this before; then the rule's next telemetry record carries the counts.
inline constexpr auto kConnectionRecordGap = std::chrono::milliseconds(100);

// The traffic of one rule; relays on hop threads and the runtime add to it.
struct TunnelCounters final : RelayCounters {
  rt::Notify change_notify;
  std::atomic<std::uint64_t> total_connections{0};
  std::atomic<std::uint64_t> bytes_tx{0};
  std::atomic<std::uint64_t> bytes_rx{0};
  std::atomic<std::uint32_t> active_connections{0};
  std::atomic<bool> dirty{false};
  // A change of the connection counts that was not reported at once (see kConnectionRecordGap).
  std::atomic<bool> counts_pending{false};
  // When the last connection-count record left, in steady-clock nanoseconds.
  std::atomic<std::int64_t> counts_reported_ns{std::numeric_limits<std::int64_t>::min() / 2};

  void sent(std::size_t n) override {
    bytes_tx.fetch_add(n);
    changed();
  }
  void received(std::size_t n) override {
    bytes_rx.fetch_add(n);
    changed();
  }
  void changed() {
    if (!dirty.exchange(true)) change_notify.notify_one();
  }
};

// Non-waiting admission: a counting semaphore whose permits are taken or refused at once.
class ConnectionPermits {
 public:
  explicit ConnectionPermits(std::uint32_t limit) : limit_(limit) {}
  bool try_take() {
    std::uint32_t n = taken_.load();
    while (n < limit_) {
      if (taken_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void give() { taken_.fetch_sub(1); }
  std::uint32_t limit() const noexcept { return limit_; }

 private:
  const std::uint32_t limit_;
  std::atomic<std::uint32_t> taken_{0};
};

class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<ConnectionPermits> p) : p_(std::move(p)) {}
  Permit(Permit&& o) noexcept : p_(std::move(o.p_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (p_) p_->give();
  }

 private:
  std::shared_ptr<ConnectionPermits> p_;
};

// The relays of one rule that live wholly on a hop thread (a remote forward's channel joined to a
// loopback target there and then): no runtime task owns them, so the rule's stop detaches them
// from their hops. Registered and unregistered on the hop thread, stopped from anywhere.
class HopPumps {
 public:
  // False when the rule has stopped already: the caller detaches the pump itself.
  bool add(const std::weak_ptr<HopConnection>& conn, HopConnection::AttachmentId id);
  void remove(HopConnection::AttachmentId id);
  // A connection's channel open (or SOCKS5 request) is under way on `conn`'s hop; false when the
  // rule has stopped already.
  bool note_opening(const std::weak_ptr<HopConnection>& conn);
  // Detaches every registered pump on its hop and sends every hop with opens under way round
  // once; later additions are refused.
  void stop_all();
  // True once for the rule: its caller starts the task that calls stop_all when the rule stops.
  bool first_use() { return !watched_.exchange(true); }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::map<HopConnection::AttachmentId, std::weak_ptr<HopConnection>> pumps_;
  std::set<std::weak_ptr<HopConnection>, std::owner_less<>> opening_on_;
  std::atomic<bool> watched_{false};
};

// One started rule.
class ForwardEntry {
 public:
  ForwardEntry(std::uint64_t generation, PortForward rule, std::optional<std::uint16_t> bound_port);
  ~ForwardEntry();
  ForwardEntry(const ForwardEntry&) = delete;
  ForwardEntry& operator=(const ForwardEntry&) = delete;

  const PortForward rule;
  const std::uint64_t generation;
  const rt::CancellationToken cancel;
  const std::shared_ptr<TunnelCounters> counters = std::make_shared<TunnelCounters>();
  const std::shared_ptr<ConnectionPermits> permits = std::make_shared<ConnectionPermits>(kConnectionLimit);
  const std::shared_ptr<HopPumps> hop_pumps = std::make_shared<HopPumps>();
  // Clients refused at the connection limit (warn_connection_limit).
  log::RepeatSummary limit_refusals{std::chrono::seconds(1)};

  PortForwardRuntimeStatus snapshot() const;
  PortForwardState state() const;
  std::optional<std::uint16_t> bound_port() const;
  // Each handle given replaces the stored one, whose task is aborted.
  void set_tasks(std::optional<rt::JoinHandle<void>> accept, std::optional<rt::JoinHandle<void>> telemetry);
  rt::JoinHandle<void> take_accept_task();
  void abort_tasks();
  void mark_stopped();
  // Not cancelled, and active or reconnecting.
  bool should_emit_live_telemetry() const;

  // State changes; the caller emits.
  void set_active(std::uint16_t port);
  void set_error(std::string message);
  // Active -> reconnecting with `reason`; an entry already reconnecting keeps its text.
  void set_reconnecting(const std::string& reason);

 private:
  mutable std::mutex mu_;
  PortForwardState state_ = PortForwardState::Starting;
  std::optional<std::uint16_t> bound_port_;
  std::optional<std::string> error_message_;
  std::optional<std::int64_t> started_at_ms_;
  std::mutex tasks_mu_;
  rt::JoinHandle<void> accept_task_;
  rt::JoinHandle<void> telemetry_task_;
};

// A client refused at `entry`'s connection limit, `text` saying which kind: a flood must not
// write a line per client, so the first is logged at once, then one a second at most with the
// count since the last.
void warn_connection_limit(ForwardEntry& entry, std::string_view text);

// Counts one forwarded connection from the moment its remote side is open until its relay ends.
class ConnectionCounterGuard {
 public:
  ConnectionCounterGuard(std::shared_ptr<ForwardEntry> entry, StatusSender status);
  ~ConnectionCounterGuard();
  ConnectionCounterGuard(const ConnectionCounterGuard&) = delete;
  ConnectionCounterGuard& operator=(const ConnectionCounterGuard&) = delete;

 private:
  void emit_if_live() const;
  std::shared_ptr<ForwardEntry> entry_;
  StatusSender status_;
};

// The route of one remote rule on its host's connection.
struct RemoteRouteEntry {
  std::string rule_id;
  std::string bind_address;  // normalised
  std::uint16_t bind_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::shared_ptr<ForwardEntry> entry;
};

struct RemoteRoutes {
  mutable std::shared_mutex mu;
  std::map<std::string, RemoteRouteEntry> routes;  // by rule id
};

// One connected chain of a host.
struct LiveHostTransport {
  EstablishedConnection chain;
  rt::JoinHandle<void> monitor_task;
  std::uint64_t generation = 0;

  ~LiveHostTransport() { monitor_task.abort(); }
  const std::shared_ptr<HopConnection>& handle() const { return chain.target; }
  bool usable() const { return chain.target && !chain.target->transport_closed(); }
};

// A host's shared transport and the rules that use it.
struct HostTransportSlot {
  explicit HostTransportSlot(std::string id) : host_id(std::move(id)) {}

  const std::string host_id;
  const std::shared_ptr<RemoteRoutes> remote_routes = std::make_shared<RemoteRoutes>();
  rt::Notify live_changed;
  rt::Notify reconnect_wake;
  rt::AsyncMutex connect_lock;

  std::vector<protocol::Host> jump_chain() const;
  void set_jump_chain(std::vector<protocol::Host> chain);
  std::shared_ptr<LiveHostTransport> current_live() const;
  std::shared_ptr<LiveHostTransport> raw_live() const;
  // Puts `t` in (null takes the transport out); returns what was there.
  std::shared_ptr<LiveHostTransport> exchange_live(std::shared_ptr<LiveHostTransport> t);
  // Takes the transport out only if it is the one of `generation`.
  std::shared_ptr<LiveHostTransport> take_live_if(std::uint64_t generation);
  void cancel_reconnect();
  // A new reconnect signal; the previous one fires.
  rt::CancellationToken replace_reconnect();

  mutable std::mutex rules_mu;
  std::set<std::string> rule_ids;

 private:
  mutable std::mutex chain_mu_;
  std::vector<protocol::Host> jump_chain_;
  mutable std::shared_mutex live_mu_;
  std::shared_ptr<LiveHostTransport> live_;
  std::mutex reconnect_mu_;
  std::optional<rt::CancellationToken> reconnect_cancel_;
};

class ForwardCore : public std::enable_shared_from_this<ForwardCore> {
 public:
  ForwardCore(rt::any_executor ex, std::shared_ptr<CredentialProvider> credentials,
              std::shared_ptr<HostKeyVerifier> verifier, PortForwardConfig config,
              std::shared_ptr<CustomStreamConnector> connector);

  const rt::any_executor ex;
  const PortForwardConfig config;
  const std::shared_ptr<CredentialProvider> credentials;
  const std::shared_ptr<HostKeyVerifier> verifier;
  const std::shared_ptr<CustomStreamConnector> connector;
  // What runs on without an owner to await it: connection handlers, transports' goodbyes, the
  // rollback of a failed start, reconnect loops. Their hop calls report back into the runtime,
  // so stop_all waits for them all before the runtime may go.
  const std::shared_ptr<rt::TaskSet> background;
  StatusSender status_tx;

  std::uint64_t next_generation() { return generation_.fetch_add(1); }
  void emit(PortForwardRuntimeStatus status) const { status_tx.send(std::move(status)); }
  void emit_entry(const ForwardEntry& entry) const { emit(entry.snapshot()); }

  // --- entries
  std::vector<PortForwardRuntimeStatus> list_statuses(const std::optional<std::string>& host_id) const;
  std::shared_ptr<ForwardEntry> entry(const std::string& rule_id) const;
  bool has_entry(const std::string& rule_id) const;
  bool is_running(const std::string& rule_id) const;
  bool is_entry_current(const std::string& rule_id, std::uint64_t generation) const;
  bool remove_entry_if_gen(const std::string& rule_id, std::uint64_t generation);
  void put_entry(std::shared_ptr<ForwardEntry> entry);
  std::shared_ptr<ForwardEntry> take_entry(const std::string& rule_id);
  void cancel_current_entry_immediately(const std::string& rule_id);
  std::vector<std::shared_ptr<ForwardEntry>> entries_of(const std::set<std::string>& rule_ids) const;
  std::vector<std::pair<std::string, std::string>> all_rules() const;  // (rule id, host id)
  void mark_entry_active(ForwardEntry& entry, std::uint16_t port);
  void mark_entry_error(ForwardEntry& entry, std::string message);
  void record_error_entry(const PortForward& rule, std::string message);
  rt::JoinHandle<void> spawn_telemetry_task(std::shared_ptr<ForwardEntry> entry);

  // --- rule locks
  std::shared_ptr<rt::AsyncMutex> rule_lock_for(const std::string& rule_id);
  void prune_rule_lock(const std::string& rule_id);
  void prune_unused_rule_locks();

  // --- start and stop (manager.cpp)
  rt::awaitable<std::optional<PortForwardRuntimeStatus>> start_internal(PortForward rule,
                                                                        std::vector<protocol::Host> chain,
                                                                        bool skip_if_running);
  rt::awaitable<PortForwardRuntimeStatus> stop(std::string rule_id, std::optional<std::string> host_hint);
  rt::awaitable<std::optional<std::string>> teardown_existing_rule_locked(const std::string& rule_id,
                                                                          bool emit_stopped);
  rt::awaitable<void> stop_all();

  // --- host transports (transport.cpp)
  std::shared_ptr<HostTransportSlot> attach_rule_to_transport_slot(const std::string& host_id,
                                                                   const std::string& rule_id,
                                                                   const std::vector<protocol::Host>& chain);
  rt::awaitable<void> release_rule_from_host(std::shared_ptr<HostTransportSlot> slot, std::string rule_id);
  std::shared_ptr<HostTransportSlot> slot(const std::string& host_id) const;
  std::vector<std::string> active_host_ids_referencing(const std::string& host_id) const;
  void update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain);
  // Connects the slot unless it is connected; `cancel` gives up the wait.
  rt::awaitable<std::shared_ptr<LiveHostTransport>> ensure_host_connected(std::shared_ptr<HostTransportSlot> slot,
                                                                          rt::CancellationToken cancel);
  void handle_host_transport_disconnected(const std::string& host_id, std::uint64_t generation,
                                          std::optional<std::string> reason);
  rt::awaitable<std::size_t> probe_all();
  std::vector<std::shared_ptr<HostTransportSlot>> take_all_slots();

 private:
  std::atomic<std::uint64_t> generation_{1};
  mutable std::mutex entries_mu_;
  std::map<std::string, std::shared_ptr<ForwardEntry>> entries_;
  mutable std::mutex slots_mu_;
  std::map<std::string, std::shared_ptr<HostTransportSlot>> host_transports_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>> rule_locks_;
};

// --- free functions of the module ---

rt::awaitable<std::shared_ptr<LiveHostTransport>> wait_for_live_transport(std::shared_ptr<HostTransportSlot> slot,
                                                                          rt::CancellationToken cancel,
                                                                          rt::Clock::duration longest);
rt::awaitable<void> probe_or_disconnect_live(std::weak_ptr<ForwardCore> core, std::string host_id,
                                             std::shared_ptr<LiveHostTransport> live);
rt::awaitable<void> disconnect_live_transport(std::shared_ptr<LiveHostTransport> live, std::string reason);

// Listeners (listeners.cpp).
struct ListenerSet {
  ListenerSet() = default;
  ListenerSet(ListenerSet&& o) noexcept : fds(std::exchange(o.fds, {})), port(o.port), wildcard(o.wildcard) {}
  ListenerSet& operator=(ListenerSet&& o) noexcept;
  ~ListenerSet();
  // Gives the fds up, for an accept loop to adopt.
  std::vector<int> release() { return std::exchange(fds, {}); }

  std::vector<int> fds;  // listening, non-blocking; IPv4 loopback first for "localhost"
  std::uint16_t port = 0;
  bool wildcard = false;  // reachable from the network
};
// Throws SshException: InvalidConfig for a bad address, ConnectFailed
// "Failed to bind local address <address>: <error>".
ListenerSet bind_local_listeners(std::string_view bind_addr, std::uint16_t port);

// Accept loops (accept.cpp): one task per rule that serves every listener of the set.
rt::JoinHandle<void> spawn_local_accept_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                             std::shared_ptr<HostTransportSlot> slot,
                                             std::shared_ptr<ForwardEntry> entry, std::string target_host,
                                             std::uint16_t target_port);
rt::JoinHandle<void> spawn_dynamic_socks5_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                               std::shared_ptr<HostTransportSlot> slot,
                                               std::shared_ptr<ForwardEntry> entry);
rt::JoinHandle<void> spawn_brisle_local_accept_loop(std::shared_ptr<ForwardCore> core, ListenerSet listeners,
                                                    protocol::Host host, std::shared_ptr<ForwardEntry> entry,
                                                    std::string target_host, std::uint16_t target_port);

// Relays wholly on a hop thread (hop_relays.cpp).
struct DirectTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string originator;  // the client's address and port, as the server is told
  std::uint16_t originator_port = 0;
  bool socks = false;  // the client waits for a SOCKS5 reply: success before the data, or the failure
  // The SOCKS5 greeting and request are still to be read from the client (on the hop), and name
  // the host and port.
  bool read_socks_request = false;
};
// Opens a direct-tcpip channel to `target` on `live` and relays `client` (taken over) through it,
// all on the transport's hop thread. A failed or timed-out open closes the client (after the
// SOCKS5 failure reply) and goes to the loss handling as a runtime task; a stopped rule ends both
// the open and the relay.
void relay_direct_on_hop(const std::shared_ptr<ForwardCore>& core, const std::string& host_id,
                         const std::shared_ptr<LiveHostTransport>& live, std::shared_ptr<ForwardEntry> entry,
                         OwnedFd client, DirectTarget target, Permit permit);
// Lends a local or dynamic rule's listener to the hop of `live`, which then accepts its clients
// itself (admitted by the rule's permits; `limit_text` is the warning of a refusal) and opens
// and relays each as relay_direct_on_hop does, with `target` for each (a dynamic rule's names
// nothing yet, and reads the SOCKS5 request). The listener comes back through `back` when the
// hop finds the transport ended or the rule stopped at its next client, when an accept fails for
// another reason than no client waiting, when the hop ends, or when the returned function
// (callable from any thread) asks for it.
std::function<void()> lend_listener_to_hop(const std::shared_ptr<ForwardCore>& core, const std::string& host_id,
                                           const std::shared_ptr<LiveHostTransport>& live,
                                           std::shared_ptr<ForwardEntry> entry, OwnedFd listener, DirectTarget target,
                                           std::string limit_text, rt::oneshot::Sender<OwnedFd> back);
// On `conn`'s hop thread: pumps the open `channel` to `socket` (both taken over), counted for the
// rule and registered with its hop pumps until it ends. `preamble` goes to the socket first.
void relay_channel_on_hop(HopConnection& conn, const std::weak_ptr<HopConnection>& weak_conn,
                          const std::shared_ptr<rt::TaskSet>& background, const std::shared_ptr<ForwardEntry>& entry,
                          StatusSender status, Permit permit, ssh_channel channel, OwnedFd socket,
                          std::string preamble = {});

// The forwarded-channel handler of a host's connections (remote.cpp).
void install_remote_forward_handler(const std::shared_ptr<ForwardCore>& core,
                                    const std::shared_ptr<HopConnection>& conn, std::shared_ptr<RemoteRoutes> routes);

void close_fd(int fd) noexcept;

}  // namespace quarrin::ssh::tunnels
