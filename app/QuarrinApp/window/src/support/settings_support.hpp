#pragma once
// What the settings pages share: labels in the brand's sizes, titled cards, the prominent button
// and the colours of the sync tones.
#include <QColor>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <string>
#include <string_view>

#include "quarrin/app/settings/settings_pages.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app::settings_ui {

// A text for a widget that reads '&' as a shortcut marker (group box titles, tool buttons).
inline QString literal(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// Plain text only: names and errors from elsewhere are never read as markup.
inline QLabel* label(const QString& text, QWidget* parent, double px, const QColor& colour, bool bold = false,
                     bool mono = false) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(static_cast<int>(px + 0.5));
  f.setBold(bold);
  if (mono) f.setFamily(QStringLiteral("monospace"));
  l->setFont(f);
  brand::set_text_colour(l, colour);
  return l;
}

inline QLabel* icon_label(std::string_view symbol, const QColor& colour, int px, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::icon(symbol, colour).pixmap(px, px));
  l->setFixedSize(px + 2, px + 2);
  return l;
}

// A titled group box; its content column is returned through `content`.
inline QGroupBox* card(const QString& title, QWidget* parent, QVBoxLayout*& content, int spacing = 10) {
  auto* box = new QGroupBox(literal(title), parent);
  box->setAccessibleName(title);
  QFont f = box->font();
  f.setPixelSize(12);
  f.setBold(true);
  box->setFont(f);
  content = new QVBoxLayout(box);
  content->setContentsMargins(10, 12, 10, 10);
  content->setSpacing(spacing);
  return box;
}

// A page's scrolling body, added to `page`: a frameless area that scrolls only up and down, with
// the column the page's cards go in.
struct ScrollingColumn {
  QWidget* body;
  QVBoxLayout* column;
  QScrollArea* scroll;
};
inline ScrollingColumn scrolling_column(QWidget* parent, QVBoxLayout* page, int horizontal, int vertical, int spacing) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  brand::fill_background(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(horizontal, vertical, horizontal, vertical);
  column->setSpacing(spacing);
  scroll->setWidget(body);
  page->addWidget(scroll, 1);
  return {body, column, scroll};
}

inline QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kSubtleBorder)));
  return line;
}

inline QPushButton* prominent(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                                  " padding: 5px 12px; font-weight: 600; }"
                                  " QPushButton:disabled { background: %3; color: %4; }")
                       .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kPorcelainWhite),
                            brand::css(brand::kSeaGlassTeal, 0.35), brand::css(brand::kMutedText)));
  return b;
}

inline QColor tone_colour(SyncTone tone) {
  switch (tone) {
    case SyncTone::Bright: return brand::kLuminousCursor;
    case SyncTone::Teal: return brand::kSeaGlassTeal;
    case SyncTone::Amber: return brand::kWarnAmber;
    case SyncTone::Crimson: return brand::kProdCrimson;
    case SyncTone::Grey: return QColor(0x8E, 0x8E, 0x93);
  }
  return brand::kMutedText;
}

}  // namespace quarrin::app::settings_ui
