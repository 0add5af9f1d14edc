#include "quarrin/app/window/switcher/quick_switcher_button.hpp"

#include <QPainter>

#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

QuickSwitcherButton::QuickSwitcherButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("quickSwitcherButton"));
  setText(q(sidebar::quick_switcher_key()));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);  // a click leaves the keys with the terminal
}

QSize QuickSwitcherButton::sizeHint() const {
  return {6 + 11 + 3 + QFontMetrics(font_px(10, QFont::Bold)).horizontalAdvance(text()) + 6, 20};
}

// Squeezed below its key's width (the narrowest sidebar with the retry button shown), the button
// shows its symbol alone rather than a cut key; the key stays in its tooltip.
QSize QuickSwitcherButton::minimumSizeHint() const { return {6 + 11 + 6, 20}; }

void QuickSwitcherButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
  p.setBrush(brand::kDeepNavy);
  p.setPen(QPen(brand::with_alpha(brand::kSeaGlassTeal, 0.45), 0.75));
  p.drawRoundedRect(box, 6, 6);
  if (width() < sizeHint().width()) {
    brand::icon("search", brand::kLuminousCursor).paint(&p, QRect(width() / 2 - 5, height() / 2 - 5, 10, 10));
    return;
  }
  brand::icon("search", brand::kLuminousCursor).paint(&p, QRect(6, height() / 2 - 5, 10, 10));
  p.setFont(font_px(10, QFont::Bold));
  p.setPen(brand::kLuminousCursor);
  p.drawText(QRect(20, 0, width() - 20 - 5, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace quarrin::app
