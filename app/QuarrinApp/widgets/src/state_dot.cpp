/*
 * Paints a status dot: a solid disc over a fainter halo in the same colour.
 */
#include "quarrin/app/widgets/state_dot.hpp"

#include <QPainter>

namespace quarrin::app {

StateDot::StateDot(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(11, 11); }

void StateDot::set_colour(const QColor& colour) {
  colour_ = colour;
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ring = colour_;
  // Scales the colour's own alpha: 1.0 gives 0.25, and 0.5 gives 0.125.
  ring.setAlphaF(static_cast<float>(colour_.alphaF() * 0.25));
  p.setPen(Qt::NoPen);
  p.setBrush(ring);
  p.drawEllipse(rect());
  p.setBrush(colour_);
  p.drawEllipse(QRectF(2, 2, 7, 7));
}

}  // namespace quarrin::app
