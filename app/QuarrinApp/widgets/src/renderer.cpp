/*
 * Paints terminal rows: paint_row works out each cell's colours, fills the backgrounds, then draws
 * glyph images, line decorations and finally a cursor that is not a solid block. Glyph images come
 * from a cache keyed by character, colour and style; on a miss the fallback font is tried first
 * for single code points, then the normal font. Cell metrics and pixel ratio are baked into the
 * images, so changing the font, the ratio or the fallback provider empties the cache.
 */
#include "renderer.hpp"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QRawFont>
#include <algorithm>
#include <cmath>

namespace quarrin::app {

namespace {

using term::Cell;
namespace attr = term::attr;

// Drops whatever the top byte holds and sets full alpha: 0x00112233 becomes 0xFF112233.
QRgb opaque(std::uint32_t rgb) noexcept { return 0xFF000000u | (rgb & 0xFFFFFFu); }

QRgb blend(QRgb a, QRgb b, int a_weight_of_256) noexcept {
  // A weight of 128 is an even mix: 200 and 100 give (25600 + 12800) >> 8 = 150.
  const auto mix = [&](int x, int y) { return (x * a_weight_of_256 + y * (256 - a_weight_of_256)) >> 8; };
  return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

// The second half of a wide character counts as empty, because its head draws both cells.
bool has_text(const Cell& cell) noexcept { return cell.cp != 0 && cell.cp != U' ' && !cell.wide_tail(); }

}  // namespace

TerminalRenderer::TerminalRenderer() = default;

QRgb TerminalRenderer::resolve(std::uint32_t color, const term::Palette& palette, QRgb fallback) noexcept {
  if (term::Color::is_indexed(color)) return opaque(palette.colors[term::Color::index(color)]);
  if (term::Color::is_rgb(color)) return opaque(term::Color::rgb_value(color));
  // A colour that is neither indexed nor RGB is the default one, which depends on the caller:
  // foreground, background or underline.
  return fallback;
}

void TerminalRenderer::set_font(const QFont& font) {
  font_ = font;
  bold_font_ = font;
  bold_font_.setWeight(QFont::Bold);
  italic_font_ = font;
  italic_font_.setItalic(true);
  bold_italic_font_ = bold_font_;
  bold_italic_font_.setItalic(true);
  const QFontMetricsF fm(font_);
  // Rounded up to whole units so that neighbouring cells meet without fractions: 8.4 becomes 9.
  // The regular font alone sets the metrics, and the bold and italic variants have to fit the same
  // grid.
  cell_w_ = std::max<qreal>(1, std::ceil(fm.horizontalAdvance(QLatin1Char('M'))));
  ascent_ = std::ceil(fm.ascent());
  cell_h_ = std::max<qreal>(1, ascent_ + std::ceil(fm.descent()));
  line_w_ = std::max<qreal>(1, std::round(fm.lineWidth()));
  // At least one unit below the baseline, but never past the cell's bottom: with ascent 12, height
  // 16 and line width 1, the underline starts at 15 at the lowest.
  underline_y_ = std::min(cell_h_ - line_w_, ascent_ + std::max<qreal>(1, std::round(fm.underlinePos())));
  release();
}

void TerminalRenderer::set_device_pixel_ratio(qreal dpr) {
  if (dpr <= 0 || dpr == dpr_) return;
  dpr_ = dpr;
  release();
}

void TerminalRenderer::set_fallback(std::shared_ptr<NerdFontGlyphFallbackProvider> provider) {
  fallback_ = std::move(provider);
  release();
}

// Swapping with an empty map also gives back the bucket array, which clear() may keep.
void TerminalRenderer::release() { std::unordered_map<Key, QImage, KeyHash>().swap(glyphs_); }

// Returns false before anything is painted, so the caller can still draw the character with the
// normal font.
bool TerminalRenderer::draw_fallback(QPainter& p, char32_t cp, QRgb color, int cells) {
  const auto policy = fallback_->placement_policy(cp);
  if (!policy) return false;
  const auto font = fallback_->fallback_font(cell_h_);
  if (!font) return false;
  const QRawFont raw = QRawFont::fromFont(*font);
  const uint ucs4 = cp;
  const auto indexes = raw.glyphIndexesForString(QString::fromUcs4(reinterpret_cast<const char32_t*>(&ucs4), 1));
  // Glyph index 0 is the font's "missing glyph" box.
  if (indexes.isEmpty() || indexes[0] == 0) return false;
  const QPainterPath path = raw.pathForGlyph(indexes[0]);
  const QRectF b = path.boundingRect();
  // An outline without extent would lead to a division by zero in the scales below.
  if (b.width() <= 0 || b.height() <= 0) return false;
  const QRectF cell(0, 0, cell_w_ * cells, cell_h_);
  // QTransform applies the last call first: the outline moves to the origin, is scaled, and is
  // then put in place.
  QTransform t;
  if (*policy == GlyphPlacement::Stretch) {
    // Separators meet their neighbours: the glyph fills the cell edge to edge.
    t.translate(cell.left(), cell.top());
    t.scale(cell.width() / b.width(), cell.height() / b.height());
    t.translate(-b.left(), -b.top());
  } else {
    // One scale for both axes keeps an icon's shape: a 10 x 20 outline in an 8 x 17 cell is scaled
    // by min(0.8, 0.85) = 0.8 and centred, where a separator would take both factors.
    const qreal scale = std::min(cell.width() / b.width(), cell.height() / b.height());
    t.translate(cell.center().x(), cell.center().y());
    t.scale(scale, scale);
    t.translate(-b.center().x(), -b.center().y());
  }
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(t.map(path), QColor::fromRgba(color));
  return true;
}

// The returned reference lasts until the cache is next released, so it should be drawn at once and
// not kept.
const QImage& TerminalRenderer::glyph(const term::Snapshot& s, const Cell& cell, QRgb color, bool bold, bool italic,
                                      int cells) {
  const Key key{cell.cp, color, (bold ? 1u : 0u) | (italic ? 2u : 0u) | (cells == 2 ? 4u : 0u)};
  if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
  // A full cache is dropped whole, and before the insertion, so the image returned below survives.
  if (glyphs_.size() >= kMaxGlyphs) release();

  // Rounded up to whole device pixels so that no edge is cut off: 9 units at a ratio of 1.25 need
  // 11.25, hence 12.
  QImage img(static_cast<int>(std::ceil(cell_w_ * cells * dpr_)), static_cast<int>(std::ceil(cell_h_ * dpr_)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr_);
  img.fill(Qt::transparent);
  {
    // The inner scope ends the painter before its image is moved into the cache.
    QPainter gp(&img);
    const std::u32string_view cps = s.codepoints(cell);
    // Clusters of several code points go straight to the normal font, as the fallback looks up
    // just one.
    if (!(cps.size() == 1 && fallback_ && draw_fallback(gp, cps[0], color, cells))) {
      gp.setFont(bold ? (italic ? bold_italic_font_ : bold_font_) : (italic ? italic_font_ : font_));
      gp.setPen(QColor::fromRgba(color));
      gp.drawText(QPointF(0, ascent_), QString::fromUcs4(cps.data(), static_cast<qsizetype>(cps.size())));
    }
  }
  return glyphs_.emplace(key, std::move(img)).first->second;
}

void TerminalRenderer::decorate(QPainter& p, const Cell& cell, QRgb fg, const term::Palette& pal, QRectF r) {
  const QColor line = QColor::fromRgba(resolve(cell.underline_color, pal, fg));
  const qreal y = r.top() + underline_y_;
  switch (cell.underline()) {
    case term::Underline::None: break;
    case term::Underline::Single: p.fillRect(QRectF(r.left(), y, r.width(), line_w_), line); break;
    case term::Underline::Double:
      p.fillRect(QRectF(r.left(), y, r.width(), line_w_), line);
      // The second line goes above the first, but no higher than one line width below the
      // baseline.
      p.fillRect(QRectF(r.left(), std::max(r.top() + ascent_ + line_w_, y - 2 * line_w_), r.width(), line_w_), line);
      break;
    case term::Underline::Curly: {
      QPainterPath wave;
      const qreal amp = std::max<qreal>(1, line_w_);
      wave.moveTo(r.left(), y);
      for (qreal x = r.left(); x < r.right(); x += 2)
        wave.lineTo(x + 2, y + ((static_cast<int>((x - r.left()) / 2) % 2) ? -amp : amp));
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(line, line_w_));
      p.drawPath(wave);
      p.restore();
      break;
    }
    case term::Underline::Dotted:
    case term::Underline::Dashed: {
      const qreal on = cell.underline() == term::Underline::Dotted ? line_w_ : 3 * line_w_;
      // Gaps are as long as the marks, and the last mark is clipped at the cell's right edge.
      for (qreal x = r.left(); x < r.right(); x += 2 * on)
        p.fillRect(QRectF(x, y, std::min(on, r.right() - x), line_w_), line);
      break;
    }
  }
  if (cell.attrs & attr::kStrike)
    p.fillRect(QRectF(r.left(), r.top() + std::round(ascent_ * 0.65), r.width(), line_w_), QColor::fromRgba(fg));
  if (cell.attrs & attr::kOverline) p.fillRect(QRectF(r.left(), r.top(), r.width(), line_w_), QColor::fromRgba(fg));
}

void TerminalRenderer::paint_row(QPainter& p, const RowPaint& row, int r) {
  const term::Snapshot& s = row.snapshot;
  if (r < 0 || r >= s.rows()) return;
  const term::Palette& pal = s.palette();
  QRgb def_fg = opaque(pal.foreground), def_bg = opaque(pal.background);
  // Reverse video swaps only the defaults; cells with colours of their own keep them.
  if (s.reverse_video()) std::swap(def_fg, def_bg);
  const auto cells = s.row(r);
  const int cols = s.cols();
  const qreal y = row.origin.y() + r * cell_h_;
  const auto [sel_from, sel_to] = s.selection(r);
  const term::CursorState& cur = s.cursor();
  const bool cursor_here = cur.row == r && cur.visible && row.cursor_shown && cur.col < cols;
  const bool solid_block = cursor_here && cur.shape == term::CursorShape::Block && row.focused;
  const QRgb cursor_rgb = opaque(pal.cursor);

  // The order decides which rule wins: inverse comes before dim, so that dim mixes towards the
  // background really shown; the selection replaces both colours, and a solid block cursor
  // overrides even the selection.
  const auto colours = [&](int c, QRgb& fg, QRgb& bg) {
    const Cell& cell = cells[static_cast<std::size_t>(c)];
    fg = resolve(cell.fg, pal, def_fg);
    bg = resolve(cell.bg, pal, def_bg);
    if (cell.attrs & attr::kInverse) std::swap(fg, bg);
    if (cell.attrs & attr::kDim) fg = blend(fg, bg, 128);
    if (cell.attrs & attr::kHidden) fg = bg;
    if (c >= sel_from && c < sel_to) {
      bg = row.colors.selection_background.rgba();
      fg = row.colors.selection_foreground.rgba();
    }
    // The second half of a wide character follows its head, so the block cursor covers both cells.
    const int head = cell.wide_tail() && c > 0 ? c - 1 : c;
    if (solid_block && head == cur.col) {
      bg = cursor_rgb;
      fg = row.colors.cursor_text.rgba();
    }
  };

  // Backgrounds, in runs of one colour.
  int run_start = 0;
  QRgb run_bg = 0;
  // Goes one step past the last column to flush the final run: for colours A A B, column 2 fills
  // cells 0 and 1, and step 3 fills cell 2.
  for (int c = 0; c <= cols; ++c) {
    QRgb fg = 0, bg = 0;
    if (c < cols) colours(c, fg, bg);
    if (c == cols || (c > 0 && bg != run_bg)) {
      p.fillRect(QRectF(row.origin.x() + run_start * cell_w_, y, (c - run_start) * cell_w_, cell_h_),
                 QColor::fromRgba(run_bg));
      run_start = c;
    }
    run_bg = bg;
  }

  // Text and its lines.
  for (int c = 0; c < cols; ++c) {
    const Cell& cell = cells[static_cast<std::size_t>(c)];
    if (cell.wide_tail()) continue;
    // A wide character in the last column has no second cell and is drawn in one.
    const int width = cell.wide() && c + 1 < cols ? 2 : 1;
    const bool decorated =
        cell.underline() != term::Underline::None || (cell.attrs & (attr::kStrike | attr::kOverline)) != 0;
    if (!has_text(cell) && !decorated) continue;
    QRgb fg, bg;
    colours(c, fg, bg);
    const QRectF rect(row.origin.x() + c * cell_w_, y, width * cell_w_, cell_h_);
    if (has_text(cell) && !(cell.attrs & attr::kHidden))
      p.drawImage(rect.topLeft(), glyph(s, cell, fg, cell.attrs & attr::kBold, cell.attrs & attr::kItalic, width));
    if (decorated) decorate(p, cell, fg, pal, rect);
  }

  if (cursor_here && !solid_block) {
    const Cell& at = cells[static_cast<std::size_t>(cur.col)];
    const int width = at.wide() && cur.col + 1 < cols ? 2 : 1;
    const QRectF rect(row.origin.x() + cur.col * cell_w_, y, width * cell_w_, cell_h_);
    const QColor color = QColor::fromRgba(cursor_rgb);
    switch (cur.shape) {
      case term::CursorShape::Block:  // without focus: hollow
        p.save();
        p.setPen(QPen(color, 1));
        p.setBrush(Qt::NoBrush);
        // The half-unit inset keeps the one-unit outline inside the cell.
        p.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
        p.restore();
        break;
      case term::CursorShape::Underline:
        p.fillRect(QRectF(rect.left(), rect.bottom() - 2, rect.width(), 2), color);
        break;
      case term::CursorShape::Bar: p.fillRect(QRectF(rect.left(), rect.top(), 2, rect.height()), color); break;
    }
  }
}

}  // namespace quarrin::app
