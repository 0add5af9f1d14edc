// AI oversight's views offscreen, over a store with a scripted daemon: the approval panel following
// the queues (answers by keys, one per request, denial reasons, scopes), the command card's looks,
// the countdown on an injected clock, the diff view laying out only what is in view, the password
// prompt against PAM (a module of the tests' own), the collaboration banner's actions and pulse,
// the audit log sheet's filters, stale reloads and exports, and the MCP settings page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>

#include "quarrin/app/keyring/confirmation.hpp"
#include "quarrin/app/oversight/audit_export.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/oversight/approval_panel.hpp"
#include "quarrin/app/window/oversight/audit_log_view.hpp"
#include "quarrin/app/window/oversight/collaboration_banner.hpp"
#include "quarrin/app/window/oversight/command_approval_card.hpp"
#include "quarrin/app/window/oversight/countdown_badge.hpp"
#include "quarrin/app/window/oversight/diff_approval_card.hpp"
#include "quarrin/app/window/oversight/mcp_settings_view.hpp"
#include "quarrin/app/window/oversight/password_prompt_dialog.hpp"
#include "quarrin/app/window/oversight/unified_diff_view.hpp"
#include "quarrin/runtime/task.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

// Builds the parameters of a command approval. The id is part of the command, so the text in the
// card tells which request is on show: "a1" gives "touch /tmp/a1". The defaults describe a dev
// host with no password and 60 seconds to answer.
J command_request(std::string id, std::string env = "dev", bool password = false, std::uint64_t timeout = 60) {
  return J{{"request_id", id},
           {"session_id", 1u},
           {"host_id", "h1"},
           {"host_name", "web-1"},
           {"host_env", env},
           {"client_name", "cursor"},
           {"command", "touch /tmp/" + id},
           {"risk_level", "L2"},
           {"reason", "command requires human approval"},
           {"requires_touch_id", password},
           {"timeout_sec", timeout}};
}

// Builds the parameters of a file diff approval. The counts of added and removed lines are fixed
// at 1 each and match the default diff; they are not worked out from a diff passed in.
J diff_request(std::string id, std::string diff = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-old\n+new\n") {
  return J{{"request_id", id},
           {"session_id", 1u},
           {"host_id", "h1"},
           {"host_name", "web-1"},
           {"host_env", "dev"},
           {"client_name", "cursor"},
           {"remote_path", "/etc/app.conf"},
           {"unified_diff", diff},
           {"added_lines", 1u},
           {"removed_lines", 1u},
           {"is_new_file", false},
           {"requires_touch_id", false},
           {"timeout_sec", 60u},
           {"creates_backup", true}};
}

// Each test gets a real store over a scripted transport, with the UI state on a hand-driven queue.
// Requests go in through ask(), views are worked by key and mouse, and answer() gives back what
// the daemon would receive.
class OversightViews : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "oversight-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store;
  // Delayed deliveries on this queue run only when a test calls run_due(). That is why settle()
  // and pump() call it, and why a bare qWait does not move the UI state's timers on.
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  RdpViewState rdp_views{ui};
  std::unique_ptr<WorkspaceSessionOps> ops;
  LanguageStore language;
  std::unique_ptr<MenuCommands> menu;
  TerminalSurfacePool surfaces;
  // Holds references to the members above, so it is declared last and destroyed first.
  std::unique_ptr<ViewContext> context;

  void SetUp() override { make_store(nullptr); }
  // Also called by a test that needs its own password check, in which case it replaces the store
  // made in SetUp. A null confirmer is the default.
  void make_store(std::shared_ptr<ConfirmationAuthenticator> confirmer) {
    // The context, menu and session operations refer to the old store, so they are dropped before
    // it is replaced and built again afterwards in the opposite order.
    context.reset();
    menu.reset();
    ops.reset();
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = std::make_shared<testing::RecordingSecretStore>();
    services.confirmer = std::move(confirmer);
    // The transport is shared and not rebuilt, so its handler and its recorded calls carry over to
    // a new store.
    store = std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                       fs::path("/nonexistent/quarrin-data"));
    ops = make_store_session_ops(*store);
    menu = std::make_unique<MenuCommands>(*store, ui, *ops, language);
    context =
        std::make_unique<ViewContext>(ViewContext{*store, ui, rdp_views, *ops, *menu, surfaces, language, nullptr});
  }
  void TearDown() override { store->guard().close(); }

  // A reverse request from the daemon, waiting for its answer.
  rt::JoinHandle<RpcResponse> ask(std::string method, J params) {
    // Static, so ids go on counting across tests: the first request gets 101, the next 102.
    static std::int64_t next = 100;
    // The task finishes only when the request has been answered or has timed out. A test keeps the
    // handle and can ask is_finished() to show that a request still waits.
    return rt::spawn(app.main_executor(),
                     store->reverse().handle_reverse_rpc_request({"2.0", RpcId(++next), std::move(method), params}));
  }
  J answer(rt::JoinHandle<RpcResponse>& task) {
    // Keeps the loops turning until the reply is ready, then returns its result, which is the JSON
    // the daemon would be sent.
    EXPECT_TRUE(pump_until(app, [&] { return task.is_finished(); }));
    return *run_main(app, task.join()).value().result;
  }
  void settle() {
    // Runs what is due, lets Qt handle the events that causes, then runs what those events made
    // due in turn.
    clock->run_due();
    QTest::qWait(5);
    clock->run_due();
  }
  void pump(const std::function<bool()>& done) {
    // Each pass moves the manual clock and Qt's events on before it tests the condition. A failed
    // ASSERT leaves only this helper, so the caller goes on to its next line.
    ASSERT_TRUE(pump_until(app, [&] {
      clock->run_due();
      QCoreApplication::processEvents();
      return done();
    }));
  }
};

// ---- approval panel ----------------------------------------------------------------------------

TEST_F(OversightViews, PanelFollowsTheQueuesAndTakesOneAnswerPerRequest) {
  ApprovalPanelWindows windows(*context);
  // The callback is in place before bind() ties the UI state to the store, so no change in the
  // queues is missed.
  ui.on_approvals_changed = [&](AppStore& s) { windows.controller().sync(s); };
  ui.bind(*store);
  settle();
  // An empty queue opens no panel.
  EXPECT_FALSE(windows.panel());

  auto a1 = ask("approval.request", command_request("a1"));
  pump([&] { return windows.panel() != nullptr; });
  ApprovalPanel* panel = windows.panel();
  EXPECT_EQ(panel->windowTitle(), "Quarrin MCP Security Approval");
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(panel->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(panel->width(), 690);
  EXPECT_EQ(panel->shown_card(), panel->command_card());
  EXPECT_FALSE(panel->command_card()->findChild<QLabel*>("queueCounter")->isVisible());

  auto a2 = ask("approval.request", command_request("a2"));
  auto d1 = ask("sftp.diff_approval", diff_request("d1"));
  // Waits on the store's queues, because the panel goes on showing a1 and gives no sign to wait
  // for.
  pump([&] { return store->pending_diff_approvals->size() == 1 && store->pending_command_approvals->size() == 2; });
  settle();
  EXPECT_EQ(windows.panel(), panel);
  EXPECT_EQ(panel->width(), 690);  // a diff arriving later does not resize it
  // Two commands and one diff. These requests carry no client number, so each counts as a card of
  // its own.
  EXPECT_EQ(panel->command_card()->findChild<QLabel*>("queueCounter")->text(), "1 of 3");
  EXPECT_EQ(panel->command_card()->command_box()->toPlainText(), "touch /tmp/a1");

  // Closing is ignored while requests wait, and a minimised panel comes back.
  panel->close();
  EXPECT_TRUE(panel->isVisible());
  panel->setWindowState(Qt::WindowMinimized);
  pump([&] { return !(panel->windowState() & Qt::WindowMinimized); });
  EXPECT_TRUE(panel->isVisible());

  // Ctrl+Return twice, then Escape: one approval, scope once, no reason.
  panel->command_card()->reason_field()->setText("typed, never sent with an approval");
  QTest::keyClick(panel, Qt::Key_Return, Qt::ControlModifier);
  // Only the first 12 characters are compared, the length of "Verifying...", so anything the
  // button shows after them doesn't matter.
  EXPECT_EQ(panel->command_card()->approve_button()->text().left(12), "Verifying...");
  EXPECT_FALSE(panel->command_card()->approve_button()->isEnabled());
  // This key and the Escape below arrive while the first answer is under way. The reply after them
  // is still an approval, so the first answer holds and a request can't be answered twice.
  QTest::keyClick(panel, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(panel, Qt::Key_Escape);
  // The whole object is compared, which also proves that the typed reason was left out of the
  // approval.
  EXPECT_EQ(answer(a1), (J{{"request_id", "a1"}, {"approved", true}, {"scope", "once"}, {"touch_id_verified", false}}));

  // The next request: scope and reason reset, buttons at once; a session write approval.
  // With the scope list open, one Escape closes the list and answers nothing.
  settle();
  QComboBox* scope = panel->command_card()->scope_picker();
  scope->showPopup();
  pump([&] { return scope->view()->isVisible(); });
  QWidget* list = QApplication::activePopupWidget();
  ASSERT_TRUE(list);
  // The key goes to the open popup, or to the widget with focus inside it, as a real key press
  // would. Sent to the panel, it would test the panel's own Escape instead.
  QTest::keyClick(list->focusWidget() ? list->focusWidget() : list, Qt::Key_Escape);
  pump([&] { return !scope->view()->isVisible(); });
  settle();
  EXPECT_FALSE(a2.is_finished()) << "the Escape that closed the list denied the request";
  EXPECT_EQ(store->pending_command_approvals->size(), 1u) << "a2 still waits";

  settle();
  EXPECT_EQ(panel->command_card()->command_box()->toPlainText(), "touch /tmp/a2");
  // A reason or scope left over from a1 must not travel with the answer to a2.
  EXPECT_EQ(panel->command_card()->reason_field()->text(), "");
  EXPECT_EQ(panel->command_card()->scope_picker()->currentIndex(), 0);
  EXPECT_TRUE(panel->command_card()->approve_button()->isEnabled());
  // What is left is a2 and the diff.
  EXPECT_EQ(panel->command_card()->findChild<QLabel*>("queueCounter")->text(), "1 of 2");
  // The third entry of the list is the one sent as "session_write".
  panel->command_card()->scope_picker()->setCurrentIndex(2);
  QTest::mouseClick(panel->command_card()->approve_button(), Qt::LeftButton);
  // The keypad's Enter counts as Return. Here it comes after the click and must change nothing.
  QTest::keyClick(panel, Qt::Key_Enter, Qt::ControlModifier);
  EXPECT_EQ(answer(a2)["scope"], "session_write");

  // The diff card, with no counter: Escape sends the trimmed reason.
  settle();
  ASSERT_EQ(panel->shown_card(), panel->diff_card());
  EXPECT_FALSE(panel->diff_card()->findChild<QLabel*>("queueCounter")->isVisible());
  EXPECT_EQ(panel->diff_card()->findChild<QLabel*>("writeMode")->text(), "Auto .bak Backup + Atomic Rename");
  // The spaces and the line break around the text are dropped, so "use a patch" is what arrives.
  panel->diff_card()->reason_field()->setText("  use a patch \n");
  QTest::keyClick(panel, Qt::Key_Escape);
  QTest::keyClick(panel, Qt::Key_Escape);
  // A denial carries a reason and no scope, the reverse of an approval.
  EXPECT_EQ(answer(d1),
            (J{{"request_id", "d1"}, {"approved", false}, {"reason", "use a patch"}, {"touch_id_verified", false}}));

  // The last answer closes the panel; the next request opens a new one.
  pump([&] { return windows.panel() == nullptr; });
  auto d2 = ask("sftp.diff_approval", diff_request("d2"));
  pump([&] { return windows.panel() != nullptr; });
  // Wider for a diff, within the screen's room (the offscreen screen is narrower than 760 + margins).
  EXPECT_EQ(windows.panel()->width(), oversight::approval_panel_frame(windows.available_area(), true).width);
  EXPECT_GT(windows.panel()->width(), 690);
  QTest::keyClick(windows.panel(), Qt::Key_Escape);
  // With no reason typed, a fixed text is sent in its place.
  EXPECT_EQ(answer(d2)["reason"], "File diff rejected by operator");
}

// A client's requests make one card that counts the others behind it; another client's make a
// card of their own, which "1 of N" counts.
TEST_F(OversightViews, PanelGroupsEachClientsRequestsOnOneCard) {
  ApprovalPanelWindows windows(*context);
  ui.on_approvals_changed = [&](AppStore& s) { windows.controller().sync(s); };
  ui.bind(*store);
  const auto of = [](std::string id, std::uint64_t client) {
    J r = command_request(std::move(id));
    // The client number is what groups requests. All of these have the same client name, so the
    // name alone would not tell the two clients apart.
    r["client_number"] = client;
    return r;
  };
  auto a1 = ask("approval.request", of("a1", 7));
  auto a2 = ask("approval.request", of("a2", 7));
  auto a3 = ask("approval.request", of("a3", 7));
  auto b1 = ask("approval.request", of("b1", 9));
  // All four must be queued before the counts are read, as each arrival changes them.
  pump([&] { return windows.panel() && store->pending_command_approvals->size() == 4; });
  settle();
  CommandApprovalCard* card = windows.panel()->command_card();
  const auto queued = [&] { return card->findChild<QLabel*>("clientQueue"); };
  EXPECT_EQ(card->command_box()->toPlainText(), "touch /tmp/a1");
  EXPECT_TRUE(queued()->isVisible());
  // Client 7 has three requests and one of them is on show, which leaves 2 behind it.
  EXPECT_EQ(queued()->text(), "2 more from this client");
  // Four requests make two cards: client 7's and client 9's.
  EXPECT_EQ(card->findChild<QLabel*>("queueCounter")->text(), "1 of 2");

  QTest::keyClick(windows.panel(), Qt::Key_Escape);
  EXPECT_EQ(answer(a1)["approved"], false);
  settle();
  // The denial answered a1 alone. The client's next request moves up on the same card, and the
  // count behind it falls to 1.
  EXPECT_EQ(card->command_box()->toPlainText(), "touch /tmp/a2");
  EXPECT_EQ(queued()->text(), "1 more from this client");
  for (auto* t : {&a2, &a3}) {
    QTest::keyClick(windows.panel(), Qt::Key_Escape);
    (void)answer(*t);
    settle();
  }
  EXPECT_EQ(card->command_box()->toPlainText(), "touch /tmp/b1");
  // b1 is the only request left, so neither count has anything to say and both are hidden.
  EXPECT_FALSE(queued()->isVisible());
  EXPECT_FALSE(card->findChild<QLabel*>("queueCounter")->isVisible());
  QTest::keyClick(windows.panel(), Qt::Key_Escape);
  (void)answer(b1);
}

TEST_F(OversightViews, CommandCardShowsProductionAndHiddenCharacters) {
  CommandApprovalCard card(*context, nullptr);
  PendingCommandApproval p;
  p.request = read<CommandApprovalRequest>(command_request("p1", "prod", true, 0));
  // U+202E is Unicode's right-to-left override, which makes the text after it display in reverse
  // order. The card must write it out as an escape, so the operator reads the command in the order
  // it would run.
  p.request.command = "echo ok \u202E; rm -rf /";
  p.received_at = WallClock::now();
  card.show_request(p, 1);
  EXPECT_TRUE(card.findChild<QFrame*>("productionBanner")->isVisibleTo(&card));
  EXPECT_EQ(card.model().password_label, "Password Required");
  EXPECT_TRUE(card.model().password_in_banner);
  EXPECT_EQ(card.command_box()->toPlainText(), "echo ok \\u202E; rm -rf /");
  EXPECT_EQ(card.countdown()->text(), "60s");  // no limit of its own: the daemon's 60 s
  EXPECT_TRUE(card.approve_button()->text().startsWith("Approve"));
  EXPECT_TRUE(card.approve_button()->text().endsWith(QString::fromUtf8("Ctrl+\u21B5")));
  EXPECT_TRUE(card.deny_button()->text().endsWith("Esc"));

  p.request.host_env = HostEnv::Dev;
  // The id changes along with the environment, so the card is given a new request and not the old
  // one again.
  p.request.request_id = "p2";
  card.show_request(p, 1);
  EXPECT_FALSE(card.findChild<QFrame*>("productionBanner")->isVisibleTo(&card));
  // The password is still required. Without a production banner, its label is simply shown
  // elsewhere.
  EXPECT_TRUE(card.model().password_label && !card.model().password_in_banner);
}

TEST_F(OversightViews, CountdownOnAnInjectedClock) {
  const WallClock::time_point t0 = WallClock::now();
  // 14.9 of 30 seconds have passed, so 15.1 are left. That is rounded up to "16s" and is not yet
  // critical; one tenth of a second later exactly 15 are left and it is.
  WallClock::time_point now = t0 + 14900ms;
  CountdownBadge badge(16, true, language);
  badge.start(t0, 30);
  badge.set_clock([&] { return now; });
  EXPECT_EQ(badge.text(), "16s");
  EXPECT_FALSE(badge.critical());
  now = t0 + 15s;
  badge.tick();
  EXPECT_EQ(badge.text(), "15s");
  EXPECT_TRUE(badge.critical());
  // One second past the limit, the badge stays at zero and doesn't count below it.
  now = t0 + 31s;
  badge.tick();
  EXPECT_EQ(badge.text(), "0s");
}

// ---- diff view ---------------------------------------------------------------------------------

TEST_F(OversightViews, DiffViewLaysOutOnlyVisibleRows) {
  // The first line of the hunk removes a line that itself begins with a dash, so it starts with
  // "--". Inside a hunk it has to count as a removal and not as a file header.
  std::string big = "--- a/big\n+++ b/big\n@@ -1,100000 +1,100000 @@\n--removed dashes\n";
  while (big.size() < 1024 * 1024) big += (big.size() % 3 ? "+added line\n" : "--removed dashes\n");
  UnifiedDiffView view;
  view.resize(600, 300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.set_diff(big);
  const QImage top = view.viewport()->grab().toImage();
  const auto [first, last] = view.last_painted_rows();
  EXPECT_EQ(first, 0u);
  // The view is 300 pixels high, so it needs 300 / row height rows, and 2 more for rows cut off at
  // the edges. With rows of 20 pixels that is 17, out of a diff of more than a megabyte.
  EXPECT_LE(last - first, static_cast<std::size_t>(300 / view.row_height() + 2));
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  // The grab forces a paint, without which last_painted_rows() would still describe the position
  // before the scroll.
  view.viewport()->grab();
  // The second value is one past the last painted row, so at the bottom it equals the line count.
  EXPECT_EQ(view.last_painted_rows().second, view.document().line_count());
  EXPECT_LE(view.last_painted_rows().second - view.last_painted_rows().first,
            static_cast<std::size_t>(300 / view.row_height() + 2));

  // Row colours: the hunk header on teal, a removed "--" line inside the hunk on crimson.
  view.verticalScrollBar()->setValue(0);
  const QImage shot = view.viewport()->grab().toImage();
  auto row_colour = [&](std::size_t row) {
    // Samples the middle of a row, 40 pixels from the right edge, where these short lines leave
    // only the band's colour. With rows of 20 pixels, row 2 is read at 6 + 40 + 10 = 56.
    return shot.pixelColor(shot.width() - 40, 6 + static_cast<int>(row) * view.row_height() + view.row_height() / 2);
  };
  // Rows 0 and 1 are the file headers, row 2 is the hunk header, and row 3 is the removed line.
  const QColor hunk = row_colour(2), first_line = row_colour(3), header = row_colour(0);
  EXPECT_GT(hunk.green(), hunk.red());
  EXPECT_EQ(view.document().kind(3), oversight::DiffLineKind::Removed);
  EXPECT_GT(first_line.red(), first_line.green());
  EXPECT_EQ(header, QColor(0x0E, 0x2D, 0x3B));  // a file header has no band
}

// ---- password prompt against PAM --------------------------------------------------------------

class PamDir {
 public:
  // Makes a folder with one PAM service, "checked", whose only rule loads the tests' module and
  // gives it the password to accept. The square brackets let a module argument contain a space.
  PamDir() {
    char tmpl[] = "/tmp/quarrin-pam-view-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::path();
    std::ofstream(dir_ / "checked") << "auth required " << QUARRIN_TEST_PAM_MODULE << " [answer=right horse]\n";
  }
  ~PamDir() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

PasswordPromptDialog* open_prompt() {
  // Finds the prompt among the application's top-level windows. Null means none is open, so pump()
  // can wait on this both for a prompt to appear and for it to go.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<PasswordPromptDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

TEST_F(OversightViews, PasswordPromptConfirmsWithPamAndRefusesAWrongPassword) {
  PamDir pam;
  ApprovalPanelWindows* windows_ptr = nullptr;
  // The prompt needs the panel as its parent, yet the panel's windows are built on the store,
  // which needs the authenticator first. The lambda captures the pointer by reference and reads it
  // only when a prompt opens, by which time it has been set.
  make_store(std::make_shared<PamAuthenticator>(
      qt_password_prompt([&]() -> QWidget* { return windows_ptr ? windows_ptr->panel() : nullptr; }, language),
      PamAuthenticatorOptions{"checked", pam.path()}));
  ApprovalPanelWindows windows(*context);
  windows_ptr = &windows;
  ui.on_approvals_changed = [&](AppStore& s) { windows.controller().sync(s); };
  ui.bind(*store);

  auto wrong = ask("approval.request", command_request("w1", "prod", true));
  pump([&] { return windows.panel() != nullptr; });
  QTest::keyClick(windows.panel(), Qt::Key_Return, Qt::ControlModifier);
  PasswordPromptDialog* dialog = nullptr;
  pump([&] { return (dialog = open_prompt()) != nullptr; });
  EXPECT_EQ(dialog->windowTitle(), "Password Required");
  // The reason names the environment, the host and the command, so the user can see what the
  // password is for.
  EXPECT_EQ(dialog->findChild<QLabel*>("passwordReason")->text(), "Approve PROD command on web-1: touch /tmp/w1");
  QTest::keyClicks(dialog->field(), "wrong");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  const J refused = answer(wrong);
  EXPECT_EQ(refused["approved"], false);
  EXPECT_EQ(refused["touch_id_verified"], false);
  // A wrong password turns the approval into a refusal: it has no scope, and its reason also
  // becomes the store's last error.
  EXPECT_FALSE(refused.contains("scope"));
  EXPECT_EQ(*store->last_error, refused["reason"].get<std::string>());

  auto right = ask("approval.request", command_request("w2", "prod", true));
  // Checks the request's id as well, because a panel alone could still be the one that showed w1.
  pump([&] { return windows.panel() && windows.panel()->command_card()->model().request_id == "w2"; });
  QTest::mouseClick(windows.panel()->command_card()->approve_button(), Qt::LeftButton);
  pump([&] { return (dialog = open_prompt()) != nullptr; });
  QTest::keyClicks(dialog->field(), "right horse");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  const J approved = answer(right);
  EXPECT_EQ(approved["approved"], true);
  // True only for the request whose password was accepted; the wrong one above reported false.
  EXPECT_EQ(approved["touch_id_verified"], true);

  // A prompt left open when the request times out closes by itself and refuses. The limit leaves
  // room for the panel and the prompt to open on a loaded machine.
  auto late = ask("approval.request", command_request("w3", "prod", true, 5));
  pump([&] { return windows.panel() && windows.panel()->command_card()->model().request_id == "w3"; });
  QTest::keyClick(windows.panel(), Qt::Key_Return, Qt::ControlModifier);
  pump([&] { return open_prompt() != nullptr; });
  // The prompt is open and nobody types in it, so the limit of 5 seconds ends the request.
  EXPECT_EQ(answer(late)["reason"], "Approval request timed out after 5s");
  pump([&] { return open_prompt() == nullptr; });
}

// ---- banner ------------------------------------------------------------------------------------

class StubContent : public TabContent {
 public:
  using TabContent::TabContent;
  // The stub ignores updates and names no session to focus, so what the test sees comes from the
  // banner around it.
  void update_tab(const TerminalTab&) override {}
  void set_tab_visible(bool) override {}
  std::optional<std::uint32_t> focus_session() const override { return std::nullopt; }
};

TEST_F(OversightViews, BannerShowsPulsesAndActsOnce) {
  // The tab made below is for session 7, so the store is given that session first.
  store->sessions.modify([](auto& m) { m[7] = testing::session(7, "u7"); });
  TerminalTab tab = TerminalTab::single("t", 7, std::nullopt);
  BannerTabContent content(*context, tab, new StubContent, nullptr);
  content.resize(900, 400);
  content.show();
  EXPECT_FALSE(content.banner()->isVisible());

  // The state is active and not paused. The banner shows at once, but the pulse also needs the tab
  // to be visible.
  tab.mcp_banner =
      McpBannerState{0, true, false, std::string("claude"), std::string("exec_command"), std::string("sleep 100")};
  content.update_tab(tab);
  EXPECT_TRUE(content.banner()->isVisible());
  EXPECT_EQ(content.banner()->findChild<QLabel*>("bannerTitle")->text(), QString::fromUtf8("\U0001F916 MCP Active"));
  EXPECT_EQ(content.banner()->findChild<QLabel*>("bannerStatus")->accessibleName(), "sleep 100");
  EXPECT_FALSE(content.banner()->is_pulsing());  // its tab is not the selected one
  content.set_tab_visible(true);
  EXPECT_TRUE(content.banner()->is_pulsing());

  int takeovers = 0;
  // Only the pause is refused, so one handler serves both the actions that succeed and the one
  // that fails.
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "mcp.takeover_session") ++takeovers;
    if (r.method == "mcp.pause_session") return testing::refuse(r, TovanErrorCode::InternalError, "daemon says no");
    return testing::ok_answer(r, J::object());
  };
  QTest::mouseClick(content.banner()->takeover_button(), Qt::LeftButton);
  QTest::mouseClick(content.banner()->takeover_button(), Qt::LeftButton);  // meets a disabled button
  pump([&] { return !content.banner()->is_working(); });
  // Two clicks made one call, as the first had already disabled the button.
  EXPECT_EQ(takeovers, 1);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Took over session control from AI");

  // A failed pause keeps the label and says why.
  const QString label = content.banner()->pause_button()->text();
  QTest::mouseClick(content.banner()->pause_button(), Qt::LeftButton);
  pump([&] { return !content.banner()->is_working(); });
  EXPECT_EQ(content.banner()->pause_button()->text(), label);
  EXPECT_TRUE(ui.toast_presenter().toast_message->value_or("").starts_with("Failed to update AI pause state: "));

  QTest::mouseClick(content.banner()->interrupt_button(), Qt::LeftButton);
  pump([&] { return !content.banner()->is_working(); });
  const auto signals_sent = transport->calls_of("sessions.send_signal");
  ASSERT_EQ(signals_sent.size(), 1u);
  EXPECT_EQ((*signals_sent[0].params)["signal"], "SIGINT");
  // The signal goes to the tab's session, 7, although the banner state above was given a 0 as its
  // first value.
  EXPECT_EQ((*signals_sent[0].params)["session_id"], 7);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Sent SIGINT (Ctrl+C)");

  // Paused, not active: amber, steady, "Resume".
  tab.mcp_banner = McpBannerState{7, false, true, std::string("claude")};
  content.update_tab(tab);
  EXPECT_FALSE(content.banner()->is_pulsing());
  EXPECT_TRUE(content.banner()->pause_button()->text().endsWith("Resume"));
  // Nothing running: the buttons keep their own widths, the row's spare width stays empty.
  QApplication::processEvents();
  EXPECT_EQ(content.banner()->pause_button()->width(), content.banner()->pause_button()->sizeHint().width());
  // Neither active nor paused now, so the banner has nothing to show and hides.
  tab.mcp_banner->paused = false;
  content.update_tab(tab);
  EXPECT_FALSE(content.banner()->isVisible());
}

// ---- audit log ---------------------------------------------------------------------------------

McpAuditLogItem audit(std::int64_t id, RiskLevel risk, std::string input, std::string host_id = "h1") {
  McpAuditLogItem i;
  i.id = id;
  // The time rises with the id, so a higher id is a later event.
  i.timestamp_ms = 1'700'000'000'000 + id;
  i.client_name = "cursor";
  i.transport = "http";
  i.tool_name = "exec_command";
  i.host_id = std::move(host_id);
  i.host_name = "web-1";
  i.raw_input = std::move(input);
  i.risk_level = risk;
  return i;
}

TEST_F(OversightViews, AuditLogFiltersReloadsOnlyTheNewestAndExports) {
  // Listed newest first, as the daemon would. The inputs serve later steps: one is a spreadsheet
  // formula, two are L2, and just one contains "rm -rf".
  const std::vector<McpAuditLogItem> all{audit(3, RiskLevel::L2, "=HYPERLINK(\"x\")"),
                                         audit(2, RiskLevel::L1, "uptime"),
                                         audit(1, RiskLevel::L2, "rm -rf /tmp/x", "h2")};
  // Stands for the daemon's filter, but only by risk level; without that parameter every row is
  // returned. The export gives a fixed text, which tells it apart from a CSV made by the view.
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "audit.list") {
      std::vector<McpAuditLogItem> rows;
      for (const auto& i : all)
        if (!r.params->contains("risk_level") || (*r.params)["risk_level"] == std::string(wire_name(i.risk_level)))
          rows.push_back(i);
      return testing::ok_answer(r, write_list(rows));
    }
    if (r.method == "audit.export") return testing::ok_answer(r, J{{"content", "the daemon's own text"}});
    return testing::refuse(r, TovanErrorCode::MethodNotFound, r.method);
  };
  store->connection_status.set(CoreConnectionStatus::connected());
  AuditLogView view(*context, nullptr);
  view.resize(960, 620);
  view.show();
  // The first reload has begun by now without being asked for, so the view starts out loading.
  EXPECT_TRUE(view.is_loading());
  EXPECT_EQ(view.empty_text(), "Loading audit logs...");
  pump([&] { return !view.is_loading(); });
  ASSERT_EQ(view.shown().size(), 3u);
  EXPECT_EQ(view.inspected_id(), 3);  // nothing selected: the first shown
  EXPECT_EQ(view.footer_text(), "Showing 3 event(s)");

  // Two risk changes in a row: the first reload is held and superseded; only the second counts.
  transport->hold_next("audit.list");
  view.risk_picker()->setCurrentIndex(1);  // L1
  pump([&] { return transport->held.load(); });
  view.risk_picker()->setCurrentIndex(2);  // L2
  pump([&] { return !view.is_loading(); });
  EXPECT_EQ(view.shown().size(), 2u);
  (*transport->resume_gate).resume();
  // There is no event to wait for when an answer is dropped, so the late one just gets time to
  // arrive.
  QTest::qWait(20);
  pump([&] { return true; });
  EXPECT_EQ(view.shown().size(), 2u);
  for (const auto& i : view.shown()) EXPECT_EQ(i.risk_level, RiskLevel::L2);

  // The search narrows here, without asking the daemon.
  const auto lists = transport->calls_of("audit.list").size();
  // The case differs from the stored "rm -rf /tmp/x" on purpose: the search ignores it. The match
  // is the row with id 1, which becomes the inspected one.
  view.search_field()->setText("RM -RF");
  EXPECT_EQ(view.shown().size(), 1u);
  EXPECT_EQ(transport->calls_of("audit.list").size(), lists);
  EXPECT_EQ(view.inspected_id(), 1);

  // Exports: the local CSV while a search is active (formulas neutralised), the daemon's text
  // otherwise, nothing when the chooser is cancelled.
  char tmpl[] = "/tmp/quarrin-audit-export-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  std::optional<QString> chosen = QString::fromStdString((dir / "local.csv").string());
  QString asked_title, asked_name;
  // The chooser returns `chosen` by reference to the test's variable, so each export below sets
  // its path first, and an empty optional plays a cancelled dialog.
  view.set_save_chooser([&](QWidget*, const QString& title, const QString& name, const QString&) {
    asked_title = title;
    asked_name = name;
    return chosen;
  });
  auto read_file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  view.export_audit(AuditExportFormat::Csv);
  pump([&] { return fs::exists(dir / "local.csv"); });
  EXPECT_EQ(asked_title, "Export MCP Audit Logs (CSV)");
  EXPECT_EQ(asked_name, "quarrin-audit.csv");
  // The file must hold the rows on show, so the narrowed list of one row is exported and not the
  // two that were loaded.
  EXPECT_EQ(read_file(dir / "local.csv"), oversight::serialize_audit(view.shown(), AuditExportFormat::Csv));
  // A field with no quotes or commas is written bare.
  EXPECT_NE(read_file(dir / "local.csv").find(",rm -rf /tmp/x,"), std::string::npos);
  // The export holds commands and their output: the user's alone.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(dir / "local.csv"), fs::perms::owner_read | fs::perms::owner_write);

  view.search_field()->setText("HYPERLINK");
  chosen = QString::fromStdString((dir / "formula.csv").string());
  view.export_audit(AuditExportFormat::Csv);
  pump([&] { return fs::exists(dir / "formula.csv"); });
  // A spreadsheet would run a cell that begins with "=", so an apostrophe is put in front. The
  // quotes inside are doubled and the cell is quoted: =HYPERLINK("x") becomes
  // "'=HYPERLINK(""x"")".
  EXPECT_NE(read_file(dir / "formula.csv").find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos);

  view.search_field()->clear();
  chosen = QString::fromStdString((dir / "daemon.json").string());
  // The target already exists and can be read by others, so the export has to narrow the
  // permissions as well as replace the text.
  std::ofstream(dir / "daemon.json") << "an earlier export, readable by all";
  fs::permissions(dir / "daemon.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  view.export_audit(AuditExportFormat::Json);
  // The file was there before, so its existence says nothing; only the new content shows that the
  // export is done.
  pump([&] { return read_file(dir / "daemon.json") == "the daemon's own text"; });
  EXPECT_EQ(read_file(dir / "daemon.json"), "the daemon's own text");
  EXPECT_EQ(mode(dir / "daemon.json"), fs::perms::owner_read | fs::perms::owner_write) << "also over a wider file";
  const auto exports = transport->calls_of("audit.export");
  // A single call for three exports: the two made during a search were written from the rows at
  // hand.
  ASSERT_EQ(exports.size(), 1u);
  // The daemon's export follows the filter chosen in the view, which is still L2.
  EXPECT_EQ((*exports[0].params)["query"]["risk_level"], "L2");
  EXPECT_EQ((*exports[0].params)["query"]["limit"], 500);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Exported audit logs to daemon.json");

  chosen.reset();
  view.export_audit(AuditExportFormat::Json);
  // A cancelled chooser sends nothing, so the count stays at 1.
  EXPECT_EQ(transport->calls_of("audit.export").size(), 1u);
  fs::remove_all(dir);
}

TEST_F(OversightViews, AuditLogShowsFailuresOfTheCurrentReloadOnly) {
  transport->handler = [&](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::InternalError, "database is locked");
  };
  {
    AuditLogView view(*context, nullptr);
    // A failed reload must also end the loading state, or this would never come true.
    pump([&] { return !view.is_loading(); });
    EXPECT_EQ(ui.toast_presenter().toast_message->value_or("").rfind("Failed to load audit logs: ", 0), 0u);
    EXPECT_EQ(view.empty_text(), "No matching MCP audit entries");
    // The first failure's toast is cleared, so one found at the end could only come from the held
    // reload.
    ui.toast_presenter().dismiss();
    transport->hold_next("audit.list");
    view.schedule_reload();
    // The view is destroyed at the end of this block while its request is still with the
    // transport.
    pump([&] { return transport->held.load(); });
  }  // closed during a reload
  (*transport->resume_gate).resume();
  QTest::qWait(20);
  pump([&] { return true; });
  // The refusal arrives after the view is gone. It must neither touch the view nor raise a toast
  // about a window that is no longer there.
  EXPECT_FALSE(ui.toast_presenter().toast_message->has_value());
}

// ---- MCP settings ------------------------------------------------------------------------------

TEST_F(OversightViews, McpSettingsSwitchTokenWizardAndLink) {
  char tmpl[] = "/tmp/quarrin-mcp-settings-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path bridge = dir / "quarrin-mcp";
  // A stub stands for the bridge program. It is made executable and named through the environment,
  // so the test does not depend on an installed one.
  std::ofstream(bridge) << "#!/bin/sh\n";
  fs::permissions(bridge, fs::perms::owner_all);
  // HOME points into the temporary folder during the test, so the link is not made in the user's
  // own home. The old value is put back at the end.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("QUARRIN_MCP_BIN", bridge.c_str(), 1);

  McpServerStatus on{true, "127.0.0.1", 18790, "http://127.0.0.1:18790/mcp", "/run/q/mcp.sock", true, 1};
  // The handler reads this at each call, so setting it later turns a success into a refusal
  // without a new handler.
  bool fail_switch = false;
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "mcp.status") return testing::refuse(r, TovanErrorCode::InternalError, "not yet");
    if (r.method == "mcp.set_enabled") {
      if (fail_switch) return testing::refuse(r, TovanErrorCode::InternalError, "port in use");
      return testing::ok_answer(r, write(on));
    }
    if (r.method == "mcp.rotate_token") return testing::ok_answer(r, J::object());
    return testing::refuse(r, TovanErrorCode::MethodNotFound, r.method);
  };
  store->connection_status.set(CoreConnectionStatus::connected());
  std::string token(64, 'c');
  store->mcp_bearer_token.set(SecretString(token));
  McpSettingsView view(*context, false, nullptr);
  view.resize(720, 640);
  view.show();
  pump([&] { return transport->calls_of("mcp.status").size() == 1; });

  // The status call was refused, so the store knows of no running server. The page says it is
  // stopped and still shows an endpoint to use.
  EXPECT_EQ(view.findChild<QLabel*>("serverStatus")->text(), "Streamable HTTP Server Stopped");
  EXPECT_EQ(view.findChild<QLabel*>("serverEndpoint")->text(), "http://127.0.0.1:18790/mcp");
  EXPECT_FALSE(view.findChild<QLabel*>("serverClients")->isVisible());
  ASSERT_TRUE(view.server_switch()->isEnabled());
  QTest::mouseClick(view.server_switch(), Qt::LeftButton);
  EXPECT_FALSE(view.server_switch()->isEnabled());  // one request at a time
  pump([&] { return view.server_switch()->isEnabled(); });
  const auto sets = transport->calls_of("mcp.set_enabled");
  ASSERT_EQ(sets.size(), 1u);
  // The whole object is compared, so the request carries the new state and nothing else.
  EXPECT_EQ(*sets[0].params, (J{{"enabled", true}}));
  EXPECT_TRUE(view.server_switch()->isChecked());
  EXPECT_EQ(view.findChild<QLabel*>("serverStatus")->text(), "Streamable HTTP Server Running");
  EXPECT_EQ(view.findChild<QLabel*>("serverClients")->text(), "1 client");
  EXPECT_EQ(*ui.toast_presenter().toast_message, "MCP HTTP server enabled");
  auto* problem = view.findChild<QLabel*>("serverProblem");
  EXPECT_FALSE(problem->isVisible());
  // Switched on, its port held by another program: stopped, and why.
  McpServerStatus held = on;
  held.running = false;
  held.http_error = "Address already in use (127.0.0.1:18790)";
  store->mcp_status.set(held);
  pump([&] { return problem->isVisible(); });
  // The raw error is turned into advice that names the port, so the user knows what to change.
  EXPECT_EQ(problem->text(),
            "Not listening: port 18790 is taken by another program (another user's Quarrin, perhaps). Pick a free "
            "port to listen on.");
  EXPECT_EQ(view.findChild<QLabel*>("serverStatus")->text(), "Streamable HTTP Server Stopped");
  store->mcp_status.set(on);
  pump([&] { return !problem->isVisible(); });
  fail_switch = true;
  QTest::mouseClick(view.server_switch(), Qt::LeftButton);
  pump([&] { return view.server_switch()->isEnabled(); });
  // A click flips a checkable button by itself, so after a refusal the page has to set it back to
  // the store's status.
  EXPECT_TRUE(view.server_switch()->isChecked());  // the store's status is unchanged
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Failed to toggle MCP server: port in use");
  EXPECT_EQ(ui.toast_presenter().toast_kind(), ToastKind::Failure);

  // The token: masked, shown, copied whole, rotated.
  token = std::string(store->mcp_bearer_token->view());  // switching the server on asked the keyring
  McpCredentialsCard* card = view.credentials();
  EXPECT_EQ(card->token_label()->accessibleName().size(), 34);
  QTest::mouseClick(card->reveal_button(), Qt::LeftButton);
  // The label's accessible name follows what is shown: a masked form of 34 characters at first,
  // the full token once revealed.
  EXPECT_EQ(card->token_label()->accessibleName().toStdString(), token);
  QTest::mouseClick(card->copy_token_button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), token);
  EXPECT_EQ(card->copy_token_button()->text(), "Copied");
  QTest::mouseClick(card->rotate_button(), Qt::LeftButton);
  pump([&] { return card->rotate_button()->isEnabled(); });
  // `token` still holds the value from before the rotation, so this compares old with new.
  EXPECT_NE(store->mcp_bearer_token->view(), token);
  // The token was left revealed, and the label must move on to the new one by itself.
  EXPECT_EQ(card->token_label()->accessibleName().toStdString(), std::string(store->mcp_bearer_token->view()));
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Rotated MCP Bearer Token in the keyring");

  // The wizard: the preview masks the token, the copy holds it.
  QTest::mouseClick(card->reveal_button(), Qt::LeftButton);  // hidden again
  ClientWizardCard* wizard = view.wizard();
  wizard->select(oversight::McpClientTarget::ClaudeCode);
  // Taken after the rotation, so the checks below also prove that the wizard uses the new token.
  const std::string fresh(store->mcp_bearer_token->view());
  EXPECT_EQ(wizard->preview()->toPlainText().toStdString().find(fresh), std::string::npos);
  QTest::mouseClick(wizard->copy_button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            "claude mcp add --transport http quarrin http://127.0.0.1:18790/mcp --header \"Authorization: Bearer " +
                fresh + "\"");
  EXPECT_EQ(wizard->copy_button()->text(), "Copied!");
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Copied Claude Code (CLI) config to clipboard");
  wizard->select(oversight::McpClientTarget::CursorHttp);
  // The "Copied!" mark belongs to the client whose text was copied. Another choice shows the plain
  // caption, and going back shows the mark again until it runs out.
  EXPECT_EQ(wizard->copy_button()->text(), "Copy Config");
  wizard->select(oversight::McpClientTarget::ClaudeCode);
  EXPECT_EQ(wizard->copy_button()->text(), "Copied!");
  pump([&] { return wizard->copy_button()->text() == "Copy Config"; });

  // The link: made under the home, named by the stdio snippets from then on.
  const fs::path link = dir / "home" / ".local" / "bin" / "quarrin-mcp";
  EXPECT_EQ(card->link_button()->text().toStdString(), "Install " + link.string() + " Symlink");
  QTest::mouseClick(card->link_button(), Qt::LeftButton);
  // The link must point at the bridge named in the environment.
  EXPECT_EQ(fs::read_symlink(link), bridge);
  EXPECT_EQ(card->link_message()->text().toStdString(), "Linked " + link.string() + " -> " + bridge.string());
  wizard->select(oversight::McpClientTarget::CursorStdio);
  // Once the link exists, the snippet names the link's path and not the program's own.
  EXPECT_NE(wizard->preview()->toPlainText().toStdString().find("\"command\" : \"" + link.string() + "\""),
            std::string::npos);

  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("QUARRIN_MCP_BIN");
  // Removes the bridge, the temporary home and the link in it together.
  fs::remove_all(dir);
}

TEST_F(OversightViews, McpSettingsEmbeddedHasNoHeaderOrDone) {
  // Every call is refused and the store is never marked connected, so both pages are drawn without
  // any status from the daemon.
  transport->handler = [&](const RpcRequest& r) { return testing::refuse(r, TovanErrorCode::InternalError, "x"); };
  McpSettingsView sheet(*context, false, nullptr);
  // The second argument makes the page embedded: it then has no "Done", as it is not a window of
  // its own to close, but keeps the refresh button.
  McpSettingsView embedded(*context, true, nullptr);
  auto has_button = [](QWidget& w, const char* text) {
    for (auto* b : w.findChildren<QPushButton*>())
      if (b->text() == text) return true;
    return false;
  };
  EXPECT_TRUE(has_button(sheet, "Done"));
  EXPECT_FALSE(has_button(embedded, "Done"));
  EXPECT_TRUE(has_button(embedded, "Refresh Status"));
  EXPECT_FALSE(embedded.server_switch()->isEnabled());  // not connected
}

}  // namespace
}  // namespace quarrin::app
