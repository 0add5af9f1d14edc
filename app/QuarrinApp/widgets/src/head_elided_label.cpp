#include "quarrin/app/widgets/head_elided_label.hpp"

#include <QPainter>

namespace quarrin::app {

HeadElidedLabel::HeadElidedLabel(int px, const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  QFont f(QStringLiteral("DejaVu Sans Mono"));
  f.setPixelSize(px);
  setFont(f);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void HeadElidedLabel::set_text(const QString& t) {
  if (t == text_) return;
  text_ = t;
  setAccessibleName(t);
  updateGeometry();
  update();
}

namespace {
// The font's line height leaves no room under its descent, where small monospace sizes draw the
// underscore: without two more pixels on each side "a_b" reads as "a b".
int line_height(const QFontMetrics& m) { return m.height() + 4; }
}  // namespace

QSize HeadElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), line_height(fontMetrics())}; }

QSize HeadElidedLabel::minimumSizeHint() const { return {30, line_height(fontMetrics())}; }

void HeadElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_);
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideLeft, width()));
}

}  // namespace quarrin::app
