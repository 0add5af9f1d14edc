/*
 * Shows the content of the active tab and, in TabStripView, a plain row of tab labels. TabArea and
 * TabStripView both watch the store's tabs and active tab id and rebuild from them in apply(), so
 * picking a label goes to the session operations first and the widgets follow the store. TabArea
 * keeps one TabContent per tab id. SinglePaneTabContent borrows a session's terminal view from the
 * surface pool and must hand it back before it is destroyed.
 */
#include "quarrin/app/window/tab_area.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <set>

#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/session_ops.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

// ---- wiring ----------------------------------------------------------------------------------------

void wire_surface(ShellContext& context, TerminalEmulatorSurface& surface, std::uint32_t session_id) {
  // Set before the callbacks are installed, because both of them take the session id from here and
  // do nothing while it is empty.
  surface.wired_identity = WiringIdentity{session_id, Uuid{}, Uuid{}};
  // A QPointer turns null when the surface is destroyed, so a late callback becomes a no-op
  // instead of touching freed memory.
  QPointer<TerminalEmulatorSurface> weak(&surface);
  AppStore* store = &context.store;
  // The id is read at each call: the surface follows a placeholder's change to the daemon's id.
  surface.on_input = [store, weak](std::span<const std::uint8_t> bytes) {
    if (weak && weak->wired_identity) store->live().send_input(weak->wired_identity->session_id, bytes);
  };
  surface.on_resize = [store, weak](int cols, int rows) {
    // Both sizes are brought into 1 to 65535 before they are narrowed to 16 bits: 0 columns is
    // sent as 1, and 65536 as 65535, where the bare cast would give 0.
    if (weak && weak->wired_identity)
      store->live().resize(weak->wired_identity->session_id, static_cast<std::uint16_t>(std::clamp(cols, 1, 65535)),
                           static_cast<std::uint16_t>(std::clamp(rows, 1, 65535)));
  };
  store->connection().register_pty_sink(session_id, surface.output_sink());
}

// ---- one pane ----------------------------------------------------------------------------------------

SinglePaneTabContent::SinglePaneTabContent(ShellContext& context, const TerminalTab& tab, QWidget* parent)
    : TabContent(parent), context_(context) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  empty_ = new QWidget(this);
  stack_->addWidget(empty_);
  brand::fill_background(this);
  update_tab(tab);
}

// The view must leave before the QWidget destructor runs, since that deletes whatever is still a
// child of the pane.
SinglePaneTabContent::~SinglePaneTabContent() { release_view(); }

void SinglePaneTabContent::release_view() {
  // The surface keeps its view for the session's life; the pane only borrows it.
  if (view_) {
    // Taking the view out of the layout leaves it a child of this pane; clearing the parent is
    // what ends the pane's hold on it.
    stack_->removeWidget(view_);
    view_->hide();
    view_->setParent(nullptr);
  }
  view_ = nullptr;
}

void SinglePaneTabContent::update_tab(const TerminalTab& tab) {
  // A tab without an active session falls back to the first of its session ids; a tab with none at
  // all gets the empty page.
  auto session = tab.active_session_id();
  if (!session) {
    const auto all = tab.all_session_ids();
    if (!all.empty()) session = all.front();
  }
  // The second condition retries a session whose surface had no view last time. With session 7
  // shown and its view in place, an update that only changes the title does nothing here.
  if (session != session_ || (session_ && !view_)) show_session(session);
}

void SinglePaneTabContent::show_session(std::optional<std::uint32_t> session) {
  release_view();
  // Recorded even when no view can be shown below, so that update_tab knows which session to
  // retry.
  session_ = session;
  if (!session) {
    stack_->setCurrentWidget(empty_);
    return;
  }
  auto surface = context_.surfaces.existing_surface(*session);
  // Wiring happens only for a surface created here. One that already exists in the pool keeps the
  // callbacks it has.
  if (!surface) {
    surface = context_.surfaces.surface(*session, context_.surfaces.current_theme());
    wire_surface(context_, *surface, *session);
  }
  view_ = surface->terminal_view();
  if (!view_) return stack_->setCurrentWidget(empty_);
  stack_->addWidget(view_);
  stack_->setCurrentWidget(view_);
  // A session swapped in while the tab is already in front gets its notice and focus here, because
  // set_tab_visible reacts only to a change from hidden to visible.
  if (visible_) {
    context_.surfaces.notify_surface_visible(*session);
    view_->setFocus();
  }
}

void SinglePaneTabContent::set_tab_visible(bool visible) {
  // TabArea::apply calls this with true on each refresh, so acting on the change alone keeps a
  // retitled tab from pulling the keyboard focus back to the terminal.
  const bool became = visible && !visible_;
  visible_ = visible;
  if (became && session_ && view_) {
    context_.surfaces.notify_surface_visible(*session_);
    view_->setFocus();
  }
}

// ---- the tabs ----------------------------------------------------------------------------------------

TabArea::TabArea(ShellContext& context, TabContentFactory factory, QWidget* parent)
    : QWidget(parent), context_(context), factory_(std::move(factory)), refresher_(this, [this] { apply(); }) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  none_ = new QWidget(this);
  stack_->addWidget(none_);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.active_tab_id);
  apply();
}

TabContent* TabArea::content(const Uuid& tab_id) const {
  auto it = contents_.find(tab_id);
  return it == contents_.end() ? nullptr : it->second;
}

// The placeholder page is a plain QWidget, so the cast yields null while no tab is shown.
TabContent* TabArea::shown_content() const { return dynamic_cast<TabContent*>(stack_->currentWidget()); }

void TabArea::apply() {
  const auto& tabs = *context_.store.tabs;
  // Collects the ids still in the store, so that the second loop can tell which contents have lost
  // their tab.
  std::set<Uuid> present;
  for (const auto& tab : tabs) {
    present.insert(tab.id);
    if (auto* c = content(tab.id)) {
      c->update_tab(tab);
    } else {
      auto* made = factory_(context_, tab, this);
      contents_.emplace(tab.id, made);
      stack_->addWidget(made);
    }
  }
  for (auto it = contents_.begin(); it != contents_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // The page leaves the stack and is deleted before its map entry is erased; erase then returns
    // the iterator to go on from.
    stack_->removeWidget(it->second);
    delete it->second;
    it = contents_.erase(it);
  }
  const auto active = context_.store.active_tab();
  TabContent* shown = active ? content(active->id) : nullptr;
  for (auto& [id, c] : contents_)
    if (c != shown) c->set_tab_visible(false);
  // The other pages are told they are hidden and the stack is switched before the shown page hears
  // it is visible, so its focus request comes from the page already on top.
  stack_->setCurrentWidget(shown ? static_cast<QWidget*>(shown) : none_);
  if (shown) shown->set_tab_visible(true);
}

// ---- the tab strip's place -----------------------------------------------------------------------

TabStripView::TabStripView(ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setFixedHeight(38);
  brand::fill_background(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 0, 1);
  row->setSpacing(6);
  show_sidebar_ = new QToolButton(this);
  show_sidebar_->setIcon(brand::icon("sidebar.left", brand::kMutedText));
  show_sidebar_->setFixedSize(26, 24);
  show_sidebar_->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }")
                                   .arg(brand::css(brand::kDeepNavy, 0.75)));
  connect(show_sidebar_, &QToolButton::clicked, this,
          [this] { context_.ui.is_sidebar_visible.set(!*context_.ui.is_sidebar_visible); });
  bar_ = new QTabBar(this);
  bar_->setObjectName(QStringLiteral("tabStrip"));
  bar_->setDrawBase(false);
  bar_->setExpanding(false);
  bar_->setDocumentMode(true);
  bar_->setStyleSheet(QStringLiteral("QTabBar::tab { color: %1; background: transparent; padding: 6px 14px;"
                                     " border: none; border-bottom: 2px solid transparent; }"
                                     "QTabBar::tab:selected { color: %2; background: %3; border-bottom-color: %4; }")
                          .arg(brand::css(brand::kMutedText), brand::css(brand::kFrostText),
                               brand::css(brand::kDeepNavy), brand::css(brand::kLuminousCursor)));
  connect(bar_, &QTabBar::currentChanged, this, [this](int index) {
    // Ignores the signals that apply() itself causes, as well as an index with no matching id,
    // such as the -1 sent when the bar becomes empty.
    if (applying_ || index < 0 || static_cast<std::size_t>(index) >= ids_.size()) return;
    context_.ops.select_tab(ids_[static_cast<std::size_t>(index)]);
  });
  auto* drag = new WindowDragArea(this);
  row->addWidget(show_sidebar_);
  row->addWidget(bar_);
  row->addWidget(drag, 1);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.ui.is_sidebar_visible);
  refresher_.watch(context_.language.language);
  apply();
}

void TabStripView::apply() {
  // Adding, removing and selecting tabs below makes the bar emit currentChanged; without this flag
  // a redraw would be taken for a user's choice.
  applying_ = true;
  const auto& tabs = *context_.store.tabs;
  ids_.clear();
  while (bar_->count() > static_cast<int>(tabs.size())) bar_->removeTab(bar_->count() - 1);
  // Labels are reused by position and ids_ is rebuilt in the same order, so index i means the same
  // tab in both. Going from 5 tabs to 3 drops the last two labels and rewrites the first three.
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    ids_.push_back(tabs[i].id);
    const QString title = QString::fromStdString(tabs[i].title);
    if (static_cast<int>(i) < bar_->count())
      bar_->setTabText(static_cast<int>(i), title);
    else
      bar_->addTab(title);
  }
  const auto active = context_.store.active_tab();
  int current = -1;
  for (std::size_t i = 0; active && i < tabs.size(); ++i)
    if (tabs[i].id == active->id) current = static_cast<int>(i);
  bar_->setCurrentIndex(current);
  bar_->setVisible(!tabs.empty());
  const bool sidebar = *context_.ui.is_sidebar_visible;
  show_sidebar_->setVisible(!sidebar);
  const std::string label = context_.language.t("Show Sidebar", "显示侧边栏");
  show_sidebar_->setToolTip(QString::fromStdString(label + key_hint(ShellCommand::ToggleSidebar)));
  show_sidebar_->setAccessibleName(QString::fromStdString(label));
  applying_ = false;
}

}  // namespace quarrin::app
