#pragma once
// The sidebar's scrolling list: a tree view over the sidebar's item model, drawn by its row
// delegate. Nothing is selected; the pointer's hover shows a row's play button. A single click
// opens or closes a folder and opens a local terminal from the local card; a double click on a host
// (or a click on its play button) connects it; a right click asks for the row's menu. Host rows are
// dragged as their host id in plain text; folder rows and the ungrouped-hosts block take drops,
// lit while a drag is over them. Which folders are open follows the sidebar's state. A new long
// list paints its first rows first; the rest of its rows are made on the next turn of the event
// loop after that paint.
#include <QPersistentModelIndex>
#include <QStyleOptionViewItem>
#include <QPoint>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <optional>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"

namespace quarrin::app::sidebar {
class SidebarModel;
class SidebarViewState;
class SidebarActions;
}  // namespace quarrin::app::sidebar

namespace quarrin::app {

class LanguageStore;
class SidebarRowDelegate;

class SidebarTreeView : public QTreeView {
 public:
  struct Menus {
    std::function<void(const FolderItem&, QPoint global)> folder;
    std::function<void(const HostItem&, QPoint global)> host;
    std::function<void(QPoint global)> local_card;
  };

  SidebarTreeView(sidebar::SidebarModel& model, sidebar::SidebarViewState& state, sidebar::SidebarActions& actions,
                  LanguageStore& language, QWidget* parent);

  Menus menus;
  SidebarRowDelegate& row_delegate() noexcept { return *delegate_; }
  // Opens and closes folder rows as the sidebar's state says.
  void apply_expansion();
  // Starts or stops the connecting spinner's animation.
  void update_spinner();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  // A layout measures every row; the options the rows are measured with are made once for it.
  void updateGeometries() override;
  void initViewItemOption(QStyleOptionViewItem* option) const override;

 private:
  void start_drag(const QModelIndex& index);
  // Moves the drop light to the target under `pos`; returns that target.
  std::optional<sidebar::FolderKey> track_drop(const QPoint& pos);
  void clear_drop_light();
  // Marks the start trace at the first paint that shows a host row, and at each paint that shows
  // every row of a host list of a new length.
  void trace_hosts();

  sidebar::SidebarModel& model_;
  sidebar::SidebarViewState& state_;
  sidebar::SidebarActions& actions_;
  SidebarRowDelegate* delegate_;
  QPersistentModelIndex pressed_;
  QPoint press_pos_;
  bool ignore_release_ = false;
  std::optional<sidebar::FolderKey> drop_light_;
  QTimer spinner_;
  QTimer rest_of_rows_;
  int spinner_phase_ = 0;
  bool measuring_ = false;
  // With the start trace on: whether the first host rows have been painted yet, and the length
  // of the host list last painted whole.
  bool traced_first_hosts_ = false;
  long long traced_hosts_ = -1;
  mutable std::optional<QStyleOptionViewItem> measure_option_;
};

}  // namespace quarrin::app
