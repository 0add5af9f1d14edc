/*
 * Two toolbar buttons and an approval badge keep their look in step with shared state reached
 * through a ShellContext. In each of them a refresher reruns apply(), which rebuilds icon, texts
 * and style from the current values, so a toolbar click just sets a flag and the highlight follows
 * from it. The constructors create their widgets first, then register the watches, then call
 * apply() once for the initial look. The badge is either a system tray icon or a plain tool
 * button, settled at construction, and both open the same popover.
 */
#include "quarrin/app/window/toolbar.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>

#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/menu_commands.hpp"
#include "quarrin/app/shell/tray_popover_actions.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/appearance.hpp"
#include "quarrin/app/window/brand.hpp"
#include "quarrin/app/window/tray_popover.hpp"
#include "quarrin/app/widgets/brand_art.hpp"

namespace quarrin::app {

namespace {

// Maps the rule layer's colour names to brand colours, so the rules can pick a colour without
// handling QColor.
QColor colour_of(workspace_rules::BrandColour c) {
  using C = workspace_rules::BrandColour;
  switch (c) {
    case C::LuminousCursor: return brand::kLuminousCursor;
    case C::WarnAmber: return brand::kWarnAmber;
    case C::MutedText: return brand::kMutedText;
    case C::ProdCrimson: return brand::kProdCrimson;
    case C::SeaGlassTeal: return brand::kSeaGlassTeal;
  }
  // Reached only for a value outside the listed enumerators; muted text is the neutral fallback.
  return brand::kMutedText;
}

// Returns a complete style sheet, because setStyleSheet replaces the previous one and nothing of
// the old highlight state may linger.
QString button_style(bool highlighted) {
  return QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }")
      .arg(highlighted ? brand::css(brand::kSeaGlassTeal, 0.18) : brand::css(brand::kDeepNavy, 0.75));
}

// A segment of the top row: its own strip background with the hairline, draggable outside the
// button.
QToolButton* segment(QWidget* self, int trailing) {
  // Installs the layout on self, so call it once per widget and before anything uses layout(). The
  // trailing value is the right margin in pixels.
  self->setFixedHeight(38);
  brand::fill_background(self);
  auto* drag = new WindowDragArea(self);
  // Lowered beneath its siblings so that it does not take the clicks meant for the button.
  drag->lower();
  auto* row = new QHBoxLayout(self);
  // The bottom margin of 1 keeps the hairline row free: of the 38 pixels, 37 remain for the
  // button.
  row->setContentsMargins(0, 0, trailing, 1);
  row->setSpacing(0);
  auto* button = new QToolButton(self);
  button->setFixedSize(26, 24);
  button->setIconSize(QSize(14, 14));
  row->addWidget(button);
  return button;
}

}  // namespace

// ---- sync ----------------------------------------------------------------------------------------

SyncToolbarButton::SyncToolbarButton(ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  auto* separator = new QWidget(this);
  separator->setFixedSize(1, 14);
  separator->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.45)));
  button_ = segment(this, 5);
  // The separator goes in only now because segment() creates the layout. With the spacing at index
  // 1, the row reads separator, 7 pixel gap, button.
  static_cast<QHBoxLayout*>(layout())->insertWidget(0, separator);
  static_cast<QHBoxLayout*>(layout())->insertSpacing(1, 7);
  button_->setObjectName(QStringLiteral("syncButton"));
  connect(button_, &QToolButton::clicked, this, [this] { context_.ui.is_sync_settings_presented.set(true); });
  refresher_.watch(context_.ui.is_sync_settings_presented);
  refresher_.watch(context_.language.language);
  apply();
}

void SyncToolbarButton::apply() {
  // The first two arguments are constants, so the presented flag and the language are the inputs
  // that vary here, and those are the two values being watched.
  const auto look =
      workspace_rules::sync_button_look({}, false, *context_.ui.is_sync_settings_presented, context_.language);
  button_->setIcon(brand::icon(look.icon, colour_of(look.icon_colour)));
  button_->setStyleSheet(button_style(look.highlighted));
  button_->setToolTip(QString::fromStdString(look.tooltip));
  button_->setAccessibleName(QString::fromStdString(context_.language.t("Device Sync", "设备同步")));
}

// ---- settings ----------------------------------------------------------------------------------

SettingsToolbarButton::SettingsToolbarButton(ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  button_ = segment(this, 10);
  button_->setObjectName(QStringLiteral("settingsButton"));
  connect(button_, &QToolButton::clicked, this, [this] {
    // The tab is set before the flag, so whatever reacts to the flag already finds General
    // selected.
    context_.ui.selected_settings_tab.set(AppSettingsTab::General);
    context_.ui.is_app_settings_presented.set(true);
  });
  refresher_.watch(context_.ui.is_app_settings_presented);
  refresher_.watch(context_.language.language);
  apply();
}

void SettingsToolbarButton::apply() {
  const bool presented = *context_.ui.is_app_settings_presented;
  button_->setIcon(brand::icon("gearshape", presented ? brand::kLuminousCursor : brand::kMutedText));
  button_->setStyleSheet(button_style(presented));
  // The shortcut hint is appended to the tooltip only; the accessible name below stays free of it.
  button_->setToolTip(QString::fromStdString(context_.language.t("Settings & Language", "设置与语言") +
                                             key_hint(ShellCommand::GeneralSettings)));
  button_->setAccessibleName(QString::fromStdString(context_.language.t("Settings", "设置")));
}

// ---- approval badge -------------------------------------------------------------------------------

ApprovalBadge::ApprovalBadge(ShellContext& context, TrayPopover& actions, DesktopAppearance& appearance, bool use_tray,
                             QObject* parent)
    : QObject(parent),
      context_(context),
      appearance_(appearance),
      popover_(std::make_unique<TrayPopoverView>(context, actions, appearance)),
      menu_(std::make_unique<QMenu>()),
      refresher_(this, [this] { apply(); }) {
  // quit is looked up when the action runs, not captured now, so it may be assigned after
  // construction. While it is empty, the action does nothing.
  actions.quit = [this] {
    if (quit) quit();
  };
  menu_->setObjectName(QStringLiteral("trayMenu"));
  // Both actions start with empty text; apply() fills it in and renews it when the language
  // changes.
  open_ = menu_->addAction(
      QString(), [this] { context_.ui.main_window_presenter().bring_main_window_to_front(std::nullopt, true); });
  menu_->addSeparator();
  quit_ = menu_->addAction(QString(), [this] {
    if (quit) quit();
  });

  if (use_tray) {
    tray_ = new QSystemTrayIcon(this);
    // The tray icon does not take ownership of the menu; menu_ keeps it, which is why the
    // destructor has to detach it.
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Only a plain click opens the popover; a context request is answered by the menu set above.
      if (reason == QSystemTrayIcon::Trigger) show_popup();
    });
    tray_->show();
  } else {
    // Created without a parent, so Qt's object tree does not own it until a container adopts it.
    item_ = new QToolButton;
    item_->setObjectName(QStringLiteral("approvalBadge"));
    item_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    item_->setIconSize(QSize(14, 14));
    item_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                        " padding: 2px 6px; font-weight: 600; margin-right: 6px; }")
                             .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy, 0.75)));
    connect(item_, &QToolButton::clicked, this, [this] { show_popup(); });
  }
  refresher_.watch(appearance_.dark);
  refresher_.watch(context_.store.approval_badge_store.pending_count);
  refresher_.watch(context_.language.language);
  apply();
}

ApprovalBadge::~ApprovalBadge() {
  // The tray icon is a child object and is deleted in the QObject base destructor, after the
  // members are gone. Without this line it would still point to the destroyed menu in between.
  if (tray_) tray_->setContextMenu(nullptr);
}

// A count of 3 gives "Quarrin (3)"; zero or less gives the bare name.
QString ApprovalBadge::accessible_text() const {
  const auto count = *context_.store.approval_badge_store.pending_count;
  return count < 1 ? QStringLiteral("Quarrin") : QStringLiteral("Quarrin (%1)").arg(count);
}

// Works as a toggle: a visible popover is closed, otherwise it opens next to the badge.
void ApprovalBadge::show_popup() {
  if (popover_->isVisible()) {
    popover_->close();
    return;
  }
  // By now the popover is already hidden, so without this check the click that dismissed it would
  // open it again at once.
  if (popover_->just_closed()) return;  // this click is what closed it
  QRect anchor;
  if (item_) {
    // The button's position is converted to global coordinates, the same system that the tray
    // geometry uses.
    anchor = QRect(item_->mapToGlobal(QPoint(0, 0)), item_->size());
  } else if (tray_) {
    anchor = tray_->geometry();  // empty where the tray does not say: the cursor then
  }
  popover_->popup_at(anchor);
}

// Needs both menu actions to exist, and updates whichever badge form was created.
void ApprovalBadge::apply() {
  const auto count = *context_.store.approval_badge_store.pending_count;
  const auto& l = context_.language;
  open_->setText(QString::fromStdString(l.t("Open Quarrin", "打开 Quarrin")));
  quit_->setText(QString::fromStdString(l.t("Quit Quarrin", "退出 Quarrin")));
  const QString name = accessible_text();
  if (tray_) {
    // Trays do not tint icons: the light shape on a dark panel, the dark one on a light panel.
    tray_->setIcon(tray_icon(appearance_.is_dark() ? TrayTone::Light : TrayTone::Dark, static_cast<int>(count)));
    tray_->setToolTip(name);
  }
  if (item_) {
    item_->setIcon(brand::icon("tray", brand::kFrostText));
    // With nothing pending the text is empty and just the icon shows; a count of 3 shows "3"
    // beside it.
    item_->setText(count < 1 ? QString() : QString::number(count));
    item_->setAccessibleName(name);
    item_->setToolTip(name);
  }
}

}  // namespace quarrin::app
