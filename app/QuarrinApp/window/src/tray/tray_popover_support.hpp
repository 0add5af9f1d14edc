#pragma once
// What the tray popover's widgets share: its sizes, colours from the appearance, fonts at a pixel
// size, plain-text labels, symbols and the rounded fill.
#include <QAbstractButton>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/tray/tray_popover_actions.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/widgets/capped_height.hpp"
#include "quarrin/app/window/brand/appearance.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app::tray_view {

namespace tp = tray_popover;

constexpr int kWidth = 320;
constexpr double kScrollCap = 560;
constexpr int kHostListHeight = 156;

inline QColor qc(const ToneColour& t) { return to_qcolor(t); }
inline QColor hexc(std::string_view hex, double opacity = 1.0) {
  QColor c = colour_from_hex(hex);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

inline void set_colour(QWidget* w, const QColor& colour) {
  // A label's own style sheet: the window's style sheets would otherwise give it their colour.
  if (qobject_cast<QLabel*>(w)) w->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(colour)));
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

// Every text here may come from the daemon or another device: shown as plain text only.
inline QLabel* label(const QString& text, double px, int weight, const QColor& colour, QWidget* parent,
                     bool mono = false) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font_px(px, weight, mono));
  set_colour(l, colour);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

inline QLabel* symbol(std::string_view name, const QColor& colour, int px, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::icon(name, colour).pixmap(px, px));
  l->setFixedSize(px, px);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

inline void rounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& stroke = QColor(),
                    double width = 0) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  p.fillPath(path, fill);
  if (stroke.isValid() && width > 0) {
    const double i = width / 2;
    QPainterPath inner;
    inner.addRoundedRect(r.adjusted(i, i, -i, -i), std::max(0.0, radius - i), std::max(0.0, radius - i));
    p.strokePath(inner, QPen(stroke, width));
  }
}

}  // namespace quarrin::app::tray_view
