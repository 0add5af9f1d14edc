#include "pane_support.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app::pane_detail {

QColor accent_colour(pane::Accent a) {
  switch (a) {
    case pane::Accent::Muted: return brand::kMutedText;
    case pane::Accent::Amber: return brand::kWarnAmber;
    case pane::Accent::Crimson: return brand::kProdCrimson;
  }
  return brand::kProdCrimson;
}

QLabel* text_label(const QString& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                   bool mono) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);  // remote texts never become markup
  QFont f = mono ? QFont(QStringLiteral("DejaVu Sans Mono")) : l->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  l->setFont(f);
  brand::set_text_colour(l, colour);
  return l;
}

QPushButton* flat_button(const QString& text, const QColor& fg, const QString& fill, const QString& border,
                         QWidget* parent, int px) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);  // the terminal keeps the keys
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: %3; border-radius: 6px;"
                                  " padding: 5px 12px; font-size: %4px; font-weight: 600; }"
                                  "QPushButton:disabled { color: %5; }")
                       .arg(brand::css(fg), fill, border)
                       .arg(px)
                       .arg(brand::css(fg, 0.45)));
  return b;
}

QLabel* env_badge(HostEnv env, QWidget* parent) {
  QColor c = brand::kSeaGlassTeal;
  if (env == HostEnv::Local) c = brand::kLocalSlate;
  if (env == HostEnv::Stg) c = brand::kWarnAmber;
  if (env == HostEnv::Prod) c = brand::kProdCrimson;
  auto* l = text_label(q(std::string(wire_name(env))).toUpper(), 9, QFont::Bold, c, parent);
  l->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 3px;"
                                  " padding: 0px 4px; }")
                       .arg(brand::css(c, 0.16), brand::css(c, 0.45)));
  return l;
}

bool is_text_input(QWidget* w) {
  return qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
         qobject_cast<QAbstractSpinBox*>(w);
}

bool focus_inside(QWidget* container) {
  QWidget* f = QApplication::focusWidget();
  return f && (f == container || container->isAncestorOf(f));
}

QVBoxLayout* centred_card(QWidget* overlay, const QColor& border, int max_width, QFrame** card_out) {
  auto* outer = new QVBoxLayout(overlay);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* card = new QFrame(overlay);
  card->setObjectName(QStringLiteral("paneCard"));
  card->setMaximumWidth(max_width);
  card->setStyleSheet(QStringLiteral("QFrame#paneCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                          .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(border)));
  outer->addWidget(card, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  *card_out = card;
  return col;
}

}  // namespace quarrin::app::pane_detail
