// The command bars' widgets offscreen over a scripted daemon: the compose editor's keys (Return
// a new line, Ctrl+Return a send that asks first when a production host is a target), host names
// and the command shown as typed in the guard strip and the alert; and the workspace placing the
// bars under the tabs, quick commands first, neither on a tab of RDP sessions only, each made anew
// when it comes back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>

#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/broadcast/compose_bar.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"
#include "quarrin/app/window/application/workspace_view.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::pump_until;
using J = JsonValue;

SessionInfo live(std::uint32_t id, std::string name, HostEnv env = HostEnv::Dev,
                 HostProtocol protocol = HostProtocol::Ssh) {
  SessionInfo s = testing::session(id, "u" + std::to_string(id), "h" + std::to_string(id));
  s.host_name = std::move(name);
  s.host_env = env;
  s.protocol = protocol;
  return s;
}

class BarViews : public testing::ViewContextTest {
 protected:
  BarViews() : ViewContextTest("bar-views") {}
  void SetUp() override {
    transport->handler = [](const RpcRequest& r) {
      if (r.method == "sessions.broadcast") return testing::ok_answer(r, J::object());
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected " + r.method);
    };
    window.resize(1100, 700);
    window.show();
  }
  void TearDown() override { store->guard().close(); }
  void open(std::vector<SessionInfo> sessions) {
    std::map<std::uint32_t, SessionInfo> table;
    std::vector<TerminalTab> tabs;
    for (auto& s : sessions) {
      tabs.push_back(TerminalTab::single(s.host_name, s.session_id, std::nullopt));
      table[s.session_id] = std::move(s);
    }
    store->sessions.set(std::move(table));
    store->tabs.set(std::move(tabs));
    store->active_tab_id.set(store->tabs->front().id);
  }
  QDialog* alert() const {
    for (auto* d : window.findChildren<QDialog*>(QStringLiteral("prodBroadcastAlert")))
      if (d->isVisible()) return d;
    return nullptr;
  }
  static QStringList plain_texts(QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>())
      if (l->textFormat() == Qt::PlainText && l->isVisible()) out << l->text();
    return out;
  }
};

TEST_F(BarViews, ReturnIsANewLineCtrlReturnSendsAskingFirstForProduction) {
  open({live(2, "<b>db</b>-prod", HostEnv::Prod), live(3, "web")});
  auto* bar = new ComposeBarView(context, &window);
  bar->resize(1000, 160);
  bar->show();
  auto* editor = bar->findChild<QPlainTextEdit*>(QStringLiteral("broadcastEditor"));
  ASSERT_TRUE(editor);
  QTest::keyClicks(editor, "echo a");
  QTest::keyClick(editor, Qt::Key_Return);
  QTest::keyClicks(editor, "echo b");
  EXPECT_EQ(editor->toPlainText(), "echo a\necho b") << "Return starts a new line";
  EXPECT_FALSE(alert());
  QApplication::processEvents();
  // The guard names the production host as typed.
  const QString guard = "PROD BROADCAST GUARD (1): <b>db</b>-prod \u2014 confirmation required before sending.";
  bool guarded = false;
  for (auto* w : bar->findChildren<QWidget*>())
    if (auto* l = dynamic_cast<ElidedLabel*>(w)) guarded |= l->text() == guard;
  EXPECT_TRUE(guarded);

  // Ctrl+Return: the question first, naming the host and showing the command as typed.
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  QDialog* asked = alert();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->windowTitle(), "Broadcast to 1 PROD Host(s)?");
  EXPECT_TRUE(asked->isModal());
  const QStringList said = plain_texts(asked);
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const QString& t) {
    return t.contains("<b>db</b>-prod") && t.contains("echo a\necho b");
  })) << said.join(" | ").toStdString();
  EXPECT_TRUE(transport->calls_of("sessions.broadcast").empty()) << "nothing before the answer";
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  // Return in the alert is its default: Cancel, never the send.
  QTest::keyClick(asked, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_FALSE(alert());
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  EXPECT_TRUE(transport->calls_of("sessions.broadcast").empty());
  EXPECT_EQ(editor->toPlainText(), "echo a\necho b") << "Cancel keeps the command";

  // Asked again and confirmed: one request with the command exactly as typed.
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(alert());
  for (auto* b : alert()->findChildren<QPushButton*>())
    if (b->text() == "Broadcast to PROD") b->click();
  ASSERT_TRUE(pump_until(app, [&] { return !transport->calls_of("sessions.broadcast").empty(); }));
  const auto call = transport->calls_of("sessions.broadcast").front();
  EXPECT_EQ((*call.params)["session_ids"], (J{2, 3}));
  EXPECT_EQ((*call.params)["command"], "echo a\necho b");
  ASSERT_TRUE(pump_until(app, [&] { return editor->toPlainText().isEmpty(); }));
}

// A factory of contents that show nothing.
class BlankContent final : public TabContent {
 public:
  using TabContent::TabContent;
  void update_tab(const TerminalTab&) override {}
  void set_tab_visible(bool) override {}
  std::optional<std::uint32_t> focus_session() const override { return std::nullopt; }
};

TEST_F(BarViews, TheWorkspacePlacesBothBarsButNotOnAnRdpOnlyTab) {
  open({live(3, "web"), live(8, "desktop", HostEnv::Dev, HostProtocol::Rdp)});
  auto* workspace = new WorkspaceDetailView(
      context,
      [](ViewContext&, const TerminalTab&, QWidget* parent) -> TabContent* { return new BlankContent(parent); },
      nullptr, &window);
  workspace->resize(1100, 700);
  workspace->show();
  ui.is_quick_commands_bar_visible.set(true);
  ui.set_compose_bar_presented(true);
  QApplication::processEvents();
  // (by name: the bars have no meta-object of their own for findChildren to tell them apart)
  auto shown = [&]() -> std::pair<QWidget*, QWidget*> {
    QApplication::processEvents();
    auto quick = workspace->findChildren<QWidget*>(QStringLiteral("quickCommandsBar"));
    auto compose = workspace->findChildren<QWidget*>(QStringLiteral("composeBar"));
    EXPECT_LE(quick.size(), 1);
    EXPECT_LE(compose.size(), 1);
    return {quick.empty() ? nullptr : quick.front(), compose.empty() ? nullptr : compose.front()};
  };
  auto [quick, compose] = shown();
  ASSERT_TRUE(quick && compose);
  ASSERT_TRUE(pump_until(app, [&] {
    QApplication::processEvents();
    return quick->isVisible() && compose->isVisible() && quick->geometry().bottom() < compose->geometry().top();
  })) << "quick commands first";
  const QPointer<QWidget> first = compose;

  // The tab of the RDP session (recorded as such, its id an ordinary one): neither bar.
  store->active_tab_id.set(store->tabs->back().id);
  ASSERT_TRUE(pump_until(app, [&] { return shown() == std::pair<QWidget*, QWidget*>{}; }));
  EXPECT_FALSE(first) << "the bar is gone, not hidden";
  EXPECT_TRUE(*ui.is_compose_bar_presented) << "the flags stay for the next terminal tab";

  // Back on the terminal tab: both, made anew.
  store->active_tab_id.set(store->tabs->front().id);
  ASSERT_TRUE(pump_until(app, [&] { return shown().first && shown().second; }));

  // Closed by its flag.
  ui.set_compose_bar_presented(false);
  ASSERT_TRUE(pump_until(app, [&] { return !shown().second; }));
  EXPECT_TRUE(shown().first);
}

}  // namespace
}  // namespace quarrin::app
