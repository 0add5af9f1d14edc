/*
 * Draws a unified diff as rows of equal height, with line numbers, colours by line kind and
 * selection by whole rows. set_diff() replaces the document and resets selection and scrolling;
 * after that the scroll bars hold the position, and painting and hit testing both derive rows from
 * it. Because row height is constant, a position converts to a row by division, and painting
 * visits just the rows near the viewport. Changes to padding or row height must therefore reach
 * update_scroll_ranges(), row_at() and paintEvent() alike.
 */
#include "quarrin/app/window/oversight/unified_diff_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {

using oversight::DiffLineKind;

constexpr int kMargin = 8;        // left and right of a row
constexpr int kNumberWidth = 28;  // the line number column
constexpr int kGap = 8;           // between the number and the text
constexpr int kVerticalPad = 6;   // above the first and below the last row
constexpr double kRowPad = 1.5;   // above and below each row's text

const QColor kAddedText = colour_from_hex("#34D399");
const QColor kAddedGreen = colour_from_hex("#10B981");
const QColor kRemovedText = colour_from_hex("#FCA5A5");

QColor foreground(DiffLineKind k) {
  switch (k) {
    case DiffLineKind::HunkHeader: return brand::kLuminousCursor;
    case DiffLineKind::FileHeader: return brand::kMutedText;
    case DiffLineKind::Added: return kAddedText;
    case DiffLineKind::Removed: return kRemovedText;
    case DiffLineKind::Context: break;
  }
  // Context lines leave the switch and get the soft default. Listing each kind without a default
  // label lets the compiler warn when a new one is added.
  return brand::with_alpha(brand::kFrostText, 0.9);
}

// File headers and context lines have no band of their own, so the view's background shows
// through.
std::optional<QColor> background(DiffLineKind k) {
  switch (k) {
    case DiffLineKind::HunkHeader: return brand::with_alpha(brand::kSeaGlassTeal, 0.14);
    case DiffLineKind::Added: return brand::with_alpha(kAddedGreen, 0.14);
    case DiffLineKind::Removed: return brand::with_alpha(brand::kProdCrimson, 0.16);
    default: return std::nullopt;
  }
}

bool semibold(DiffLineKind k) { return k == DiffLineKind::HunkHeader || k == DiffLineKind::FileHeader; }

}  // namespace

UnifiedDiffView::UnifiedDiffView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("unifiedDiff"));
  name_for_screen_readers(this, "Unified diff", "统一差异视图");
  setFocusPolicy(Qt::StrongFocus);
  // Bars that are always present keep the viewport size steady; bars that come and go would change
  // the very size their ranges are computed from.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  setStyleSheet(QStringLiteral("QAbstractScrollArea { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder)));
  font_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font_.setPixelSize(11);
  font_.setStyleHint(QFont::Monospace);
  number_font_ = font_;
  number_font_.setPixelSize(10);
  const QFontMetrics m(font_);
  // Adds the padding above and below, rounded to whole pixels: 2 * 1.5 + 0.5 is 3.5, cut to 3, so
  // a 13 px font gives rows of 16 px.
  row_height_ = m.height() + static_cast<int>(2 * kRowPad + 0.5);
  // The font is monospaced, so one letter's width stands for each column. The minimum of 1 keeps
  // the width and scroll step from becoming zero.
  char_width_ = std::max(1, m.horizontalAdvance(QLatin1Char('M')));
  update_scroll_ranges();
}

void UnifiedDiffView::set_diff(std::string text) {
  document_ = oversight::DiffDocument(std::move(text));
  // A selection is a pair of row numbers, which would point at unrelated lines in the new
  // document.
  selection_.reset();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  update_scroll_ranges();
  viewport()->update();
}

// Recomputes the scroll limits; needed whenever the document or viewport size changes. With 100
// rows of 16 px the height is 12 + 1600 = 1612, so a 400 px viewport scrolls from 0 to 1212.
// Content smaller than the viewport gives a range of zero.
void UnifiedDiffView::update_scroll_ranges() {
  content_width_ = kMargin + kNumberWidth + kGap + static_cast<int>(document_.max_columns()) * char_width_ + kMargin;
  // Computed in 64 bits, as a very long diff could overflow int, and clamped before it goes to the
  // scroll bar.
  const qint64 height = 2 * kVerticalPad + static_cast<qint64>(document_.line_count()) * row_height_;
  const QSize view = viewport()->size();
  verticalScrollBar()->setPageStep(view.height());
  verticalScrollBar()->setSingleStep(row_height_);
  verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<qint64>(height - view.height(), 0, INT32_MAX)));
  horizontalScrollBar()->setPageStep(view.width());
  horizontalScrollBar()->setSingleStep(char_width_ * 4);
  horizontalScrollBar()->setRange(0, std::max(0, content_width_ - view.width()));
}

void UnifiedDiffView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  update_scroll_ranges();
}

// Maps a viewport height to a row, clamped to the document. With 16 px rows and no scrolling, y =
// 40 gives (40 - 6) / 16 = row 2, the top padding gives row 0, and a point below the end gives the
// last row. An empty document has no row.
std::optional<std::size_t> UnifiedDiffView::row_at(int y) const {
  const qint64 at = static_cast<qint64>(y) + verticalScrollBar()->value() - kVerticalPad;
  if (at < 0 || document_.line_count() == 0)
    return document_.line_count() ? std::optional<std::size_t>(0) : std::nullopt;
  return std::min<std::size_t>(static_cast<std::size_t>(at / row_height_), document_.line_count() - 1);
}

void UnifiedDiffView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const int top = verticalScrollBar()->value();
  const int left = horizontalScrollBar()->value();
  const int height = viewport()->height();
  const qint64 first_y = std::max<qint64>(0, top - kVerticalPad);
  const std::size_t first = static_cast<std::size_t>(first_y / row_height_);
  // One past the last row to paint; the extra 1 covers a row cut off at the bottom. With 16 px
  // rows, a scroll position of 50 and a height of 100, rows 2 to 9 are painted.
  const std::size_t last =
      std::min<std::size_t>(document_.line_count(), static_cast<std::size_t>((first_y + height) / row_height_) + 1);
  painted_ = {first, last};
  // Bands start at -left, so they need the viewport's width plus left to reach the right edge even
  // when the text is shorter.
  const int row_width = std::max(content_width_, viewport()->width() + left);
  // The pair 1, 0 is an empty range: no row is both at least 1 and at most 0, so nothing is
  // highlighted without a selection.
  std::pair<std::size_t, std::size_t> sel{1, 0};
  if (selection_) sel = std::minmax(selection_->first, selection_->second);
  for (std::size_t row = first; row < last; ++row) {
    const int y = kVerticalPad + static_cast<int>(static_cast<qint64>(row) * row_height_ - top);
    const DiffLineKind kind = document_.kind(row);
    const QRect band(-left, y, row_width, row_height_);
    if (auto fill = background(kind)) p.fillRect(band, *fill);
    // Painted over the kind's band but translucent, so added and removed rows stay recognisable
    // while selected.
    if (row >= sel.first && row <= sel.second) p.fillRect(band, brand::with_alpha(brand::kSeaGlassTeal, 0.35));
    p.setFont(number_font_);
    p.setPen(brand::with_alpha(brand::kMutedText, 0.6));
    p.drawText(QRect(kMargin - left, y, kNumberWidth, row_height_), Qt::AlignRight | Qt::AlignVCenter,
               QString::fromStdString(oversight::DiffDocument::line_number(row)));
    QFont f = font_;
    f.setWeight(semibold(kind) ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.setPen(foreground(kind));
    const QString text = QString::fromStdString(document_.display_line(row));
    const int x = kMargin + kNumberWidth + kGap - left;
    p.drawText(QRect(x, y, QFontMetrics(f).horizontalAdvance(text) + char_width_, row_height_),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  }
}

void UnifiedDiffView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
  if (auto row = row_at(e->position().toPoint().y())) {
    // The first row of the pair is the anchor and the second the moving end. Shift-click moves the
    // end only, and a plain click restarts both at the clicked row.
    if (e->modifiers() & Qt::ShiftModifier && selection_)
      selection_->second = *row;
    else
      selection_ = std::pair(*row, *row);
    viewport()->update();
  }
}

void UnifiedDiffView::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton) || !selection_) return;
  if (auto row = row_at(e->position().toPoint().y())) {
    // Dragging upwards leaves the end smaller than the anchor. The pair is kept in that order, and
    // its readers sort it with minmax. A drag beyond the edges is clamped by row_at().
    selection_->second = *row;
    viewport()->update();
  }
}

void UnifiedDiffView::select_all() {
  if (document_.line_count() == 0) return;
  selection_ = std::pair<std::size_t, std::size_t>(0, document_.line_count() - 1);
  viewport()->update();
}

QString UnifiedDiffView::selected_text() const {
  if (!selection_) return {};
  const auto [from, to] = std::minmax(selection_->first, selection_->second);
  QStringList lines;
  for (std::size_t row = from; row <= to && row < document_.line_count(); ++row) {
    // Copies the raw line, while painting uses display_line(), so the clipboard gets the diff's
    // own text. Lines are joined by line feeds with none after the last.
    const auto raw = document_.raw_line(row);
    lines << QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
  }
  return lines.join(QLatin1Char('\n'));
}

void UnifiedDiffView::copy_selection() const {
  // Without a selection the clipboard keeps what it had.
  if (selection_) QApplication::clipboard()->setText(selected_text());
}

void UnifiedDiffView::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy) ||
      e->keyCombination() == QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C)) {
    copy_selection();
    return;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    select_all();
    return;
  }
  QAbstractScrollArea::keyPressEvent(e);
}

void UnifiedDiffView::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("Copy"));
  copy->setEnabled(selection_.has_value());
  QAction* all = menu.addAction(tr("Select All"));
  // exec() returns null when the menu is dismissed, which matches neither action.
  QAction* chosen = menu.exec(e->globalPos());
  if (chosen == copy) copy_selection();
  if (chosen == all) select_all();
}

}  // namespace quarrin::app
