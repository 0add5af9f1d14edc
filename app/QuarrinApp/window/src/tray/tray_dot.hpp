#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// The status dot: a 6-pixel disc centred in 10, with a soft 10-pixel halo when glowing; or the
// idle ring.
class Dot : public QWidget {
 public:
  Dot(const QColor& colour, bool glowing, bool ring, QWidget* parent)
      : QWidget(parent), colour_(colour), glowing_(glowing), ring_(ring) {
    setFixedSize(10, 10);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(5, 5);
    p.setPen(Qt::NoPen);
    if (ring_) {
      p.setPen(QPen(colour_, 1.25));
      p.drawEllipse(c, 3 - 0.625, 3 - 0.625);
      return;
    }
    if (glowing_) {
      QColor halo = colour_;
      halo.setAlphaF(halo.alphaF() * 0.26f);
      p.setBrush(halo);
      p.drawEllipse(c, 5, 5);
    }
    p.setBrush(colour_);
    p.drawEllipse(c, 3, 3);
  }

 private:
  QColor colour_;
  bool glowing_, ring_;
};

}  // namespace quarrin::app::tray_view
