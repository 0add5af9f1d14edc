#pragma once
#include "quarrin/app/window/support/view_support.hpp"
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// One line cut to its width, at the end or in the middle.
class Elided : public QWidget {
 public:
  Elided(const QString& text, Qt::TextElideMode mode, double px, int weight, const QColor& colour, QWidget* parent,
         bool mono = false)
      : QWidget(parent), text_(text), mode_(mode) {
    setFont(font_px(px, weight, mono));
    set_colour(this, colour);
    setAccessibleName(text);
    setToolTip(plain_tooltip(text.toStdString()));  // host names and titles are shown as written
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return {24, fontMetrics().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, mode_, width()));
  }

 private:
  QString text_;
  Qt::TextElideMode mode_;
};

}  // namespace quarrin::app::tray_view
