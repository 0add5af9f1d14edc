#include "quarrin/app/window/support/view_support.hpp"

#include <QMouseEvent>
#include <QWindow>

namespace quarrin::app {

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

void WindowDragArea::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton)
    if (QWindow* w = window()->windowHandle()) {
      w->startSystemMove();
      e->accept();
      return;
    }
  QWidget::mousePressEvent(e);
}

void WindowDragArea::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  QWidget* w = window();
  w->isMaximized() ? w->showNormal() : w->showMaximized();
}

}  // namespace quarrin::app
