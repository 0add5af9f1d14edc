#pragma once
// The cell painter: one row of a snapshot at a time, with QPainter, glyphs drawn once into small
// images per character, style and colour and reused from then on.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/terminal/terminal.hpp"

namespace quarrin::app {

// Colours the theme gives beyond the emulator's palette.
struct TerminalColors {
  QColor selection_background{0x1E, 0x51, 0x66};
  QColor selection_foreground{0xF2, 0xFA, 0xF9};
  QColor cursor_text{0x0E, 0x2D, 0x3B};
};

struct RowPaint {
  const term::Snapshot& snapshot;
  const TerminalColors& colors;
  QPointF origin;            // where cell (0, 0) starts
  bool focused = true;       // a hollow block cursor without focus
  bool cursor_shown = true;  // the blink phase
};

class TerminalRenderer {
 public:
  TerminalRenderer();

  void set_font(const QFont& font);
  const QFont& font() const noexcept { return font_; }
  QSizeF cell_size() const noexcept { return {cell_w_, cell_h_}; }
  void set_device_pixel_ratio(qreal dpr);
  void set_fallback(std::shared_ptr<NerdFontGlyphFallbackProvider> provider);
  const std::shared_ptr<NerdFontGlyphFallbackProvider>& fallback() const noexcept { return fallback_; }

  void paint_row(QPainter& p, const RowPaint& row, int r);

  // Drops every cached glyph (a hidden view gives its memory back; a new font or fallback font
  // makes them stale).
  void release();
  std::size_t cached_glyphs() const noexcept { return glyphs_.size(); }

  static QRgb resolve(std::uint32_t color, const term::Palette& palette, QRgb fallback) noexcept;

 private:
  struct Key {
    std::uint32_t cp;     // code point, or cluster id with Cell::kClusterBit
    std::uint32_t color;  // ARGB
    std::uint32_t flags;  // bold, italic, wide, fallback generation
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return (std::size_t{k.cp} * 0x9E3779B97F4A7C15ull) ^ (std::size_t{k.color} << 7) ^ k.flags;
    }
  };
  static constexpr std::size_t kMaxGlyphs = 8192;

  const QImage& glyph(const term::Snapshot& s, const term::Cell& cell, QRgb color, bool bold, bool italic, int cells);
  bool draw_fallback(QPainter& p, char32_t cp, QRgb color, int cells);
  void decorate(QPainter& p, const term::Cell& cell, QRgb fg, const term::Palette& pal, QRectF cell_rect);

  QFont font_, bold_font_, italic_font_, bold_italic_font_;
  qreal cell_w_ = 8, cell_h_ = 16, ascent_ = 12, underline_y_ = 14, line_w_ = 1;
  qreal dpr_ = 1;
  std::shared_ptr<NerdFontGlyphFallbackProvider> fallback_;
  std::unordered_map<Key, QImage, KeyHash> glyphs_;
};

}  // namespace quarrin::app
