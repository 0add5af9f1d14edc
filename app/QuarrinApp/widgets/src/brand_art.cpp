/*
 * Converts palette colours to Qt's and paints the brand symbols, the logo and the tray icon.
 * Symbols and the tray tile are drawn as shapes on a small nominal grid and scaled to the size
 * asked for. The logo is instead an SVG from the compiled-in resources, so its widget registers
 * them before it can paint. The tray icon takes the plain tile at two sizes and lays the pending
 * count over it.
 */
#include "quarrin/app/widgets/brand_art.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "quarrin/app/brand/palette.hpp"

// Qt's initialiser must be called outside a namespace.
static void init_widget_brand_resources() { Q_INIT_RESOURCE(brand); }

namespace quarrin::app {

QColor to_qcolor(const RgbaComponents& c, double opacity) {
  QColor out(c.r, c.g, c.b, c.a);
  // Opacity multiplies the alpha the colour already has: alpha 0.5 at opacity 0.5 gives about
  // 0.25. The clamp keeps the product in the range setAlphaF accepts.
  out.setAlphaF(static_cast<float>(std::clamp(out.alphaF() * opacity, 0.0, 1.0)));
  return out;
}

QColor to_qcolor(const ToneColour& tone) { return to_qcolor(tone.colour, tone.opacity); }

QColor colour_from_hex(std::string_view text) {
  // Text that does not parse yields the opaque fallback colour, so callers get a valid colour
  // either way.
  if (auto c = RgbaComponents::from_hex(text)) return to_qcolor(*c);
  return QColor::fromRgbF(static_cast<float>(kFallbackRed), static_cast<float>(kFallbackGreen),
                          static_cast<float>(kFallbackBlue), 1.0f);
}

void init_brand_resources() {
  static std::once_flag once;
  std::call_once(once, [] { init_widget_brand_resources(); });
}

bool paint_brand_symbol(QPainter& p, std::string_view symbol, const QRectF& box, const QColor& colour) {
  // Paired with the restore at the end, which known and unknown symbols both reach, so the
  // caller's pen, brush and hints survive.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Symbols use the largest centred square. A box 20 by 10 gives a side of 10 starting 5 in from
  // the left, and at() maps 0 to 1 onto that square.
  const double s = std::min(box.width(), box.height());
  const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
  auto at = [&](double x, double y) { return QPointF(o.x() + x * s, o.y() + y * s); };
  bool known = true;
  if (symbol == "shield-filled") {
    QPainterPath shield;
    shield.moveTo(at(0.5, 0.02));
    shield.lineTo(at(0.92, 0.18));
    shield.cubicTo(at(0.92, 0.62), at(0.74, 0.86), at(0.5, 0.98));
    shield.cubicTo(at(0.26, 0.86), at(0.08, 0.62), at(0.08, 0.18));
    shield.closeSubpath();
    p.fillPath(shield, colour);
  } else if (symbol == "peer-filled") {
    QPainterPath disc;
    disc.addEllipse(QRectF(at(0, 0), at(1, 1)));
    QPainterPath bolt;  // a flash lying on its side, cut out of the disc
    bolt.moveTo(at(0.18, 0.55));
    bolt.lineTo(at(0.5, 0.24));
    bolt.lineTo(at(0.48, 0.46));
    bolt.lineTo(at(0.82, 0.45));
    bolt.lineTo(at(0.5, 0.76));
    bolt.lineTo(at(0.52, 0.54));
    bolt.closeSubpath();
    // The bolt is subtracted rather than painted over, so whatever lies behind the symbol shows
    // through.
    p.fillPath(disc.subtracted(bolt), colour);
  } else if (symbol == "route") {
    const QPointF a = at(0.5, 0.14), b = at(0.14, 0.82), c = at(0.86, 0.82);
    // The line is a tenth of the side but at least 0.8: side 6 gives 0.8, side 12 gives 1.2.
    QPen pen(colour, std::max(0.8, s * 0.1));
    pen.setStyle(Qt::DotLine);
    p.setPen(pen);
    p.drawPolygon(QPolygonF{a, b, c});
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const double r = s * 0.16;
    for (const QPointF& pt : {a, b, c}) p.drawEllipse(pt, r, r);
  } else {
    known = false;
  }
  p.restore();
  return known;
}

// ---- logo --------------------------------------------------------------------------------------------

LogoMark::LogoMark(int size, QWidget* parent) : QWidget(parent), size_(size) {
  init_brand_resources();
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

QSize LogoMark::sizeHint() const { return {size_, size_}; }

void LogoMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QIcon(QStringLiteral(":/quarrin/icons/quarrin.svg")).paint(&p, rect());
}

// ---- tray icon ---------------------------------------------------------------------------------------

QImage tray_icon_image(int pixels, TrayTone tone) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it must be cleared before drawing.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 32-unit square, the grid of the tree's own tray artwork.
  p.scale(pixels / 32.0, pixels / 32.0);
  const QColor ink = to_qcolor(tone == TrayTone::Light ? palette::kFrostText : palette::kDeepNavy);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(2, 2, 28, 28), 7, 7);
  // From here on everything drawn punches a transparent hole into the tile.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // In Clear mode the colour is ignored; the pen and brush only decide which pixels are erased.
  QPen chevron(Qt::black, 3.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(chevron);
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF{QPointF(8.5, 10), QPointF(15, 15.5), QPointF(8.5, 21)});
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(QRectF(16, 18.8, 8.5, 3.4), 1.7, 1.7);
  p.drawEllipse(QPointF(23, 9.5), 2.5, 2.5);
  p.end();
  return image;
}

QIcon tray_icon(TrayTone tone, int pending_count) {
  QIcon icon;
  for (int pixels : {18, 36}) {
    QImage image = tray_icon_image(pixels, tone);
    // The painter is confined to this block so that it has finished before the image becomes a
    // pixmap.
    if (pending_count > 0) {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      // The count sits in a disc at the lower right. At 36 pixels it is 21.6 wide with a 13 pixel
      // font; at 18 it is 10.8 wide with a 6 pixel font.
      const double d = pixels * 0.6;
      const QRectF disc(pixels - d, pixels - d, d, d);
      p.setPen(Qt::NoPen);
      p.setBrush(to_qcolor(palette::kProdCrimson));
      p.drawEllipse(disc);
      QFont f;
      f.setPixelSize(std::max(6, static_cast<int>(d * 0.62)));
      f.setBold(true);
      p.setFont(f);
      p.setPen(Qt::white);
      // 99 is still written out; from 100 on the label is "99+".
      p.drawText(disc, Qt::AlignCenter, pending_count > 99 ? QStringLiteral("99+") : QString::number(pending_count));
    }
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace quarrin::app
