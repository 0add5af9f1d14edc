#include "quarrin/app/window/brand/brand.hpp"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QPalette>
#include <QStyleFactory>
#include <QPainter>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

// The resources of this static library; Qt's initialiser must be called outside a namespace.
static void init_window_icons() { Q_INIT_RESOURCE(icons); }

namespace quarrin::app::brand {

namespace {

// The window's icons by their ids: each id draws a Breeze icon, or one of our own SVGs (bundled
// in icons.qrc) where Breeze has none or where a tint must not turn a picture into a block. An id
// says what the icon shows or does here; models hand these ids to the views.
struct IconSource {
  std::string_view id;
  const char* breeze;  // nullptr: one of our own
  const char* own;
};
constexpr IconSource kIcons[] = {
    {"sidebar-left", "sidebar-collapse-left", nullptr},
    {"search", "edit-find", nullptr},
    {"terminal", nullptr, ":/quarrin/icons/terminal.svg"},
    {"add-circle", "list-add", nullptr},
    {"peer-filled", nullptr, ":/quarrin/icons/bolt.svg"},
    {"link-add", "link", nullptr},
    {"sparkles", nullptr, ":/quarrin/icons/sparkles.svg"},
    {"guard-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"close", "window-close", nullptr},
    {"done-filled", "dialog-ok-apply", nullptr},
    {"settings", "configure", nullptr},
    {"settings-filled", "configure", nullptr},
    {"cloud-filled", "folder-cloud", nullptr},
    {"cloud-done-filled", "folder-cloud", nullptr},
    {"cloud-off-filled", "network-disconnect", nullptr},
    {"globe", "globe", nullptr},
    {"circle", "draw-circle", nullptr},
    {"layers-filled", "view-list-details", nullptr},
    {"report-filled", "office-chart-bar", nullptr},
    {"key-scan", "password-copy", nullptr},
    {"clock-filled", "clock", nullptr},
    {"sync", "state-sync", nullptr},
    {"sync-off", "state-offline", nullptr},
    {"sync-error", "state-error", nullptr},
    {"key", nullptr, ":/quarrin/icons/key.svg"},
    {"warning", "dialog-warning", nullptr},
    {"tray", nullptr, ":/quarrin/icons/tray.svg"},
    {"logo", nullptr, ":/quarrin/icons/quarrin.svg"},
    {"split-right", "view-split-left-right", nullptr},
    {"split-down", "view-split-top-bottom", nullptr},
    {"reload", "view-refresh", nullptr},
    {"peer-off-filled", "network-disconnect", nullptr},
    {"network-off", "network-offline", nullptr},
    {"clock-alert", "clock", nullptr},
    {"unlocked-filled", "lock", nullptr},
    {"desktop", "computer", nullptr},
    {"cancel-filled", "dialog-cancel", nullptr},
    // Our own: the theme's key and bulb are full-colour pictures, which a tint turns into blocks.
    {"key-filled", nullptr, ":/quarrin/icons/key.svg"},
    {"alert-filled", "dialog-warning", nullptr},
    {"route", "network-disconnect", nullptr},
    {"copy", "edit-copy", nullptr},
    {"lightbulb", nullptr, ":/quarrin/icons/lightbulb.svg"},
    {"plus", "list-add", nullptr},
    {"folder-filled", "folder", nullptr},
    {"folder", "folder", nullptr},
    {"import", "document-save", nullptr},
    {"import-filled", "document-save", nullptr},
    {"forwards", "network-connect", nullptr},
    {"forwards-filled", "network-connect", nullptr},
    {"swap", "object-flip-horizontal", nullptr},
    {"back", "go-previous", nullptr},
    {"next", "go-next", nullptr},
    {"broadcast", "network-wireless", nullptr},
    {"quick-command-filled", nullptr, ":/quarrin/icons/bolt.svg"},
    {"highlighter", "draw-highlight", nullptr},
    {"palette", "color-management", nullptr},
    {"palette-filled", "color-management", nullptr},
    {"paste", "edit-paste", nullptr},
    {"pencil", "edit-rename", nullptr},
    {"pin", "window-pin", nullptr},
    {"pin-filled", "window-pin", nullptr},
    {"unpin", "window-unpin", nullptr},
    {"undo", "edit-undo", nullptr},
    {"cancel", "dialog-cancel", nullptr},
    {"eraser", "edit-clear-history", nullptr},
    {"adjust", "configure", nullptr},
    {"stop-hand-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"play-filled", "media-playback-start", nullptr},
    {"pause-filled", "media-playback-pause", nullptr},
    {"open-external", "window-new", nullptr},
    {"window", "window", nullptr},
    {"window-detach", "window-new", nullptr},
    {"shrink", "view-restore", nullptr},
    {"enlarge", "view-fullscreen", nullptr},
    {"rotation-lock", "system-lock-screen", nullptr},
    {"terminal-filled", nullptr, ":/quarrin/icons/terminal.svg"},
    {"server", "network-server", nullptr},
    {"open-link", "arrow-right", nullptr},
    {"shield-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"shield-check-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"shield-alert-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"download", "download", nullptr},
    {"download-filled", "download", nullptr},
    {"reload-circle-filled", "view-refresh", nullptr},
    {"skip", "media-skip-forward", nullptr},
    {"verified-filled", "dialog-ok-apply", nullptr},
    {"clock-done", "clock", nullptr},
    {"error-filled", "dialog-error", nullptr},
    {"update-check", "view-refresh", nullptr},
    {"log-view", "viewlog", nullptr},
    {"power", "system-shutdown", nullptr},
    {"filter", "view-filter", nullptr},
    {"folder-add", "folder-new", nullptr},
    {"folder-done", "folder-open", nullptr},
    {"list", "view-list-details", nullptr},
    // AI oversight: the approval cards, the audit log and the MCP settings.
    {"lock-filled", "lock", nullptr},
    {"shield-half-check", nullptr, ":/quarrin/icons/shield.svg"},
    {"shield-half", nullptr, ":/quarrin/icons/shield.svg"},
    {"app-missing", "application-x-executable", nullptr},
    {"info-filled", "dialog-information", nullptr},
    {"script-filled", "text-x-script", nullptr},
    {"link-filled", "link", nullptr},
    {"shield-checkered", nullptr, ":/quarrin/icons/shield.svg"},
    {"shield-check", nullptr, ":/quarrin/icons/shield.svg"},
    {"file-settings-filled", "document-edit", nullptr},
    {"file-add", "document-new", nullptr},
    {"history", "backup", nullptr},
    {"list-filled", "view-list-details", nullptr},
    {"export", "document-export", nullptr},
    {"table", "table", nullptr},
    {"sidebar-right", "sidebar-expand-right", nullptr},
    {"eye", "view-visible", nullptr},
    {"eye-off", "view-hidden", nullptr},
    {"network", "network-wired", nullptr},
    {"access-key-filled", nullptr, ":/quarrin/icons/key.svg"},
    {"lock-shield-filled", nullptr, ":/quarrin/icons/shield.svg"},
    {"wizard", "tools-wizard", nullptr},
    // The port-forward drawer.
    {"trash", "edit-delete", nullptr},
    {"display", "video-display", nullptr},
    {"stop-filled", "media-playback-stop", nullptr},
    {"expand-circle", "go-down", nullptr},
    {"minus", "list-remove", nullptr},
    {"add-circle-filled", "list-add", nullptr},
    {"bolt-filled", nullptr, ":/quarrin/icons/bolt.svg"},
    {"text-cursor", "edit-select-text", nullptr},
    {"send-filled", "document-send", nullptr},
    {"checkbox-filled", "checkbox", nullptr},
    {"square", "draw-rectangle", nullptr},
    {"edit-circle-filled", "edit-rename", nullptr},
    // The theme drawer and the custom theme editor.
    {"more", "overflow-menu", nullptr},
    {"bookmark-filled", "bookmarks", nullptr},
    {"bookmark-off", "bookmark-remove", nullptr},
    {"revert", "edit-undo", nullptr},
    {"text-size", "format-font-size-more", nullptr},
    {"chevron-down", "go-down", nullptr},
    {"chevron-up", "go-up", nullptr},
    {"chevron-left", "go-previous", nullptr},
    {"chevron-right", "go-next", nullptr},
    {"sun-filled", "weather-clear", nullptr},
    {"moon-filled", "weather-clear-night", nullptr},
    {"duplicate", "edit-copy", nullptr},
    {"duplicate-add", "edit-duplicate", nullptr},
    {"eyedropper", "color-picker", nullptr},
    {"swatches", "color-management", nullptr},
    // The peer host menus.
    {"lock-shield", "security-high", nullptr},
    {"antenna", "network-wireless", nullptr},
    {"peer-off", "network-disconnect", nullptr},
    {"peer", nullptr, ":/quarrin/icons/bolt.svg"},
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

namespace {

QIcon base_icon(const IconSource& s) {
  QIcon base = s.breeze ? QIcon::fromTheme(QString::fromLatin1(s.breeze)) : QIcon(QString::fromLatin1(s.own));
  if (base.isNull() && s.own) base = QIcon(QString::fromLatin1(s.own));
  return base;
}

// A tinted icon holds the picture at these sizes; a request takes the smallest that covers it (or
// the largest), scaled down, as Qt's pixmap icons choose.
constexpr int kTintSizes[] = {12, 16, 22, 32, 48};

// An icon made when it is first drawn or asked about: the window holds a few hundred (in views,
// drawers and menus not shown yet), and reading each one's SVG and tinting it at every size made
// up a fifth of the start. A tinted icon is tinted at a size the first time a size needs it.
class DeferredIconEngine : public QIconEngine {
 public:
  // One state for every icon of the same id and colour (the window's close buttons, chevrons and
  // the like), so that each picture is made once.
  DeferredIconEngine(const IconSource& source, const QColor& colour) {
    // Kept to the end of the process: its pictures must not go after the application object.
    static auto* shared = new std::map<std::pair<const IconSource*, qint64>, std::shared_ptr<State>>;
    auto& state = (*shared)[{&source, colour.isValid() ? qint64(colour.rgba()) : qint64(-1)}];
    if (!state) state = std::make_shared<State>(State{&source, colour, std::nullopt, QIcon(), 0});
    state_ = state;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    for_size(rect.size() * dpr).paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return for_size(size).actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return for_size(size).pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    // The size is in device pixels already.
    return for_size(size).pixmap(size / scale, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    if (!tinted()) return base().availableSizes(mode, state);
    for (int size : kTintSizes) for_size(QSize(size, size));
    return state_->tinted.availableSizes(mode, state);
  }
  QString iconName() override { return tinted() ? QString() : base().name(); }
  // Asked by every button's size hint: answered from the theme's index and the resources, without
  // reading the picture.
  bool isNull() override {
    if (state_->base) return state_->base->isNull();
    const IconSource& s = *state_->source;
    if (s.breeze && QIcon::hasThemeIcon(QString::fromLatin1(s.breeze))) return false;
    return !(s.own && QFile::exists(QString::fromLatin1(s.own)));
  }
  QString key() const override { return QStringLiteral("quarrin-deferred"); }
  QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

 private:
  struct State {
    const IconSource* source;
    QColor colour;
    std::optional<QIcon> base;
    QIcon tinted;         // the sizes made so far
    unsigned made_sizes;  // bit i: kTintSizes[i] is in `tinted`
  };
  const QIcon& base() {
    if (!state_->base) state_->base = base_icon(*state_->source);
    return *state_->base;
  }
  bool tinted() { return state_->colour.isValid() && !base().isNull(); }
  // The icon to answer a request of `size` (device pixels) from: the base one untinted, or the
  // tinted one once it holds the size Qt would choose for the request among all of kTintSizes.
  const QIcon& for_size(const QSize& size) {
    if (!tinted()) return base();
    const qint64 area = qint64(size.width()) * size.height();
    std::size_t i = 0;
    while (i + 1 < std::size(kTintSizes) && qint64(kTintSizes[i]) * kTintSizes[i] < area) ++i;
    if (!(state_->made_sizes & (1u << i))) {
      state_->made_sizes |= 1u << i;
      state_->tinted.addPixmap(tint(base().pixmap(kTintSizes[i], kTintSizes[i]), state_->colour));
    }
    return state_->tinted;
  }
  std::shared_ptr<State> state_;
};

}  // namespace

QIcon icon(std::string_view id, const QColor& colour) {
  for (const auto& s : kIcons)
    if (s.id == id) return QIcon(new DeferredIconEngine(s, colour));
  return QIcon();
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
