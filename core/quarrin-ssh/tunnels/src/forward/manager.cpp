// Starting and stopping rules, one rule at a time behind its lock.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "forward/core.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "ssh_fail.hpp"

namespace quarrin::ssh::tunnels {
namespace {

constexpr auto kAcceptStopWait = std::chrono::milliseconds(250);
constexpr auto kCancelForwardLimit = std::chrono::milliseconds(400);

using detail::fail;

// A "tcpip-forward" request of a remote rule's start. It runs as a task of its own, so that a start
// that goes away while the server's reply is pending leaves the request to settle: the reply would
// otherwise come with nobody to take back the port it bound.
struct RemoteRequest {
  std::shared_ptr<LiveHostTransport> live;
  std::string address;
  std::uint16_t port = 0;
  rt::JoinHandle<std::optional<ForwardRequest>> task;  // nullopt: no reply within the limit
};

rt::awaitable<std::optional<ForwardRequest>> ask_remote_forward(std::shared_ptr<HopConnection> conn,
                                                                std::string address, std::uint16_t port,
                                                                std::chrono::milliseconds limit) {
  try {
    co_return co_await rt::timeout(limit, request_remote_forward(std::move(conn), std::move(address), port));
  } catch (const SshException& e) {
    co_return ForwardRequest{ForwardRequest::Kind::Failed, 0, e.error().to_string()};
  }
}

// Waits for the request's reply and cancels the forward when the server bound it.
rt::awaitable<void> withdraw_remote_forward(RemoteRequest request) {
  rt::JoinResult<std::optional<ForwardRequest>> settled = co_await request.task.join();
  if (!settled || !*settled || (*settled)->kind != ForwardRequest::Kind::Bound) co_return;
  const std::uint16_t bound = (*settled)->port != 0 ? (*settled)->port : request.port;
  (void)co_await rt::timeout(kCancelForwardLimit,
                             cancel_remote_forward(request.live->handle(), request.address, bound));
}

// Undoes a start whose task was dropped while it waited (the caller went away): the entry goes,
// and the rule leaves its host's slot. A remote rule's guard stays armed until the server's reply
// to its request settled: it then holds the request and the rule's lock, and the rollback takes
// back a bound port before the rule may start again.
class StartRollbackGuard {
 public:
  StartRollbackGuard(std::shared_ptr<ForwardCore> core, std::shared_ptr<ForwardEntry> entry,
                     std::shared_ptr<HostTransportSlot> slot)
      : core_(std::move(core)), entry_(std::move(entry)), slot_(std::move(slot)) {}
  StartRollbackGuard(const StartRollbackGuard&) = delete;
  StartRollbackGuard& operator=(const StartRollbackGuard&) = delete;
  ~StartRollbackGuard() {
    if (!armed_) return;
    entry_->mark_stopped();
    entry_->cancel.cancel();
    entry_->abort_tasks();
    const bool removed = core_->remove_entry_if_gen(entry_->rule.id, entry_->generation);
    {
      std::unique_lock routes(slot_->remote_routes->mu);
      auto it = slot_->remote_routes->routes.find(entry_->rule.id);
      if (it != slot_->remote_routes->routes.end() && it->second.entry == entry_)
        slot_->remote_routes->routes.erase(it);
    }
    auto release = [](std::shared_ptr<ForwardCore> core, std::shared_ptr<HostTransportSlot> slot, std::string rule_id,
                      std::string host_id, bool removed, std::optional<RemoteRequest> request,
                      std::shared_ptr<rt::AsyncMutex> lock, rt::AsyncMutex::Guard locked) -> rt::awaitable<void> {
      if (request) co_await withdraw_remote_forward(std::move(*request));
      co_await core->release_rule_from_host(std::move(slot), rule_id);
      if (removed) core->emit(PortForwardRuntimeStatus::stopped(rule_id, host_id));
      locked.unlock();
      lock.reset();
    };
    core_->background
        ->spawn(release(core_, slot_, entry_->rule.id, entry_->rule.host_id, removed, std::move(request_),
                        std::move(lock_), std::move(locked_)))
        .detach();
  }
  void disarm() { armed_ = false; }
  // Arms the guard again for a remote rule's request, taking over the rule's lock.
  void arm_for(RemoteRequest request, std::shared_ptr<rt::AsyncMutex> lock, rt::AsyncMutex::Guard locked) {
    request_ = std::move(request);
    lock_ = std::move(lock);
    locked_ = std::move(locked);
    armed_ = true;
  }
  RemoteRequest& request() { return *request_; }
  // The start settled the request itself: the guard is off, and the rule's lock stays held
  // until the start ends.
  RemoteRequest take_request() {
    armed_ = false;
    return std::move(*std::exchange(request_, std::nullopt));
  }

 private:
  std::shared_ptr<ForwardCore> core_;
  std::shared_ptr<ForwardEntry> entry_;
  std::shared_ptr<HostTransportSlot> slot_;
  std::optional<RemoteRequest> request_;
  std::shared_ptr<rt::AsyncMutex> lock_;
  rt::AsyncMutex::Guard locked_;
  bool armed_ = true;
};

std::string forward_where(const std::string& address, std::uint16_t port) {
  return fmt::format("{}:{}", address, port);
}

}  // namespace

rt::awaitable<std::optional<PortForwardRuntimeStatus>> ForwardCore::start_internal(PortForward rule,
                                                                                   std::vector<protocol::Host> chain,
                                                                                   bool skip_if_running) {
  if (auto why = wire::validate_port_forward(rule, chain)) fail(SshError::invalid_config(*why));
  if (!skip_if_running) cancel_current_entry_immediately(rule.id);
  std::shared_ptr<rt::AsyncMutex> rule_lock = rule_lock_for(rule.id);
  rt::AsyncMutex::Guard locked = co_await rule_lock->lock();
  if (skip_if_running && is_running(rule.id)) co_return std::nullopt;
  co_await teardown_existing_rule_locked(rule.id, false);

  std::optional<ListenerSet> listeners;
  if (rule.kind != protocol::PortForwardKind::Remote) {
    try {
      listeners.emplace(bind_local_listeners(rule.bind_addr, rule.bind_port));
    } catch (const SshException& e) {
      record_error_entry(rule, e.error().to_string());
      throw;
    }
    if (listeners->wildcard) {
      forward_log()->warn("port forward listens on every network interface rule_id={} bind_addr={} port={}", rule.id,
                          rule.bind_addr, listeners->port);
    }
  }
  const std::uint64_t generation = next_generation();
  auto entry =
      std::make_shared<ForwardEntry>(generation, rule, listeners ? std::optional(listeners->port) : std::nullopt);
  put_entry(entry);
  const std::string& id = rule.id;

  // A start that lost its entry to a newer start or a stop: only its own entry goes.
  auto abandon = [&](std::shared_ptr<HostTransportSlot> slot) -> rt::awaitable<void> {
    listeners.reset();
    entry->mark_stopped();
    const bool removed = remove_entry_if_gen(id, generation);
    if (slot) co_await release_rule_from_host(std::move(slot), id);
    if (removed) emit(PortForwardRuntimeStatus::stopped(id, rule.host_id));
  };

  if (chain.size() == 1 && chain.front().protocol == protocol::HostProtocol::Brisle) {
    const protocol::Host& host = chain.front();
    if (!connector) {
      listeners.reset();
      SshError e = SshError::proxy_failed("Brisle P2P stream connector is unavailable");
      mark_entry_error(*entry, e.to_string());
      fail(std::move(e));
    }
    emit_entry(*entry);
    std::optional<SshError> failure;
    try {
      auto warming = rt::timeout(config.connect_timeout, connector->warm_host_session(host, entry->cancel));
      std::optional<bool> warmed = co_await rt::run_until_cancelled(entry->cancel, std::move(warming));
      if (!warmed) {
        failure = SshError::cancelled(fmt::format("Port forward '{}' start cancelled", id));
      } else if (!*warmed) {
        failure = SshError::timeout(fmt::format("Brisle session dial timed out for '{}'", host.name));
      }
    } catch (const SshException& e) {
      failure = e.error();
    }
    if (failure) {
      if (entry->cancel.is_cancelled() || failure->kind() == SshError::Kind::Cancelled) {
        co_await abandon(nullptr);
        fail(SshError::cancelled(fmt::format("Port forward '{}' start cancelled", id)));
      }
      listeners.reset();
      mark_entry_error(*entry, failure->to_string());
      fail(std::move(*failure));
    }
    if (entry->cancel.is_cancelled() || !is_entry_current(id, generation)) {
      co_await abandon(nullptr);
      fail(SshError::cancelled(fmt::format("Port forward '{}' cancelled", id)));
    }
    const std::uint16_t port = listeners->port;
    auto accept = spawn_brisle_local_accept_loop(shared_from_this(), std::move(*listeners), host, entry,
                                                 rule.target_host.value_or(""), rule.target_port.value_or(0));
    entry->set_tasks(std::move(accept), spawn_telemetry_task(entry));
    mark_entry_active(*entry, port);
    co_return entry->snapshot();
  }

  auto slot = attach_rule_to_transport_slot(rule.host_id, id, chain);
  StartRollbackGuard rollback(shared_from_this(), entry, slot);
  emit_entry(*entry);
  std::shared_ptr<LiveHostTransport> live;
  std::optional<SshError> failure;
  try {
    live = co_await ensure_host_connected(slot, entry->cancel);
  } catch (const SshException& e) {
    failure = e.error();
  }
  rollback.disarm();
  if (failure) {
    if (entry->cancel.is_cancelled() || failure->kind() == SshError::Kind::Cancelled) {
      co_await abandon(slot);
      fail(SshError::cancelled(fmt::format("Port forward '{}' start cancelled", id)));
    }
    listeners.reset();
    mark_entry_error(*entry, failure->to_string());
    co_await release_rule_from_host(slot, id);
    fail(std::move(*failure));
  }
  if (entry->cancel.is_cancelled() || !is_entry_current(id, generation)) {
    co_await abandon(slot);
    fail(SshError::cancelled(fmt::format("Port forward '{}' cancelled", id)));
  }

  if (rule.kind != protocol::PortForwardKind::Remote) {
    const std::uint16_t port = listeners->port;
    auto accept = rule.kind == protocol::PortForwardKind::Dynamic
                      ? spawn_dynamic_socks5_loop(shared_from_this(), std::move(*listeners), slot, entry)
                      : spawn_local_accept_loop(shared_from_this(), std::move(*listeners), slot, entry,
                                                *rule.target_host, *rule.target_port);
    entry->set_tasks(std::move(accept), spawn_telemetry_task(entry));
    mark_entry_active(*entry, port);
    co_return entry->snapshot();
  }

  // Remote: the route first, so a channel the server opens as soon as it listens finds it.
  const std::string address = wire::normalize_remote_bind_addr(rule.bind_addr);
  {
    std::unique_lock routes(slot->remote_routes->mu);
    slot->remote_routes->routes[id] =
        RemoteRouteEntry{id, address, rule.bind_port, *rule.target_host, *rule.target_port, entry};
  }
  rollback.arm_for(RemoteRequest{live, address, rule.bind_port,
                                 background->spawn(ask_remote_forward(live->handle(), address, rule.bind_port,
                                                                      config.channel_open_timeout))},
                   rule_lock, std::move(locked));
  std::optional<rt::JoinResult<std::optional<ForwardRequest>>> raced =
      co_await rt::run_until_cancelled(entry->cancel, rollback.request().task.join());
  RemoteRequest request = rollback.take_request();
  const bool cancelled = !raced;
  std::optional<ForwardRequest> answer;
  if (raced && *raced) answer = std::move(**raced);
  if (cancelled) {
    // A stop or a newer start came first: the request may still bind the port on the server.
    co_await withdraw_remote_forward(std::move(request));
  }
  const std::string where = forward_where(address, rule.bind_port);
  if (answer && answer->kind == ForwardRequest::Kind::Bound) {
    const std::uint16_t bound = answer->port != 0 ? answer->port : rule.bind_port;
    if (entry->cancel.is_cancelled() || !is_entry_current(id, generation)) {
      (void)co_await rt::timeout(kCancelForwardLimit, cancel_remote_forward(live->handle(), address, bound));
      co_await abandon(slot);
      fail(SshError::cancelled(fmt::format("Remote port forward '{}' cancelled", id)));
    }
    {
      std::unique_lock routes(slot->remote_routes->mu);
      auto it = slot->remote_routes->routes.find(id);
      if (it != slot->remote_routes->routes.end()) it->second.bind_port = bound;
    }
    entry->set_tasks(std::nullopt, spawn_telemetry_task(entry));
    mark_entry_active(*entry, bound);
    co_return entry->snapshot();
  }
  {
    std::unique_lock routes(slot->remote_routes->mu);
    slot->remote_routes->routes.erase(id);
  }
  SshError error =
      cancelled || entry->cancel.is_cancelled()
          ? SshError::cancelled(fmt::format("Remote port forward '{}' cancelled", id))
      : !answer ? SshError::timeout(fmt::format("Remote tcpip-forward timed out on {}", where))
      : answer->kind == ForwardRequest::Kind::Rejected
          ? SshError::connect_failed(
                fmt::format("Remote SSH server denied forwarding on {} (check AllowTcpForwarding / GatewayPorts in "
                            "sshd_config)",
                            where))
          : SshError::connect_failed(fmt::format("Remote tcpip-forward failed on {}: {}", where, answer->error));
  if (error.kind() != SshError::Kind::Cancelled && !entry->cancel.is_cancelled()) {
    mark_entry_error(*entry, error.to_string());
    co_await release_rule_from_host(slot, id);
  } else {
    co_await abandon(slot);
  }
  fail(std::move(error));
}

rt::awaitable<std::optional<std::string>> ForwardCore::teardown_existing_rule_locked(const std::string& rule_id,
                                                                                     bool emit_stopped) {
  std::shared_ptr<ForwardEntry> entry = take_entry(rule_id);
  if (!entry) co_return std::nullopt;
  const std::string host_id = entry->rule.host_id;
  entry->mark_stopped();
  entry->cancel.cancel();
  rt::JoinHandle<void> accept = entry->take_accept_task();
  if (accept.valid()) (void)co_await accept.join_for(kAcceptStopWait);
  entry->abort_tasks();
  if (auto s = slot(host_id)) {
    std::optional<RemoteRouteEntry> route;
    {
      std::unique_lock routes(s->remote_routes->mu);
      auto it = s->remote_routes->routes.find(rule_id);
      if (it != s->remote_routes->routes.end()) {
        route = std::move(it->second);
        s->remote_routes->routes.erase(it);
      }
    }
    if (route) {
      if (auto live = s->current_live())
        (void)co_await rt::timeout(kCancelForwardLimit,
                                   cancel_remote_forward(live->handle(), route->bind_address, route->bind_port));
    }
    co_await release_rule_from_host(std::move(s), rule_id);
  }
  if (emit_stopped) emit(PortForwardRuntimeStatus::stopped(rule_id, host_id));
  co_return host_id;
}

rt::awaitable<PortForwardRuntimeStatus> ForwardCore::stop(std::string rule_id, std::optional<std::string> host_hint) {
  cancel_current_entry_immediately(rule_id);
  std::optional<std::string> host;
  {
    std::shared_ptr<rt::AsyncMutex> rule_lock = rule_lock_for(rule_id);
    rt::AsyncMutex::Guard locked = co_await rule_lock->lock();
    host = co_await teardown_existing_rule_locked(rule_id, true);
  }
  prune_rule_lock(rule_id);
  co_return PortForwardRuntimeStatus::stopped(rule_id, host ? *host : host_hint.value_or(""));
}

rt::awaitable<void> ForwardCore::stop_all() {
  std::vector<rt::JoinHandle<PortForwardRuntimeStatus>> stops;
  for (auto& [rule_id, host_id] : all_rules()) stops.push_back(rt::spawn(ex, stop(rule_id, host_id)));
  for (auto& s : stops) (void)co_await s.join();
  std::vector<rt::JoinHandle<void>> closes;
  for (const auto& s : take_all_slots()) {
    s->cancel_reconnect();
    if (auto live = s->exchange_live(nullptr))
      closes.push_back(rt::spawn(ex, disconnect_live_transport(std::move(live), "daemon shutdown")));
  }
  for (auto& c : closes) (void)co_await c.join();
  // Every rule and transport is cancelled by now, so what is left ends shortly.
  while (!background->empty()) co_await background->join_all();
  prune_unused_rule_locks();
}

}  // namespace quarrin::ssh::tunnels

// --- The public face ------------------------------------------------------------------------------

namespace quarrin::ssh {

using tunnels::ForwardCore;
using protocol::PortForwardRuntimeStatus;

PortForwardManager::PortForwardManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credentials,
                                       std::shared_ptr<HostKeyVerifier> verifier, PortForwardConfig config,
                                       std::shared_ptr<CustomStreamConnector> connector)
    : core_(std::make_shared<ForwardCore>(std::move(executor), std::move(credentials), std::move(verifier), config,
                                          std::move(connector))) {}

PortForwardManager::~PortForwardManager() = default;

rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> PortForwardManager::subscribe() {
  return core_->status_tx.subscribe();
}

std::vector<protocol::PortForwardRuntimeStatus> PortForwardManager::list_statuses(
    std::optional<std::string> host_id) const {
  return core_->list_statuses(host_id);
}

bool PortForwardManager::has_entry(const std::string& rule_id) const { return core_->has_entry(rule_id); }
bool PortForwardManager::is_running(const std::string& rule_id) const { return core_->is_running(rule_id); }

rt::awaitable<protocol::PortForwardRuntimeStatus> PortForwardManager::start(protocol::PortForward rule,
                                                                            std::vector<protocol::Host> chain) {
  auto status = co_await core_->start_internal(std::move(rule), std::move(chain), false);
  co_return std::move(*status);
}

rt::awaitable<std::optional<protocol::PortForwardRuntimeStatus>> PortForwardManager::start_if_stopped(
    protocol::PortForward rule, std::vector<protocol::Host> chain) {
  co_return co_await core_->start_internal(std::move(rule), std::move(chain), true);
}

rt::awaitable<protocol::PortForwardRuntimeStatus> PortForwardManager::stop(std::string rule_id,
                                                                           std::optional<std::string> host_hint) {
  co_return co_await core_->stop(std::move(rule_id), std::move(host_hint));
}

rt::awaitable<void> PortForwardManager::stop_for_host(std::string host_id) {
  std::vector<rt::JoinHandle<PortForwardRuntimeStatus>> stops;
  for (auto& [rule_id, rule_host] : core_->all_rules()) {
    if (rule_host == host_id) stops.push_back(rt::spawn(core_->ex, core_->stop(rule_id, host_id)));
  }
  for (auto& s : stops) {
    try {
      (void)co_await s.join();
    } catch (const std::exception&) {
    }
  }
}

rt::awaitable<void> PortForwardManager::stop_all() { co_await core_->stop_all(); }

std::vector<std::string> PortForwardManager::active_host_ids_referencing(const std::string& host_id) const {
  return core_->active_host_ids_referencing(host_id);
}

void PortForwardManager::update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) {
  core_->update_host_jump_chain(host_id, std::move(chain));
}

rt::awaitable<std::size_t> PortForwardManager::probe_all() { co_return co_await core_->probe_all(); }

}  // namespace quarrin::ssh
