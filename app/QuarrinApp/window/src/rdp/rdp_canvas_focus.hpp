#pragma once
// When an RDP pane's canvas takes the keyboard: the host rules of rdp_pane_rules.hpp carried out
// on Qt's focus. Each pane update hands in whether the pane is visible, focused (the active pane),
// allowed to auto-focus and connected; the host records what it saw and grants focus now, defers
// it while a sheet is attached or the window is not active (180 ms, at most 3 retries), arms a
// grant for when a pane not yet on screen is shown, and leaves a focused text field alone unless
// this pane newly asks for the keys. One pending step at a time, guarded by a generation: a
// step scheduled or cancelled later makes an earlier one do nothing. Main thread only.
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>

#include "quarrin/app/rdp/rdp_pane_rules.hpp"

class QWidget;

namespace quarrin::app {

class RdpCanvasView;

class RdpCanvasFocusHost : public QObject {
 public:
  static constexpr int kRetryDelayMs = 180;
  static constexpr int kRetries = 3;

  struct Inputs {
    std::uint32_t session_id = 0;
    bool visible = false, focused = false, allow_auto_focus = false, connected = false;
    bool all() const noexcept { return visible && focused && allow_auto_focus && connected; }
  };

  // `pane` is the widget whose showing counts as the canvas entering a window.
  explicit RdpCanvasFocusHost(QWidget* pane);
  ~RdpCanvasFocusHost() override;

  void update(RdpCanvasView* canvas, const Inputs& inputs);
  // The pane lets go of the canvas (or shows it elsewhere): nothing pending, nothing armed.
  void cancel();
  // Focus back to the canvas after an action of the pane (a control-bar button), one turn later,
  // when it is on screen, connected, unobstructed and its window is active without a sheet.
  void restore(RdpCanvasView* canvas, bool allowed);

  const rdp_pane::CanvasFocusRecord& record() const noexcept { return record_; }
  bool has_pending_step() const noexcept { return pending_; }
  bool is_armed() const noexcept { return armed_; }

  // A window-modal dialog of `window` is shown.
  static bool has_attached_sheet(const QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule(int delay_ms, std::function<void()> work);
  void cancel_pending();
  void record(bool visible, bool focused, bool allow, bool connected);
  void grant(bool respect_text_input);
  void defer();
  void immediate_step();
  void delayed_restore(int delay_ms, int retries);
  bool step_may_run() const;
  rdp_pane::FocusOwner focus_owner() const;
  bool canvas_has_focus() const;
  void focus_canvas();
  void fire_window_attach();

  QPointer<QWidget> pane_;
  QPointer<RdpCanvasView> canvas_;
  Inputs desired_;
  rdp_pane::CanvasFocusRecord record_;
  std::uint64_t generation_ = 0;
  bool pending_ = false;
  bool armed_ = false;
};

}  // namespace quarrin::app
