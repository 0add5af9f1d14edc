#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// The MCP switch: a 34 by 19 track with a 15-pixel knob, at 45 % while disabled.
class Switch : public QAbstractButton {
 public:
  Switch(bool on, const PopoverTheme& theme, QWidget* parent) : QAbstractButton(parent), theme_(theme) {
    setCheckable(true);
    setChecked(on);
    setFixedSize(34, 19);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    const QColor track = isChecked()      ? qc(theme_.accent())
                         : theme_.is_dark ? hexc("#93B4BE", 0.28)
                                          : hexc("#7A9096", 0.32);
    rounded(p, QRectF(rect()), height() / 2.0, track);
    const double x = isChecked() ? width() - 2 - 15 : 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 56));
    p.drawEllipse(QRectF(x, 3, 15, 15));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, 2, 15, 15));
  }
  // The owner decides the position from the daemon's answer; a click only asks.
  void nextCheckState() override {}

 private:
  PopoverTheme theme_;
};

}  // namespace quarrin::app::tray_view
