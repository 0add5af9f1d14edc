#pragma once
// RDP sessions popped out of their tab into windows of their own. One manager per run, owned by
// the workspace state: it keeps one binding per external window, publishes which sessions are
// detached (their tab's pane shows a placeholder), whose window is the active one and which are in
// full screen, and drives each window through its delegate: the close button never closes the
// window itself but embeds the session back on the next turn; a window in full screen first
// leaves full screen (showing a plain dark view) and closes once it has; a close asked for while
// the window still enters full screen turns it back out first. The session is never disconnected
// by any of this: its canvas moves into the window and back.
//
// The windows themselves are the window layer's (RdpExternalWindow, made by
// RdpExternalWindowPlatform); tests drive the manager over plain records. Deferred steps run on
// the main queue given. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/workspace/window_policy.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

class AppStore;
class WorkspaceUIState;
class ExternalWindowDelegate;

namespace rdp_external {
// The window's title: the tab's own title when it has one that is not blank, else the host's
// name, else the session's host name, else "Windows RDP".
std::string pop_out_title(const TerminalTab* tab, const HostItem* host, const SessionInfo* session);
// The content size asked for: the remote desktop's last size when at least 640 x 480 (for a
// native-resolution host divided by the screen's pixel ratio while that still is), else the
// host's configured size when at least 640 x 480, else 1280 x 800.
std::pair<double, double> pop_out_content_size(std::optional<std::pair<std::int64_t, std::int64_t>> remote_size,
                                               const HostItem* host, double backing_scale);
}  // namespace rdp_external

// One external window as the manager drives it.
class RdpExternalWindow {
 public:
  virtual ~RdpExternalWindow() = default;
  // The id the main-window presenter knows the window by.
  virtual std::uint64_t presenter_id() const = 0;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_identifier(const std::string& identifier) = 0;
  // Where the window reports its notifications; none: it reports nothing.
  virtual void set_delegate(std::weak_ptr<ExternalWindowDelegate> delegate) = 0;
  virtual bool is_active() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_full_screen() const = 0;
  virtual void toggle_full_screen() = 0;
  // Shown, raised and made the active window.
  virtual void show_and_activate() = 0;
  // Restored when minimised, raised, activated.
  virtual void bring_to_front() = 0;
  // Ends the sheets shown on the window (their own sheets first); returns how many it had.
  virtual int end_attached_sheets() = 0;
  virtual void clear_focus() = 0;
  // Gives every pooled canvas in the window back to the pool, hidden and no longer external.
  virtual void release_canvases() = 0;
  // A plain dark view in place of the pane (while the window leaves full screen to close).
  virtual void show_closing_content() = 0;
  virtual void clear_content() = 0;
  // The pane built again for another session id (after a remap).
  virtual void rebuild_content(std::uint32_t session_id) = 0;
  virtual void order_out() = 0;
  virtual void close() = 0;
};

struct RdpExternalWindowSpec {
  std::uint32_t session_id = 0;
  Uuid tab_id{};
  Uuid pane_id{};
  std::string title{};
  std::string identifier{};
  ScreenRect content_frame{};  // screen coordinates, y growing downwards
};

// The window layer's part.
class RdpExternalWindowPlatform {
 public:
  virtual ~RdpExternalWindowPlatform() = default;
  // A new window with the pane of the session as its content; not shown yet.
  virtual std::shared_ptr<RdpExternalWindow> make_window(const RdpExternalWindowSpec& spec) = 0;
  // The available area of the active window's screen, else the primary's, else the first's; none
  // without a screen.
  virtual std::optional<ScreenRect> preferred_screen_area() = 0;
  // Takes the session's pooled canvas out of its pane (the keyboard too) and marks it external.
  virtual void take_canvas_for_pop_out(std::uint32_t session_id) = 0;
  // The pixel ratio of the active window's screen, else the primary's; 2 without a screen.
  virtual double device_pixel_ratio() = 0;
  virtual void activate_application() = 0;
  // The built-in way to the main window when no hook is installed; false when none was found.
  virtual bool bring_main_window_to_front(const RdpExternalWindow* excluding) = 0;
};

// The window's notifications, turned into the manager's callbacks (a pure state machine).
class ExternalWindowDelegate : public std::enable_shared_from_this<ExternalWindowDelegate> {
 public:
  ExternalWindowDelegate(std::uint32_t session_id, std::shared_ptr<DeliveryQueue> queue);

  std::uint32_t session_id;
  std::function<void(std::uint32_t)> on_should_close;
  std::function<void(std::uint32_t, bool)> on_minimized_changed;
  std::function<void(std::uint32_t, bool)> on_key_status_changed;
  std::function<void(std::uint32_t, bool)> on_full_screen_changed;
  std::function<void(RdpExternalWindow&, bool activate_main)> on_complete_full_screen_close;
  bool pending_close_after_full_screen_exit = false;
  bool activate_main_after_exit = false;
  bool is_entering_full_screen = false;
  bool is_exiting_full_screen = false;
  bool is_handling_close = false;

  // The five callbacks and both pending flags cleared; the three state flags kept.
  void clear_all_callbacks();

  // Always false: the request is turned into on_should_close on the next turn, once.
  bool window_should_close();
  void window_minimized();
  void window_restored();
  void window_gained_focus();
  void window_lost_focus();
  void window_will_enter_full_screen();
  void window_entered_full_screen(const std::shared_ptr<RdpExternalWindow>& window);
  void window_failed_to_enter_full_screen(RdpExternalWindow& window);
  void window_will_exit_full_screen();
  void window_left_full_screen(RdpExternalWindow& window);
  void window_failed_to_exit_full_screen(RdpExternalWindow& window);
  void complete_pending_full_screen_close(RdpExternalWindow& window);

 private:
  std::shared_ptr<DeliveryQueue> queue_;
};

class RdpExternalWindowManager {
 public:
  static constexpr std::string_view kTitleSuffix = " — Quarrin RDP";
  static constexpr std::string_view kIdentifierPrefix = "quarrin.rdp.external.";

  explicit RdpExternalWindowManager(std::shared_ptr<DeliveryQueue> main_queue);
  ~RdpExternalWindowManager();
  RdpExternalWindowManager(const RdpExternalWindowManager&) = delete;
  RdpExternalWindowManager& operator=(const RdpExternalWindowManager&) = delete;

  void set_platform(std::shared_ptr<RdpExternalWindowPlatform> platform) { platform_ = std::move(platform); }
  // The store and workspace state the bindings use; either may be none.
  void bind(AppStore* store, WorkspaceUIState* ui) {
    store_ = store;
    ui_ = ui;
  }

  Published<std::set<std::uint32_t>> detached_session_ids;
  Published<std::optional<std::uint32_t>> key_external_session_id;
  Published<std::set<std::uint32_t>> full_screen_session_ids;

  // Installed by the workspace state (its main-window presenter) and the window opener.
  std::function<void()> on_open_main_window;
  std::function<void(const RdpExternalWindow* excluding)> on_bring_main_window_to_front;
  std::function<void(RdpExternalWindow&)> on_bring_window_to_front;
  std::function<void(RdpExternalWindow&)> on_window_restored;
  std::function<void(RdpExternalWindow&)> on_window_gained_focus;
  std::function<void(RdpExternalWindow&)> on_window_minimized;
  // Told when a session's canvas is visible again (its window came back from the taskbar).
  std::function<void(std::uint32_t)> on_canvas_visible;

  RdpExternalWindow* window(std::uint32_t session_id) const;
  // A bound window or one closing from full screen.
  bool is_external_window(std::uint64_t presenter_id) const;
  // The session whose binding holds this window (closing windows are not looked at).
  std::optional<std::uint32_t> session_id(std::uint64_t presenter_id) const;
  std::size_t window_count() const noexcept { return controllers_.size(); }
  std::size_t closing_full_screen_count() const noexcept { return closing_full_screen_windows_.size(); }
  // The platform's, 2 without one.
  double device_pixel_ratio() const { return platform_ ? platform_->device_pixel_ratio() : 2.0; }

  void pop_out(std::uint32_t session_id, Uuid tab_id, Uuid pane_id, const std::string& title,
               std::optional<std::pair<double, double>> preferred_content_size);
  void activate(std::uint32_t session_id);
  void embed_back(std::uint32_t session_id, bool activate_main_window);
  void update_title(std::uint32_t session_id, const std::string& title);
  void close_for_session(std::uint32_t session_id);
  void remap_session_id(std::uint32_t from, std::uint32_t to);
  void prune(const std::set<std::uint32_t>& keeping);
  void close_all(bool immediate_for_termination);

  // The content rectangle of a new window (y growing downwards): at least 960 x 640 and at most
  // the area less 80, centred, each further open window 24 points right and down (the seventh
  // starts over), kept 20 points inside the area, rounded half away from zero. No area: 1440 x 900
  // at the origin; no preferred size (or a side not above 0): 1280 x 800.
  static ScreenRect compute_initial_window_frame(std::optional<ScreenRect> visible_area,
                                                 std::optional<std::pair<double, double>> preferred_content_size,
                                                 std::size_t open_windows);
  // Trimmed; "Windows RDP" when nothing is left.
  static std::string normalized_host_name(std::string_view title);
  static std::string window_identifier(std::uint32_t session_id);

 private:
  struct Binding {
    std::uint32_t session_id = 0;
    std::optional<std::string> host_id;
    Uuid tab_id{};
    Uuid pane_id{};
    std::string host_name;
    std::shared_ptr<RdpExternalWindow> window;
    std::shared_ptr<ExternalWindowDelegate> delegate;
  };
  struct ClosingEntry {
    std::shared_ptr<RdpExternalWindow> window;
    std::shared_ptr<ExternalWindowDelegate> delegate;
  };

  void install_callbacks(ExternalWindowDelegate& delegate);
  void activate_main_quarrin_window(const RdpExternalWindow* excluding);
  void teardown_binding(Binding binding, bool activate_main_window, bool clear_pending_prompts,
                        bool immediate_for_termination, std::function<void()> before_activate_main_window);
  void erase_id(Published<std::set<std::uint32_t>>& set, std::uint32_t id);
  void clear_key_if(std::uint32_t id);

  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<RdpExternalWindowPlatform> platform_;
  AppStore* store_ = nullptr;
  WorkspaceUIState* ui_ = nullptr;
  std::map<std::uint32_t, Binding> controllers_;
  std::vector<ClosingEntry> closing_full_screen_windows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
