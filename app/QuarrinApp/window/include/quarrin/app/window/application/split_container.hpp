#pragma once
// A tab's split panes: every leaf of its tree a TerminalPaneView (an RdpPaneView for an RDP session),
// every split a two-child layout with a
// divider the user drags. While the divider moves the ratio lives in the layout; the store gets
// the final ratio once, when the drag ends (SplitDividerState holds the rules).
//
// Layouts are kept by split id and panes by pane id, so a change of the tree keeps the views of
// the splits and panes that stay (a terminal keeps its contents when a neighbour closes).
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "quarrin/app/workspace/split_divider.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"


namespace quarrin::app {

class DraggableSplitLayout;
class RdpPaneView;

// The strip between the two children: draws the line, takes hover and drags.
class SplitDivider : public QWidget {
 public:
  SplitDivider(DraggableSplitLayout* layout);

 protected:
  void enterEvent(class QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseMoveEvent(class QMouseEvent* e) override;
  void mouseReleaseEvent(class QMouseEvent* e) override;
  void hideEvent(class QHideEvent* e) override;
  void paintEvent(class QPaintEvent* e) override;

 private:
  double along(const QPointF& global) const;
  DraggableSplitLayout* layout_;
  std::optional<double> press_;
  bool moved_ = false;
};

class DraggableSplitLayout : public QWidget {
 public:
  DraggableSplitLayout(Uuid split_id, SplitAxis axis, std::function<void(double)> on_ratio_change, QWidget* parent);
  ~DraggableSplitLayout() override;

  const Uuid& split_id() const noexcept { return split_id_; }
  SplitAxis axis() const noexcept { return axis_; }
  void set_children(QWidget* first, QWidget* second);
  void set_ratio(double model_ratio);
  void set_tab_visible(bool visible);
  double model_ratio() const noexcept { return ratio_; }
  double shown_ratio() const { return state_.shown_ratio(ratio_); }
  SplitDividerState& state() noexcept { return state_; }
  bool tab_visible() const noexcept { return tab_visible_; }
  SplitDivider* divider() const noexcept { return divider_; }
  // The available length along the axis (the divider's thickness taken away).
  double total_length() const;
  void commit(double ratio);
  void relayout();

 protected:
  void resizeEvent(class QResizeEvent* e) override;

 private:
  Uuid split_id_;
  SplitAxis axis_;
  double ratio_ = 0.5;
  bool tab_visible_ = false;
  std::function<void(double)> on_ratio_change_;
  SplitDividerState state_;
  SplitDivider* divider_;
  QPointer<QWidget> first_, second_;
};

class SplitContainerView : public TabContent {
 public:
  SplitContainerView(ViewContext& context, const TerminalTab& tab, QWidget* parent);
  ~SplitContainerView() override;
  void update_tab(const TerminalTab& tab) override;
  void set_tab_visible(bool visible) override;
  std::optional<std::uint32_t> focus_session() const override;

  DraggableSplitLayout* layout_for(const Uuid& split_id) const;
  TerminalPaneView* pane(const Uuid& pane_id) const;
  RdpPaneView* rdp_pane(const Uuid& pane_id) const;

 protected:
  void resizeEvent(class QResizeEvent* e) override;

 private:
  QWidget* build(const SplitNode& node, QWidget* parent, std::map<Uuid, DraggableSplitLayout*>& layouts,
                 std::map<Uuid, QWidget*>& panes);
  // Whether the leaf's view is of the kind its session needs (terminal or RDP).
  bool kinds_match(const SplitNode& node) const;
  void apply(const TerminalTab& tab);
  ViewContext& context_;
  Uuid tab_id_;
  std::optional<TerminalTab> tab_;
  QWidget* root_ = nullptr;
  std::map<Uuid, DraggableSplitLayout*> layouts_;
  std::map<Uuid, QWidget*> panes_;
  bool visible_ = false;
};

// The factory that gives every tab its split panes.
TabContent* make_split_container(ViewContext& context, const TerminalTab& tab, QWidget* parent);

}  // namespace quarrin::app
