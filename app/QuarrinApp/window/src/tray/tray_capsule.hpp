/*
 * Draws a short text centred on a pill-shaped background and sizes itself to fit that text. Text,
 * colours and padding are fixed at construction, so the size hint and the painting work from the
 * same values.
 */
#pragma once
#include "tray_popover_support.hpp"

namespace quarrin::app::tray_view {

// A text on a capsule: tags, counts, badges, the version.
class Capsule : public QWidget {
 public:
  Capsule(const QString& text, const QFont& font, const QColor& fg, const QColor& fill, QWidget* parent,
          double pad_x = 5, double pad_y = 1.5, const QColor& border = QColor(), double border_width = 0)
      : QWidget(parent),
        text_(text),
        fg_(fg),
        fill_(fill),
        border_(border),
        border_width_(border_width),
        pad_x_(pad_x),
        pad_y_(pad_y) {
    // Set on the widget so that sizeHint() measures with the font the painter starts with.
    setFont(font);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Mouse events pass through to the widget underneath, so a capsule does not block clicks on
    // its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize sizeHint() const override {
    // Rounded up so the text is not clipped: an advance of 20.3 with padding 5 gives 30.3, hence
    // 31.
    const QFontMetricsF m(font());
    return {static_cast<int>(std::ceil(m.horizontalAdvance(text_) + 2 * pad_x_)),
            static_cast<int>(std::ceil(m.height() + 2 * pad_y_))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    // A radius of half the height makes the ends semicircles.
    rounded(p, r, r.height() / 2, fill_, border_, border_width_);
    p.setPen(fg_);
    p.drawText(r, Qt::AlignCenter, text_);
  }

 private:
  QString text_;
  QColor fg_, fill_, border_;
  double border_width_, pad_x_, pad_y_;
};

}  // namespace quarrin::app::tray_view
