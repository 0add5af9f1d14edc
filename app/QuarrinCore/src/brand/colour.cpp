/*
 * Reads a hex colour into four 8-bit components, accepting 3, 6 or 8 digits with an optional "#"
 * and surrounding blanks; anything else gives nullopt.
 */
#include "quarrin/app/brand/colour.hpp"

namespace quarrin::app {

namespace {

bool is_trimmed_byte(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RgbaComponents> RgbaComponents::from_hex(std::string_view text) noexcept {
  while (!text.empty() && is_trimmed_byte(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_byte(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // This check also bounds the loop below to the eight slots of the array.
  if (text.size() != 3 && text.size() != 6 && text.size() != 8) return std::nullopt;
  std::uint8_t digits[8] = {};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = nibble(text[i]);
    if (v < 0) return std::nullopt;
    digits[i] = static_cast<std::uint8_t>(v);
  }
  // Each short digit stands for itself doubled, and multiplying by 17 does that: "a" is 10, giving
  // 170, or 0xAA.
  if (text.size() == 3) {
    return RgbaComponents{static_cast<std::uint8_t>(digits[0] * 17), static_cast<std::uint8_t>(digits[1] * 17),
                          static_cast<std::uint8_t>(digits[2] * 17), 255};
  }
  auto pair = [&](int i) { return static_cast<std::uint8_t>(digits[i] * 16 + digits[i + 1]); };
  // Alpha comes last in the eight-digit form; without it the colour is opaque.
  return RgbaComponents{pair(0), pair(2), pair(4), text.size() == 8 ? pair(6) : std::uint8_t{255}};
}

}  // namespace quarrin::app
