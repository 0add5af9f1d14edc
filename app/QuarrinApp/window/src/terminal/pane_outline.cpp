#include "pane_outline.hpp"

#include <QPainter>

#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app::pane_detail {

Outline::Outline(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void Outline::paintEvent(QPaintEvent*) {
  if (!lit) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(brand::with_alpha(brand::kLuminousCursor, 0.65), 1.5));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 2, 2);
}

}  // namespace quarrin::app::pane_detail
