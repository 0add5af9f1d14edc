#pragma once
// The brand palette as Qt colours and the window's icons. Icons have this program's own ids
// ("search", "sidebar-left", "forwards-filled", ...); one table in brand.cpp maps each id to a
// Breeze icon, or to one of our own SVGs where Breeze has none, drawn in the colour asked for.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

#include "quarrin/app/brand/palette.hpp"
#include "quarrin/app/widgets/brand_art.hpp"

class QWidget;

namespace quarrin::app::brand {

// The palette's colours (quarrin/app/brand/palette.hpp holds them, with their rules, as data).
inline const QColor kDeepNavy = to_qcolor(palette::kDeepNavy);
inline const QColor kDeepNavyDark = to_qcolor(palette::kDeepNavyDark);
inline const QColor kDeepNavyElevated = to_qcolor(palette::kDeepNavyElevated);
inline const QColor kSeaGlassTeal = to_qcolor(palette::kSeaGlassTeal);
inline const QColor kLuminousCursor = to_qcolor(palette::kLuminousCursor);
inline const QColor kPorcelainWhite = to_qcolor(palette::kPorcelainWhite);
inline const QColor kPorcelainSurface = to_qcolor(palette::kPorcelainSurface);
inline const QColor kWarnAmber = to_qcolor(palette::kWarnAmber);
inline const QColor kProdCrimson = to_qcolor(palette::kProdCrimson);
inline const QColor kFrostText = to_qcolor(palette::kFrostText);
inline const QColor kMutedText = to_qcolor(palette::kMutedText);
inline const QColor kSubtleBorder = to_qcolor(palette::kSubtleBorder);
inline const QColor kLocalSlate = to_qcolor(palette::kLocalSlate);

// The texts of nine of them, for code that needs the text rather than the colour.
using palette::kDeepNavyDarkHex;
using palette::kDeepNavyHex;
using palette::kLocalSlateHex;
using palette::kLuminousCursorHex;
using palette::kPorcelainSurfaceHex;
using palette::kPorcelainWhiteHex;
using palette::kProdCrimsonHex;
using palette::kSeaGlassTealHex;
using palette::kWarnAmberHex;

QColor with_alpha(QColor colour, double opacity);
// "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& colour, double opacity = 1.0);

// The Breeze theme for the application's icons, and the dark brand look for every standard widget
// (menus, dialogs, tooltips); call once after the application exists.
void install_look();
// The icon of an id in one colour (none: the icon's own colours); an unknown id gives no icon.
QIcon icon(std::string_view id, const QColor& colour = QColor());
// The product's logo mark at a size, in pixels.
QPixmap logo(int size);

// A widget painting its whole area in one colour (the strips, the columns, the workspace).
void fill_background(QWidget* widget, const QColor& colour = kDeepNavyDark);
// A widget's own text colour.
void set_text_colour(QWidget* widget, const QColor& colour);
// The 1-pixel line under the strips at title-bar height.
QWidget* hairline(QWidget* parent);

}  // namespace quarrin::app::brand
