#pragma once
// The split between the sidebar and the workspace: a sidebar column with its own top strip, a
// 5-pixel divider the user drags to change the sidebar's width (220 to 380, 268 at first), and
// the workspace filling the rest. The width is the window's own: not saved, kept while the
// sidebar is hidden and shown again. Under the strip the column holds the asset sidebar, which
// stays alive while the sidebar is hidden.
#include <QWidget>
#include <optional>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QPushButton;

namespace quarrin::app {

class AssetSidebarView;

class SidebarSplit;

class SidebarDivider : public QWidget {
 public:
  explicit SidebarDivider(SidebarSplit* split);
  bool hovering() const noexcept { return hovering_; }
  bool dragging() const noexcept { return dragging_; }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void end_drag();
  SidebarSplit* split_;
  const Uuid cursor_id_ = Uuid::random();
  bool hovering_ = false;
  bool dragging_ = false;
  std::optional<int> drag_start_width_;
  double press_x_ = 0;
};

class SidebarSplit : public QWidget {
 public:
  static constexpr int kInitialWidth = 268;
  static constexpr int kMinWidth = 220;
  static constexpr int kMaxWidth = 380;
  static constexpr int kDividerWidth = 5;
  static constexpr int kTopChromeHeight = 38;

  SidebarSplit(ViewContext& context, QWidget* detail, QWidget* parent);
  int sidebar_width() const noexcept { return width_; }
  // Clamped to 220..380 (a drag's bound).
  void drag_to_width(int width);
  QWidget* sidebar_column() const noexcept { return column_; }
  SidebarDivider* divider() const noexcept { return divider_; }
  AssetSidebarView* sidebar_view() const noexcept { return sidebar_; }

 private:
  void apply();
  ViewContext& context_;
  QWidget* column_;
  QWidget* top_strip_;
  SidebarDivider* divider_;
  QPushButton* hide_button_;
  AssetSidebarView* sidebar_;
  int width_ = kInitialWidth;
  Refresher refresher_;
};

}  // namespace quarrin::app
