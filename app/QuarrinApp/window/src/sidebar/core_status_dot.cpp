/*
 * Paints a small round dot in one colour; set_colour() stores the colour and schedules the repaint
 * in which paintEvent() uses it.
 */
#include "core_status_dot.hpp"

#include <QPainter>

namespace quarrin::app::sidebar_detail {

CoreStatusDot::CoreStatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

void CoreStatusDot::set_colour(const QColor& c) {
  colour_ = c;
  update();
}

void CoreStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(rect());
}

}  // namespace quarrin::app::sidebar_detail
