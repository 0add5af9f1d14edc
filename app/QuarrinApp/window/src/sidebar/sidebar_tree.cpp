#include "quarrin/app/window/sidebar/sidebar_tree.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>

#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sidebar/sidebar_rows.hpp"
#include "quarrin/app/window/support/start_trace.hpp"

namespace quarrin::app {

using sidebar::RowKind;
using sidebar::SidebarRow;

SidebarTreeView::SidebarTreeView(sidebar::SidebarModel& model, sidebar::SidebarViewState& state,
                                 sidebar::SidebarActions& actions, LanguageStore& language, QWidget* parent)
    : QTreeView(parent), model_(model), state_(state), actions_(actions) {
  setObjectName(QStringLiteral("sidebarList"));
  setModel(&model_);
  delegate_ = new SidebarRowDelegate(model_, language, this);
  setItemDelegate(delegate_);
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setIndentation(0);
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  setUniformRowHeights(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  // A click takes the focus from the filter field, so a terminal the click opens gets the keys.
  setFocusPolicy(Qt::ClickFocus);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::NoDragDrop);
  setViewportMargins(0, 8, 0, 8);
  brand::fill_background(this);
  brand::fill_background(viewport());
  setStyleSheet(QStringLiteral("QTreeView { background: %1; border: none; }").arg(brand::css(brand::kDeepNavyDark)));

  spinner_.setInterval(90);
  connect(&spinner_, &QTimer::timeout, this, [this] {
    spinner_phase_ = (spinner_phase_ + 30) % 360;
    delegate_->set_spinner_phase(spinner_phase_);
    for (const auto& id : model_.tree_index().connecting_host_ids) {
      const QModelIndex at = model_.index_of_host(id);
      if (at.isValid()) viewport()->update(visualRect(at));
    }
  });
  connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
    apply_expansion();
    // A hidden sidebar paints nothing, and its rows must not wait for a paint that never comes:
    // a host revealed in it from elsewhere needs its row.
    if (!isVisible() && model_.rows_pending() && !rest_of_rows_.isActive()) rest_of_rows_.start();
  });
  rest_of_rows_.setSingleShot(true);
  rest_of_rows_.setInterval(0);
  connect(&rest_of_rows_, &QTimer::timeout, this, [this] {
    if (!model_.rows_pending()) return;
    model_.finish_rows();
    // The folders just made open as the state says, and their connecting hosts spin.
    apply_expansion();
    update_spinner();
  });
}

void SidebarTreeView::paintEvent(QPaintEvent* e) {
  QTreeView::paintEvent(e);
  if (start_trace::enabled()) trace_hosts();
  // The first rows are on screen: the rest follow once the event loop has shown them.
  if (model_.rows_pending() && !rest_of_rows_.isActive()) rest_of_rows_.start();
}

void SidebarTreeView::trace_hosts() {
  const auto hosts = static_cast<long long>(model_.cache().hosts().size());
  // Every row of the hosts the sidebar has is made and this paint shows the list with them.
  if (!model_.rows_pending() && hosts != traced_hosts_) {
    traced_hosts_ = hosts;
    start_trace::mark("sidebar-hosts-drawn", hosts);
  }
  if (traced_first_hosts_) return;
  // Walks only the rows on screen, and only until the first host row has been painted.
  for (QModelIndex at = indexAt(QPoint(0, 0)); at.isValid(); at = indexBelow(at)) {
    if (visualRect(at).top() > viewport()->height()) break;
    const SidebarRow* row = model_.row(at);
    if (row && row->kind == RowKind::Host) {
      traced_first_hosts_ = true;
      start_trace::mark("sidebar-first-hosts", hosts);
      return;
    }
  }
}

void SidebarTreeView::apply_expansion() {
  const auto& open = *state_.expanded_folders;
  // Only folder rows open and close: the host rows are not walked.
  std::vector<std::pair<QModelIndex, bool>> changes;
  for (const auto& [id, at] : model_.folder_rows()) {
    const bool want = open.contains(id);
    if (isExpanded(at) != want) changes.emplace_back(at, want);
  }
  // Opened one by one on a laid-out list, each folder would shift every row below it and measure
  // the whole list again; with more than one to change, the list is laid out once afterwards.
  if (changes.size() > 1) scheduleDelayedItemsLayout();
  for (const auto& [at, want] : changes) setExpanded(at, want);
  viewport()->update();
}

void SidebarTreeView::updateGeometries() {
  // The scroll range sums the height of every row, each measured with the view's item options;
  // nothing they depend on changes within one pass.
  measuring_ = true;
  QTreeView::updateGeometries();
  measuring_ = false;
  measure_option_.reset();
}

void SidebarTreeView::initViewItemOption(QStyleOptionViewItem* option) const {
  if (measuring_ && measure_option_) {
    *option = *measure_option_;
    return;
  }
  QTreeView::initViewItemOption(option);
  if (measuring_) measure_option_ = *option;
}

void SidebarTreeView::update_spinner() {
  bool needed = false;
  for (const auto& id : model_.tree_index().connecting_host_ids) needed = needed || model_.index_of_host(id).isValid();
  if (needed && !spinner_.isActive()) spinner_.start();
  if (!needed && spinner_.isActive()) spinner_.stop();
}

// ---- pointer ------------------------------------------------------------------------------------------

void SidebarTreeView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  pressed_ = indexAt(e->position().toPoint());
  press_pos_ = e->position().toPoint();
  ignore_release_ = false;
  e->accept();
}

void SidebarTreeView::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return QTreeView::mouseMoveEvent(e);
  if (!pressed_.isValid()) return;
  if ((e->position().toPoint() - press_pos_).manhattanLength() < QApplication::startDragDistance()) return;
  const SidebarRow* row = model_.row(pressed_);
  const QModelIndex dragged = pressed_;
  pressed_ = QPersistentModelIndex();
  if (row && row->kind == RowKind::Host) start_drag(dragged);
}

void SidebarTreeView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QModelIndex at = indexAt(e->position().toPoint());
  const bool same = pressed_.isValid() && at == QModelIndex(pressed_);
  pressed_ = QPersistentModelIndex();
  if (!same || std::exchange(ignore_release_, false)) return;
  const SidebarRow* row = model_.row(at);
  if (!row) return;
  switch (row->kind) {
    case RowKind::Folder: state_.toggle_folder(row->folder->id); break;
    case RowKind::LocalCard: actions_.open_local_terminal(); break;
    case RowKind::Host:
      if (delegate_->play_button_rect(visualRect(at), at).contains(e->position().toPoint()))
        actions_.connect_host(*row->host);
      break;
    default: break;
  }
}

void SidebarTreeView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The second click of a double click does not count as another single click.
  ignore_release_ = true;
  pressed_ = indexAt(e->position().toPoint());
  const SidebarRow* row = model_.row(pressed_);
  if (row && row->kind == RowKind::Host) actions_.connect_host(*row->host);
}

void SidebarTreeView::contextMenuEvent(QContextMenuEvent* e) {
  const SidebarRow* row = model_.row(indexAt(e->pos()));
  if (!row) return;
  if (row->kind == RowKind::Folder && menus.folder) menus.folder(*row->folder, e->globalPos());
  if (row->kind == RowKind::Host && menus.host) menus.host(*row->host, e->globalPos());
  if (row->kind == RowKind::LocalCard && menus.local_card) menus.local_card(e->globalPos());
}

void SidebarTreeView::start_drag(const QModelIndex& index) {
  QMimeData* data = model_.mimeData({index});
  if (!data) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  const QRect r = visualRect(index);
  drag->setPixmap(viewport()->grab(r));
  drag->setHotSpot(press_pos_ - r.topLeft());
  drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

// ---- drops --------------------------------------------------------------------------------------------

void SidebarTreeView::clear_drop_light() {
  if (!drop_light_) return;
  if (*drop_light_)
    state_.folder_drag_left(**drop_light_);
  else
    state_.is_drop_targeted_root.assign_if_changed(false);
  drop_light_.reset();
}

std::optional<sidebar::FolderKey> SidebarTreeView::track_drop(const QPoint& pos) {
  const auto target = model_.drop_target(indexAt(pos));
  if (target == drop_light_) return target;
  // The new row lights first, then the old one goes out (only if it is still its own light).
  if (target) {
    if (*target)
      state_.folder_drag_entered(**target);
    else
      state_.is_drop_targeted_root.assign_if_changed(true);
  }
  clear_drop_light();
  drop_light_ = target;
  return target;
}

void SidebarTreeView::dragEnterEvent(QDragEnterEvent* e) {
  if (!e->mimeData()->hasText()) return e->ignore();
  e->acceptProposedAction();
  track_drop(e->position().toPoint());
}

void SidebarTreeView::dragMoveEvent(QDragMoveEvent* e) {
  const bool text = e->mimeData()->hasText();
  const auto target = track_drop(e->position().toPoint());
  if (text && target)
    e->acceptProposedAction();
  else
    e->ignore();
}

void SidebarTreeView::dragLeaveEvent(QDragLeaveEvent* e) {
  clear_drop_light();
  e->accept();
}

void SidebarTreeView::dropEvent(QDropEvent* e) {
  const auto target = model_.drop_target(indexAt(e->position().toPoint()));
  clear_drop_light();
  const auto strings = sidebar::SidebarModel::drop_strings(e->mimeData());
  if (!target || !actions_.drop_strings(strings, *target)) return e->ignore();
  e->setDropAction(e->proposedAction() == Qt::IgnoreAction ? Qt::CopyAction : e->proposedAction());
  e->accept();
}

}  // namespace quarrin::app
