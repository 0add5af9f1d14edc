/*
 * Paints a rounded panel over a shadow and stacks its content in a vertical layout inside the
 * padding.
 */
#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// A rounded card: fill, a hairline and a soft shadow.
class Card : public QWidget {
 public:
  Card(const PopoverTheme& theme, int padding, QWidget* parent) : QWidget(parent), theme_(theme) {
    auto* l = new QVBoxLayout(this);
    // The extra bottom pixel matches the row that paintEvent() leaves for the shadow.
    l->setContentsMargins(padding, padding, padding, padding + 1);
    l->setSpacing(0);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At height 100 the card covers 0 to 99 and the shadow, drawn first, 1 to 100, so it shows
    // along the bottom.
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, -1);
    rounded(p, r.translated(0, 1), 10, qc(theme_.card_shadow()));
    rounded(p, r, 10, qc(theme_.card_background()), qc(theme_.card_border()), 0.9);
  }

 private:
  PopoverTheme theme_;
};

}  // namespace quarrin::app::tray_view
