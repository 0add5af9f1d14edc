#include "quarrin/app/window/brand/brand.hpp"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyleFactory>
#include <QPainter>
#include <QWidget>

// The resources of this static library; Qt's initialiser must be called outside a namespace.
static void init_window_icons() { Q_INIT_RESOURCE(icons); }

namespace quarrin::app::brand {

namespace {

struct SymbolMap {
  std::string_view symbol;
  const char* breeze;  // nullptr: one of our own
  const char* own;
};
constexpr SymbolMap kSymbols[] = {
    {"sidebar.left", "sidebar-collapse-left", nullptr},
    {"magnifyingglass", "edit-find", nullptr},
    {"terminal", nullptr, ":/quarrin/icons/terminal.svg"},
    {"plus.circle", "list-add", nullptr},
    {"bolt.horizontal.circle.fill", nullptr, ":/quarrin/icons/bolt.svg"},
    {"link.badge.plus", "link", nullptr},
    {"sparkles", nullptr, ":/quarrin/icons/sparkles.svg"},
    {"hand.raised.shield.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"xmark", "window-close", nullptr},
    {"checkmark.circle.fill", "dialog-ok-apply", nullptr},
    {"gearshape", "configure", nullptr},
    {"gearshape.fill", "configure", nullptr},
    {"cloud.fill", "folder-cloud", nullptr},
    {"checkmark.cloud.fill", "folder-cloud", nullptr},
    {"cloud.slash.fill", "network-disconnect", nullptr},
    {"globe", "globe", nullptr},
    {"circle", "draw-circle", nullptr},
    {"square.stack.3d.up.fill", "view-list-details", nullptr},
    {"chart.bar.doc.horizontal.fill", "office-chart-bar", nullptr},
    {"key.viewfinder", "password-copy", nullptr},
    {"clock.fill", "clock", nullptr},
    {"sync", "state-sync", nullptr},
    {"sync-off", "state-offline", nullptr},
    {"sync-error", "state-error", nullptr},
    {"key", nullptr, ":/quarrin/icons/key.svg"},
    {"warning", "dialog-warning", nullptr},
    {"tray", nullptr, ":/quarrin/icons/tray.svg"},
    {"logo", nullptr, ":/quarrin/icons/quarrin.svg"},
    {"rectangle.split.2x1", "view-split-left-right", nullptr},
    {"rectangle.split.1x2", "view-split-top-bottom", nullptr},
    {"arrow.clockwise", "view-refresh", nullptr},
    {"bolt.slash.fill", "network-disconnect", nullptr},
    {"network.slash", "network-offline", nullptr},
    {"clock.badge.exclamationmark", "clock", nullptr},
    {"lock.slash.fill", "lock", nullptr},
    {"desktopcomputer", "computer", nullptr},
    {"xmark.circle.fill", "dialog-cancel", nullptr},
    // Our own: the theme's key and bulb are full-colour pictures, which a tint turns into blocks.
    {"key.fill", nullptr, ":/quarrin/icons/key.svg"},
    {"exclamationmark.triangle.fill", "dialog-warning", nullptr},
    {"point.3.connected.trianglepath.dotted", "network-disconnect", nullptr},
    {"doc.on.doc", "edit-copy", nullptr},
    {"lightbulb", nullptr, ":/quarrin/icons/lightbulb.svg"},
    {"plus", "list-add", nullptr},
    {"folder.fill", "folder", nullptr},
    {"folder", "folder", nullptr},
    {"square.and.arrow.down", "document-save", nullptr},
    {"square.and.arrow.down.fill", "document-save", nullptr},
    {"arrow.left.arrow.right.circle", "network-connect", nullptr},
    {"arrow.left.arrow.right.circle.fill", "network-connect", nullptr},
    {"arrow.left.arrow.right", "object-flip-horizontal", nullptr},
    {"arrow.left", "go-previous", nullptr},
    {"arrow.right", "go-next", nullptr},
    {"dot.radiowaves.left.and.right", "network-wireless", nullptr},
    {"bolt.horizontal.fill", nullptr, ":/quarrin/icons/bolt.svg"},
    {"highlighter", "draw-highlight", nullptr},
    {"paintpalette", "color-management", nullptr},
    {"paintpalette.fill", "color-management", nullptr},
    {"doc.on.clipboard", "edit-paste", nullptr},
    {"pencil", "edit-rename", nullptr},
    {"pin", "window-pin", nullptr},
    {"pin.fill", "window-pin", nullptr},
    {"pin.slash", "window-unpin", nullptr},
    {"arrow.counterclockwise", "edit-undo", nullptr},
    {"xmark.circle", "dialog-cancel", nullptr},
    {"eraser", "edit-clear-history", nullptr},
    {"slider.horizontal.3", "configure", nullptr},
    {"hand.raised.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"play.fill", "media-playback-start", nullptr},
    {"pause.fill", "media-playback-pause", nullptr},
    {"arrow.up.right.square", "window-new", nullptr},
    {"macwindow", "window", nullptr},
    {"macwindow.on.rectangle", "window-new", nullptr},
    {"arrow.down.right.and.arrow.up.left", "view-restore", nullptr},
    {"lock.rotation", "system-lock-screen", nullptr},
    {"terminal.fill", nullptr, ":/quarrin/icons/terminal.svg"},
    {"server.rack", "network-server", nullptr},
    {"arrow.up.right", "arrow-right", nullptr},
    {"shield.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"checkmark.shield.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"exclamationmark.shield.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"arrow.down.circle", "download", nullptr},
    {"arrow.down.circle.fill", "download", nullptr},
    {"arrow.clockwise.circle.fill", "view-refresh", nullptr},
    {"forward.end.circle", "media-skip-forward", nullptr},
    {"checkmark.seal.fill", "dialog-ok-apply", nullptr},
    {"clock.badge.checkmark", "clock", nullptr},
    {"exclamationmark.octagon.fill", "dialog-error", nullptr},
    {"arrow.triangle.2.circlepath", "view-refresh", nullptr},
    {"doc.text.magnifyingglass", "viewlog", nullptr},
    {"power", "system-shutdown", nullptr},
    {"line.3.horizontal.decrease.circle", "view-filter", nullptr},
    {"folder.badge.plus", "folder-new", nullptr},
    {"folder.badge.checkmark", "folder-open", nullptr},
    {"list.bullet.rectangle.portrait", "view-list-details", nullptr},
    // AI oversight: the approval cards, the audit log and the MCP settings.
    {"lock.fill", "lock", nullptr},
    {"shield.lefthalf.filled.badge.checkmark", nullptr, ":/quarrin/icons/shield.svg"},
    {"info.circle.fill", "dialog-information", nullptr},
    {"script.fill", "text-x-script", nullptr},
    {"link.circle.fill", "link", nullptr},
    {"shield.checkered", nullptr, ":/quarrin/icons/shield.svg"},
    {"checkmark.shield", nullptr, ":/quarrin/icons/shield.svg"},
    {"doc.badge.gearshape.fill", "document-edit", nullptr},
    {"doc.badge.plus", "document-new", nullptr},
    {"clock.arrow.circlepath", "backup", nullptr},
    {"list.bullet.rectangle.portrait.fill", "view-list-details", nullptr},
    {"square.and.arrow.up", "document-export", nullptr},
    {"tablecells", "table", nullptr},
    {"sidebar.right", "sidebar-expand-right", nullptr},
    {"eye", "view-visible", nullptr},
    {"eye.slash", "view-hidden", nullptr},
    {"network", "network-wired", nullptr},
    {"key.horizontal.fill", nullptr, ":/quarrin/icons/key.svg"},
    {"lock.shield.fill", nullptr, ":/quarrin/icons/shield.svg"},
    {"wand.and.stars", "tools-wizard", nullptr},
    // The port-forward drawer.
    {"trash", "edit-delete", nullptr},
    {"display", "video-display", nullptr},
    {"stop.circle.fill", "media-playback-stop", nullptr},
    {"chevron.down.circle", "go-down", nullptr},
    {"minus", "list-remove", nullptr},
    {"plus.circle.fill", "list-add", nullptr},
    {"bolt.fill", nullptr, ":/quarrin/icons/bolt.svg"},
    {"text.cursor", "edit-select-text", nullptr},
    {"paperplane.fill", "document-send", nullptr},
    {"checkmark.square.fill", "checkbox", nullptr},
    {"square", "draw-rectangle", nullptr},
    {"pencil.circle.fill", "edit-rename", nullptr},
    // The theme drawer and the custom theme editor.
    {"globe", "globe", nullptr},
    {"ellipsis", "overflow-menu", nullptr},
    {"bookmark.fill", "bookmarks", nullptr},
    {"bookmark.slash", "bookmark-remove", nullptr},
    {"arrow.uturn.backward", "edit-undo", nullptr},
    {"textformat.size", "format-font-size-more", nullptr},
    {"chevron.down", "go-down", nullptr},
    {"chevron.up", "go-up", nullptr},
    {"chevron.left", "go-previous", nullptr},
    {"chevron.right", "go-next", nullptr},
    {"sun.max.fill", "weather-clear", nullptr},
    {"moon.fill", "weather-clear-night", nullptr},
    {"square.on.square", "edit-copy", nullptr},
    {"plus.square.on.square", "edit-duplicate", nullptr},
    {"eyedropper.halffull", "color-picker", nullptr},
    {"swatchpalette", "color-management", nullptr},
    // The peer host menus.
    {"lock.shield", "security-high", nullptr},
    {"antenna.radiowaves.left.and.right", "network-wireless", nullptr},
    {"bolt.slash", "network-disconnect", nullptr},
    {"bolt.horizontal.circle", nullptr, ":/quarrin/icons/bolt.svg"},
};

QPixmap tint(const QPixmap& source, const QColor& colour) {
  QPixmap out(source.size());
  out.setDevicePixelRatio(source.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawPixmap(0, 0, source);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), colour);
  return out;
}

}  // namespace

QColor with_alpha(QColor colour, double opacity) {
  colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return colour;
}

QString css(const QColor& c, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF() * opacity);
}

void install_look() {
  init_window_icons();
  init_brand_resources();
  QIcon::setThemeName(QStringLiteral("breeze-dark"));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, kDeepNavyDark);
  p.setColor(QPalette::WindowText, kFrostText);
  p.setColor(QPalette::Base, kDeepNavy);
  p.setColor(QPalette::AlternateBase, kDeepNavyDark);
  p.setColor(QPalette::Text, kFrostText);
  p.setColor(QPalette::Button, kDeepNavy);
  p.setColor(QPalette::ButtonText, kFrostText);
  p.setColor(QPalette::Highlight, kSeaGlassTeal);
  p.setColor(QPalette::HighlightedText, kDeepNavyDark);
  p.setColor(QPalette::ToolTipBase, kDeepNavy);
  p.setColor(QPalette::ToolTipText, kFrostText);
  p.setColor(QPalette::PlaceholderText, kMutedText);
  p.setColor(QPalette::Disabled, QPalette::Text, with_alpha(kMutedText, 0.6));
  p.setColor(QPalette::Disabled, QPalette::WindowText, with_alpha(kMutedText, 0.6));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, with_alpha(kMutedText, 0.6));
  QApplication::setPalette(p);
}

QIcon icon(std::string_view symbol, const QColor& colour) {
  QIcon base;
  for (const auto& s : kSymbols) {
    if (s.symbol != symbol) continue;
    base = s.breeze ? QIcon::fromTheme(QString::fromLatin1(s.breeze)) : QIcon(QString::fromLatin1(s.own));
    if (base.isNull() && s.own) base = QIcon(QString::fromLatin1(s.own));
    break;
  }
  if (base.isNull() || !colour.isValid()) return base;
  QIcon out;
  for (int size : {12, 16, 22, 32, 48}) out.addPixmap(tint(base.pixmap(size, size), colour));
  return out;
}

void fill_background(QWidget* widget, const QColor& colour) {
  widget->setAutoFillBackground(true);
  QPalette pal = widget->palette();
  pal.setColor(QPalette::Window, colour);
  widget->setPalette(pal);
}

void set_text_colour(QWidget* widget, const QColor& colour) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::WindowText, colour);
  widget->setPalette(pal);
}

QWidget* hairline(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(css(kSubtleBorder, 0.35)));
  return line;
}

QPixmap logo(int size) {
  init_brand_resources();
  return QIcon(QStringLiteral(":/quarrin/icons/quarrin.svg")).pixmap(size, size);
}

}  // namespace quarrin::app::brand
