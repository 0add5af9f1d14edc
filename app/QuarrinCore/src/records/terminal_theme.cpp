/*
 * Reads and writes terminal themes as JSON records, and works out colours that stay legible.
 * Colour text goes through normalized_hex, which yields "#RRGGBB" or nothing; rgb_components turns
 * that into channels from 0 to 1, and luminance and contrast are computed from them. The
 * resolved_* methods and readable_on build on that contrast to choose or adjust a text colour.
 * Font names are brought to one spelling when a theme is decoded.
 */
#include "quarrin/app/records/terminal_theme.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::protocol::detail {

template <>
struct Desc<app::TerminalTheme> {
  static constexpr std::string_view name = "struct TerminalTheme";
  // Templated on the record type as well as the Io, so one field list can serve both a const theme
  // and one being filled.
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    using app::TerminalTheme;
    io.req("id", r.id);
    io.req("name", r.name);
    io.req("backgroundHex", r.background_hex);
    io.req("foregroundHex", r.foreground_hex);
    io.req("cursorHex", r.cursor_hex);
    io.req("selectionHex", r.selection_hex);
    io.req("ansiPaletteHex", r.ansi_palette_hex);
    io.def("fontName", r.font_name, std::string(TerminalTheme::kDefaultFontName));
    io.def("fontSize", r.font_size, TerminalTheme::kDefaultFontSize);
    io.opt("cursorTextHex", r.cursor_text_hex);
    io.opt("selectionForegroundHex", r.selection_foreground_hex);
    io.def("isBuiltIn", r.is_built_in, false);
    io.opt("category", r.category);
  }
};

}  // namespace quarrin::protocol::detail

namespace quarrin::protocol {
template <>
app::TerminalTheme decode<app::TerminalTheme>(const nlohmann::json& value, const Profile& profile) {
  auto theme = detail::read_record<app::TerminalTheme>(value, profile);
  // Done after the record is read, so a stored alias such as "SF Mono" becomes the default font
  // name before callers see it.
  theme.font_name = app::TerminalTheme::canonical_font_name(theme.font_name);
  return theme;
}
}  // namespace quarrin::protocol

namespace quarrin::app {
namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The caller must have checked that c is a hex digit; other characters give meaningless numbers.
// 'c' gives 'C' - 'A' + 10 = 12.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  return upper(c) - 'A' + 10;
}

// The result is a view into the caller's text and lives no longer than it. Only one '#' is
// removed, so "##abc" still fails the digit test later.
std::string_view trim_and_unhash(std::string_view text) {
  text = protocol::detail::trim_unicode(text);
  if (text.starts_with('#')) text.remove_prefix(1);
  return text;
}

// Characters as people count them, approximated by code points.
std::size_t code_points(std::string_view text) noexcept {
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte "é" counts
  // once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The sRGB transfer curve: luminance must be summed from linear light, not from the stored channel
// values.
double linear(double c) noexcept { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Tries three sources in order: the explicit colour if it parses, the theme's own colour if it
// contrasts enough with what lies under it, then a fixed dark or light text chosen by the
// luminance of under.
std::string resolve_text_colour(const std::optional<std::string>& explicit_hex, const std::string& under,
                                const std::string& own) {
  if (explicit_hex) {
    if (auto hex = TerminalTheme::normalized_hex(*explicit_hex)) return *hex;
  }
  if (TerminalTheme::contrast_ratio(under, own) >= TerminalTheme::kReadableContrast) {
    return TerminalTheme::normalized_hex(own).value_or(own);
  }
  return std::string(TerminalTheme::relative_luminance(under) > TerminalTheme::kLightLuminance
                         ? TerminalTheme::kDarkText
                         : TerminalTheme::kLightText);
}

}  // namespace

// Three digits are doubled and case is raised, so "1af" and "#11aaff" both give "#11AAFF". Any
// other length, or a character that is not a hex digit, gives nullopt.
std::optional<std::string> TerminalTheme::normalized_hex(std::string_view text) {
  std::string_view digits = trim_and_unhash(text);
  if (digits.size() != 3 && digits.size() != 6) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  std::string out = "#";
  for (char c : digits) {
    out += upper(c);
    if (digits.size() == 3) out += upper(c);
  }
  return out;
}

std::optional<Rgb> TerminalTheme::rgb_components(std::string_view text) {
  std::string_view rest = trim_and_unhash(text);
  // A trailing alpha pair is ignored, whatever it holds.
  if (code_points(rest) == 8 && rest.size() >= 6 && std::all_of(rest.begin(), rest.begin() + 6, is_hex_digit)) {
    rest = rest.substr(0, 6);
  }
  auto hex = normalized_hex(rest);
  if (!hex) return std::nullopt;
  // Offsets 1, 3 and 5 step over the '#'. "#FF8000" gives 255/255, 128/255 and 0.
  auto channel = [&](std::size_t at) { return (hex_value((*hex)[at]) * 16 + hex_value((*hex)[at + 1])) / 255.0; };
  return Rgb{channel(1), channel(3), channel(5)};
}

// Unreadable text counts as 0, the same as black, so contrast_ratio always has a number to work
// with.
double TerminalTheme::relative_luminance(std::string_view hex) {
  auto rgb = rgb_components(hex);
  if (!rgb) return 0;
  return 0.2126 * linear(rgb->red) + 0.7152 * linear(rgb->green) + 0.0722 * linear(rgb->blue);
}

double TerminalTheme::contrast_ratio(std::string_view hex1, std::string_view hex2) {
  double a = relative_luminance(hex1), b = relative_luminance(hex2);
  // Adding 0.05 keeps the divisor above zero. The order of arguments does not matter; equal
  // colours give 1, and black with white gives 1.05 / 0.05 = 21.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Moves the colour towards dark or light text in tenths until the contrast is reached. If either
// colour cannot be read, hex comes back exactly as passed.
std::string TerminalTheme::readable_on(std::string_view hex, std::string_view background_hex, double contrast) {
  const auto fg = rgb_components(hex);
  const auto bg = rgb_components(background_hex);
  if (!fg || !bg) return std::string(hex);
  const auto to_hex = [](const Rgb& c) {
    // Seven characters and the terminating zero fill this buffer exactly; the clamp in byte holds
    // each channel to two digits.
    char out[8];
    const auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    std::snprintf(out, sizeof out, "#%02X%02X%02X", byte(c.red), byte(c.green), byte(c.blue));
    return std::string(out);
  };
  const std::string bg_hex = to_hex(*bg);
  // kDarkText and kLightText have to stay parseable, because target is dereferenced in the loop
  // without a check.
  const auto target = rgb_components(relative_luminance(bg_hex) > kLightLuminance ? kDarkText : kLightText);
  std::string mixed = to_hex(*fg);
  // Each step mixes from the original colour, not from the previous mix, so step 5 is halfway and
  // step 10 is the target itself. The result can still miss the contrast if the target does.
  for (int step = 1; step <= 10 && contrast_ratio(mixed, bg_hex) < contrast; ++step) {
    const double t = step / 10.0;
    mixed = to_hex({fg->red + (target->red - fg->red) * t, fg->green + (target->green - fg->green) * t,
                    fg->blue + (target->blue - fg->blue) * t});
  }
  return mixed;
}

bool TerminalTheme::is_light() const {
  if (!rgb_components(background_hex)) return false;
  return relative_luminance(background_hex) > kLightLuminance;
}

std::string TerminalTheme::resolved_cursor_text_hex() const {
  // The cursor covers a cell, so the background colour is the first candidate for the text on it;
  // selected text tries the foreground instead.
  return resolve_text_colour(cursor_text_hex, cursor_hex, background_hex);
}

std::string TerminalTheme::resolved_selection_foreground_hex() const {
  return resolve_text_colour(selection_foreground_hex, selection_hex, foreground_hex);
}

TerminalTheme TerminalTheme::with_typography(std::string_view font_name, double font_size) const {
  TerminalTheme copy = *this;
  std::string_view name = protocol::detail::trim_unicode(font_name);
  if (!name.empty()) copy.font_name = std::string(name);
  // A NaN would pass through clamp unchanged, so sizes that are not finite are ignored and the
  // current size stays. A blank name is ignored likewise.
  if (std::isfinite(font_size)) copy.font_size = std::clamp(font_size, kMinFontSize, kMaxFontSize);
  return copy;
}

JsonValue encode(const TerminalTheme& theme, const protocol::Profile& profile) {
  return protocol::detail::write_record<JsonValue>(theme, profile);
}

// Blank names and the listed aliases give the default font. The comparison ignores ASCII case, but
// any other name is returned trimmed with its own case kept.
std::string TerminalTheme::canonical_font_name(std::string_view name) {
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string(kDefaultFontName);
  const std::string_view t = name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (std::string_view alias :
       {"monospace", "sf mono", "sfmono", "sfmono-regular", "system monospace", ".applesystemuifontmonospaced"})
    if (lower == alias) return std::string(kDefaultFontName);
  return std::string(t);
}

}  // namespace quarrin::app
