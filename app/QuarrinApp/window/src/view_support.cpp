#include "quarrin/app/window/view_support.hpp"

#include <QMouseEvent>
#include <QWindow>

namespace quarrin::app {

Refresher::Refresher(QObject* owner, std::function<void()> refresh) : timer_(owner) {
  timer_.setSingleShot(true);
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, owner, std::move(refresh));
}

void Refresher::request() {
  if (!timer_.isActive()) timer_.start();
}

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
}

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
