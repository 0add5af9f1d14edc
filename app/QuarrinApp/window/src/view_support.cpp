#include "quarrin/app/window/view_support.hpp"

#include <QMouseEvent>
#include <QPainter>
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

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
QSize ElidedLabel::minimumSizeHint() const { return {40, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, width()));
}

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
