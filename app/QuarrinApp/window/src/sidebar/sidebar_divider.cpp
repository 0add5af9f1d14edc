/*
 * Turns hovering over and dragging the bar beside the sidebar into a cursor, a highlight and a new
 * width. A press notes where the pointer is, each move hands split_ a width counted from the
 * drag's start, and a release or a hide ends it. hovering_ and dragging_ together decide the
 * highlight, and the shared resize cursor is set and cleared under cursor_id_.
 */
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/sidebar/sidebar_split.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

SidebarDivider::SidebarDivider(SidebarSplit* split) : QWidget(split), split_(split) {
  setFixedWidth(SidebarSplit::kDividerWidth);
  setMouseTracking(true);
  setAccessibleName(QString::fromStdString(TL("Sidebar divider", "侧边栏分隔条")));
  relabel_on_language_change(
      this, [w = this] { w->setAccessibleName(QString::fromStdString(TL("Sidebar divider", "侧边栏分隔条"))); });
}

void SidebarDivider::enterEvent(QEnterEvent* e) {
  hovering_ = true;
  ResizeCursorManager::shared().set_active(cursor_id_, Qt::SplitHCursor);
  update();
  QWidget::enterEvent(e);
}

void SidebarDivider::leaveEvent(QEvent* e) {
  hovering_ = false;
  // The cursor stays while a drag goes on; the drag's end clears it.
  if (!dragging_) ResizeCursorManager::shared().clear(cursor_id_);
  update();
  QWidget::leaveEvent(e);
}

void SidebarDivider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  dragging_ = true;
  // A global position, since the divider moves with the width it changes and a local x would shift
  // under the pointer.
  press_x_ = e->globalPosition().x();
  update();
}

void SidebarDivider::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return QWidget::mouseMoveEvent(e);
  ResizeCursorManager::shared().set_active(cursor_id_, Qt::SplitHCursor);
  // Taken at the first move and kept for the whole drag, so steps do not add up: from width 240
  // and a press at 300, a pointer at 330 asks for 270, and back at 310 for 250.
  if (!drag_start_width_) drag_start_width_ = split_->sidebar_width();
  split_->drag_to_width(*drag_start_width_ + static_cast<int>(e->globalPosition().x() - press_x_));
}

void SidebarDivider::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  end_drag();
}

void SidebarDivider::end_drag() {
  // Cleared before the hover is worked out afresh from the real pointer position, as enter and
  // leave events need not have kept up with the pointer during the drag.
  dragging_ = false;
  drag_start_width_.reset();
  // Released away from the divider: the cursor before the drag comes back.
  hovering_ = rect().contains(mapFromGlobal(QCursor::pos()));
  if (!hovering_) ResizeCursorManager::shared().clear(cursor_id_);
  update();
}

// A hidden divider may get neither the leave nor the release, so all they would reset is reset
// here. With dragging_ left set, plain moves after the next show would resize the sidebar, as
// mouse tracking is on.
void SidebarDivider::hideEvent(QHideEvent* e) {
  // The sidebar was hidden or the window closed mid-hover or mid-drag.
  dragging_ = false;
  drag_start_width_.reset();
  hovering_ = false;
  ResizeCursorManager::shared().clear(cursor_id_);
  QWidget::hideEvent(e);
}

void SidebarDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), brand::kDeepNavyDark);
  // Rows count from zero, so the minus one puts this line on the last row of the top chrome.
  p.fillRect(QRect(0, SidebarSplit::kTopChromeHeight - 1, width(), 1), brand::with_alpha(brand::kSubtleBorder, 0.35));
  const bool lit = hovering_ || dragging_;
  const double line = lit ? 1.5 : 1.0;
  const QColor colour = lit ? brand::kLuminousCursor : brand::with_alpha(brand::kSubtleBorder, 0.6);
  p.fillRect(QRectF((width() - line) / 2.0, 0, line, height()), colour);
}

}  // namespace quarrin::app
