/*
 * Sends one typed command to several connected terminal sessions at once, and asks first when
 * production hosts are among them. The free functions work on plain values to find open sessions,
 * narrow them to targets and build texts; ComposeBar feeds them the store's current state. A
 * request passes from request_broadcast either straight to execute or into a pending confirmation,
 * which confirm checks again against the sessions open by then. While is_sending is set, further
 * requests are dropped. The send runs as a coroutine that may outlive the bar, so it consults
 * alive_ before touching the bar's fields.
 */
#include "quarrin/app/broadcast/model.hpp"

#include <algorithm>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/live_session.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace broadcast {

// Walks the tabs rather than the session map, so a session that no tab shows is left out. Tabs
// holding ids {7, 3} and {3, 9}, with all three connected and not RDP, give 3, 7, 9.
std::vector<SessionInfo> open_sessions(const std::vector<TerminalTab>& tabs, const Sessions& sessions) {
  std::set<std::uint32_t> seen;
  std::vector<SessionInfo> out;
  for (const auto& tab : tabs) {
    for (std::uint32_t id : tab.all_session_ids()) {
      // An id can turn up in more than one tab; the second sighting is skipped so the command is
      // not sent twice to one session.
      if (!seen.insert(id).second) continue;
      auto it = sessions.find(id);
      if (it == sessions.end()) continue;
      const SessionInfo& s = it->second;
      if (s.state != SessionState::Connected || is_rdp(s) || is_rdp_session_id(id)) continue;
      out.push_back(s);
    }
  }
  // Sorting by id makes the result independent of tab order, so moving tabs does not look like a
  // change when ComposeBar compares id lists.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  return out;
}

std::vector<std::uint32_t> ids_of(const std::vector<SessionInfo>& sessions) {
  std::vector<std::uint32_t> out;
  for (const auto& s : sessions) out.push_back(s.session_id);
  return out;
}

// With select_all the selection is ignored. Otherwise the result is the overlap of open and
// selected, in open's order, so a selected id that is no longer open is dropped.
std::vector<SessionInfo> targets(const std::vector<SessionInfo>& open, bool select_all,
                                 const std::set<std::uint32_t>& selected) {
  if (select_all) return open;
  std::vector<SessionInfo> out;
  for (const auto& s : open)
    if (selected.contains(s.session_id)) out.push_back(s);
  return out;
}

std::vector<SessionInfo> production_targets(const std::vector<SessionInfo>& targets) {
  std::vector<SessionInfo> out;
  for (const auto& s : targets)
    if (s.host_env == HostEnv::Prod) out.push_back(s);
  return out;
}

std::string host_list(const std::vector<SessionInfo>& sessions) {
  std::string out;
  for (const auto& s : sessions) {
    if (!out.empty()) out += ", ";
    out += s.host_name;
  }
  return out;
}

// Blank text does not count as a command: " \n\t" gives false, " ls" gives true.
bool has_command(std::string_view command) noexcept {
  return std::any_of(command.begin(), command.end(),
                     [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f'; });
}

std::set<std::uint32_t> pruned_selection(const std::set<std::uint32_t>& selected,
                                         const std::vector<std::uint32_t>& open_ids) {
  std::set<std::uint32_t> out;
  for (std::uint32_t id : open_ids)
    if (selected.contains(id)) out.insert(id);
  return out;
}

std::string title(const LanguageStore& l) {
  return l.t("Compose Bar \u00B7 Multi-Tab Broadcast", "撰写栏 · 多标签广播");
}

std::string all_open_label(std::size_t n, const LanguageStore& l) {
  return l.t("All Open Tabs (", "所有打开的标签 (") + std::to_string(n) + ")";
}

std::string auto_enter_label(const LanguageStore& l) { return l.t("Auto Enter", "自动回车"); }

std::string send_label(std::size_t n, const LanguageStore& l) {
  return l.t("Broadcast (", "广播 (") + std::to_string(n) + ")";
}

// For two hosts "a, b" the English text begins "PROD BROADCAST GUARD (2): a, b".
std::string guard_strip_text(std::size_t n, const std::string& hosts, const LanguageStore& l) {
  return l.t("PROD BROADCAST GUARD (", "生产广播保护 (") + std::to_string(n) + "): " + hosts +
         l.t(" \u2014 confirmation required before sending.", " — 发送前需要确认。");
}

std::string alert_title(std::size_t n, const LanguageStore& l) {
  return l.t("Broadcast to ", "广播到 ") + std::to_string(n) + l.t(" PROD Host(s)?", " 台生产主机？");
}

// The command is appended unchanged after a blank line, so the user reads exactly what was typed
// before agreeing.
std::string alert_message(std::size_t n, const std::string& hosts, const std::string& command, const LanguageStore& l) {
  return l.t("Command will be sent to ", "命令将发送到 ") + std::to_string(n) +
         l.t(" session(s), including PROD host(s): ", " 个会话，其中包括生产主机：") + hosts + ".\n\n" + command;
}

std::string cancel_label(const LanguageStore& l) { return l.t("Cancel", "取消"); }
std::string confirm_label(const LanguageStore& l) { return l.t("Broadcast to PROD", "广播到生产环境"); }

}  // namespace broadcast

// ---- the bar ------------------------------------------------------------------------------------------

ComposeBar::ComposeBar(AppStore& store, WorkspaceUIState& ui) : store_(store), ui_(ui) {
  // Shown with every open session selected, so unticking "All Open Tabs" starts from all.
  last_open_ids_ = broadcast::ids_of(open_sessions());
  selected_session_ids.set(std::set<std::uint32_t>(last_open_ids_.begin(), last_open_ids_.end()));
  // Both tabs and sessions decide which sessions are open, so one handler observes both.
  auto changed = [this](const auto&) { on_open_sessions_maybe_changed(); };
  subscriptions_.push_back(store_.tabs.observe(changed));
  subscriptions_.push_back(store_.sessions.observe(changed));
}

// A running send holds a weak_ptr to this flag and tests it after its await, which is how it
// learns that the bar is gone.
ComposeBar::~ComposeBar() { *alive_ = false; }

std::vector<SessionInfo> ComposeBar::open_sessions() const {
  return broadcast::open_sessions(*store_.tabs, *store_.sessions);
}

std::vector<SessionInfo> ComposeBar::targets() const {
  return broadcast::targets(open_sessions(), *select_all_open, *selected_session_ids);
}

std::vector<SessionInfo> ComposeBar::production_targets() const { return broadcast::production_targets(targets()); }

// Tests the same three conditions as request_broadcast, which repeats them because state may
// change between enabling the button and the click.
bool ComposeBar::can_send() const {
  return !*is_sending && broadcast::has_command(*command_text) && !targets().empty();
}

void ComposeBar::on_open_sessions_maybe_changed() {
  auto ids = broadcast::ids_of(open_sessions());
  // The observers also fire for changes that leave the open ids as they were; those stop here.
  if (ids == last_open_ids_) return;
  last_open_ids_ = ids;
  // Sessions that closed or left the connected state drop out; newly opened ones are not added.
  auto pruned = broadcast::pruned_selection(*selected_session_ids, ids);
  if (pruned != *selected_session_ids) selected_session_ids.set(std::move(pruned));
}

void ComposeBar::toggle_session(std::uint32_t id) {
  selected_session_ids.modify([&](auto& ids) {
    // erase returns 0 when the id was not selected, and in that case it is added.
    if (!ids.erase(id)) ids.insert(id);
  });
}

void ComposeBar::request_broadcast() {
  if (*is_sending) return;
  const auto now = targets();
  if (now.empty() || !broadcast::has_command(*command_text)) return;
  const auto prod = broadcast::production_targets(now);
  if (!prod.empty()) {
    // Nothing is sent yet. The ids cover the whole target list, while the count and names cover
    // production only: five targets with two in production store five ids and the count 2.
    confirmation.set(Confirmation{broadcast::ids_of(now), prod.size(), broadcast::host_list(prod)});
    return;
  }
  execute(broadcast::ids_of(now));
}

void ComposeBar::confirm() {
  if (!*confirmation) return;
  // Copied before the field is cleared, since the reference would not survive the reset.
  const Confirmation asked = **confirmation;
  confirmation.set(std::nullopt);
  if (*is_sending) return;
  const auto now = targets();
  // A production session the question did not name must be named before it is sent to.
  const auto prod = broadcast::production_targets(now);
  // If the question covered ids 3 and 7 and production session 9 has since become a target, the
  // question is put again with the new list instead of sending.
  const bool unnamed_production = std::any_of(prod.begin(), prod.end(), [&](const SessionInfo& s) {
    return std::find(asked.target_ids.begin(), asked.target_ids.end(), s.session_id) == asked.target_ids.end();
  });
  if (unnamed_production) {
    confirmation.set(Confirmation{broadcast::ids_of(now), prod.size(), broadcast::host_list(prod)});
    return;
  }
  // The named targets that are still open, in open order; a session that appeared since was not
  // named and gets nothing.
  std::vector<std::uint32_t> ids;
  // Reads the open sessions, not the current selection, so the answer applies to the sessions the
  // question covered.
  for (const auto& s : open_sessions())
    if (std::find(asked.target_ids.begin(), asked.target_ids.end(), s.session_id) != asked.target_ids.end())
      ids.push_back(s.session_id);
  execute(std::move(ids));
}

void ComposeBar::cancel_confirmation() { confirmation.set(std::nullopt); }

void ComposeBar::close() { ui_.set_compose_bar_presented(false); }

void ComposeBar::execute(std::vector<std::uint32_t> ids) {
  if (ids.empty()) return;
  // Set before the coroutine is spawned, so a second request made right away is already refused.
  is_sending.set(true);
  // Everything reaches the coroutine as a parameter because parameters are kept in its frame,
  // while lambda captures would die with the lambda when execute returns. The store and ui are
  // references and must outlive the send.
  auto task = [](AppStore& store, WorkspaceUIState& ui, std::weak_ptr<bool> alive, ComposeBar* self,
                 std::vector<std::uint32_t> ids, std::string command) -> asio::awaitable<void> {
    // Auto Enter as it is when the send starts.
    const bool enter = [&] {
      auto a = alive.lock();
      return a && *a ? *self->auto_enter : true;
    }();
    // Read now because ids is moved away by the send.
    const std::size_t count = ids.size();
    std::string failure;
    bool sent = false;
    try {
      co_await store.live().broadcast_command(std::move(ids), std::move(command), enter);
      sent = true;
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    if (sent)
      ui.toast_presenter().show(
          TL("Broadcasted command to ", "已广播命令到 ") + std::to_string(count) + TL(" session(s)", " 个会话"),
          kToastDuration);
    else
      ui.toast_presenter().show_failure(TL("Broadcast failed: ", "广播失败：") + failure, kToastDuration);
    // The toast above goes through ui and appears even when the bar is gone; from here on the
    // bar's own fields are touched, so it must still exist.
    if (auto a = alive.lock(); !a || !*a) co_return;
    // Cleared on success only; after a failure the text stays for another try.
    if (sent) self->command_text.set(std::string());
    self->is_sending.set(false);
  };
  store_.guard().spawn(task(store_, ui_, alive_, this, std::move(ids), *command_text), "broadcast command");
}

}  // namespace quarrin::app
