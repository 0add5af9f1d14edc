#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// The hero banner's ground: the gradient, the glow from its top-trailing corner and the line
// under it.
class Hero : public QWidget {
 public:
  Hero(const PopoverTheme& theme, QWidget* parent) : QWidget(parent), theme_(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(rect().topLeft(), rect().bottomRight());
    g.setColorAt(0, qc(theme_.hero_gradient_start()));
    g.setColorAt(1, qc(theme_.hero_gradient_end()));
    p.fillRect(rect(), g);
    QRadialGradient glow(QPointF(width(), 0), 170);
    QColor a = qc(theme_.accent());
    a.setAlphaF(theme_.is_dark ? 0.14f : 0.10f);
    glow.setColorAt(8.0 / 170, a);
    a.setAlphaF(0);
    glow.setColorAt(1, a);
    p.fillRect(rect(), glow);
    p.fillRect(QRect(0, height() - 1, width(), 1), qc(theme_.card_border()));
  }

 private:
  PopoverTheme theme_;
};

}  // namespace quarrin::app::tray_view
