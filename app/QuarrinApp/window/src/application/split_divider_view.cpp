/*
 * Handles the bar between two split panes: mouse events become calls on the drag state its layout
 * holds, and painting reads that state back. A left press records the start, moves beyond a
 * minimum distance lay the split out again as they come, and the release commits the final ratio
 * through the layout. press_ marks a button held down and moved_ a real drag; both are cleared
 * when the drag ends or the widget is hidden.
 */
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/application/split_container.hpp"
#include "quarrin/app/support/language.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

SplitDivider::SplitDivider(DraggableSplitLayout* layout) : QWidget(layout), layout_(layout) {
  setMouseTracking(true);
  setAccessibleName(QString::fromStdString(TL("Split divider", "分屏分隔条")));
  relabel_on_language_change(
      this, [w = this] { w->setAccessibleName(QString::fromStdString(TL("Split divider", "分屏分隔条"))); });
}

// Global positions, because the divider itself moves during a drag and local ones would shift with
// it.
double SplitDivider::along(const QPointF& global) const {
  return layout_->axis() == SplitAxis::Horizontal ? global.x() : global.y();
}

void SplitDivider::enterEvent(QEnterEvent* e) {
  layout_->state().hover(true, layout_->tab_visible());
  update();
  QWidget::enterEvent(e);
}

void SplitDivider::leaveEvent(QEvent* e) {
  layout_->state().hover(false, layout_->tab_visible());
  update();
  QWidget::leaveEvent(e);
}

void SplitDivider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  press_ = along(e->globalPosition());
  moved_ = false;
}

void SplitDivider::mouseMoveEvent(QMouseEvent* e) {
  if (!press_) return QWidget::mouseMoveEvent(e);
  // Measured from the press, not from the previous event, so steps do not add up.
  const double t = along(e->globalPosition()) - *press_;
  // Under the minimum distance no drag has started.
  if (!moved_ && std::abs(t) < SplitDividerState::kMinimumDragDistance) return;
  // From here on the minimum distance no longer applies, so dragging back close to the start still
  // updates the ratio.
  moved_ = true;
  layout_->state().drag_changed(t, layout_->total_length(), layout_->model_ratio(), layout_->tab_visible());
  layout_->relayout();
  update();
}

void SplitDivider::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !press_) return QWidget::mouseReleaseEvent(e);
  const double t = along(e->globalPosition()) - *press_;
  // Cleared before the early return, so a plain click leaves no press behind and commits nothing.
  press_.reset();
  if (!moved_) return;
  moved_ = false;
  auto& state = layout_->state();
  const double ratio = state.drag_ended(t, layout_->total_length(), layout_->model_ratio(), layout_->tab_visible());
  (void)state.drag_flag_fell(layout_->tab_visible());  // nothing left to commit after an end
  layout_->commit(ratio);
  update();
}

void SplitDivider::hideEvent(QHideEvent* e) {
  // A drag cut short by the tab going away commits nothing.
  press_.reset();
  moved_ = false;
  layout_->state().disappeared();
  QWidget::hideEvent(e);
}

void SplitDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), brand::kDeepNavyDark);
  const auto& state = layout_->state();
  const QColor line = state.is_hovering() || state.is_dragging() ? brand::kLuminousCursor : brand::kSubtleBorder;
  // A horizontal axis sets the panes side by side, so the line stands upright; in a divider 7 wide
  // it starts at (7 - 1.5) / 2 = 2.75.
  if (layout_->axis() == SplitAxis::Horizontal)
    p.fillRect(QRectF((width() - 1.5) / 2, 0, 1.5, height()), line);
  else
    p.fillRect(QRectF(0, (height() - 1.5) / 2, width(), 1.5), line);
}

}  // namespace quarrin::app
