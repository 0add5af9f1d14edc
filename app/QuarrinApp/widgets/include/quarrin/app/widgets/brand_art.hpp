#pragma once
// The brand drawn: colour texts and palette values as Qt colours, the small symbols the badges
// carry, the product's logo mark and the tray icon. The palette and its rules are data in
// quarrin/app/brand/palette.hpp; this is only how they are painted.
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QWidget>
#include <string_view>

#include "quarrin/app/brand/colour.hpp"

class QPainter;
class QRectF;

namespace quarrin::app {

QColor to_qcolor(const RgbaComponents& colour, double opacity = 1.0);
QColor to_qcolor(const ToneColour& tone);
// The colour of a text; a text that is no colour draws as the opaque navy fallback.
QColor colour_from_hex(std::string_view text);

// Makes the brand's own pictures (the logo) available as resources under ":/quarrin/icons/";
// idempotent, called by everything here that needs them.
void init_brand_resources();

// A badge symbol drawn in code ("shield-filled", "peer-filled",
// "route"), filling `box`; false for a symbol it does not know.
bool paint_brand_symbol(QPainter& painter, std::string_view symbol, const QRectF& box, const QColor& colour);

// The product's logo mark, `size` pixels square, from the tree's artwork.
class LogoMark : public QWidget {
 public:
  explicit LogoMark(int size = 28, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* event) override;

 private:
  int size_;
};

// The tray icon: one colour, a rounded tile with the prompt chevron, the cursor bar and a dot
// punched out of it (transparent holes), since Linux trays do not tint icons for their panels.
// Light: the light shape for a dark panel; Dark: the dark one for a light panel.
enum class TrayTone : std::uint8_t { Light, Dark };
QImage tray_icon_image(int pixels, TrayTone tone);
// The 18 and 36 pixel images, each with the number of approvals waiting on it when above 0.
QIcon tray_icon(TrayTone tone, int pending_count = 0);

}  // namespace quarrin::app
