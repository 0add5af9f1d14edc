// Opening sessions into tabs and panes.
#include "quarrin/app/store/session_open.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <stdexcept>

#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "store/failures.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

// How long an answer to an open may still come after the pane stopped waiting for it.
constexpr std::chrono::milliseconds kLateOpenAnswer = std::chrono::seconds(120);

// Opens through `method`, waiting at most `limit` for the answer. The call itself runs on under a
// longer limit: a daemon that answers after the wait gave up has opened a session nobody shows,
// and that session is closed again at once instead of staying logged in without a pane.
asio::awaitable<detail::OpenOutcome> open_within(AppStore& s, std::string method, JsonValue params,
                                                 std::chrono::milliseconds limit) {
  // The two sides meet in this object: the spawned call delivers the answer, and the code below
  // waits for it. When resume returns false the wait has already ended, and the call closes the
  // session it was just given.
  OnceWait<SessionInfo> waiting;
  // The lambda captures nothing and takes its values as parameters, because a coroutine copies its
  // parameters into its own frame while captures would stay in this local closure, which is gone
  // once open_within returns.
  auto call = [](AppStore& s, std::string method, JsonValue params,
                 OnceWait<SessionInfo>::Resumer answer) -> asio::awaitable<void> {
    try {
      SessionInfo info = co_await s.transport().call<SessionInfo>(method, std::move(params), kLateOpenAnswer);
      if (!answer.resume(info)) s.closing().cleanup_and_close_session_optimistically(info.session_id);
    } catch (...) {
      if (detail::is_aborted(std::current_exception())) throw;
      answer.fail(std::current_exception());
    }
  };
  // The method name is copied because the timeout error below still needs it; params are handed
  // over for good.
  s.guard().spawn(call(s, method, std::move(params), waiting.resumer()), "session open");
  // Failures are returned in the outcome rather than thrown, so that the callers can turn them
  // into a failed row. An abort is the exception and goes straight up. On a normal return either
  // answer or error is set, not both.
  detail::OpenOutcome out;
  try {
    out.answer = co_await waiting.wait_for(limit);
  } catch (const WaitTimedOut&) {
    out.error = std::make_exception_ptr(UnixSocketError::timeout(method, limit));
  } catch (...) {
    out.error = std::current_exception();
    if (detail::is_aborted(out.error)) throw;
  }
  co_return out;
}

}  // namespace

namespace {

using detail::kBrisleDirectPort;

using detail::equals_nocase;
using detail::non_empty;

// The first of the texts that is not empty (untrimmed).
const SecretString* first_secret(std::initializer_list<const std::optional<SecretString>*> candidates) {
  // The order of the list is the order of preference. The result points into one of the given
  // optionals, so these must outlive its use; null means that none of them holds text.
  for (const auto* c : candidates) {
    if (c && non_empty(*c)) return &**c;
  }
  return nullptr;
}

// The connecting row of a target handed over from outside: no saved host stands behind it.
SessionInfo unsaved_target_placeholder(std::uint32_t pending, const std::string& host_id, const std::string& name,
                                       const std::string& address, const std::string& badge, HostProtocol protocol) {
  SessionInfo placeholder;
  placeholder.session_id = pending;
  placeholder.session_uuid = "pending-" + detail::uuid_text();
  placeholder.host_id = host_id;
  placeholder.host_name = name;
  placeholder.host_env = HostEnv::Dev;
  placeholder.state = SessionState::Connecting;
  placeholder.stage = "resolving";
  placeholder.created_at_ms = detail::now_ms();
  placeholder.host_addr = address;
  placeholder.external_badge = badge;
  placeholder.protocol = protocol;
  placeholder.is_ephemeral = true;
  return placeholder;
}

}  // namespace

SessionOpener::SessionOpener(AppStore& store) : store_(store) {}

// ---- placeholders and placement ----

SessionInfo SessionOpener::make_placeholder(std::uint32_t pending_id, const std::string& host_id) const {
  // An id without a saved host still gets a usable row: the id itself serves as the name, with Dev
  // as environment and Ssh as protocol.
  const auto host = store_.hosts_by_id().find(host_id);
  const bool saved = host != store_.hosts_by_id().end();
  SessionInfo s;
  s.session_id = pending_id;
  s.session_uuid = "pending-" + detail::uuid_text();
  s.host_id = host_id;
  s.host_name = saved ? host->second.name : host_id;
  s.host_env = saved ? host->second.env : HostEnv::Dev;
  s.state = SessionState::Connecting;
  s.stage = "resolving";
  s.created_at_ms = detail::now_ms();
  s.host_addr = store_.assets().formatted_host_address(host_id);
  s.protocol = saved ? host->second.protocol : HostProtocol::Ssh;
  s.is_ephemeral = AppStore::is_ephemeral_host_id(host_id);
  s.owner = SessionOwner::Human;
  return s;
}

// Keeps pinned tabs together at the front. With tabs P1, P2 (pinned), A, B: after A gives 3, after
// P1 gives 2, the first unpinned place, and no id or an unknown one gives 4, the end. If the whole
// list is pinned, the search for an unpinned tab stops at the end, which gives the list size.
std::size_t SessionOpener::tab_insertion_index(std::optional<Uuid> after_tab_id) const {
  const auto& list = *store_.tabs;
  if (!after_tab_id) return list.size();
  const auto it = std::find_if(list.begin(), list.end(), [&](const TerminalTab& t) { return t.id == *after_tab_id; });
  if (it == list.end()) return list.size();
  if (it->is_pinned) {
    const auto unpinned = std::find_if(list.begin(), list.end(), [](const TerminalTab& t) { return !t.is_pinned; });
    return static_cast<std::size_t>(unpinned - list.begin());
  }
  return static_cast<std::size_t>(it - list.begin()) + 1;
}

void SessionOpener::insert_new_tab(TerminalTab tab, std::optional<Uuid> after_tab_id) {
  const std::size_t at = tab_insertion_index(after_tab_id);
  // The id is read before the tab is moved into the list, and the tab becomes active only once it
  // is in there, so the active id does not name a missing tab in between.
  const Uuid id = tab.id;
  store_.tabs.modify([&](auto& list) { list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab)); });
  store_.active_tab_id.set(id);
}

// Decides between reusing a pane and making a tab; nullopt tells the caller to insert a new tab.
// The returned index is a position in the current list, so use it before tabs are added, removed
// or moved, and do not carry it across a co_await.
std::optional<SessionOpener::Target> SessionOpener::existing_pane_target(const OpenSessionRequest& request) const {
  if (request.in_new_tab) return std::nullopt;
  const auto& list = *store_.tabs;
  auto index_of = [&](const Uuid& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> tab;
  if (request.target_tab_id) tab = index_of(*request.target_tab_id);
  // A requested tab that has been closed meanwhile falls back to the active tab. In the same way,
  // a requested pane that is not in the chosen tab falls back to that tab's active pane.
  if (!tab && *store_.active_tab_id) tab = index_of(**store_.active_tab_id);
  if (!tab) return std::nullopt;
  const TerminalTab& t = list[*tab];
  const Uuid pane = request.target_pane_id && t.root_node.contains(*request.target_pane_id) ? *request.target_pane_id
                                                                                            : t.active_pane_id;
  return Target{*tab, pane};
}

// Puts the session into the pane and hands back the id that was there, without closing it. The
// caller passes that id to finish_placement or closes it itself, otherwise the replaced session
// runs on with no pane.
std::optional<std::uint32_t> SessionOpener::point_pane(const Target& target, std::uint32_t session_id,
                                                       const std::string& title) {
  const auto previous = (*store_.tabs)[target.tab_index].root_node.session_id(target.pane_id);
  store_.tabs.modify([&](auto& list) {
    TerminalTab& tab = list[target.tab_index];
    tab.root_node = tab.root_node.assign_session(target.pane_id, session_id);
    // The title follows the session in a single-pane tab or in the active pane, and a title set by
    // the user stays. Replacing the session in an inactive pane of a split therefore leaves the
    // tab's title alone.
    if ((tab.root_node.pane_count() == 1 || tab.active_pane_id == target.pane_id) && !tab.has_custom_title)
      tab.title = title;
  });
  return previous;
}

// Call this after point_pane: the close skips a session that is still on screen, so in the other
// order the replaced one would be kept. For a pane that went from session 7 to 12, session 7 is
// closed here unless another pane shows it too.
void SessionOpener::finish_placement(const Target& target, std::optional<std::uint32_t> previous,
                                     std::uint32_t session_id) {
  const Uuid tab_id = (*store_.tabs)[target.tab_index].id;
  if (store_.active_tab_id.get() != tab_id) store_.active_tab_id.set(tab_id);
  if (previous && *previous != session_id) store_.closing().cleanup_and_close_session_optimistically(*previous);
}

// ---- saved hosts ----

asio::awaitable<SessionInfo> SessionOpener::open_session(OpenSessionRequest request) {
  // A saved host another device sent another way is named to the person before it connects.
  if (auto gate = store_.internals().route_gate; gate && store_.hosts_by_id().contains(request.host_id)) {
    // Asked before any row or tab is made, so a refusal leaves nothing to undo. The gate is
    // skipped for host ids that are not in the saved list.
    const bool go_on = co_await gate->may_connect(request.host_id);
    if (!go_on)
      throw std::runtime_error(
          TL("Not connected: its new way of connecting was not confirmed", "未连接：未确认其新的连接方式"));
  }
  if (request.host_id != local_terminal::kHostId) {
    // RDP hosts have their own opener. It receives the request in pieces, with the overrides moved
    // out, while the daemon path below takes the request whole.
    if (auto host = store_.resolved_host(request.host_id); host && host->protocol == HostProtocol::Rdp) {
      co_return co_await store_.rdp_kind().open_rdp_host(
          *host, request.in_new_tab, request.target_tab_id, request.target_pane_id, request.insert_after_tab_id,
          std::move(request.password_override), std::move(request.username_override),
          std::move(request.domain_override));
    }
    co_return co_await open_daemon_session(std::move(request));
  }

  // A named tab is dealt with here because open_local_session knows only the active one. If the
  // tab no longer exists, the loop finds nothing and the call below takes over, using the active
  // tab or a new one.
  if (!request.in_new_tab && request.target_tab_id) {
    const auto& list = *store_.tabs;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id != *request.target_tab_id) continue;
      const Uuid pane = request.target_pane_id && list[i].root_node.contains(*request.target_pane_id)
                            ? *request.target_pane_id
                            : list[i].active_pane_id;
      const Target target{i, pane};
      SessionInfo info = spawn_local_session_info(std::nullopt, std::nullopt, request.cols, request.rows);
      // The pane id was copied out of the list above, so this change to the tabs cannot invalidate
      // it. The index stays right because nothing between the search and this line suspends.
      const auto previous = point_pane(target, info.session_id, info.host_name);
      if (info.cwd) store_.tabs.modify([&](auto& tabs) { tabs[i].sftp_panel.current_path = *info.cwd; });
      finish_placement(target, previous, info.session_id);
      co_return info;
    }
  }
  co_return open_local_session(request.in_new_tab, std::nullopt, request.insert_after_tab_id, request.cols,
                               request.rows);
}

// Prefers a pane that already has a live session to the host: the first one found that is
// connecting, connected or reconnecting is selected and its file panel shown. Disconnected and
// failed rows are passed over, so a host with nothing but dead panes gets a fresh session.
asio::awaitable<SessionInfo> SessionOpener::open_host_files(std::string host_id) {
  auto& s = store_;
  for (const TerminalTab& tab : *s.tabs) {
    for (const Uuid& pane : tab.root_node.all_pane_ids()) {
      const auto id = tab.root_node.session_id(pane);
      if (!id) continue;
      auto it = s.sessions->find(*id);
      if (it == s.sessions->end() || it->second.host_id != host_id) continue;
      const SessionState state = it->second.state;
      if (state != SessionState::Connecting && state != SessionState::Connected && state != SessionState::Reconnecting)
        continue;
      // The row and the tab id are copied before the selection and the panel change alter the
      // store. The function returns right after that, so the loops do not go on over a changed
      // list.
      const SessionInfo found = it->second;
      const Uuid tab_id = tab.id;
      s.tab_strip().select_tab(tab_id);
      s.tab_strip().select_pane(tab_id, pane);
      s.tabs.modify([&](auto& list) {
        for (auto& t : list)
          if (t.id == tab_id) t.sftp_panel.is_visible = true;
      });
      co_return found;
    }
  }
  OpenSessionRequest request;
  request.host_id = std::move(host_id);
  request.open_sftp_panel = true;
  co_return co_await open_session(std::move(request));
}

// Shows a connecting row first and asks the daemon second. The pending id stands in the pane until
// the answer comes; then it is rebound to the daemon's id, rebound to a failed row, or, if the
// pane or the attempt is gone, the newly opened session is closed again. A failed open comes back
// as a session in a failed state, not as an exception; an abort is thrown.
asio::awaitable<SessionInfo> SessionOpener::open_daemon_session(OpenSessionRequest request) {
  auto& s = store_;
  auto& sync = s.session_sync();
  auto& in = s.internals();
  const auto saved = s.hosts_by_id().find(request.host_id);
  const bool peer = saved != s.hosts_by_id().end() && saved->second.protocol == HostProtocol::Brisle;

  const std::uint32_t pending = sync.allocate_pending_session_id();
  // The token tells this run from a later one under the same pending id. After the wait, a
  // different or missing token means that this coroutine may no longer touch the pane.
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[pending] = attempt;
  const SessionInfo placeholder = make_placeholder(pending, request.host_id);
  // The row goes in before a pane points at the pending id, so the pane has something to show from
  // the start.
  s.sessions.modify([&](auto& map) { map.insert_or_assign(pending, placeholder); });

  const std::string default_path = peer ? "~" : ".";
  if (auto target = existing_pane_target(request)) {
    const auto previous = point_pane(*target, pending, placeholder.host_name);
    if (request.open_sftp_panel) {
      s.tabs.modify([&](auto& list) {
        SftpPanelState& panel = list[target->tab_index].sftp_panel;
        panel.is_visible = true;
        // A folder the panel already stands in is kept; only an empty path or "." gives way. For a
        // peer host "." becomes "~", while "/srv" stays "/srv".
        if (panel.current_path.empty() || panel.current_path == ".") panel.current_path = default_path;
      });
    }
    finish_placement(*target, previous, pending);
  } else {
    TerminalTab tab = TerminalTab::single(placeholder.host_name, pending, std::nullopt);
    tab.sftp_panel.is_visible = request.open_sftp_panel;
    tab.sftp_panel.current_path = default_path;
    insert_new_tab(std::move(tab), request.insert_after_tab_id);
  }

  JsonValue params = JsonValue::object();
  params["host_id"] = request.host_id;
  params["cols"] = request.cols;
  params["rows"] = request.rows;
  params["async_connect"] = true;
  if (request.preferred_shell_override && peer)
    params["preferred_shell"] = std::string(wire_name(*request.preferred_shell_override));

  // The coroutine suspends here, and tabs, rows and attempts can all change before it resumes.
  // Positions found earlier, such as the target's tab index, are not used again below.
  auto [answer, error] = co_await open_within(s, std::string(methods::kSessionsOpen), std::move(params), kOpenTimeout);

  // Two separate questions: whether this attempt still owns the pending id, and whether a pane
  // still shows it. Both are read before the rebinding, which changes what they depend on.
  const bool current = sync.is_current(pending, attempt);
  const bool shown = s.sessions->contains(pending) && sync.is_shown(pending);
  if (answer) {
    if (!answer->host_addr) {
      answer->host_addr = s.assets().formatted_host_address(answer->host_id);
      if (!answer->host_addr) answer->host_addr = placeholder.host_addr;
    }
    if (shown && current) {
      sync.rebind_to_session(pending, *answer, answer->host_name, false);
      const std::uint32_t id = answer->session_id;
      if (answer->cwd) {
        // The panel got "." when no better path was known, and the session's real folder replaces
        // it now. A peer host's "~" or a folder chosen while connecting does not match "." and is
        // left alone.
        for (std::size_t i = 0; i < s.tabs->size(); ++i) {
          const auto& tab = (*s.tabs)[i];
          if (tab.active_session_id() != id || tab.sftp_panel.current_path != ".") continue;
          s.tabs.modify([&](auto& list) { list[i].sftp_panel.current_path = *answer->cwd; });
        }
      }
      co_return detail::stored_or(s, id, *answer);
    }
    // With the pane gone and the attempt still ours, nobody else will remove the entry, so it is
    // removed here. If the attempt is not current, the entry may belong to a newer run and must
    // stay.
    if (!shown && current) in.active_connect_attempts.erase(pending);
    // The daemon did open a session, but no pane will take it, so it is closed at once instead of
    // running unseen.
    s.closing().cleanup_and_close_session_optimistically(answer->session_id);
    co_return detail::stored_or(s, pending, *answer);
  }
  if (shown && current) {
    // The stored exception becomes a row that the pane can show, and the caller gets that same row
    // back.
    SessionInfo failed = sync.make_synthetic_failed_session(request.host_id, error);
    sync.rebind_to_failed(pending, failed, failed.host_name, false);
    co_return failed;
  }
  if (!shown && current) in.active_connect_attempts.erase(pending);
  co_return detail::stored_or(s, pending, placeholder);
}

// ---- local shells ----

SessionInfo SessionOpener::spawn_local_session_info(std::optional<std::uint32_t> reuse,
                                                    std::optional<std::string> working_directory, std::uint16_t cols,
                                                    std::uint16_t rows) {
  auto& s = store_;
  auto& held = s.internals().side.held_exited_local_sessions;
  // A reused id may still be marked as held from the shell that ended under it. The mark is
  // dropped here for the requested id and once more below for the id the pty actually gave.
  if (reuse) held.erase(*reuse);
  // Made before the shell starts because the exit callback has to capture it. The id can be used
  // again by a later shell, while the uuid belongs to this one alone, which lets on_local_exit
  // tell them apart.
  const std::string uuid = detail::uuid_text();

  LocalPtyOpenOptions options;
  options.session_id = reuse;
  options.working_directory = std::move(working_directory);
  // A terminal needs at least one column and one row, so 0 by 0, as from a view not yet laid out,
  // is opened as 1 by 1.
  options.cols = std::max<std::uint16_t>(cols, 1);
  options.rows = std::max<std::uint16_t>(rows, 1);
  // Output goes straight from the pty to the router and does not pass through the store. The
  // callbacks hold their own copies of the router and guard, since they outlive this call.
  auto router = s.pty_router();
  GuardHandle guard = s.guard().handle();
  AppStore* self = &s;
  const LocalPtySessionInfo started = s.local_pty().open_session(
      options, [router](std::uint32_t id, std::span<const std::uint8_t> bytes) { router->route(id, bytes); },
      // Posted through the store's guard: dropped once the store is gone.
      [guard, self, uuid](std::uint32_t id, std::optional<int>) {
        guard.post([self, id, uuid] { self->opening().on_local_exit(id, uuid); });
      });
  held.erase(started.session_id);

  SessionInfo info;
  info.session_id = started.session_id;
  info.session_uuid = uuid;
  info.host_id = std::string(local_terminal::kHostId);
  info.host_name = std::string(local_terminal::kDefaultDisplayName);
  info.host_env = HostEnv::Local;
  info.state = SessionState::Connected;
  info.cwd = started.working_directory;
  info.owner = SessionOwner::Human;
  info.created_at_ms = detail::now_ms();
  info.protocol = HostProtocol::Ssh;
  // For a reused id this replaces the old row outright, new uuid included, so an exit still on its
  // way from the earlier shell no longer matches.
  s.sessions.modify([&](auto& map) { map.insert_or_assign(info.session_id, info); });
  return info;
}

void SessionOpener::on_local_exit(std::uint32_t session_id, const std::string& session_uuid) {
  auto it = store_.sessions->find(session_id);
  // A later shell on the same id (a reconnect) is not this one.
  if (it == store_.sessions->end() || it->second.session_uuid != session_uuid ||
      it->second.state == SessionState::Disconnected)
    return;
  store_.sessions.modify([&](auto& map) { map[session_id].state = SessionState::Disconnected; });
}

// Starts the shell before looking for a place, because both the pane and the panel path need its
// id and folder. A missing active tab, or an active id that matches no tab, leads to a new tab
// just as in_new_tab does.
SessionInfo SessionOpener::open_local_session(bool in_new_tab, std::optional<std::string> working_directory,
                                              std::optional<Uuid> insert_after_tab_id, std::uint16_t cols,
                                              std::uint16_t rows) {
  auto& s = store_;
  SessionInfo info = spawn_local_session_info(std::nullopt, std::move(working_directory), cols, rows);
  if (!in_new_tab && *s.active_tab_id) {
    const auto& list = *s.tabs;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id != **s.active_tab_id) continue;
      const Uuid pane = list[i].active_pane_id;
      // Read before the assignment below overwrites it. The old session is closed after the pane
      // has moved on, since the close ignores a session that is still shown.
      const auto previous = list[i].root_node.session_id(pane);
      s.tabs.modify([&](auto& tabs) {
        TerminalTab& tab = tabs[i];
        tab.root_node = tab.root_node.assign_session(pane, info.session_id);
        if (!tab.has_custom_title) tab.title = info.host_name;
        if (info.cwd) tab.sftp_panel.current_path = *info.cwd;
      });
      if (previous && *previous != info.session_id) s.closing().cleanup_and_close_session_optimistically(*previous);
      return info;
    }
  }
  // A new tab's file panel starts in the shell's folder, or in the home directory when the shell
  // reported none.
  TerminalTab tab = TerminalTab::single(std::string(local_terminal::kDefaultDisplayName), info.session_id,
                                        info.cwd ? info.cwd : std::optional<std::string>(detail::home_directory()));
  insert_new_tab(std::move(tab), insert_after_tab_id);
  return info;
}

// ---- local commands from outside ----

std::string SessionOpener::exit_notice(int code) {
  // Code 90 turns the text grey and code 0 resets it, so later output keeps its own colours. The
  // breaks are written as carriage return plus line feed because this goes to the terminal as raw
  // output, where a line feed alone would not return to the first column.
  return "\r\n\x1b[90m[Process exited with code " + std::to_string(code) + " \u2014 press Return to close]\x1b[0m\r\n";
}

SessionInfo SessionOpener::open_local_command_session(const LocalCommandLaunchSpec& spec, bool in_new_tab,
                                                      std::uint16_t cols, std::uint16_t rows) {
  auto& s = store_;
  const std::string badge = has_text(spec.badge_label) ? trimmed(*spec.badge_label) : std::string("Command");
  std::string title = spec.display_name;
  if (trimmed(title).empty()) {
    // A blank display name is replaced by the last part of the program's path: "/usr/bin/top"
    // gives "top", and a plain "top" stays as it is because there is no slash to cut at.
    const auto slash = spec.executable.find_last_of('/');
    title = slash == std::string::npos ? spec.executable : spec.executable.substr(slash + 1);
  }
  const std::string uuid = detail::uuid_text();
  // Copied because the exit callback runs long after this call, when the spec it was given by
  // reference may be gone.
  const bool hold = spec.hold_on_exit;

  LocalPtyOpenOptions options;
  options.shell = spec.executable;
  options.args = spec.arguments;
  options.working_directory = spec.working_directory;
  options.cols = std::max<std::uint16_t>(cols, 1);
  options.rows = std::max<std::uint16_t>(rows, 1);
  auto router = s.pty_router();
  GuardHandle guard = s.guard().handle();
  AppStore* self = &s;
  const LocalPtySessionInfo started = s.local_pty().open_session(
      options, [router](std::uint32_t id, std::span<const std::uint8_t> bytes) { router->route(id, bytes); },
      [router, guard, self, uuid, hold](std::uint32_t id, std::optional<int> status) {
        // The notice is output: it is printed even when the store has already let the session go.
        if (hold) {
          // A missing status is printed as code 0, but the optional itself is passed on unchanged,
          // so listeners can still tell a missing status from a real zero. The notice is routed
          // before the exit is posted and so follows the command's own output.
          const std::string notice = exit_notice(status.value_or(0));
          router->route(id, std::span(reinterpret_cast<const std::uint8_t*>(notice.data()), notice.size()));
        }
        guard.post([self, id, uuid, hold, status] { self->opening().on_local_command_exit(id, uuid, hold, status); });
      });
  // The pty may hand out an id that an earlier, held command used; its old mark must not count for
  // this one.
  s.internals().side.held_exited_local_sessions.erase(started.session_id);

  SessionInfo info;
  info.session_id = started.session_id;
  info.session_uuid = uuid;
  info.host_id = std::string(local_terminal::kHostId);
  info.host_name = title;
  info.host_env = HostEnv::Local;
  info.state = SessionState::Connected;
  info.cwd = started.working_directory;
  info.owner = SessionOwner::Human;
  if (!spec.display_command.empty()) info.active_command = spec.display_command;
  info.created_at_ms = detail::now_ms();
  info.protocol = HostProtocol::Ssh;
  info.is_ephemeral = true;
  info.external_badge = badge;
  s.sessions.modify([&](auto& map) { map.insert_or_assign(info.session_id, info); });

  if (!in_new_tab && *s.active_tab_id) {
    const auto& list = *s.tabs;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id != **s.active_tab_id) continue;
      const Uuid pane = list[i].active_pane_id;
      const auto previous = list[i].root_node.session_id(pane);
      s.tabs.modify([&](auto& tabs) {
        TerminalTab& tab = tabs[i];
        tab.root_node = tab.root_node.assign_session(pane, info.session_id);
        if (!tab.has_custom_title) tab.title = title;
        if (info.cwd) tab.sftp_panel.current_path = *info.cwd;
      });
      if (previous && *previous != info.session_id) s.closing().cleanup_and_close_session_optimistically(*previous);
      return info;
    }
  }
  // Without an id to insert after, the new tab lands at the end of the strip.
  insert_new_tab(TerminalTab::single(title, info.session_id, info.cwd), std::nullopt);
  return info;
}

// Tells listeners about the exit even if the row is already Disconnected, as after a cancel;
// on_local_exit simply returns in that case. A row that is gone or carries another uuid ends the
// matter without a notification.
void SessionOpener::on_local_command_exit(std::uint32_t session_id, const std::string& session_uuid, bool hold,
                                          std::optional<int> status) {
  auto it = store_.sessions->find(session_id);
  if (it == store_.sessions->end() || it->second.session_uuid != session_uuid) return;
  // The mark is set before the state changes, so whatever reacts to the Disconnected state already
  // finds the session held.
  if (hold) store_.internals().side.held_exited_local_sessions.insert(session_id);
  if (it->second.state != SessionState::Disconnected)
    store_.sessions.modify([&](auto& map) { map[session_id].state = SessionState::Disconnected; });
  local_command_exited.notify(session_id, session_uuid, status);
}

// ---- unsaved SSH targets ----

asio::awaitable<SessionInfo> SessionOpener::open_ephemeral_ssh_session(EphemeralSshLaunchSpec spec, bool in_new_tab,
                                                                       std::optional<Uuid> insert_after_tab_id,
                                                                       std::uint16_t cols, std::uint16_t rows) {
  // Comes before any row, token or tab is made, so a rejected spec leaves the store as it was.
  ExternalLaunchParser::validate_ssh_spec(spec);
  auto& s = store_;
  auto& sync = s.session_sync();
  auto& in = s.internals();

  // The badge, address, name and path are taken from the spec now, because it is moved away
  // further down.
  const std::string badge = ssh_spec_badge(spec);
  const std::string address = ssh_spec_address(spec);
  const std::string name = trimmed(spec.display_name).empty() ? address : spec.display_name;
  // A fresh random id for each open, so two sessions to the same address do not share a host id.
  const std::string host_id = std::string(detail::kEphemeralSshPrefix) + detail::uuid_text();
  const bool explicit_path = has_text(spec.initial_sftp_path);
  const std::string sftp_path = explicit_path ? trimmed(*spec.initial_sftp_path) : ".";

  const std::uint32_t pending = sync.allocate_pending_session_id();
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[pending] = attempt;
  const SessionInfo placeholder = unsaved_target_placeholder(pending, host_id, name, address, badge, HostProtocol::Ssh);
  s.sessions.modify([&](auto& map) { map.insert_or_assign(pending, placeholder); });

  // The secrets never enter the kept spec; they stay apart, in memory only.
  const std::optional<CredentialSecret> credential = ssh_spec_secrets(spec);
  // Must come after ssh_spec_secrets, which still needs the full spec; this call consumes it. From
  // here on, kept and credential are the two separate sources for the request.
  const EphemeralSshLaunchSpec kept = kept_ssh_spec(std::move(spec));
  in.side.ephemeral_ssh_specs.insert_or_assign(pending, kept);
  if (credential) in.side.ephemeral_credentials.insert_or_assign(pending, *credential);

  // A path that was asked for pins the panel there, and without one the panel starts at "." and
  // follows the terminal. So " /var/log " shows "/var/log" and stays put when the shell changes
  // folder.
  auto open_panel = [&](SftpPanelState& panel) {
    panel.is_visible = true;
    panel.current_path = sftp_path;
    panel.follow_terminal_cwd = !explicit_path;
  };
  std::optional<std::size_t> active;
  for (std::size_t i = 0; *s.active_tab_id && i < s.tabs->size(); ++i) {
    if ((*s.tabs)[i].id == **s.active_tab_id) active = i;
  }
  if (!in_new_tab && active) {
    const Target target{*active, (*s.tabs)[*active].active_pane_id};
    const auto previous = point_pane(target, pending, name);
    if (kept.open_sftp_panel) s.tabs.modify([&](auto& list) { open_panel(list[*active].sftp_panel); });
    // finish_placement is not needed here: the pane was taken from the active tab, so what remains
    // is to close the session it showed before.
    if (previous && *previous != pending) s.closing().cleanup_and_close_session_optimistically(*previous);
  } else {
    TerminalTab tab = TerminalTab::single(name, pending, std::nullopt);
    if (kept.open_sftp_panel) open_panel(tab.sftp_panel);
    insert_new_tab(std::move(tab), insert_after_tab_id);
  }

  // The link is waited for after the pane is in place, so the person sees a connecting row while
  // the daemon is being reached.
  co_await detail::ensure_daemon_link(s);
  JsonValue params = build_ephemeral_ssh_open_params(kept, credential, badge, cols, rows);
  auto [answer, error] =
      co_await open_within(s, std::string(methods::kSessionsOpenEphemeral), std::move(params), kOpenEphemeralTimeout);

  // Two waits lie behind this point, the link and the open, and the pane may have been closed or
  // cancelled during either.
  const bool current = sync.is_current(pending, attempt);
  const bool shown = s.sessions->contains(pending) && sync.is_shown(pending);
  if (answer) {
    // The daemon's answer is completed with what only this side is sure of. The ephemeral flag is
    // forced, while badge and address are filled in just where the answer left them out.
    answer->is_ephemeral = true;
    if (!answer->external_badge) answer->external_badge = badge;
    if (!answer->host_addr) answer->host_addr = address;
    if (shown && current) {
      sync.rebind_to_session(pending, *answer, answer->host_name, true);
      const std::uint32_t id = answer->session_id;
      if (kept.open_sftp_panel) {
        // Run again for the final id, on each tab that shows it. This also sets the path anew, so
        // the panel ends at the requested folder or at ".".
        for (std::size_t i = 0; i < s.tabs->size(); ++i) {
          if ((*s.tabs)[i].shows(id)) s.tabs.modify([&](auto& list) { open_panel(list[i].sftp_panel); });
        }
      }
      co_return detail::stored_or(s, id, *answer);
    }
    if (!shown && current) in.active_connect_attempts.erase(pending);
    // The spec and credential were stored under the pending id. No rebinding happens on this path,
    // so they are cleared here; otherwise the secrets would stay in memory for a session that does
    // not exist.
    sync.cleanup_ephemeral_session_state(pending);
    s.closing().cleanup_and_close_session_optimistically(answer->session_id);
    co_return detail::stored_or(s, pending, *answer);
  }
  if (shown && current) {
    SessionInfo failed = sync.make_synthetic_failed_session(host_id, error);
    // The synthetic row is made from the host id alone, and no saved host stands behind that id,
    // so the name, address and badge are put back from this call.
    failed.host_name = name;
    failed.host_addr = address;
    failed.is_ephemeral = true;
    failed.external_badge = badge;
    sync.rebind_to_failed(pending, failed, name, true);
    co_return failed;
  }
  if (!shown && current) in.active_connect_attempts.erase(pending);
  // The open failed and no pane is left to show it, so there is no daemon session to close, just
  // the stored spec and credential to drop.
  sync.cleanup_ephemeral_session_state(pending);
  co_return detail::stored_or(s, pending, placeholder);
}

// ---- unsaved peer-desktop terminals ----

asio::awaitable<SessionInfo> SessionOpener::open_ephemeral_brisle_pty_session(EphemeralBrisleLaunchSpec spec,
                                                                              bool in_new_tab,
                                                                              std::optional<Uuid> target_tab_id,
                                                                              std::optional<Uuid> target_pane_id,
                                                                              std::optional<Uuid> insert_after_tab_id,
                                                                              std::uint16_t cols, std::uint16_t rows) {
  ExternalLaunchParser::validate_brisle_spec(spec);
  auto& s = store_;
  auto& sync = s.session_sync();
  auto& in = s.internals();

  const std::string badge = has_text(spec.badge_label) ? trimmed(*spec.badge_label) : std::string("Brisle");
  std::string address;
  // This text is for display, not for connecting. For a code target it is a fixed label, so the
  // code itself does not appear as the row's address; the other two kinds fall back to the display
  // name when their own field is empty.
  switch (spec.target_kind) {
    case BrisleTargetKind::DeviceId:
      address = has_text(spec.device_id) ? format_brisle_device_id(*spec.device_id) : spec.display_name;
      break;
    case BrisleTargetKind::EphemeralCode: address = "Quick Connect"; break;
    case BrisleTargetKind::DirectAddr:
      address = spec.direct_addr && !spec.direct_addr->empty() ? *spec.direct_addr : spec.display_name;
      break;
  }
  const std::string name = trimmed(spec.display_name).empty() ? "Brisle " + address : spec.display_name;
  const std::string host_id = std::string(detail::kEphemeralBrislePrefix) + detail::uuid_text();

  const std::uint32_t pending = sync.allocate_pending_session_id();
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[pending] = attempt;
  const SessionInfo placeholder =
      unsaved_target_placeholder(pending, host_id, name, address, badge, HostProtocol::Brisle);
  s.sessions.modify([&](auto& map) { map.insert_or_assign(pending, placeholder); });

  // The passcode stays apart from the kept spec, in memory only, until the session goes.
  std::optional<CredentialSecret> credential;
  if (spec.passcode && !spec.passcode->empty()) {
    credential.emplace();
    credential->brisle_passcode = *spec.passcode;
  }
  // Has to stand between the copy above and the move below: earlier the passcode would be lost,
  // later it would remain in the kept spec.
  spec.passcode.reset();
  const EphemeralBrisleLaunchSpec kept = std::move(spec);
  in.side.ephemeral_brisle_specs.insert_or_assign(pending, kept);
  if (credential) in.side.ephemeral_credentials.insert_or_assign(pending, *credential);

  // Filled in just to reuse existing_pane_target's fallbacks; it is not sent anywhere, and its
  // host id stays unset.
  OpenSessionRequest where;
  where.in_new_tab = in_new_tab;
  where.target_tab_id = target_tab_id;
  where.target_pane_id = target_pane_id;
  if (const auto target = existing_pane_target(where)) {
    const auto previous = point_pane(*target, pending, name);
    finish_placement(*target, previous, pending);
  } else {
    insert_new_tab(TerminalTab::single(name, pending, std::nullopt), insert_after_tab_id);
  }

  co_await detail::ensure_daemon_link(s);
  JsonValue params = build_brisle_quick_connect_params(kept, credential, badge, cols, rows);
  std::optional<SessionInfo> answer;
  std::exception_ptr error;
  // This call does not go through open_within, so its errors are sorted here by the same rule: an
  // abort goes up, anything else is kept and becomes a failed row.
  try {
    answer = co_await call_brisle_quick_connect_or_ephemeral_open(std::move(params));
  } catch (...) {
    error = std::current_exception();
    if (is_aborted(error)) throw;
  }

  const bool current = sync.is_current(pending, attempt);
  const bool shown = s.sessions->contains(pending) && sync.is_shown(pending);
  if (answer) {
    // The protocol is set by this side whatever the answer says, so the row stays that of a peer
    // terminal even when the fallback method answered.
    answer->protocol = HostProtocol::Brisle;
    answer->is_ephemeral = true;
    if (!answer->external_badge) answer->external_badge = badge;
    if (!answer->host_addr) answer->host_addr = address;
    if (shown && current) {
      sync.rebind_to_session(pending, *answer, answer->host_name, true);
      co_return detail::stored_or(s, answer->session_id, *answer);
    }
    if (!shown && current) in.active_connect_attempts.erase(pending);
    // As in the SSH path, the pending id will not be rebound, so its stored spec and passcode go
    // before the unneeded session is closed.
    sync.cleanup_ephemeral_session_state(pending);
    s.closing().cleanup_and_close_session_optimistically(answer->session_id);
    co_return detail::stored_or(s, pending, *answer);
  }
  if (shown && current) {
    SessionInfo failed = sync.make_synthetic_failed_session(host_id, error);
    failed.host_name = name;
    failed.host_addr = address;
    // The protocol is restored along with the labels, since the host id leads to no saved host
    // from which it could be read.
    failed.protocol = HostProtocol::Brisle;
    failed.is_ephemeral = true;
    failed.external_badge = badge;
    sync.rebind_to_failed(pending, failed, name, true);
    co_return failed;
  }
  if (!shown && current) in.active_connect_attempts.erase(pending);
  sync.cleanup_ephemeral_session_state(pending);
  co_return detail::stored_or(s, pending, placeholder);
}

JsonValue SessionOpener::build_ephemeral_ssh_open_params(const EphemeralSshLaunchSpec& spec,
                                                         const std::optional<CredentialSecret>& secret,
                                                         std::string_view badge, std::uint16_t cols,
                                                         std::uint16_t rows) const {
  // The conditional yields a temporary, either a copy of the secret or an empty one, and binding
  // it to a const reference keeps it alive to the end of the function. The pointers taken from it
  // below rely on that.
  const auto& from = secret ? *secret : CredentialSecret{};
  // Each secret is looked up in the separate credential first and in the spec second. The kept
  // spec has had its secrets taken out, so in the open path the credential is what counts.
  const SecretString* password = first_secret({&from.password, &spec.password});
  const SecretString* passphrase = first_secret({&from.passphrase, &spec.passphrase});
  const SecretString* passcode = first_secret({&from.brisle_passcode, &spec.brisle_passcode});

  std::optional<std::string> key_path;
  if (has_text(spec.private_key_path)) key_path = trimmed(*spec.private_key_path);
  // A key path wins over a password, and the agent is used when neither is there. With both, the
  // type is "key_file" and the password still travels in the secret object below.
  const char* auth = key_path ? "key_file" : password ? "password" : "agent";
  std::optional<std::string> proxy_addr;
  // An address given in the spec wins. Just one proxy type has a default to fall back on; for the
  // others the field is left out of the request.
  if (has_text(spec.proxy_addr))
    proxy_addr = trimmed(*spec.proxy_addr);
  else if (spec.proxy_type == ProxyType::Tovan)
    proxy_addr = std::string(QuarrinConstants::kDefaultTovanProxyAddr);
  const std::string proxy_type(wire_name(spec.proxy_type));

  JsonValue extra = JsonValue::object();
  if (spec.proxy_type == ProxyType::Brisle && has_text(spec.brisle_hub_node_id)) {
    BrisleHostConfig config;
    config.hub_node_id = spec.brisle_hub_node_id;
    extra["brisle"] = brisle_config_json(config);
  }

  JsonValue target = JsonValue::object();
  target["name"] = spec.display_name;
  target["hostname"] = spec.hostname;
  target["port"] = spec.port;
  target["username"] = spec.username;
  target["protocol"] = "ssh";
  target["auth_type"] = auth;
  target["proxy_type"] = proxy_type;
  target["crypto_profile"] = "modern";
  target["env"] = "dev";
  target["keepalive_sec"] = 30;
  target["extra"] = std::move(extra);
  target["external_badge"] = std::string(badge);
  if (key_path) target["key_path"] = *key_path;
  if (proxy_addr) target["proxy_addr"] = *proxy_addr;

  JsonValue params = JsonValue::object();
  JsonValue hops = JsonValue::array();
  // An absent, blank or "none" chain, in any letter case, means a direct connection; jump_hosts is
  // then sent as an empty array.
  const std::string chain = spec.jump_spec ? trimmed(*spec.jump_spec) : std::string();
  if (!chain.empty() && !equals_nocase(chain, "none")) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    // The bound includes the end position so that a trailing comma is handled: for "a," the second
    // round starts at 2, the length, where substr gives an empty text that is dropped. "a, ,b"
    // yields "a" and "b".
    while (at <= chain.size()) {
      const auto comma = chain.find(',', at);
      const std::string piece =
          trimmed(std::string_view(chain).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (!piece.empty()) pieces.push_back(piece);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::optional<std::string> saved_jump;
    // A lone word may name a saved SSH host, by exact id or by name in any letter case. "bastion"
    // is looked up this way, while "root@bastion" or "bastion:2222" spells out its own user or
    // port and becomes a literal hop. On a match the id is sent and the hop list stays empty.
    if (pieces.size() == 1 && pieces[0].find_first_of("@:") == std::string::npos) {
      for (const auto& host : *store_.hosts) {
        if (host.protocol == HostProtocol::Ssh && (host.id == pieces[0] || equals_nocase(host.name, pieces[0]))) {
          saved_jump = host.id;
          break;
        }
      }
    }
    if (saved_jump) {
      params["jump_host_id"] = *saved_jump;
    } else {
      for (const auto& piece : pieces) {
        if (equals_nocase(piece, "none")) continue;
        // Split at the last "@", so a user name may contain one: "ops@corp@gate:2222" gives user
        // "ops@corp" and host part "gate:2222". A hop without "@" logs in with the target's user
        // name.
        const auto at_sign = piece.rfind('@');
        const std::string user = at_sign == std::string::npos ? spec.username : piece.substr(0, at_sign);
        const std::string host_part = at_sign == std::string::npos ? piece : piece.substr(at_sign + 1);
        ExternalLaunchParser::HostAndPort split{host_part, std::nullopt};
        try {
          split = ExternalLaunchParser::split_host_and_optional_port(host_part);
        } catch (const std::exception&) {
          // A host part that cannot be split is used whole as the host name, and with no port of
          // its own it gets 22 below.
          split = ExternalLaunchParser::HostAndPort{host_part, std::nullopt};
        }
        JsonValue hop = JsonValue::object();
        hop["name"] = piece;
        hop["hostname"] = split.host;
        hop["port"] = split.port.value_or(22);
        hop["username"] = user;
        hop["protocol"] = "ssh";
        // Hops authenticate through the agent; the secrets go into one object at the top of the
        // request, and no hop carries any. The proxy type and address are the same as the
        // target's.
        hop["auth_type"] = "agent";
        hop["proxy_type"] = proxy_type;
        hop["crypto_profile"] = "modern";
        hop["env"] = "dev";
        hop["keepalive_sec"] = 30;
        hop["extra"] = JsonValue::object();
        if (proxy_addr) hop["proxy_addr"] = *proxy_addr;
        hops.push_back(std::move(hop));
      }
    }
  }
  params["target"] = std::move(target);
  params["jump_hosts"] = std::move(hops);
  params["cols"] = cols;
  params["rows"] = rows;
  params["async_connect"] = true;
  // The secret object is left out altogether when there is nothing to put in it, so the field's
  // presence means at least one non-empty secret.
  if (password || passphrase || passcode) {
    // Plain strings here: the link wipes a request's params once it has encoded them.
    JsonValue inline_secret = JsonValue::object();
    if (password) inline_secret["password"] = std::string(password->view());
    if (passphrase) inline_secret["passphrase"] = std::string(passphrase->view());
    if (passcode) inline_secret["brisle_passcode"] = std::string(passcode->view());
    params["secret"] = std::move(inline_secret);
  }
  return params;
}

JsonValue SessionOpener::build_brisle_quick_connect_params(const EphemeralBrisleLaunchSpec& spec,
                                                           const std::optional<CredentialSecret>& secret,
                                                           std::string_view badge, std::uint16_t cols,
                                                           std::uint16_t rows) const {
  const auto& from = secret ? *secret : CredentialSecret{};
  const std::string kind(wire_name(spec.target_kind));
  const std::string shell(wire_name(spec.preferred_shell));

  BrisleHostConfig config;
  config.target_kind = spec.target_kind;
  config.device_id = spec.device_id;
  config.direct_addr = spec.direct_addr;
  config.preferred_shell = spec.preferred_shell;
  config.hub_node_id = spec.hub_node_id;
  JsonValue extra = JsonValue::object();
  extra["brisle"] = brisle_config_json(config);

  std::string hostname;
  // A direct address is taken whatever the target kind. The device id and the code count only for
  // their own kind, so a device id on a code target does not become the host name; if nothing
  // fits, the name stays empty.
  if (non_empty(spec.direct_addr))
    hostname = *spec.direct_addr;
  else if (spec.target_kind == BrisleTargetKind::DeviceId && non_empty(spec.device_id))
    hostname = *spec.device_id;
  else if (spec.target_kind == BrisleTargetKind::EphemeralCode && non_empty(spec.ephemeral_code))
    hostname = std::string(spec.ephemeral_code->view());

  JsonValue target = JsonValue::object();
  target["name"] = spec.display_name;
  target["hostname"] = hostname;
  target["port"] = kBrisleDirectPort;
  target["username"] = "";
  target["protocol"] = "brisle";
  target["auth_type"] = "password";
  target["proxy_type"] = "none";
  target["crypto_profile"] = "modern";
  target["env"] = "dev";
  target["keepalive_sec"] = 30;
  target["external_badge"] = std::string(badge);
  target["extra"] = std::move(extra);

  JsonValue params = JsonValue::object();
  params["mode"] = "pty";
  params["action"] = "pty";
  params["target_kind"] = kind;
  params["preferred_shell"] = shell;
  params["shell"] = shell;
  params["name"] = spec.display_name;
  params["external_badge"] = std::string(badge);
  params["cols"] = cols;
  params["rows"] = rows;
  params["async_connect"] = true;
  params["jump_hosts"] = JsonValue::array();
  params["target"] = std::move(target);
  // The order of these two blocks matters when both values are present. The device id is written
  // first, then the code overwrites code_or_device_id and turns is_device_id to false; the
  // separate device_id field remains in the request.
  if (non_empty(spec.device_id)) {
    params["device_id"] = *spec.device_id;
    params["code_or_device_id"] = *spec.device_id;
    params["is_device_id"] = true;
  }
  if (non_empty(spec.ephemeral_code)) {
    const std::string code(spec.ephemeral_code->view());
    params["code"] = code;
    params["ephemeral_code"] = code;
    params["code_or_device_id"] = code;
    params["is_device_id"] = false;
  }
  if (non_empty(spec.direct_addr)) params["direct_addr"] = *spec.direct_addr;
  if (has_text(spec.hub_node_id)) params["hub_node_id"] = trimmed(*spec.hub_node_id);
  // The credential's own passcode comes first, then its password, then the spec's passcode. The
  // one chosen is written twice, at the top level and inside the secret object, and with none of
  // them both fields are left out.
  if (const SecretString* passcode = first_secret({&from.brisle_passcode, &from.password, &spec.passcode})) {
    params["passcode"] = std::string(passcode->view());
    JsonValue inline_secret = JsonValue::object();
    inline_secret["brisle_passcode"] = std::string(passcode->view());
    params["secret"] = std::move(inline_secret);
  }
  return params;
}

asio::awaitable<SessionInfo> SessionOpener::call_brisle_quick_connect_or_ephemeral_open(JsonValue params) {
  // Copied up front because the first call takes params by move, leaving nothing to send a second
  // time.
  JsonValue fallback = params;
  // The copy may hold a passcode: wiped on every way out but the second request, which wipes it.
  struct WipeUnsent {
    // A reference, so fallback is declared first and is destroyed after this guard. Once the
    // second request has moved the value out, the destructor runs on what is left of it.
    JsonValue& params;
    ~WipeUnsent() { json::wipe(params); }
  } wipe_unsent{fallback};
  try {
    co_return co_await store_.transport().call<SessionInfo>(std::string(methods::kBrisleQuickConnect),
                                                            std::move(params), kQuickConnectTimeout);
  } catch (const RpcCallError& e) {
    // Just an unknown method leads to the second request. Any other failure, a timeout included,
    // goes to the caller, since the daemon may already have acted on the first request and a
    // repeat could open a second session.
    if (e.error().code != protocol::rpc_code(TovanErrorCode::MethodNotFound)) throw;
  }
  // Stands after the catch block because C++ does not allow co_await inside a handler. It has the
  // same time limit again, so both calls together can take up to twice kQuickConnectTimeout.
  co_return co_await store_.transport().call<SessionInfo>(std::string(methods::kSessionsOpenEphemeral),
                                                          std::move(fallback), kQuickConnectTimeout);
}

}  // namespace quarrin::app
