// The main window's views offscreen: surfaces pruned when their sessions leave, the toast pill
// and its minimum, the resize cursor's push and pop balance over dividers, the divider's bounds,
// the welcome view's two layouts, the sheets and the host-key sheet, and the security strip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QDialog>
#include <QEnterEvent>
#include <QPushButton>
#include <QToolButton>
#include <QAbstractButton>
#include <QVBoxLayout>
#include <QPointer>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/banners.hpp"
#include "quarrin/app/window/support/wheel_guard.hpp"
#include "quarrin/app/window/workspace/toast_overlay.hpp"
#include "quarrin/app/window/workspace/platform.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "quarrin/app/window/sidebar/sidebar_split.hpp"
#include "quarrin/app/window/application/split_container.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"
#include "quarrin/app/window/application/single_pane_tab_content.hpp"
#include "quarrin/app/window/sync/sync_toolbar_button.hpp"
#include "quarrin/app/window/settings/settings_toolbar_button.hpp"
#include "quarrin/app/window/application/tab_strip_bar.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include <QCheckBox>
#include <QLabel>
#include <QIcon>
#include <QPainter>
#include "view_fixture.hpp"
#include "store_support.hpp"

// The window library's icons (as the program's look registers them).
static void register_window_icons() { Q_INIT_RESOURCE(icons); }

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::session;

class WindowTest : public testing::ViewContextTest {
 protected:
  WindowTest() : ViewContextTest("window-test") {}
  SurfacePoolAdapter adapter{surfaces};

  void SetUp() override {
    window.resize(1200, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    ui.unregister_pool(&adapter);
    surfaces.remove_all();
  }
  // Lets queued redraws (the views' refreshers) run.
  static void settle() { QTest::qWait(5); }
};

TEST_F(WindowTest, SurfacesOfSessionsThatLeaveArePruned) {
  ui.register_pool(&adapter);
  ui.bind(*store);
  for (std::uint32_t id : {1u, 2u}) {
    store->sessions.modify([&](auto& map) { map[id] = session(id, "u" + std::to_string(id)); });
    store->tabs.modify([&](auto& tabs) { tabs.push_back(TerminalTab::single("t", id, std::nullopt)); });
  }
  auto* tabs = new TabArea(
      context,
      [](ViewContext& c, const TerminalTab& t, QWidget* p) -> TabContent* { return new SinglePaneTabContent(c, t, p); },
      &window);
  tabs->setGeometry(window.rect());
  tabs->show();
  settle();
  EXPECT_EQ(tabs->mounted_count(), 2u);
  EXPECT_EQ(surfaces.size(), 2u);

  // The second session leaves with its tab: its content and its surface go; the first stays.
  store->tabs.modify([](auto& list) { list.pop_back(); });
  store->sessions.modify([](auto& map) { map.erase(2); });
  settle();
  clock->run_due();
  EXPECT_EQ(tabs->mounted_count(), 1u);
  EXPECT_EQ(surfaces.existing_surface(2), nullptr);
  ASSERT_NE(surfaces.existing_surface(1), nullptr);
  EXPECT_NE(surfaces.existing_surface(1)->terminal_view(), nullptr);
  delete tabs;
  // A closed tab gives the surface's view back instead of destroying it with itself.
  EXPECT_NE(surfaces.existing_surface(1)->terminal_view(), nullptr);
}

// A content may write the tab list back while it is told of its tab (a file panel made, or moved
// to a new session, stores its state in the tab): the pass goes on over the list as it was, every
// content told of its own tab, and the write's list reaches them all on the next pass.
TEST_F(WindowTest, AContentThatWritesTheTabListWhileToldOfItsTabLeavesThePassWhole) {
  struct Recording : TabContent {
    Recording(AppStore& store, const TerminalTab& tab, QWidget* parent)
        : TabContent(parent), store(store), id(tab.id) {}
    void update_tab(const TerminalTab& tab) override {
      told.push_back(tab.title);
      EXPECT_EQ(tab.id, id);
      // The first tab's content writes once: every tab gets a longer title, in a new list.
      if (writes && title_written.empty()) {
        title_written = tab.title + " (written back)";
        store.tabs.modify([](auto& list) {
          for (auto& t : list) t.title += std::string(64, '.');
        });
      }
    }
    void set_tab_visible(bool) override {}
    std::optional<std::uint32_t> focus_session() const override { return std::nullopt; }
    AppStore& store;
    Uuid id;
    bool writes = false;
    std::string title_written;
    std::vector<std::string> told;
  };
  for (std::uint32_t id : {1u, 2u, 3u, 4u})
    store->tabs.modify(
        [&](auto& tabs) { tabs.push_back(TerminalTab::single("tab " + std::to_string(id), id, std::nullopt)); });
  std::vector<Recording*> made;
  auto* area = new TabArea(
      context,
      [&](ViewContext& c, const TerminalTab& t, QWidget* p) -> TabContent* {
        return made.emplace_back(new Recording(c.store, t, p));
      },
      &window);
  ASSERT_EQ(made.size(), 4u);
  made[0]->writes = true;
  store->active_tab_id.set(store->tabs->front().id);  // a pass: every content told of its tab
  ASSERT_TRUE(pump_until(app, [&] { return made.back()->told.size() >= 2; }));
  settle();
  EXPECT_EQ(made[0]->title_written, "tab 1 (written back)");
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    // The pass of the switch, then the one the write asked for, with the written titles.
    ASSERT_EQ(made[i]->told.size(), 2u);
    EXPECT_EQ(made[i]->told[0], "tab " + std::to_string(i + 1));
    EXPECT_EQ(made[i]->told[1], "tab " + std::to_string(i + 1) + std::string(64, '.'));
  }
  EXPECT_EQ(area->mounted_count(), 4u);
  delete area;
}

TEST_F(WindowTest, ToastPillReplacesItsTextAndKeepsTheMinimum) {
  ToastOverlay overlay(ui.toast_presenter(), &window);
  overlay.setGeometry(window.rect());
  overlay.show();
  auto& toasts = ui.toast_presenter();
  toasts.show("first", 0ms);  // below the minimum: half a second
  settle();
  EXPECT_EQ(overlay.shown_text(), "first");
  clock->advance(499ms);
  clock->run_due();
  settle();
  EXPECT_EQ(overlay.shown_text(), "first");
  toasts.show("second", 3s);  // replaces the text in the same pill
  settle();
  EXPECT_EQ(overlay.shown_text(), "second");
  clock->advance(1ms);  // the first one's half second is up: it must not clear the second
  clock->run_due();
  settle();
  EXPECT_EQ(overlay.shown_text(), "second");
  // A failure is drawn (and told to assistive tools) as one, and the next success is not.
  auto* pill = overlay.findChild<QFrame*>("toast");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->accessibleDescription(), "done");
  toasts.show_failure("Failed to toggle MCP server: port in use", 3s);
  settle();
  EXPECT_EQ(pill->accessibleDescription(), "failure");
  EXPECT_TRUE(pill->styleSheet().contains(brand::css(brand::kProdCrimson, 0.8))) << pill->styleSheet().toStdString();
  toasts.show("second", 3s);
  settle();
  EXPECT_EQ(pill->accessibleDescription(), "done");
  clock->advance(3s);
  clock->run_due();
  EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.shown_text().isEmpty(); }, 5000));
}

// A toast that quotes a server's status message keeps its own words in their direction, and
// hands a screen reader no control byte.
TEST_F(WindowTest, AToastQuotingAServerIsPlainText) {
  ToastOverlay overlay(ui.toast_presenter(), &window);
  overlay.setGeometry(window.rect());
  overlay.show();
  ui.toast_presenter().show_failure("Delete failed: \u202Etxt.exe\x1b[2J\r\nthen more words", 3s);
  settle();
  const QString shown = overlay.shown_text();
  EXPECT_EQ(shown, QStringLiteral("Delete failed: \\u202Etxt.exe\\u001B[2J then more words"));
  auto* pill = overlay.findChild<QFrame*>("toast");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->accessibleName(), shown);
}

// A toast longer than the window (paths without a space in them) wraps inside the part of the
// window it is centred over, beside the sidebar, whole and never over the sidebar's buttons.
TEST_F(WindowTest, ALongToastWrapsInsideTheWorkspaceBesideTheSidebar) {
  auto* sidebar = new QWidget(&window);
  sidebar->setGeometry(0, 0, 268, window.height());
  auto* workspace = new QWidget(&window);
  workspace->setProperty(ToastOverlay::kAreaProperty, true);
  workspace->setGeometry(273, 0, window.width() - 273, window.height());
  sidebar->show();
  workspace->show();
  ToastOverlay overlay(ui.toast_presenter(), &window);
  overlay.setGeometry(window.rect());
  overlay.show();
  const std::string home = "/home/" + std::string(60, 'u');
  const std::string text = "Installed Quarrin for you (" + home + "/.local/share/applications/quarrin.desktop, " +
                           home +
                           "/.local/share/icons/hicolor/scalable/apps/quarrin.svg) and set it as default handler "
                           "for ssh://";
  ui.toast_presenter().show(text, 3s);
  settle();
  EXPECT_EQ(overlay.shown_text().toStdString(), text) << "the text as written";
  auto* pill = overlay.findChild<QFrame*>("toast");
  ASSERT_NE(pill, nullptr);
  const QRect box = pill->geometry();
  EXPECT_GE(box.left(), workspace->x()) << "over the sidebar";
  EXPECT_LE(box.right(), window.width()) << "past the window's edge";
  EXPECT_GT(box.height(), 40) << "on more than one line";
  QLabel* words = nullptr;
  for (auto* l : pill->findChildren<QLabel*>())
    if (!l->text().isEmpty()) words = l;
  ASSERT_TRUE(words);
  EXPECT_GE(words->height(), words->heightForWidth(words->width())) << "the wrapped text is cut";
  EXPECT_LE(words->geometry().right(), pill->width()) << "the text runs past its pill";
  // A short one is as wide as its text, centred over the workspace.
  ui.toast_presenter().show("Copied", 3s);
  settle();
  EXPECT_LT(pill->width(), 200);
  EXPECT_NEAR(pill->geometry().center().x(), workspace->geometry().center().x(), 2);
  delete sidebar;
  delete workspace;
}

// A spin box in a scrolling column: without the keyboard the wheel scrolls the column and the
// value stays; with it, the wheel steps the value and the column stays.
TEST_F(WindowTest, TheWheelStepsASpinBoxInAScrollingFormOnlyWithTheFocus) {
  install_form_wheel_guard(*qApp);
  auto* area = new QScrollArea(&window);
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  auto* spin = new QSpinBox(column);
  spin->setRange(0, 100);
  spin->setValue(50);
  layout->addWidget(spin);
  layout->addSpacing(2000);
  area->setWidget(column);
  area->setGeometry(0, 0, 300, 200);
  area->show();
  settle();
  EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);
  const auto wheel_up = [&] {
    const QPointF at(spin->width() / 2.0, spin->height() / 2.0);
    QWheelEvent e(at, spin->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(spin, &e);
  };
  area->verticalScrollBar()->setValue(40);
  wheel_up();
  EXPECT_EQ(spin->value(), 50);
  EXPECT_LT(area->verticalScrollBar()->value(), 40) << "the column scrolled";
  spin->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return spin->hasFocus(); }, 2000));
  const int scrolled = area->verticalScrollBar()->value();
  wheel_up();
  EXPECT_EQ(spin->value(), 51);
  EXPECT_EQ(area->verticalScrollBar()->value(), scrolled);
  delete area;
}

// Sends what the window system sends when the pointer enters or leaves a widget.
void enter(QWidget* w) {
  QEnterEvent e(QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}
int override_depth() {
  // Qt keeps a stack of override cursors; count it by popping a copy is not possible, so count
  // what is on it by restoring into a probe and pushing back.
  std::vector<QCursor> popped;
  while (QGuiApplication::overrideCursor()) {
    popped.push_back(*QGuiApplication::overrideCursor());
    QGuiApplication::restoreOverrideCursor();
  }
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) QGuiApplication::setOverrideCursor(*it);
  return static_cast<int>(popped.size());
}

// A tab of four panes (two columns of two): each drag of a divider writes the store once, with a
// ratio clamped to 0.1..0.9, and the resize cursor's stack ends empty.
TEST_F(WindowTest, DraggingANestedSplitWritesItsRatioOncePerDrag) {
  ResizeCursorManager::shared().set_stack(std::make_shared<QtCursorStack>());
  const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random();
  const Uuid outer = Uuid::random(), left = Uuid::random(), right = Uuid::random();
  TerminalTab tab = TerminalTab::single("grid", std::nullopt, std::nullopt);
  tab.root_node = SplitNode::make_split(
      outer, SplitAxis::Horizontal, 0.5,
      SplitNode::make_split(left, SplitAxis::Vertical, 0.5, SplitNode::single(a), SplitNode::single(b)),
      SplitNode::make_split(right, SplitAxis::Vertical, 0.5, SplitNode::single(c), SplitNode::single(d)));
  tab.active_pane_id = a;
  store->tabs.set({tab});
  int writes = 0;
  auto sub = store->tabs.observe([&](const auto&) { ++writes; });
  auto* view = new SplitContainerView(context, tab, &window);
  view->setGeometry(0, 0, 1005, 805);
  view->show();
  view->set_tab_visible(true);
  settle();
  auto ratio_of = [&](const Uuid& split) {
    std::optional<double> found;
    std::function<void(const SplitNode&)> walk = [&](const SplitNode& n) {
      if (const auto* s = n.split()) {
        if (s->id == split) found = s->ratio;
        walk(s->first);
        walk(s->second);
      }
    };
    walk((*store->tabs)[0].root_node);
    return found.value();
  };
  // Presses the divider's middle, moves in steps along its axis, releases; the store's tab back
  // into the view as the tab area would.
  auto drag = [&](const Uuid& split, int distance) {
    DraggableSplitLayout* layout = view->layout_for(split);
    ASSERT_NE(layout, nullptr);
    QWidget* divider = layout->divider();
    const bool across = layout->axis() == SplitAxis::Horizontal;
    const QPoint start(divider->width() / 2, divider->height() / 2);
    // The divider follows the drag, so each point is taken from where the press was on screen.
    const QPoint pressed = divider->mapToGlobal(start);
    auto at = [&](int t) { return divider->mapFromGlobal(pressed + (across ? QPoint(t, 0) : QPoint(0, t))); };
    enter(divider);
    QTest::mousePress(divider, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 5; ++step) QTest::mouseMove(divider, at(distance * step / 5));
    EXPECT_EQ(override_depth(), 1);
    leave(divider);
    QTest::mouseRelease(divider, Qt::LeftButton, {}, at(distance));
    view->update_tab((*store->tabs)[0]);
  };

  EXPECT_EQ(view->pane(a)->height(), 400);
  drag(left, 100);
  EXPECT_EQ(writes, 1);
  EXPECT_NEAR(ratio_of(left), 0.5 + 100.0 / 800, 1e-9);
  EXPECT_EQ(view->pane(a)->height(), 500);
  EXPECT_DOUBLE_EQ(ratio_of(right), 0.5);  // the other column's divider is its own
  drag(right, 5000);
  EXPECT_EQ(writes, 2);
  EXPECT_DOUBLE_EQ(ratio_of(right), 0.9);
  drag(outer, -5000);
  EXPECT_EQ(writes, 3);
  EXPECT_DOUBLE_EQ(ratio_of(outer), 0.1);
  EXPECT_EQ(view->pane(a)->width(), 100);

  // A movement under a point starts no drag and writes nothing.
  QWidget* divider = view->layout_for(left)->divider();
  QTest::mousePress(divider, Qt::LeftButton, {}, QPoint(2, 2));
  QTest::mouseRelease(divider, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(override_depth(), 0);

  // Closing a pane while hovering its split's divider releases the cursor.
  enter(view->layout_for(right)->divider());
  EXPECT_EQ(override_depth(), 1);
  store->tab_strip().close_pane(tab.id, d);
  view->update_tab((*store->tabs)[0]);
  EXPECT_EQ(view->layout_for(right), nullptr);
  EXPECT_EQ(override_depth(), 0);
  delete view;
  ResizeCursorManager::shared().set_stack(nullptr);
}

TEST_F(WindowTest, DividersPushTheResizeCursorOnceAndPopItOnce) {
  ResizeCursorManager::shared().set_stack(std::make_shared<QtCursorStack>());
  auto* detail_a = new QWidget;
  auto* detail_b = new QWidget;
  SidebarSplit a(context, detail_a, &window), b(context, detail_b, &window);
  a.setGeometry(0, 0, 1200, 400);
  b.setGeometry(0, 400, 1200, 400);
  a.show();
  b.show();
  auto* x = a.divider();
  auto* y = b.divider();
  ASSERT_TRUE(x && y);
  ASSERT_EQ(override_depth(), 0);

  // Hover X, then Y, leave X, leave Y: one push, one pop.
  enter(x);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SplitHCursor);
  enter(y);
  leave(x);
  EXPECT_EQ(override_depth(), 1);
  leave(y);
  EXPECT_EQ(override_depth(), 0);

  // Leaving while dragging keeps the cursor until the drag ends away from the divider.
  enter(x);
  QTest::mousePress(x, Qt::LeftButton, {}, QPoint(2, 10));
  leave(x);
  EXPECT_EQ(override_depth(), 1);
  QTest::mouseRelease(x, Qt::LeftButton, {}, QPoint(400, 10));
  EXPECT_EQ(override_depth(), 0);

  // Hiding the sidebar while hovering its divider drops that divider's cursor.
  enter(x);
  ui.is_sidebar_visible.set(false);
  settle();
  EXPECT_EQ(override_depth(), 0);
  ResizeCursorManager::shared().reset();
  ResizeCursorManager::shared().set_stack(nullptr);
}

TEST_F(WindowTest, TheDividerKeepsTheSidebarWithinItsBounds) {
  SidebarSplit split(context, new QWidget, &window);
  split.setGeometry(window.rect());
  split.show();
  auto* divider = split.divider();
  EXPECT_EQ(split.sidebar_width(), SidebarSplit::kInitialWidth);
  auto drag = [&](int dx) {
    QTest::mousePress(divider, Qt::LeftButton, {}, QPoint(2, 50));
    for (int step = 1; step <= 5; ++step) {
      QMouseEvent move(QEvent::MouseMove, QPointF(2 + dx * step / 5, 50),
                       divider->mapToGlobal(QPointF(2 + dx * step / 5, 50)), Qt::NoButton, Qt::LeftButton, {});
      QApplication::sendEvent(divider, &move);
    }
    QTest::mouseRelease(divider, Qt::LeftButton, {}, QPoint(2 + dx, 50));
  };
  drag(500);
  EXPECT_EQ(split.sidebar_width(), SidebarSplit::kMaxWidth);
  drag(-500);
  EXPECT_EQ(split.sidebar_width(), SidebarSplit::kMinWidth);
  drag(30);
  EXPECT_EQ(split.sidebar_width(), SidebarSplit::kMinWidth + 30);
  // Hidden and shown again: the width it had.
  ui.is_sidebar_visible.set(false);
  settle();
  ui.is_sidebar_visible.set(true);
  settle();
  EXPECT_EQ(split.sidebar_column()->width(), SidebarSplit::kMinWidth + 30);
}

// A tinted icon is tinted at a size only when a request needs it: whatever the request (between,
// below or above the sizes it holds) and the mode, it draws what the icon holding every size draws.
TEST(BrandIcons, ATintedIconDrawsWhatTheIconOfEverySizeDraws) {
  register_window_icons();
  const QColor colour(0x33, 0x99, 0xcc);
  const QIcon base(QStringLiteral(":/quarrin/icons/terminal.svg"));
  ASSERT_FALSE(base.isNull());
  QIcon whole;
  for (int size : {12, 16, 22, 32, 48}) {
    const QPixmap picture = base.pixmap(size, size);
    QPixmap tinted(picture.size());
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawPixmap(0, 0, picture);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), colour);
    p.end();
    whole.addPixmap(tinted);
  }
  const QIcon icon = brand::icon("terminal", colour);
  EXPECT_FALSE(icon.isNull());
  for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled})
    for (int size : {64, 10, 14, 16, 30, 20, 48, 12}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " mode " << int(mode));
      EXPECT_EQ(icon.pixmap(QSize(size, size), mode).toImage(), whole.pixmap(QSize(size, size), mode).toImage());
    }
  EXPECT_TRUE(brand::icon("no-such-icon", colour).isNull());
}

TEST_F(WindowTest, WelcomeButtonsFallBackToTwoRowsWhenNarrow) {
  WelcomeView welcome(context, &window);
  welcome.resize(1400, 700);
  welcome.show();
  settle();
  EXPECT_TRUE(welcome.buttons_in_one_row());
  welcome.resize(640, 700);
  settle();
  EXPECT_FALSE(welcome.buttons_in_one_row());
}

QDialog* open_dialog(QWidget& window) {
  QDialog* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (auto* d : window.findChildren<QDialog*>())
          if (d->isVisible()) found = d;
        return found != nullptr;
      },
      5000);
  return found;
}

TEST_F(WindowTest, SheetsFollowTheirFlagsAndTargetsAndWriteThemBack) {
  SheetCoordinator sheets(context, &window);
  ui.is_audit_log_presented.set(true);
  settle();
  EXPECT_EQ(sheets.shown(), (std::vector<std::string>{"audit-log"}));
  open_dialog(window)->reject();  // closed by the user: the flag goes back
  settle();
  EXPECT_FALSE(*ui.is_audit_log_presented);
  EXPECT_TRUE(sheets.shown().empty());

  // A target of another id presents the sheet again; closing writes none back.
  HostItem h1, h2;
  h1.id = "h1";
  h2.id = "h2";
  ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{h1}});
  settle();
  QPointer<QDialog> first = open_dialog(window);
  ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{h2}});
  settle();
  EXPECT_TRUE(first.isNull() || !first->isVisible());
  EXPECT_TRUE(ui.host_editor_target->has_value());
  open_dialog(window)->reject();
  settle();
  EXPECT_FALSE(ui.host_editor_target->has_value());

  // The certificate sheet counts as a view's own sheet; dismissing it clears only the store's copy.
  RdpCertPrompt prompt;
  prompt.session_id = 0x40000001;
  prompt.req_id = 7;
  store->pending_rdp_cert_prompt.set(prompt);
  settle();
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  EXPECT_TRUE(ui.is_any_modal_sheet_presented());
  open_dialog(window)->reject();
  settle();
  EXPECT_FALSE(store->pending_rdp_cert_prompt->has_value());
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
}

// Save to Assets on an unsaved desktop (from a link or a .rdp file): the sheet asks whether to
// keep its password, and only a ticked box puts it in the keyring with the saved host.
TEST_F(WindowTest, SavingAnUnsavedDesktopAsksWhetherToKeepItsPassword) {
  transport->handler = [n = 0](const RpcRequest& r) mutable {
    JsonValue saved = r.params ? *r.params : JsonValue::object();
    if (r.method == "hosts.create") saved["id"] = "saved-" + std::to_string(++n);
    return testing::ok_answer(r, saved);
  };
  auto& side = store->internals().side;
  auto* column = new QVBoxLayout(&window);
  auto* bar = new TabStripBar(context, &window);
  column->addWidget(bar);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    const std::uint32_t id = keep ? 0x40000002u : 0x40000001u;
    const std::string host_id = "__ephemeral_rdp_" + std::to_string(id);
    HostItem desk;
    desk.id = host_id;
    desk.name = "Desk";
    desk.hostname = "win1.lab";
    desk.port = 3390;
    desk.username = "bob";
    desk.protocol = HostProtocol::Rdp;
    desk.extra = JsonValue::object();
    side.ephemeral_rdp_hosts_by_id[host_id] = desk;
    side.ephemeral_rdp_specs[id] = EphemeralRdpLaunchSpec{.hostname = "win1.lab", .port = 3390, .username = "bob"};
    side.ephemeral_credentials[id] = testing::password_secret("pw1");
    SessionInfo live = session(id, "uuid-" + std::to_string(id), host_id);
    live.is_ephemeral = true;
    live.protocol = HostProtocol::Rdp;
    live.host_name = "Desk";
    store->sessions.modify([&](auto& map) { map[id] = live; });
    TerminalTab tab = TerminalTab::single("Desk", id, std::nullopt);
    store->tabs.modify([&](auto& tabs) { tabs.push_back(tab); });
    store->active_tab_id.set(tab.id);
    settle();

    QAbstractButton* save_assets = nullptr;
    for (auto* b : bar->findChildren<QAbstractButton*>())
      if (b->objectName() == "saveToAssets") save_assets = b;
    ASSERT_TRUE(save_assets);
    ASSERT_TRUE(QTest::qWaitFor([&] { return save_assets->isVisible(); }, 10000))
        << "no Save to Assets for the desktop";
    save_assets->click();
    QDialog* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (auto* d : window.findChildren<QDialog*>())
            if (d->objectName() == "promoteSheet" && d->isVisible()) sheet = d;
          return sheet != nullptr;
        },
        10000));
    auto* box = sheet->findChild<QCheckBox*>("promoteKeepPassword");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Keep the password in the keyring");
    EXPECT_FALSE(box->isChecked()) << "the password is kept only when asked to";
    box->setChecked(keep);
    for (auto* b : sheet->findChildren<QPushButton*>())
      if (b->text() == "Save to Assets") b->click();
    const std::size_t before = keep ? 1 : 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return transport->calls_of("hosts.create").size() > before; }, 10000));
    const JsonValue sent = *transport->calls_of("hosts.create").back().params;
    EXPECT_EQ(sent["protocol"], "rdp");
    EXPECT_EQ(sent["port"], 3390);
    const bool has_ref = sent.contains("keychain_ref") && sent["keychain_ref"].is_string();
    EXPECT_EQ(has_ref, keep);
    if (has_ref) {
      const auto stored = store->keyring()->fetch_credential(std::string(sent["keychain_ref"]));
      ASSERT_TRUE(stored && stored->password);
      EXPECT_EQ(stored->password->view(), "pw1");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store->sessions->at(id).is_ephemeral; }, 10000));
  }
}

TEST_F(WindowTest, HostKeySheetAnswersWhatTheUserChose) {
  HostKeySheet sheet(context, &window);
  struct Case {
    bool changed;
    const char* press;  // the button the user presses; none: the sheet is closed
    bool accepted;
  };
  for (const Case& c :
       {Case{false, "Trust and Connect", true}, Case{false, "Refuse", false}, Case{true, nullptr, false}}) {
    HostKeyQuestion q;
    q.host = "127.0.0.1";
    q.port = 2222;
    q.key_type = "ssh-ed25519";
    q.fingerprint = "SHA256:abc";
    q.changed = c.changed;
    q.previous_fingerprint = "SHA256:old";
    std::optional<bool> answer;
    auto ask = [](HostKeySheet* s, HostKeyQuestion question, std::optional<bool>* out) -> boost::asio::awaitable<void> {
      *out = co_await s->confirm_host_key(std::move(question));
    };
    lifetime_guard(window).spawn(ask(&sheet, q, &answer), "host key question");
    QDialog* d = open_dialog(window);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*ui.local_modal_sheet_count, 1);
    QPushButton* refuse = nullptr;
    QPushButton* pressed = nullptr;
    for (auto* b : d->findChildren<QPushButton*>()) {
      if (b->text() == "Refuse") refuse = b;
      if (c.press && b->text() == c.press) pressed = b;
    }
    ASSERT_NE(refuse, nullptr);
    EXPECT_EQ(refuse->isDefault(), c.changed) << "a changed key is never trusted by Return";
    if (pressed)
      pressed->click();
    else
      d->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_EQ(*answer, c.accepted);
    EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  }
}

// The login's password: the target named (an IPv6 host bracketed), a retry said so, an empty
// field never answers, what was typed leaves the field, a cancel or close answers nothing.
TEST_F(WindowTest, LoginPasswordSheetAnswersWhatWasTypedOrNothing) {
  LoginPasswordSheet sheet(context, &window);
  struct Case {
    const char* host;
    bool retry;
    const char* typed;
    const char* press;  // none: the sheet is closed
    std::optional<std::string> answer;
    bool saved = false;          // a saved host the keyring could not answer for, "Remember in keyring" ticked
    bool no_agent = false;       // a saved host that logs in with the agent, where no agent offered a key
    bool agent_refused = false;  // ... where the server took none of the agent's keys
    const char* key = "";        // the passphrase of this key is asked
  };
  for (const Case& c :
       {Case{"127.0.0.1", false, "s3cret pass", "Log In", "s3cret pass"},
        Case{"::1", true, "x", "Cancel", std::nullopt}, Case{"db1", false, "", nullptr, std::nullopt},
        Case{"db2", false, "kept", "Log In", "kept", true}, Case{"db3", false, "typed", "Log In", "typed", false, true},
        Case{"db4", false, "typed", "Log In", "typed", false, false, true},
        Case{"db5", true, "open sesame", "Log In", "open sesame", false, false, true, "/home/ops/.ssh/id_ed25519"}}) {
    SCOPED_TRACE(c.host);
    const bool saved_host = c.saved || c.no_agent || c.agent_refused;
    const PasswordQuestion q{
        c.host,          2222, "ops", c.retry ? 2u : 1u, c.retry, saved_host ? "db" : "", c.saved, c.no_agent,
        c.agent_refused, c.key};
    const bool passphrase = *c.key != 0;
    std::optional<std::optional<PasswordAnswer>> answer;
    auto ask = [](LoginPasswordSheet* s, PasswordQuestion question,
                  std::optional<std::optional<PasswordAnswer>>* out) -> boost::asio::awaitable<void> {
      *out = co_await s->ask_password(std::move(question));
    };
    lifetime_guard(window).spawn(ask(&sheet, q, &answer), "password question");
    QDialog* d = open_dialog(window);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), passphrase ? "SSH Key Passphrase" : "SSH Password");
    EXPECT_EQ(*ui.local_modal_sheet_count, 1);
    QStringList texts;
    for (auto* l : d->findChildren<QLabel*>()) texts << l->text();
    const std::string v6 = std::string(c.host) == "::1" ? "[::1]" : c.host;
    if (passphrase) {
      // As ssh asks it, the key by its path; then whose login it opens.
      EXPECT_TRUE(texts.contains(QString::fromStdString(std::string("Enter the passphrase for key '") + c.key + "'")))
          << texts.join("|").toStdString();
      EXPECT_TRUE(texts.contains(QString::fromStdString("It logs in as ops@" + v6 + ":2222")));
      EXPECT_TRUE(texts.contains("Bad passphrase, try again."));
    } else {
      EXPECT_TRUE(texts.contains(QString::fromStdString("Enter the password of ops@" + v6 + ":2222")))
          << texts.join("|").toStdString();
    }
    EXPECT_EQ(texts.contains("Permission denied, please try again."), c.retry && !passphrase);
    EXPECT_EQ(texts.contains("Saved host \"db\" logs in with the SSH agent, but the server accepted none of the "
                             "agent's keys and no key in ~/.ssh."),
              c.agent_refused && !passphrase);
    EXPECT_EQ(texts.contains("Saved host \"db\" logs in with the SSH agent, but no agent offered a key here and no "
                             "key in ~/.ssh was accepted."),
              c.no_agent);
    EXPECT_EQ(texts.contains("Saved host \"db\": its password is not in the keyring, or the keyring cannot be read."),
              c.saved);
    auto* field = d->findChild<QLineEdit*>("loginPasswordField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QPushButton* log_in = nullptr;
    QPushButton* pressed = nullptr;
    for (auto* b : d->findChildren<QPushButton*>()) {
      if (b->text() == "Log In") log_in = b;
      if (c.press && b->text() == c.press) pressed = b;
    }
    ASSERT_NE(log_in, nullptr);
    EXPECT_FALSE(log_in->isEnabled()) << "nothing typed yet";
    auto* remember = d->findChild<QCheckBox*>("rememberInKeyring");
    EXPECT_EQ(remember != nullptr, c.saved) << "offered only where a keyring can keep it";
    if (remember) remember->setChecked(true);
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(log_in->isEnabled(), *c.typed != 0);
    QPointer<QLineEdit> watched(field);
    if (pressed)
      pressed->click();
    else
      d->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    ASSERT_EQ(answer->has_value(), c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ((*answer)->password.view(), *c.answer);
      EXPECT_EQ((*answer)->remember, c.saved);
    }
    if (watched) {
      EXPECT_TRUE(watched->text().isEmpty()) << "the typed password stayed in the field";
    }
    EXPECT_EQ(*ui.local_modal_sheet_count, 0);
    settle();
  }
}

TEST_F(WindowTest, SecurityStripShowsTheNewestAlertRedactedAndDismissesInTurn) {
  SecurityAlertStrip strip(context, &window);
  strip.resize(1000, 30);
  auto alert = [](std::string command) {
    SecurityAlertItem item;
    item.id = Uuid::random();
    item.alert.client_name = "agent";
    item.alert.host_name = "db1";
    item.alert.command = std::move(command);
    return item;
  };
  store->security_alerts.set(
      {alert("export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), alert("rm -rf /")});
  settle();
  EXPECT_TRUE(strip.isVisibleTo(&window));
  EXPECT_TRUE(strip.text().startsWith("Blocked by Policy (agent on db1): export AWS_SECRET_ACCESS_KEY="));
  EXPECT_FALSE(strip.text().contains("wJalrXUtnFEMI")) << strip.text().toStdString();
  for (auto* b : strip.findChildren<QPushButton*>())
    if (b->accessibleName() == "Dismiss alert") b->click();
  settle();
  EXPECT_EQ(strip.text(), "Blocked by Policy (agent on db1): rm -rf /");
  for (auto* b : strip.findChildren<QPushButton*>())
    if (b->accessibleName() == "Dismiss alert") b->click();
  settle();
  EXPECT_FALSE(strip.isVisibleTo(&window));
}

// The bar beside the sidebar of the default window (925 px), with tabs of unsaved SSH targets as
// the launcher opens them (a launch badge, a key hint) and "Save to Assets..." shown: three pills show
// whole with their close buttons and nothing covers them; with five, only the rest scrolls, and
// the new-tab and new-local-terminal buttons stay in sight beside the arrows, in both languages.
TEST_F(WindowTest, TheTabStripGivesThePillsTheRoomTheOtherRegionsLeave) {
  auto* bar = new TabStripBar(context, &window);
  bar->setGeometry(0, 0, 925, 38);
  bar->show();
  const auto add_tab = [&](std::uint32_t id) {
    const std::string title = "ndpw" + std::to_string(id) + "@127.0.0.2";
    SessionInfo s = session(id, "u" + std::to_string(id), "__ephemeral_ssh_" + std::to_string(id), SessionState::Error);
    s.host_name = title;
    s.external_badge = "Loopback Bastion";
    s.is_ephemeral = true;
    store->internals().side.ephemeral_ssh_specs[id] = EphemeralSshLaunchSpec{};
    store->sessions.modify([&](auto& map) { map[id] = s; });
    store->tabs.modify([&](auto& tabs) { tabs.push_back(TerminalTab::single(title, id, std::nullopt)); });
    store->active_tab_id.set(store->tabs->back().id);
  };
  const auto rect_in_bar = [bar](QWidget* w) { return QRect(w->mapTo(bar, QPoint(0, 0)), w->size()); };
  const auto shown_buttons = [&] {
    std::vector<QWidget*> out;
    for (auto* b : bar->findChildren<QAbstractButton*>())
      if (b->isVisible()) out.push_back(b);
    return out;
  };
  const auto check = [&](std::size_t tabs, bool scrolls) {
    SCOPED_TRACE(std::to_string(tabs) + " tabs, " + std::string(language.locale()));
    for (int i = 0; i < 4; ++i) settle();  // the redraw, then the layout passes it asks for
    auto* save = bar->findChild<QWidget*>(QStringLiteral("saveToAssets"));
    ASSERT_TRUE(save && save->isVisible());
    EXPECT_EQ(bar->fit().scrolls, scrolls);
    auto* area = bar->findChild<QScrollArea*>(QStringLiteral("tabsArea"));
    ASSERT_TRUE(area);
    const QRect seen = rect_in_bar(area->viewport());
    const auto pills = bar->pills();
    ASSERT_EQ(pills.size(), tabs);
    std::size_t whole = 0;
    std::string where = "seen " + std::to_string(seen.x()) + "+" + std::to_string(seen.width()) + " fit " +
                        std::to_string(bar->fit().toolbar_steps) + std::to_string(bar->fit().compact_pills) + " " +
                        std::to_string(bar->fit().tabs_area) + ":";
    for (TabPill* p : pills) {
      const QRect r = rect_in_bar(p);
      where += " " + std::to_string(r.x()) + "+" + std::to_string(r.width());
      if (seen.contains(r)) ++whole;
      EXPECT_EQ(p->width(), p->sizeHint().width()) << "a pill squeezed";
    }
    EXPECT_GE(whole, std::min<std::size_t>(tabs, 3)) << "pills shown whole " << where;
    if (!scrolls) {
      EXPECT_EQ(whole, tabs);
    }
    // No button covers a pill or another button, and every one lies inside the bar.
    const auto buttons = shown_buttons();
    for (QWidget* b : buttons) {
      const QRect r = rect_in_bar(b);
      EXPECT_TRUE(QRect(0, 0, bar->width(), bar->height()).contains(r)) << b->objectName().toStdString();
      EXPECT_FALSE(seen.intersects(r)) << b->objectName().toStdString() << " over the pills";
      for (QWidget* other : buttons) {
        if (other == b) continue;
        EXPECT_FALSE(r.intersects(rect_in_bar(other)))
            << b->objectName().toStdString() << " / " << other->objectName().toStdString();
      }
    }
    auto* local = bar->findChild<QWidget*>(QStringLiteral("newLocalTerminal"));
    ASSERT_TRUE(local && local->isVisible());
  };
  for (std::uint32_t id = 1; id <= 3; ++id) add_tab(id);
  check(3, false);
  for (std::uint32_t id = 4; id <= 5; ++id) add_tab(id);
  check(5, true);
  language.set_language(UiLanguage::SimplifiedChinese);
  check(5, true);
  store->tabs.modify([](auto& tabs) { tabs.resize(3); });
  store->active_tab_id.set(store->tabs->back().id);
  check(3, false);
  language.set_language(UiLanguage::English);
  // A wide window: every label comes back and the pills keep their badges.
  bar->setGeometry(0, 0, 1900, 38);
  settle();
  EXPECT_EQ(bar->fit(), (tab_strip_model::StripFit{0, false, false, bar->fit().tabs_area}));
  delete bar;
}

TEST_F(WindowTest, AClickOnAToolbarOrStripButtonLeavesTheKeyboardFocusWhereItWas) {
  auto* typing = new QLineEdit(&window);  // stands for the terminal that has the keys
  auto* column = new QVBoxLayout(&window);
  column->addWidget(new TabStripBar(context, &window));
  auto* top = new QHBoxLayout;
  top->addWidget(new SyncToolbarButton(context, &window));
  top->addWidget(new SettingsToolbarButton(context, &window));
  column->addLayout(top);
  column->addWidget(new SecurityAlertStrip(context, &window));
  column->addWidget(typing);
  SecurityAlertItem alert;
  alert.id = Uuid::random();
  alert.alert.command = "rm -rf /";
  store->security_alerts.set({alert});
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  settle();

  int clicked = 0;
  for (QPointer<QAbstractButton> b : window.findChildren<QAbstractButton*>()) {
    // The local-terminal button opens a shell; the rest only raise flags of views not built here.
    if (!b || !b->isVisible() || b->objectName() == "newLocalTerminal") continue;
    typing->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(typing->hasFocus());
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
    ++clicked;
    EXPECT_EQ(QApplication::focusWidget(), typing)
        << (b ? (b->objectName() + " " + b->accessibleName()).toStdString() : std::string("a button now gone"))
        << " moved the focus to "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
  }
  EXPECT_GE(clicked, 6);
}

}  // namespace
}  // namespace quarrin::app

namespace quarrin::app {
namespace {

// logind's wake signal, from a bus of the test's own standing in for the system bus: only the
// bus name org.freedesktop.login1 is believed, and only its "resumed" (false) form is a wake.
// A D-Bus daemon of the test's own, its socket in a folder of the test's own (a bus that is
// killed leaves its socket behind); stopped when it goes.
class PrivateBus {
 public:
  // The bus's address; empty when no dbus-daemon could be started.
  QString start() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty() || !dir_.isValid()) return {};
    process_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                            QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("bus"))});
    if (!process_.waitForReadyRead(30000)) return {};
    return QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~PrivateBus() {
    process_.kill();
    process_.waitForFinished();
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
};

// Skips without a dbus-daemon (fails under CI=true, where one must be there).
#define START_PRIVATE_BUS(bus, address)                                                              \
  PrivateBus bus;                                                                                    \
  const QString address = bus.start();                                                               \
  if (address.isEmpty()) {                                                                           \
    if (qEnvironmentVariable("CI") == QLatin1String("true")) FAIL() << "dbus-daemon does not start"; \
    GTEST_SKIP() << "dbus-daemon does not start";                                                    \
  }

TEST(LogindWakeSource, ReportsResumesFromLogindOnly) {
  START_PRIVATE_BUS(bus, address);
  // The program's system bus, for this process; set before the first use of it.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

  auto signal = [](QDBusConnection& c, bool sleeping) {
    QDBusMessage m =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    m << sleeping;
    ASSERT_TRUE(c.send(m));
  };
  QDBusConnection impostor = QDBusConnection::connectToBus(address, QStringLiteral("impostor"));
  QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
  // The source starts once logind owns its name: a sender is believed by the name's owner, which
  // the subscription looks up as it starts; a name taken later is learnt of only some time after.
  LogindWakeSource source;
  std::atomic<int> wakes{0};
  source.start([&] { ++wakes; });
  signal(impostor, false);  // not logind: ignored
  signal(logind, true);     // going to sleep: not a wake
  signal(logind, false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return wakes.load() >= 1; }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(wakes.load(), 1);
  source.stop();
  QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
  QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
}

// The keyring's own signals on a private bus: a keyring coming onto the bus, a collection's lock
// changing and a collection made are changes; an item's lock, other properties and the same
// signals from a program that is not the Secret Service are not.
TEST(SecretServiceWatch, ReportsTheKeyringsLockChangesOnly) {
  START_PRIVATE_BUS(bus, address);
  QDBusConnection program = QDBusConnection::connectToBus(address, QStringLiteral("program"));
  QDBusConnection impostor = QDBusConnection::connectToBus(address, QStringLiteral("impostor"));
  QDBusConnection keyring = QDBusConnection::connectToBus(address, QStringLiteral("keyring"));
  ASSERT_TRUE(program.isConnected() && impostor.isConnected() && keyring.isConnected());

  SecretServiceWatch watch(program);
  int changes = 0;
  watch.start([&] { ++changes; });
  ASSERT_TRUE(keyring.registerService(QStringLiteral("org.freedesktop.secrets")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes == 1; }, 10000)) << "a keyring that comes onto the bus";

  auto properties = [](QDBusConnection& c, const QString& path, const QString& interface, const QString& name) {
    QDBusMessage m = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("PropertiesChanged"));
    m << interface << QVariantMap{{name, false}} << QStringList();
    ASSERT_TRUE(c.send(m));
  };
  const QString login = QStringLiteral("/org/freedesktop/secrets/collection/login");
  const QString collection = QStringLiteral("org.freedesktop.Secret.Collection");
  properties(impostor, login, collection, QStringLiteral("Locked"));
  properties(keyring, login + QStringLiteral("/1"), QStringLiteral("org.freedesktop.Secret.Item"),
             QStringLiteral("Locked"));
  properties(keyring, login, collection, QStringLiteral("Label"));
  properties(keyring, login, collection, QStringLiteral("Locked"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes == 2; }, 10000)) << "the login keyring unlocked";
  QDBusMessage created =
      QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/secrets"),
                                 QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("CollectionCreated"));
  created << QVariant::fromValue(QDBusObjectPath(login));
  ASSERT_TRUE(keyring.send(created));
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes == 3; }, 10000)) << "a keyring made";
  QTest::qWait(50);
  EXPECT_EQ(changes, 3);
  watch.stop();
  properties(keyring, login, collection, QStringLiteral("Locked"));
  QTest::qWait(50);
  EXPECT_EQ(changes, 3) << "a stopped watch reports nothing";
  for (const char* name : {"program", "impostor", "keyring"})
    QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
}

}  // namespace
}  // namespace quarrin::app

// ---- terminal panes ----------------------------------------------------------------------------------

namespace quarrin::app {
namespace {

class PaneTest : public WindowTest {
 protected:
  Uuid tab_id, left, right;
  // One tab of two panes side by side; the right one active.
  void two_panes(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    left = Uuid::random();
    right = Uuid::random();
    TerminalTab tab = TerminalTab::single("t", std::nullopt, std::nullopt);
    tab.root_node = SplitNode::single(left, a).split(left, SplitAxis::Horizontal, b, right, Uuid::random(), 0.5);
    tab.active_pane_id = right;
    tab_id = tab.id;
    store->tabs.set({tab});
    store->active_tab_id.set(tab_id);
  }
  SplitContainerView* mount() {
    auto* content = new SplitContainerView(context, store->tabs->front(), &window);
    content->setGeometry(window.rect());
    content->show();
    content->set_tab_visible(true);
    auto apply = store->tabs.observe([content](const std::vector<TerminalTab>& tabs) {
      if (!tabs.empty()) content->update_tab(tabs.front());
    });
    subscriptions.push_back(std::move(apply));
    settle();
    return content;
  }
  template <class W>
  static std::vector<W*> named(QWidget* root, const QString& text) {
    std::vector<W*> out;
    for (auto* w : root->findChildren<W*>())
      if (w->text() == text && w->isVisibleTo(root)) out.push_back(w);
    return out;
  }
  // The shortening labels (no meta-object of their own), by their text.
  static std::vector<ElidedLabel*> shortened(QWidget* root, const QString& text) {
    std::vector<ElidedLabel*> out;
    for (auto* w : root->findChildren<QWidget*>())
      if (auto* l = dynamic_cast<ElidedLabel*>(w); l && l->text() == text && l->isVisibleTo(root)) out.push_back(l);
    return out;
  }
  // The saved host "h1", of the development environment.
  static HostItem dev_host(std::string name) {
    HostItem h;
    h.id = "h1";
    h.name = std::move(name);
    h.hostname = "10.0.0.9";
    h.username = "ops";
    h.env = HostEnv::Dev;
    return h;
  }
  std::vector<Subscription> subscriptions;
};

TEST_F(PaneTest, TheOverlayFollowsTheSessionState) {
  SessionInfo s = session(1, "u1", "h1", SessionState::Connecting);
  s.stage = "ssh_handshake";
  store->sessions.set({{1, s}});
  two_panes(1, std::nullopt);
  auto* content = mount();
  TerminalPaneView* pane = content->pane(left);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(named<QLabel>(pane, "Performing SSH handshake…").size(), 1u);
  EXPECT_EQ(named<QPushButton>(pane, "Close Pane").size(), 1u);  // two panes: the pane, not the tab

  auto set = [&](auto change) {
    store->sessions.modify([&](auto& map) { change(map[1]); });
    settle();
  };
  // The daemon's message about a changed server key names the key, never the login.
  set([](SessionInfo& r) {
    r.state = SessionState::Error;
    r.error_code = "ssh_connect_failed";
    r.error_message = "The authenticity of host '127.0.0.1' can't be established: host key verification failed";
  });
  EXPECT_EQ(shortened(pane, "Host Key Verification Failed").size(), 1u);
  EXPECT_TRUE(shortened(pane, "Authentication Failed").empty());
  EXPECT_EQ(named<QLabel>(pane, "ssh_connect_failed").size(), 1u);  // the code as stored

  // In a pane narrower than the card would like, its texts shorten and its buttons keep their
  // whole labels, in both languages.
  for (UiLanguage lang : {UiLanguage::SimplifiedChinese, UiLanguage::English}) {
    language.set_language(lang);
    set([](SessionInfo& r) { r.error_message = "SSH connection failed: TCP connect to 127.0.0.2:41500: refused"; });
    content->setGeometry(0, 0, 420, 600);  // two panes of about 210
    settle();
    settle();
    int buttons = 0;
    for (auto* b : pane->findChildren<QPushButton*>()) {
      if (!b->isVisibleTo(pane)) continue;
      ++buttons;
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString() << " squeezed";
    }
    EXPECT_GE(buttons, 3);
    content->setGeometry(window.rect());
    settle();
  }
  set([](SessionInfo& r) {
    r.state = SessionState::Disconnected;
    r.error_message = " Connection reset\n";
  });
  EXPECT_EQ(named<QLabel>(pane, "Session Disconnected").size(), 1u);
  EXPECT_EQ(named<QLabel>(pane, "Connection reset · Press ↵ to close").size(), 1u);
  EXPECT_EQ(named<QPushButton>(pane, "Reconnect").size(), 1u);

  set([](SessionInfo& r) { r.state = SessionState::Connected; });
  EXPECT_TRUE(named<QLabel>(pane, "Session Disconnected").empty());
  // A hidden tab shows no overlay at all.
  set([](SessionInfo& r) { r.state = SessionState::Error; });
  content->set_tab_visible(false);
  settle();
  EXPECT_TRUE(named<QPushButton>(pane, "Retry").empty());
  delete content;
}

// A failure card shows its host as the tab's pills and the sidebar do: renamed or put in another
// environment while the card is up, it shows the new name and badge, and its Edit Host opens the
// host as it is now. An unsaved target's panes wear no environment badge: it never named one.
TEST_F(PaneTest, TheFailureCardFollowsItsHost) {
  store->hosts.set({dev_host("agent-box")});
  SessionInfo saved = session(1, "u1", "h1", SessionState::Error);
  saved.error_code = "auth_failed";
  saved.error_message = "SSH authentication failed: no ssh-agent identity accepted for ops@10.0.0.9";
  SessionInfo unsaved = session(2, "u2", "__ephemeral_ssh_1", SessionState::Error);
  unsaved.is_ephemeral = true;
  unsaved.host_name = "ops@127.0.0.1";
  unsaved.host_env = HostEnv::Dev;
  unsaved.error_message = "SSH connection failed: TCP connect to 127.0.0.1:2222 failed";
  store->sessions.set({{1, saved}, {2, unsaved}});
  two_panes(1, 2);
  auto* content = mount();
  TerminalPaneView* pane = content->pane(left);
  TerminalPaneView* other = content->pane(right);
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(other, nullptr);
  const auto card_name = [](TerminalPaneView* p) {
    auto* l = dynamic_cast<ElidedLabel*>(p->findChild<QWidget*>(QStringLiteral("failureHostName")));
    return l ? l->text().toStdString() : std::string("<no card>");
  };
  EXPECT_EQ(card_name(pane), "agent-box");
  EXPECT_EQ(named<QLabel>(pane, "DEV").size(), 2u);  // the header's and the card's

  store->hosts.modify([](auto& hosts) {
    hosts.front().name = "db-primary";
    hosts.front().env = HostEnv::Prod;
  });
  settle();
  settle();
  EXPECT_EQ(card_name(pane), "db-primary");
  EXPECT_EQ(named<QLabel>(pane, "PROD").size(), 2u);
  EXPECT_TRUE(named<QLabel>(pane, "DEV").empty());
  const auto edit = named<QPushButton>(pane, "Edit Host");
  ASSERT_EQ(edit.size(), 1u);
  edit.front()->click();
  ASSERT_TRUE(*ui.host_editor_target);
  const auto* editing = std::get_if<HostEditorMode::Edit>(&(*ui.host_editor_target)->value);
  ASSERT_NE(editing, nullptr);
  EXPECT_EQ(editing->host.name, "db-primary");

  EXPECT_EQ(card_name(other), "ops@127.0.0.1");
  for (const char* env : {"DEV", "LOCAL", "STG", "PROD"}) EXPECT_TRUE(named<QLabel>(other, env).empty()) << env;
  delete content;
}

// A narrow pane's header keeps its badge and buttons whole and shortens the host's name in the
// middle, its ends kept; given the room, the name is whole; narrowest, the split buttons give way.
// Its banner, when the session drops, keeps every word and button on it, in both languages.
TEST_F(PaneTest, ANarrowPanesHeaderAndBannerKeepTheirWords) {
  store->hosts.set({dev_host("smoke-staging")});
  store->sessions.set(
      {{1, session(1, "u1", "h1", SessionState::Connected)}, {2, session(2, "u2", "h1", SessionState::Connected)}});
  two_panes(1, 2);
  auto* content = mount();
  TerminalPaneView* pane = content->pane(left);
  ASSERT_NE(pane, nullptr);
  const auto fits = [](QWidget* w, const QString& text) {
    return w->width() >= w->fontMetrics().horizontalAdvance(text);
  };
  const auto title = [&]() -> QLabel* {
    for (auto* l : pane->findChildren<QLabel*>())
      if (l->accessibleName() == QStringLiteral("smoke-staging") && l->isVisibleTo(pane)) return l;
    return nullptr;
  };
  for (const int width : {1400, 360, 200}) {
    content->setGeometry(0, 0, width, 600);  // two panes of half that
    settle();
    settle();
    QLabel* name = title();
    ASSERT_NE(name, nullptr);
    SCOPED_TRACE(name->text().toStdString() + " at " + std::to_string(width));
    const QString shown = name->text();
    if (width == 1400) {
      EXPECT_EQ(shown, "smoke-staging");
    } else {
      EXPECT_TRUE(shown.startsWith(QLatin1Char('s')) && shown.endsWith(QLatin1Char('g')) &&
                  shown.mid(1, shown.size() - 2).contains(QChar(0x2026)));
      // As much of both ends as the room holds (a pane of 180 holds "smo…ing" or so).
      EXPECT_GT(shown.size(), width == 360 ? 5 : 2);
    }
    EXPECT_TRUE(fits(name, shown)) << "the name cut";
    const auto badges = named<QLabel>(pane, "DEV");
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_GE(badges.front()->width(), badges.front()->sizeHint().width()) << "the badge cut";
    int tools = 0;
    for (auto* b : pane->findChildren<QToolButton*>()) {
      if (!b->isVisibleTo(pane)) continue;
      ++tools;
      EXPECT_GE(b->width(), b->iconSize().width()) << b->accessibleName().toStdString();
    }
    // Narrowest, the split buttons give way (the toolbar has them, and their keys); Close stays.
    EXPECT_EQ(tools, width == 200 ? 1 : 3);
  }
  content->setGeometry(0, 0, 360, 600);
  store->sessions.modify([](auto& map) {
    map[1].state = SessionState::Disconnected;
    map[1].error_message = "Connection reset by the server while the session was idle";
  });
  for (UiLanguage lang : {UiLanguage::English, UiLanguage::SimplifiedChinese}) {
    language.set_language(lang);
    settle();
    settle();
    const auto banner = named<QLabel>(pane, lang == UiLanguage::English ? "Session Disconnected" : "会话已断开");
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_TRUE(banner.front()->wordWrap() || fits(banner.front(), banner.front()->text())) << "its title cut";
    QWidget* frame = pane->findChild<QWidget*>(QStringLiteral("disconnectedBanner"));
    ASSERT_NE(frame, nullptr);
    EXPECT_LE(frame->mapTo(pane, QPoint(frame->width(), 0)).x(), pane->width()) << "past the pane's edge";
    int buttons = 0;
    for (auto* b : frame->findChildren<QPushButton*>()) {
      if (!b->isVisibleTo(pane)) continue;
      ++buttons;
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString() << " squeezed";
      EXPECT_GE(b->height(), b->sizeHint().height()) << b->text().toStdString() << " squeezed";
    }
    EXPECT_EQ(buttons, 2);
  }
  language.set_language(UiLanguage::English);
  delete content;
}

TEST_F(PaneTest, ReturnInADisconnectedPaneClosesItOnceAndOtherInputStillGoes) {
  store->sessions.set({{1, session(1, "u1", "h1", SessionState::Disconnected)}, {2, session(2, "u2")}});
  two_panes(1, 2);
  auto* content = mount();
  auto surface = surfaces.existing_surface(1);
  ASSERT_NE(surface, nullptr);
  // Input that ends in a CR is a command for the dead session, not a close.
  const std::vector<std::uint8_t> line{'l', 's', '\r'};
  surface->on_input(line);
  ASSERT_EQ(transport->inputs.size(), 1u);
  EXPECT_EQ(transport->inputs[0].first, 1u);

  ASSERT_NE(surface->terminal_view(), nullptr);
  EXPECT_TRUE(surface->terminal_view()->has_return_key_hook());
  QTest::keyClick(surface->terminal_view(), Qt::Key_Return);
  const std::vector<std::uint8_t> cr{'\r'};
  surface->on_input(cr);  // a pasted CR while the close runs: swallowed too
  QTest::keyClick(surface->terminal_view(), Qt::Key_Return);
  ASSERT_TRUE(pump_until(app, [&] { return store->tabs->front().root_node.pane_count() == 1; }));
  EXPECT_EQ(transport->inputs.size(), 1u);  // no Return went to the session
  EXPECT_EQ(store->tabs->front().root_node.all_pane_ids(), std::vector<Uuid>{right});
  EXPECT_FALSE(pane::PaneCloseGate::shared().contains(left));
  settle();
  EXPECT_EQ(content->pane(left), nullptr);
  delete content;
}

TEST_F(PaneTest, APlaceholderSwappedForItsSessionKeepsTheTerminal) {
  const std::uint32_t pending = 0xA0000001u;
  store->sessions.set({{pending, session(pending, "", "h1", SessionState::Connecting)}});
  two_panes(pending, std::nullopt);
  auto* content = mount();
  auto before = surfaces.existing_surface(pending);
  ASSERT_NE(before, nullptr);
  QPointer<TovanTerminalView> view = before->terminal_view();
  store->sessions.set({{7, session(7, "u7", "h1", SessionState::Connecting)}});
  store->tabs.modify(
      [&](auto& tabs) { tabs.front().root_node = tabs.front().root_node.replace_session_id(pending, 7); });
  settle();
  EXPECT_EQ(surfaces.existing_surface(7), before);
  EXPECT_EQ(surfaces.existing_surface(pending), nullptr);
  EXPECT_EQ(surfaces.existing_surface(7)->terminal_view(), view.data());
  ASSERT_TRUE(view);
  EXPECT_TRUE(content->pane(left)->isAncestorOf(view));
  EXPECT_EQ(before->wired_identity->session_id, 7u);
  delete content;
}

TEST_F(PaneTest, TheEmptyPanePickerOpensALocalShellIntoItsOwnPane) {
  std::vector<HostItem> hosts;
  for (int i = 0; i < 13; ++i) {
    HostItem h;
    h.id = "h" + std::to_string(i);
    h.name = "host-" + std::to_string(i);
    h.hostname = "10.0.0." + std::to_string(i);
    hosts.push_back(h);
  }
  store->hosts.set(hosts);
  store->sessions.set({{1, session(1, "u1")}});
  two_panes(1, std::nullopt);
  // The left pane is active: the picker's own pane must take the shell all the same.
  store->tabs.modify([&](auto& tabs) { tabs.front().active_pane_id = left; });
  auto* content = mount();
  TerminalPaneView* empty = content->pane(right);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(named<QLabel>(empty, "Select a Session for This Split Pane").size(), 1u);
  EXPECT_EQ(named<QLabel>(empty, "host-11").size(), 1u);  // the first twelve, and no more
  EXPECT_TRUE(named<QLabel>(empty, "host-12").empty());
  EXPECT_EQ(named<QLabel>(empty, "Empty Pane").size(), 1u);  // its header

  QPushButton* local = empty->findChild<QPushButton*>(QStringLiteral("paneLocalTerminal"));
  ASSERT_NE(local, nullptr);
  QTest::mouseClick(local, Qt::LeftButton);
  const auto& tab = store->tabs->front();
  const auto opened = tab.root_node.session_id(right);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(is_local_session_id(*opened));
  EXPECT_EQ(tab.active_pane_id, right);
  EXPECT_EQ(tab.root_node.session_id(left), std::optional<std::uint32_t>(1));
  settle();
  EXPECT_NE(surfaces.existing_surface(*opened), nullptr);
  store->local_pty().close(*opened);
  delete content;
}

}  // namespace
}  // namespace quarrin::app
