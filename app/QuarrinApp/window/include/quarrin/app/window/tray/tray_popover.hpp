#pragma once
// The tray popover: Quarrin's state at a glance under the tray icon (or the top-row "Quarrin" item
// where the desktop has no tray). A frameless window 320 pixels wide whose scrolling part grows to
// 560 pixels; it closes on an outside click, Escape or any action that leaves it, and Ctrl+Shift+Q
// quits from it. What it shows is the model of quarrin/app/tray/model.hpp, redrawn when an
// observed value changes; clicks go to TrayPopover (tray_popover_actions.hpp).
#include <QElapsedTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "quarrin/app/tray/model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QVBoxLayout;

namespace quarrin::app {

class DesktopAppearance;
class TrayPopover;

class TrayPopoverView : public QWidget {
 public:
  TrayPopoverView(ViewContext& context, TrayPopover& actions, DesktopAppearance& appearance);

  // Shows it under `anchor` (global coordinates), or above it when there is no room below; at the
  // cursor when the anchor is empty. Always kept on the anchor's screen.
  void popup_at(const QRect& anchor);
  const tray_popover::Model& model() const noexcept { return model_; }
  // It closed a moment ago (the click on the item that would reopen it is what closed it).
  bool just_closed() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refresh();
  void rebuild();
  QWidget* make_hero(QWidget* parent);
  QWidget* make_banner(const tray_popover::Banner& banner, int kind, QWidget* parent);
  QWidget* make_mcp_card(QWidget* parent);
  QWidget* make_quick_connect(QWidget* parent);
  QWidget* make_footer(QWidget* parent);
  void place(const QRect& anchor);

  ViewContext& context_;
  TrayPopover& actions_;
  DesktopAppearance& appearance_;
  tray_popover::Model model_;
  bool built_ = false;
  QRect anchor_;
  QElapsedTimer hidden_at_;
  QVBoxLayout* root_ = nullptr;
  QWidget* content_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
