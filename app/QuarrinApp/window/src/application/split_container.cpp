/*
 * Turns a tab's tree of splits into nested widgets and keeps them in step with it. Updates go
 * through apply(), which rebuilds the nesting when splits, panes or pane kinds differ and
 * otherwise just pushes new ratios into the layouts. A rebuild finds widgets by id in the two
 * maps, so a pane keeps its view while the tree around it changes. Afterwards the panes get fresh
 * inputs and the layouts the tab's visibility. A finished drag travels the other way, through a
 * callback that writes its ratio to the store.
 */
#include "quarrin/app/window/application/split_container.hpp"

#include <algorithm>
#include <cmath>

#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/rdp/rdp_pane.hpp"

namespace quarrin::app {

namespace {

// The same splits (ids and axes) and panes in the same places; ratios and sessions aside, which
// change without rebuilding the views.
bool same_shape(const SplitNode& a, const SplitNode& b) {
  // Leaves match by pane id alone, so a pane with a new session still has the same shape;
  // kinds_match() catches a session that needs another kind of view.
  if (const auto* la = a.leaf()) return b.leaf() && b.leaf()->pane_id == la->pane_id;
  const auto* sa = a.split();
  const auto* sb = b.split();
  return sb && sa->id == sb->id && sa->axis == sb->axis && same_shape(sa->first, sb->first) &&
         same_shape(sa->second, sb->second);
}

void apply_ratios(const SplitNode& node, const std::map<Uuid, DraggableSplitLayout*>& layouts) {
  if (const auto* s = node.split()) {
    if (auto it = layouts.find(s->id); it != layouts.end()) it->second->set_ratio(s->ratio);
    apply_ratios(s->first, layouts);
    apply_ratios(s->second, layouts);
  }
}

}  // namespace

SplitContainerView::SplitContainerView(ViewContext& context, const TerminalTab& tab, QWidget* parent)
    : TabContent(parent), context_(context), tab_id_(tab.id) {
  brand::fill_background(this);
  // tab_ is still empty here, so this first call builds the widgets.
  apply(tab);
}

SplitContainerView::~SplitContainerView() = default;

DraggableSplitLayout* SplitContainerView::layout_for(const Uuid& split_id) const {
  auto it = layouts_.find(split_id);
  return it == layouts_.end() ? nullptr : it->second;
}

// Null for an unknown id and also for a pane shown by the other kind of view, which is what makes
// build() create a new view after a change of kind.
TerminalPaneView* SplitContainerView::pane(const Uuid& pane_id) const {
  auto it = panes_.find(pane_id);
  return it == panes_.end() ? nullptr : dynamic_cast<TerminalPaneView*>(it->second);
}

RdpPaneView* SplitContainerView::rdp_pane(const Uuid& pane_id) const {
  auto it = panes_.find(pane_id);
  return it == panes_.end() ? nullptr : dynamic_cast<RdpPaneView*>(it->second);
}

bool SplitContainerView::kinds_match(const SplitNode& node) const {
  if (const auto* leaf = node.leaf()) {
    auto it = panes_.find(leaf->pane_id);
    // A pane without a view is a change of shape, which same_shape() reports, so it is no mismatch
    // here.
    if (it == panes_.end()) return true;
    return (dynamic_cast<RdpPaneView*>(it->second) != nullptr) == is_rdp_pane_session(context_.store, leaf->session_id);
  }
  const auto* split = node.split();
  return kinds_match(split->first) && kinds_match(split->second);
}

std::optional<std::uint32_t> SplitContainerView::focus_session() const {
  return tab_ ? tab_->active_session_id() : std::nullopt;
}

// Fills the new maps while its lookups still read the old members, so that apply() can compare the
// two afterwards and find what was left out.
QWidget* SplitContainerView::build(const SplitNode& node, QWidget* parent,
                                   std::map<Uuid, DraggableSplitLayout*>& layouts, std::map<Uuid, QWidget*>& panes) {
  if (const auto* leaf = node.leaf()) {
    const PaneInputs inputs{tab_id_, leaf->pane_id, leaf->session_id};
    QWidget* view = nullptr;
    if (is_rdp_pane_session(context_.store, leaf->session_id)) {
      view = rdp_pane(leaf->pane_id);
      if (!view) view = new RdpPaneView(context_, inputs, parent);
    } else {
      view = pane(leaf->pane_id);
      if (!view) view = new TerminalPaneView(context_, inputs, parent);
    }
    // A reused view may still sit under its former layout; moving it out keeps it from being
    // deleted along with that layout.
    view->setParent(parent);
    panes[leaf->pane_id] = view;
    return view;
  }
  const auto* split = node.split();
  DraggableSplitLayout* layout = layout_for(split->id);
  // The axis is given at construction, so a split that kept its id but turned gets a new layout.
  if (!layout || layout->axis() != split->axis) {
    const Uuid tab = tab_id_, id = split->id;
    AppStore* store = &context_.store;
    // The tab's id, not its value: the ratio lands in whatever the tab is when the drag ends.
    layout = new DraggableSplitLayout(
        split->id, split->axis, [store, tab, id](double r) { store->tab_strip().update_split_ratio(tab, id, r); },
        parent);
  }
  layout->setParent(parent);
  layouts[split->id] = layout;
  QWidget* first = build(split->first, layout, layouts, panes);
  QWidget* second = build(split->second, layout, layouts, panes);
  layout->set_children(first, second);
  layout->set_ratio(split->ratio);
  return layout;
}

void SplitContainerView::apply(const TerminalTab& tab) {
  const bool structure_changed = !tab_ || !same_shape(tab_->root_node, tab.root_node) || !kinds_match(tab.root_node);
  // The comparison above needs the old value, so this comes after it. From set_tab_visible() the
  // argument is *tab_ itself; the trees then match, and only a change of kind rebuilds.
  tab_ = tab;
  if (structure_changed) {
    std::map<Uuid, DraggableSplitLayout*> layouts;
    std::map<Uuid, QWidget*> panes;
    QWidget* root = build(tab.root_node, this, layouts, panes);
    // A QPointer becomes null when its widget dies with a parent, and deleting null does nothing.
    std::vector<QPointer<QWidget>> gone;
    // Pointers are compared as well as ids: a pane that changed kind keeps its id, but its old
    // view has to go.
    for (auto& [id, p] : panes_)
      if (!panes.contains(id) || panes[id] != p) gone.emplace_back(p);
    for (auto& [id, l] : layouts_)
      if (!layouts.contains(id) || layouts[id] != l) gone.emplace_back(l);
    for (auto& w : gone) delete w.data();  // a layout deleted first takes its unused panes along
    layouts_ = std::move(layouts);
    panes_ = std::move(panes);
    root_ = root;
    root_->setParent(this);
    root_->setGeometry(rect());
    // setParent() hides a widget, so the root is shown again.
    root_->show();
  } else {
    apply_ratios(tab.root_node, layouts_);
  }
  const std::size_t count = tab.root_node.pane_count();
  for (auto& [id, view] : panes_) {
    const PaneInputs inputs{tab_id_, id, tab.root_node.session_id(id), id == tab.active_pane_id, count > 1, visible_};
    if (auto* t = dynamic_cast<TerminalPaneView*>(view)) t->set_inputs(inputs);
    if (auto* r = dynamic_cast<RdpPaneView*>(view)) r->set_inputs(inputs);
  }
  for (auto& [id, layout] : layouts_) layout->set_tab_visible(visible_);
}

void SplitContainerView::update_tab(const TerminalTab& tab) { apply(tab); }

void SplitContainerView::set_tab_visible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Applying the stored tab again carries the flag to panes and layouts by the usual path.
  if (tab_) apply(*tab_);
}

void SplitContainerView::resizeEvent(QResizeEvent* e) {
  TabContent::resizeEvent(e);
  if (root_) root_->setGeometry(rect());
}

TabContent* make_split_container(ViewContext& context, const TerminalTab& tab, QWidget* parent) {
  return new SplitContainerView(context, tab, parent);
}

}  // namespace quarrin::app
