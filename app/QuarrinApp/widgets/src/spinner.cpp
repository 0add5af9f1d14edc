/*
 * Draws a turning three-quarter arc; a timer advances the angle and requests the repaint.
 */
#include "quarrin/app/widgets/spinner.hpp"

#include <QPainter>

namespace quarrin::app {

Spinner::Spinner(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  setFixedSize(14, 14);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
  timer_.start();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour_, 2));
  // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the negated angle turns
  // clockwise.
  p.drawArc(rect().adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
}

}  // namespace quarrin::app
