// Operations on live sessions, routed by session-id range.
#include "quarrin/app/store/live_session.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <malloc.h>

#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/terminal/input.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

JsonValue session_params(std::uint32_t session_id) {
  JsonValue p = JsonValue::object();
  p["session_id"] = session_id;
  return p;
}

// A count in an answer; 0 when it is not one.
std::uint64_t count_member(const JsonValue& answer, std::string_view key) {
  const JsonValue* v = member(answer, key);
  const std::optional<std::int64_t> n = v ? int_value(*v) : std::nullopt;
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

bool is_daemon_target(std::uint32_t id) noexcept {
  const auto range = session_id_range(id);
  return range == SessionIdRange::Daemon || range == SessionIdRange::Unused;
}

const std::vector<std::string> kAuditKeys{"logs", "items"};
const std::vector<std::string> kEntryKeys{"entries", "items"};
// The directory the shell is in, as an sftp.list answer names it ("cwd", else "resolved_path"),
// without the white space around it.
std::optional<std::string> shell_directory(const JsonValue& answer) {
  for (const char* key : {"cwd", "resolved_path"}) {
    const JsonValue* v = member(answer, key);
    const std::string* text = v ? string_value(*v) : nullptr;
    if (!text) continue;
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

LiveSessionOps::LiveSessionOps(AppStore& store) : store_(store) {}

// ---- input, resize, broadcast, signals ----

void LiveSessionOps::send_input(std::uint32_t session_id, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const auto range = session_id_range(session_id);
  if (range == SessionIdRange::Failed || range == SessionIdRange::Pending || range == SessionIdRange::Rdp) return;
  if (range == SessionIdRange::Local) {
    auto& held = store_.internals().side.held_exited_local_sessions;
    auto it = store_.sessions->find(session_id);
    if (held.contains(session_id) && it != store_.sessions->end() && it->second.state == SessionState::Disconnected) {
      const bool enter = std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b == '\r' || b == '\n'; });
      if (enter) {
        // Return closes the held pane of a finished command; nothing of this input is written.
        held.erase(session_id);
        store_.guard().spawn(close_container_for_session(session_id), "closing a finished command's pane");
        return;
      }
    }
    store_.local_pty().write(session_id, data);
    return;
  }
  if (auto it = cancelling_.find(session_id); it != cancelling_.end()) {
    // Typed after a cancel the daemon has not carried out yet: it goes once it has, or it would
    // be dropped with the paste's rest.
    it->second.typed.insert(it->second.typed.end(), data.begin(), data.end());
    return;
  }
  if (auto it = paste_jobs_.find(session_id); it != paste_jobs_.end()) {
    // Typed behind a paste: it goes after it.
    Paste& paste = *it->second;
    paste.bytes.insert(paste.bytes.end(), data.begin(), data.end());
    auto shown = pastes->find(session_id);
    PasteProgress progress = shown != pastes->end() ? shown->second : PasteProgress{};
    progress.total = paste.bytes.size();
    publish_paste(session_id, progress);
    return;
  }
  auto s = store_.sessions->find(session_id);
  const bool connected = s != store_.sessions->end() && s->second.state == SessionState::Connected;
  if (data.size() <= kInputFrame || !is_daemon_target(session_id) || !connected) return send_frames(session_id, data);
  auto paste = std::make_shared<Paste>();
  paste->bytes.assign(data.begin(), data.end());
  paste_jobs_.emplace(session_id, paste);
  publish_paste(session_id, PasteProgress{0, paste->bytes.size(), std::nullopt});
  store_.guard().spawn(pace_paste(session_id), "sending a paste");
}

void LiveSessionOps::send_frames(std::uint32_t session_id, std::span<const std::uint8_t> data) {
  // In several frames, in order, rather than not at all.
  static_assert(kInputFrame <= frame_constants::kMaxPayloadLength);
  const std::size_t step = kInputFrame;
  for (std::size_t at = 0; at < data.size(); at += step) {
    try {
      store_.transport().send_pty_input(session_id, data.subspan(at, std::min(step, data.size() - at)));
    } catch (const std::exception&) {
      return;  // offline: keystrokes have nowhere to go, and no one to tell mid-typing
    }
  }
}

void LiveSessionOps::publish_paste(std::uint32_t session_id, std::optional<PasteProgress> progress) {
  auto all = pastes.get();
  if (progress) {
    all[session_id] = *progress;
  } else {
    all.erase(session_id);
  }
  pastes.assign_if_changed(std::move(all));
}

void LiveSessionOps::cancel_paste(std::uint32_t session_id) {
  if (auto it = paste_jobs_.find(session_id); it != paste_jobs_.end())
    log::get("quarrin_app::paste")
        ->debug("paste cancelled session_id={} sent={} base_taken={} taken={} queued={} submitted={} base_submitted={}",
                session_id, it->second->sent, it->second->base.taken, it->second->latest.taken,
                it->second->latest.queued, it->second->latest.submitted, it->second->base.submitted);
  const bool was = paste_jobs_.erase(session_id) != 0;
  publish_paste(session_id, std::nullopt);
  if (!was || cancelling_.contains(session_id)) return;
  // What the daemon holds back of it is dropped too: only what its server holds already still
  // reaches the program, so a Ctrl+C typed now is not stuck behind the rest.
  cancelling_.emplace(session_id, Cancelling{});
  store_.guard().spawn(drop_held_input(session_id), "cancelling a paste");
}

asio::awaitable<void> LiveSessionOps::drop_held_input(std::uint32_t session_id) {
  try {
    co_await store_.rpc_call_raw(std::string(methods::kSessionsCancelInput), session_params(session_id), kCallTimeout);
  } catch (...) {
    // A daemon without the method, or a session gone: what was typed goes as it would have.
    if (detail::is_aborted(std::current_exception())) {
      cancelling_.erase(session_id);
      throw;
    }
  }
  auto it = cancelling_.find(session_id);
  if (it == cancelling_.end()) co_return;
  std::vector<std::uint8_t> typed = std::move(it->second.typed);
  cancelling_.erase(it);
  send_input(session_id, typed);
}

LiveSessionOps::InputWord LiveSessionOps::read_input_word(const JsonValue& answer) {
  InputWord w;
  const JsonValue* connected = member(answer, "connected");
  w.connected = connected ? bool_value(*connected).value_or(false) : true;  // an event: a live session
  w.taken = count_member(answer, "taken");
  w.submitted = count_member(answer, "submitted");
  // A daemon that does not say what is not yet on the channel says what waits in all.
  w.queued = member(answer, "queued") ? count_member(answer, "queued") : count_member(answer, "waiting");
  return w;
}

void LiveSessionOps::take_word(Paste& paste, const InputWord& word) {
  if (word.taken > paste.latest.taken) paste.taken_at = std::chrono::steady_clock::now();
  paste.latest = word;
  paste.moved.notify_one();
}

void LiveSessionOps::note_input_progress(std::uint32_t session_id, const JsonValue& progress) {
  auto it = paste_jobs_.find(session_id);
  if (it == paste_jobs_.end()) return;
  take_word(*it->second, read_input_word(progress));
}

asio::awaitable<void> LiveSessionOps::pace_paste(std::uint32_t session_id) {
  auto finish = [this, session_id](const std::shared_ptr<Paste>& paste) {
    if (auto it = paste_jobs_.find(session_id); it != paste_jobs_.end() && it->second == paste) {
      paste_jobs_.erase(it);
      publish_paste(session_id, std::nullopt);
    }
  };
  // Asks the daemon where the session's input is; false when the paste ended on the way.
  auto ask = [this, session_id](std::shared_ptr<Paste> paste, bool first) -> asio::awaitable<bool> {
    JsonValue answer;
    try {
      answer = co_await store_.rpc_call_raw(std::string(methods::kSessionsInputProgress), session_params(session_id),
                                            kCallTimeout);
    } catch (const RpcCallError& e) {
      // A daemon without the method: the rest goes as it always did, held back by the daemon.
      if (e.kind() == TovanErrorCode::MethodNotFound && paste_jobs_.contains(session_id))
        send_frames(session_id, std::span<const std::uint8_t>(paste->bytes).subspan(paste->sent));
      co_return false;
    } catch (...) {
      if (detail::is_aborted(std::current_exception())) throw;
      co_return false;  // the daemon is gone: so is the session
    }
    const InputWord word = read_input_word(answer);
    if (!word.connected) co_return false;
    if (first) {
      paste->base = word;
      paste->latest = word;
      paste->taken_at = std::chrono::steady_clock::now();
    } else {
      take_word(*paste, word);
    }
    co_return true;
  };
  bool first = true;
  for (;;) {
    auto it = paste_jobs_.find(session_id);
    if (it == paste_jobs_.end()) co_return;  // cancelled
    const std::shared_ptr<Paste> paste = it->second;
    auto s = store_.sessions->find(session_id);
    if (s == store_.sessions->end() || s->second.state != SessionState::Connected) co_return finish(paste);
    if (first) {
      // Where the session's input stands before the paste: what follows is measured from there.
      first = false;
      if (!co_await ask(paste, true)) co_return finish(paste);
      continue;
    }
    const std::uint64_t took = std::min<std::uint64_t>(
        paste->latest.taken > paste->base.taken ? paste->latest.taken - paste->base.taken : 0, paste->sent);
    const std::uint64_t ahead = paste->sent - took;
    if (paste->sent < paste->bytes.size() && ahead < kPasteAhead) {
      const std::size_t room =
          std::min<std::size_t>(kPasteAhead - static_cast<std::size_t>(ahead), paste->bytes.size() - paste->sent);
      send_frames(session_id, std::span<const std::uint8_t>(paste->bytes).subspan(paste->sent, room));
      paste->sent += room;
      continue;
    }
    // All of it sent: done once the daemon has it all and holds none of it back any more.
    const bool arrived = paste->latest.submitted >= paste->base.submitted + paste->sent;
    if (paste->sent == paste->bytes.size() && arrived && paste->latest.queued == 0) co_return finish(paste);
    const auto now = std::chrono::steady_clock::now();
    if (took < paste->sent && now - paste->taken_at >= kPasteUnread) {
      log::get("quarrin_app::paste")
          ->debug(
              "the server took none of a paste for {} s: the rest goes to the daemon session_id={} sent={} "
              "taken={} left={}",
              kPasteUnread.count(), session_id, paste->sent, took, paste->bytes.size() - paste->sent);
      send_frames(session_id, std::span<const std::uint8_t>(paste->bytes).subspan(paste->sent));
      co_return finish(paste);
    }
    // The server read nothing since taken_at (shown from kPasteUnreadShown on).
    publish_paste(session_id, PasteProgress{took, paste->bytes.size(), paste->taken_at});
    if (!co_await rt::timeout(kPasteRecheck, paste->moved.notified())) {
      // No word from the daemon for a while: ask (a daemon whose events this window missed).
      if (paste_jobs_.find(session_id) == paste_jobs_.end()) co_return;
      if (!co_await ask(paste, false)) co_return finish(paste);
    }
  }
}

void LiveSessionOps::send_answer(std::uint32_t session_id, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // A session that ended has nobody to answer (a flood's last answers are still on their way).
  if (auto it = store_.sessions->find(session_id);
      it != store_.sessions->end() && it->second.state != SessionState::Connected)
    return;
  if (is_daemon_target(session_id) && store_.transport().queued_bytes() > kMaxQueuedForAnswers) {
    // Told once a run: a flood drops thousands.
    if (dropped_answers_++ % 100000 == 0)
      log::get("quarrin_app")
          ->warn("terminal answers dropped: the daemon is behind with this window's input session_id={} dropped={}",
                 session_id, dropped_answers_);
    return;
  }
  // Never held as a paste: the answers of a host that floods queries would grow it without
  // bound, past the check above, and answers owe nothing to a paste's order.
  if (is_daemon_target(session_id)) return send_frames(session_id, data);
  send_input(session_id, data);
}

void LiveSessionOps::send_input(std::uint32_t session_id, std::string_view text) {
  send_input(session_id,
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void LiveSessionOps::resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return;
  const auto range = session_id_range(session_id);
  if (range == SessionIdRange::Failed || range == SessionIdRange::Pending || range == SessionIdRange::Rdp) return;
  if (range == SessionIdRange::Local) {
    store_.local_pty().resize(session_id, cols, rows);
    return;
  }
  try {
    store_.transport().send_pty_resize(session_id, cols, rows);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> LiveSessionOps::broadcast_command(std::vector<std::uint32_t> session_ids, std::string command,
                                                        bool auto_enter) {
  std::vector<std::uint32_t> local, daemon;
  for (std::uint32_t id : session_ids) {
    if (is_rdp_session_id(id)) continue;
    if (auto it = store_.sessions->find(id); it != store_.sessions->end() && is_rdp(it->second)) continue;
    if (is_local_session_id(id))
      local.push_back(id);
    else if (is_daemon_target(id))
      daemon.push_back(id);
  }
  if (!local.empty()) {
    std::string text = command;
    if (auto_enter && (text.empty() || (text.back() != '\r' && text.back() != '\n'))) text += '\r';
    for (std::uint32_t id : local) {
      const std::string sent = auto_enter ? text : typed_without_enter(id, text);
      if (!sent.empty()) store_.local_pty().write(id, sent);
    }
  }
  if (daemon.empty()) co_return;
  // Without Enter, the sessions whose terminal asked for bracketed paste get the command as a
  // paste, the others as it is: one call for each.
  std::map<std::string, std::vector<std::uint32_t>> by_text;
  for (std::uint32_t id : daemon) by_text[auto_enter ? command : typed_without_enter(id, command)].push_back(id);
  for (auto& [text, ids] : by_text) {
    JsonValue params = JsonValue::object();
    params["session_ids"] = std::move(ids);
    params["command"] = text;
    params["auto_enter"] = auto_enter;
    co_await store_.rpc_call_raw(std::string(methods::kSessionsBroadcast), std::move(params), kCallTimeout);
  }
}

std::string LiveSessionOps::typed_without_enter(std::uint32_t session_id, std::string_view text) const {
  if (text.empty() || !bracketed_paste || !bracketed_paste(session_id)) return std::string(text);
  term::InputModes modes;
  modes.bracketed_paste = true;
  return term::encode_paste(text, modes);
}

asio::awaitable<void> LiveSessionOps::send_signal(std::uint32_t session_id, SshSignal signal) {
  if (is_rdp_session_id(session_id)) co_return;
  if (auto it = store_.sessions->find(session_id); it != store_.sessions->end() && is_rdp(it->second)) co_return;
  if (is_local_session_id(session_id)) {
    store_.local_pty().send_signal(session_id, signal);
    co_return;
  }
  JsonValue params = session_params(session_id);
  params["signal"] = signal == SshSignal::SigInt ? "SIGINT" : "SIGTERM";
  co_await store_.rpc_call_raw(std::string(methods::kSessionsSendSignal), std::move(params), kCallTimeout);
}

// ---- AI pause and takeover ----

asio::awaitable<void> LiveSessionOps::pause_ai(std::uint32_t session_id, bool paused) {
  JsonValue params = session_params(session_id);
  params["paused"] = paused;
  co_await store_.rpc_call_raw(std::string(methods::kMcpPauseSession), std::move(params), kCallTimeout);

  if (store_.sessions->contains(session_id))
    store_.sessions.modify([&](auto& map) { map[session_id].ai_paused = paused; });
  auto paused_banner = [&] {
    auto it = store_.sessions->find(session_id);
    return McpBannerState{session_id,   false,
                          true,         it == store_.sessions->end() ? std::nullopt : it->second.active_client_name,
                          std::nullopt, std::nullopt};
  };
  bool shown = false;
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    const auto& tab = (*store_.tabs)[i];
    if (!tab.shows(session_id)) continue;
    shown = true;
    if (tab.mcp_banner && (tab.mcp_banner->active || paused)) {
      store_.tabs.modify([&](auto& list) {
        list[i].mcp_banner->session_id = session_id;
        list[i].mcp_banner->paused = paused;
      });
    } else if (tab.mcp_banner) {
      store_.tabs.modify([&](auto& list) { list[i].mcp_banner.reset(); });  // resuming an idle agent
    } else if (paused) {
      auto banner = paused_banner();
      store_.tabs.modify([&](auto& list) { list[i].mcp_banner = banner; });
    }
  }
  if (!shown && paused) store_.session_sync().ensure_tab_for_session(session_id, paused_banner());
}

asio::awaitable<void> LiveSessionOps::takeover_session(std::uint32_t session_id) {
  co_await store_.rpc_call_raw(std::string(methods::kMcpTakeoverSession), session_params(session_id), kCallTimeout);
  auto it = store_.sessions->find(session_id);
  const McpBannerState banner{session_id,   false,
                              true,         it == store_.sessions->end() ? std::nullopt : it->second.active_client_name,
                              std::nullopt, std::nullopt};
  if (it != store_.sessions->end()) {
    store_.sessions.modify([&](auto& map) { map[session_id].owner = SessionOwner::Human; });
    store_.sessions.modify([&](auto& map) { map[session_id].ai_attached = false; });
    store_.sessions.modify([&](auto& map) { map[session_id].ai_paused = true; });
    store_.sessions.modify([&](auto& map) { map[session_id].active_command.reset(); });
  }
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    if ((*store_.tabs)[i].shows(session_id)) store_.tabs.modify([&](auto& list) { list[i].mcp_banner = banner; });
  }
}

// ---- SFTP ----

void LiveSessionOps::ensure_sftp_allowed(std::uint32_t session_id) const {
  auto it = store_.sessions->find(session_id);
  if (is_rdp_session_id(session_id) || (it != store_.sessions->end() && is_rdp(it->second)))
    throw RpcCallError(RpcError::from_code(TovanErrorCode::SessionForbidden, std::string(kSftpRdpRefusal)));
}

std::size_t LiveSessionOps::held_bytes(const SftpEntry& entry) noexcept {
  return sizeof(SftpEntry) + entry.name.size() + entry.path.size();
}

asio::awaitable<LiveSessionOps::SftpListPage> LiveSessionOps::sftp_list_page(std::uint32_t session_id, std::string path,
                                                                             std::optional<std::string> cursor,
                                                                             std::optional<std::uint64_t> offset,
                                                                             std::size_t limit) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  params["limit"] = limit;
  if (cursor)
    params["cursor"] = *cursor;
  else if (offset)
    params["offset"] = *offset;
  JsonValue answer = co_await store_.rpc_call_raw(std::string(methods::kSftpList), std::move(params), kCallTimeout);
  SftpListPage page;
  std::optional<std::uint64_t> total;
  bool has_cursor = false;
  if (answer.is_object()) {
    if (const JsonValue* t = member(answer, "total"); t && t->is_number_unsigned()) total = t->get<std::uint64_t>();
    if (const JsonValue* c = member(answer, "cursor")) {
      has_cursor = true;
      if (c->is_string() && !c->get<std::string>().empty()) page.cursor = c->get<std::string>();
    }
    page.resolved_path = shell_directory(answer);
    if (const JsonValue* d = member(answer, "directory"); d && d->is_string() && !d->get<std::string>().empty())
      page.home_directory = d->get<std::string>();
  }
  page.entries = read_list<SftpEntry>(StoreAssets::unwrap_list(std::move(answer), kEntryKeys));
  // A daemon that pages by cursor says where the next page begins; one that pages by offset
  // gives the folder's total; one that does not page gave the whole folder.
  if (has_cursor) {
    page.more = page.cursor.has_value() && !page.entries.empty();
  } else if (total) {
    page.cursor.reset();
    page.more = !page.entries.empty() && offset.value_or(0) + page.entries.size() < *total;
  }
#if defined(__GLIBC__)
  // A large page's text and parse are freed by now, on the link's reader thread too: without a
  // trim the allocator keeps each thread's peak for the process's life.
  if (page.entries.size() >= 1000) malloc_trim(0);
#endif
  co_return page;
}

asio::awaitable<LiveSessionOps::SftpListing> LiveSessionOps::sftp_list_with_cwd(std::uint32_t session_id,
                                                                                std::string path,
                                                                                std::function<bool()> still_current,
                                                                                SftpWindowBounds bounds) {
  ensure_sftp_allowed(session_id);
  auto& s = store_;
  SftpListing listing;
  // The home directory's real path, which the daemon names when the listing is of it.
  std::optional<std::string> home_directory;

  // Puts the listing as far as it came into the tabs that serve the session; false once a newer
  // listing superseded this one.
  auto publish = [&] {
    if (still_current && !still_current()) return false;
    auto it = s.sessions->find(session_id);
    bool peer = false;
    if (it != s.sessions->end()) {
      std::string addr = it->second.host_addr.value_or("");
      for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto host = s.resolved_host(it->second.host_id);
      peer = is_brisle(it->second) || addr.starts_with("brisle") || (host && is_brisle(*host));
    }
    const bool home = path == "~" || (peer && path == ".");
    if (listing.resolved_path && (!peer || !path.empty()))
      s.sftp_resolved_paths.modify_if_changed([&](auto& map) { map[session_id] = *listing.resolved_path; });
    if (listing.resolved_path && home && it != s.sessions->end() && !it->second.cwd)
      s.sessions.modify([&](auto& map) { map[session_id].cwd = listing.resolved_path; });
    std::string panel_path = listing.resolved_path && home ? *listing.resolved_path : path;
    if (!peer && home_directory) {
      const auto first = path.find_first_not_of(" \t\r\n");
      const std::string_view t = first == std::string::npos ? std::string_view{}
                                                            : std::string_view(path).substr(
                                                                  first, path.find_last_not_of(" \t\r\n") - first + 1);
      if (t.empty() || t == "." || t == "~" || t == "~/") panel_path = *home_directory;
    }

    auto takes_listing = [&](const TerminalTab& tab) {
      const auto active = tab.active_session_id();
      if (!active) return false;
      if (*active == session_id) return true;
      if (!tab.shows(session_id)) return false;
      // A local or RDP pane in focus has no panel of its own: it shows its neighbour's.
      if (is_rdp_session_id(*active) || is_local_session_id(*active)) return true;
      auto a = s.sessions->find(*active);
      return a != s.sessions->end() && (is_rdp(a->second) || a->second.host_id == local_terminal::kHostId);
    };
    for (std::size_t i = 0; i < s.tabs->size(); ++i) {
      if (!takes_listing((*s.tabs)[i])) continue;
      s.tabs.modify([&](auto& list) {
        SftpPanelState& panel = list[i].sftp_panel;
        panel.current_path = panel_path;
        panel.entries = listing.entries;
        panel.window = listing.window;
        panel.error_message.reset();
      });
    }
    return true;
  };

  // A large directory comes in pages: the daemon reads it once and hands back a "cursor" for
  // the next page until the last, which has none. The first page is shown as soon as it is
  // here and the rest as they arrive (each time what is shown has doubled, so a large directory
  // is not sorted again for every page), until the panel's window is full: the rest of a folder
  // that outgrows it is read as the person scrolls. A daemon that pages by offset answers a
  // "total" instead, and one that does not page at all the whole directory; a page that brings
  // nothing new (the directory shrank meanwhile) ends it too.
  std::unordered_set<std::string> seen;
  std::optional<std::string> cursor;
  bool by_offset = false;
  std::size_t shown = 0, held = 0;
  for (bool first = true;; first = false) {
    SftpListPage page = co_await sftp_list_page(
        session_id, path, cursor, by_offset ? std::optional<std::uint64_t>(listing.entries.size()) : std::nullopt,
        bounds.page);
    if (first) {
      listing.resolved_path = page.resolved_path;  // it comes with the first page
      home_directory = page.home_directory;
    }
    bool fresh = false;
    for (auto& entry : page.entries) {
      if (!seen.insert(entry.path).second) continue;
      fresh = true;
      held += held_bytes(entry);
      listing.entries.push_back(std::move(entry));
    }
    cursor = page.cursor;
    by_offset = page.more && !page.cursor;
    const bool more = page.more && fresh;
    listing.window.more = more;
    listing.window.cursor = more ? cursor : std::nullopt;
    if (!more) break;
    if (listing.entries.size() >= bounds.rows || held >= bounds.bytes) {
      // The window is full: what is held is the listing's start, in the order it came.
      listing.window.listing_order = true;
      break;
    }
    if (shown == 0 || listing.entries.size() >= 2 * shown) {
      if (!publish()) co_return listing;
      shown = listing.entries.size();
    }
  }
  publish();
  co_return listing;
}

asio::awaitable<SftpReadResult> LiveSessionOps::sftp_read_file(std::uint32_t session_id, std::string path,
                                                               std::uint64_t offset, std::int64_t max_bytes) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  params["offset"] = offset;
  params["max_bytes"] = max_bytes;
  co_return co_await store_.transport().call<SftpReadResult>(std::string(methods::kSftpReadFile), std::move(params),
                                                             kCallTimeout);
}

asio::awaitable<SftpWriteResult> LiveSessionOps::sftp_write_file(std::uint32_t session_id, std::string path,
                                                                 std::string content, bool create_backup,
                                                                 SftpSaveOver over) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  params["content"] = std::move(content);
  params["create_backup"] = create_backup;
  if (over.sha256)
    params["expected_sha256"] = *over.sha256;
  else if (over.absent)
    params["expected_absent"] = true;
  co_return co_await store_.transport().call<SftpWriteResult>(std::string(methods::kSftpWriteFile), std::move(params),
                                                              kCallTimeout);
}

asio::awaitable<void> LiveSessionOps::sftp_mkdir(std::uint32_t session_id, std::string path) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  co_await store_.rpc_call_raw(std::string(methods::kSftpMkdir), std::move(params), kCallTimeout);
}

asio::awaitable<void> LiveSessionOps::sftp_delete(std::uint32_t session_id, std::string path, bool recursive) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  params["recursive"] = recursive;
  co_await store_.rpc_call_raw(std::string(methods::kSftpDelete), std::move(params),
                               recursive ? kTreeDeleteTimeout : kCallTimeout);
}

asio::awaitable<void> LiveSessionOps::sftp_chmod(std::uint32_t session_id, std::string path, std::uint32_t mode) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["path"] = std::move(path);
  params["mode"] = mode;
  co_await store_.rpc_call_raw(std::string(methods::kSftpChmod), std::move(params), kCallTimeout);
}

asio::awaitable<void> LiveSessionOps::sftp_upload(std::uint32_t session_id, std::string local_path,
                                                  std::string remote_path, bool replace_existing) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["local_path"] = std::move(local_path);
  params["remote_path"] = std::move(remote_path);
  if (!replace_existing) params["if_exists"] = "fail";
  co_await store_.rpc_call_raw(std::string(methods::kSftpUpload), std::move(params), kTransferTimeout);
}

asio::awaitable<void> LiveSessionOps::sftp_download(std::uint32_t session_id, std::string remote_path,
                                                    std::string local_path) {
  ensure_sftp_allowed(session_id);
  JsonValue params = session_params(session_id);
  params["remote_path"] = std::move(remote_path);
  params["local_path"] = std::move(local_path);
  co_await store_.rpc_call_raw(std::string(methods::kSftpDownload), std::move(params), kTransferTimeout);
}

// ---- MCP switch, audit, token ----

asio::awaitable<void> LiveSessionOps::set_mcp_enabled(bool enabled, std::optional<std::uint16_t> port) {
  JsonValue params = JsonValue::object();
  params["enabled"] = enabled;
  if (port) params["port"] = *port;
  McpServerStatus status = co_await store_.transport().call<McpServerStatus>(std::string(methods::kMcpSetEnabled),
                                                                             std::move(params), kCallTimeout);
  store_.mcp_status.set(std::move(status));
  // Switched on, the server needs the keyring's token: the start only read it quietly, so a
  // locked keyring is asked to unlock now, by the person who asked for the server.
  if (enabled && !store_.connection().daemon_has_keyring_token()) store_.connection().retry_keyring();
}

asio::awaitable<void> LiveSessionOps::refresh_audit_logs(AuditQuery query) {
  JsonValue answer =
      co_await store_.rpc_call_raw(std::string(methods::kAuditList), write(query), StoreAssets::kListTimeout);
  // A log changed outside Quarrin comes as an object that says after which row.
  std::optional<std::int64_t> changed_after;
  if (const JsonValue* after = member(answer, "changed_after"); after && after->is_number_integer()) {
    changed_after = after->get<std::int64_t>();
  }
  auto rows = read_list<McpAuditLogItem>(StoreAssets::unwrap_list(std::move(answer), kAuditKeys));
  store_.audit_log_store.logs.set(std::move(rows));
  store_.audit_log_store.changed_after.assign_if_changed(changed_after);
}

asio::awaitable<std::string> LiveSessionOps::export_audit_logs(AuditQuery query, AuditExportFormat format) {
  JsonValue params = JsonValue::object();
  params["query"] = write(query);
  params["format"] = std::string(wire_name(format));
  JsonValue answer = co_await store_.rpc_call_raw(std::string(methods::kAuditExport), std::move(params), kCallTimeout);
  if (const std::string* text = string_value(answer)) co_return *text;
  for (const char* key : {"content", "data"}) {
    if (const JsonValue* v = member(answer, key)) {
      if (const std::string* text = string_value(*v)) co_return *text;
    }
  }
  co_return json::dump(answer);
}

asio::awaitable<SecretString> LiveSessionOps::rotate_mcp_token() {
  auto& s = store_;
  SecretString previous = s.mcp_bearer_token.get();
  if (previous.empty()) {
    auto stored = co_await s.run_keyring([](SecretStore& keyring) { return keyring.fetch_mcp_token(); });
    if (stored) previous = std::move(*stored);
  }
  SecretString fresh = SecretTokenGenerator::generate_hex_token(SecretStore::kMcpTokenBytes);
  auto token_params = [](const SecretString& token) {
    JsonValue params = JsonValue::object();
    params["token"] = std::string(token.view());  // wiped by the link once encoded
    return params;
  };
  // The daemon first: until it took the new token, the keyring keeps the one it knows.
  co_await s.rpc_call_raw(std::string(methods::kMcpRotateToken), token_params(fresh), kCallTimeout);
  std::exception_ptr error;
  try {
    auto save = [fresh](SecretStore& keyring) { keyring.save_mcp_token(fresh); };
    co_await s.run_keyring(std::move(save));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The keyring kept the old token: so does the daemon again, or the two would disagree.
    bool restored = false;
    if (!previous.empty()) {
      try {
        co_await s.rpc_call_raw(std::string(methods::kMcpRotateToken), token_params(previous), kCallTimeout);
        restored = true;
      } catch (...) {
        detail::report_callback_failure("giving the daemon its MCP token back");
      }
    }
    if (!restored) s.mcp_bearer_token.set(fresh);  // what the daemon now holds, for the snippets
    std::rethrow_exception(error);
  }
  s.mcp_bearer_token.set(fresh);
  co_return fresh;
}

void LiveSessionOps::dismiss_security_alert(const Uuid& id) {
  store_.security_alerts.modify([&](auto& list) { std::erase_if(list, [&](const auto& a) { return a.id == id; }); });
}

asio::awaitable<void> LiveSessionOps::close_container_for_session(std::uint32_t session_id) {
  for (const TerminalTab& tab : *store_.tabs) {
    if (auto pane = tab.root_node.pane_id(session_id)) {
      store_.tab_strip().close_pane(tab.id, *pane);
      co_return;
    }
  }
}

}  // namespace quarrin::app
