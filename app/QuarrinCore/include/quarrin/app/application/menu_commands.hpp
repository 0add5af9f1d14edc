#pragma once
// The main menu as plain data and the commands behind it. The window turns the model into its
// menu bar (again on every change of the store or the workspace state) and calls perform() for a
// chosen item or a pressed key; nothing here knows a widget.
//
// An item is disabled while its guard holds, and perform() tests the guard again, because a key
// can reach a command while the menu's state is stale. The guard: a modal sheet is up (a flag or
// target of the workspace state, a sheet a view shows itself, a pending RDP certificate
// decision, a Launch Guard confirmation, a sheet on the active window) or an external RDP window
// is the active one. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

class AppStore;
class WorkspaceUIState;
class WorkspaceSessionOps;
class LanguageStore;
class LifetimeGuard;

struct MenuItemModel {
  WindowCommand command{};
  std::string label{};
  std::optional<std::string_view> key{};
  bool enabled = true;
  bool separator_before = false;

  friend bool operator==(const MenuItemModel&, const MenuItemModel&) = default;
};

struct MenuModel {
  std::string title{};
  std::vector<MenuItemModel> items{};

  friend bool operator==(const MenuModel&, const MenuModel&) = default;
};

// What the window knows and the store does not.
struct MenuWindowState {
  bool external_window_focused = false;
  std::optional<std::uint32_t> focused_external_session_id{};
  bool active_window_has_sheet = false;
  bool launch_guard_showing = false;
};

class MenuCommands {
 public:
  static constexpr std::uint16_t kDefaultCols = 120;
  static constexpr std::uint16_t kDefaultRows = 36;

  MenuCommands(AppStore& store, WorkspaceUIState& ui, WorkspaceSessionOps& ops, LanguageStore& language);
  ~MenuCommands();
  MenuCommands(const MenuCommands&) = delete;
  MenuCommands& operator=(const MenuCommands&) = delete;

  // What the window supplies.
  std::function<MenuWindowState()> window_state;
  // Focuses the terminal of a session; false when it has none on screen.
  std::function<bool(std::uint32_t session_id)> focus_terminal;
  // The columns and rows a session's terminal shows now, or none.
  std::function<std::optional<std::pair<int, int>>(std::uint32_t session_id)> terminal_size;
  std::function<void()> quit;
  // Embeds a popped-out RDP window back into its tab.
  std::function<void(std::uint32_t session_id)> embed_external_window;

  // File, Workspace, MCP, Window, Help; labels in the current language.
  std::vector<MenuModel> menus() const;
  bool enabled(WindowCommand command) const;
  // Runs the command unless its guard (tested now) holds.
  void perform(WindowCommand command);

  bool is_modal_blocked() const;
  bool is_external_window_focused() const;
  bool active_tab_is_rdp_only() const;
  bool active_tab_has_remote_ssh() const;

  // The commands themselves, public for the welcome view and tests.
  void open_local_terminal();
  void select_tab_at_shortcut_number(int number);
  void switch_tab(int delta);
  void duplicate_active_tab();
  void split_active_pane(SplitAxis axis);
  void close_active_pane();
  void toggle_active_sftp();
  void reconnect_core();
  void check_for_updates();

 private:
  std::string label(WindowCommand command) const;
  MenuItemModel item(WindowCommand command, bool enabled, bool separator_before = false) const;
  MenuWindowState window() const;

  AppStore& store_;
  WorkspaceUIState& ui_;
  WorkspaceSessionOps& ops_;
  LanguageStore& language_;
  std::unique_ptr<LifetimeGuard> guard_;
};

}  // namespace quarrin::app
