// The theme drawer offscreen in its drawer host, over the application's kind of theme store and a
// scripted daemon: Escape waits while an input-method composition is in progress or a sheet is up,
// and a host save the daemon refuses says so and keeps the session's own theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "quarrin/app/settings/user_defaults.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/window/overlays.hpp"
#include "quarrin/app/window/theme_access.hpp"
#include "shell_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

// Drives a real drawer through `ui` state and synthetic events. Each test gets a fresh theme store
// in its own temporary folder, an active window and a drawer host. Tests find the drawer's widgets
// by accessible name or visible text and poll for them, since they need not exist as soon as the
// flag is set.
class ThemeDrawerViewTest : public testing::ShellContextTest {
 protected:
  ThemeDrawerViewTest() : ShellContextTest("theme-drawer-view") {}

  // Declared before the store, so the folder outlives the store whose file lies in it.
  QTemporaryDir dir;
  std::unique_ptr<TerminalThemeStore> themes;
  std::unique_ptr<DrawerHost> host;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    themes = std::make_unique<TerminalThemeStore>(TerminalThemeStore::Options{
        std::filesystem::path(dir.filePath(QStringLiteral("terminal_themes.json")).toStdString()),
        std::make_shared<InMemoryUserDefaults>(),
        {}});
    // A raw pointer: `themes` stays the owner, so the pointer must be cleared before the store
    // goes.
    set_shared_theme_store(themes.get());
    window.resize(1200, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    host = std::make_unique<DrawerHost>(DrawerHost::Kind::Themes, context, &window);
    // Flush with the right edge at full height: 876 + 324 = 1200.
    host->setGeometry(876, 0, 324, 800);
  }
  // Undoes SetUp in reverse, so neither the drawer nor the shared pointer outlives the store. It
  // also runs when an assertion in SetUp fails; resetting a null `host` or `themes` does nothing.
  void TearDown() override {
    host.reset();
    set_shared_theme_store(nullptr);
    themes.reset();
  }

  // Returns null after five seconds without a visible search field. ASSERT cannot be used in a
  // function that returns a value, so callers check the result.
  QLineEdit* open_drawer() {
    ui.set_theme_drawer_presented(true);
    QLineEdit* search = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          for (auto* e : host->findChildren<QLineEdit*>())
            if (e->isVisible() && e->accessibleName() == QStringLiteral("Search themes...")) search = e;
          return search != nullptr;
        },
        5000));
    return search;
  }
  // Matches by prefix and skips hidden buttons; null means not there yet, which lets callers poll
  // with it.
  QPushButton* button(const QString& text) {
    for (auto* b : host->findChildren<QPushButton*>())
      if (b->isVisible() && b->text().startsWith(text)) return b;  // "This Session  •" with a choice of its own
    return nullptr;
  }
  static void preedit(QWidget* target, const QString& text) {
    QInputMethodEvent e(text, {});
    QApplication::sendEvent(target, &e);
  }
  // The event's preedit text is empty, so one event both ends the composition and inserts the
  // text.
  static void commit(QWidget* target, const QString& text) {
    QInputMethodEvent e;
    e.setCommitString(text);
    QApplication::sendEvent(target, &e);
  }
};

TEST_F(ThemeDrawerViewTest, EscapeWaitsForACompositionAndForASheet) {
  QLineEdit* search = open_drawer();
  ASSERT_NE(search, nullptr);
  search->setFocus();

  // A composition in progress: Escape is the input method's (it cancels the composition).
  preedit(search, QStringLiteral("zhu"));
  // The key goes straight to the field with no input method to consume it, so the application's
  // own handling has to leave the drawer open.
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_TRUE(*ui.is_theme_drawer_presented) << "Escape closed the drawer during a composition";
  commit(search, QStringLiteral("主"));
  EXPECT_EQ(search->text(), QStringLiteral("主"));

  // With modifiers, nothing.
  QTest::keyClick(search, Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_TRUE(*ui.is_theme_drawer_presented);

  // A sheet up: its Escape, not the drawer's.
  QDialog sheet(&window);
  sheet.setWindowModality(Qt::WindowModal);
  sheet.open();
  // open() returns at once, so wait until the sheet really is the modal widget before sending the
  // key.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == &sheet; }, 5000));
  // Sent to the field behind the sheet, not to the sheet itself.
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_TRUE(*ui.is_theme_drawer_presented) << "Escape closed the drawer behind a sheet";
  sheet.reject();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // Composition over, nothing on top: Escape closes.
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_FALSE(*ui.is_theme_drawer_presented);
}

TEST_F(ThemeDrawerViewTest, ARefusedHostSaveSaysWhyAndKeepsTheSessionsTheme) {
  HostItem h;
  h.id = "h1";
  h.name = "box";
  h.hostname = "box.lab.example";
  h.username = "ops";
  store->hosts.set({h});
  // The ids form a chain: the active tab holds session 1, which belongs to host "h1".
  store->sessions.set({{1, testing::session(1, "u1", "h1", SessionState::Connected)}});
  const TerminalTab tab = TerminalTab::single("box", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);
  // Only "hosts." methods are refused; other requests succeed with an empty object, so they add no
  // failure of their own.
  transport->handler = [](const RpcRequest& r) {
    if (r.method.starts_with("hosts."))
      return testing::refuse(r, TovanErrorCode::InternalError, "the host store is read-only");
    return testing::ok_answer(r, JsonValue::object());
  };
  themes->set_session_theme("dracula", 1);

  ASSERT_NE(open_drawer(), nullptr);
  QPushButton* session_scope = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (session_scope = button(QStringLiteral("This Session"))) != nullptr; }, 5000));
  session_scope->click();
  QPushButton* save = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (save = button(QStringLiteral("Save to Host"))) != nullptr; }, 5000));
  save->click();
  // The predicate runs Qt's events too while waiting; value_or covers the time before a toast
  // exists.
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return ui.toast_presenter().toast_message->value_or("").starts_with("Failed to save host theme: ");
  }));
  const std::string toast = ui.toast_presenter().toast_message->value_or("");
  EXPECT_NE(toast.find("the host store is read-only"), std::string::npos) << toast;
  EXPECT_FALSE(transport->calls.empty());
  // Checks the stored override first, then the theme that session 1 resolves to.
  EXPECT_EQ(themes->session_theme_overrides()->at(1), "dracula") << "the session's own choice was cleared";
  EXPECT_EQ(themes->resolved_theme(1, nullptr, false).id, "dracula");
  // The button is back for another try.
  ASSERT_TRUE(QTest::qWaitFor([&] { return button(QStringLiteral("Save to Host")) != nullptr; }, 5000));
  // Looked up again rather than through `save`, as the drawer may have rebuilt its buttons.
  EXPECT_TRUE(button(QStringLiteral("Save to Host"))->isEnabled());
}

}  // namespace
}  // namespace quarrin::app
