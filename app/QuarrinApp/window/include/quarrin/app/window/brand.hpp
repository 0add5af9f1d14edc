#pragma once
// The brand palette and the window's icons. Icons are named as the designs name them
// ("magnifyingglass", "sidebar.left", ...): each maps to a Breeze icon, or to one of our own SVGs
// where Breeze has none, drawn in the colour asked for.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

class QWidget;

namespace quarrin::app::brand {

inline const QColor kDeepNavy{0x12, 0x37, 0x47};
inline const QColor kDeepNavyDark{0x0E, 0x2D, 0x3B};
inline const QColor kSeaGlassTeal{0x26, 0xB8, 0xAB};
inline const QColor kLuminousCursor{0x2E, 0xD3, 0xC4};
inline const QColor kWarnAmber{0xF5, 0x9E, 0x0B};
inline const QColor kProdCrimson{0xEF, 0x44, 0x44};
inline const QColor kFrostText{0xF2, 0xFA, 0xF9};
inline const QColor kMutedText{0x93, 0xB4, 0xBE};
inline const QColor kSubtleBorder{0x23, 0x4F, 0x61};
inline const QColor kLocalSlate{0x3B, 0x82, 0xF6};

QColor with_alpha(QColor colour, double opacity);
// "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& colour, double opacity = 1.0);

// The Breeze theme for the application's icons, and the dark brand look for every standard widget
// (menus, dialogs, tooltips); call once after the application exists.
void install_look();
// The icon of a design symbol in one colour (none: the icon's own colours).
QIcon icon(std::string_view symbol, const QColor& colour = QColor());
// The product's logo mark at a size, in pixels.
QPixmap logo(int size);

// A widget painting its whole area in one colour (the strips, the columns, the workspace).
void fill_background(QWidget* widget, const QColor& colour = kDeepNavyDark);
// A widget's own text colour.
void set_text_colour(QWidget* widget, const QColor& colour);
// The 1-pixel line under the strips at title-bar height.
QWidget* hairline(QWidget* parent);

}  // namespace quarrin::app::brand
