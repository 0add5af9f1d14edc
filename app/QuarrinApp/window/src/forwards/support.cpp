// What the port-forward drawer's views share (support.hpp).
#include "support.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QToolButton>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/platform.hpp"

namespace quarrin::app::forward_views {

// Supplies the drawer's views with ready-styled widgets and with access to the desktop. The two
// builders return widgets owned by the parent passed in, so callers do not delete them; the other
// two functions hand a UTF-8 string to the system and keep nothing.
QToolButton* icon_button(const char* symbol, const QColor& tint, const std::string& help, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(brand::icon(symbol, tint));
  b->setIconSize(QSize(12, 12));
  b->setFixedSize(24, 22);
  b->setAutoRaise(true);
  b->setToolTip(plain_tooltip(help));
  b->setAccessibleName(q(help));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 5px; }"
                                  "QToolButton:hover { background: %2; }")
                       .arg(brand::css(brand::kDeepNavyDark, 0.8), brand::css(brand::kDeepNavyElevated)));
  return b;
}

QLabel* chip(const QString& text, const QColor& colour, QWidget* parent) {
  auto* l = plain_label(text, parent);
  l->setFont(font_px(9.5, QFont::Bold, true));
  // One colour gives the whole chip: full strength for the text, 16% for the fill and 40% for the
  // border, so a caller picks a single colour.
  l->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 4px; "
                                  "padding: 1px 5px;")
                       .arg(brand::css(colour), brand::css(colour, 0.16), brand::css(colour, 0.4)));
  return l;
}

bool open_with_desktop(const std::string& url) { return DesktopUrlOpener().open_url(url); }

void copy_to_clipboard(const std::string& text) {
  // Both selections: pasting with the middle button finds it too.
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
  // Platforms without a separate mouse selection report false, and there only the ordinary
  // clipboard is written.
  if (clipboard->supportsSelection()) clipboard->setText(QString::fromStdString(text), QClipboard::Selection);
}

}  // namespace quarrin::app::forward_views
