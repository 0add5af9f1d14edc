/*
 * Shows how many approvals are waiting, either as a system tray icon or as a tool button, with one
 * popup menu behind both. The constructor chooses the form once, and the other pointer is tested
 * before each use. A change of the pending count or of the language runs apply() through the
 * refresher, which rewrites the menu texts and the picture. The menu's actions go to the main
 * window presenter, the shell menu and the quit callback.
 */
#include "quarrin/app/window/toolbar.hpp"

#include <QMenu>
#include <QPainter>

#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/menu_commands.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

ApprovalBadge::ApprovalBadge(ShellContext& context, bool use_tray, QObject* parent)
    : QObject(parent), context_(context), menu_(std::make_unique<QMenu>()), refresher_(this, [this] { apply(); }) {
  menu_->setObjectName(QStringLiteral("trayPopup"));
  // A disabled action serves as the status line. It and the actions below start without text,
  // which apply() fills in at the end of the constructor.
  pending_ = menu_->addAction(QString());
  pending_->setEnabled(false);
  menu_->addSeparator();
  open_ = menu_->addAction(
      QString(), [this] { context_.ui.main_window_presenter().bring_main_window_to_front(std::nullopt, true); });
  reconnect_ = menu_->addAction(QString(), [this] { context_.menu.reconnect_core(); });
  menu_->addSeparator();
  // The callback is looked up at the click, so it may be set after construction; while it is empty
  // the action does nothing.
  quit_ = menu_->addAction(QString(), [this] {
    if (quit) quit();
  });
  // The tray opens this menu itself on a context click, without show_popup(), so the presenter is
  // told from the menu's own signal.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { context_.ui.main_window_presenter().popover_did_appear(); });

  if (use_tray) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) show_popup();
    });
    tray_->show();
  } else {
    // Made without a parent, and the destructor leaves it alone: the widget that takes it in owns
    // it.
    item_ = new QToolButton;
    item_->setObjectName(QStringLiteral("approvalBadge"));
    item_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    item_->setIconSize(QSize(14, 14));
    item_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                        " padding: 2px 6px; font-weight: 600; margin-right: 6px; }")
                             .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy, 0.75)));
    connect(item_, &QToolButton::clicked, this, [this] { show_popup(); });
  }
  refresher_.watch(context_.store.approval_badge_store.pending_count);
  refresher_.watch(context_.language.language);
  apply();
}

ApprovalBadge::~ApprovalBadge() {
  // The tray icon is a child object and dies in the QObject base, after the member menu_ is gone.
  // Detaching the menu first keeps the icon from holding a pointer to a deleted menu.
  if (tray_) tray_->setContextMenu(nullptr);
}

QString ApprovalBadge::accessible_text() const {
  const auto count = *context_.store.approval_badge_store.pending_count;
  return count < 1 ? QStringLiteral("Quarrin") : QStringLiteral("Quarrin (%1)").arg(count);
}

void ApprovalBadge::show_popup() {
  context_.ui.main_window_presenter().popover_did_appear();
  if (item_) {
    // The menu's top left corner goes to the button's bottom left corner.
    menu_->popup(item_->mapToGlobal(QPoint(0, item_->height())));
  } else if (tray_) {
    menu_->popup(QCursor::pos());
  }
}

void ApprovalBadge::apply() {
  const auto count = *context_.store.approval_badge_store.pending_count;
  const auto& l = context_.language;
  pending_->setText(QString::fromStdString(count < 1 ? l.t("No approvals waiting", "没有待审批项")
                                                     : l.t("Approvals waiting: ", "待审批：") + std::to_string(count)));
  open_->setText(QString::fromStdString(l.t("Open Quarrin", "打开 Quarrin")));
  reconnect_->setText(QString::fromStdString(l.t("Reconnect to quarrin-core", "重新连接 quarrin-core")));
  quit_->setText(QString::fromStdString(l.t("Quit Quarrin", "退出 Quarrin")));
  const QString name = accessible_text();
  if (tray_) {
    // The icon carries the number itself: trays show no text beside an icon.
    QPixmap pixmap = brand::icon("tray").pixmap(32, 32);
    if (count > 0) {
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      p.setBrush(brand::kProdCrimson);
      p.setPen(Qt::NoPen);
      // 14 + 18 = 32, so the disc touches the right and bottom edges of the picture.
      p.drawEllipse(QRect(14, 14, 18, 18));
      p.setPen(Qt::white);
      QFont f = p.font();
      f.setPixelSize(12);
      f.setBold(true);
      p.setFont(f);
      // 99 is still drawn in full and 100 becomes "99+", which is about what the disc holds; the
      // tooltip keeps the exact count.
      p.drawText(QRect(14, 14, 18, 18), Qt::AlignCenter, count > 99 ? QStringLiteral("99+") : QString::number(count));
    }
    tray_->setIcon(QIcon(pixmap));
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
