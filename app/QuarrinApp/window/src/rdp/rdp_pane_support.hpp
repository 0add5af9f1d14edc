#pragma once
// What the RDP pane's cards, banner and control bar share: plain strings as Qt's, labels, buttons
// and the overlay card's frame.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <string>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app::rdp_pane_view {

inline QLabel* label(const std::string& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                     bool mono = false) {
  return styled_plain_label(text, px, weight, colour, parent, mono);
}

inline QPushButton* button(const std::string& text, const QString& style, QWidget* parent) {
  // "&" in a label is a literal ampersand here, not a mnemonic marker.
  auto* b = new QPushButton(q(text).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setStyleSheet(style);
  b->setAccessibleName(q(text));
  return b;
}

inline QString plain_button_style(const QColor& text, const QColor& fill, const QColor& border) {
  return QStringLiteral(
             "QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:6px;padding:5px 10px;"
             "font-size:11px;font-weight:600}QPushButton:disabled{color:%4}")
      .arg(brand::css(text), brand::css(fill), brand::css(border), brand::css(brand::kMutedText));
}

inline QWidget* card(QWidget* parent, const QColor& border) {
  auto* c = new QWidget(parent);
  c->setObjectName(QStringLiteral("rdpOverlayCard"));
  c->setAttribute(Qt::WA_StyledBackground);
  c->setStyleSheet(QStringLiteral("#rdpOverlayCard{background:%1;border:1px solid %2;border-radius:12px}")
                       .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(border)));
  return c;
}

}  // namespace quarrin::app::rdp_pane_view
