#pragma once
// Colours as the views hold them: texts such as "#26B8AB" turned into red, green, blue and alpha
// bytes. The grammar decides which colour texts the views can draw; drawing never fails on a bad
// one, it falls back to the deep navy ground.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrin::app {

struct RgbaComponents {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;

  // 3, 6 or 8 hexadecimal digits (RGB, RRGGBB, RRGGBBAA) after at most one '#'. Only space, tab,
  // line feed and carriage return around the text are ignored; anything else (a second '#', a
  // 0x prefix, inner or other white space, any other length) is no colour.
  static std::optional<RgbaComponents> from_hex(std::string_view text) noexcept;

  friend bool operator==(const RgbaComponents&, const RgbaComponents&) = default;
};

// What a text that is no colour draws as: sRGB (0.055, 0.176, 0.231), opaque.
inline constexpr double kFallbackRed = 0.055, kFallbackGreen = 0.176, kFallbackBlue = 0.231;

// A colour with an opacity on top of its own alpha, as the badges and cards mix them.
struct ToneColour {
  RgbaComponents colour{};
  double opacity = 1.0;

  friend bool operator==(const ToneColour&, const ToneColour&) = default;
};

}  // namespace quarrin::app
