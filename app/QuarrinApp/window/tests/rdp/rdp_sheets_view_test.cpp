// The RDP prompts and the popped-out session's pieces as widgets, offscreen: the certificate
// sheet's keys, the credential sheet's Return and focus, which window's coordinator shows a
// session's prompts, the tab's placeholder while the session is out, and the failure overlay's
// peer fallbacks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/window/rdp/rdp_pane.hpp"
#include "quarrin/app/window/rdp/rdp_sheets.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "view_fixture.hpp"

namespace quarrin::app {
namespace {

using T = RdpPasswordPromptTarget;
// The tests key the session record, the detached set, the prompts, the metrics and the pane inputs
// by this one id, which is how those separate stores refer to the same session.
constexpr std::uint32_t kSession = 0x40000001;

// Tests write to the stores and then let the event loop run; coordinators and pane views react by
// themselves, so no test opens a sheet directly.
class RdpSheetsView : public testing::ViewContextTest {
 protected:
  RdpSheetsView() : ViewContextTest("rdp-sheets-view") {}
  void SetUp() override {
    window.resize(1000, 700);
    window.show();
    // Focus checks and the isVisible() filters below mean nothing on a window that is not up, and
    // a failed ASSERT in SetUp keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    desk.id = "desk";
    desk.name = "desk";
    desk.hostname = "10.0.0.5";
    desk.port = 3389;
    desk.username = "alice";
    desk.protocol = HostProtocol::Rdp;
    // The braces copy desk, so a later change to the member reaches the store only through another
    // set().
    store->hosts.set({desk});
  }
  // Runs the event loop for 20 ms, which delivers queued updates and deferred deletes. Checks that
  // nothing happened hold only for that span; slower work is awaited with pump_until.
  static void settle() { QTest::qWait(20); }
  template <class W>
  static W* find(QWidget& in) {
    // Walks all descendants, dialogs parented to the window included. The dynamic_cast lets W be a
    // class without its own meta-object, which findChildren<W*> would not accept.
    for (QWidget* w : in.findChildren<QWidget*>())
      if (auto* hit = dynamic_cast<W*>(w); hit && w->isVisible()) return hit;
    return nullptr;
  }
  // Matches the accessible name, not the caption, and skips hidden buttons, so null means absent
  // or not visible.
  static QPushButton* button(QWidget& in, const QString& name) {
    for (auto* b : in.findChildren<QPushButton*>())
      if (b->accessibleName() == name && b->isVisible()) return b;
    return nullptr;
  }
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
  // Writes the record under kSession, replacing an earlier one. A message is set only together
  // with a code, so a session without a code carries neither.
  void add_session(SessionState state, std::optional<std::string> code = std::nullopt) {
    SessionInfo s = testing::session(kSession, "rdp-1", desk.id, state);
    s.protocol = HostProtocol::Rdp;
    s.error_code = code;
    s.error_message = code ? std::optional<std::string>("refused") : std::nullopt;
    store->sessions.modify([&](auto& map) { map[kSession] = s; });
  }
  RdpCertPrompt prompt(std::uint32_t session) const {
    RdpCertPrompt p;
    p.session_id = session;
    p.req_id = 3;
    p.host = "10.0.0.5";
    p.port = 3389;
    p.fingerprint_sha256 = "AA:BB";
    return p;
  }

  HostItem desk;
};

TEST_F(RdpSheetsView, TheCertificateSheetTakesNoReturnAndEscapeRefuses) {
  SheetCoordinator sheets(context, &window);
  store->pending_rdp_cert_prompt.set(prompt(kSession));
  settle();
  ASSERT_EQ(sheets.shown(), std::vector<std::string>{"rdp-certificate"});
  auto* sheet = find<RdpCertApprovalSheet>(window);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Verify Remote Desktop Certificate"));
  // Buttons inside a QDialog are auto-default unless told otherwise, and a focused auto-default
  // button is clicked by Return. Both flags therefore have to be off.
  for (auto* b : sheet->findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault() || b->autoDefault());
  EXPECT_EQ(*ui.local_modal_sheet_count, 1) << "a certificate sheet counts as a local sheet";
  // It opens on the refusing button; Return, wherever the focus is, answers nothing.
  ASSERT_TRUE(sheet->focusWidget());
  EXPECT_EQ(sheet->focusWidget()->accessibleName(), QStringLiteral("Reject & Disconnect"));
  for (auto* b : sheet->findChildren<QPushButton*>()) {
    // Focus moves to each button in turn, and both Return and the keypad's Enter are sent, since
    // QDialog treats the two alike.
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Return);
    QTest::keyClick(b, Qt::Key_Enter, Qt::KeypadModifier);
  }
  // The dialog itself gets the key too, because QDialog would look for a default button to click.
  QTest::keyClick(sheet, Qt::Key_Return);
  settle();
  EXPECT_EQ(toast(), "") << "Return answers nothing";
  EXPECT_TRUE(store->pending_rdp_cert_prompt->has_value());
  QTest::keyClick(sheet, Qt::Key_Escape);
  // Checked before the event loop runs again, so the refusal has to be handled within the key
  // press; only the sheet's removal may wait for settle().
  EXPECT_EQ(toast(), "Rejected certificate for 10.0.0.5");
  // The store withdrew the prompt; the sheet goes with it.
  settle();
  EXPECT_TRUE(sheets.shown().empty());
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
}

TEST_F(RdpSheetsView, ASessionsPromptsGoToItsExternalWindowWhileItIsOut) {
  QWidget external;
  external.resize(800, 600);
  external.show();
  SheetCoordinator main_sheets(context, &window);
  // The session id ties this coordinator to one session; the main window's is built without one.
  // Both watch the same state, and a prompt must show in exactly one of them.
  SheetCoordinator window_sheets(context, &external, kSession);
  rdp_views.external_windows().detached_session_ids.set({kSession});
  store->pending_rdp_cert_prompt.set(prompt(kSession));
  ui.rdp_password_prompt_target.set(T{T::Reconnect{kSession, desk}});
  settle();
  EXPECT_TRUE(main_sheets.shown().empty());
  // Credentials come first although the certificate prompt was set first, so shown() does not
  // follow the order of arrival.
  EXPECT_EQ(window_sheets.shown(), (std::vector<std::string>{"rdp-credentials", "rdp-certificate"}));
  // Embedded back: the main window's again.
  rdp_views.external_windows().detached_session_ids.set({});
  // The prompts are not set again: the change to the detached set alone has to move both sheets.
  settle();
  EXPECT_EQ(main_sheets.shown(), (std::vector<std::string>{"rdp-credentials", "rdp-certificate"}));
  EXPECT_TRUE(window_sheets.shown().empty());
  // Opening a new tab never goes to an external window.
  rdp_views.external_windows().detached_session_ids.set({kSession});
  // The certificate prompt belongs to kSession and would go back to the external window, so it is
  // cleared to leave only the new-tab prompt, which names no session.
  store->pending_rdp_cert_prompt.set(std::nullopt);
  ui.rdp_password_prompt_target.set(T{T::OpenNewTab{desk, std::nullopt}});
  settle();
  EXPECT_EQ(main_sheets.shown(), std::vector<std::string>{"rdp-credentials"});
  EXPECT_TRUE(window_sheets.shown().empty());
  // Withdrawing the target here lets the sheet close while both coordinators and the external
  // window still exist.
  ui.rdp_password_prompt_target.set(std::nullopt);
  settle();
}

TEST_F(RdpSheetsView, TheCredentialSheetFocusesThePasswordAndReturnSubmits) {
  SheetCoordinator sheets(context, &window);
  ui.rdp_password_prompt_target.set(T{T::OpenNewTab{desk, std::nullopt}});
  settle();
  auto* sheet = find<RdpPasswordPromptSheet>(window);
  ASSERT_TRUE(sheet);
  // The sheet is destroyed after a successful submit; the QPointer turns null then, where a raw
  // pointer would dangle.
  QPointer<QDialog> alive(sheet);
  EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Windows RDP Credentials"));
  QLineEdit* password = nullptr;
  QLineEdit* user = nullptr;
  for (auto* e : sheet->findChildren<QLineEdit*>()) {
    if (e->echoMode() == QLineEdit::Password) password = e;
    if (e->accessibleName() == QStringLiteral("Username")) user = e;
  }
  ASSERT_TRUE(password && user);
  EXPECT_EQ(user->text(), QStringLiteral("alice"));
  // Focus can arrive some time after the sheet is shown, so this polls for up to two seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }, 2000));
  // A blank user name: nothing starts.
  user->setText(QStringLiteral("   "));
  EXPECT_FALSE(button(*sheet, QStringLiteral("Connect"))->isEnabled());
  // With a password typed, the blank user name is the only thing left to hold back the submit.
  QTest::keyClicks(password, QStringLiteral("pw"));
  QTest::keyClick(password, Qt::Key_Return);
  settle();
  // The target must survive as well as no tab appearing; otherwise the sheet would close and the
  // typed input would be lost.
  EXPECT_TRUE(ui.rdp_password_prompt_target->has_value());
  EXPECT_TRUE(store->tabs->empty());
  // Spaces around a real name do not count as blank, so the same key press now goes through.
  user->setText(QStringLiteral(" alice "));
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(testing::pump_until(app, [&] { return !store->tabs->empty(); }));
  EXPECT_EQ(*ui.rdp_password_prompt_target, std::nullopt);
  settle();
  EXPECT_TRUE(alive.isNull()) << "the sheet went";
  EXPECT_TRUE(sheets.shown().empty());
}

TEST_F(RdpSheetsView, TheTabShowsThePlaceholderWhileItsSessionIsOut) {
  add_session(SessionState::Connected);
  const Uuid tab = Uuid::random(), pane = Uuid::random();
  RdpPaneView view(context, PaneInputs{tab, pane, kSession, true, true, true}, &window);
  view.resize(700, 500);
  // A child added to a window that is already visible stays hidden until shown itself.
  view.show();
  settle();
  EXPECT_FALSE(view.shows_placeholder());
  rdp_views.external_windows().detached_session_ids.set({kSession});
  settle();
  ASSERT_TRUE(view.shows_placeholder());
  // The bar may be missing altogether or just hidden; either satisfies this.
  EXPECT_FALSE(view.control_bar() && view.control_bar()->isVisible()) << "no bar in the tab meanwhile";
  ASSERT_TRUE(button(view, QStringLiteral("Close RDP Pane"))) << "the pane's chrome has its close button";
  auto* embed = button(view, QStringLiteral("Embed Connection back into this Tab"));
  ASSERT_TRUE(embed);
  embed->click();
  settle();
  EXPECT_TRUE(rdp_views.external_windows().detached_session_ids->empty());
  EXPECT_FALSE(view.shows_placeholder());
}

TEST_F(RdpSheetsView, TheBarsButtonsOutliveTheFrameRateChip) {
  add_session(SessionState::Connected);
  RdpSurfacePool pool(nullptr);  // the bar needs a canvas; this one never draws
  // The context holds a plain pointer to this local pool. The view is declared after the pool, so
  // it is destroyed first, and the pointer is cleared before the test ends.
  context.rdp_surfaces = &pool;
  RdpPaneView view(context, PaneInputs{Uuid::random(), Uuid::random(), kSession, true, true, true}, &window);
  view.resize(900, 600);
  view.show();
  settle();
  auto metrics = context.store.rdp().metrics_store();
  ASSERT_TRUE(metrics);
  const auto chip = [&]() -> QString {
    // The label is looked up afresh on each call, so the helper still works if the label is
    // replaced; no visible chip gives an empty string.
    for (auto* l : view.findChildren<QLabel*>(QStringLiteral("rdpMetricsChip")))
      if (l->isVisible()) return l->text();
    return {};
  };
  RdpSessionMetrics m;
  m.width = 1280;
  m.height = 720;
  m.fps = 12;
  metrics->update(kSession, m);
  ASSERT_TRUE(testing::pump_until(app, [&] { return chip().contains(QStringLiteral("1280")); }));
  // The pointer becomes null if the button is destroyed, and comparing it with a fresh lookup also
  // catches a second button put in its place.
  QPointer<QPushButton> toggle = button(view, QStringLiteral("RDP Clipboard Sync"));
  ASSERT_TRUE(toggle);
  const QString before = chip();
  // Each second brings a new rate: the chip follows while the buttons a person or an assistive
  // tool holds stay the same widgets.
  for (double fps : {24.0, 30.0, 7.0}) {
    m.fps = fps;
    metrics->update(kSession, m);
    settle();
  }
  // The last rate was 7 and the text was captured at 12, so a chip that follows must read
  // differently.
  EXPECT_NE(chip(), before);
  EXPECT_TRUE(toggle && toggle == button(view, QStringLiteral("RDP Clipboard Sync")));
  // A new desktop size is only text as well.
  m.width = 1024;
  metrics->update(kSession, m);
  settle();
  EXPECT_TRUE(chip().startsWith(QStringLiteral("1024")));
  EXPECT_TRUE(toggle);
  view.retire();
  context.rdp_surfaces = nullptr;
}

TEST_F(RdpSheetsView, ARefusedPortBehindAPeerOffersTheFallbacks) {
  desk.proxy_type = ProxyType::Brisle;
  desk.proxy_addr = "device:123456789";
  store->hosts.set({desk});
  add_session(SessionState::Error, "rdp_port_refused");
  RdpPaneView view(context, PaneInputs{Uuid::random(), Uuid::random(), kSession, true, false, true}, &window);
  view.resize(900, 600);
  view.show();
  settle();
  auto* terminal = button(view, QStringLiteral("Open Remote PowerShell Terminal"));
  auto* handoff = button(view, QStringLiteral("Open Brisle Remote Screen"));
  ASSERT_TRUE(terminal && handoff);
  EXPECT_TRUE(handoff->isEnabled()) << "a device id has a hand-off link";
  // A direct route: no banner.
  desk.proxy_type = ProxyType::None;
  store->hosts.set({desk});
  // The message differs on each pass, so the session record really changes rather than being
  // rewritten with equal contents.
  store->sessions.modify([&](auto& map) { map[kSession].error_message = "refused again"; });
  settle();
  EXPECT_FALSE(button(view, QStringLiteral("Open Remote PowerShell Terminal")));
  // Through the peer again: the terminal opens on the same peer device, in the pane that showed
  // the RDP session.
  desk.proxy_type = ProxyType::Brisle;
  store->hosts.set({desk});
  const Uuid tab = Uuid::random();
  TerminalTab shown = TerminalTab::single("Desk", kSession, std::nullopt);
  shown.id = tab;
  // The view was built with random ids that match neither this tab nor this pane; what links them
  // is kSession. The id is kept to check the same pane after the switch.
  const Uuid pane = shown.active_pane_id;
  store->tabs.set({shown});
  // Only the connect call gets a session, numbered 77; other requests succeed with an empty
  // object.
  transport->handler = [](const RpcRequest& r) {
    if (r.method == "brisle.quick_connect")
      return testing::ok_answer(r, JsonValue{{"session_id", 77},
                                             {"session_uuid", "peer-77"},
                                             {"host_id", "__ephemeral_brisle_x"},
                                             {"host_name", "peer"},
                                             {"state", "connecting"}});
    return testing::ok_answer(r, JsonValue::object());
  };
  store->sessions.modify([&](auto& map) { map[kSession].error_message = "refused once more"; });
  settle();
  // Looked up again, as the banner went away in between and the earlier pointer may belong to a
  // deleted button.
  terminal = button(view, QStringLiteral("Open Remote PowerShell Terminal"));
  ASSERT_TRUE(terminal);
  terminal->click();
  ASSERT_TRUE(testing::pump_until(app, [&] { return !toast().empty(); }));
  EXPECT_EQ(toast(), "Switched to remote PowerShell terminal");
  ASSERT_FALSE(transport->calls_of("brisle.quick_connect").empty());
  // The name is built from the proxy address: device:123456789 loses its prefix and its digits are
  // grouped in threes, 123 456 789.
  EXPECT_EQ((*transport->calls_of("brisle.quick_connect").back().params)["name"], "Brisle (123 456 789)")
      << "a terminal on the same peer device";
  ASSERT_EQ(store->tabs->size(), 1u) << "no new tab";
  const auto now = store->tabs->front().root_node.session_id(pane);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, kSession) << "the RDP session left its pane";
  // The pane may hold an id listed among the ephemeral specs or the 77 from the reply; both count
  // as the peer terminal.
  EXPECT_TRUE(store->internals().side.ephemeral_brisle_specs.contains(*now) || *now == 77u)
      << "the peer terminal took the RDP session's pane";
}

}  // namespace
}  // namespace quarrin::app
