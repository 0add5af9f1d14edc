#pragma once
// The row the workspace's warning banners share: an amber band, the guard icon and a message that
// wraps rather than being cut (what it names must be read whole).
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QString>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

struct WarningRow {
  QHBoxLayout* row;
  QLabel* text;
};

// Lays `frame` (named `frame_name`) out as such a band; its message label is named `text_name`.
inline WarningRow lay_out_warning_row(QFrame* frame, const QString& frame_name, const QString& text_name) {
  frame->setObjectName(frame_name);
  frame->setStyleSheet(
      QStringLiteral("QFrame#%1 { background: %2; }").arg(frame_name, brand::css(brand::kWarnAmber, 0.18)));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  auto* icon = new QLabel(frame);
  icon->setPixmap(brand::icon("guard-filled", brand::kWarnAmber).pixmap(16, 16));
  row->addWidget(icon);
  QLabel* text = plain_label(QString(), frame);
  text->setWordWrap(true);
  text->setObjectName(text_name);
  QFont font = text->font();
  font.setPixelSize(12);
  text->setFont(font);
  brand::set_text_colour(text, brand::kFrostText);
  row->addWidget(text, 1);
  return {row, text};
}

}  // namespace quarrin::app
