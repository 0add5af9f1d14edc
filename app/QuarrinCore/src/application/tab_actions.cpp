#include "quarrin/app/application/tab_actions.hpp"

#include "quarrin/app/rdp/input.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"

#include "quarrin/app/terminal/clipboard_policy.hpp"
#include "quarrin/app/store/asset_editing.hpp"

#include <algorithm>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"

namespace quarrin::app {

using tab_strip_model::TabMenuAction;

TabActions::TabActions(AppStore& store, WorkspaceUIState& ui, RdpViewState& rdp_views, WorkspaceSessionOps& ops,
                       LanguageStore& language)
    : store_(store),
      ui_(ui),
      rdp_views_(rdp_views),
      ops_(ops),
      language_(language),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

TabActions::~TabActions() { guard_->close(); }

void TabActions::toast(const std::string& text) { ui_.toast_presenter().show(text, kToastDuration); }

void TabActions::toast_failure(const std::string& text) { ui_.toast_presenter().show_failure(text, kToastDuration); }

void TabActions::duplicate_tab(const TerminalTab& tab) {
  if (host.clear_focus) host.clear_focus();
  int cols = kDefaultCols, rows = kDefaultRows;
  if (auto session = tab.active_session_id(); session && host.terminal_size) {
    if (auto size = host.terminal_size(*session)) {
      cols = std::clamp(size->first, 1, 65535);
      rows = std::clamp(size->second, 1, 65535);
    }
  }
  auto run = [](TabActions* self, Uuid id, std::uint16_t c, std::uint16_t r) -> awaitable<void> {
    try {
      (void)co_await self->ops_.duplicate_tab(id, c, r);
    } catch (...) {
      self->toast_failure(TL("Failed to duplicate terminal: ", "复制终端失败：") +
                          AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, tab.id, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)), "duplicate tab");
}

void TabActions::split_active(const TerminalTab& tab, SplitAxis axis) {
  std::optional<std::string> host_id;
  if (auto session = tab.active_session_id()) {
    if (auto it = store_.sessions->find(*session); it != store_.sessions->end()) host_id = it->second.host_id;
  }
  // A fixed size: the new pane's own layout sends its real size once it is shown.
  auto run = [](TabActions* self, Uuid id, Uuid pane, SplitAxis a, std::optional<std::string> h) -> awaitable<void> {
    try {
      (void)co_await self->ops_.split_pane(id, pane, a, std::move(h), kDefaultCols, kDefaultRows);
    } catch (...) {
      self->toast_failure(TL("Split failed: ", "分屏失败：") + AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, tab.id, tab.active_pane_id, axis, std::move(host_id)), "split pane");
}

void TabActions::reconnect_tab(const TerminalTab& tab) {
  const auto id = tab.active_session_id();
  if (!id) return;
  auto it = store_.sessions->find(*id);
  if (it == store_.sessions->end()) return;
  const SessionInfo session = it->second;
  ReconnectRequest request;
  request.session_id = *id;
  if (host.has_surface && host.has_surface(*id) && host.terminal_size) {
    if (auto size = host.terminal_size(*id)) {
      request.cols = std::max(size->first, 1);
      request.rows = std::max(size->second, 1);
    }
    // The next layout sends the size again, to whatever session the pane then shows.
    if (host.reset_synced_size) host.reset_synced_size(*id);
  }
  const bool local = is_local(session);
  std::string name = session.host_name;
  if (!local) {
    if (auto h = store_.resolved_host(session.host_id)) name = h->name;
  }
  auto run = [](TabActions* self, ReconnectRequest req, bool is_local_shell, std::string display) -> awaitable<void> {
    const std::uint32_t old_id = req.session_id;
    try {
      const SessionInfo result = co_await self->store_.reconnect().reconnect_session(std::move(req));
      if (result.session_id != old_id && self->host.has_surface && self->host.remap_surface &&
          !self->host.has_surface(result.session_id) && self->host.has_surface(old_id))
        self->host.remap_surface(old_id, result.session_id);
      if (is_local_shell)
        self->toast(TL("Restarted local shell", "已重启本地 Shell"));
      else if (result.state == SessionState::Connected)
        self->toast(TL("Reconnected to ", "已重新连接到 ") + display);
      else
        self->toast(TL("Reconnecting to ", "正在重新连接到 ") + display + "\u2026");
    } catch (...) {
      const auto error = std::current_exception();
      // A session left in error shows its failure in its pane already.
      auto still = self->store_.sessions->find(old_id);
      if (still != self->store_.sessions->end() && still->second.state == SessionState::Error) co_return;
      self->toast_failure(TL("Reconnect failed: ", "重新连接失败：") + AppStore::describe(error));
    }
  };
  guard_->spawn(run(this, std::move(request), local, std::move(name)), "reconnect tab");
}

void TabActions::cancel_session(std::uint32_t session_id) {
  auto run = [](TabActions* self, std::uint32_t id) -> awaitable<void> {
    co_await self->store_.closing().cancel_session(id);
  };
  guard_->spawn(run(this, session_id), "cancel session");
}

void TabActions::promote_session_to_host(const SessionInfo& session, std::optional<std::string> custom_name,
                                         bool open_editor, bool keep_rdp_password) {
  session_pending_promotion.set(std::nullopt);
  auto run = [](TabActions* self, std::uint32_t id, std::optional<std::string> name, bool editor,
                bool keep) -> awaitable<void> {
    try {
      const HostItem saved = co_await self->store_.promotion().promote_ephemeral_session_to_saved_host(id, name, keep);
      self->toast(TL("Saved", "已保存") + " \"" + saved.name + "\" " + TL("to Assets", "到资产"));
      if (editor) {
        self->ui_.external_host_editor_session_id.set(std::nullopt);
        self->ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{saved}});
      }
    } catch (...) {
      self->toast_failure(TL("Failed to save host: ", "保存主机失败：") + AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, session.session_id, std::move(custom_name), open_editor, keep_rdp_password),
                "promote session");
}

void TabActions::takeover_ai(std::uint32_t session_id) {
  auto run = [](TabActions* self, std::uint32_t id) -> awaitable<void> {
    try {
      co_await self->store_.live().takeover_session(id);
      self->toast(TL("Took over session from AI", "已从 AI 接管会话"));
    } catch (...) {
      self->toast_failure(TL("Takeover failed: ", "接管失败：") + AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, session_id), "take over from AI");
}

void TabActions::set_ai_paused(std::uint32_t session_id, bool paused) {
  auto run = [](TabActions* self, std::uint32_t id, bool p) -> awaitable<void> {
    try {
      co_await self->store_.live().pause_ai(id, p);
      self->toast(p ? TL("Paused AI access on session", "已暂停会话的 AI 访问")
                    : TL("Resumed AI access on session", "已恢复会话的 AI 访问"));
    } catch (...) {
      self->toast_failure(TL("Failed to update AI state: ", "更新 AI 状态失败：") +
                          AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, session_id, paused), "pause AI");
}

void TabActions::set_clipboard_write(const std::string& host_id, bool allowed) {
  auto run = [](TabActions* self, std::string id, bool on) -> awaitable<void> {
    try {
      const HostItem host = co_await self->store_.editing().set_host_clipboard_write(id, on);
      self->toast(on ? TL("Clipboard writes allowed from ", "已允许写入剪贴板：") + host.name
                     : TL("Clipboard writes blocked from ", "已禁止写入剪贴板：") + host.name);
    } catch (...) {
      self->toast_failure(TL("Failed to update host: ", "更新主机失败：") +
                          AppStore::describe(std::current_exception()));
    }
  };
  guard_->spawn(run(this, host_id, allowed), "clipboard setting");
}

void TabActions::close_host_editor_for(std::uint32_t session_id) {
  if (*ui_.external_host_editor_session_id == std::optional(session_id)) {
    ui_.host_editor_target.set(std::nullopt);
    ui_.external_host_editor_session_id.set(std::nullopt);
  }
}

void TabActions::close_entire_tab(const TerminalTab& tab) {
  // The editor of one of its sessions goes before the sessions do.
  for (std::uint32_t id : tab.all_session_ids()) close_host_editor_for(id);
  store_.tab_strip().close_tab(tab.id);
}

void TabActions::toggle_sftp(Uuid tab_id, bool focus_when_opening) {
  const auto& tabs = *store_.tabs;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
  if (it == tabs.end()) return;
  const bool was_visible = it->sftp_panel.is_visible;
  store_.tabs.modify([&](auto& all) {
    for (auto& t : all)
      if (t.id == tab_id) t.sftp_panel.is_visible = !was_visible;
  });
  if (focus_when_opening && !was_visible) select_tab(tab_id);
}

void TabActions::select_tab(Uuid tab_id) {
  const auto active = store_.active_tab();
  if (active && active->id == tab_id) {
    // Clicking the shown tab takes the focus out of a text field, and leaves a terminal's alone.
    if (host.focus_is_text_input && host.focus_is_text_input() && host.clear_focus) host.clear_focus();
  } else if (host.clear_focus) {
    host.clear_focus();
  }
  store_.tab_strip().select_tab(tab_id);
}

void TabActions::copy_to_clipboard(const std::string& text, const std::string& toast_label) {
  if (host.set_clipboard) host.set_clipboard(text);
  toast(TL("Copied ", "已复制 ") + toast_label);
}

void TabActions::rename_save(const TerminalTab& tab, const std::string& draft) {
  store_.tab_strip().rename_tab(tab.id, draft);
  tab_pending_rename.set(std::nullopt);
}

void TabActions::rename_reset(const TerminalTab& tab) {
  store_.tab_strip().rename_tab(tab.id, std::nullopt);
  tab_pending_rename.set(std::nullopt);
}

void TabActions::perform(const tab_strip_model::TabMenu& menu, const tab_strip_model::TabMenuEntry& entry,
                         const TerminalTab& tab, const std::optional<SessionInfo>& session,
                         const std::optional<HostItem>& host_item) {
  using A = TabMenuAction;
  auto& strip = store_.tab_strip();
  switch (entry.action) {
    case A::None: return;
    case A::DuplicateTab: return duplicate_tab(tab);
    case A::SplitRight:
    case A::SplitDown:
      select_tab(tab.id);
      return split_active(tab, entry.action == A::SplitRight ? SplitAxis::Horizontal : SplitAxis::Vertical);
    case A::CancelConnection:
      if (session) cancel_session(session->session_id);
      return;
    case A::Reconnect: return reconnect_tab(tab);
    case A::ActivateExternalWindow:
      if (session) rdp_views_.external_windows().activate(session->session_id);
      return;
    case A::EmbedBack:
      if (session) rdp_views_.external_windows().embed_back(session->session_id, true);
      return;
    case A::PopOut:
      if (session) {
        const auto pane = tab.root_node.pane_id(session->session_id);
        rdp_views_.pop_out_session(session->session_id, tab.id, pane ? *pane : tab.active_pane_id, store_);
      }
      return;
    case A::SendCtrlAltDel:
      if (!session || session->state != SessionState::Connected) return;
      // The application's manager also takes input; the store's stand-ins do not.
      if (auto* input = dynamic_cast<RdpInputTarget*>(&store_.rdp()))
        input->send_special_key(session->session_id, RdpSpecialKeyAction::CtrlAltDel);
      toast(TL("Sent Ctrl+Alt+Del", "已发送 Ctrl+Alt+Del"));
      return;
    case A::ToggleSftp: return toggle_sftp(tab.id, true);
    case A::PortForwards:
      select_tab(tab.id);
      ui_.set_port_forward_drawer_presented(true, host_item ? std::optional(host_item->id)
                                                  : session ? std::optional(session->host_id)
                                                            : std::nullopt);
      return;
    case A::EditHost:
      if (!host_item) return;
      ui_.external_host_editor_session_id.set(std::nullopt);
      ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{*host_item}});
      return;
    case A::SaveToAssets:
      if (session) session_pending_promotion.set(*session);
      return;
    case A::TakeoverAi:
      if (session) takeover_ai(session->session_id);
      return;
    case A::ToggleAiPause:
      if (session) set_ai_paused(session->session_id, !session->ai_paused);
      return;
    case A::RenameTab: tab_pending_rename.set(tab); return;
    case A::TogglePin: strip.toggle_tab_pinned(tab.id); return;
    case A::Copy: return copy_to_clipboard(entry.copy_text, entry.copy_text);
    case A::MoveLeft: strip.move_tab(tab.id, -1); return;
    case A::MoveRight: strip.move_tab(tab.id, +1); return;
    case A::ClearScrollback:
      if (!menu.active_pane_session_id) return;
      if (host.clear_scrollback) host.clear_scrollback(*menu.active_pane_session_id);
      return toast(TL("Cleared scrollback", "已清除回滚缓冲"));
    case A::ResetTerminal:
      if (!menu.active_pane_session_id) return;
      if (host.clear_scrollback) host.clear_scrollback(*menu.active_pane_session_id);
      if (host.reset_terminal) host.reset_terminal(*menu.active_pane_session_id);
      return toast(TL("Reset terminal", "已重置终端"));
    case A::TerminalThemes:
      select_tab(tab.id);
      ui_.set_theme_drawer_presented(true);
      return;
    case A::ToggleBroadcast: ui_.set_compose_bar_presented(!*ui_.is_compose_bar_presented); return;
    case A::ToggleClipboardWrite:
      if (host_item) set_clipboard_write(host_item->id, !host_allows_clipboard_write(*host_item));
      return;
    case A::CloseTab: return close_entire_tab(tab);
    case A::CloseOtherTabs:
    case A::CloseTabsToRight:
    case A::CloseTabsToLeft: {
      const auto& captured = entry.action == A::CloseOtherTabs     ? menu.other_ids
                             : entry.action == A::CloseTabsToRight ? menu.right_ids
                                                                   : menu.left_ids;
      for (const auto& t : *store_.tabs)
        if (std::find(captured.begin(), captured.end(), t.id) != captured.end())
          for (std::uint32_t id : t.all_session_ids()) close_host_editor_for(id);
      // The list again as the store is now: a tab pinned meanwhile stays.
      const auto ids = entry.action == A::CloseOtherTabs     ? strip.closeable_other_tab_ids(tab.id)
                       : entry.action == A::CloseTabsToRight ? strip.closeable_tab_ids_to_right(tab.id)
                                                             : strip.closeable_tab_ids_to_left(tab.id);
      strip.close_tabs(ids, tab.id);
      return;
    }
    case A::CloseDisconnectedTabs:
      for (const auto& t : *store_.tabs)
        if (std::find(menu.disconnected_ids.begin(), menu.disconnected_ids.end(), t.id) != menu.disconnected_ids.end())
          for (std::uint32_t id : t.all_session_ids()) close_host_editor_for(id);
      strip.close_disconnected_tabs();
      return;
    case A::CloseAllTabs:
      if (*ui_.external_host_editor_session_id) {
        ui_.host_editor_target.set(std::nullopt);
        ui_.external_host_editor_session_id.set(std::nullopt);
      }
      strip.close_all_tabs();
      return;
  }
}

}  // namespace quarrin::app
