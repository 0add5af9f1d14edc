#pragma once
// The main window's presentation state: which sheets, drawers, bars and overlays are shown and
// what they are aimed at, and the owner of what must outlive any single view (the toast
// presenter, the main-window presenter, the per-session view pools and the session state the
// features register, such as the RDP sessions' own windows: rdp/rdp_view_state.hpp). One instance
// per run, bound to the store once; from then on it keeps its pools, followers and targets in step
// with the store's sessions, tabs and highlight sets and follows every session id the store
// replaces.
//
// Views and menu commands read and write the published fields directly; the setters below exist
// where a change has side effects (focus, mutual exclusion). Main thread only. Every published
// field announces every assignment (published.hpp, rule 4), and `changed` fires after any of them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/workspace/main_window_presenter.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class AppStore;

// The settings window's tabs, in the order of its tab bar. Their raw values ("general", "updates",
// "mcp", "deviceSync", "externalLaunch", "brisleP2p") and titles are in
// quarrin/app/settings/settings_pages.hpp.
enum class AppSettingsTab : std::uint8_t { General, Updates, Mcp, DeviceSync, ExternalLaunch, BrisleP2p };

// Focus moves only the window layer can make. The defaults do nothing (no window yet).
class WorkspaceFocus {
 public:
  virtual ~WorkspaceFocus() = default;
  // Whether the focused widget of the active window is an RDP canvas.
  virtual bool active_window_focus_is_rdp_canvas() const { return false; }
  // The active window keeps no focused widget.
  virtual void clear_active_window_focus() {}
  // As clear_active_window_focus, except when the active window is an external RDP window or the
  // approval panel: those keep theirs.
  virtual void clear_main_window_focus() {}
};

// A per-session pool of views (terminal surfaces, RDP canvases) kept in step with the store.
class SessionViewPool {
 public:
  virtual ~SessionViewPool() = default;
  virtual void prune(const std::set<std::uint32_t>& keeping) = 0;
  virtual void remap_session_id(std::uint32_t from, std::uint32_t to) = 0;
  virtual void apply_highlights_to_all(std::span<const HighlightRule> rules) = 0;
};

// Per-session state a feature keeps beside the view pools (an RDP session's overrides and its
// window of its own): bound to the store with the workspace state, told which sessions live
// before the pools let go of a session's views, and of a replaced id after the pools moved theirs.
class SessionStateFollower {
 public:
  virtual ~SessionStateFollower() = default;
  virtual void bind(AppStore& store) = 0;
  virtual void prune(const std::set<std::uint32_t>& live) = 0;
  virtual void remap_session_id(std::uint32_t from, std::uint32_t to) = 0;
};

class WorkspaceUIState {
 public:
  explicit WorkspaceUIState(std::shared_ptr<DeliveryQueue> main_queue);
  ~WorkspaceUIState();
  WorkspaceUIState(const WorkspaceUIState&) = delete;
  WorkspaceUIState& operator=(const WorkspaceUIState&) = delete;

  // ---- published state, in the order of the original design --------------------------------------
  Published<bool> is_sidebar_visible{true};
  Published<bool> is_quick_switcher_presented{false};
  Published<std::uint64_t> quick_switcher_focus_request_id{0};
  Published<bool> is_compose_bar_presented{false};
  Published<bool> is_quick_commands_bar_visible{true};
  Published<std::optional<HostEditorMode>> host_editor_target;
  Published<std::optional<std::uint32_t>> external_host_editor_session_id;
  Published<std::optional<RdpPasswordPromptTarget>> rdp_password_prompt_target;
  Published<bool> is_import_ssh_config_presented{false};
  Published<bool> is_app_settings_presented{false};
  Published<AppSettingsTab> selected_settings_tab{AppSettingsTab::General};
  Published<bool> is_mcp_settings_presented{false};
  Published<bool> is_sync_settings_presented{false};
  Published<bool> is_external_launch_settings_presented{false};
  Published<bool> is_brisle_settings_presented{false};
  Published<bool> is_audit_log_presented{false};
  Published<bool> is_quick_command_manager_presented{false};
  Published<bool> is_highlight_sets_manager_presented{false};
  Published<bool> is_theme_drawer_presented{false};
  Published<bool> is_port_forward_drawer_presented{false};
  Published<std::optional<std::string>> port_forward_host_filter_id;
  Published<std::optional<CustomThemeEditorTarget>> custom_theme_editor_target;
  Published<std::optional<std::uint32_t>> active_theme_editor_session_id;
  Published<std::optional<std::string>> active_highlight_set_id;
  Published<int> local_modal_sheet_count{0};

  // After any published field above changed.
  Signal<> changed;

  // ---- owned services -----------------------------------------------------------------------------
  ToastPresenter& toast_presenter() noexcept { return toasts_; }
  MainWindowPresenter& main_window_presenter() noexcept { return presenter_; }
  const std::shared_ptr<DeliveryQueue>& main_queue() const noexcept { return queue_; }

  // The window layer's focus moves; none: nothing moves.
  void set_focus(std::shared_ptr<WorkspaceFocus> focus) { focus_ = std::move(focus); }
  // Pools the state prunes, remaps and colours; registered by the window layer, which keeps them
  // alive while registered.
  void register_pool(SessionViewPool* pool);
  void unregister_pool(SessionViewPool* pool);
  // Session state the state keeps in step, registered by its owner, which keeps it alive while
  // registered; bound at once when the state is bound already.
  void follow_sessions(SessionStateFollower* follower);
  void unfollow_sessions(SessionStateFollower* follower);

  // ---- binding ------------------------------------------------------------------------------------

  // Subscribes to the store (approvals, highlight sets, sessions, tabs), binds the followers and
  // takes over the store's session-id remaps. Again with the same store it does nothing; with another it replaces every
  // subscription. Each subscription's handler runs right after binding and then after each
  // change that matters, later on the main queue, reading the store as it is then.
  void bind(AppStore& store);
  // Keeps the active highlight set across runs: the id stored in `defaults` becomes the active one
  // now (each resolution then keeps it while it names a set, and falls back as always when it
  // does not), and every later change of the active id is written there.
  static constexpr std::string_view kActiveHighlightSetKey = "quarrin.highlight_sets.active_id";
  void keep_active_highlight_set_in(std::shared_ptr<SettingsStore> defaults);
  // Told after the pending approvals changed (the approval panel; later issue).
  std::function<void(AppStore&)> on_approvals_changed;

  // Chooses the active highlight set and colours every terminal with its rules: the active one
  // when it still exists; with no sets, no rules (the stale id kept); else the first default set,
  // else the first set.
  void sync_default_highlight_set(const std::vector<HighlightSetItem>& sets);

  // ---- modal state --------------------------------------------------------------------------------

  // A sheet flag or target is set, or a view shows a sheet of its own. The quick switcher, the
  // bars, the sidebar and the drawers do not count.
  bool is_any_modal_sheet_presented() const;
  // Closes every sheet the rule above counts, except those views present themselves.
  void dismiss_all_modal_sheets();
  // A view that shows a sheet of its own counts it while it is shown; never below 0.
  void raise_local_modal_sheet_count();
  void lower_local_modal_sheet_count();

  // ---- the settings ---------------------------------------------------------------------------------
  // The settings as a window of their own, set by the window layer: showing it (raised when it is
  // open already) and whether it is shown. Without them the settings are always the main window's
  // sheet.
  std::function<void()> show_settings_window;
  std::function<bool()> is_settings_window_shown;
  // Opens the settings on `tab`: in their own window when it is shown already or when no main
  // window is shown, else as the main window's sheet once the main window came forward (from the
  // tray's popover when `from_popover`). `then` runs once they are up.
  void present_settings(AppSettingsTab tab, bool from_popover, std::function<void()> then = {});

  // ---- setters with side effects --------------------------------------------------------------------
  // Each assigns its flag last and only when the value changes.
  void set_theme_drawer_presented(bool presented);
  void set_port_forward_drawer_presented(bool presented, std::optional<std::string> host_id);
  void set_quick_switcher_presented(bool presented);
  void set_compose_bar_presented(bool presented);

  // The store replaced a session id (called by the store before it rewrites its tabs).
  void handle_session_id_remap(std::uint32_t from, std::uint32_t to);

 private:
  void on_sessions_changed();
  void on_panes_changed();
  void clean_up_targets(const std::set<std::uint32_t>& live);
  void defer(std::function<void()> fn);

  std::shared_ptr<DeliveryQueue> queue_;
  ToastPresenter toasts_;
  MainWindowPresenter presenter_;
  std::shared_ptr<WorkspaceFocus> focus_;
  std::vector<SessionViewPool*> pools_;
  std::vector<SessionStateFollower*> followers_;

  AppStore* bound_store_ = nullptr;
  std::vector<Subscription> store_subscriptions_;
  std::vector<Subscription> own_subscriptions_;
  std::shared_ptr<SettingsStore> highlight_defaults_;
  Subscription highlight_id_subscription_;
  std::optional<std::set<std::uint32_t>> last_session_set_;
  std::optional<std::set<std::uint32_t>> last_pane_set_;
  std::optional<std::vector<HighlightSetItem>> last_highlight_sets_;
  std::optional<CustomThemeEditorTarget> last_theme_target_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
