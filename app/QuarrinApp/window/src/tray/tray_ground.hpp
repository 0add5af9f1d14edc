/*
 * Paints a rounded, 1-pixel-bordered ground behind a banner's children; both colours are fixed at
 * construction, so a change of theme needs a new widget.
 */
#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// A banner's rounded ground, filled and stroked.
class Ground : public QWidget {
 public:
  Ground(const QColor& fill, const QColor& stroke, QWidget* parent) : QWidget(parent), fill_(fill), stroke_(stroke) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    rounded(p, QRectF(rect()), 10, fill_, stroke_, 1);
  }

 private:
  QColor fill_, stroke_;
};

}  // namespace quarrin::app::tray_view
