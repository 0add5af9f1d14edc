/*
 * Lays out the main workspace: a top row with the tab strip and toolbar buttons, and below it a
 * layer holding notice strips, the tab area or welcome page, and the command bars. The constructor
 * builds the fixed parts once and watches the store and UI values that matter. Any change to them
 * runs apply, which picks the page, closes the theme drawer where it has no use, and places
 * drawers and bars. The two drawers float over the layer outside its layout, so an event filter
 * also repositions them whenever the layer is resized.
 */
#include "quarrin/app/window/application/workspace_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/workspace/banners.hpp"
#include "quarrin/app/window/oversight/store_notice_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/quick_commands/quick_commands_bar.hpp"
#include "quarrin/app/window/broadcast/compose_bar.hpp"
#include "quarrin/app/window/application/drawer_host.hpp"
#include "quarrin/app/window/workspace/toast_overlay.hpp"
#include "quarrin/app/window/update/software_update.hpp"
#include "quarrin/app/window/application/tab_strip_bar.hpp"
#include "quarrin/app/window/sync/sync_toolbar_button.hpp"
#include "quarrin/app/window/settings/settings_toolbar_button.hpp"

namespace quarrin::app {

WorkspaceDetailView::WorkspaceDetailView(ViewContext& context, TabContentFactory factory, QWidget* badge_item,
                                         QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("workspace"));
  setProperty(ToastOverlay::kAreaProperty, true);
  brand::fill_background(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  // The stretch gives the strip all the width the buttons to its right leave over.
  top->addWidget(new TabStripBar(context_, this), 1);
  top->addWidget(new UpdateIndicatorPill(context_, this));
  // The badge is optional. When given, it is reparented to the holder, which then owns it; the
  // holder's bottom margin leaves it 37 of the 38 pixels.
  if (badge_item) {
    auto* holder = new QWidget(this);
    holder->setFixedHeight(38);
    brand::fill_background(holder);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 1);
    badge_item->setParent(holder);
    h->addWidget(badge_item);
    top->addWidget(holder);
  }
  top->addWidget(new SyncToolbarButton(context_, this));
  top->addWidget(new SettingsToolbarButton(context_, this));
  column->addLayout(top);
  column->addWidget(brand::hairline(this));

  layer_ = new QWidget(this);
  // The drawers are placed by hand, so the layer's resize events have to be seen here.
  layer_->installEventFilter(this);
  auto* content = new QVBoxLayout(layer_);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(0);
  offline_ = new OfflineBanner(context_, layer_);
  auto* elsewhere = new ApprovalsElsewhereBanner(context_, layer_);
  auto* injected = new LoaderInjectionBanner(context_, layer_);
  auto* refused = new RefusedClaimStrip(context_, layer_);
  auto* others = new OtherServicesStrip(context_, layer_);
  auto* store_notice = new StoreNoticeStrip(context_, layer_);
  security_ = new SecurityAlertStrip(context_, layer_);
  body_ = new QStackedWidget(layer_);
  welcome_ = new WelcomeView(context_, body_);
  tabs_ = new TabArea(context_, std::move(factory), body_);
  body_->addWidget(welcome_);
  body_->addWidget(tabs_);
  content->addWidget(offline_);
  content->addWidget(elsewhere);
  content->addWidget(injected);
  content->addWidget(refused);
  content->addWidget(others);
  content->addWidget(store_notice);
  content->addWidget(security_);
  // Only the body stretches; the strips above and the bars below take just their own height.
  content->addWidget(body_, 1);
  // The command bars under the tabs, the quick commands first; each is made when it is shown.
  bars_ = new QVBoxLayout;
  bars_->setContentsMargins(0, 0, 0, 0);
  bars_->setSpacing(0);
  content->addLayout(bars_);
  // Children of the layer but never added to its layout, so they cover the content instead of
  // pushing it aside.
  theme_drawer_ = new DrawerHost(DrawerHost::Kind::Themes, context_, layer_);
  forward_drawer_ = new DrawerHost(DrawerHost::Kind::PortForwards, context_, layer_);
  column->addWidget(layer_, 1);

  // These are the values apply and place_bars depend on. A new condition there needs its own
  // watch, or the view goes stale until something else changes.
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.ui.is_theme_drawer_presented);
  refresher_.watch(context_.ui.is_port_forward_drawer_presented);
  refresher_.watch(context_.ui.is_quick_commands_bar_visible);
  refresher_.watch(context_.ui.is_compose_bar_presented);
  // Runs last because it uses the body, both drawers and the bar layout, which must all exist by
  // now.
  apply();
}

// Only reacts to the resize; the event still goes on to the layer.
bool WorkspaceDetailView::eventFilter(QObject* watched, QEvent* e) {
  if (watched == layer_ && e->type() == QEvent::Resize) place_drawers();
  return QWidget::eventFilter(watched, e);
}

// Pins each drawer to the right edge at full height, never wider than the layer. A drawer
// preferring 320 in a layer 900 wide starts at x 580; in one 250 wide it starts at 0 and fills it.
void WorkspaceDetailView::place_drawers() {
  for (DrawerHost* d : {theme_drawer_, forward_drawer_}) {
    const int w = std::min(d->preferred_width(), layer_->width());
    d->setGeometry(layer_->width() - w, 0, w, layer_->height());
  }
  // Both may be open at once; the port-forward drawer lies above.
  theme_drawer_->raise();
  forward_drawer_->raise();
}

void WorkspaceDetailView::apply() {
  const auto& store = context_.store;
  // The casts give both branches one type, as the conditional operator finds no common type for
  // two sibling widget pointers.
  body_->setCurrentWidget(store.tabs->empty() ? static_cast<QWidget*>(welcome_) : static_cast<QWidget*>(tabs_));

  // An RDP-only tab has no terminal to theme: the theme drawer closes when such a tab becomes
  // the shown one, or when the shown tab becomes RDP-only. The port-forward drawer stays.
  const auto active = store.active_tab();
  // Having no active tab is kept as nullopt, so going to or from that state also counts as a
  // switch.
  const std::optional<Uuid> active_id = active ? std::optional(active->id) : std::nullopt;
  const bool rdp_only = workspace_rules::tab_is_rdp_only(*store.sessions, active);
  const bool switched = active_id != last_active_tab_;
  const bool became = rdp_only && !last_rdp_only_;
  // Tests for the change, not the state: a theme drawer opened while the same RDP-only tab stays
  // on show is left open by later refreshes.
  if ((switched || became) && rdp_only && *context_.ui.is_theme_drawer_presented)
    context_.ui.set_theme_drawer_presented(false);
  // Stored after the comparison, so the next apply measures against what this one saw.
  last_active_tab_ = active_id;
  last_rdp_only_ = rdp_only;
  place_drawers();
  place_bars(rdp_only);
}

// Makes the existing bars match the two flags. A bar that is already up and still wanted is left
// untouched, so a refresh does not lose what is typed in it.
void WorkspaceDetailView::place_bars(bool rdp_only) {
  // A tab of RDP sessions only has no terminal to type into: neither bar, and a bar shown again
  // later starts afresh.
  const bool quick = *context_.ui.is_quick_commands_bar_visible && !rdp_only;
  const bool compose = *context_.ui.is_compose_bar_presented && !rdp_only;
  // Deleting a bar also takes it out of the layout and clears the guarded pointer, which is what
  // lets the checks below create a new one.
  if (!quick && quick_bar_) delete quick_bar_.data();
  if (!compose && compose_bar_) delete compose_bar_.data();
  if (quick && !quick_bar_) {
    quick_bar_ = new QuickCommandsBarView(context_, layer_);
    // Inserted at the front because the compose bar may already be there: with compose up first,
    // the order still ends as quick commands, then compose.
    bars_->insertWidget(0, quick_bar_);
  }
  if (compose && !compose_bar_) {
    compose_bar_ = new ComposeBarView(context_, layer_);
    bars_->addWidget(compose_bar_);
  }
}

}  // namespace quarrin::app
