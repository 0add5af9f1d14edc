#pragma once
// What the tab strip does for its pills, toolbar, context menu and sheets: duplicate, split,
// reconnect, cancel, save as a host, AI takeover and pause, close, the SFTP toggle, selection,
// copying, and the close commands of the menu. Each is a thin layer over the store and the
// workspace state; it decides which session it acts on, which terminal size it asks for, how the
// terminal follows a reconnect that changed the session id, and which toast reports the outcome.
//
// Actions that wait run as tasks of their own and return at once; a task keeps copies of what it
// needs, and none resumes after this object is gone. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/workspace/tab_strip_model.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class AppStore;
class WorkspaceUIState;
class WorkspaceSessionOps;
class RdpViewState;
class LanguageStore;
class LifetimeGuard;

// The terminal surfaces and the platform, as the window supplies them; absent ones do nothing.
struct TabActionsHost {
  std::function<std::optional<std::pair<int, int>>(std::uint32_t)> terminal_size;
  std::function<bool(std::uint32_t)> has_surface;
  std::function<void(std::uint32_t)> reset_synced_size;
  std::function<void(std::uint32_t from, std::uint32_t to)> remap_surface;
  std::function<void(std::uint32_t)> clear_scrollback;
  std::function<void(std::uint32_t)> reset_terminal;
  std::function<void(const std::string&)> set_clipboard;
  // The focused widget of the active window takes text; and dropping that focus.
  std::function<bool()> focus_is_text_input;
  std::function<void()> clear_focus;
};

class TabActions {
 public:
  static constexpr std::uint16_t kDefaultCols = 120;
  static constexpr std::uint16_t kDefaultRows = 36;
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

  TabActions(AppStore& store, WorkspaceUIState& ui, RdpViewState& rdp_views, WorkspaceSessionOps& ops,
             LanguageStore& language);
  ~TabActions();
  TabActions(const TabActions&) = delete;
  TabActions& operator=(const TabActions&) = delete;

  TabActionsHost host;

  // The two sheets of the strip: a tab being renamed, an unsaved session being saved.
  Published<std::optional<TerminalTab>> tab_pending_rename;
  Published<std::optional<SessionInfo>> session_pending_promotion;

  void duplicate_tab(const TerminalTab& tab);
  void split_active(const TerminalTab& tab, SplitAxis axis);
  void reconnect_tab(const TerminalTab& tab);
  void cancel_session(std::uint32_t session_id);
  // `keep_rdp_password`: an unsaved desktop's password goes to the keyring with it.
  void promote_session_to_host(const SessionInfo& session, std::optional<std::string> custom_name, bool open_editor,
                               bool keep_rdp_password = false);
  void takeover_ai(std::uint32_t session_id);
  void set_ai_paused(std::uint32_t session_id, bool paused);
  void close_entire_tab(const TerminalTab& tab);
  void toggle_sftp(Uuid tab_id, bool focus_when_opening);
  void select_tab(Uuid tab_id);
  void copy_to_clipboard(const std::string& text, const std::string& toast_label);

  // The rename sheet's outcomes (the store trims; a blank title restores the default).
  void rename_save(const TerminalTab& tab, const std::string& draft);
  void rename_reset(const TerminalTab& tab);

  // Runs a chosen entry of a menu built for this tab, session and host.
  void perform(const tab_strip_model::TabMenu& menu, const tab_strip_model::TabMenuEntry& entry, const TerminalTab& tab,
               const std::optional<SessionInfo>& session, const std::optional<HostItem>& host);

 private:
  void toast(const std::string& text);
  // The same with the failure look.
  void toast_failure(const std::string& text);
  void close_host_editor_for(std::uint32_t session_id);
  void set_clipboard_write(const std::string& host_id, bool allowed);

  AppStore& store_;
  WorkspaceUIState& ui_;
  RdpViewState& rdp_views_;
  WorkspaceSessionOps& ops_;
  LanguageStore& language_;
  std::unique_ptr<LifetimeGuard> guard_;
};

}  // namespace quarrin::app
