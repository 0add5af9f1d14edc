/*
 * Ties the renderer's lifetime to whether the view can be seen, and offers key and mouse presses
 * to hooks before the base view gets them. Show, hide and reparent events reach
 * handle_visibility_transition(), which queues the renderer's setup or release on the main queue
 * and reports visibility changes. Queued jobs check the state again when they run, since it may
 * have changed meanwhile. After teardown_key_monitor() the renderer is neither configured nor
 * released from here.
 */
#include "quarrin/app/widgets/tovan_terminal_view.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

namespace quarrin::app {

TovanTerminalView::TovanTerminalView(const QFont& font, TerminalViewOptions options,
                                     std::shared_ptr<DeliveryQueue> main_queue, QWidget* parent)
    : TerminalView(font, options, parent), main_queue_(main_queue ? std::move(main_queue) : QtMainQueue::shared()) {}

TovanTerminalView::~TovanTerminalView() {
  configure_box_.cancel();
  release_box_.cancel();
}

void TovanTerminalView::set_on_return_key(std::function<bool()> hook) {
  if (torn_down_) return;
  on_return_key_ = std::move(hook);
}

bool TovanTerminalView::is_effectively_visible() const { return isVisible() && window() && window()->isVisible(); }

bool TovanTerminalView::event(QEvent* e) {
  const bool handled = TerminalView::event(e);
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
      if (torn_down_) {
        configure_box_.cancel();
        release_box_.cancel();
      } else {
        if (e->type() == QEvent::Hide) configure_box_.cancel();
        handle_visibility_transition();
      }
      break;
    default: break;
  }
  return handled;
}

void TovanTerminalView::handle_visibility_transition() {
  if (is_effectively_visible()) {
    release_box_.cancel();
    if (!torn_down_ && !did_configure_renderer_) {
      // The job may run after the widget is destroyed; the QPointer is then null.
      QPointer<TovanTerminalView> self(this);
      configure_box_.schedule_async(*main_queue_, [self] {
        if (self && !self->torn_down_ && self->is_effectively_visible()) self->configure_renderer_if_needed();
      });
    }
    // Only changes are reported, and the value is stored before the hook runs, so a nested event
    // does not report it twice.
    if (last_reported_visibility_ != true) {
      last_reported_visibility_ = true;
      if (on_visibility_changed) on_visibility_changed(true);
    }
    return;
  }
  configure_box_.cancel();
  if (last_reported_visibility_ != false) {
    last_reported_visibility_ = false;
    if (on_visibility_changed) on_visibility_changed(false);
  }
  schedule_renderer_release();
}

void TovanTerminalView::configure_renderer_if_needed() {
  if (torn_down_ || did_configure_renderer_) return;
  did_configure_renderer_ = true;
  configure_renderer();
}

void TovanTerminalView::schedule_renderer_release(std::chrono::milliseconds delay) {
  // A release already pending keeps its deadline: hiding again does not postpone it.
  if (torn_down_ || !did_configure_renderer_ || release_box_.pending()) return;
  QPointer<TovanTerminalView> self(this);
  release_box_.schedule(delay, *main_queue_, [self] {
    if (!self || self->torn_down_ || self->is_effectively_visible()) return;
    self->release_box_.cancel();
    self->release_renderer();
    self->did_configure_renderer_ = false;  // the next showing configures again
  });
}

void TovanTerminalView::release_renderer_now() {
  // Skips the delay, but a visible view keeps its renderer.
  if (torn_down_ || is_effectively_visible()) return;
  release_box_.cancel();
  release_renderer();
  did_configure_renderer_ = false;
}

void TovanTerminalView::teardown_key_monitor() {
  torn_down_ = true;
  // Dropping the hooks also frees what they captured; set_on_return_key() refuses new ones from
  // here on.
  on_return_key_ = nullptr;
  on_visibility_changed = nullptr;
  configure_box_.cancel();
  release_box_.cancel();
}

void TovanTerminalView::keyPressEvent(QKeyEvent* e) {
  const bool return_key = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  // Shift+Return still counts as plain. During input composition Return belongs to the marked
  // text, so the hook is not asked. A hook returning true consumes the key; false lets the
  // terminal have it.
  if (return_key && plain && !has_marked_text() && on_return_key_ && on_return_key_()) return;
  TerminalView::keyPressEvent(e);
}

void TovanTerminalView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton || e->button() == Qt::RightButton) {
    // Left and right presses both call the hook, but only the left one takes keyboard focus here.
    if (on_mouse_down_focus) on_mouse_down_focus();
    if (e->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
  }
  TerminalView::mousePressEvent(e);
}

}  // namespace quarrin::app
