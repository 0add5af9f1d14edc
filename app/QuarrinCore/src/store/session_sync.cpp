// The daemon's session list merged into the store, and the session bookkeeping shared by the
// store's modules.
#include "quarrin/app/store/session_sync.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/launch/url.hpp"
#include "store/failures.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

using detail::equals_nocase;

// Daemon ids, and the one id of no application range.
bool is_daemon_range(std::uint32_t id) noexcept {
  const auto range = session_id_range(id);
  return range == SessionIdRange::Daemon || range == SessionIdRange::Unused;
}

const std::vector<std::string> kSessionKeys{"sessions", "items"};

}  // namespace

SessionSync::SessionSync(AppStore& store) : store_(store) {}

bool SessionSync::is_application_side(std::uint32_t key, const SessionInfo& info) noexcept {
  return info.host_id == local_terminal::kHostId || is_local_session_id(info.session_id) ||
         info.protocol == HostProtocol::Rdp || is_rdp_session_id(key) ||
         info.session_id >= local_terminal::kPendingSessionIdBase;
}

// ---- ids and attempts ----

std::uint32_t SessionSync::allocate_pending_session_id() {
  const auto& map = *store_.sessions;
  return store_.internals()
      .pending_ids.allocate([&](std::uint32_t id) { return map.contains(id); })
      .value_or(local_terminal::kPendingSessionIdBase);
}

std::uint32_t SessionSync::allocate_failed_session_id() {
  const auto& map = *store_.sessions;
  return store_.internals()
      .failed_ids.allocate([&](std::uint32_t id) { return map.contains(id); })
      .value_or(local_terminal::kFailedSessionIdBase);
}

std::optional<std::uint32_t> SessionSync::active_session_id_for_attempt(const Uuid& attempt) const {
  for (const auto& [id, current] : store_.internals().active_connect_attempts) {
    if (current == attempt) return id;
  }
  return std::nullopt;
}

// ---- state events ----

void SessionSync::apply_state_event(const SessionStateChangedEvent& event) {
  auto& in = store_.internals();
  auto it = store_.sessions->find(event.session_id);
  if (it == store_.sessions->end()) return;
  auto applied = in.applied_state_seq.find(event.session_id);
  if (event.state_seq != 0 && applied != in.applied_state_seq.end() && event.state_seq < applied->second) return;
  // What an event leaves out stays as stored: a "disconnected" or "error" event without a code or
  // message keeps the reason the session failed. An event that changes nothing republishes nothing.
  store_.sessions.modify_if_changed([&](auto& map) {
    SessionInfo& info = map[event.session_id];
    info.state = event.state;
    if (event.stage) {
      info.stage = event.stage;
      info.stage_detail = event.stage_detail;
    }
    const bool failed = event.state == SessionState::Error || event.state == SessionState::Disconnected;
    if (!failed) {
      info.error_code.reset();
      info.error_message.reset();
    } else {
      if (event.error_code) info.error_code = event.error_code;
      if (event.message) info.error_message = event.message;
    }
    if (event.attempt) info.attempt = *event.attempt;
    if (event.max_attempts) info.max_attempts = *event.max_attempts;
    if (event.state_seq != 0) info.state_seq = event.state_seq;
  });
  if (event.state_seq != 0) {
    auto& slot = in.applied_state_seq[event.session_id];
    slot = std::max(slot, event.state_seq);
  }
  show_error_message(event);
}

void SessionSync::show_error_message(const SessionStateChangedEvent& event) {
  if (event.state == SessionState::Error && event.message &&
      !(event.error_code && equals_nocase(*event.error_code, "cancelled")) && store_.last_error.get() != event.message)
    store_.last_error.set(event.message);
}

void SessionSync::buffer_early_state_event(const SessionStateChangedEvent& event) {
  auto& in = store_.internals();
  auto it = in.pending_early_state_events.find(event.session_id);
  if (it != in.pending_early_state_events.end()) {
    if (event.state_seq != 0 && event.state_seq < it->second.state_seq) return;
    it->second = event;
    return;
  }
  if (in.pending_early_state_events.size() >= kMaxEarlyStateEvents && !in.pending_early_event_order.empty()) {
    in.pending_early_state_events.erase(in.pending_early_event_order.front());
    in.pending_early_event_order.pop_front();
  }
  in.pending_early_state_events.emplace(event.session_id, event);
  in.pending_early_event_order.push_back(event.session_id);
}

std::optional<SessionStateChangedEvent> SessionSync::remove_pending_early_state_event(std::uint32_t session_id) {
  auto& in = store_.internals();
  auto node = in.pending_early_state_events.extract(session_id);
  if (node.empty()) return std::nullopt;
  std::erase(in.pending_early_event_order, session_id);
  return std::move(node.mapped());
}

// ---- ids in tabs and side tables ----

SessionInfo SessionSync::applying_promoted_host_if_needed(SessionInfo info) const {
  const auto& promoted = store_.internals().side.promoted_session_hosts;
  auto it = promoted.find(info.session_id);
  if (it == promoted.end() || it->second.session_uuid != info.session_uuid) return info;
  auto host = store_.hosts_by_id().find(it->second.host_id);
  if (host == store_.hosts_by_id().end()) return info;
  info.host_id = host->second.id;
  info.host_name = host->second.name;
  info.host_env = host->second.env;
  info.protocol = host->second.protocol;
  info.is_ephemeral = is_ephemeral(host->second);
  if (auto address = store_.assets().formatted_host_address(host->second.id)) info.host_addr = *address;
  return info;
}

void SessionSync::replace_session_id_in_tabs(std::uint32_t old_id, std::uint32_t new_id,
                                             std::optional<std::string> title) {
  store_.tabs.modify_if_changed([&](auto& list) {
    for (auto& tab : list) {
      SplitNode replaced = tab.root_node.replace_session_id(old_id, new_id);
      if (replaced.same_node(tab.root_node)) continue;
      tab.root_node = std::move(replaced);
      if (tab.root_node.pane_count() == 1 && !tab.has_custom_title && title && !title->empty()) tab.title = *title;
    }
  });
}

void SessionSync::remap_ephemeral_session_state(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  store_.internals().side.move_session(from, to);
  if (store_.sftp_resolved_paths->contains(from)) {
    store_.sftp_resolved_paths.modify([&](auto& map) {
      auto node = map.extract(from);
      node.key() = to;
      map.insert_or_assign(to, std::move(node.mapped()));
    });
  }
}

void SessionSync::cleanup_ephemeral_session_state(std::uint32_t session_id) {
  auto& side = store_.internals().side;
  if (auto it = store_.sessions->find(session_id);
      it != store_.sessions->end() && AppStore::is_ephemeral_host_id(it->second.host_id)) {
    const std::string& host_id = it->second.host_id;
    // Another session of the same unsaved RDP target still needs its host record.
    const bool shared = std::any_of(store_.sessions->begin(), store_.sessions->end(), [&](const auto& e) {
      return e.first != session_id && e.second.host_id == host_id;
    });
    if (!shared) side.ephemeral_rdp_hosts_by_id.erase(host_id);
  }
  side.drop_session(session_id);
  store_.sftp_resolved_paths.modify_if_changed([&](auto& map) { map.erase(session_id); });
}

void SessionSync::prune_orphaned_session_side_tables() {
  auto& in = store_.internals();
  std::set<std::uint32_t> live;
  for (const auto& [id, info] : *store_.sessions) live.insert(id);
  for (const auto& tab : *store_.tabs) {
    for (std::uint32_t id : tab.all_session_ids()) live.insert(id);
  }
  for (const auto& [id, attempt] : in.active_connect_attempts) live.insert(id);
  auto is_live = [&](std::uint32_t id) { return live.contains(id); };
  in.side.retain_sessions(is_live, [&](const std::string& host_id) {
    return std::any_of(store_.sessions->begin(), store_.sessions->end(),
                       [&](const auto& e) { return e.second.host_id == host_id; });
  });
  std::erase_if(in.applied_state_seq, [&](const auto& e) { return !is_live(e.first); });
  store_.sftp_resolved_paths.modify_if_changed(
      [&](auto& map) { std::erase_if(map, [&](const auto& e) { return !is_live(e.first); }); });
}

// ---- snapshots, failed sessions, host fields, directories ----

void SessionSync::apply_authoritative_session_snapshot(SessionInfo snapshot) {
  auto& in = store_.internals();
  const std::uint32_t id = snapshot.session_id;
  auto stored = store_.sessions->find(id);
  const bool known = stored != store_.sessions->end();
  if (known) {
    if (stored->second.is_ephemeral) snapshot.is_ephemeral = true;
    if (!snapshot.external_badge) snapshot.external_badge = stored->second.external_badge;
    if (!snapshot.host_addr) snapshot.host_addr = stored->second.host_addr;
  }
  snapshot = applying_promoted_host_if_needed(std::move(snapshot));
  if (!snapshot.host_addr) snapshot.host_addr = store_.assets().formatted_host_address(snapshot.host_id);

  const std::uint64_t seq = snapshot.state_seq;
  auto applied_it = in.applied_state_seq.find(id);
  const std::uint64_t applied = applied_it == in.applied_state_seq.end() ? 0 : applied_it->second;
  if (known && stored->second.session_uuid == snapshot.session_uuid) {
    if (seq != 0 && applied != 0 && seq < applied) {
      (void)remove_pending_early_state_event(id);  // stale, and its buffered report with it
      return;
    }
    if (seq != 0) in.applied_state_seq[id] = std::max(seq, applied);
  } else if (seq == 0) {
    in.applied_state_seq.erase(id);
  } else {
    in.applied_state_seq[id] = seq;
  }
  if (!known || stored->second != snapshot)
    store_.sessions.modify([&](auto& map) { map.insert_or_assign(id, snapshot); });
  auto early = remove_pending_early_state_event(id);
  if (early && (early->state_seq == 0 || early->state_seq >= seq)) apply_state_event(*early);
}

SessionInfo SessionSync::make_synthetic_failed_session(const std::string& host_id, const std::exception_ptr& error) {
  const auto host = store_.hosts_by_id().find(host_id);
  const bool saved = host != store_.hosts_by_id().end();
  const auto text = AppStore::extract_error_code_and_message(error);
  SessionInfo s;
  s.session_id = allocate_failed_session_id();
  s.session_uuid = "failed-" + detail::uuid_text();
  s.host_id = host_id;
  s.host_name = saved ? host->second.name : host_id;
  s.host_env = saved ? host->second.env : HostEnv::Dev;
  s.state = SessionState::Error;
  s.owner = SessionOwner::Human;
  s.created_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  s.stage = "failed";
  s.error_code = text.code;
  s.error_message = text.message;
  s.host_addr = store_.assets().formatted_host_address(host_id);
  s.protocol = saved ? host->second.protocol : HostProtocol::Ssh;
  s.is_ephemeral = AppStore::is_ephemeral_host_id(host_id);
  return s;
}

void SessionSync::refresh_host_metadata(SessionInfo& info) const {
  auto host = store_.resolved_host(info.host_id);
  if (!host) {
    if (!info.host_addr) info.host_addr = store_.assets().formatted_host_address(info.host_id);
    return;
  }
  info.host_name = host->name;
  info.host_env = host->env;
  if (auto address = store_.assets().formatted_host_address(info.host_id)) info.host_addr = *address;
}

namespace {

// The path of a file URL, percent-decoded; none when the URL does not read.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("file://").size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string();  // authority only: no path
  std::string_view encoded = rest.substr(slash);
  if (const auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
  try {
    return launch::percent_decode(encoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void SessionSync::update_session_cwd(std::uint32_t session_id, std::string_view cwd) {
  std::string path = trimmed(cwd);
  if (path.empty()) return;
  if (path.starts_with("file://")) {
    if (auto decoded = file_url_path(path)) path = std::move(*decoded);
    if (path.empty()) return;
  }
  if (auto it = store_.sessions->find(session_id); it != store_.sessions->end() && it->second.cwd != path)
    store_.sessions.modify([&](auto& map) { map[session_id].cwd = path; });
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    const auto& tab = (*store_.tabs)[i];
    if (tab.active_session_id() != session_id || !tab.sftp_panel.follow_terminal_cwd ||
        tab.sftp_panel.current_path == path)
      continue;
    store_.tabs.modify([&](auto& list) { list[i].sftp_panel.current_path = path; });
  }
}

// ---- rebinding a placeholder ----

bool SessionSync::is_current(std::uint32_t session_id, const Uuid& attempt) const {
  const auto& attempts = store_.internals().active_connect_attempts;
  auto it = attempts.find(session_id);
  return it != attempts.end() && it->second == attempt;
}

bool SessionSync::is_shown(std::uint32_t session_id) const {
  return std::any_of(store_.tabs->begin(), store_.tabs->end(),
                     [&](const TerminalTab& tab) { return tab.shows(session_id); });
}

void SessionSync::rebind_to_session(std::uint32_t from, const SessionInfo& answer, std::optional<std::string> title,
                                    bool unsaved) {
  auto& in = store_.internals();
  const std::uint32_t to = answer.session_id;
  in.active_connect_attempts.erase(from);
  in.closing_session_ids.erase(to);
  if (unsaved) remap_ephemeral_session_state(from, to);
  store_.pty_router()->remap_sink(from, to);
  if (store_.on_session_id_remapped) store_.on_session_id_remapped(from, to);
  replace_session_id_in_tabs(from, to, std::move(title));
  if (from != to) {
    store_.sessions.modify([&](auto& map) { map.erase(from); });
    in.applied_state_seq.erase(from);
  }
  apply_authoritative_session_snapshot(answer);
}

void SessionSync::rebind_to_failed(std::uint32_t from, SessionInfo failed, std::optional<std::string> title,
                                   bool unsaved) {
  auto& in = store_.internals();
  const std::uint32_t to = failed.session_id;
  in.active_connect_attempts.erase(from);
  if (unsaved) remap_ephemeral_session_state(from, to);
  store_.pty_router()->remap_sink(from, to);
  if (store_.on_session_id_remapped) store_.on_session_id_remapped(from, to);
  replace_session_id_in_tabs(from, to, std::move(title));
  in.applied_state_seq.erase(from);
  store_.sessions.modify([&](auto& map) {
    map.erase(from);
    map.insert_or_assign(to, std::move(failed));
  });
}

// ---- the session list ----

SessionInfo SessionSync::failed_session_for(const SessionInfo& old, std::uint32_t failed_id) const {
  SessionInfo s;
  s.session_id = failed_id;
  s.session_uuid = "disconnected-" + detail::uuid_text();
  s.host_id = old.host_id;
  s.host_name = old.host_name;
  s.host_env = old.host_env;
  s.cwd = old.cwd;
  s.created_at_ms = old.created_at_ms;
  s.protocol = old.protocol;
  s.external_badge = old.external_badge;
  s.is_ephemeral = old.is_ephemeral || AppStore::is_ephemeral_host_id(old.host_id);
  s.host_addr = old.host_addr ? old.host_addr : store_.assets().formatted_host_address(old.host_id);
  s.owner = SessionOwner::Human;
  if (store_.internals().active_connect_attempts.contains(old.session_id)) {
    // The user is reconnecting it: the pane shows the attempt, not a failure.
    s.state = SessionState::Connecting;
    s.stage = "connecting";
  } else {
    s.state = SessionState::Disconnected;
    s.stage = "disconnected";
    s.error_code = old.error_code ? old.error_code : std::string(StoreConnection::kOfflineCode);
    s.error_message = old.error_message ? old.error_message : StoreConnection::offline_message();
  }
  return s;
}

asio::awaitable<void> SessionSync::refresh_sessions() {
  // Sessions that appear after this point are unknown to the list asked for now.
  const std::uint64_t asked_at = store_.internals().session_epoch;
  std::vector<SessionInfo> listed = co_await store_.assets().decode_list_response<SessionInfo>(
      std::string(methods::kSessionsList), std::nullopt, kSessionKeys);

  auto& in = store_.internals();
  const std::map<std::uint32_t, SessionInfo> current = *store_.sessions;
  auto newer_than_list = [&](std::uint32_t id, const SessionInfo& info) {
    auto seen = in.session_seen_at.find(id);
    return seen != in.session_seen_at.end() && seen->second.first == info.session_uuid &&
           seen->second.second > asked_at;
  };

  std::map<std::uint32_t, SessionInfo> index;
  for (const auto& s : listed) index.insert_or_assign(s.session_id, s);

  std::map<std::uint32_t, SessionInfo> next;
  for (const auto& [id, info] : current) {
    // A daemon session opened while the list was on its way stays as it is.
    if (is_application_side(id, info) || (!index.contains(id) && newer_than_list(id, info))) next.emplace(id, info);
  }

  // Panes whose daemon session vanished move to a failed session of their own.
  std::set<std::uint32_t> shown;
  for (const auto& tab : *store_.tabs) {
    for (std::uint32_t id : tab.all_session_ids()) shown.insert(id);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;
  for (std::uint32_t id : shown) {
    if (!is_daemon_range(id)) continue;
    auto it = current.find(id);
    if (it == current.end() || it->second.protocol == HostProtocol::Rdp) continue;
    auto listed_it = index.find(id);
    if (listed_it != index.end() && listed_it->second.session_uuid == it->second.session_uuid) continue;
    if (listed_it == index.end() && newer_than_list(id, it->second)) continue;
    const std::uint32_t failed =
        in.failed_ids.allocate([&](std::uint32_t c) { return current.contains(c) || next.contains(c); })
            .value_or(local_terminal::kFailedSessionIdBase);
    next.insert_or_assign(failed, failed_session_for(it->second, failed));
    moved.emplace_back(id, failed);
  }
  for (const auto& [old_id, failed] : moved) {
    store_.pty_router()->remap_sink(old_id, failed);
    if (store_.on_session_id_remapped) store_.on_session_id_remapped(old_id, failed);
    replace_session_id_in_tabs(old_id, failed, std::nullopt);
    in.applied_state_seq.erase(old_id);
    if (auto node = in.active_connect_attempts.extract(old_id); !node.empty())
      in.active_connect_attempts.insert_or_assign(failed, node.mapped());
    remap_ephemeral_session_state(old_id, failed);
  }

  for (SessionInfo s : listed) {
    const std::uint32_t id = s.session_id;
    if (in.closing_session_ids.contains(id)) continue;
    auto cur = current.find(id);
    if (cur != current.end()) {
      if (cur->second.is_ephemeral) s.is_ephemeral = true;
      if (!s.external_badge) s.external_badge = cur->second.external_badge;
    }
    s = applying_promoted_host_if_needed(std::move(s));
    if (!s.host_addr) {
      s.host_addr = store_.assets().formatted_host_address(s.host_id);
      if (!s.host_addr && cur != current.end()) s.host_addr = cur->second.host_addr;
    }
    const std::uint64_t seq = s.state_seq;
    auto applied_it = in.applied_state_seq.find(id);
    const std::uint64_t applied = applied_it == in.applied_state_seq.end() ? 0 : applied_it->second;
    if (cur != current.end() && cur->second.session_uuid == s.session_uuid) {
      if (seq == 0) {
        next.insert_or_assign(id, std::move(s));
      } else if (applied != 0 && seq < applied) {
        next.insert_or_assign(id, cur->second);  // a newer state report already stands
      } else {
        in.applied_state_seq[id] = std::max(seq, applied);
        next.insert_or_assign(id, std::move(s));
      }
    } else {
      if (seq == 0)
        in.applied_state_seq.erase(id);
      else
        in.applied_state_seq[id] = seq;
      next.insert_or_assign(id, std::move(s));
    }
  }

  store_.sessions.assign_if_changed(std::move(next));
  prune_orphaned_session_side_tables();

  if (!listed.empty()) {
    for (const auto& s : listed) {
      if (in.closing_session_ids.contains(s.session_id)) continue;
      auto early = remove_pending_early_state_event(s.session_id);
      if (early && (early->state_seq == 0 || early->state_seq >= s.state_seq)) apply_state_event(*early);
    }
  }
}

void SessionSync::ensure_tab_for_session(std::uint32_t session_id, std::optional<McpBannerState> banner) {
  bool found = false;
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    const auto& tab = (*store_.tabs)[i];
    if (!tab.shows(session_id)) continue;
    found = true;
    if (banner && tab.mcp_banner != banner) store_.tabs.modify([&](auto& list) { list[i].mcp_banner = banner; });
  }
  if (found) return;
  auto it = store_.sessions->find(session_id);
  if (it == store_.sessions->end()) return;
  TerminalTab tab = TerminalTab::single(it->second.host_name, session_id, it->second.cwd, banner);
  const Uuid id = tab.id;
  store_.tabs.modify([&](auto& list) { list.push_back(std::move(tab)); });
  store_.active_tab_id.set(id);
}

asio::awaitable<void> SessionSync::sync_discovered_session(std::uint32_t session_id,
                                                           std::optional<McpBannerState> pending_banner) {
  auto& in = store_.internals();
  if (in.closing_session_ids.contains(session_id)) co_return;
  try {
    co_await refresh_sessions();
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    co_return;
  }
  auto it = store_.sessions->find(session_id);
  if (in.closing_session_ids.contains(session_id) || it == store_.sessions->end()) co_return;
  const SessionInfo& info = it->second;
  std::optional<McpBannerState> banner = pending_banner;
  if (!banner && (info.ai_attached || info.ai_paused)) {
    banner =
        McpBannerState{session_id,   info.ai_attached,   info.ai_paused || !info.ai_attached, info.active_client_name,
                       std::nullopt, info.active_command};
  }
  // A session that no AI client drives gets no tab by itself.
  if (info.owner != SessionOwner::Mcp && !info.ai_attached && !info.ai_paused && !banner) co_return;
  ensure_tab_for_session(session_id, banner);
}

}  // namespace quarrin::app
