// The theme drawer and the custom theme editor offscreen, over the application's kind of theme
// store and a scripted daemon: Escape waits while an input-method composition is in progress or a
// sheet is up; a host save the daemon refuses says so and keeps the session's own theme; the
// editor's suggested name, its hex cells (six digits recolour live, a bad text shows amber and is
// reverted on commit) and the swatch popover (Apply only for a colour, Paste from the clipboard).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/window/application/drawer_host.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

class ThemeDrawerViewTest : public testing::ViewContextTest {
 protected:
  ThemeDrawerViewTest() : ViewContextTest("theme-drawer-view") {}

  QTemporaryDir dir;
  std::unique_ptr<TerminalThemeStore> themes;
  std::unique_ptr<DrawerHost> host;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    themes = std::make_unique<TerminalThemeStore>(TerminalThemeStore::Options{
        std::filesystem::path(dir.filePath(QStringLiteral("terminal_themes.json")).toStdString()),
        std::make_shared<InMemorySettings>(),
        {}});
    set_shared_theme_store(themes.get());
    window.resize(1200, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    host = std::make_unique<DrawerHost>(DrawerHost::Kind::Themes, context, &window);
    host->setGeometry(876, 0, 324, 800);
  }
  void TearDown() override {
    host.reset();
    set_shared_theme_store(nullptr);
    themes.reset();
  }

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
  QPushButton* button(const QString& text) {
    for (auto* b : host->findChildren<QPushButton*>())
      if (b->isVisible() && b->text().startsWith(text)) return b;  // "This Session  •" with a choice of its own
    return nullptr;
  }
  static void preedit(QWidget* target, const QString& text) {
    QInputMethodEvent e(text, {});
    QApplication::sendEvent(target, &e);
  }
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == &sheet; }, 5000));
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
  store->sessions.set({{1, testing::session(1, "u1", "h1", SessionState::Connected)}});
  const TerminalTab tab = TerminalTab::single("box", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);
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
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return ui.toast_presenter().toast_message->value_or("").starts_with("Failed to save host theme: ");
  }));
  const std::string toast = ui.toast_presenter().toast_message->value_or("");
  EXPECT_NE(toast.find("the host store is read-only"), std::string::npos) << toast;
  EXPECT_FALSE(transport->calls.empty());
  EXPECT_EQ(themes->session_theme_overrides()->at(1), "dracula") << "the session's own choice was cleared";
  EXPECT_EQ(themes->resolved_theme(1, nullptr, false).id, "dracula");
  // The button is back for another try.
  ASSERT_TRUE(QTest::qWaitFor([&] { return button(QStringLiteral("Save to Host")) != nullptr; }, 5000));
  EXPECT_TRUE(button(QStringLiteral("Save to Host"))->isEnabled());
}


TEST_F(ThemeDrawerViewTest, EditorHexCellsAndTheSwatchPopover) {
  themes->set_global_theme("nord");
  SheetCoordinator sheets(context, &window);
  ui.custom_theme_editor_target.set(CustomThemeEditorTarget{CustomThemeEditorTarget::Create{themes->theme("nord")}});
  auto field = [&](QWidget* root, const QString& name) -> QLineEdit* {
    for (auto* e : root->findChildren<QLineEdit*>())
      if (e->isVisible() && e->accessibleName() == name) return e;
    return nullptr;
  };
  QLineEdit* name = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (name = field(&window, QStringLiteral("Name"))) != nullptr; }, 5000));
  EXPECT_EQ(name->text(), QStringLiteral("Nord Custom"));
  QWidget* editor = name->window();
  auto previewed = [&]() -> std::string {
    clock->advance(std::chrono::milliseconds(40));
    clock->run_due();
    return *themes->preview() ? (*themes->preview())->theme.background_hex : std::string("none");
  };

  // Six digits recolour at once; three (a valid short form) and two wait; a bad text is amber
  // while focused and put back when the focus leaves (Return is the sheet's: Save & Apply).
  QLineEdit* background = field(editor, QStringLiteral("Background"));
  ASSERT_NE(background, nullptr);
  background->setFocus();
  background->selectAll();
  QTest::keyClicks(background, QStringLiteral("#12"));
  EXPECT_TRUE(background->property("invalid").toBool());
  QTest::keyClicks(background, QStringLiteral("3"));
  EXPECT_NE(previewed(), "#112233") << "a three-digit text applied while typing";
  QTest::keyClicks(background, QStringLiteral("456"));
  EXPECT_FALSE(background->property("invalid").toBool());
  EXPECT_EQ(previewed(), "#123456");
  background->selectAll();
  QTest::keyClicks(background, QStringLiteral("#zz"));
  EXPECT_TRUE(background->property("invalid").toBool());
  name->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !background->hasFocus(); }, 5000));
  EXPECT_EQ(background->text().toUpper(), QStringLiteral("#123456"));
  EXPECT_FALSE(background->property("invalid").toBool());
  EXPECT_EQ(previewed(), "#123456") << "the bad text reached the preview";

  // The popover of ANSI 1: Apply only for a colour; Paste takes a colour from the clipboard.
  QPushButton* red = nullptr;
  for (auto* b : editor->findChildren<QPushButton*>())
    if (b->accessibleName() == QStringLiteral("ANSI 1 Red")) red = b;
  ASSERT_NE(red, nullptr);
  red->click();
  QFrame* pop = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (auto* w : QApplication::topLevelWidgets())
          if (w->isVisible() && w->objectName() == QStringLiteral("hexPopover")) pop = static_cast<QFrame*>(w);
        return pop != nullptr;
      },
      5000));
  QLineEdit* hex = pop->findChild<QLineEdit*>();
  QPushButton* apply = nullptr;
  QPushButton* paste = nullptr;
  for (auto* b : pop->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Apply")) apply = b;
    if (b->text() == QStringLiteral("Paste Hex")) paste = b;
  }
  ASSERT_TRUE(hex && apply && paste);
  hex->selectAll();
  QTest::keyClicks(hex, QStringLiteral("#12x"));
  EXPECT_FALSE(apply->isEnabled());
  QApplication::clipboard()->setText(QStringLiteral("  00ff7f "));
  paste->click();
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(hex->text(), QStringLiteral("#00FF7F"));
  previewed();
  ASSERT_TRUE(*themes->preview());
  ASSERT_GE((*themes->preview())->theme.ansi_palette_hex.size(), 2u);
  EXPECT_EQ((*themes->preview())->theme.ansi_palette_hex[1], "#00FF7F");
  QApplication::clipboard()->setText(QStringLiteral("not a colour"));
  paste->click();
  EXPECT_EQ(hex->text(), QStringLiteral("#00FF7F")) << "a pasted text that is no colour was taken";
  apply->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !pop->isVisible(); }, 5000));
}

}  // namespace
}  // namespace quarrin::app
