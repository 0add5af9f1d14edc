// The session registry: its maps, lookups, opening, reconnect entry points, control operations,
// probing and shutdown.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "manager/ssh_ops.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/stream_connector.hpp"

namespace quarrin::ssh {

using protocol::Host;
using protocol::HostProtocol;
using protocol::SessionInfo;
using protocol::SessionOwner;
using protocol::SessionState;

namespace {

constexpr auto kCloseAllBound = std::chrono::milliseconds(1500);

// A map that is marked unusable when an update fails midway through it.
template <class K, class V>
struct GuardedMap {
  mutable std::shared_mutex mu;
  std::unordered_map<K, V> map;
  bool broken = false;  // guarded by mu; never cleared

  // Runs `update` under the write lock; a failure escaping it marks the map. A marked map is
  // skipped.
  template <class F>
  void write(F&& update) {
    std::unique_lock lock(mu);
    if (broken) return;
    try {
      update(map);
    } catch (...) {
      broken = true;
      throw;
    }
  }
};

SessionInfo ssh_info(const std::shared_ptr<SshSession>& s) { return s->session_info(); }

}  // namespace

// --- ManagedSession -----------------------------------------------------------------------------

std::shared_ptr<SshSession> ManagedSession::ssh() const {
  if (const auto* s = std::get_if<0>(&session_)) return *s;
  return nullptr;
}

std::shared_ptr<BrisleManagedSession> ManagedSession::brisle() const {
  if (const auto* s = std::get_if<1>(&session_)) return *s;
  return nullptr;
}

SessionInfo ManagedSession::session_info() const {
  if (const auto* s = std::get_if<0>(&session_)) return ssh_info(*s);
  return std::get<1>(session_)->session_info();
}

SessionOwner ManagedSession::owner() const {
  if (const auto* s = std::get_if<0>(&session_)) return (*s)->owner();
  return std::get<1>(session_)->owner();
}

// --- The registry -------------------------------------------------------------------------------

struct SessionManager::State {
  State(rt::any_executor ex, std::shared_ptr<CredentialProvider> creds, std::shared_ptr<HostKeyVerifier> v,
        SessionManagerConfig cfg, std::shared_ptr<BackoffSleeper> s)
      : executor(std::move(ex)),
        config(std::move(cfg)),
        credentials(std::move(creds)),
        verifier(std::move(v)),
        sleeper(s ? std::move(s) : real_backoff_sleeper()),
        bus(config.event_capacity, 1024, config.event_capacity) {}

  SessionSpec session_spec(std::uint32_t id, std::string uuid, std::vector<Host> chain, SessionOwner owner,
                           std::uint16_t cols, std::uint16_t rows,
                           std::optional<std::string> client_name = std::nullopt) const {
    return SessionSpec{.session_id = id,
                       .session_uuid = std::move(uuid),
                       .chain = std::move(chain),
                       .owner = owner,
                       .client_name = std::move(client_name),
                       .cols = cols,
                       .rows = rows,
                       .log_dir = config.log_dir,
                       .log_limits = config.log_limits,
                       .event_bus = bus,
                       .stream_connector = stream_connector};
  }
  BrisleSessionSpec brisle_spec(std::uint32_t id, std::string uuid, Host host, SessionOwner owner, std::uint16_t cols,
                                std::uint16_t rows, std::optional<std::string> client_name = std::nullopt) const {
    return BrisleSessionSpec{.session_id = id,
                             .session_uuid = std::move(uuid),
                             .host = std::move(host),
                             .owner = owner,
                             .client_name = std::move(client_name),
                             .cols = cols,
                             .rows = rows,
                             .log_dir = config.log_dir,
                             .log_limits = config.log_limits,
                             .event_bus = bus,
                             .backend = session_backend};
  }
  AttemptSettings attempt_settings() const {
    AttemptSettings a;
    a.budget = std::chrono::duration_cast<rt::Clock::duration>(config.connect_timeout);
    a.credentials = credentials;
    a.verifier = verifier;
    return a;
  }
  manager_detail::ReconnectSettings reconnect_settings() const {
    manager_detail::ReconnectSettings r;
    r.attempt = attempt_settings();
    r.base_delay = config.reconnect_base_delay;
    r.max_attempts = config.max_reconnect_attempts;
    r.sleeper = sleeper;
    return r;
  }

  rt::any_executor executor;
  const SessionManagerConfig config;
  const std::shared_ptr<CredentialProvider> credentials;
  const std::shared_ptr<HostKeyVerifier> verifier;
  const std::shared_ptr<BackoffSleeper> sleeper;
  const SessionEventBus bus;
  std::shared_ptr<CustomStreamConnector> stream_connector;
  std::shared_ptr<ExternalSessionBackend> session_backend;
  SessionIdAllocator ids;
  GuardedMap<std::uint32_t, ManagedSession> sessions;
  GuardedMap<std::string, std::uint32_t> uuid_index;
};

SessionManager::SessionManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credential_provider,
                               std::shared_ptr<HostKeyVerifier> verifier, SessionManagerConfig config,
                               std::shared_ptr<BackoffSleeper> sleeper)
    : st_(std::make_unique<State>(std::move(executor), std::move(credential_provider), std::move(verifier),
                                  std::move(config), std::move(sleeper))) {}

SessionManager::~SessionManager() = default;

SessionManager& SessionManager::with_brisle_support(std::shared_ptr<CustomStreamConnector> stream_connector,
                                                    std::shared_ptr<ExternalSessionBackend> session_backend) {
  st_->stream_connector = std::move(stream_connector);
  st_->session_backend = std::move(session_backend);
  return *this;
}

const SessionManagerConfig& SessionManager::config() const noexcept { return st_->config; }
const SessionEventBus& SessionManager::event_bus() const noexcept { return st_->bus; }
const std::shared_ptr<CredentialProvider>& SessionManager::credential_provider() const noexcept {
  return st_->credentials;
}

const std::shared_ptr<HostKeyVerifier>& SessionManager::host_key_verifier() const noexcept { return st_->verifier; }

// --- Lookups ------------------------------------------------------------------------------------

ManagedSession SessionManager::get_session(std::uint32_t session_id) const {
  std::shared_lock lock(st_->sessions.mu);
  if (st_->sessions.broken)
    throw SshException(SshError::internal("session map left unusable by an update that failed midway"));
  const auto it = st_->sessions.map.find(session_id);
  if (it == st_->sessions.map.end()) throw SshException(SshError::session_not_found(session_id));
  return it->second;
}

std::optional<SessionInfo> SessionManager::get_session_info(std::uint32_t session_id) const {
  std::shared_lock lock(st_->sessions.mu);
  if (st_->sessions.broken) return std::nullopt;
  const auto it = st_->sessions.map.find(session_id);
  if (it == st_->sessions.map.end()) return std::nullopt;
  return it->second.session_info();
}

std::optional<SessionInfo> SessionManager::get_session_by_uuid(std::string_view uuid) const {
  std::uint32_t id = 0;
  {
    std::shared_lock lock(st_->uuid_index.mu);
    if (st_->uuid_index.broken) return std::nullopt;
    const auto it = st_->uuid_index.map.find(std::string(uuid));
    if (it == st_->uuid_index.map.end()) return std::nullopt;
    id = it->second;
  }
  return get_session_info(id);
}

std::vector<SessionInfo> SessionManager::list_sessions() const {
  std::vector<SessionInfo> out;
  {
    std::shared_lock lock(st_->sessions.mu);
    if (st_->sessions.broken) return out;
    out.reserve(st_->sessions.map.size());
    for (const auto& [id, entry] : st_->sessions.map) out.push_back(entry.session_info());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.session_id < b.session_id; });
  return out;
}

std::optional<SessionInfo> SessionManager::find_session_for_host(std::string_view host_id) const {
  std::shared_lock lock(st_->sessions.mu);
  if (st_->sessions.broken) return std::nullopt;
  for (const auto& [id, entry] : st_->sessions.map) {
    SessionInfo info = entry.session_info();
    if (info.host_id == host_id && info.state == SessionState::Connected) return info;
  }
  return std::nullopt;
}

bool SessionManager::is_host_connected(std::string_view host_id) const {
  return find_session_for_host(host_id).has_value();
}

std::string SessionManager::read_terminal(std::uint32_t session_id, std::size_t lines) const {
  const ManagedSession entry = get_session(session_id);
  if (auto s = entry.ssh()) return s->read_scrollback(lines);
  return entry.brisle()->read_scrollback(lines);
}

std::vector<SecretString> SessionManager::login_secrets(std::uint32_t session_id) const {
  const ManagedSession entry = get_session(session_id);
  if (auto s = entry.ssh()) return s->login_secrets();
  return {};
}

std::optional<std::string> SessionManager::exec_channel_refusal(std::uint32_t session_id) const {
  try {
    if (auto s = get_session(session_id).ssh()) return s->exec_channel_refusal();
  } catch (const SshException&) {
  }
  return std::nullopt;
}

OperatorLine SessionManager::operator_line(std::uint32_t session_id) const {
  try {
    const ManagedSession entry = get_session(session_id);
    if (auto s = entry.ssh()) return s->operator_line();
    return entry.brisle()->operator_line();
  } catch (const SshException&) {
  }
  return {};
}

bool SessionManager::is_windows_non_posix_shell(std::uint32_t session_id) const {
  // A peer session not connected has no labels, which counts as not POSIX.
  return remote_shell(session_id).kind == RemoteShellKind::NonPosix;
}

std::optional<PeerFileAccess> SessionManager::peer_file_access(std::uint32_t session_id) const {
  const ManagedSession entry = get_session(session_id);
  auto s = entry.brisle();
  if (!s) return std::nullopt;
  if (!s->backend()) throw SshException(SshError::invalid_config("Brisle session backend is unavailable"));
  return PeerFileAccess{s->backend(), s->host()};
}

SessionEventReceiver SessionManager::subscribe_pty() const { return st_->bus.subscribe_pty(); }
PtyHookHandle SessionManager::add_pty_hook(PtyOutputHook hook) const { return st_->bus.add_pty_hook(std::move(hook)); }
SessionEventReceiver SessionManager::subscribe_control() const { return st_->bus.subscribe_control(); }

// --- Opening ------------------------------------------------------------------------------------

bool SessionManager::is_brisle_native_chain(std::span<const Host> chain) {
  if (chain.empty()) throw SshException(SshError::invalid_config("jump chain must contain at least one host"));
  if (chain.back().protocol != HostProtocol::Brisle) return false;
  if (chain.size() != 1)
    throw SshException(SshError::invalid_config("Brisle native terminal hosts do not use SSH jump_host_id chains"));
  return true;
}

void SessionManager::ensure_ssh_chain(std::span<const Host> chain) {
  if (chain.empty()) throw SshException(SshError::invalid_config("jump chain must contain at least one SSH host"));
  for (const Host& host : chain) {
    if (host.protocol == HostProtocol::Ssh) continue;
    throw SshException(SshError::invalid_config(
        fmt::format("SSH session cannot target or traverse non-SSH host '{}' ({}) with protocol '{}'", host.name,
                    host.id, protocol::wire_name(host.protocol))));
  }
}

namespace {

// The chain rules both ways of opening apply before anything else.
// True for a peer session.
bool check_chain(std::span<const Host> chain, const std::shared_ptr<ExternalSessionBackend>& backend) {
  if (SessionManager::is_brisle_native_chain(chain)) {
    if (!backend) throw SshException(SshError::invalid_config("Brisle session backend is unavailable"));
    return true;
  }
  SessionManager::ensure_ssh_chain(chain);
  return false;
}

}  // namespace

void SessionManager::register_session(const ManagedSession& entry, std::uint32_t session_id, std::string uuid) {
  st_->sessions.write([&](auto& map) { map.insert_or_assign(session_id, entry); });
  st_->uuid_index.write([&](auto& map) { map.insert_or_assign(std::move(uuid), session_id); });
}

rt::awaitable<SessionInfo> SessionManager::open_session(std::vector<Host> chain, SessionOwner owner, std::uint16_t cols,
                                                        std::uint16_t rows, std::optional<std::string> client_name) {
  if (check_chain(chain, st_->session_backend)) {
    const std::uint32_t id = st_->ids.allocate();
    std::string uuid = new_session_uuid();
    auto peer = co_await manager_detail::connect_first(
        BrisleManagedSession::new_pending(
            st_->brisle_spec(id, uuid, std::move(chain.back()), owner, cols, rows, std::move(client_name))),
        st_->attempt_settings());
    SessionInfo info = peer->session_info();
    register_session(ManagedSession(peer), id, std::move(uuid));
    peer->notify_connected();
    co_return info;
  }
  const std::uint32_t id = st_->ids.allocate();
  std::string uuid = new_session_uuid();
  std::shared_ptr<SshSession> session = co_await manager_detail::connect_first(
      SshSession::new_pending(st_->session_spec(id, uuid, std::move(chain), owner, cols, rows, std::move(client_name))),
      st_->attempt_settings());
  SessionInfo info = session->session_info();
  register_session(ManagedSession(session), id, std::move(uuid));
  // Now that the session can be found, tell everyone it is connected.
  session->notify_connected();
  co_return info;
}

SessionInfo SessionManager::start_session_async(std::vector<Host> chain, SessionOwner owner, std::uint16_t cols,
                                                std::uint16_t rows) {
  if (check_chain(chain, st_->session_backend)) {
    const std::uint32_t id = st_->ids.allocate();
    std::string uuid = new_session_uuid();
    auto peer =
        BrisleManagedSession::new_pending(st_->brisle_spec(id, uuid, std::move(chain.back()), owner, cols, rows));
    auto [generation, token] = peer->begin_connect_attempt(SessionState::Connecting, 1, 1);
    SessionInfo info = peer->session_info();
    register_session(ManagedSession(peer), id, std::move(uuid));
    peer->emit_state_snapshot(std::nullopt);
    rt::spawn(st_->executor, manager_detail::run_background_connect(peer, generation, token, st_->attempt_settings()))
        .detach();
    return info;
  }
  const std::uint32_t id = st_->ids.allocate();
  std::string uuid = new_session_uuid();
  auto session = SshSession::new_pending(st_->session_spec(id, uuid, std::move(chain), owner, cols, rows));
  auto [generation, token] = session->begin_connect_attempt(SessionState::Connecting, 1, 1);
  SessionInfo info = session->session_info();
  register_session(ManagedSession(session), id, std::move(uuid));
  session->emit_state_snapshot(std::nullopt);
  session->adopt_background(rt::spawn(
      st_->executor, manager_detail::run_background_connect(session, generation, token, st_->attempt_settings())));
  return info;
}

// --- Reconnecting -------------------------------------------------------------------------------

namespace {

// The chain applied to the entry: an SSH session takes the whole chain, a peer session its last host.
void apply_chain(const ManagedSession& entry, std::optional<std::vector<Host>>& chain) {
  if (!chain || chain->empty()) return;
  if (auto peer = entry.brisle()) {
    peer->update_host(chain->back());
    return;
  }
  Host target = chain->back();
  entry.ssh()->update_host_config(std::move(target), std::move(*chain));
}

}  // namespace

SessionInfo SessionManager::reconnect_session_async(std::uint32_t session_id, std::optional<std::vector<Host>> chain) {
  const ManagedSession entry = get_session(session_id);
  apply_chain(entry, chain);
  const std::uint32_t max = std::max<std::uint32_t>(st_->config.max_reconnect_attempts, 1);
  if (auto peer = entry.brisle()) {
    auto [generation, token] = peer->begin_connect_attempt(SessionState::Reconnecting, 1, max);
    SessionInfo info = peer->session_info();
    peer->emit_state_snapshot(std::string("reconnecting"));
    rt::spawn(st_->executor,
              manager_detail::run_background_reconnect(peer, generation, token, st_->reconnect_settings()))
        .detach();
    return info;
  }
  auto session = entry.ssh();
  const std::uint32_t max_attempts = std::max<std::uint32_t>(st_->config.max_reconnect_attempts, 1);
  auto [generation, token] = session->begin_connect_attempt(SessionState::Reconnecting, 1, max_attempts);
  SessionInfo info = session->session_info();
  session->emit_state_snapshot(std::string("reconnecting"));
  session->adopt_background(rt::spawn(
      st_->executor, manager_detail::run_background_reconnect(session, generation, token, st_->reconnect_settings())));
  return info;
}

rt::awaitable<SessionInfo> SessionManager::reconnect_session_with_chain(std::uint32_t session_id,
                                                                        std::optional<std::vector<Host>> chain) {
  const ManagedSession entry = get_session(session_id);
  apply_chain(entry, chain);
  if (auto peer = entry.brisle()) {
    co_await manager_detail::reconnect(peer, st_->reconnect_settings());
    co_return peer->session_info();
  }
  auto session = entry.ssh();
  manager_detail::ReconnectSettings settings = st_->reconnect_settings();
  co_await manager_detail::reconnect(session, std::move(settings));
  co_return session->session_info();
}

// --- Control ------------------------------------------------------------------------------------

rt::awaitable<void> SessionManager::close_session(std::uint32_t session_id, bool by_mcp) {
  const ManagedSession entry = get_session(session_id);
  if (by_mcp && entry.owner() == SessionOwner::Human)
    throw SshException(
        SshError::session_forbidden(fmt::format("MCP client cannot close human-owned session {}", session_id)));
  std::string uuid = entry.session_info().session_uuid;
  st_->sessions.write([&](auto& map) { map.erase(session_id); });
  st_->uuid_index.write([&](auto& map) { map.erase(uuid); });
  if (auto peer = entry.brisle()) {
    co_await peer->close();
    co_return;
  }
  co_await entry.ssh()->close();
}

namespace {

rt::awaitable<void> close_entry(ManagedSession entry) {
  if (auto session = entry.ssh()) co_await session->close();
  if (auto peer = entry.brisle()) co_await peer->close();
}

}  // namespace

rt::awaitable<void> SessionManager::close_all() {
  std::vector<ManagedSession> taken;
  {
    std::unique_lock sessions_lock(st_->sessions.mu);
    if (st_->sessions.broken) co_return;
    {
      std::unique_lock uuid_lock(st_->uuid_index.mu);
      if (!st_->uuid_index.broken) st_->uuid_index.map.clear();
    }
    taken.reserve(st_->sessions.map.size());
    for (auto& [id, entry] : st_->sessions.map) taken.push_back(std::move(entry));
    st_->sessions.map.clear();
  }
  std::vector<rt::JoinHandle<void>> closes;
  closes.reserve(taken.size());
  for (auto& entry : taken) closes.push_back(rt::spawn(st_->executor, close_entry(std::move(entry))));
  // One bound for all: they run in parallel, so shutdown takes about 1.5 s however many there are.
  const auto deadline = rt::Clock::now() + kCloseAllBound;
  for (auto& close : closes) {
    const auto left = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
    try {
      (void)co_await close.join_for(left);
    } catch (const std::exception&) {
      // A close that failed changes nothing: the session is out of the registry either way.
    }
  }
}

SessionInfo SessionManager::cancel_session(std::uint32_t session_id) {
  const ManagedSession entry = get_session(session_id);
  if (auto session = entry.ssh()) return session->cancel_connect();
  return entry.brisle()->cancel_connect();
}

rt::awaitable<void> SessionManager::send_signal(std::uint32_t session_id, protocol::SshSignal signal) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle()) {
    co_await peer->send_signal(signal);
    co_return;
  }
  co_await entry.ssh()->send_signal(signal);
}

rt::awaitable<void> SessionManager::send_pty_input(std::uint32_t session_id, std::string_view bytes) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle()) {
    co_await peer->send_pty_input(bytes);
    co_return;
  }
  co_await entry.ssh()->send_pty_input(bytes);
}

bool SessionManager::try_send_pty_input(std::uint32_t session_id, std::string_view bytes) {
  const ManagedSession entry = get_session(session_id);
  // A peer terminal's input always waits its turn in the link's queue: it goes the waiting way.
  if (entry.brisle()) return false;
  return entry.ssh()->try_send_pty_input(bytes);
}

std::optional<PtyInputProgress> SessionManager::pty_input_progress(std::uint32_t session_id) {
  const ManagedSession entry = get_session(session_id);
  if (entry.brisle()) return std::nullopt;
  return entry.ssh()->pty_input_progress();
}

rt::awaitable<std::size_t> SessionManager::cancel_pty_input(std::uint32_t session_id) {
  const ManagedSession entry = get_session(session_id);
  if (entry.brisle()) co_return 0;
  co_return co_await entry.ssh()->cancel_pty_input();
}

void SessionManager::end_stalled_input(std::uint32_t session_id, text::PersonText reason) {
  std::optional<ManagedSession> entry;
  try {
    entry = get_session(session_id);
  } catch (const SshException&) {
    return;
  }
  if (auto peer = entry->brisle()) {
    peer->transition_disconnected_if_current(peer->connect_generation(), std::move(reason));
    return;
  }
  auto session = entry->ssh();
  session->transition_disconnected_if_current(session->connect_generation(), std::move(reason));
}

rt::awaitable<void> SessionManager::resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle()) {
    co_await peer->resize(cols, rows);
    co_return;
  }
  co_await entry.ssh()->resize(cols, rows);
}

rt::awaitable<void> SessionManager::takeover_session(std::uint32_t session_id) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle()) {
    peer->takeover();
    co_return;
  }
  auto session = entry.ssh();
  session->pause_for_takeover();
  session->record_human_input();
  session->trigger_active_cancel();
  protocol::McpActivityEvent activity;
  activity.session_id = session_id;
  activity.active = false;
  activity.paused = true;
  st_->bus.send_control(std::move(activity));
  co_return;
}

void SessionManager::pause_ai(std::uint32_t session_id, bool paused) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle()) return peer->set_ai_paused(paused);
  entry.ssh()->set_ai_paused(paused);
}

void SessionManager::set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                                      std::optional<std::string> tool_name, std::optional<std::string> command) {
  const ManagedSession entry = get_session(session_id);
  if (auto peer = entry.brisle())
    return peer->set_mcp_activity(active, std::move(client_name), std::move(tool_name), std::move(command));
  entry.ssh()->set_mcp_activity(active, std::move(client_name), std::move(tool_name), std::move(command));
}

// --- Probing ------------------------------------------------------------------------------------

namespace {

rt::awaitable<bool> probe_entry(ManagedSession entry) {
  if (auto session = entry.ssh()) co_return co_await manager_detail::probe_alive(std::move(session));
  co_return co_await BrisleManagedSession::probe_alive(entry.brisle());
}

}  // namespace

rt::awaitable<ProbeAllReport> SessionManager::probe_all() {
  ProbeAllReport report;
  std::vector<std::pair<std::uint32_t, ManagedSession>> kept;
  {
    std::shared_lock lock(st_->sessions.mu);
    if (st_->sessions.broken) co_return report;
    for (const auto& [id, entry] : st_->sessions.map)
      if (entry.session_info().state == SessionState::Connected) kept.emplace_back(id, entry);
  }
  std::vector<std::pair<std::uint32_t, rt::JoinHandle<bool>>> probes;
  probes.reserve(kept.size());
  for (auto& [id, entry] : kept) {
    report.checked.push_back(id);
    probes.emplace_back(id, rt::spawn(st_->executor, probe_entry(std::move(entry))));
  }
  for (auto& [id, probe] : probes) {
    std::optional<bool> answered;
    try {
      rt::JoinResult<bool> result = co_await probe.join();
      if (result) answered = *result;
    } catch (const std::exception&) {
      // A probe task that failed abnormally is left out of both lists.
    }
    if (answered) (*answered ? report.alive : report.disconnected).push_back(id);
  }
  std::sort(report.checked.begin(), report.checked.end());
  std::sort(report.alive.begin(), report.alive.end());
  std::sort(report.disconnected.begin(), report.disconnected.end());
  co_return report;
}

}  // namespace quarrin::ssh
