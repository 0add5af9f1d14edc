#pragma once
// One colour scheme and typeface of terminal panes, with the colour helpers the terminal and
// the theme views share: normalising colour texts, their red, green and blue parts, relative
// luminance and contrast (WCAG 2.x), the light-or-dark test and readable text colours on the
// cursor and on the selection.
//
// The JSON keys are the field names as the theme archive writes them ("backgroundHex"),
// unlike the records exchanged with the daemon. Decoding checks nothing but the JSON types:
// colours stay as written, valid or not, and are normalised where they are used.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

struct Rgb {
  double red = 0, green = 0, blue = 0;  // each 0...1

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct TerminalTheme {
  // The family that fontconfig resolves to the desktop's own monospace font.
  static constexpr std::string_view kDefaultFontName = "Monospace";
  static constexpr double kDefaultFontSize = 13;
  static constexpr double kMinFontSize = 9, kMaxFontSize = 28;
  // A colour brighter than this counts as light.
  static constexpr double kLightLuminance = 0.45;
  // The least contrast at which a theme's own colour stays readable on the cursor or the
  // selection.
  static constexpr double kReadableContrast = 3;
  // The least contrast of text a highlight rule colours on the terminal's background: the usual
  // floor for body text (a highlight picked for dark themes, pale yellow on a light one, is not).
  static constexpr double kReadableTextContrast = 4.5;
  static constexpr std::string_view kDarkText = "#0B0E14";
  static constexpr std::string_view kLightText = "#FFFFFF";

  std::string id{};
  std::string name{};
  std::string background_hex{};
  std::string foreground_hex{};
  std::string cursor_hex{};
  std::string selection_hex{};
  std::vector<std::string> ansi_palette_hex{};  // 16 entries in ANSI order where the app makes them
  std::string font_name = std::string(kDefaultFontName);
  double font_size = kDefaultFontSize;
  std::optional<std::string> cursor_text_hex{};
  std::optional<std::string> selection_foreground_hex{};
  bool is_built_in = false;
  std::optional<std::string> category{};

  // A stored family name as this system keeps it: trimmed, and the names that earlier versions
  // and other devices give the system's monospace font ("SF Mono", "System Monospace", blank, any
  // letter case) read as `kDefaultFontName`.
  static std::string canonical_font_name(std::string_view name);

  // "#RRGGBB" for a text of 3 or 6 hex digits with an optional leading '#', blanks around
  // it ignored; none otherwise.
  static std::optional<std::string> normalized_hex(std::string_view text);
  // As `normalized_hex`, and an 8-digit text's last pair (alpha) is ignored, whatever it is.
  static std::optional<Rgb> rgb_components(std::string_view text);
  // 0 for a text that is no colour.
  static double relative_luminance(std::string_view hex);
  // 1 to 21; a text that is no colour counts as black.
  static double contrast_ratio(std::string_view hex1, std::string_view hex2);
  // A text colour that stays readable on `background_hex`: `hex` itself ("#RRGGBB") when its
  // contrast is at least `contrast`, else `hex` mixed towards kDarkText (a light background) or
  // kLightText (a dark one), in tenths, until it is. Unchanged when either is no colour.
  static std::string readable_on(std::string_view hex, std::string_view background_hex,
                                 double contrast = kReadableContrast);

  // The background's luminance is above 0.45; false for a background that is no colour.
  bool is_light() const;
  // The colour of the character under a block cursor: `cursor_text_hex` when it is a
  // colour; else the background when it contrasts with the cursor by at least 3; else dark
  // text on a light cursor and white on a dark one.
  std::string resolved_cursor_text_hex() const;
  // The same for selected text, with the selection and the ordinary text colour.
  std::string resolved_selection_foreground_hex() const;
  // A copy with another font: a blank name keeps the theme's, a size that is not finite
  // keeps the theme's, any other size is clamped to 9...28 points.
  TerminalTheme with_typography(std::string_view font_name, double font_size) const;

  friend bool operator==(const TerminalTheme&, const TerminalTheme&) = default;
};

JsonValue encode(const TerminalTheme& theme, const protocol::Profile& profile);

}  // namespace quarrin::app

namespace quarrin::protocol {
template <>
app::TerminalTheme decode<app::TerminalTheme>(const nlohmann::json& value, const Profile& profile);
}  // namespace quarrin::protocol
