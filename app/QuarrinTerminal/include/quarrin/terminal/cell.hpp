#pragma once
// One character cell of the grid, and the colours and attributes it carries. Cells are plain
// values in one flat array per screen, so the renderer and the scrollback copy them with memcpy.
#include <cstdint>

namespace quarrin::term {

// A colour as one word: the default colour, an index into the 256-colour palette, or 24-bit RGB.
struct Color {
  static constexpr std::uint32_t kDefault = 0;
  static constexpr std::uint32_t kIndexedTag = 1u << 24;
  static constexpr std::uint32_t kRgbTag = 2u << 24;
  static constexpr std::uint32_t kTagMask = 0xFFu << 24;

  static constexpr std::uint32_t indexed(std::uint8_t n) noexcept { return kIndexedTag | n; }
  static constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return kRgbTag | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
  }
  static constexpr bool is_default(std::uint32_t c) noexcept { return c == kDefault; }
  static constexpr bool is_indexed(std::uint32_t c) noexcept { return (c & kTagMask) == kIndexedTag; }
  static constexpr bool is_rgb(std::uint32_t c) noexcept { return (c & kTagMask) == kRgbTag; }
  static constexpr std::uint8_t index(std::uint32_t c) noexcept { return static_cast<std::uint8_t>(c); }
  // 0xRRGGBB of an RGB colour.
  static constexpr std::uint32_t rgb_value(std::uint32_t c) noexcept { return c & 0xFFFFFFu; }
};

enum class Underline : std::uint8_t { None = 0, Single, Double, Curly, Dotted, Dashed };

// Attribute bits of a cell.
namespace attr {
inline constexpr std::uint16_t kBold = 1u << 0;
inline constexpr std::uint16_t kDim = 1u << 1;
inline constexpr std::uint16_t kItalic = 1u << 2;
inline constexpr std::uint16_t kBlink = 1u << 3;
inline constexpr std::uint16_t kInverse = 1u << 4;
inline constexpr std::uint16_t kHidden = 1u << 5;
inline constexpr std::uint16_t kStrike = 1u << 6;
inline constexpr std::uint16_t kOverline = 1u << 7;
inline constexpr unsigned kUnderlineShift = 8;  // three bits: an Underline value
inline constexpr std::uint16_t kUnderlineMask = 7u << kUnderlineShift;
// The left half of a double-width character; the cell to its right is its tail.
inline constexpr std::uint16_t kWide = 1u << 11;
// The right half of a double-width character: no text of its own.
inline constexpr std::uint16_t kWideTail = 1u << 12;
// The blank left in the last column when a double-width character went on to the next row; a
// rewrap drops it.
inline constexpr std::uint16_t kPadding = 1u << 13;
// Attributes that describe the pen, as opposed to the cell's shape.
inline constexpr std::uint16_t kStyleMask = 0x07FF;
}  // namespace attr

struct Cell {
  // A Unicode scalar value; 0 for a cell never written or erased (drawn as a space); with
  // kClusterBit set, the index of a grapheme cluster (base and combining marks) in the
  // terminal's cluster table.
  char32_t cp = 0;
  std::uint32_t fg = Color::kDefault;
  std::uint32_t bg = Color::kDefault;
  std::uint32_t underline_color = Color::kDefault;
  std::uint16_t attrs = 0;
  std::uint16_t link = 0;  // OSC 8 hyperlink id, 0 for none

  static constexpr char32_t kClusterBit = 0x80000000u;

  bool is_cluster() const noexcept { return (cp & kClusterBit) != 0; }
  Underline underline() const noexcept {
    return static_cast<Underline>((attrs & attr::kUnderlineMask) >> attr::kUnderlineShift);
  }
  bool wide() const noexcept { return (attrs & attr::kWide) != 0; }
  bool wide_tail() const noexcept { return (attrs & attr::kWideTail) != 0; }
  // No text and no colour of its own: what erasing with the default background leaves.
  bool blank() const noexcept {
    constexpr std::uint16_t kVisible =
        attr::kInverse | attr::kUnderlineMask | attr::kStrike | attr::kOverline | attr::kWide | attr::kWideTail;
    return (cp == 0 || cp == ' ') && bg == Color::kDefault && (attrs & kVisible) == 0 && link == 0;
  }

  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 20);

}  // namespace quarrin::term
