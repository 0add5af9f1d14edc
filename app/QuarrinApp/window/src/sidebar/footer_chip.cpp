/*
 * Draws the sidebar footer's small rounded buttons in two kinds: one with the MCP label and a
 * running dot, the other with a list icon, the button's text and a count of alerts. sizeHint()
 * adds up the same parts and gaps that paintEvent() places from left to right, so the two have to
 * change together.
 */
#include "quarrin/app/window/sidebar/footer_chip.hpp"

#include <QPainter>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

FooterChip::FooterChip(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setFixedHeight(22);
  setCursor(Qt::PointingHandCursor);
  // The MCP chip takes the spare width, which is why its dot is placed from the right edge.
  setSizePolicy(kind == Kind::Mcp ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void FooterChip::set_state(bool mcp_running, std::int64_t alerts) {
  running_ = mcp_running;
  alerts_ = alerts;
  // The number of alerts changes the width, so the layout has to ask sizeHint() again; update()
  // alone would only repaint.
  updateGeometry();
  update();
}

QSize FooterChip::sizeHint() const {
  const QFontMetrics label(font_px(10.5, QFont::Medium));
  if (kind_ == Kind::Mcp) return {7 + 10 + 4 + label.horizontalAdvance(QStringLiteral("MCP")) + 4 + 6 + 7, 22};
  // A label 30 wide gives 58; alerts with a number 6 wide add 4 + 6 + 8, making 76.
  int w = 7 + 10 + 4 + label.horizontalAdvance(text()) + 7;
  if (alerts_ > 0) w += 4 + QFontMetrics(font_px(8.5, QFont::Bold)).horizontalAdvance(QString::number(alerts_)) + 8;
  return {w, 22};
}

void FooterChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(brand::with_alpha(brand::kDeepNavy, 0.85));
  p.drawRoundedRect(QRectF(rect()), 6, 6);
  int x = 7;
  const int h = height();
  if (kind_ == Kind::Mcp) {
    p.setFont(font_px(10));
    p.setPen(running_ ? brand::kLuminousCursor : brand::kMutedText);
    p.drawText(QRect(x, 0, 10, h), Qt::AlignCenter, QStringLiteral("\u2726"));
    x += 14;
    p.setFont(font_px(10.5, QFont::Medium));
    p.setPen(brand::kFrostText);
    p.drawText(QRect(x, 0, width() - x, h), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("MCP"));
    p.setPen(Qt::NoPen);
    p.setBrush(running_ ? brand::kLuminousCursor : brand::with_alpha(QColor(0x8E, 0x8E, 0x93), 0.6));
    // The dot ends 7 pixels before the right edge; at a height of 22 it spans 8.25 to 13.75.
    p.drawEllipse(QRectF(width() - 7 - 5.5, h / 2.0 - 2.75, 5.5, 5.5));
    return;
  }
  brand::icon("list", brand::kFrostText).paint(&p, QRect(x, h / 2 - 5, 10, 10));
  x += 14;
  p.setFont(font_px(10.5, QFont::Medium));
  p.setPen(brand::kFrostText);
  const int lw = QFontMetrics(p.font()).horizontalAdvance(text());
  p.drawText(QRect(x, 0, lw, h), Qt::AlignVCenter, text());
  x += lw + 4;
  if (alerts_ > 0) {
    const QString n = QString::number(alerts_);
    p.setFont(font_px(8.5, QFont::Bold));
    const QRectF pill(x, h / 2.0 - 6, QFontMetrics(p.font()).horizontalAdvance(n) + 8, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(brand::kProdCrimson);
    p.drawRoundedRect(pill, 6, 6);
    p.setPen(Qt::white);
    p.drawText(pill, Qt::AlignCenter, n);
  }
}

}  // namespace quarrin::app
