#include "quarrin/app/window/oversight/approval_badge.hpp"

#include <QMenu>
#include <QPainter>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/tray/tray_popover_actions.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/appearance.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/tray/tray_popover.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

ApprovalBadge::ApprovalBadge(ViewContext& context, TrayPopover& actions, DesktopAppearance& appearance, bool use_tray,
                             QObject* parent)
    : QObject(parent),
      context_(context),
      actions_(actions),
      appearance_(appearance),
      menu_(std::make_unique<QMenu>()),
      refresher_(this, [this] { apply(); }) {
  actions.quit = [this] {
    if (quit) quit();
  };
  menu_->setObjectName(QStringLiteral("trayMenu"));
  open_ = menu_->addAction(
      QString(), [this] { context_.ui.main_window_presenter().bring_main_window_to_front(std::nullopt, true); });
  menu_->addSeparator();
  quit_ = menu_->addAction(QString(), [this] {
    if (quit) quit();
  });

  if (use_tray) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) show_popup();
    });
    tray_->show();
  } else {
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
  if (tray_) tray_->setContextMenu(nullptr);
}

QString ApprovalBadge::accessible_text() const {
  const auto count = *context_.store.approval_badge_store.pending_count;
  return count < 1 ? QStringLiteral("Quarrin") : QStringLiteral("Quarrin (%1)").arg(count);
}

bool ApprovalBadge::popup_visible() const { return popover_ && popover_->isVisible(); }

void ApprovalBadge::show_popup() {
  // Made on the first open, not with the window: it is a window of its own with every host and
  // session in it, rebuilt whenever one changes, which a start need not pay for.
  if (!popover_) popover_ = std::make_unique<TrayPopoverView>(context_, actions_, appearance_);
  if (popover_->isVisible()) {
    popover_->close();
    return;
  }
  if (popover_->just_closed()) return;  // this click is what closed it
  QRect anchor;
  if (item_) {
    anchor = QRect(item_->mapToGlobal(QPoint(0, 0)), item_->size());
  } else if (tray_) {
    anchor = tray_->geometry();  // empty where the tray does not say: the cursor then
  }
  popover_->popup_at(anchor);
}

void ApprovalBadge::apply() {
  const auto count = *context_.store.approval_badge_store.pending_count;
  const auto& l = context_.language;
  open_->setText(menu_text(l.t("Open Quarrin", "打开 Quarrin")));
  quit_->setText(menu_text(l.t("Quit Quarrin", "退出 Quarrin")));
  const QString name = accessible_text();
  if (tray_) {
    // Trays do not tint icons: the light shape on a dark panel, the dark one on a light panel.
    tray_->setIcon(tray_icon(appearance_.is_dark() ? TrayTone::Light : TrayTone::Dark, static_cast<int>(count)));
    tray_->setToolTip(name);
  }
  if (item_) {
    item_->setIcon(brand::icon("tray", brand::kFrostText));
    item_->setText(count < 1 ? QString() : QString::number(count));
    item_->setAccessibleName(name);
    item_->setToolTip(name);
  }
}

}  // namespace quarrin::app
