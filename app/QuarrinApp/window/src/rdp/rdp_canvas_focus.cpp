/*
 * Decides when an RDP canvas takes the keyboard focus inside its window and carries the decision
 * out. Each update stores the wanted state, compares it with what was recorded before, and then
 * grants, defers, arms for a show event or only records. Granted steps and retries share one timer
 * slot with a counter, so a newer schedule or a cancel outdates the older one. Such a step tests
 * the stored state again when it runs, because much may have changed meanwhile. restore stands
 * apart and uses none of this state.
 */
#include "rdp_canvas_focus.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "terminal/pane_support.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"

namespace quarrin::app {

using rdp_pane::FocusDecision;
using rdp_pane::FocusOwner;

RdpCanvasFocusHost::RdpCanvasFocusHost(QWidget* pane) : QObject(pane), pane_(pane) {}

RdpCanvasFocusHost::~RdpCanvasFocusHost() { cancel(); }

bool RdpCanvasFocusHost::has_attached_sheet(const QWidget* window) {
  if (!window) return false;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(top);
    if (dialog && dialog->isVisible() && dialog->windowModality() != Qt::NonModal && dialog->parentWidget() &&
        dialog->parentWidget()->window() == window)
      return true;
  }
  return false;
}

// ---- the one pending step ----------------------------------------------------------------------

void RdpCanvasFocusHost::schedule(int delay_ms, std::function<void()> work) {
  // Each call takes a new number. If one step gets 1 and another is scheduled before it fires, the
  // counter is 2, so the first timer finds 1 != 2 and returns.
  const std::uint64_t mine = ++generation_;
  pending_ = true;
  QTimer::singleShot(delay_ms, this, [this, mine, work = std::move(work)] {
    // Scheduled or cancelled again since: not this step's turn any more.
    if (mine != generation_) return;
    // Cleared before the work runs, because the work may schedule the next retry and that must
    // leave pending_ true.
    pending_ = false;
    work();
  });
}

void RdpCanvasFocusHost::cancel_pending() {
  ++generation_;
  pending_ = false;
}

void RdpCanvasFocusHost::cancel() {
  cancel_pending();
  if (armed_ && pane_) pane_->removeEventFilter(this);
  armed_ = false;
}

// ---- what the window holds -----------------------------------------------------------------------

FocusOwner RdpCanvasFocusHost::focus_owner() const {
  // The window is asked, not the application: its focusWidget() is known even while the window is
  // inactive.
  QWidget* w = canvas_ ? canvas_->window() : nullptr;
  QWidget* f = w ? w->focusWidget() : nullptr;
  if (!f) return FocusOwner::None;
  return pane_detail::is_text_input(f) ? FocusOwner::TextInput : FocusOwner::Other;
}

bool RdpCanvasFocusHost::canvas_has_focus() const { return canvas_ && canvas_->window()->focusWidget() == canvas_; }

void RdpCanvasFocusHost::focus_canvas() {
  if (canvas_ && !canvas_has_focus()) canvas_->setFocus(Qt::OtherFocusReason);
}

void RdpCanvasFocusHost::record(bool visible, bool focused, bool allow, bool connected) {
  record_.was_visible = visible;
  record_.was_focused = focused;
  record_.was_allow_auto_focus = allow;
  record_.was_connected = connected;
}

// ---- updates ------------------------------------------------------------------------------------------

void RdpCanvasFocusHost::update(RdpCanvasView* canvas, const Inputs& in) {
  // A step scheduled for the old canvas must not act on the new one, as the steps read canvas_
  // when they run.
  if (canvas != canvas_) {
    cancel_pending();
    canvas_ = canvas;
  }
  desired_ = in;
  const bool has_window = pane_ && pane_->isVisible();
  if (!canvas || !in.visible) {
    if (armed_ && pane_) pane_->removeEventFilter(this);
    armed_ = false;
    cancel_pending();
    record(false, false, in.allow_auto_focus, in.connected);
    return;
  }
  // Not on screen yet: everything is recorded as false, and the show event is awaited only if all
  // four inputs hold (visible was tested above). The filter is added or removed just when armed_
  // changes.
  if (!has_window) {
    cancel_pending();
    record(false, false, false, false);
    const bool arm = in.focused && in.allow_auto_focus && in.connected;
    if (arm && !armed_ && pane_) pane_->installEventFilter(this);
    if (!arm && armed_ && pane_) pane_->removeEventFilter(this);
    armed_ = arm;
    return;
  }
  if (armed_ && pane_) pane_->removeEventFilter(this);
  armed_ = false;
  if (!in.all()) {
    cancel_pending();
    record(true, in.focused, in.allow_auto_focus, in.connected);
    return;
  }
  // The decision compares with the record of the previous update, so record_ may be written only
  // after it.
  switch (rdp_pane::decide_canvas_focus(record_, in.session_id, focus_owner(), has_attached_sheet(canvas->window()))) {
    case FocusDecision::RecordOnly: record(true, in.focused, in.allow_auto_focus, in.connected); break;
    case FocusDecision::Defer: defer(); break;
    case FocusDecision::Grant: grant(false); break;
    case FocusDecision::GrantRespectingTextInput: grant(true); break;
  }
}

void RdpCanvasFocusHost::defer() {
  const bool same = record_.last_focused_session_id == desired_.session_id;
  // Allow is recorded as false until the focus step gets its turn; delayed_restore sets it to true
  // then.
  record(true, desired_.focused, false, desired_.connected);
  // Repeated updates for the session last granted keep the running wait; restarting the 180 ms
  // each time could keep pushing the retry back.
  if (pending_ && same) return;
  delayed_restore(kRetryDelayMs, kRetries);
}

void RdpCanvasFocusHost::grant(bool respect_text_input) {
  cancel_pending();
  record(true, desired_.focused, true, true);
  record_.last_focused_session_id = desired_.session_id;
  if (canvas_has_focus()) return;
  if (canvas_->window()->isActiveWindow()) {
    // A focused text field keeps the keyboard.
    if (respect_text_input) return;
    schedule(0, [this] { immediate_step(); });
  } else {
    delayed_restore(kRetryDelayMs, kRetries);
  }
}

bool RdpCanvasFocusHost::step_may_run() const {
  // was_allow_auto_focus is not tested here, since defer records it as false for a step that is
  // still meant to run.
  return canvas_ && record_.was_visible && record_.was_focused && desired_.all() && canvas_->is_tab_visible() &&
         canvas_->isVisible();
}

void RdpCanvasFocusHost::immediate_step() {
  if (!step_may_run()) return;
  QWidget* window = canvas_->window();
  if (has_attached_sheet(window) || canvas_has_focus()) return;
  if (!window->isActiveWindow()) return delayed_restore(kRetryDelayMs, kRetries);
  if (focus_owner() != FocusOwner::TextInput) focus_canvas();
}

void RdpCanvasFocusHost::delayed_restore(int delay_ms, int retries) {
  // With 180 ms and 3 retries it looks at about 180, 360, 540 and 720 ms, ending early once the
  // window is active without a sheet or the step may no longer run.
  schedule(delay_ms, [this, delay_ms, retries] {
    if (!step_may_run()) return;
    QWidget* window = canvas_->window();
    if (!has_attached_sheet(window) && window->isActiveWindow()) {
      record_.was_allow_auto_focus = true;
      record_.last_focused_session_id = desired_.session_id;
      if (!canvas_has_focus() && focus_owner() != FocusOwner::TextInput) focus_canvas();
      return;
    }
    // About 0.72 s in all; then only a later update decides again.
    if (retries > 0) delayed_restore(delay_ms, retries - 1);
  });
}

// ---- the pane shown in its window -------------------------------------------------------------------

bool RdpCanvasFocusHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pane_ && event->type() == QEvent::Show && armed_) {
    // Once: the window has the pane now.
    pane_->removeEventFilter(this);
    armed_ = false;
    // The filter sees the event before the pane does, so the focus work waits one event-loop turn
    // until the show has been handled.
    QTimer::singleShot(0, this, [this] { fire_window_attach(); });
  }
  return QObject::eventFilter(watched, event);
}

void RdpCanvasFocusHost::fire_window_attach() {
  if (!canvas_ || !desired_.all()) return;
  if (has_attached_sheet(canvas_->window())) {
    record(true, true, false, true);
    if (!pending_) delayed_restore(kRetryDelayMs, kRetries);
    return;
  }
  record(true, true, true, true);
  record_.last_focused_session_id = desired_.session_id;
  if (!canvas_has_focus() && focus_owner() != FocusOwner::TextInput) schedule(0, [this] { immediate_step(); });
}

// ---- after the pane's own actions ----------------------------------------------------------------------

void RdpCanvasFocusHost::restore(RdpCanvasView* canvas, bool allowed) {
  if (!canvas || !allowed || !canvas->is_session_connected()) return;
  // The canvas may be deleted before the timer fires, so a weak pointer is captured and its state
  // is tested again then.
  QPointer<RdpCanvasView> weak(canvas);
  QTimer::singleShot(0, this, [weak] {
    if (!weak || !weak->is_tab_visible() || !weak->is_session_connected() || weak->is_overlay_obstructed()) return;
    QWidget* window = weak->window();
    if (!weak->isVisible() || !window->isActiveWindow() || has_attached_sheet(window)) return;
    if (window->focusWidget() != weak) weak->setFocus(Qt::OtherFocusReason);
  });
}

}  // namespace quarrin::app
