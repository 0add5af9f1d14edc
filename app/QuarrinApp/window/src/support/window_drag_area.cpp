#include "quarrin/app/window/support/view_support.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QWindow>

namespace quarrin::app {

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

// The window manager's move starts only once the pointer is dragged with the button down. Started
// on the press, a click let go before the window manager took the pointer left its move running:
// the window then followed the pointer across the screen, and off it, until the next click.
void WindowDragArea::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    pressed_at_ = e->globalPosition().toPoint();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void WindowDragArea::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_at_ || !(e->buttons() & Qt::LeftButton)) {
    pressed_at_.reset();
    return QWidget::mouseMoveEvent(e);
  }
  if ((e->globalPosition().toPoint() - *pressed_at_).manhattanLength() < QApplication::startDragDistance()) return;
  pressed_at_.reset();
  if (QWindow* w = window()->windowHandle()) w->startSystemMove();
  e->accept();
}

void WindowDragArea::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_at_.reset();
  QWidget::mouseReleaseEvent(e);
}

void WindowDragArea::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  pressed_at_.reset();
  QWidget* w = window();
  w->isMaximized() ? w->showNormal() : w->showMaximized();
}

}  // namespace quarrin::app
