// Shared host transports: joining and leaving a host's slot, connecting its chain, watching it,
// losing it and reconnecting it, and probing it.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "forward/core.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {

// --- The slot ------------------------------------------------------------------------------------------

std::vector<protocol::Host> HostTransportSlot::jump_chain() const {
  // Returns a copy made under the lock, so callers can walk the chain or suspend while another
  // thread sets a new one.
  std::lock_guard lock(chain_mu_);
  return jump_chain_;
}

void HostTransportSlot::set_jump_chain(std::vector<protocol::Host> chain) {
  std::lock_guard lock(chain_mu_);
  jump_chain_ = std::move(chain);
}

// A transport can still sit in the slot after it stopped being usable, until the loss handling
// takes it out. Callers here see null for it, just as for an empty slot.
std::shared_ptr<LiveHostTransport> HostTransportSlot::current_live() const {
  std::shared_lock lock(live_mu_);
  return live_ && live_->usable() ? live_ : nullptr;
}

// Returns the transport even when it is no longer usable. probe_all needs this to tell an empty
// slot from one holding a dead transport whose loss still has to be handled.
std::shared_ptr<LiveHostTransport> HostTransportSlot::raw_live() const {
  std::shared_lock lock(live_mu_);
  return live_;
}

// The displaced transport goes to the caller, who has to disconnect it; the swap itself closes
// nothing.
std::shared_ptr<LiveHostTransport> HostTransportSlot::exchange_live(std::shared_ptr<LiveHostTransport> t) {
  std::unique_lock lock(live_mu_);
  return std::exchange(live_, std::move(t));
}

// The generation lets one loss be handled once. If the monitor and a probe both report generation
// 7, the first takes the transport and the second gets null; if generation 8 is installed by then,
// a late report about 7 leaves it in place.
std::shared_ptr<LiveHostTransport> HostTransportSlot::take_live_if(std::uint64_t generation) {
  std::unique_lock lock(live_mu_);
  if (!live_ || live_->generation != generation) return nullptr;
  return std::exchange(live_, nullptr);
}

void HostTransportSlot::cancel_reconnect() {
  std::optional<rt::CancellationToken> token;
  {
    std::lock_guard lock(reconnect_mu_);
    token = std::exchange(reconnect_cancel_, std::nullopt);
  }
  // Cancelled after reconnect_mu_ is released, so whatever the cancellation sets off does not run
  // under that lock.
  if (token) token->cancel();
}

// Swaps in a new token and cancels the one before it, so an earlier reconnect loop of the slot
// stops when a newer one is started. The stored copy and the returned one stand for the same
// signal: cancel_reconnect acts on the stored one to stop the loop that holds the other.
rt::CancellationToken HostTransportSlot::replace_reconnect() {
  rt::CancellationToken fresh;
  std::optional<rt::CancellationToken> previous;
  {
    std::lock_guard lock(reconnect_mu_);
    previous = std::exchange(reconnect_cancel_, fresh);
  }
  if (previous) previous->cancel();
  return fresh;
}

// --- Joining and leaving ------------------------------------------------------------------------------------

std::shared_ptr<HostTransportSlot> ForwardCore::attach_rule_to_transport_slot(
    const std::string& host_id, const std::string& rule_id, const std::vector<protocol::Host>& chain) {
  // Held until the rule id is inserted. release_rule_from_host checks for emptiness and erases the
  // slot under the same lock, so a rule cannot join a slot between those two steps.
  std::lock_guard lock(slots_mu_);
  auto& slot = host_transports_[host_id];
  if (!slot) {
    slot = std::make_shared<HostTransportSlot>(host_id);
    slot->set_jump_chain(chain);
  } else if (!chain.empty()) {
    // An empty chain leaves the known one in place. A new slot takes even an empty chain, and
    // connecting it then fails with invalid_config until a chain is set.
    slot->set_jump_chain(chain);
  }
  // Lock order is slots_mu_ first, then rules_mu, the same as in release_rule_from_host; taking
  // them the other way round could deadlock.
  std::lock_guard rules(slot->rules_mu);
  slot->rule_ids.insert(rule_id);
  return slot;
}

// Removes one rule from its host and, if it was the last, retires the slot: out of the map,
// reconnecting cancelled, transport disconnected. Emptiness is tested twice because the wait for
// connect_lock lets other rules join.
rt::awaitable<void> ForwardCore::release_rule_from_host(std::shared_ptr<HostTransportSlot> slot, std::string rule_id) {
  {
    // The route goes first, so a channel the server opens from here on is no longer matched to
    // this rule while the rest of the release runs.
    std::unique_lock routes(slot->remote_routes->mu);
    slot->remote_routes->routes.erase(rule_id);
  }
  {
    std::lock_guard rules(slot->rules_mu);
    slot->rule_ids.erase(rule_id);
    // Other rules still use the host, so its transport stays up.
    if (!slot->rule_ids.empty()) co_return;
  }
  // A connect of the slot in progress finishes first.
  rt::AsyncMutex::Guard connecting = co_await slot->connect_lock.lock();
  bool empty = false;
  {
    std::lock_guard lock(slots_mu_);
    std::lock_guard rules(slot->rules_mu);
    empty = slot->rule_ids.empty();
    // A rule that joined meanwhile keeps the slot; a slot already replaced is left alone.
    auto it = host_transports_.find(slot->host_id);
    // The pointer is compared as well as the key: the map may already hold a newer slot for the
    // same host, and erasing that would cut off its rules.
    if (empty && it != host_transports_.end() && it->second == slot) host_transports_.erase(it);
  }
  if (empty) {
    // Reconnecting is stopped before the transport is taken. The map locks are free again here, so
    // a rule that attaches during the goodbye gets a new slot with its own connect_lock and does
    // not wait for this one.
    slot->cancel_reconnect();
    if (auto live = slot->exchange_live(nullptr))
      co_await disconnect_live_transport(std::move(live), "no active port forwards");
  }
}

std::shared_ptr<HostTransportSlot> ForwardCore::slot(const std::string& host_id) const {
  std::lock_guard lock(slots_mu_);
  auto it = host_transports_.find(host_id);
  return it == host_transports_.end() ? nullptr : it->second;
}

// Finds the hosts whose connection depends on the given one, as target or as a hop. If host B is
// reached through A, asking for A returns B's slot, and A's own if it has one.
std::vector<std::string> ForwardCore::active_host_ids_referencing(const std::string& host_id) const {
  std::vector<std::string> out;
  std::lock_guard lock(slots_mu_);
  for (const auto& [id, slot] : host_transports_) {
    const auto chain = slot->jump_chain();
    const bool uses =
        id == host_id || std::any_of(chain.begin(), chain.end(), [&](const auto& h) { return h.id == host_id; });
    if (uses) out.push_back(id);
  }
  return out;
}

void ForwardCore::update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) {
  // An empty chain is ignored, so the last known one remains. A new chain takes effect at the next
  // connect; the live transport is not touched.
  if (chain.empty()) return;
  std::lock_guard lock(slots_mu_);
  auto it = host_transports_.find(host_id);
  if (it != host_transports_.end()) it->second->set_jump_chain(std::move(chain));
}

// Hands the slots over with their transports still live; disconnecting them is up to the caller.
// The moved-from pointers are cleared before the lock is released, so no lookup meets a null slot.
std::vector<std::shared_ptr<HostTransportSlot>> ForwardCore::take_all_slots() {
  std::vector<std::shared_ptr<HostTransportSlot>> out;
  std::lock_guard lock(slots_mu_);
  for (auto& [id, slot] : host_transports_) out.push_back(std::move(slot));
  host_transports_.clear();
  return out;
}

// --- Connecting -------------------------------------------------------------------------------------------------

namespace {

struct HopEnd {
  bool target = false;
  // Two levels give three cases: no outer value, an outer value without text (a notice came but
  // carried no error), and an outer value with the text to show.
  std::optional<std::optional<std::string>> reason;  // nullopt: the notifier went without a word
};

// The first hop of the chain to end decides the reason of the loss.
rt::awaitable<void> watch_transport(std::weak_ptr<ForwardCore> core, std::string host_id, std::uint64_t generation,
                                    DisconnectNotice target, std::vector<JumpHop> jumps) {
  auto ex = co_await boost::asio::this_coro::executor;
  struct Shared {
    std::mutex mu;
    std::vector<HopEnd> ends;
    rt::Notify changed;
  };
  // Shared ownership keeps the list and the notifier alive for the waiter tasks as well as for
  // this coroutine.
  auto shared = std::make_shared<Shared>();
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. Captures would belong to the lambda object instead, and a suspended coroutine must not
  // outlive that.
  auto wait_one = [](std::shared_ptr<Shared> s, DisconnectNotice notice, bool is_target) -> rt::awaitable<void> {
    // Not awaited inside a braced initialiser: GCC 12 destroys such temporaries twice.
    auto got = co_await notice.recv();
    HopEnd end;
    end.target = is_target;
    // The forward's words are the window's.
    if (got) {
      end.reason.emplace();
      if (*got) *end.reason = (*got)->shown();
    }
    {
      std::lock_guard lock(s->mu);
      s->ends.push_back(std::move(end));
    }
    // Signalled after the end is in the list, so the loop that wakes finds it there.
    s->changed.notify_one();
  };
  std::vector<rt::ScopedTask<void>> watchers;
  watchers.push_back(rt::spawn_scoped(ex, wait_one(shared, std::move(target), true)));
  for (auto& hop : jumps) watchers.push_back(rt::spawn_scoped(ex, wait_one(shared, std::move(hop.disconnect), false)));

  std::optional<std::string> reason;
  // `seen` carries over between wake-ups, so an end is judged once and several that arrived
  // together are handled in one pass.
  for (std::size_t seen = 0; !reason;) {
    co_await shared->changed.notified();
    std::lock_guard lock(shared->mu);
    for (; seen < shared->ends.size() && !reason; ++seen) {
      const HopEnd& end = shared->ends[seen];
      // Text from either kind of hop settles the reason. Without text, the target's end gives a
      // general reason, while a jump hop's end is passed over: if a jump goes silently and the
      // target then ends with an error, the target's error is reported.
      if (end.reason && *end.reason) {
        reason = **end.reason;
      } else if (end.target) {
        reason = "SSH tunnel transport closed unexpectedly";
      }
    }
    if (!reason && seen == watchers.size()) reason = "SSH tunnel transport disconnected";
  }
  // This has to stay the last step: the handler starts a disconnect that aborts this very task.
  // The weak pointer keeps the watcher from holding the core alive.
  if (auto c = core.lock()) c->handle_host_transport_disconnected(host_id, generation, std::move(reason));
}

}  // namespace

// Returns a usable transport or throws SshException; null is not a result. Callers for the same
// slot queue on connect_lock, so one of them connects and the others pick up its transport.
rt::awaitable<std::shared_ptr<LiveHostTransport>> ForwardCore::ensure_host_connected(
    std::shared_ptr<HostTransportSlot> slot, rt::CancellationToken cancel) {
  if (auto live = slot->current_live()) co_return live;
  std::optional<rt::AsyncMutex::Guard> connecting = co_await rt::run_until_cancelled(cancel, slot->connect_lock.lock());
  if (!connecting || cancel.is_cancelled()) throw SshException(SshError::cancelled("SSH tunnel connect cancelled"));
  // Checked again because another caller may have connected while this one waited for the lock.
  if (auto live = slot->current_live()) co_return live;
  std::vector<protocol::Host> chain = slot->jump_chain();
  if (chain.empty())
    throw SshException(SshError::invalid_config(fmt::format("missing jump chain for tunnel host '{}'", slot->host_id)));

  ConnectOptions options = ConnectOptions::from_timeout(config.connect_timeout);
  options.cancel = cancel;
  options.stream_connector = connector;
  EstablishedConnection established =
      co_await connect_jump_chain_with_options(std::move(chain), std::move(options), credentials, verifier, 0);
  // The handler is given the slot's own route table, which outlives a single transport. Rules
  // added later are found without installing it again, and a reconnected transport serves the same
  // routes.
  install_remote_forward_handler(shared_from_this(), established.target, slot->remote_routes);
  // Forwarded connections are short exchanges with a server that keeps Nagle's algorithm on for
  // them: each would otherwise wait now and then on a delayed acknowledgement of ours.
  for (const auto& conn : established.jump_connections)
    conn->hop().post([h = &conn->hop()] { h->acknowledge_at_once(); });
  established.target->hop().post([h = &established.target->hop()] { h->acknowledge_at_once(); });

  auto live = std::make_shared<LiveHostTransport>();
  // This number is how later loss reports name the transport; take_live_if compares it.
  live->generation = next_generation();
  // The notices and hops are moved out before `established` goes into the chain, since the monitor
  // owns and awaits them.
  DisconnectNotice target_notice = std::move(established.target_disconnect);
  std::vector<JumpHop> hops = std::move(established.jump_hops);
  live->chain = std::move(established);
  live->monitor_task = rt::spawn(ex, watch_transport(weak_from_this(), slot->host_id, live->generation,
                                                     std::move(target_notice), std::move(hops)));
  std::shared_ptr<LiveHostTransport> previous = slot->exchange_live(live);
  // Woken after the exchange, so a waiter that checks the slot finds the new transport.
  slot->live_changed.notify_waiters();
  // What is displaced here is a transport that was no longer usable. Its goodbye runs in the
  // background, so the caller does not wait for it.
  if (previous) background->spawn(disconnect_live_transport(std::move(previous), "superseded")).detach();
  co_return live;
}

rt::awaitable<void> disconnect_live_transport(std::shared_ptr<LiveHostTransport> live, std::string reason) {
  // The monitor stops first; otherwise the hops closing below would be reported as an unexpected
  // loss.
  live->monitor_task.abort();
  std::vector<std::shared_ptr<HopConnection>> jumps = live->chain.jump_connections;
  // The goodbye is bounded by a time limit, so a peer that no longer answers cannot hold up the
  // caller for good.
  auto goodbye = disconnect_hops(live->chain.target, std::move(jumps), std::move(reason));
  (void)co_await rt::timeout(kDisconnectLimit, std::move(goodbye));
}

// Waits for someone else to install a transport and does not connect by itself. Null means that
// the time ran out or the wait was cancelled.
rt::awaitable<std::shared_ptr<LiveHostTransport>> wait_for_live_transport(std::shared_ptr<HostTransportSlot> slot,
                                                                          rt::CancellationToken cancel,
                                                                          rt::Clock::duration longest) {
  if (auto live = slot->current_live()) co_return live;
  const auto deadline = rt::Clock::now() + longest;
  for (;;) {
    // Registered before the check, so an install in between is not missed.
    auto installed = slot->live_changed.notified();
    if (auto live = slot->current_live()) co_return live;
    // Worked out anew on each turn, so wake-ups do not extend the wait: with 5 seconds allowed and
    // a wake-up after 2 that left nothing usable, 3 seconds remain.
    const auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) co_return nullptr;
    std::optional<bool> woke = co_await rt::run_until_cancelled(cancel, rt::timeout(left, std::move(installed)));
    if (!woke || cancel.is_cancelled()) co_return nullptr;
    // On timeout one last look catches a transport installed just as the time ran out.
    if (!*woke) co_return slot->current_live();
  }
}

namespace {

// Whether the transport was found lost (and handed to the loss handling).
rt::awaitable<bool> probe_transport(std::weak_ptr<ForwardCore> weak, std::string host_id,
                                    std::shared_ptr<LiveHostTransport> live) {
  auto core = weak.lock();
  if (!core) co_return false;
  // A transport already known to be unusable is reported at once, without spending the probe limit
  // on a keepalive.
  if (!live->usable()) {
    core->handle_host_transport_disconnected(host_id, live->generation,
                                             "SSH tunnel transport closed during channel open");
    co_return true;
  }
  core.reset();  // not held across the wait
  // A missing answer within the limit counts as a loss. The transport may have been replaced
  // during this wait; the report carries the old generation, so the new one is not harmed.
  const bool alive = co_await keepalive_answered(live->handle(), kProbeLimit);
  if (alive) co_return false;
  if (auto c = weak.lock())
    c->handle_host_transport_disconnected(host_id, live->generation, "SSH tunnel transport became unresponsive");
  co_return true;
}

}  // namespace

rt::awaitable<void> probe_or_disconnect_live(std::weak_ptr<ForwardCore> core, std::string host_id,
                                             std::shared_ptr<LiveHostTransport> live) {
  (void)co_await probe_transport(std::move(core), std::move(host_id), std::move(live));
}

// Checks the slots and returns how many transports were found lost. Those already closed are
// handled directly, live ones are sent a keepalive, and slots without a transport have their
// reconnect wait cut short.
rt::awaitable<std::size_t> ForwardCore::probe_all() {
  std::vector<std::shared_ptr<HostTransportSlot>> slots;
  {
    // The slots are copied out because the loss handling below takes slots_mu_ again through
    // slot(), and the joins suspend.
    std::lock_guard lock(slots_mu_);
    for (const auto& [id, s] : host_transports_) slots.push_back(s);
  }
  std::size_t lost = 0;
  std::vector<rt::JoinHandle<bool>> probes;
  for (const auto& s : slots) {
    auto live = s->raw_live();
    if (!live) {
      s->reconnect_wake.notify_one();
    } else if (!live->usable()) {
      handle_host_transport_disconnected(s->host_id, live->generation, "SSH tunnel transport already closed");
      ++lost;
    } else {
      // The probes are started before the first one is joined, so they wait side by side and a
      // silent host does not delay the checks of the others.
      probes.push_back(rt::spawn(ex, probe_transport(weak_from_this(), s->host_id, std::move(live))));
    }
  }
  for (auto& p : probes) {
    // A probe that throws is not counted as lost and does not keep the remaining ones from being
    // joined.
    try {
      auto r = co_await p.join();
      if (r && *r) ++lost;
    } catch (const std::exception&) {
    }
  }
  co_return lost;
}

// --- Loss and reconnect -------------------------------------------------------------------------------------------

namespace {

// Errors that another attempt would meet again without a change to credentials, host key or
// settings. The reconnect loop gives up on the first of them.
bool non_transient(const SshError& e) {
  using K = SshError::Kind;
  return e.kind() == K::AuthFailed || e.kind() == K::KeychainUnavailable || e.kind() == K::HostKeyRejected ||
         e.kind() == K::InvalidConfig;
}

// A configured base below this would hammer a host that is down.
constexpr std::chrono::milliseconds kLeastReconnectDelay{100};

// Doubles the delay per attempt up to 10 seconds. With a base of 500 ms, attempts 1 to 6 wait 500,
// 1000, 2000, 4000, 8000 and 10000 ms. Attempts count from 1: a 0 would wrap in the subtraction
// and give the largest shift.
std::chrono::milliseconds backoff(std::chrono::milliseconds base, std::uint32_t attempt) {
  constexpr std::chrono::milliseconds kCap = std::chrono::seconds(10);
  const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 10);
  const std::int64_t factor = std::int64_t{1} << shift;
  // Compared by division before multiplying, so a very large base cannot overflow. For 500 ms at
  // attempt 6 the factor is 32 and 10000 / 32 is 312, so the cap is returned.
  return base > kCap / factor ? kCap : std::min(base * factor, kCap);
}

rt::awaitable<void> give_up_rules(std::shared_ptr<ForwardCore> core, std::shared_ptr<HostTransportSlot> slot,
                                  std::shared_ptr<ForwardEntry> entry, std::string message) {
  // The host is let go before the error is told: a caller that acts on the error (editing or
  // deleting the host) finds no forward still holding it.
  entry->cancel.cancel();
  entry->abort_tasks();
  co_await core->release_rule_from_host(slot, entry->rule.id);
  core->mark_entry_error(*entry, std::move(message));
}

// Brings the waiting rules back on a new transport. Remote rules must ask the new server
// connection for their listener again, since the old one ended with its connection; the other
// kinds are only marked active.
rt::awaitable<void> rebind_and_resume(std::shared_ptr<ForwardCore> core, std::shared_ptr<HostTransportSlot> slot,
                                      std::shared_ptr<LiveHostTransport> live) {
  std::set<std::string> ids;
  {
    std::lock_guard lock(slot->rules_mu);
    ids = slot->rule_ids;
  }
  for (const auto& entry : core->entries_of(ids)) {
    // Tested per entry, because a rule can be stopped while an earlier one waits for its answer.
    if (entry->cancel.is_cancelled() || entry->state() != PortForwardState::Reconnecting) continue;
    // The port bound before is asked for again, even if the rule left the choice to the server: a
    // rule with port 0 that was given 41022 now requests 41022.
    const std::uint16_t port = entry->bound_port().value_or(entry->rule.bind_port);
    if (entry->rule.kind != protocol::PortForwardKind::Remote) {
      core->mark_entry_active(*entry, port);
      continue;
    }
    const std::string address = wire::normalize_remote_bind_addr(entry->rule.bind_addr);
    std::optional<ForwardRequest> answer;
    std::string failure;
    try {
      answer = co_await rt::timeout(core->config.channel_open_timeout,
                                    request_remote_forward(live->handle(), address, port));
    } catch (const SshException& e) {
      failure = e.error().to_string();
    }
    // No answer and no failure text means the time ran out; a thrown error leaves its text in
    // `failure`, and a refusal arrives as an answer of another kind.
    if (!answer && failure.empty()) {
      co_await give_up_rules(core, slot, entry, "Remote forward re-bind timed out after reconnect");
    } else if (!answer || answer->kind != ForwardRequest::Kind::Bound) {
      co_await give_up_rules(core, slot, entry,
                             "Remote forward re-bind failed after reconnect: " + (answer ? answer->error : failure));
    } else {
      // A port of 0 in the answer means that none was named, so the requested one stands.
      const std::uint16_t bound = answer->port != 0 ? answer->port : port;
      {
        std::unique_lock routes(slot->remote_routes->mu);
        // Looked up instead of indexed: the rule may have been released during the wait, and
        // indexing would bring its route back. The port is updated before the rule turns active
        // because incoming channels are matched by it.
        auto it = slot->remote_routes->routes.find(entry->rule.id);
        if (it != slot->remote_routes->routes.end()) it->second.bind_port = bound;
      }
      core->mark_entry_active(*entry, bound);
    }
  }
}

rt::awaitable<void> run_host_reconnect_loop(std::shared_ptr<ForwardCore> core, std::shared_ptr<HostTransportSlot> slot,
                                            rt::CancellationToken signal) {
  // At least one attempt is made, even if the setting is 0.
  const std::uint32_t attempts = std::max<std::uint32_t>(core->config.reconnect_max_attempts, 1);
  const std::chrono::milliseconds base = std::max(core->config.reconnect_base_delay, kLeastReconnectDelay);
  std::string last_failure;
  bool give_up = false;
  for (std::uint32_t n = 1; n <= attempts && !give_up; ++n) {
    if (signal.is_cancelled()) co_return;
    {
      std::lock_guard lock(slot->rules_mu);
      // With no rules left there is nobody to reconnect for.
      if (slot->rule_ids.empty()) co_return;
    }
    // The delay, cut short by a probe that found the slot without a transport.
    std::optional<bool> waited = co_await rt::run_until_cancelled(
        signal, rt::detail::run_unless(rt::sleep(backoff(base, n)), slot->reconnect_wake.notified()));
    if (!waited || signal.is_cancelled()) co_return;

    std::optional<SshError> error;
    std::shared_ptr<LiveHostTransport> live;
    try {
      // Either returns a transport or throws, so after the try block exactly one of `live` and
      // `error` is set; reading `error` further down depends on that.
      live = co_await core->ensure_host_connected(slot, signal);
    } catch (const SshException& e) {
      error = e.error();
    }
    if (live) {
      co_await rebind_and_resume(core, slot, std::move(live));
      co_return;
    }
    // A cancelled attempt is not a failure of the host, so the rules keep their state for whoever
    // cancelled it.
    if (error->kind() == SshError::Kind::Cancelled || signal.is_cancelled()) co_return;
    last_failure = error->to_string();
    const bool fatal = non_transient(*error);
    forward_log()->warn(
        "SSH tunnel transport reconnect attempt failed host_id={} attempt={} max_attempts={} non_transient={} error={}",
        slot->host_id, n, attempts, fatal, last_failure);
    give_up = fatal;
  }

  // A loop that was cancelled must not mark rules as failed that a newer loop may be about to
  // restore.
  if (signal.is_cancelled()) co_return;
  std::set<std::string> ids;
  {
    std::lock_guard lock(slot->rules_mu);
    ids = slot->rule_ids;
  }
  const std::string message = last_failure.empty() ? std::string("SSH tunnel reconnection failed") : last_failure;
  for (const auto& entry : core->entries_of(ids)) {
    if (entry->cancel.is_cancelled() || entry->state() != PortForwardState::Reconnecting) continue;
    // Releasing the last rule cancels this loop's own signal. It is not checked from here on, so
    // the error is still recorded on the entry.
    co_await give_up_rules(core, slot, entry, message);
  }
}

}  // namespace

// Common end point for loss reports from the monitor and the probes. It takes the lost transport
// out of the slot, shows the affected rules as reconnecting and starts one reconnect loop for the
// host.
void ForwardCore::handle_host_transport_disconnected(const std::string& host_id, std::uint64_t generation,
                                                     std::optional<std::string> reason) {
  auto s = slot(host_id);
  if (!s) return;
  std::shared_ptr<LiveHostTransport> lost = s->take_live_if(generation);
  if (!lost) return;  // stale or repeated
  background->spawn(disconnect_live_transport(std::move(lost), "transport dropped")).detach();

  std::set<std::string> ids;
  {
    std::lock_guard lock(s->rules_mu);
    ids = s->rule_ids;
  }
  if (ids.empty()) return;
  std::vector<std::shared_ptr<ForwardEntry>> affected;
  for (auto& e : entries_of(ids)) {
    const auto state = e->state();
    // Rules that were stopped or are in another state are left as they are; those already
    // reconnecting are included, so a loss in the middle of a re-bind is picked up again.
    if (!e->cancel.is_cancelled() && (state == PortForwardState::Active || state == PortForwardState::Reconnecting))
      affected.push_back(std::move(e));
  }
  if (affected.empty()) return;
  const std::string text = reason.value_or("SSH tunnel transport disconnected");
  forward_log()->warn("SSH tunnel transport lost host_id={} reason={}", host_id, text);
  for (const auto& e : affected) {
    // The state is set before the loop is started, because the loop handles only entries it finds
    // in Reconnecting.
    e->set_reconnecting(text);
    emit_entry(*e);
  }
  // Ends the loop of an earlier loss, if one still runs, before the new one is spawned.
  rt::CancellationToken signal = s->replace_reconnect();
  background->spawn(run_host_reconnect_loop(shared_from_this(), s, signal)).detach();
}

}  // namespace quarrin::ssh::tunnels
