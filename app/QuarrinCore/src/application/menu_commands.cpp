/*
 * Builds the menu bar's contents and carries out its commands. menus computes each row from label,
 * key_for and enabled at the moment of the call, and perform asks enabled again before it
 * dispatches, so what is shown and what runs follow the same rules. State comes from the store,
 * the workspace UI state and the window_state hook; the class keeps no copy of it. Simple commands
 * flip a UI value directly, while duplicating, splitting, closing a pane and reconnecting are
 * coroutines started through guard_ with ids taken beforehand.
 */
#include "quarrin/app/application/menu_commands.hpp"

#include <algorithm>

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"

namespace quarrin::app {


using C = WindowCommand;

namespace {

// Holds the fixed texts in both languages. Labels that depend on state or on a tab number are made
// in label, which searches this table last.
struct Label {
  C command;
  std::string_view en, zh;
};
constexpr Label kLabels[] = {
    {C::QuickSwitcher, "Quick Switcher...", "快速切换..."},
    {C::NewHost, "New Host...", "新建主机..."},
    {C::NewLocalTerminal, "New Local Terminal", "新建本地终端"},
    {C::NewRemoteTab, "New Remote Tab...", "新建远程标签页..."},
    {C::ImportSshConfig, "Import ~/.ssh/config...", "导入 ~/.ssh/config..."},
    {C::Quit, "Quit Quarrin", "退出 Quarrin"},
    {C::DuplicateTab, "Duplicate Tab", "复制标签页"},
    {C::SplitRight, "Split Right", "向右拆分"},
    {C::SplitDown, "Split Down", "向下拆分"},
    {C::PreviousTab, "Previous Tab", "上一个标签页"},
    {C::NextTab, "Next Tab", "下一个标签页"},
    {C::ToggleSftpPanel, "Toggle SFTP Panel", "切换 SFTP 面板"},
    {C::PortForwards, "Port Forwards (SSH Tunnels)...", "端口转发（SSH 隧道）..."},
    {C::ToggleComposeBar, "Toggle Compose Bar (Broadcast)", "切换输入栏（广播）"},
    {C::ToggleQuickCommandsBar, "Toggle Quick Commands Bar", "切换快捷命令栏"},
    {C::ManageQuickCommands, "Manage Quick Commands...", "管理快捷命令..."},
    {C::ManageHighlightSets, "Manage Highlight Sets...", "管理高亮规则集..."},
    {C::TerminalThemes, "Terminal Themes...", "终端主题..."},
    {C::GeneralSettings, "General & Language Settings...", "通用与语言设置..."},
    {C::SyncSettings, "Device Sync...", "设备同步..."},
    {C::HubSettings, "Sorvane Settings...", "Sorvane 设置..."},
    {C::BastionSettings, "Bastion & External Launch...", "堡垒机与外部启动..."},
    {C::McpSetup, "MCP Server & Client Setup...", "MCP 服务器与客户端设置..."},
    {C::McpAuditLogs, "MCP Audit Logs...", "MCP 审计日志..."},
    {C::ReconnectCore, "Reconnect to quarrin-core", "重新连接 quarrin-core"},
    {C::CheckForUpdates, "Check for Updates…", "检查更新…"},
    {C::SelectLastTab, "Select Last Tab", "选择最后一个标签页"},
};

}  // namespace

// The four references are stored, not copied, so the objects behind them must outlive this one.
// guard_ runs on the store's main executor, the place where the coroutines below touch store and
// UI.
MenuCommands::MenuCommands(AppStore& store, WorkspaceUIState& ui, WorkspaceSessionOps& ops, LanguageStore& language)
    : store_(store),
      ui_(ui),
      ops_(ops),
      language_(language),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

MenuCommands::~MenuCommands() = default;

// The hook is optional, and without it a default state is used. Nothing is cached: each call asks
// the hook again.
MenuWindowState MenuCommands::window() const { return window_state ? window_state() : MenuWindowState{}; }

std::string MenuCommands::label(C command) const {
  // SelectLastTab has a shortcut number too, but it takes its text from the table, because that
  // number is not the position of the tab it selects.
  if (auto n = tab_shortcut_number(command); n && command != C::SelectLastTab)
    return language_.t("Select Tab ", "选择标签页 ") + std::to_string(*n);
  switch (command) {
    case C::CloseActivePane:
      // Follows the same condition as close_active_pane, so the text names what the command will
      // do at that moment.
      return is_external_window_focused() ? language_.t("Embed External Window into Tab", "将外部窗口嵌回标签页")
                                          : language_.t("Close Active Pane", "关闭当前窗格");
    case C::ToggleSidebar:
      return *ui_.is_sidebar_visible ? language_.t("Hide Sidebar", "隐藏侧边栏")
                                     : language_.t("Show Sidebar", "显示侧边栏");
    default: break;
  }
  for (const auto& l : kLabels)
    if (l.command == command) return language_.t(l.en, l.zh);
  // A command without a table row gets an empty label, so a new menu command needs an entry in
  // kLabels or a case above.
  return {};
}

// ---- predicates -----------------------------------------------------------------------------------

bool MenuCommands::is_modal_blocked() const {
  // One snapshot serves both window checks. A pending certificate prompt counts as modal although
  // it lives in the store and not in the UI state.
  const MenuWindowState w = window();
  return ui_.is_any_modal_sheet_presented() || store_.pending_rdp_cert_prompt->has_value() || w.launch_guard_showing ||
         w.active_window_has_sheet;
}

bool MenuCommands::is_external_window_focused() const { return window().external_window_focused; }

bool MenuCommands::active_tab_is_rdp_only() const {
  return workspace_rules::tab_is_rdp_only(*store_.sessions, store_.active_tab());
}

bool MenuCommands::active_tab_has_remote_ssh() const {
  return workspace_rules::tab_has_remote_ssh(*store_.sessions, store_.active_tab());
}

// The single source for whether a command may run: menus uses it to grey out rows and perform to
// refuse. guard is the usual block, set by a modal or by focus in an external window; cases that
// test only modal, or neither, do so on purpose.
bool MenuCommands::enabled(C command) const {
  const bool modal = is_modal_blocked();
  const bool guard = modal || is_external_window_focused();
  const bool has_tab = store_.active_tab().has_value();
  const std::size_t tab_count = store_.tabs->size();
  if (auto n = tab_shortcut_number(command)) {
    if (guard) return false;
    // SelectTab3 needs at least three tabs, whereas SelectLastTab is content with one.
    return command == C::SelectLastTab ? tab_count > 0 : tab_count >= static_cast<std::size_t>(*n);
  }
  switch (command) {
    // These stay available behind a modal sheet and while an external window has focus.
    case C::CheckForUpdates:
    case C::ReconnectCore:
    case C::Quit:
    case C::CopyInTerminal:
    case C::PasteInTerminal: return true;
    case C::DuplicateTab:
    case C::SplitRight:
    case C::SplitDown: return has_tab && !guard;
    // Tests modal instead of guard, because an external window in focus is one of the two
    // situations this command serves; guard would disable it there.
    case C::CloseActivePane: return !modal && (is_external_window_focused() || has_tab);
    case C::PreviousTab:
    // With fewer than two tabs there is nothing to switch to, and switch_tab would return without
    // effect.
    case C::NextTab: return tab_count >= 2 && !guard;
    case C::ToggleSftpPanel: return has_tab && active_tab_has_remote_ssh() && !guard;
    case C::ToggleComposeBar:
    case C::ToggleQuickCommandsBar:
    case C::TerminalThemes: return !active_tab_is_rdp_only() && !guard;
    // A command not listed above lands here and is enabled whenever nothing blocks, so one with a
    // further precondition needs its own case.
    default: return !guard;
  }
}

MenuItemModel MenuCommands::item(C command, bool enabled_now, bool separator_before) const {
  return MenuItemModel{command, label(command), key_for(command), enabled_now, separator_before};
}

// The result is a snapshot: texts and enabled flags do not follow later changes, so the caller has
// to call again to refresh them. The second argument of row puts a separator before the item.
std::vector<MenuModel> MenuCommands::menus() const {
  auto row = [&](C c, bool sep = false) { return item(c, enabled(c), sep); };
  std::vector<MenuModel> out;
  out.push_back({language_.t("File", "文件"),
                 {row(C::QuickSwitcher), row(C::NewHost), row(C::NewLocalTerminal), row(C::NewRemoteTab),
                  row(C::ImportSshConfig, true), row(C::Quit, true)}});
  out.push_back({language_.t("Workspace", "工作区"),
                 {row(C::DuplicateTab), row(C::SplitRight), row(C::SplitDown), row(C::CloseActivePane),
                  row(C::PreviousTab), row(C::NextTab), row(C::ToggleSidebar, true), row(C::ToggleSftpPanel),
                  row(C::PortForwards), row(C::ToggleComposeBar), row(C::ToggleQuickCommandsBar),
                  row(C::ManageQuickCommands, true), row(C::ManageHighlightSets), row(C::TerminalThemes),
                  row(C::GeneralSettings, true), row(C::SyncSettings), row(C::HubSettings), row(C::BastionSettings)}});
  out.push_back({"MCP", {row(C::McpSetup), row(C::McpAuditLogs), row(C::ReconnectCore, true)}});
  MenuModel window_menu{language_.t("Window", "窗口"), {}};
  for (C c : {C::SelectTab1, C::SelectTab2, C::SelectTab3, C::SelectTab4, C::SelectTab5, C::SelectTab6, C::SelectTab7,
              C::SelectTab8, C::SelectLastTab})
    window_menu.items.push_back(row(c));
  out.push_back(std::move(window_menu));
  out.push_back({language_.t("Help", "帮助"), {row(C::CheckForUpdates)}});
  return out;
}

// ---- commands -------------------------------------------------------------------------------------

void MenuCommands::perform(C command) {
  // Checked again because the state may have changed since the menu was built, for example when a
  // sheet has opened in between.
  if (!enabled(command)) return;
  // Tab commands leave here, so the switch below has no cases for them.
  if (auto n = tab_shortcut_number(command)) return select_tab_at_shortcut_number(*n);
  switch (command) {
    case C::QuickSwitcher: return ui_.set_quick_switcher_presented(!*ui_.is_quick_switcher_presented);
    case C::NewHost: return open_host_editor(ui_, store_, std::nullopt);
    case C::NewLocalTerminal: return open_local_terminal();
    // Sets the switcher open where QuickSwitcher toggles it, so this command never closes it.
    case C::NewRemoteTab: return ui_.set_quick_switcher_presented(true);
    case C::ImportSshConfig: return ui_.is_import_ssh_config_presented.set(true);
    case C::Quit:
      if (quit) quit();
      return;
    case C::DuplicateTab: return duplicate_active_tab();
    // The axis is the direction in which the panes line up: right is horizontal, down is vertical.
    case C::SplitRight: return split_active_pane(SplitAxis::Horizontal);
    case C::SplitDown: return split_active_pane(SplitAxis::Vertical);
    case C::CloseActivePane: return close_active_pane();
    case C::PreviousTab: return switch_tab(-1);
    case C::NextTab: return switch_tab(1);
    case C::ToggleSidebar: return ui_.is_sidebar_visible.set(!*ui_.is_sidebar_visible);
    case C::ToggleSftpPanel: return toggle_active_sftp();
    case C::PortForwards:
      return ui_.set_port_forward_drawer_presented(!*ui_.is_port_forward_drawer_presented, std::nullopt);
    case C::ToggleComposeBar: return ui_.set_compose_bar_presented(!*ui_.is_compose_bar_presented);
    case C::ToggleQuickCommandsBar: return ui_.is_quick_commands_bar_visible.set(!*ui_.is_quick_commands_bar_visible);
    case C::ManageQuickCommands: return ui_.is_quick_command_manager_presented.set(true);
    case C::ManageHighlightSets: return ui_.is_highlight_sets_manager_presented.set(true);
    case C::TerminalThemes: return ui_.set_theme_drawer_presented(!*ui_.is_theme_drawer_presented);
    case C::GeneralSettings:
      // The tab is chosen before the settings are presented, so they open on General and not on
      // the tab used last.
      ui_.selected_settings_tab.set(AppSettingsTab::General);
      ui_.is_app_settings_presented.set(true);
      return;
    case C::SyncSettings: return ui_.is_sync_settings_presented.set(true);
    case C::HubSettings: return ui_.is_brisle_settings_presented.set(true);
    case C::BastionSettings: return ui_.is_external_launch_settings_presented.set(true);
    case C::McpSetup: return ui_.is_mcp_settings_presented.set(true);
    case C::McpAuditLogs: return ui_.is_audit_log_presented.set(true);
    case C::ReconnectCore: return reconnect_core();
    case C::CheckForUpdates: return check_for_updates();
    // Copy and paste in a terminal count as enabled but have no action in this method, so they end
    // here without effect.
    default: return;
  }
}

void MenuCommands::open_local_terminal() {
  // The session is opened directly, not in a coroutine, so a failure arrives here as an exception
  // and becomes a toast.
  try {
    ops_.open_local_session(true, std::nullopt, std::nullopt, kDefaultCols, kDefaultRows);
  } catch (const std::exception& e) {
    ui_.toast_presenter().show_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") + e.what());
  }
}

void MenuCommands::select_tab_at_shortcut_number(int number) {
  // Repeats the block test of enabled, so the rule also holds for a call that does not come
  // through perform.
  if (is_modal_blocked() || is_external_window_focused()) return;
  const auto& tabs = *store_.tabs;
  const std::size_t count = tabs.size();
  if (number < 1 || number > 9 || count == 0) return;
  // Nine means the last tab, however many there are. With five tabs, 9 gives index 4 and 3 gives
  // index 2, while 7 gives index 6 and is dropped by the next check. The empty list was ruled out
  // above, as count - 1 would wrap around.
  const std::size_t index = number == 9 ? count - 1 : static_cast<std::size_t>(number - 1);
  if (index >= count) return;
  if (*ui_.is_quick_switcher_presented) ui_.set_quick_switcher_presented(false);
  // A copy, so the tab's data stays valid even if a later call changes the store's list.
  const TerminalTab chosen = tabs[index];
  const auto active = store_.active_tab();
  if (active && active->id == chosen.id) {
    // Already shown: the keys go into its terminal instead.
    auto session = chosen.active_session_id();
    // An RDP session has no terminal to take the keys.
    if (!session || workspace_rules::is_rdp_session(*store_.sessions, session)) return;
    // An open drawer keeps the keyboard focus; moving it to the terminal would interrupt typing
    // there.
    if (*ui_.is_theme_drawer_presented || *ui_.is_port_forward_drawer_presented) return;
    if (focus_terminal) focus_terminal(*session);
    return;
  }
  ops_.select_tab(chosen.id);
}

void MenuCommands::switch_tab(int delta) {
  const auto& tabs = *store_.tabs;
  const auto active = store_.active_tab();
  if (tabs.size() < 2 || !active) return;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == active->id; });
  // The active tab is looked up by id, and if the list does not hold it there is no position to
  // count from.
  if (it == tabs.end()) return;
  if (*ui_.is_quick_switcher_presented) ui_.set_quick_switcher_presented(false);
  const auto count = static_cast<long>(tabs.size());
  // In C++ the remainder keeps the sign of delta, so count is added before the second remainder.
  // With four tabs, index 0 and delta -1 the sum is 0 - 1 + 4 = 3, the last tab; index 3 and delta
  // 1 give 4, which wraps to 0. The signed type of count matters, since unsigned arithmetic would
  // break the negative step.
  const long target = ((it - tabs.begin()) + delta % count + count) % count;
  ops_.select_tab(tabs[static_cast<std::size_t>(target)].id);
}

void MenuCommands::duplicate_active_tab() {
  const auto active = store_.active_tab();
  if (!active) return;
  // The defaults hold when there is no active session, no terminal_size hook or no answer from it.
  int cols = kDefaultCols, rows = kDefaultRows;
  if (auto session = active->active_session_id(); session && terminal_size) {
    if (auto size = terminal_size(*session)) {
      // The size is cast to 16 bits below. Without the clamp 65536 would turn into 0, and a
      // terminal with no columns or rows could be requested.
      cols = std::clamp(size->first, 1, 65535);
      rows = std::clamp(size->second, 1, 65535);
    }
  }
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would live in the lambda object, which is gone when this
  // method returns and the coroutine may still be running. The other coroutines here follow the
  // same pattern.
  auto run = [](MenuCommands* self, Uuid tab, std::uint16_t c, std::uint16_t r) -> awaitable<void> {
    try {
      (void)co_await self->ops_.duplicate_tab(tab, c, r);
    } catch (const std::exception& e) {
      self->ui_.toast_presenter().show_failure(TL("Failed to duplicate terminal: ", "复制终端失败：") + e.what());
    }
  };
  guard_->spawn(run(this, active->id, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)),
                "duplicate tab");
}

void MenuCommands::split_active_pane(SplitAxis axis) {
  const auto active = store_.active_tab();
  if (!active) return;
  // Stays empty when the pane has no session or the store no longer knows it; the split is still
  // attempted without a host.
  std::optional<std::string> host_id;
  if (auto session = active->active_session_id()) {
    if (auto it = store_.sessions->find(*session); it != store_.sessions->end()) host_id = it->second.host_id;
  }
  auto run = [](MenuCommands* self, Uuid tab, Uuid pane, SplitAxis a,
                std::optional<std::string> host) -> awaitable<void> {
    try {
      (void)co_await self->ops_.split_pane(tab, pane, a, std::move(host), kDefaultCols, kDefaultRows);
    } catch (...) {
      // A split that fails shows its failure in the new pane; nothing more is reported here.
    }
  };
  // Tab and pane ids are fixed at this point, so the split goes to the pane that was active when
  // the command was given, even if the user moves on meanwhile.
  guard_->spawn(run(this, active->id, active->active_pane_id, axis, std::move(host_id)), "split pane");
}

void MenuCommands::close_active_pane() {
  if (is_external_window_focused()) {
    // With an external window in front the method returns either way, even when there is no
    // session id or no hook, so the pane behind that window is not closed by mistake.
    if (auto id = window().focused_external_session_id; id && embed_external_window) embed_external_window(*id);
    return;
  }
  const auto active = store_.active_tab();
  if (!active) return;
  // There is no handler here, unlike in duplicate_active_tab, so an exception from close_pane
  // leaves the coroutine.
  auto run = [](MenuCommands* self, Uuid tab, Uuid pane) -> awaitable<void> {
    co_await self->ops_.close_pane(tab, pane);
  };
  guard_->spawn(run(this, active->id, active->active_pane_id), "close pane");
}

void MenuCommands::toggle_active_sftp() {
  const auto active = store_.active_tab();
  if (!active || !active_tab_has_remote_ssh()) return;
  // active is a value of its own, so changing it would not reach the store. The tab is found again
  // by id inside modify, and if it is not there nothing is flipped.
  store_.tabs.modify([&](auto& tabs) {
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == active->id; });
    if (it != tabs.end()) it->sftp_panel.is_visible = !it->sftp_panel.is_visible;
  });
}

void MenuCommands::reconnect_core() {
  // Needs just the store, so it takes that pointer and not this object.
  auto run = [](AppStore* store) -> awaitable<void> {
    try {
      co_await store->connection().bootstrap(AppStore::kSocketWait);
    } catch (...) {
      // The store shows the outcome in its connection status.
    }
  };
  guard_->spawn(run(&store_), "reconnect to quarrin-core");
}

void MenuCommands::check_for_updates() {
  // The callback receives the UI state pointer instead of this, so it does not depend on this
  // object still existing when it runs; the UI state must.
  WorkspaceUIState* ui = &ui_;
  ui_.main_window_presenter().bring_main_window_to_front(std::nullopt, false, [ui] {
    ui->selected_settings_tab.set(AppSettingsTab::Updates);
    ui->is_app_settings_presented.set(true);
  });
}

}  // namespace quarrin::app
