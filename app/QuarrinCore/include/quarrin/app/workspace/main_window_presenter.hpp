#pragma once
// The one place that shows the main workspace window on request: a second launch of the program,
// the tray's "Open", menu commands, settings views and outside launches all come here. It finds
// the main window among the application's windows (window_policy.hpp), restores and raises it,
// or has a new one opened; it recovers a minimised main window when the application is
// activated with nothing to show; and it moves a window that lies off every screen back onto one.
//
// Raising a window races with the window manager (a popup's dismissal takes the focus back, a
// restore animates), so a request is followed by short retries on the main queue. Every request
// bumps a generation, and a retry acts only while its generation is current: a late retry of an
// old request never acts after a newer one. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/workspace/window_policy.hpp"

namespace quarrin::app {

// The application's windows as the presenter needs them. Implemented by the window layer over
// the toolkit and the window manager; tests implement it with plain records.
class PresenterWindows {
 public:
  using Id = std::uint64_t;  // opaque, stable for a window's life

  struct Window {
    Id id = 0;
    WindowSnapshot snapshot{};  // its `id` field is ignored
  };

  virtual ~PresenterWindows() = default;
  // Every window of the application, in the toolkit's order.
  virtual std::vector<Window> windows() = 0;
  virtual bool exists(Id window) = 0;
  virtual bool is_application_active() = 0;
  virtual bool is_minimized(Id window) = 0;
  virtual bool is_visible(Id window) = 0;
  virtual bool is_active(Id window) = 0;
  virtual bool is_full_screen(Id window) = 0;
  // Makes the application the one the user works with (unhidden, in front).
  virtual void activate_application() = 0;
  virtual void restore_minimized(Id window) = 0;
  // Raises and activates; then makes sure it is raised even if activation was refused.
  virtual void activate_and_raise(Id window) = 0;
  virtual void raise(Id window) = 0;
  virtual void repaint(Id window) = 0;
  // Frames for the off-screen check: the window's, every screen's available area, and the
  // window's own screen (none when it is on none).
  virtual std::optional<ScreenRect> frame(Id window) = 0;
  virtual std::vector<ScreenRect> screen_frames() = 0;
  virtual std::optional<ScreenRect> screen_frame_of(Id window) = 0;
  virtual void set_frame(Id window, const ScreenRect& frame) = 0;
};

class MainWindowPresenter {
 public:
  using Id = PresenterWindows::Id;

  static constexpr std::chrono::milliseconds kPopoverGuard{120};
  static constexpr std::chrono::milliseconds kNewWindowRetry{40};
  static constexpr std::chrono::milliseconds kNewWindowRetryFromPopover{70};
  static constexpr std::chrono::milliseconds kFirstRetry{65};
  static constexpr std::chrono::milliseconds kSecondRetry{360};
  static constexpr std::chrono::milliseconds kActivationRecovery{80};

  explicit MainWindowPresenter(std::shared_ptr<DeliveryQueue> main_queue);
  ~MainWindowPresenter();
  MainWindowPresenter(const MainWindowPresenter&) = delete;
  MainWindowPresenter& operator=(const MainWindowPresenter&) = delete;

  void set_windows(std::shared_ptr<PresenterWindows> windows) { windows_ = std::move(windows); }

  // The window hosting the workspace; set by the window when it is shown, cleared when it closes.
  std::optional<Id> tracked_main_window;
  // Opens a new main window; the window layer sets it. Without it only the application is
  // activated.
  std::function<void()> on_open_main_window;
  // Popped-out RDP windows and the approval panel are never the main window. None: false.
  std::function<bool(Id)> is_external_window;
  std::function<bool(Id)> is_approval_panel;

  // Shows the main window, never choosing `excluding`; `after_activate` runs once the
  // application was activated (also when a new window had to be opened).
  void bring_main_window_to_front(std::optional<Id> excluding, bool from_popover,
                                  std::function<void()> after_activate = {});
  void bring_window_to_front(Id window, bool from_popover);
  // Whether the window bring_main_window_to_front would choose is on screen now (visible, not
  // minimised); false with no window system to ask.
  bool is_main_window_shown();
  // The program was launched again while it runs (what a dock icon's click is elsewhere).
  void handle_application_reopen();
  // The application became active (not for the first activation after launch).
  void handle_application_activated(bool from_tray_or_popup);
  // The tray's popover appeared; while one is shown, becoming active never recovers a window by
  // itself.
  void popover_did_appear();
  // It closed: the count of shown popovers goes down, never below zero.
  void popover_did_disappear();
  std::int64_t popover_appear_count() const noexcept { return popover_appear_count_; }
  void handle_window_gained_focus(Id window);
  void handle_window_will_close(Id window);
  void handle_window_restored(Id window);
  void handle_window_minimized(Id window);
  // Stops every retry and recovery (termination).
  void cancel_all();
  // Drops a pending activation recovery (the application lost the focus).
  void cancel_activation_recovery();

  // For tests and diagnostics.
  std::uint64_t restore_generation() const noexcept { return generation_; }
  std::size_t scheduled_retry_count() const noexcept { return scheduled_.size(); }
  bool activation_recovery_pending() const noexcept { return static_cast<bool>(recovery_); }
  std::optional<Id> pending_front_window() const noexcept { return pending_front_; }

 private:
  struct Capture {
    std::vector<WindowSnapshot> snapshots;
    std::vector<Id> ids;  // by snapshot id
    std::optional<int> tracked;
    std::set<int> excluded;
  };
  Capture capture(std::optional<Id> excluding);
  void perform_bring_to_front(Id window, std::uint64_t generation, bool from_popover);
  void front_step(Id window);
  void schedule_retry(std::chrono::milliseconds after, std::uint64_t generation, std::function<void()> action);
  void cancel_scheduled_retries();
  void ensure_on_screen(Id window);
  void set_guard(bool from_popover);
  bool inside_guard() const;

  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<PresenterWindows> windows_;
  std::int64_t popover_appear_count_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<Id> pending_front_;
  std::uint64_t guard_until_ns_ = 0;
  std::vector<std::shared_ptr<DeliveryQueue::Job>> scheduled_;
  std::shared_ptr<DeliveryQueue::Job> recovery_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
