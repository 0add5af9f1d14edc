// The quick switcher's overlay offscreen, over a store with a scripted daemon: a fresh view per
// presentation placed by the window's size, typed text filtering the rows, the keys the overlay
// takes from the whole window (wrap-around moves, Return once, Escape), the backdrop, and an RDP
// host without a saved password asking for it (in a split with Shift held or the toggle on).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QListView>
#include <QToolButton>
#include <QtTest/QTest>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/menu_commands.hpp"
#include "quarrin/app/shell/session_ops.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/overlays.hpp"
#include "quarrin/app/window/quick_switcher_view.hpp"
#include "shell_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

// Drives a real QuickSwitcherHost in a shown window with synthetic keys and clicks, then checks
// what the view's state and the workspace ui state hold afterwards. SetUp fills the store and
// activates the window, present() raises the ui flag and waits for a focused view, and closed()
// waits until that view is gone. An RDP host serves as the submit target in most cases, because
// choosing it sets rdp_password_prompt_target, which can be read back without a daemon answering.
// A view pointer is good for one presentation only, so each test calls present() again after
// closing.
HostItem host(std::string id, std::string name, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.hostname = "10.0.0.9";
  h.username = "admin";
  h.protocol = protocol;
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  return h;
}

class QuickSwitcherViewTest : public testing::ShellContextTest {
 protected:
  QuickSwitcherViewTest() : ShellContextTest("switcher-view") {}
  QuickSwitcherHost* host_view = nullptr;

  void SetUp() override {
    // Each request is refused here, so a test that needs an answer installs its own handler before
    // it presents the view.
    transport->handler = [](const RpcRequest& r) {
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
    // Stored in a different order from the one the rows are expected in, so the first test also
    // covers the ordering.
    store->hosts.set({host("web", "web-prod"), host("db", "database"), host("desk", "Office Desk", HostProtocol::Rdp)});
    window.resize(1320, 840);
    host_view = new QuickSwitcherHost(context, &window);
    host_view->setGeometry(window.rect());
    window.show();
    window.activateWindow();
    // Key focus needs an active window; a failure here ends the test before its body runs.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // Waits twice, since the view appears first and its field takes the focus later; keys typed
  // before that could be lost.
  QuickSwitcherView* present() {
    ui.set_quick_switcher_presented(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host_view->view() != nullptr; }, 5000));
    QuickSwitcherView* v = host_view->view();
    EXPECT_TRUE(QTest::qWaitFor([&] { return v->search_field()->hasFocus(); }, 5000));
    return v;
  }
  // Waits for the view to go, then reads the flag once without waiting, so the flag has to be
  // cleared by the time the view is gone.
  bool closed() {
    return QTest::qWaitFor([&] { return host_view->view() == nullptr; }, 5000) && !*ui.is_quick_switcher_presented;
  }
  static void type(QuickSwitcherView* v, const QString& text) { QTest::keyClicks(v->search_field(), text); }
  // Ids in matched order, taken from the view's state and not from the list widget.
  static std::vector<std::string> rows(QuickSwitcherView* v) {
    std::vector<std::string> out;
    for (const auto& i : v->state().matched_items()) out.push_back(i.id());
    return out;
  }
};

TEST_F(QuickSwitcherViewTest, EachPresentationIsFreshAndPlacedByTheWindow) {
  QuickSwitcherView* v = present();
  EXPECT_EQ(v->panel()->geometry().width(), 620);
  EXPECT_EQ(v->panel()->geometry().top(), 56);
  EXPECT_EQ((rows(v)), (std::vector<std::string>{"__quarrin_local__", "db", "desk", "web"}));
  EXPECT_EQ(v->footer_count_text(), "4 targets");
  EXPECT_FALSE(v->split_toggle()->isVisible()) << "no tab is open";
  // The backdrop dims the window around the panel.
  window.setStyleSheet(QStringLiteral("background: white;"));
  const QImage shot = window.grab().toImage();
  // White is 255 in grey, so a value under 200 at a point left of the panel can only come from
  // something drawn over the white.
  EXPECT_LT(qGray(shot.pixel(5, 800)), 200) << "dimmed";

  // No id, name, hostname or username contains this word; the one row left is the RDP host.
  type(v, "windows");
  EXPECT_EQ((rows(v)), (std::vector<std::string>{"desk"}));
  EXPECT_EQ(v->footer_count_text(), "1 target");
  // Selects the old text so that the next typing replaces it; otherwise the field would hold
  // "windowszzqx".
  QTest::keyClick(v->search_field(), Qt::Key_A, Qt::ControlModifier);
  type(v, "zzqx");
  EXPECT_TRUE(v->state().matched_items().empty());
  EXPECT_EQ(v->empty_state_text(), "No matching targets");

  // Escape closes; the next presentation starts empty.
  QTest::keyClick(v->search_field(), Qt::Key_Escape);
  // Has to come before present(), which would otherwise accept the old view while it is still
  // closing.
  ASSERT_TRUE(closed());
  v = present();
  EXPECT_EQ(v->search_field()->text(), "");
  EXPECT_EQ(v->state().matched_items().size(), 4u);

  // A click on the dimmed backdrop closes too.
  QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier, QPoint(5, 800));
  ASSERT_TRUE(closed());
}

TEST_F(QuickSwitcherViewTest, ArrowsWrapAndReturnSubmitsOnce) {
  QuickSwitcherView* v = present();
  // Keys reach the overlay wherever the focus is in the window.
  QTest::keyClick(v->search_field(), Qt::Key_Up);
  // Four rows have indexes 0 to 3, so Up from 0 lands on 3 and the Down after it returns to 0.
  EXPECT_EQ(v->state().selected_index(), 3);
  QTest::keyClick(v->search_field(), Qt::Key_Down);
  EXPECT_EQ(v->state().selected_index(), 0);
  QTest::keyClick(v->search_field(), Qt::Key_Down, Qt::ControlModifier);
  EXPECT_EQ(v->state().selected_index(), 0) << "Ctrl+Down passes on";
  QTest::keyClick(v->search_field(), Qt::Key_Down);
  QTest::keyClick(v->search_field(), Qt::Key_Down);
  EXPECT_EQ(v->state().selected_index(), 2);  // Office Desk, an RDP host without a password

  QTest::keyClick(v->search_field(), Qt::Key_Return);
  EXPECT_TRUE(v->state().did_submit());
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-desk-end");
  // Emptied so that a second submit would show up as a new target.
  ui.rdp_password_prompt_target.set(std::nullopt);
  // Must be sent before closed() is awaited, while the submitted view still exists to receive it.
  QTest::keyClick(v->search_field(), Qt::Key_Return);  // the same presentation: nothing more
  EXPECT_FALSE(*ui.rdp_password_prompt_target);
  ASSERT_TRUE(closed());
  // Refused requests are recorded too, so an attempt to open a session would appear here.
  for (const auto& call : transport->calls) EXPECT_EQ(call.method, "brisle.p2p_status") << "nothing opened";
}

TEST_F(QuickSwitcherViewTest, ShiftReturnAndTheToggleAskForASplit) {
  const TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  // The first test shows the split toggle hidden with no tab open, so a tab is added and made
  // active before presenting.
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);

  QuickSwitcherView* v = present();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->split_toggle()->isVisible(); }, 5000));
  type(v, "desk");
  QTest::keyClick(v->search_field(), Qt::Key_Return, Qt::ShiftModifier);
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_TRUE(std::holds_alternative<RdpPasswordPromptTarget::OpenInSplit>((*ui.rdp_password_prompt_target)->value));
  ASSERT_TRUE(closed());

  // Without this reset the later checks would pass on the target left by the Shift+Return above.
  ui.rdp_password_prompt_target.set(std::nullopt);
  v = present();
  EXPECT_FALSE(v->state().open_in_split_mode()) << "the toggle starts off";
  v->split_toggle()->click();
  type(v, "desk");
  // The keypad's Enter is a different Qt key from Return, and it comes without Shift, so the split
  // can only come from the toggle.
  QTest::keyClick(v->search_field(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_TRUE(std::holds_alternative<RdpPasswordPromptTarget::OpenInSplit>((*ui.rdp_password_prompt_target)->value));
  ASSERT_TRUE(closed());
}

TEST_F(QuickSwitcherViewTest, RowsFollowTheStoreAndAClickOpens) {
  QuickSwitcherView* v = present();
  type(v, "data");
  EXPECT_EQ((rows(v)), (std::vector<std::string>{"db"}));
  // Replaces the hosts while "data" is still typed; both new names contain it, so the matches grow
  // from one to two.
  store->hosts.set({host("db", "database"), host("db2", "database-replica", HostProtocol::Rdp)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->state().matched_items().size() == 2; }, 5000));
  QListView* list = v->result_list();
  const QRect second = list->visualRect(list->model()->index(1, 0));
  // visualRect() gives viewport coordinates, so the click goes to the viewport and not to the list
  // itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-db2-end");
  ASSERT_TRUE(closed());
}

// The passcode typed into the peer card reaches the store's call (the overlay closing clears the
// field only after the request was taken from it).
TEST_F(QuickSwitcherViewTest, ThePasscodeTypedIntoThePeerCardReachesTheConnection) {
  transport->handler = [](const RpcRequest& r) {
    // Only the connect call gets an answer; other methods are still refused.
    if (r.method == "brisle.quick_connect")
      return testing::ok_answer(
          r,
          JsonValue{
              {"session_id", 7}, {"session_uuid", "u7"}, {"host_id", "__ephemeral_brisle_x"}, {"state", "connecting"}});
    return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
  };
  QuickSwitcherView* v = present();
  // Nine digits in groups bring up the peer card, and the spaces are gone from the device_id
  // checked at the end.
  type(v, "123 456 789");
  auto* passcode = v->findChild<QLineEdit*>(QStringLiteral("quickSwitcherPasscode"));
  ASSERT_NE(passcode, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return passcode->isVisible(); }, 5000));
  passcode->setFocus();
  // The blanks around the passcode are deliberate: the request must carry it trimmed.
  QTest::keyClicks(passcode, "  s3cret-pass ");
  QTest::keyClick(passcode, Qt::Key_Return);
  ASSERT_TRUE(closed());
  // The request may arrive after the overlay has closed, so it is waited for separately.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->calls_of("brisle.quick_connect").empty(); }, 5000));
  const JsonValue params = *transport->calls_of("brisle.quick_connect").back().params;
  ASSERT_TRUE(params.contains("passcode")) << params.dump();
  EXPECT_EQ(params["passcode"].get<std::string>(), "s3cret-pass");
  EXPECT_EQ(params["device_id"].get<std::string>(), "123456789");
}

}  // namespace
}  // namespace quarrin::app
