/*
 * Makes and styles the pieces of an approval card: the answer buttons, the icon tile and plain
 * text labels. The functions keep no state. make_answer_button() gives a bare button, and a style
 * function then sets its text, accessible name and colours; it can run again on the same button,
 * because each setting replaces the earlier one.
 */
#include "quarrin/app/window/approval_card_parts.hpp"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "quarrin/app/oversight/approval_panel.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

QPushButton* make_answer_button(QWidget* parent, const char* object_name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(object_name));
  // Inside a dialog a push button is auto-default unless told otherwise, and Return could then
  // press an answer.
  b->setAutoDefault(false);
  // Tab reaches the button, but a click does not move the keyboard focus to it.
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

void style_deny_button(QPushButton* deny, const QString& label) {
  // Only the pointer is passed on, so the hint must end with a null character. The accessible name
  // below leaves the hint out.
  deny->setText(label + QStringLiteral("   ") + QString::fromUtf8(oversight::kDenyKeyHint.data()));
  deny->setAccessibleName(label);
  deny->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                     " padding: 7px 14px; font-size: 12px; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder),
               brand::css(brand::kMutedText, 0.6)));
}

void style_approve_button(QPushButton* approve, const QString& label, bool production, bool lock) {
  const QColor text = production ? Qt::white : brand::kDeepNavyDark;
  const QColor fill = production ? brand::kProdCrimson : brand::kLuminousCursor;
  // The empty icon removes a lock left by an earlier styling.
  approve->setIcon(lock ? brand::icon("lock.fill", text) : QIcon());
  // '&' would mark a mnemonic in a button's text ("Approve & Write").
  approve->setText(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")) + QStringLiteral("   ") +
                   QString::fromUtf8(oversight::kApproveKeyHint.data()));
  approve->setAccessibleName(label);
  approve->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 7px;"
                                        " padding: 7px 16px; font-size: 12.5px; font-weight: 700; }"
                                        "QPushButton:disabled { background: %3; }")
                             .arg(brand::css(text), brand::css(fill), brand::css(fill, 0.55)));
}

void paint_icon_tile(QLabel* tile, std::string_view symbol, const QColor& colour, double fill_opacity) {
  // The pixmap is sized in device pixels and drawn in logical ones: at a ratio of 1.5 it holds 54
  // x 54 pixels, while the drawing below still works on a 36 x 36 area.
  QPixmap pixmap(36 * tile->devicePixelRatio(), 36 * tile->devicePixelRatio());
  pixmap.setDevicePixelRatio(tile->devicePixelRatio());
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(brand::with_alpha(colour, fill_opacity));
  p.drawRoundedRect(QRectF(0, 0, 36, 36), 8, 8);
  // (36 - 18) / 2 = 9 centres the symbol.
  p.drawPixmap(QRect(9, 9, 18, 18), brand::icon(symbol, colour).pixmap(18, 18));
  p.end();
  tile->setFixedSize(36, 36);
  tile->setPixmap(pixmap);
}

QLabel* plain_label(QWidget* parent, const QString& css) {
  auto* l = new QLabel(parent);
  // By default a label guesses the format; this way markup in the text appears as typed.
  l->setTextFormat(Qt::PlainText);
  if (!css.isEmpty()) l->setStyleSheet(css);
  return l;
}

}  // namespace quarrin::app
