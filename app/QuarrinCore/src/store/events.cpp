// The daemon's events applied to the store.
#include "quarrin/app/store/events.hpp"

#include <algorithm>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_sync.hpp"

namespace quarrin::app {

namespace {

// Turns a payload into R, or nullopt when reading throws a std::exception, so that a malformed
// event does not escape into the caller.
template <class R>
std::optional<R> decode_payload(const JsonValue& payload) {
  try {
    return read<R>(payload);
  } catch (const std::exception&) {
    return std::nullopt;  // an event that does not read is dropped
  }
}

}  // namespace

StoreEvents::StoreEvents(AppStore& store) : store_(store) {}

// Dispatches on the event name; a name that matches no branch is ignored. The unnamed first
// argument is not used: handlers that need a session id take it from the payload.
void StoreEvents::handle_incoming_event(std::uint32_t, const RpcEvent& event) {
  const std::string& name = event.event;
  if (name == events::kSessionStateChanged) {
    on_state_changed(event.payload);
  } else if (name == events::kSessionCwdChanged) {
    on_cwd_changed(event.payload);
  } else if (name == events::kSessionMcpActivity) {
    on_mcp_activity(event.payload);
  } else if (name == events::kSessionInputProgress) {
    // What a paste is paced by: the server took more of the session's input.
    if (const JsonValue* id = member(event.payload, "session_id"); id && id->is_number_unsigned())
      store_.live().note_input_progress(id->get<std::uint32_t>(), event.payload);
  } else if (name == events::kSftpTransferProgress) {
    if (auto p = decode_payload<SftpTransferProgress>(event.payload)) store_.sftp_transfer_store.upsert(*p);
  } else if (name == events::kPolicyAlert) {
    if (auto alert = decode_payload<PolicyAlertEvent>(event.payload)) {
      store_.security_alerts.modify([&](auto& list) {
        // Newest first: the alert goes in at the front, so the resize below cuts the oldest from
        // the back once the list exceeds kMaxSecurityAlerts.
        list.insert(list.begin(), SecurityAlertItem{Uuid::random(), WallClock::now(), std::move(*alert)});
        if (list.size() > kMaxSecurityAlerts) list.resize(kMaxSecurityAlerts);
      });
    }
  } else if (name == events::kMcpAuditLogged) {
    if (auto row = decode_payload<McpAuditLogItem>(event.payload)) {
      store_.connection().note_audit_row(row->id);
      store_.audit_log_store.prepend(*row);
    }
  } else if (name == events::kPortForwardStatusChanged) {
    if (auto s = decode_payload<PortForwardRuntimeStatus>(event.payload)) store_.port_forward_status_store.upsert(*s);
  } else if (name == events::kStoreChangedOutside) {
    if (auto changes = read_store_changed_outside(event.payload))
      store_.assets().take_store_changes(std::move(*changes));
  } else if (name == events::kStoreKeptChanged) {
    // Sent to the application alone, by this window's own daemon, which proved it holds its key.
    if (!store_.connection().is_application()) return;
    auto& kept = store_.store_changes.kept;
    // The record held so far, or an empty one at first, is passed in as a copy. If the payload
    // cannot be read, kept stays as it was.
    if (auto record = read_store_kept(event.payload, kept.value_or(StoreKeptRecord{}))) {
      // The first word of a daemon carries its hosts' part; without one this window has none to keep.
      if (kept || (event.payload.is_object() && event.payload.contains("hosts"))) kept = std::move(*record);
      // Uses what is held after the step above, and 0 when nothing has been kept yet.
      store_.connection().note_audit_row(kept ? kept->audit_id : 0);
    }
  } else if (name == events::kCoreApplicationRefused || name == events::kCoreApplicationAttached) {
    // The other program's pid and executable as the kernel tells them, either of which may be
    // missing (never the name a program gives itself). Refused: sent to the application alone;
    // attached: to every other client, this one when it is not the application.
    std::optional<std::int64_t> pid;
    // Both values stay empty when the payload is not an object or the field is missing or of the
    // wrong type. The event is still passed on in that case.
    std::optional<std::string> path;
    if (event.payload.is_object()) {
      if (auto it = event.payload.find("pid"); it != event.payload.end() && it->is_number_integer())
        pid = it->get<std::int64_t>();
      if (auto it = event.payload.find("path"); it != event.payload.end() && it->is_string())
        path = it->get<std::string>();
    }
    if (name == events::kCoreApplicationRefused) {
      store_.connection().note_refused_claim(pid, std::move(path));
    } else {
      store_.connection().note_application_attached(pid, std::move(path));
    }
  } else if (name == events::kCoreApplicationLeft) {
    store_.connection().note_application_left();
  } else if (name == events::kCoreEventsDropped) {
    // A missing or unreadable count is reported as 0; the notice that events were dropped still
    // goes through.
    std::uint64_t dropped = 0;
    if (event.payload.is_object()) {
      if (auto it = event.payload.find("dropped"); it != event.payload.end() && it->is_number_unsigned())
        dropped = it->get<std::uint64_t>();
    }
    store_.connection().note_events_dropped(dropped);
  }
}

// A listed session takes the event at once. For an unknown one the event is buffered, and a
// Connected state also starts discovery of the session.
void StoreEvents::on_state_changed(const JsonValue& payload) {
  auto event = decode_payload<SessionStateChangedEvent>(payload);
  if (!event) return;
  auto& in = store_.internals();
  const std::uint32_t id = event->session_id;
  // A session being closed ignores late state events, so they can neither update it nor start its
  // discovery again.
  if (in.closing_session_ids.contains(id)) return;
  if (store_.sessions->contains(id)) {
    store_.session_sync().apply_state_event(*event);
    return;
  }
  store_.session_sync().buffer_early_state_event(*event);
  // The insert runs only for Connected, and its result is true only for the first caller. A second
  // Connected event during a running sync therefore starts no second one.
  if (event->state == SessionState::Connected && in.in_flight_session_syncs.insert(id).second)
    start_discovery(id, std::nullopt);
  store_.session_sync().show_error_message(*event);
}

void StoreEvents::on_cwd_changed(const JsonValue& payload) {
  auto event = decode_payload<SessionCwdChangedEvent>(payload);
  if (!event) return;
  // Working directories follow even for a session being closed: its panel may still show.
  if (auto it = store_.sessions->find(event->session_id); it != store_.sessions->end() && it->second.cwd != event->cwd)
    store_.sessions.modify([&](auto& map) { map[event->session_id].cwd = event->cwd; });
  // Each pass looks the tab up again by index, and the reference is not used after modify. Only
  // tabs whose active session is this one, whose panel follows the terminal and whose path differs
  // are written.
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    const auto& tab = (*store_.tabs)[i];
    if (tab.active_session_id() != event->session_id || !tab.sftp_panel.follow_terminal_cwd ||
        tab.sftp_panel.current_path == event->cwd)
      continue;
    store_.tabs.modify([&](auto& list) { list[i].sftp_panel.current_path = event->cwd; });
  }
}

// An active or paused event yields a banner; an event that is neither leaves it empty, which
// further down means the banner is to be removed.
void StoreEvents::on_mcp_activity(const JsonValue& payload) {
  auto event = decode_payload<McpActivityEvent>(payload);
  if (!event) return;
  auto& in = store_.internals();
  const std::uint32_t id = event->session_id;
  if (in.closing_session_ids.contains(id)) return;
  auto it = store_.sessions->find(id);
  const bool listed = it != store_.sessions->end();

  std::optional<McpBannerState> banner;
  if (event->active || event->paused) {
    auto client = event->client_name;
    // An event without a client name falls back on the name stored for the session. This is read
    // before the update below, which may reset that name.
    if (!client && listed) client = it->second.active_client_name;
    banner = McpBannerState{id, event->active, event->paused, client, event->tool_name, event->command};
  }
  if (!listed && banner) {
    // A session not yet listed has no entry to update, so the banner travels with the discovery.
    // If a sync for this id is already in flight, no other is started.
    if (in.in_flight_session_syncs.insert(id).second) start_discovery(id, banner);
    return;
  }
  if (listed) {
    // The id is known to be listed here, so map[id] finds the existing entry and does not create
    // one.
    store_.sessions.modify_if_changed([&](auto& map) {
      SessionInfo& info = map[id];
      info.ai_attached = event->active;
      info.ai_paused = event->paused;
      // A name in the event always wins. Without one, the stored name is dropped only when the
      // activity is neither active nor paused; a paused event with no name, for instance, keeps
      // it.
      if (event->client_name)
        info.active_client_name = event->client_name;
      else if (!event->active && !event->paused)
        info.active_client_name.reset();
      info.active_command = event->command;
    });
  }
  if (banner)
    store_.session_sync().ensure_tab_for_session(id, banner);
  else
    clear_mcp_banner(id);
}

// Removes the banner from each tab that shows the session, provided the banner carries this
// session's id or 0. A banner naming another session stays, even in a tab that shows this one too.
void StoreEvents::clear_mcp_banner(std::uint32_t session_id) {
  const std::size_t count = store_.tabs->size();
  // Bounded by the count at the start and by the current size, so a list that shrinks during the
  // loop is not read past its end, and one that grows does not prolong it.
  for (std::size_t i = 0; i < count && i < store_.tabs->size(); ++i) {
    const auto& tab = (*store_.tabs)[i];
    if (!tab.shows(session_id) || !tab.mcp_banner) continue;
    if (tab.mcp_banner->session_id != session_id && tab.mcp_banner->session_id != 0) continue;
    store_.tabs.modify([&](auto& list) { list[i].mcp_banner.reset(); });
  }
}

// The caller must already have put the id into in_flight_session_syncs; the coroutine started here
// takes it out again.
void StoreEvents::start_discovery(std::uint32_t session_id, std::optional<McpBannerState> banner) {
  AppStore* store = &store_;
  // The lambda captures nothing and gets its values as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary lambda object, which is gone once this
  // statement ends, while the coroutine may still be suspended.
  store_.guard().spawn(
      [](AppStore* s, std::uint32_t id, std::optional<McpBannerState> b) -> boost::asio::awaitable<void> {
        // Out of the set however the sync ends (a frame dropped with the store touches nothing).
        try {
          co_await s->session_sync().sync_discovered_session(id, std::move(b));
        } catch (...) {
          // An id left in the set would make every later insert fail, and the session could not be
          // discovered again. The exception is rethrown so the failure still leaves the coroutine.
          s->internals().in_flight_session_syncs.erase(id);
          throw;
        }
        s->internals().in_flight_session_syncs.erase(id);
      }(store, session_id, std::move(banner)),
      "session discovery");
}

}  // namespace quarrin::app
