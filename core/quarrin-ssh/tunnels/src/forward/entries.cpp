// Rule entries, their statuses and traffic telemetry, and the per-rule locks.
#include <algorithm>
#include <chrono>

#include "forward/core.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::ssh::tunnels {

const std::shared_ptr<spdlog::logger>& forward_log() {
  static const auto l = log::get("quarrin_ssh::forward");
  return l;
}

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool running(PortForwardState s) {
  return s == PortForwardState::Starting || s == PortForwardState::Active || s == PortForwardState::Reconnecting;
}

bool live(PortForwardState s) { return s == PortForwardState::Active || s == PortForwardState::Reconnecting; }

}  // namespace

// --- ForwardEntry ---------------------------------------------------------------------------------

ForwardEntry::ForwardEntry(std::uint64_t gen, PortForward r, std::optional<std::uint16_t> bound_port)
    : rule(std::move(r)), generation(gen), bound_port_(bound_port) {}

void warn_connection_limit(ForwardEntry& entry, std::string_view text) {
  if (auto refused = entry.limit_refusals.add())
    forward_log()->warn("{} rule_id={} limit={} refused={}", text, entry.rule.id, entry.permits->limit(), *refused);
}

ForwardEntry::~ForwardEntry() {
  mark_stopped();
  cancel.cancel();
  abort_tasks();
}

PortForwardRuntimeStatus ForwardEntry::snapshot() const {
  std::lock_guard lock(mu_);
  PortForwardRuntimeStatus s;
  s.id = rule.id;
  s.host_id = rule.host_id;
  s.state = state_;
  s.active_connections = counters->active_connections.load();
  s.total_connections = counters->total_connections.load();
  s.bytes_tx = counters->bytes_tx.load();
  s.bytes_rx = counters->bytes_rx.load();
  s.bound_port = bound_port_;
  s.error_message = error_message_;
  s.started_at_ms = started_at_ms_;
  return s;
}

PortForwardState ForwardEntry::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<std::uint16_t> ForwardEntry::bound_port() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

void ForwardEntry::set_tasks(std::optional<rt::JoinHandle<void>> accept,
                             std::optional<rt::JoinHandle<void>> telemetry) {
  rt::JoinHandle<void> replaced_accept, replaced_telemetry;
  {
    std::lock_guard lock(tasks_mu_);
    if (accept) replaced_accept = std::exchange(accept_task_, std::move(*accept));
    if (telemetry) replaced_telemetry = std::exchange(telemetry_task_, std::move(*telemetry));
  }
  replaced_accept.abort();
  replaced_telemetry.abort();
}

rt::JoinHandle<void> ForwardEntry::take_accept_task() {
  std::lock_guard lock(tasks_mu_);
  return std::move(accept_task_);
}

void ForwardEntry::abort_tasks() {
  rt::JoinHandle<void> a, t;
  {
    std::lock_guard lock(tasks_mu_);
    a = std::move(accept_task_);
    t = std::move(telemetry_task_);
  }
  a.abort();
  t.abort();
}

void ForwardEntry::mark_stopped() {
  std::lock_guard lock(mu_);
  state_ = PortForwardState::Stopped;
}

bool ForwardEntry::should_emit_live_telemetry() const {
  if (cancel.is_cancelled()) return false;
  std::lock_guard lock(mu_);
  return live(state_);
}

void ForwardEntry::set_active(std::uint16_t port) {
  std::lock_guard lock(mu_);
  state_ = PortForwardState::Active;
  bound_port_ = port;
  error_message_.reset();
  if (!started_at_ms_) started_at_ms_ = now_ms();
}

void ForwardEntry::set_error(std::string message) {
  std::lock_guard lock(mu_);
  state_ = PortForwardState::Error;
  error_message_ = std::move(message);
}

void ForwardEntry::set_reconnecting(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (state_ != PortForwardState::Active) return;
  state_ = PortForwardState::Reconnecting;
  error_message_ = reason;
}

// --- HopPumps ----------------------------------------------------------------------------------------

bool HopPumps::add(const std::weak_ptr<HopConnection>& conn, HopConnection::AttachmentId id) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  pumps_.emplace(id, conn);
  return true;
}

void HopPumps::remove(HopConnection::AttachmentId id) {
  std::lock_guard lock(mu_);
  pumps_.erase(id);
}

bool HopPumps::note_opening(const std::weak_ptr<HopConnection>& conn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  opening_on_.insert(conn);  // one entry a hop: a rule's connections share their transport
  return true;
}

void HopPumps::stop_all() {
  std::map<HopConnection::AttachmentId, std::weak_ptr<HopConnection>> pumps;
  std::set<std::weak_ptr<HopConnection>, std::owner_less<>> opening;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pumps.swap(pumps_);
    opening.swap(opening_on_);
  }
  for (const auto& [id, weak] : pumps) {
    if (auto conn = weak.lock()) conn->hop().post([c = conn.get(), id = id] { c->detach(id); });
  }
  for (const auto& weak : opening) {
    if (auto conn = weak.lock()) conn->hop().post([] {});  // a round: its opens see the rule stopped
  }
}

// --- ConnectionCounterGuard -------------------------------------------------------------------------

ConnectionCounterGuard::ConnectionCounterGuard(std::shared_ptr<ForwardEntry> entry, StatusSender status)
    : entry_(std::move(entry)), status_(std::move(status)) {
  entry_->counters->active_connections.fetch_add(1);
  entry_->counters->total_connections.fetch_add(1);
  emit_if_live();
}

ConnectionCounterGuard::~ConnectionCounterGuard() {
  auto& active = entry_->counters->active_connections;
  std::uint32_t n = active.load();
  while (n > 0 && !active.compare_exchange_weak(n, n - 1)) {
  }
  emit_if_live();
}

// A burst of short connections (a client opening thousands a second) would otherwise send a
// record per start and per end: each one a wake of the runtime, a JSON event and a frame to every
// window, all to show counts no one can read at that rate. The first change after a quiet gap
// still goes out at once; the ones right behind it leave together, with the next telemetry record.
void ConnectionCounterGuard::emit_if_live() const {
  if (!entry_->should_emit_live_telemetry()) return;
  auto& counters = *entry_->counters;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = counters.counts_reported_ns.load();
  const std::int64_t gap = std::chrono::nanoseconds(kConnectionRecordGap).count();
  if (now - last >= gap && counters.counts_reported_ns.compare_exchange_strong(last, now)) {
    status_.send(entry_->snapshot());
    return;
  }
  counters.counts_pending.store(true);
  counters.changed();
}

// --- The manager's entries ---------------------------------------------------------------------------

ForwardCore::ForwardCore(rt::any_executor executor, std::shared_ptr<CredentialProvider> creds,
                         std::shared_ptr<HostKeyVerifier> v, PortForwardConfig cfg,
                         std::shared_ptr<CustomStreamConnector> conn)
    : ex(std::move(executor)),
      config(cfg),
      credentials(std::move(creds)),
      verifier(std::move(v)),
      connector(std::move(conn)),
      background(std::make_shared<rt::TaskSet>(ex)) {
  // The receiver made with the queue goes at once: only those made by subscribe() exist.
  auto queue =
      rt::broadcast::channel<PortForwardRuntimeStatus>(std::max<std::uint64_t>(cfg.status_channel_capacity, 64));
  status_tx = std::move(queue.first);
}

std::vector<PortForwardRuntimeStatus> ForwardCore::list_statuses(const std::optional<std::string>& host_id) const {
  std::vector<std::shared_ptr<ForwardEntry>> picked;
  {
    std::lock_guard lock(entries_mu_);
    for (const auto& [id, e] : entries_) {
      if (!host_id || e->rule.host_id == *host_id) picked.push_back(e);
    }
  }
  std::vector<PortForwardRuntimeStatus> out;
  out.reserve(picked.size());
  for (const auto& e : picked) out.push_back(e->snapshot());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::shared_ptr<ForwardEntry> ForwardCore::entry(const std::string& rule_id) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(rule_id);
  return it == entries_.end() ? nullptr : it->second;
}

bool ForwardCore::has_entry(const std::string& rule_id) const { return entry(rule_id) != nullptr; }

bool ForwardCore::is_running(const std::string& rule_id) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(rule_id);
  return it != entries_.end() && running(it->second->state());
}

bool ForwardCore::is_entry_current(const std::string& rule_id, std::uint64_t generation) const {
  auto e = entry(rule_id);
  return e && e->generation == generation;
}

bool ForwardCore::remove_entry_if_gen(const std::string& rule_id, std::uint64_t generation) {
  std::shared_ptr<ForwardEntry> removed;
  {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(rule_id);
    if (it == entries_.end() || it->second->generation != generation) return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

void ForwardCore::put_entry(std::shared_ptr<ForwardEntry> e) {
  std::shared_ptr<ForwardEntry> replaced;
  std::lock_guard lock(entries_mu_);
  auto& slot = entries_[e->rule.id];
  replaced = std::exchange(slot, std::move(e));
}

std::shared_ptr<ForwardEntry> ForwardCore::take_entry(const std::string& rule_id) {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(rule_id);
  if (it == entries_.end()) return nullptr;
  auto e = std::move(it->second);
  entries_.erase(it);
  return e;
}

void ForwardCore::cancel_current_entry_immediately(const std::string& rule_id) {
  if (auto e = entry(rule_id)) e->cancel.cancel();
}

std::vector<std::shared_ptr<ForwardEntry>> ForwardCore::entries_of(const std::set<std::string>& rule_ids) const {
  std::vector<std::shared_ptr<ForwardEntry>> out;
  std::lock_guard lock(entries_mu_);
  for (const auto& id : rule_ids) {
    auto it = entries_.find(id);
    if (it != entries_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ForwardCore::all_rules() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(entries_mu_);
  for (const auto& [id, e] : entries_) out.emplace_back(id, e->rule.host_id);
  return out;
}

void ForwardCore::mark_entry_active(ForwardEntry& e, std::uint16_t port) {
  e.set_active(port);
  emit_entry(e);
}

void ForwardCore::mark_entry_error(ForwardEntry& e, std::string message) {
  e.set_error(std::move(message));
  emit_entry(e);
}

void ForwardCore::record_error_entry(const PortForward& rule, std::string message) {
  auto e = std::make_shared<ForwardEntry>(next_generation(), rule, std::nullopt);
  e->set_error(std::move(message));
  put_entry(e);
  emit_entry(*e);
}

namespace {

rt::awaitable<void> run_telemetry(std::shared_ptr<ForwardEntry> entry, StatusSender status) {
  std::uint64_t last_tx = 0, last_rx = 0;
  auto& counters = *entry->counters;
  for (;;) {
    if (!counters.dirty.load()) {
      const bool woke = co_await rt::run_until_cancelled(entry->cancel, counters.change_notify.notified());
      if (!woke) co_return;
    }
    const bool waited = co_await rt::run_until_cancelled(entry->cancel, rt::sleep(kTelemetryPeriod));
    if (!waited) co_return;
    counters.dirty.store(false);
    // Read after the flag is cleared: a change made from here on marks it again.
    const bool counts = counters.counts_pending.exchange(false);
    if (!entry->should_emit_live_telemetry()) continue;
    const std::uint64_t tx = counters.bytes_tx.load(), rx = counters.bytes_rx.load();
    if (!counts && tx == last_tx && rx == last_rx) continue;
    last_tx = tx;
    last_rx = rx;
    status.send(entry->snapshot());
  }
}

}  // namespace

rt::JoinHandle<void> ForwardCore::spawn_telemetry_task(std::shared_ptr<ForwardEntry> e) {
  return rt::spawn(ex, run_telemetry(std::move(e), status_tx));
}

// --- Rule locks ---------------------------------------------------------------------------------------

std::shared_ptr<rt::AsyncMutex> ForwardCore::rule_lock_for(const std::string& rule_id) {
  std::lock_guard lock(locks_mu_);
  auto& m = rule_locks_[rule_id];
  if (!m) m = std::make_shared<rt::AsyncMutex>();
  return m;
}

void ForwardCore::prune_rule_lock(const std::string& rule_id) {
  std::lock_guard lock(locks_mu_);
  auto it = rule_locks_.find(rule_id);
  if (it != rule_locks_.end() && it->second.use_count() == 1) rule_locks_.erase(it);
}

void ForwardCore::prune_unused_rule_locks() {
  std::lock_guard lock(locks_mu_);
  std::erase_if(rule_locks_, [](const auto& kv) { return kv.second.use_count() == 1; });
}

}  // namespace quarrin::ssh::tunnels
