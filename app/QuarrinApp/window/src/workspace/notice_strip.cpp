/*
 * Lays out the crimson strip that several notices share: icon, wrapping text and close button in
 * one row. The caller's frame becomes the parent of everything made here, and the returned
 * pointers let the caller fill the text, add buttons and connect the close button, which does
 * nothing until then.
 */
#include "quarrin/app/window/workspace/notice_strip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

NoticeStripParts build_notice_strip(QFrame* strip, const QString& object_name, const QString& text_name) {
  strip->setObjectName(object_name);
  // The selector names the strip's object, so the background applies to this frame and does not
  // spill onto frames inside it. The object name must therefore match the one set above.
  strip->setStyleSheet(
      QStringLiteral("QFrame#%1 { background: %2; }").arg(object_name, brand::css(brand::kProdCrimson)));
  NoticeStripParts parts;
  parts.row = new QHBoxLayout(strip);
  parts.row->setContentsMargins(12, 7, 12, 7);
  parts.row->setSpacing(10);
  auto* icon = new QLabel(strip);
  icon->setPixmap(brand::icon("guard-filled", Qt::white).pixmap(16, 16));
  parts.row->addWidget(icon, 0, Qt::AlignTop);
  parts.text = plain_label(QString(), strip);
  parts.text->setWordWrap(true);
  parts.text->setObjectName(text_name);
  QFont font = parts.text->font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  parts.text->setFont(font);
  brand::set_text_colour(parts.text, Qt::white);
  // Stretch 1 against 0 for the others gives the text all spare width and keeps the close button
  // at the right edge.
  parts.row->addWidget(parts.text, 1);
  parts.close = new QPushButton(brand::icon("close", Qt::white), QString(), strip);
  parts.close->setFlat(true);
  parts.close->setFocusPolicy(Qt::NoFocus);
  name_for_screen_readers(parts.close, "Dismiss notice", "关闭提示");
  parts.row->addWidget(parts.close, 0, Qt::AlignTop);
  return parts;
}

// The button is parented but not yet in a layout; the caller must place it in the row and set its
// label.
QPushButton* notice_strip_button(QWidget* strip) {
  auto* button = new QPushButton(strip);
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: transparent; border: 1px solid white;"
                     " border-radius: 4px; padding: 1px 8px; font-size: 11px; }"));
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace quarrin::app
