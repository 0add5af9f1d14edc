#pragma once
// The application's terminal view: the emulator view (terminal_view.hpp) that reports when it
// becomes visible or hidden, keeps its renderer's resources while shown and gives them back 90 s
// after it is hidden, lets the pane take Return and keypad Enter, and reports clicks for focus.
//
// Main thread only. Its timed work runs on a DeliveryQueue (the Qt main thread, or a virtual clock
// in tests) through WorkItemBoxes, so a superseded or cancelled step does nothing.
#include <functional>
#include <memory>
#include <optional>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/widgets/main_queue.hpp"
#include "quarrin/app/widgets/terminal_view.hpp"

namespace quarrin::app {

class TovanTerminalView : public TerminalView {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kRendererReleaseDelay{90'000};

  TovanTerminalView(const QFont& font, TerminalViewOptions options = {},
                    std::shared_ptr<DeliveryQueue> main_queue = nullptr, QWidget* parent = nullptr);
  ~TovanTerminalView() override;

  // Every left or right mouse-down, before the view handles it.
  std::function<void()> on_mouse_down_focus;
  // Each change of effective visibility.
  std::function<void(bool)> on_visibility_changed;
  // Return or keypad Enter (Shift allowed; not Ctrl or Alt, not during an input-method
  // composition): true consumes the key.
  void set_on_return_key(std::function<bool()> hook);
  bool has_return_key_hook() const noexcept { return static_cast<bool>(on_return_key_); }

  bool is_effectively_visible() const;
  bool did_configure_renderer() const noexcept { return did_configure_renderer_; }
  bool is_torn_down() const noexcept { return torn_down_; }
  std::optional<bool> last_reported_visibility() const noexcept { return last_reported_visibility_; }

  // Schedules the renderer's release after `delay` unless the view is shown again.
  void schedule_renderer_release(std::chrono::milliseconds delay = kRendererReleaseDelay);
  // Gives the renderer back now (the pool's bound on warm renderers), unless shown.
  void release_renderer_now();
  // One way: no hooks, no pending work from here on.
  void teardown_key_monitor();

  DeliveryQueue& main_queue() const noexcept { return *main_queue_; }

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void handle_visibility_transition();
  void configure_renderer_if_needed();

  std::shared_ptr<DeliveryQueue> main_queue_;
  std::function<bool()> on_return_key_;
  bool did_configure_renderer_ = false;
  std::optional<bool> last_reported_visibility_;
  bool torn_down_ = false;
  WorkItemBox configure_box_;
  WorkItemBox release_box_;
};

}  // namespace quarrin::app
