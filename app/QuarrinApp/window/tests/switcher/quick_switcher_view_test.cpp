// The quick switcher's overlay offscreen, over a store with a scripted daemon: a fresh view per
// presentation placed by the window's size, typed text filtering the rows, the keys the overlay
// takes from the whole window (wrap-around moves, Return once, Escape), the backdrop, and an RDP
// host without a saved password asking for it (in a split with Shift held or the toggle on); the
// peer card: its passcode reaching the connection, the checks that keep the overlay open, the hub
// chip, menu and banner, a saved device's card, Return in the card's fields, every card and mode
// fitting the panel's width, and the secrets gone when the overlay closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QToolButton>
#include <QtTest/QTest>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/switcher/quick_switcher_host.hpp"
#include "quarrin/app/window/switcher/quick_switcher_view.hpp"
#include "switcher/quick_switcher_card.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

HostItem switcher_host(std::string id, std::string name, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.hostname = "10.0.0.9";
  h.username = "admin";
  h.protocol = protocol;
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  return h;
}

class QuickSwitcherViewTest : public testing::ViewContextTest {
 protected:
  QuickSwitcherViewTest() : ViewContextTest("switcher-view") {}
  QuickSwitcherHost* host_view = nullptr;

  void SetUp() override {
    transport->handler = [](const RpcRequest& r) {
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
    store->hosts.set({switcher_host("web", "web-prod"), switcher_host("db", "database"),
                      switcher_host("desk", "Office Desk", HostProtocol::Rdp)});
    window.resize(1320, 840);
    host_view = new QuickSwitcherHost(context, &window);
    host_view->setGeometry(window.rect());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  QuickSwitcherView* present() {
    ui.set_quick_switcher_presented(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host_view->view() != nullptr; }, 5000));
    QuickSwitcherView* v = host_view->view();
    EXPECT_TRUE(QTest::qWaitFor([&] { return v->search_field()->hasFocus(); }, 5000));
    return v;
  }
  bool closed() {
    return QTest::qWaitFor([&] { return host_view->view() == nullptr; }, 5000) && !*ui.is_quick_switcher_presented;
  }
  static void type(QuickSwitcherView* v, const QString& text) { QTest::keyClicks(v->search_field(), text); }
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
  EXPECT_LT(qGray(shot.pixel(5, 800)), 200) << "dimmed";

  type(v, "windows");
  EXPECT_EQ((rows(v)), (std::vector<std::string>{"desk"}));
  EXPECT_EQ(v->footer_count_text(), "1 target");
  QTest::keyClick(v->search_field(), Qt::Key_A, Qt::ControlModifier);
  type(v, "zzqx");
  EXPECT_TRUE(v->state().matched_items().empty());
  EXPECT_EQ(v->empty_state_text(), "No matching targets");

  // Escape closes; the next presentation starts empty.
  QTest::keyClick(v->search_field(), Qt::Key_Escape);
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
  ui.rdp_password_prompt_target.set(std::nullopt);
  QTest::keyClick(v->search_field(), Qt::Key_Return);  // the same presentation: nothing more
  EXPECT_FALSE(*ui.rdp_password_prompt_target);
  ASSERT_TRUE(closed());
  for (const auto& call : transport->calls) EXPECT_EQ(call.method, "brisle.p2p_status") << "nothing opened";
}

TEST_F(QuickSwitcherViewTest, ShiftReturnAndTheToggleAskForASplit) {
  const TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);

  QuickSwitcherView* v = present();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->split_toggle()->isVisible(); }, 5000));
  type(v, "desk");
  QTest::keyClick(v->search_field(), Qt::Key_Return, Qt::ShiftModifier);
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_TRUE(std::holds_alternative<RdpPasswordPromptTarget::OpenInSplit>((*ui.rdp_password_prompt_target)->value));
  ASSERT_TRUE(closed());

  ui.rdp_password_prompt_target.set(std::nullopt);
  v = present();
  EXPECT_FALSE(v->state().open_in_split_mode()) << "the toggle starts off";
  v->split_toggle()->click();
  type(v, "desk");
  QTest::keyClick(v->search_field(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_TRUE(std::holds_alternative<RdpPasswordPromptTarget::OpenInSplit>((*ui.rdp_password_prompt_target)->value));
  ASSERT_TRUE(closed());
}

TEST_F(QuickSwitcherViewTest, RowsFollowTheStoreAndAClickOpens) {
  QuickSwitcherView* v = present();
  type(v, "data");
  EXPECT_EQ((rows(v)), (std::vector<std::string>{"db"}));
  store->hosts.set({switcher_host("db", "database"), switcher_host("db2", "database-replica", HostProtocol::Rdp)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return v->state().matched_items().size() == 2; }, 5000));
  QListView* list = v->result_list();
  const QRect second = list->visualRect(list->model()->index(1, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-db2-end");
  ASSERT_TRUE(closed());
}

// The passcode typed into the peer card reaches the store's call (the overlay closing clears the
// field only after the request was taken from it).
TEST_F(QuickSwitcherViewTest, ThePasscodeTypedIntoThePeerCardReachesTheConnection) {
  transport->handler = [](const RpcRequest& r) {
    if (r.method == "brisle.quick_connect")
      return testing::ok_answer(
          r,
          JsonValue{
              {"session_id", 7}, {"session_uuid", "u7"}, {"host_id", "__ephemeral_brisle_x"}, {"state", "connecting"}});
    return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
  };
  QuickSwitcherView* v = present();
  type(v, "123 456 789");
  auto* passcode = v->findChild<QLineEdit*>(QStringLiteral("quickSwitcherPasscode"));
  ASSERT_NE(passcode, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return passcode->isVisible(); }, 5000));
  passcode->setFocus();
  QTest::keyClicks(passcode, "  s3cret-pass ");
  QTest::keyClick(passcode, Qt::Key_Return);
  ASSERT_TRUE(closed());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->calls_of("brisle.quick_connect").empty(); }, 5000));
  const JsonValue params = *transport->calls_of("brisle.quick_connect").back().params;
  ASSERT_TRUE(params.contains("passcode")) << params.dump();
  EXPECT_EQ(params["passcode"].get<std::string>(), "s3cret-pass");
  EXPECT_EQ(params["device_id"].get<std::string>(), "123456789");
}

class QuickSwitcherCardTest : public QuickSwitcherViewTest {
 protected:
  void SetUp() override {
    QuickSwitcherViewTest::SetUp();
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "brisle.quick_connect" || r.method == "sessions.open") {
        const std::uint32_t id = next++;
        return testing::ok_answer(
            r, write(testing::session(id, "u" + std::to_string(id), "__ephemeral_brisle_x", SessionState::Connecting)));
      }
      if (r.method == "sorvane.set_mode")
        return testing::ok_answer(r, JsonValue{{"hub_mode", (*r.params)["mode"]}, {"configured", true}});
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
  }
  QuickSwitcherCard* card(QuickSwitcherView* v) { return v->card(); }
  QLineEdit* field(QuickSwitcherView* v, switcher::FocusField f) { return v->card()->field(f); }
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
  static void settle() { QApplication::processEvents(); }
  std::uint32_t next = 70;
};

TEST_F(QuickSwitcherCardTest, AShortTemporaryPasswordKeepsTheOverlayOpenWithItsField) {
  using F = switcher::FocusField;
  QuickSwitcherView* v = present();
  type(v, "abcd-1234");
  settle();
  ASSERT_TRUE(card(v)->isVisible());
  EXPECT_EQ(card(v)->title()->text(), "8-Char Quick Code");
  QLineEdit* pass = field(v, F::QuickPasscode);
  ASSERT_TRUE(pass->isVisible());

  // Screen Sharing with a one-time code: refused with its toast, before anything else.
  card(v)->pill(switcher::P2pActionMode::Vnc)->click();
  QTest::keyClick(v->search_field(), Qt::Key_Return);
  EXPECT_EQ(toast(), "Screen Sharing (-L :5900) requires a 9-digit Device ID.");
  EXPECT_TRUE(*ui.is_quick_switcher_presented);
  card(v)->findChild<QToolButton*>(QStringLiteral("quickSwitcherUseTerminal"))->click();
  EXPECT_EQ(v->state().inputs().mode, switcher::P2pActionMode::Pty);

  QTest::keyClick(v->search_field(), Qt::Key_Return);
  EXPECT_EQ(toast(), "Enter the host's Temporary Access Password (at least 4 characters).");
  EXPECT_TRUE(*ui.is_quick_switcher_presented);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pass->hasFocus(); }, 5000))
      << "the password field takes the focus; it is at "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
  QTest::keyClicks(pass, " ab1 ");
  QTest::keyClick(pass, Qt::Key_Return);
  EXPECT_TRUE(*ui.is_quick_switcher_presented);
  EXPECT_FALSE(v->state().did_submit());
  QTest::keyClicks(pass, "2");
  QTest::keyClick(pass, Qt::Key_Return);
  ASSERT_TRUE(closed());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->calls_of("brisle.quick_connect").empty(); }, 5000));
  const JsonValue p = *transport->calls_of("brisle.quick_connect").back().params;
  EXPECT_EQ(p["code"], "ABCD1234");
  EXPECT_EQ(p["passcode"], "ab1 2");
}

TEST_F(QuickSwitcherCardTest, TheHubChipMenuAndBannerFollowTheStatus) {
  peer::BrisleP2pStatus self_hosted;
  self_hosted.hub_mode = peer::SorvaneMode::SelfHosted;
  store->brisle_p2p_status.set(self_hosted);
  QuickSwitcherView* v = present();
  type(v, "123 456 789");
  settle();
  QToolButton* chip = card(v)->hub_chip();
  ASSERT_TRUE(chip->isVisible());
  EXPECT_FALSE(chip->property("ready").toBool());
  EXPECT_TRUE(chip->text().startsWith("Self-Hosted Sorvane (Not Configured)"));
  ASSERT_TRUE(card(v)->banner()->isVisible());
  EXPECT_TRUE(card(v)->banner_text()->text().startsWith("Self-Hosted Sorvane mode has no custom node"));

  // The built-in hub for this connection only: ready at once, the global mode untouched.
  QMenu* menu = chip->menu();
  Q_EMIT menu->aboutToShow();
  QAction* builtin = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == "Built-in Sorvane (Official)") builtin = a;
  ASSERT_NE(builtin, nullptr);
  builtin->trigger();
  settle();
  EXPECT_TRUE(chip->property("ready").toBool());
  EXPECT_TRUE(chip->text().startsWith("Built-in Sorvane"));
  EXPECT_FALSE(card(v)->banner()->isVisible());
  EXPECT_TRUE(transport->calls_of("sorvane.set_mode").empty());

  // "Direct" brings the direct-only banner; "Switch to Built-in" drops the override at once and
  // asks the daemon for the mode.
  Q_EMIT menu->aboutToShow();
  for (QAction* a : menu->actions())
    if (a->text() == "Direct Only") a->trigger();
  settle();
  EXPECT_TRUE(card(v)->banner_text()->text().startsWith("Direct Only mode disables"));
  card(v)->findChild<QToolButton*>(QStringLiteral("quickSwitcherSwitchBuiltin"))->click();
  EXPECT_EQ(v->state().inputs().hub_override, std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->calls_of("sorvane.set_mode").empty(); }, 5000));
  EXPECT_EQ(*transport->calls_of("sorvane.set_mode").back().params, (JsonValue{{"mode", "built_in"}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card(v)->banner()->isVisible(); }, 5000)) << "the new status is ready";

  // "Manage Sorvane…" closes the overlay; the hub settings follow a moment later.
  Q_EMIT menu->aboutToShow();
  for (QAction* a : menu->actions())
    if (a->text() == "Manage Sorvane…") a->trigger();
  ASSERT_TRUE(closed());
  EXPECT_FALSE(*ui.is_brisle_settings_presented);
  clock->advance(std::chrono::milliseconds(80));
  clock->run_due();
  EXPECT_TRUE(*ui.is_brisle_settings_presented);

  // A direct address shows no hub at all.
  ui.is_brisle_settings_presented.set(false);  // the sheet would keep the keys
  v = present();
  type(v, "brisle://10.0.0.5:9000");
  settle();
  EXPECT_FALSE(card(v)->hub_chip()->isVisible());
  EXPECT_FALSE(card(v)->banner()->isVisible());
  EXPECT_EQ(card(v)->title()->text(), "LAN Direct -> 10.0.0.5:9000");
}

TEST_F(QuickSwitcherCardTest, ASavedDevicesCardOpensTheSavedHost) {
  using F = switcher::FocusField;
  HostItem mac = switcher_host("mac", "studio", HostProtocol::Brisle);
  BrisleHostConfig config;
  config.device_id = "123456789";
  mac.extra["brisle"] = brisle_config_json(config);
  store->hosts.set({mac});
  QuickSwitcherView* v = present();
  type(v, "123456789");
  settle();
  QToolButton* saved = card(v)->saved_asset_button();
  ASSERT_TRUE(saved->isVisible());
  EXPECT_EQ(saved->text(), "One-Click Connect ↵");
  EXPECT_FALSE(field(v, F::QuickPasscode)->isVisible());

  // A pill opens the ad-hoc rows; RDP with its password still empty: Return in the passcode field
  // moves on to it and connects nothing.
  card(v)->pill(switcher::P2pActionMode::Rdp)->click();
  settle();
  EXPECT_EQ(saved->text(), "Connect Saved Asset");
  QLineEdit* pass = field(v, F::QuickPasscode);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pass->hasFocus(); }, 5000));
  QTest::keyClick(pass, Qt::Key_Return);
  EXPECT_TRUE(field(v, F::RdpPassword)->hasFocus());
  EXPECT_TRUE(*ui.is_quick_switcher_presented);

  saved->click();  // the saved host itself
  ASSERT_TRUE(closed());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->calls_of("sessions.open").empty(); }, 5000));
  EXPECT_EQ((*transport->calls_of("sessions.open").back().params)["host_id"], "mac");
  EXPECT_TRUE(transport->calls_of("brisle.quick_connect").empty());
}

// Each card in each mode fits the panel's width: the card scrolls only up and down, so a row wider
// than the panel would be cut off at its right edge (the shell picker beside "Open Terminal").
TEST_F(QuickSwitcherCardTest, EveryCardAndModeFitsThePanelsWidth) {
  for (const char* text : {"123456789", "abcd-1234", "admin@123456789", "brisle://10.0.0.5:9000"}) {
    QuickSwitcherView* v = present();
    auto* scroll = card(v)->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    type(v, QString::fromLatin1(text));
    settle();
    ASSERT_TRUE(card(v)->isVisible()) << text;
    for (auto mode : {switcher::P2pActionMode::Pty, switcher::P2pActionMode::Ssh, switcher::P2pActionMode::Vnc,
                      switcher::P2pActionMode::Rdp}) {
      if (card(v)->pill(mode)->isVisible()) card(v)->pill(mode)->click();
      settle();
      EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
          << text << " in mode " << switcher::raw_value(mode) << ": the card is "
          << scroll->widget()->minimumSizeHint().width() << " px wide at least";
    }
    v->dismiss();
    ASSERT_TRUE(closed());
  }
}

TEST_F(QuickSwitcherCardTest, ClosingWipesWhatTheCardHolds) {
  using F = switcher::FocusField;
  QuickSwitcherView* v = present();
  type(v, "123456789");
  settle();
  card(v)->pill(switcher::P2pActionMode::Ssh)->click();
  settle();
  QTest::keyClicks(field(v, F::QuickPasscode), "pc-secret");
  QTest::keyClicks(field(v, F::SshPassword), "ssh-secret");
  EXPECT_EQ(v->state().inputs().ssh_password.view(), "ssh-secret");
  v->dismiss();
  EXPECT_TRUE(v->state().inputs().passcode.empty());
  EXPECT_TRUE(v->state().inputs().ssh_password.empty());
  EXPECT_TRUE(field(v, F::QuickPasscode)->text().isEmpty());
  EXPECT_TRUE(field(v, F::SshPassword)->text().isEmpty());
  ASSERT_TRUE(closed());
  for (const auto& call : transport->calls) EXPECT_EQ(call.method, "brisle.p2p_status") << "nothing opened";
}

}  // namespace
}  // namespace quarrin::app
