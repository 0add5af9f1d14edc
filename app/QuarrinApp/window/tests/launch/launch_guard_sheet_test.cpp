// The Launch Guard sheet offscreen, presented by the sheet coordinator over a real launch
// coordinator and a scripted daemon: a close by the window manager refuses the shown request,
// text from the request with markup in it is shown as written, and the approval carries the
// trust box's value.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QtTest/QTest>

#include "quarrin/app/launch_input/launch_file_parser.hpp"
#include "quarrin/app/launch/launch_policy.hpp"
#include "quarrin/app/launch_input/launch_wire.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/window/launch/launch_guard_sheet.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;

// Builds a request through the wire decoder, so its fields are filled and checked by that code
// instead of by hand. The other arguments are fixed, which leaves the JSON as the only difference
// between the requests made here.
ExternalLaunchRequest line(std::string_view json) {
  return decode_and_validate_wire_request(json, false, false, 7, "bash");
}

// Tests put a request in the real coordinator's queue, act on the sheet that comes up, and read
// the outcome from the queue, the toast, the policy and the transport's calls. The settings live
// in memory, so no trusted entry outlasts a test.
class LaunchGuardSheetTest : public testing::ViewContextTest {
 protected:
  LaunchGuardSheetTest() : ViewContextTest("launch-guard-sheet") {}

  // Must stay declared before the policy, whose initialiser uses it: members are initialised in
  // order of declaration.
  std::shared_ptr<InMemorySettings> defaults = std::make_shared<InMemorySettings>();
  std::shared_ptr<ExternalLaunchPolicyStore> policy = std::make_shared<ExternalLaunchPolicyStore>(defaults);
  std::unique_ptr<ExternalLaunchCoordinator> launches;
  std::unique_ptr<SheetCoordinator> sheets;

  void SetUp() override {
    store->connection_status.set(CoreConnectionStatus::connected());
    // An approval ends in sessions.open_ephemeral, so that method gets a real answer, a connected
    // session 101. Other calls get an empty object.
    transport->handler = [](const RpcRequest& r) {
      if (r.method == "sessions.open_ephemeral")
        return ok_answer(r, write(testing::session(101, "d", "h1", SessionState::Connected)));
      return ok_answer(r, JsonValue::object());
    };
    window.resize(1200, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The socket path need not exist, because the tests hand their requests straight to
    // enqueue_for_approval.
    launches = std::make_unique<ExternalLaunchCoordinator>(app.main_executor(), app.background(), policy,
                                                           "/nonexistent/launch.sock");
    launches->set_store(store.get());
    launches->set_ui_state(&ui);
    launches->mark_bootstrapped();
    sheets = std::make_unique<SheetCoordinator>(context, &window);
    sheets->attach_launch_guard(*launches);
  }
  void TearDown() override {
    // The sheet coordinator was attached to `*launches`, so it has to go first.
    sheets.reset();
    launches.reset();
  }

  LaunchGuardSheet* sheet() {
    LaunchGuardSheet* found = nullptr;
    // Waits up to 5 seconds for a sheet that is visible. The visibility test matters after an
    // answer, when the old sheet can still be a child of the window until it is deleted. On a
    // timeout a failure is recorded and null is returned.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          for (auto* w : window.findChildren<QDialog*>())
            if (auto* s = dynamic_cast<LaunchGuardSheet*>(w); s && s->isVisible()) found = s;
          return found != nullptr;
        },
        5000));
    return found;
  }
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
};

// With QUARRIN_SHOTS set to a folder, the sheet is saved there as a picture to look at.
void shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("QUARRIN_SHOTS");
  // Without the variable, or without a widget, this does nothing.
  if (dir.isEmpty() || !w) return;
  QApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// A connection file's settings that are not applied are listed on the sheet, in either language.
TEST_F(LaunchGuardSheetTest, SettingsAFileAsksForAndDoesNotGetAreListedAsIgnored) {
  char folder[] = "/tmp/quarrin-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // A destructor does the clean-up, so the folder is removed even when an ASSERT leaves the test
  // early.
  struct Remove {
    const char* path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};
  const std::filesystem::path file = std::filesystem::path(folder) / "Office.rdp";
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // it is parsed. Three settings follow the address, and two notes are expected from them.
  std::ofstream(file) << "full address:s:srv1.lab.example\r\ndrivestoredirect:s:*\r\n"
                         "remoteapplicationprogram:s:||calc\r\nremoteapplicationmode:i:0\r\n";
  for (const UiLanguage language : {UiLanguage::English, UiLanguage::SimplifiedChinese}) {
    SCOPED_TRACE(language == UiLanguage::English ? "English" : "Chinese");
    // Set before parsing as well as before showing, so the request's notes and the sheet's heading
    // are both made in the same language.
    LanguageStore::shared().set_language(language);
    auto request = ExternalLaunchParser::parse_file(file, false, false);
    ASSERT_EQ(request.ignored_settings.size(), 2u);
    ASSERT_TRUE(launches->enqueue_for_approval(request));
    LaunchGuardSheet* shown = sheet();
    ASSERT_NE(shown, nullptr);
    QStringList texts;
    for (QLabel* label : shown->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(language == UiLanguage::English ? QStringLiteral("Ignored Settings")
                                                               : QStringLiteral("已忽略的设置")))
        << texts.join(QLatin1Char('|')).toStdString();
    // The list is searched for whole strings, so each note needs a label holding exactly its text.
    for (const auto& note : request.ignored_settings) EXPECT_TRUE(texts.contains(QString::fromStdString(note))) << note;
    shot(shown, language == UiLanguage::English ? "launch-guard-ignored-en" : "launch-guard-ignored-zh");
    QPointer<LaunchGuardSheet> closing(shown);
    QTest::keyClick(shown, Qt::Key_Escape);
    // Waits for the sheet's deletion too, not just for the empty queue. Otherwise sheet() in the
    // next round could pick up the English one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return launches->pending_approval_queue->empty() && closing.isNull(); }, 5000));
  }
  // The language store is shared by the whole process, so later tests would see Chinese without
  // this.
  LanguageStore::shared().set_language(UiLanguage::English);
}

TEST_F(LaunchGuardSheetTest, AWindowManagerCloseRefusesTheShownRequestOnly) {
  auto first = line(R"({"ssh":{"hostname":"db1.lab.example","private_key_path":"/k"}})");
  auto second = line(R"({"ssh":{"hostname":"db2.lab.example","private_key_path":"/k"}})");
  ASSERT_TRUE(launches->enqueue_for_approval(first));
  ASSERT_TRUE(launches->enqueue_for_approval(second));
  LaunchGuardSheet* shown = sheet();
  ASSERT_NE(shown, nullptr);
  QPointer<LaunchGuardSheet> closed(shown);
  // What the title bar's close button sends.
  shown->close();
  // The queue goes from 2 to 1: a close answers the request on show and leaves the one behind it
  // waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return launches->pending_approval_queue->size() == 1; }, 5000));
  EXPECT_EQ(launches->current_request()->id, second.id);
  // The request named no port, and the text shows 22, the SSH default.
  EXPECT_EQ(toast(), "Blocked SSH launch (db1.lab.example:22)");
  // The next request gets a sheet of its own, which stays up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 5000));
  LaunchGuardSheet* next = sheet();
  ASSERT_NE(next, nullptr);
  // Gives a close that wrongly carried over to the next sheet the time to show itself.
  QTest::qWait(50);
  EXPECT_TRUE(next->isVisible());
  EXPECT_TRUE(transport->calls_of("sessions.open_ephemeral").empty()) << "a refusal opened something";
}

TEST_F(LaunchGuardSheetTest, MarkupFromTheRequestIsShownAsWrittenAndTheTrustBoxTravelsWithTheApproval) {
  auto request = line(R"({"ssh":{"hostname":"db1.lab.example","private_key_path":"/k"}})");
  const std::string summary = R"(<b>bold</b> <a href="https://evil.example">click</a>)";
  const std::string reason = "<i>slanted</i><img src=x>";
  // Markup is put in after decoding, so it reaches the sheet exactly as written here, whatever the
  // decoder does with such text.
  request.raw_summary = summary;
  request.risk_reasons.push_back(reason);
  ASSERT_TRUE(launches->enqueue_for_approval(request));
  LaunchGuardSheet* shown = sheet();
  ASSERT_NE(shown, nullptr);

  // Every label holding markup shows it as text, and the request's texts are all on the sheet.
  QStringList texts;
  for (QLabel* label : shown->findChildren<QLabel*>()) {
    if (label->text().contains(QLatin1Char('<'))) {
      // A QLabel left on its default format guesses, and would render text like this as rich text.
      // The format must therefore be set to plain, which is checked for each label that holds a
      // "<".
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
      EXPECT_FALSE(label->openExternalLinks());
    }
    texts << label->text();
  }
  // The painted line has no meta-object of its own.
  for (QWidget* w : shown->findChildren<QWidget*>())
    if (auto* label = dynamic_cast<ElidedLabel*>(w)) texts << label->text();
  for (QPlainTextEdit* edit : shown->findChildren<QPlainTextEdit*>()) texts << edit->toPlainText();
  // The reason must be a whole text of its own, while the summary below may be part of a longer
  // one.
  EXPECT_TRUE(texts.contains(QString::fromStdString(reason))) << texts.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
    return t.contains(QString::fromStdString(summary));
  })) << texts.join(QLatin1Char('|')).toStdString();

  // Ticked, then approved from the keyboard: the host becomes a trusted entry.
  auto* trust = shown->findChild<QCheckBox*>(QStringLiteral("launch-guard-trust"));
  ASSERT_NE(trust, nullptr);
  trust->setChecked(true);
  QTest::keyClick(shown, Qt::Key_Return);
  // Plain Return must not approve, so the request still waits after 20 ms. Only Return with Ctrl
  // and Shift held answers it.
  QTest::qWait(20);
  EXPECT_EQ(launches->pending_approval_queue->size(), 1u) << "plain Return answered";
  QTest::keyClick(shown, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return launches->pending_approval_queue->empty(); }, 5000));
  // The trusted entry is the bare hostname, without the port.
  EXPECT_EQ(policy->settings().trusted_domains, std::vector<std::string>{"db1.lab.example"});
  // The queue empties before the launch is necessarily sent, so the call is waited for.
  ASSERT_TRUE(testing::pump_until(app, [&] { return !transport->calls_of("sessions.open_ephemeral").empty(); }));
}

}  // namespace
}  // namespace quarrin::app
