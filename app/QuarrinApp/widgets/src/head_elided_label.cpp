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

QSize HeadElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }

QSize HeadElidedLabel::minimumSizeHint() const { return {30, fontMetrics().height()}; }

void HeadElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_);
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideLeft, width()));
}

}  // namespace quarrin::app
