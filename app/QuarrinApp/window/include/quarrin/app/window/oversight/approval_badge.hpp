#pragma once
// The approval badge: in the system tray, or at the end of the workspace's top row where the
// desktop has no tray.
#include <QPointer>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <functional>
#include <memory>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QMenu;

namespace quarrin::app {

class DesktopAppearance;
class TrayPopover;
class TrayPopoverView;

// The product icon with the number of AI approvals waiting, which opens the tray popover
// (tray_popover.hpp): a system tray icon where the desktop has a tray (its right click keeps a small
// menu: Open Quarrin, Quit Quarrin), otherwise an item of the top row. Its accessible name is
// "Quarrin", or "Quarrin (N)" with N waiting.
class ApprovalBadge : public QObject {
 public:
  ApprovalBadge(ViewContext& context, TrayPopover& actions, DesktopAppearance& appearance, bool use_tray,
                QObject* parent);
  ~ApprovalBadge() override;

  // The top-row item, or none when the tray carries the badge.
  QWidget* toolbar_item() const noexcept { return item_; }
  bool in_tray() const noexcept { return tray_ != nullptr; }
  QString accessible_text() const;
  // The popover, made the first time it opens (none before).
  TrayPopoverView* popup() const noexcept { return popover_.get(); }
  bool popup_visible() const;
  QMenu* tray_menu() const noexcept { return menu_.get(); }
  // Opens the popover under the tray icon or the top-row item.
  void show_popup();
  std::function<void()> quit;

 private:
  void apply();
  ViewContext& context_;
  TrayPopover& actions_;
  DesktopAppearance& appearance_;
  std::unique_ptr<TrayPopoverView> popover_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QPointer<QToolButton> item_;  // owned by the window once placed
  QAction* open_ = nullptr;
  QAction* quit_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
