#include "quarrin/app/widgets/middle_elided_label.hpp"

#include <QFontMetricsF>
#include <QResizeEvent>
#include <QTextBoundaryFinder>
#include <cmath>
#include <vector>

namespace quarrin::app {

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

void MiddleElidedLabel::set_full_text(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setAccessibleName(text);
  updateGeometry();
  show_for_width();
}

namespace {
// A text's width rounded up: the ellipsis is drawn for any width short of the text's own, also
// by a fraction of a pixel.
int text_width(const QFont& font, const QString& text) {
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

// The offsets the text may be cut at, 0 and its length among them: its grapheme cluster
// boundaries, as Qt finds them by Unicode's rules. A QString is UTF-16, and what is drawn as one
// character may take several units (a surrogate pair for an emoji or a rare CJK ideograph, a base
// letter and its combining accents): cut by units alone, half of it would be drawn.
std::vector<int> cut_places(const QString& text) {
  std::vector<int> cuts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (int at = 0; at >= 0 && at <= text.size(); at = finder.toNextBoundary()) cuts.push_back(at);
  return cuts;
}
}  // namespace

QString MiddleElidedLabel::least() const {
  const std::vector<int> cuts = cut_places(full_);
  if (cuts.size() <= 3) return full_;  // two clusters or fewer
  return full_.left(cuts[1]) + QChar(0x2026) + full_.mid(cuts[cuts.size() - 2]);
}

QSize MiddleElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {text_width(font(), full_) + m.left() + m.right(), QLabel::sizeHint().height()};
}

QSize MiddleElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {text_width(font(), least()) + m.left() + m.right(), QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  show_for_width();
}

void MiddleElidedLabel::show_for_width() {
  const int room = contentsRect().width();
  const QString shown = room >= text_width(font(), full_) ? full_ : elided(room);
  if (text() != shown) setText(shown);
}

QString MiddleElidedLabel::elided(int room) const {
  // As many whole clusters of each end as fit beside the ellipsis, taken in turn from the front and
  // the back (Qt's own middle elision leaves room unused).
  const std::vector<int> cuts = cut_places(full_);
  const std::size_t n = cuts.size() - 1;  // clusters
  if (n <= 2) return full_;
  std::size_t front = 1, back = 1;
  const auto width_of = [&](std::size_t f, std::size_t b) {
    return text_width(font(), full_.left(cuts[f]) + QChar(0x2026) + full_.mid(cuts[n - b]));
  };
  for (bool grew = true; grew && front + back < n;) {
    grew = false;
    if (front + back < n && width_of(front + 1, back) <= room) ++front, grew = true;
    if (front + back < n && width_of(front, back + 1) <= room) ++back, grew = true;
  }
  return full_.left(cuts[front]) + QChar(0x2026) + full_.mid(cuts[n - back]);
}

}  // namespace quarrin::app
