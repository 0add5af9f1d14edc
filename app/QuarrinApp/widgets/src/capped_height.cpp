/*
 * A layout that sizes itself to its first item, with the height passed through a capping rule. The
 * size queries all end in fit(), which lets the rule call wanted() to measure that item, either at
 * a given width or freely. Further items are stored and owned, but neither measured nor placed.
 */
#include "quarrin/app/widgets/capped_height.hpp"

#include <QScrollArea>
#include <QWidget>
#include <cmath>

#include "quarrin/app/brand/formatters.hpp"

namespace quarrin::app {

namespace {

// The height a child wants at a width: a scroll area's content height (plus its frame), else the
// child's own height for that width or its size hint.
formatters::Size wanted(QLayoutItem* item, std::optional<double> width) {
  QWidget* w = item->widget();
  // A scroll area's own hint does not simply follow its content, so the content is measured
  // instead.
  if (auto* area = qobject_cast<QScrollArea*>(w); area && area->widget()) {
    QWidget* content = area->widget();
    const int frame = 2 * area->frameWidth();
    // The frame takes room on both sides: width 200 with a 1 pixel frame leaves 198 for the
    // content, and content 80 high then asks for 82.
    const int inner_width = width ? std::max(0, static_cast<int>(*width) - frame) : content->sizeHint().width();
    const int h = content->hasHeightForWidth() ? content->heightForWidth(inner_width) : content->sizeHint().height();
    return {width.value_or(content->sizeHint().width() + frame), static_cast<double>(h + frame)};
  }
  const QSize hint = item->sizeHint();
  const double h = width && item->hasHeightForWidth() ? item->heightForWidth(static_cast<int>(*width)) : hint.height();
  return {width.value_or(hint.width()), h};
}

}  // namespace

CappedHeightLayout::CappedHeightLayout(double max_height, QWidget* parent) : QLayout(parent), max_height_(max_height) {
  setContentsMargins(0, 0, 0, 0);
}

CappedHeightLayout::~CappedHeightLayout() {
  // QLayout leaves its items to the subclass, so they are deleted here.
  for (QLayoutItem* item : items_) delete item;
}

void CappedHeightLayout::set_max_height(double max_height) {
  max_height_ = max_height;
  invalidate();
}

void CappedHeightLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* CappedHeightLayout::itemAt(int index) const {
  // Qt walks a layout by index until it gets null, so an index out of range must return null.
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

// Ownership passes to the caller; the destructor no longer sees the item.
QLayoutItem* CappedHeightLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

QSize CappedHeightLayout::fit(std::optional<int> width) const {
  const formatters::CappedHeight rule{max_height_};
  formatters::CappedHeight::Measure measure;
  if (!items_.empty()) {
    QLayoutItem* first = items_.front();
    measure = [first](std::optional<double> w, double) { return wanted(first, w); };
  }
  const auto size = rule.size_that_fits(width ? std::optional<double>(*width) : std::nullopt, std::nullopt, measure);
  // Rounded up so that a fraction of a pixel does not cut the content.
  return {static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height))};
}

QSize CappedHeightLayout::sizeHint() const { return fit(std::nullopt); }

// The width may shrink to nothing, but the height measured without a width is kept as the minimum.
QSize CappedHeightLayout::minimumSize() const { return {0, fit(std::nullopt).height()}; }

int CappedHeightLayout::heightForWidth(int width) const { return fit(width).height(); }

void CappedHeightLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  if (!items_.empty())
    items_.front()->setGeometry(QRect(rect.topLeft(), QSize(std::max(0, rect.width()), std::max(0, rect.height()))));
}

}  // namespace quarrin::app
