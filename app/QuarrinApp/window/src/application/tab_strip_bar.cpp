/*
 * Builds the strip at the top of the window and keeps it in step with the store, the UI state and
 * the language. Watched changes run apply(), which updates pills and buttons; refit() then
 * measures them and picks the labels to drop, and place_tabs_area() positions the pills, arrows
 * and new-tab buttons. That order matters, since each step uses widths settled by the one before.
 * Clicks mostly just change state or call TabActions, and the strip follows when the watched
 * values change. A resize enters at refit(), because only the room has changed.
 */
#include "quarrin/app/window/application/tab_strip_bar.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>

#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/forwards/toolbar_button.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

using namespace tab_strip_model;

namespace {

constexpr int kBarHeight = 38;
constexpr int kRowPadding = 8;    // before the first pill, and after the last button
constexpr int kPillSpacing = 4;   // between pills, and between the two buttons after them
constexpr int kBeforeNewTab = 6;  // the row's spacing and the new-tab button's own padding
constexpr int kArrowWidth = 14;
// The toolbar's spacing and trailing padding, and both when every label has given way.
constexpr int kToolbarSpacing = 6;
constexpr int kToolbarPadding = 10;
constexpr int kTightSpacing = 4;
constexpr int kTightPadding = 6;
// refit() counts this as room that neither the pills nor the toolbar may use.
constexpr int kDragWidth = 24;
// From the end of the pills to the end of the tabs row: the new-tab and new-local-terminal buttons.
constexpr int kButtonsRoom = kBeforeNewTab + 24 + kPillSpacing + 24 + kRowPadding;

QString icon_button_style(bool highlighted) {
  return QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }")
      .arg(highlighted ? brand::css(brand::kSeaGlassTeal, 0.18) : brand::css(brand::kDeepNavy, 0.75));
}

QString toggle_button_style(bool active) {
  return QStringLiteral(
             "QToolButton { color: %1; background: %2; border: 0.75px solid %3; border-radius: 6px;"
             " padding: 4px 8px; font-size: 11px; font-weight: 600; }")
      .arg(brand::css(active ? brand::kDeepNavyDark : brand::kFrostText),
           active ? brand::css(brand::kLuminousCursor) : brand::css(brand::kDeepNavy, 0.85),
           active ? brand::css(brand::kLuminousCursor) : brand::css(brand::kSubtleBorder));
}

QToolButton* icon_button(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFixedSize(26, 24);
  b->setIconSize(QSize(13, 13));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);  // a click leaves the keys with the terminal
  return b;
}

void set_icon_button(QToolButton* b, std::string_view symbol, bool highlighted, const std::string& help) {
  b->setIcon(brand::icon(symbol, highlighted ? brand::kLuminousCursor : brand::kMutedText));
  b->setStyleSheet(icon_button_style(highlighted));
  b->setToolTip(q(help));
  // The name is the help without its key hint: what a person reads out.
  const auto cut = help.find(" (");
  // Help reading "Themes (X)" gives the name "Themes". Without a bracket find() returns npos, and
  // substr() keeps the whole text.
  b->setAccessibleName(q(help.substr(0, cut)));
}

QToolButton* toggle_button(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setIconSize(QSize(11, 11));
  b->setFixedHeight(24);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

void set_toggle_button(QToolButton* b, std::string_view symbol, const std::string& label, bool active,
                       const std::string& help) {
  b->setIcon(brand::icon(symbol, active ? brand::kDeepNavyDark : brand::kFrostText));
  b->setText(menu_text(label));
  // This replaces the whole style sheet, along with any suffix set_labelled() had added, so
  // refit() has to run afterwards to restore the symbol-only form.
  b->setStyleSheet(toggle_button_style(active));
  b->setToolTip(q(help));
  b->setAccessibleName(q(label));
}

// What a labelled button shows as its symbol alone: the icon buttons' frame, without the padding
// around a label.
const QString kSymbolOnly = QStringLiteral(" QToolButton { padding: 0px; }");

// The style as it was before set_labelled() added its suffix. Going through this keeps suffixes
// from piling up and lets the natural width be measured with the label's padding.
QString label_style(const QToolButton* b) {
  QString style = b->styleSheet();
  if (style.endsWith(kSymbolOnly)) style.chop(kSymbolOnly.size());
  return style;
}

// A labelled button as its label and symbol (`width`: its natural width), or as its symbol alone
// (the label stays its name for screen readers, and its help says what it does).
void set_labelled(QToolButton* b, bool compact, int width) {
  const QString style = label_style(b);
  const QString wanted = compact ? style + kSymbolOnly : style;
  // Setting a style sheet makes Qt style the widget anew even if the text is the same, so an equal
  // one is skipped.
  if (b->styleSheet() != wanted) b->setStyleSheet(wanted);
  b->setToolButtonStyle(compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  // 26 is the width of icon_button() and also the compact width refit() reckons with; the two have
  // to agree.
  b->setFixedWidth(compact ? 26 : width);
}

}  // namespace

// Creates the widgets once and leaves texts, icons and visibility to apply(), which runs at the
// end and again on watched changes. The handlers look up the active tab when clicked, so they do
// not depend on what the last apply() saw.
TabStripBar::TabStripBar(ViewContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      actions_(
          std::make_unique<TabActions>(context.store, context.ui, context.rdp_views, context.ops, context.language)),
      refresher_(this, [this] { apply(); }),
      sheet_refresher_(this, [this] { apply_sheets(); }) {
  // Installed before any pill is made, so the first question about a pill already finds the
  // factory.
  install_tab_accessibility();
  setObjectName(QStringLiteral("tabStrip"));
  setFixedHeight(kBarHeight);
  brand::fill_background(this);
  auto* drag_behind = new WindowDragArea(this);
  // At the bottom of the stack, so the regions lie over it and keep their own clicks.
  drag_behind->lower();

  // The callbacks below lend TabActions the terminal surfaces, the clipboard and the keyboard
  // focus. They hold the pool by address, so the pool has to outlive actions_.
  TerminalSurfacePool* surfaces = &context_.surfaces;
  auto& host = actions_->host;
  host.terminal_size = [surfaces](std::uint32_t id) -> std::optional<std::pair<int, int>> {
    auto s = surfaces->existing_surface(id);
    // A session may have no surface, or a surface without a terminal view; neither has a size to
    // report. Otherwise the pair is columns, then rows.
    if (!s || !s->terminal_view()) return std::nullopt;
    return std::pair(s->terminal_view()->columns(), s->terminal_view()->rows());
  };
  host.has_surface = [surfaces](std::uint32_t id) { return surfaces->existing_surface(id) != nullptr; };
  host.reset_synced_size = [surfaces](std::uint32_t id) {
    if (auto s = surfaces->existing_surface(id)) s->reset_synced_size();
  };
  host.remap_surface = [surfaces](std::uint32_t from, std::uint32_t to) { surfaces->remap_session_id(from, to); };
  host.clear_scrollback = [surfaces](std::uint32_t id) { surfaces->clear_scrollback(id); };
  host.reset_terminal = [surfaces](std::uint32_t id) { surfaces->reset_surface(id); };
  host.set_clipboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(q(text)); };
  host.focus_is_text_input = [] {
    QWidget* w = QApplication::focusWidget();
    // inherits() also accepts subclasses, so derived editors count as text inputs too.
    return w && (w->inherits("QLineEdit") || w->inherits("QTextEdit") || w->inherits("QPlainTextEdit"));
  };
  host.clear_focus = [] {
    if (QWidget* w = QApplication::focusWidget()) w->clearFocus();
  };

  auto* row = new QHBoxLayout(this);
  // The one pixel at the bottom is why the tabs region is kBarHeight - 1 high.
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);

  // Region 1: room for the window's own buttons and the sidebar button, while the sidebar is hidden.
  sidebar_cluster_ = new QWidget(this);
  auto* cluster = new QHBoxLayout(sidebar_cluster_);
  cluster->setContentsMargins(0, 0, 4, 0);
  cluster->setSpacing(0);
  traffic_spacer_ = new QWidget(sidebar_cluster_);
  // Mouse events pass through the spacer as though it were not there.
  traffic_spacer_->setAttribute(Qt::WA_TransparentForMouseEvents);
  show_sidebar_ = icon_button(sidebar_cluster_, "showSidebar");
  connect(show_sidebar_, &QToolButton::clicked, this,
          [this] { context_.ui.is_sidebar_visible.set(!*context_.ui.is_sidebar_visible); });
  cluster->addWidget(traffic_spacer_);
  cluster->addWidget(show_sidebar_);
  row->addWidget(sidebar_cluster_);

  // Region 2: the pills, scrolling when they are wider than the room, with an arrow at each end
  // while some are out of sight, and the new-tab and new-local-terminal buttons after them, never
  // scrolled away nor covered. The region takes what the other regions leave (its own width never
  // pushes them), and its parts are placed by place_tabs_area().
  tabs_region_ = new QWidget(this);
  tabs_region_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  tabs_region_->setFixedHeight(kBarHeight - 1);
  // The region has no layout of its own; eventFilter() sees its resizes and places the parts
  // again.
  tabs_region_->installEventFilter(this);
  scroll_left_ = icon_button(tabs_region_, "scrollTabsLeft");
  scroll_right_ = icon_button(tabs_region_, "scrollTabsRight");
  for (QToolButton* b : {scroll_left_, scroll_right_}) {
    b->setFixedSize(kArrowWidth, 24);
    // Holding an arrow down keeps paging.
    b->setAutoRepeat(true);
    b->hide();
  }
  connect(scroll_left_, &QToolButton::clicked, this, [this] { scroll_by_page(-1); });
  connect(scroll_right_, &QToolButton::clicked, this, [this] { scroll_by_page(1); });
  scroll_ = new QScrollArea(tabs_region_);
  scroll_->setObjectName(QStringLiteral("tabsArea"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // A click on a pill or button passes focus up to the first parent that takes it: not this one,
  // so the keys stay with the terminal.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row is stretched to the viewport when the pills are narrower. The pills' fixed widths set
  // its least width, so with more of them it grows beyond the viewport and scrolls.
  scroll_->setWidgetResizable(true);
  brand::fill_background(scroll_->viewport());
  row_ = new QWidget;
  row_->setObjectName(QStringLiteral("tabRow"));
  brand::fill_background(row_);
  row_layout_ = new QHBoxLayout(row_);
  row_layout_->setContentsMargins(kRowPadding, 0, 0, 0);
  row_layout_->setSpacing(kPillSpacing);
  // Has to stay the last item: apply() inserts the pills before it, and it takes up spare width so
  // that they keep to the left.
  row_layout_->addStretch(1);
  // The scroll area takes ownership of row_, which was created without a parent.
  scroll_->setWidget(row_);
  new_tab_ = icon_button(tabs_region_, "newTab");
  // This width is also written into kButtonsRoom and place_tabs_area(), so a change here has to be
  // made there too.
  new_tab_->setFixedSize(24, 24);
  connect(new_tab_, &QToolButton::clicked, this, [this] { context_.ui.set_quick_switcher_presented(true); });
  new_local_ = icon_button(tabs_region_, "newLocalTerminal");
  new_local_->setFixedSize(24, 24);
  connect(new_local_, &QToolButton::clicked, this, [this] {
    // Qt does not support exceptions leaving a slot, so a failure to open the terminal ends here
    // as a message.
    try {
      context_.ops.open_local_session(true, std::nullopt, std::nullopt, 120, 36);
    } catch (const std::exception& e) {
      context_.ui.toast_presenter().show_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") +
                                                 e.what());
    }
  });
  row->addWidget(tabs_region_, 1);
  QScrollBar* bar = scroll_->horizontalScrollBar();
  // The range changes with the pills or the room, the value with scrolling; either can decide
  // whether an arrow has anywhere left to go.
  connect(bar, &QScrollBar::rangeChanged, this, [this] { update_scroll_arrows(); });
  connect(bar, &QScrollBar::valueChanged, this, [this] { update_scroll_arrows(); });

  // Region 3: a strip that moves the window.
  auto* drag = new WindowDragArea(this);
  drag->setFixedSize(kDragWidth, kBarHeight);
  row->addWidget(drag);

  // Region 4: the toolbar.
  auto* tools = new QWidget(this);
  auto* tl = new QHBoxLayout(tools);
  tools_layout_ = tl;
  tl->setContentsMargins(0, 0, kToolbarPadding, 0);
  tl->setSpacing(kToolbarSpacing);
  save_assets_ = toggle_button(tools, "saveToAssets");
  // These colours do not depend on any state, so they are set once here, unlike those of the other
  // labelled buttons, which apply() sets again.
  save_assets_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 0.75px solid %3;"
                                             " border-radius: 6px; padding: 4px 8px; font-size: 11px;"
                                             " font-weight: 600; }")
                                  .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal, 0.16),
                                       brand::css(brand::kSeaGlassTeal, 0.55)));
  // Each lookup may come up empty if the tab or session went away, and the click then does
  // nothing. Setting session_pending_promotion saves nothing yet: sheet_refresher_ watches it and
  // runs apply_sheets().
  connect(save_assets_, &QToolButton::clicked, this, [this] {
    const auto active = context_.store.active_tab();
    if (!active) return;
    auto id = active->active_session_id();
    if (!id) return;
    if (auto it = context_.store.sessions->find(*id); it != context_.store.sessions->end())
      actions_->session_pending_promotion.set(it->second);
  });
  split_right_ = icon_button(tools, "splitRight");
  connect(split_right_, &QToolButton::clicked, this, [this] {
    if (auto t = context_.store.active_tab()) actions_->split_active(*t, SplitAxis::Horizontal);
  });
  split_down_ = icon_button(tools, "splitDown");
  connect(split_down_, &QToolButton::clicked, this, [this] {
    if (auto t = context_.store.active_tab()) actions_->split_active(*t, SplitAxis::Vertical);
  });
  sftp_ = toggle_button(tools, "sftpToggle");
  connect(sftp_, &QToolButton::clicked, this, [this] {
    if (auto t = context_.store.active_tab()) actions_->toggle_sftp(t->id, false);
  });
  forwards_ = new PortForwardsToolbarButton(context_, tools);
  connect(forwards_, &QAbstractButton::clicked, this, [this] {
    context_.ui.set_port_forward_drawer_presented(!*context_.ui.is_port_forward_drawer_presented, std::nullopt);
  });
  // A common parent lets apply() hide these tools together when the tab holds nothing but RDP
  // panes.
  terminal_tools_ = new QWidget(tools);
  auto* term = new QHBoxLayout(terminal_tools_);
  terminal_layout_ = term;
  term->setContentsMargins(0, 0, 0, 0);
  term->setSpacing(kToolbarSpacing);
  broadcast_ = toggle_button(terminal_tools_, "broadcastToggle");
  connect(broadcast_, &QToolButton::clicked, this,
          [this] { context_.ui.set_compose_bar_presented(!*context_.ui.is_compose_bar_presented); });
  quick_commands_ = icon_button(terminal_tools_, "quickCommandsToggle");
  connect(quick_commands_, &QToolButton::clicked, this,
          [this] { context_.ui.is_quick_commands_bar_visible.set(!*context_.ui.is_quick_commands_bar_visible); });
  highlights_ = icon_button(terminal_tools_, "highlightSets");
  connect(highlights_, &QToolButton::clicked, this,
          [this] { context_.ui.is_highlight_sets_manager_presented.set(true); });
  themes_ = icon_button(terminal_tools_, "themesToggle");
  connect(themes_, &QToolButton::clicked, this,
          [this] { context_.ui.set_theme_drawer_presented(!*context_.ui.is_theme_drawer_presented); });
  for (QWidget* w : {static_cast<QWidget*>(broadcast_), static_cast<QWidget*>(quick_commands_),
                     static_cast<QWidget*>(highlights_), static_cast<QWidget*>(themes_)})
    term->addWidget(w);
  // The order on screen. A button added here also belongs in the list refit() adds up, or its
  // width goes uncounted and the pills are promised too much room.
  for (QWidget* w :
       {static_cast<QWidget*>(save_assets_), static_cast<QWidget*>(split_right_), static_cast<QWidget*>(split_down_),
        static_cast<QWidget*>(sftp_), static_cast<QWidget*>(forwards_), terminal_tools_})
    tl->addWidget(w);
  row->addWidget(tools);

  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.hosts);
  // The tunnels button's count changes its width, and with it the room the pills have.
  refresher_.watch(context_.store.port_forward_status_store.badge_store().active_count);
  refresher_.watch_signal(context_.ui.changed);
  // Texts are translated, so another language changes labels and with them the widths.
  refresher_.watch(context_.language.language);
  // The sheets have a refresher of their own, so opening one does not update the whole strip.
  sheet_refresher_.watch(actions_->tab_pending_rename);
  sheet_refresher_.watch(actions_->session_pending_promotion);
  apply();
}

TabStripBar::~TabStripBar() {
  // A sheet still open is taken down with the bar.
  if (rename_sheet_) delete rename_sheet_.data();
  if (promote_sheet_) delete promote_sheet_.data();
}

// Null for a tab without a pill, which apply() takes as the cue to create one.
TabPill* TabStripBar::pill(const Uuid& tab_id) const {
  for (TabPill* p : pills_)
    if (p->tab_id() == tab_id) return p;
  return nullptr;
}

// Collects the tab, its active session and that session's host as copies, so an action that
// changes the store's lists does not lose the data it works on. Whatever is not found stays empty,
// and an unknown tab leaves the whole result empty.
TabStripBar::PaneContext TabStripBar::pane_context(const Uuid& tab_id) const {
  PaneContext c;
  const auto& tabs = *context_.store.tabs;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
  if (it == tabs.end()) return c;
  c.tab = *it;
  if (auto id = it->active_session_id()) {
    if (auto s = context_.store.sessions->find(*id); s != context_.store.sessions->end()) c.session = s->second;
  }
  // A local session has no host to look up.
  if (c.session && !is_local(*c.session)) c.host = context_.store.resolved_host(c.session->host_id);
  return c;
}

void TabStripBar::select(const Uuid& tab_id) { actions_->select_tab(tab_id); }

void TabStripBar::duplicate(const Uuid& tab_id) {
  if (auto c = pane_context(tab_id); c.tab) actions_->duplicate_tab(*c.tab);
}

void TabStripBar::close(const Uuid& tab_id) {
  // A tab that is gone by the time the click arrives is not found, and nothing happens.
  if (auto c = pane_context(tab_id); c.tab) actions_->close_entire_tab(*c.tab);
}

// Can run any number of times: it compares nothing with the last run but sets each part from the
// present state, reusing pills by tab id. Widgets are shown, hidden and relabelled first and
// refit() is called after that, since it counts only what is shown.
void TabStripBar::apply() {
  auto& store = context_.store;
  auto& ui = context_.ui;
  const auto& l = context_.language;
  const auto& tabs = *store.tabs;
  const auto active = store.active_tab();
  const auto& sessions = *store.sessions;

  // Region 1.
  const bool sidebar = *ui.is_sidebar_visible;
  sidebar_cluster_->setVisible(!sidebar);
  const bool full_screen = window() && window()->isFullScreen();
  // In full screen the window's own buttons need no room, so a small margin is enough.
  traffic_spacer_->setFixedWidth(full_screen ? 10 : 76);
  set_icon_button(show_sidebar_, "sidebar-left", false,
                  l.t("Show Sidebar", "显示侧边栏") + key_hint(WindowCommand::ToggleSidebar));

  // Region 2: one pill per tab, in the store's order.
  std::vector<TabPill*> next;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const TerminalTab& tab = tabs[i];
    // Reuse by tab id keeps a pill's hover and tap state through refreshes, even when the tabs
    // change order.
    TabPill* p = pill(tab.id);
    if (!p) p = new TabPill(this, tab.id);
    next.push_back(p);
    const auto c = pane_context(tab.id);
    // With a single tab there is nothing to switch to, so no key number is shown.
    const auto number = tabs.size() >= 2 ? TabStrip::shortcut_number_for_tab_index(i, tabs.size()) : std::nullopt;
    const bool is_active = active && active->id == tab.id;
    const bool detached =
        c.session && context_.rdp_views.external_windows().detached_session_ids->contains(c.session->session_id);
    p->set_model(tab_strip_model::pill(tab, number, is_active, c.session, c.host, detached, store.classifier(), l));
  }
  // pills_ is still the old list here and the only one that holds the pills of closed tabs, so
  // they are deleted before it is replaced. A layout drops a deleted widget by itself.
  for (TabPill* p : pills_)
    if (std::find(next.begin(), next.end(), p) == next.end()) delete p;
  pills_ = next;
  for (std::size_t i = 0; i < pills_.size(); ++i) {
    // This moves a new pill from the bar into the row and has no effect on one already there.
    // Inserting a pill the layout already holds moves it, so going through the indices in turn
    // leaves the pills in the store's order, ahead of the stretch.
    pills_[i]->setParent(row_);
    row_layout_->insertWidget(static_cast<int>(i), pills_[i]);
    pills_[i]->show();
  }
  set_icon_button(scroll_left_, "chevron-left", false, l.t("Scroll Tabs Left", "向左滚动标签页"));
  set_icon_button(scroll_right_, "chevron-right", false, l.t("Scroll Tabs Right", "向右滚动标签页"));
  set_icon_button(new_tab_, "plus", false,
                  l.t("New Tab / Quick Switcher", "新建标签页 / 快速切换") + key_hint(WindowCommand::QuickSwitcher));
  set_icon_button(new_local_, "terminal", false,
                  l.t("New Local Terminal", "新建本地终端") + key_hint(WindowCommand::NewLocalTerminal));

  // Region 4: the tab tools act on the active tab.
  std::optional<SessionInfo> pane_session;
  if (active) {
    if (auto id = active->active_session_id())
      if (auto it = sessions.find(*id); it != sessions.end()) pane_session = it->second;
  }
  // A session that is missing or cannot be promoted hides the button, and refit() then gives its
  // room to the rest.
  save_assets_->setVisible(pane_session &&
                           store.promotion().can_promote_session_to_saved_host(pane_session->session_id));
  save_assets_->setIcon(brand::icon("import", brand::kLuminousCursor));
  save_assets_->setText(q(l.t("Save to Assets…", "保存到资产…")));
  save_assets_->setAccessibleName(save_assets_->text());
  save_assets_->setToolTip(q(l.t("Promote ephemeral session to saved Assets", "将临时会话保存到资产")));
  split_right_->setVisible(active.has_value());
  split_down_->setVisible(active.has_value());
  set_icon_button(split_right_, "split-right", false,
                  l.t("Split Right", "向右分屏") + key_hint(WindowCommand::SplitRight));
  set_icon_button(split_down_, "split-down", false, l.t("Split Down", "向下分屏") + key_hint(WindowCommand::SplitDown));
  const bool remote = active && workspace_rules::tab_has_remote_ssh(sessions, active);
  sftp_->setVisible(remote);
  if (remote) {
    const bool peer = is_brisle_tab_session(sessions, store, *active);
    const std::string help =
        peer ? l.t("Toggle Brisle File Channel (CH-5 · zstd + BLAKE3)", "切换 Brisle 文件通道（CH-5 · zstd + BLAKE3）")
             : l.t("Toggle In-Window SFTP Panel", "切换窗口内 SFTP 面板");
    set_toggle_button(sftp_, "folder-filled", peer ? l.t("CH-5 Files", "CH-5 文件") : std::string("SFTP"),
                      active->sftp_panel.is_visible, help + key_hint(WindowCommand::ToggleSftpPanel));
  }
  terminal_tools_->setVisible(!workspace_rules::tab_is_rdp_only(sessions, active));
  set_toggle_button(
      broadcast_, "broadcast", l.t("Broadcast", "广播"), *ui.is_compose_bar_presented,
      l.t("Toggle Multi-Tab Compose Bar", "切换多标签输入栏") + key_hint(WindowCommand::ToggleComposeBar));
  set_icon_button(quick_commands_, "quick-command-filled", *ui.is_quick_commands_bar_visible,
                  l.t("Toggle Quick Commands Bar", "切换快捷命令栏"));
  set_icon_button(highlights_, "highlighter", false, l.t("Highlight Sets Manager", "高亮规则集管理"));
  const bool themes = *ui.is_theme_drawer_presented;
  set_icon_button(themes_, themes ? "palette-filled" : "palette", themes,
                  l.t("Terminal Themes", "终端主题") + key_hint(WindowCommand::TerminalThemes));

  refit();

  // Another tab became active: its pill comes into view (not on the first build).
  const std::optional<Uuid> active_id = *store.active_tab_id;
  if (active_id != last_active_ && active_id) {
    const bool first = !last_active_.has_value() && pills_.empty();
    if (!first)
      QMetaObject::invokeMethod(
          this, [this] { scroll_to_active(); }, Qt::QueuedConnection);
  }
  last_active_ = active_id;
}

// Measures each part in its full and its compact form, lets fit_strip() choose, and applies the
// choice. Because it never measures the form shown at the moment, the result depends on content
// and bar width alone, and the strip does not flip between forms from one call to the next.
void TabStripBar::refit() {
  using tab_strip_model::StripWidths;
  // In the order they give up their labels: the broadcast bar's, the tunnels', the file panel's,
  // and last the one an unsaved session is saved with.
  struct Labelled {
    QWidget* button;
    int full;
    int compact;
  };
  std::vector<Labelled> labelled;
  // Tells whether a widget will show once the bar does. isVisible() would be false for every
  // button until the window is first shown, and nothing would be counted.
  const auto shown = [this](QWidget* w) { return w->isVisibleTo(this); };
  const auto add = [&](QWidget* b, int full, int compact) {
    if (shown(b)) labelled.push_back({b, full, compact});
  };
  add(broadcast_, labelled_width(broadcast_), 26);
  add(forwards_, forwards_->width_for(false), forwards_->width_for(true));
  add(sftp_, labelled_width(sftp_), 26);
  add(save_assets_, labelled_width(save_assets_), 26);
  const auto full = [&](QWidget* b) {
    for (const Labelled& l : labelled)
      if (l.button == b) return l.full;
    // Zero means the button has no label to lose; the sum below then takes its present fixed
    // width.
    return 0;
  };
  // The toolbar with every label: its buttons, the spaces between them and the padding after them.
  int toolbar = kToolbarPadding;
  int count = 0;
  for (QWidget* w :
       {static_cast<QWidget*>(save_assets_), static_cast<QWidget*>(split_right_), static_cast<QWidget*>(split_down_),
        static_cast<QWidget*>(sftp_), static_cast<QWidget*>(forwards_), static_cast<QWidget*>(broadcast_),
        static_cast<QWidget*>(quick_commands_), static_cast<QWidget*>(highlights_), static_cast<QWidget*>(themes_)}) {
    if (!shown(w)) continue;
    const int with_label = full(w);
    // The first button brings no space, so n buttons count n - 1 spaces: widths of 80, 26 and 26
    // give 10 + 80 + 32 + 32 = 154.
    toolbar += (with_label ? with_label : w->width()) + (count++ ? kToolbarSpacing : 0);
  }
  StripWidths widths;
  widths.bar = width();
  widths.beside = (shown(sidebar_cluster_) ? sidebar_cluster_->sizeHint().width() : 0) + kDragWidth;
  widths.toolbar = toolbar;
  // One saving for each shown label, in the order of giving up; fit_.toolbar_steps counts along
  // this same list, so the order must match that of labelled.
  for (const Labelled& l : labelled) widths.toolbar_savings.push_back(l.full - l.compact);
  // The last saving is the tighter spacing and padding: with five buttons, 4 * (6 - 4) + 10 - 6 =
  // 12.
  widths.toolbar_savings.push_back(std::max(0, count - 1) * (kToolbarSpacing - kTightSpacing) + kToolbarPadding -
                                   kTightPadding);
  // What the tabs region needs besides the pills themselves. Three pills give 8 + 66 + 2 * 4 = 82,
  // where 66 is kButtonsRoom.
  widths.row_chrome =
      kRowPadding + kButtonsRoom + (pills_.empty() ? 0 : kPillSpacing * static_cast<int>(pills_.size() - 1));
  for (TabPill* p : pills_) {
    widths.pills_full.push_back(p->width_for(false));
    widths.pills_compact.push_back(p->width_for(true));
  }
  fit_ = tab_strip_model::fit_strip(widths);
  // More steps than labels means that the last saving was taken as well: with three labels shown,
  // that is step four.
  const bool tight = fit_.toolbar_steps > labelled.size();
  tools_layout_->setSpacing(tight ? kTightSpacing : kToolbarSpacing);
  tools_layout_->setContentsMargins(0, 0, tight ? kTightPadding : kToolbarPadding, 0);
  terminal_layout_->setSpacing(tight ? kTightSpacing : kToolbarSpacing);
  for (std::size_t i = 0; i < labelled.size(); ++i) {
    // With two steps and all four labels shown, the broadcast and tunnels buttons lose theirs and
    // the other two keep them.
    const bool compact = i < fit_.toolbar_steps;
    // The tunnels button compacts itself; the other entries are QToolButtons, so the cast below
    // holds.
    if (labelled[i].button == forwards_)
      forwards_->set_compact(compact);
    else
      set_labelled(static_cast<QToolButton*>(labelled[i].button), compact, full(labelled[i].button));
  }
  for (TabPill* p : pills_) p->set_compact(fit_.compact_pills);
  // Comes last because it adds up the pills' widths in the form just chosen.
  place_tabs_area();
}

int TabStripBar::labelled_width(QToolButton* b) {
  // As wide as the style asks for its label and symbol: measured once per label and look on a
  // button that is never shown, so that the shown one keeps its own state.
  const QString style = label_style(b);
  // The null character keeps style and label apart, so two different pairs do not run together
  // into one key. The style covers the active look and the text covers the language. The icon is
  // left out because its size, not its picture, decides the width.
  const QString key = style + QChar(0) + b->text();
  if (auto it = label_widths_.find(key); it != label_widths_.end()) return it->second;
  // A child of the bar, so that it inherits the same font and style as the real buttons.
  QToolButton probe(this);
  probe.hide();
  probe.setStyleSheet(style);
  probe.setIconSize(b->iconSize());
  probe.setIcon(b->icon());
  probe.setText(b->text());
  probe.setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const int width = probe.sizeHint().width();
  label_widths_.emplace(key, width);
  return width;
}

// Positions the region's parts by hand, so that the two buttons follow the last pill while there
// is room and stay at the right end when there is not.
void TabStripBar::place_tabs_area() {
  const int w = tabs_region_->width();
  const int h = tabs_region_->height();
  int pills = kRowPadding;
  // Taken from the size hints, since the row's layout may not have run yet. Pills of 140 and 120
  // give 8 + 140 + 4 + 120 = 272.
  for (std::size_t i = 0; i < pills_.size(); ++i) pills += pills_[i]->sizeHint().width() + (i ? kPillSpacing : 0);
  // In a region 300 wide the room is 300 - 66 = 234, so pills of 272 overflow. The visible part is
  // then 234 - 28 = 206, and the new-tab button starts at 14 + 206 + 14 + 6 = 240. The button
  // after it ends at 292, which leaves the 8 of padding.
  const int room = std::max(0, w - kButtonsRoom);
  const bool overflow = pills > room;
  scroll_left_->setVisible(overflow);
  scroll_right_->setVisible(overflow);
  const int button_y = (h - 24) / 2;
  int x = 0;
  if (overflow) {
    scroll_left_->move(0, button_y);
    // Both arrows take their width out of the room; in a very narrow window nothing may be left,
    // and the width must not go negative.
    const int seen = std::max(0, room - 2 * kArrowWidth);
    scroll_->setGeometry(kArrowWidth, 0, seen, h);
    scroll_right_->move(kArrowWidth + seen, button_y);
    x = kArrowWidth + seen + kArrowWidth;
  } else {
    // Exactly as wide as the pills, so the buttons follow directly after the last one.
    scroll_->setGeometry(0, 0, pills, h);
    x = pills;
  }
  new_tab_->move(x + kBeforeNewTab, button_y);
  new_local_->move(x + kBeforeNewTab + 24 + kPillSpacing, button_y);
  // The scroll bar signals only real changes, so a layout that leaves range and value alone would
  // not refresh the arrows.
  update_scroll_arrows();
}

bool TabStripBar::eventFilter(QObject* watched, QEvent* e) {
  // The event is only observed: the base class gets it next and the region still handles its own
  // resize.
  if (watched == tabs_region_ && e->type() == QEvent::Resize) place_tabs_area();
  return QWidget::eventFilter(watched, e);
}

void TabStripBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  refit();
}

// An arrow is disabled at the end already reached. When nothing can scroll, minimum and maximum
// are equal and both are disabled.
void TabStripBar::update_scroll_arrows() {
  const QScrollBar* bar = scroll_->horizontalScrollBar();
  scroll_left_->setEnabled(bar->value() > bar->minimum());
  scroll_right_->setEnabled(bar->value() < bar->maximum());
}

void TabStripBar::scroll_by_page(int direction) {
  // Most of the area's width, so that the pill at the edge stays in sight for the eye to follow.
  QScrollBar* bar = scroll_->horizontalScrollBar();
  // A viewport of 400 moves by 300, and a very narrow one by at least 60. setValue() clamps to the
  // range, so paging past either end needs no check.
  bar->setValue(bar->value() + direction * std::max(60, scroll_->viewport()->width() * 3 / 4));
}

// apply() queues this call instead of making it directly, because a new pill has its place in the
// row only after the layout has run. By then the tab or its pill may be gone, hence the two
// checks.
void TabStripBar::scroll_to_active() {
  const auto id = *context_.store.active_tab_id;
  if (!id) return;
  TabPill* p = pill(*id);
  if (!p) return;
  const int centre = p->x() + p->width() / 2;
  // The pill's x and the scroll value are both counted along the row. A pill at 500 and 100 wide
  // has its centre at 550, so a viewport of 400 scrolls to 350; near the ends the bar clamps the
  // value and the pill sits off centre.
  scroll_->horizontalScrollBar()->setValue(centre - scroll_->viewport()->width() / 2);
}

}  // namespace quarrin::app
