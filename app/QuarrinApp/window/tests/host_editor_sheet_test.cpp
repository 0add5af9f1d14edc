// The host editor sheet offscreen, through the sheet coordinator: sections follow the protocol,
// the protocol guard, Return saves and Escape cancels, "Saving..." holds Save, and a loaded key
// is never drawn or named.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <fstream>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/menu_commands.hpp"
#include "quarrin/app/shell/session_ops.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/host_editor_sheet.hpp"
#include "quarrin/app/window/sheets.hpp"
#include "../src/host_editor_support.hpp"
#include "shell_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::pump_until;

// Answers the sheet's request for a file with the path given at construction, so the key test can
// press "Load PEM from File..." without a real file dialog to drive. The parent and the second
// argument are ignored, and the optional is filled each time, so this picker can't express a
// cancelled choice.
class FixedFile final : public host_editor_detail::FilePicker {
 public:
  explicit FixedFile(QString path) : path_(std::move(path)) {}
  std::optional<QString> pick_file(QWidget*, const QString&) override { return path_; }

 private:
  QString path_;
};

// The tests open the sheet by setting `ui.host_editor_target` or by a menu command, let the
// coordinator react, then find widgets by the text a user would see. What was saved is read from
// the scripted transport's recorded calls.
class HostEditorSheetTest : public testing::ShellContextTest {
 protected:
  HostEditorSheetTest() : ShellContextTest("host-editor-sheet") {}
  // Held by pointer because it can be built only once the window is up, and because TearDown must
  // destroy it before the base fixture's window and context, which it was built on.
  std::unique_ptr<SheetCoordinator> sheets;

  void SetUp() override {
    window.resize(1200, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    sheets = std::make_unique<SheetCoordinator>(context, &window);
    // Plays a daemon that accepts every host: create and update answer with the host they were
    // sent, passed through HostItem so the reply has the shape of a written host. A host with a
    // missing or null id gets "new-id". Other methods get an empty object.
    transport->handler = [](const RpcRequest& r) {
      if (r.method == "hosts.create" || r.method == "hosts.update") {
        JsonValue p = *r.params;
        if (!p.contains("id") || p["id"].is_null()) p["id"] = "new-id";
        return testing::ok_answer(r, write(read<HostItem>(p)));
      }
      return testing::ok_answer(r, JsonValue::object());
    };
  }
  void TearDown() override { sheets.reset(); }
  // Runs the event loop for 5 ms so queued updates reach the widgets. It suits steps with no
  // condition to poll; where there is one, the tests use pump_until.
  static void settle() { QTest::qWait(5); }
  // The sheet has no meta-object of its own: found by its name.
  HostEditorSheet* find_sheet() {
    // The name finds candidates and the dynamic_cast confirms the type. Null means no sheet is
    // open.
    for (auto* w : window.findChildren<QWidget*>(QStringLiteral("hostEditor")))
      if (auto* s = dynamic_cast<HostEditorSheet*>(w)) return s;
    return nullptr;
  }

  HostEditorSheet* open(HostEditorMode mode) {
    // Setting the target is what makes the coordinator show the sheet. The wait for did_populate()
    // keeps a late fill from racing with what a test types next. EXPECT is used because gtest's
    // ASSERT macros can't return from a function with a result, so callers assert on the pointer.
    ui.host_editor_target.set(std::move(mode));
    settle();
    auto* sheet = find_sheet();
    EXPECT_TRUE(sheet);
    if (sheet) {
      EXPECT_TRUE(pump_until(app, [&] { return sheet->model().did_populate(); }));
    }
    return sheet;
  }
  static QAbstractButton* button(QWidget* root, const QString& text) {
    // isVisibleTo skips a button with the same text in a section hidden for the current protocol,
    // so a hit also proves that the button is on offer.
    for (auto* b : root->findChildren<QAbstractButton*>())
      if (b->text() == text && b->isVisibleTo(root)) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  static QLineEdit* field(QWidget* root, const QString& caption) {
    // A field is reached through its caption's buddy. Visibility is not checked, which lets a test
    // look up a hidden field and then assert that it is hidden.
    for (auto* l : root->findChildren<QLabel*>())
      if (l->text() == caption && l->buddy()) return qobject_cast<QLineEdit*>(l->buddy());
    ADD_FAILURE() << "no field " << caption.toStdString();
    return nullptr;
  }
  static QGroupBox* section(QWidget* root, const QString& title_part) {
    // The match is partial and the first hit wins: "Network" would also match "Network Routing".
    for (auto* g : root->findChildren<QGroupBox*>())
      if (g->title().contains(title_part)) return g;
    return nullptr;
  }
  static QString title(QWidget* root) {
    // Takes the first label that begins with "New " or "Edit ", and gives an empty string when
    // there is none.
    auto labels = root->findChildren<QLabel*>();
    for (auto* l : labels)
      if (l->text().startsWith(QStringLiteral("New ")) || l->text().startsWith(QStringLiteral("Edit ")))
        return l->text();
    return {};
  }
};

TEST_F(HostEditorSheetTest, SectionsFollowTheProtocolAtOnce) {
  // Goes through the menu command instead of open(), so the command's own route to the sheet is
  // covered too.
  menu.perform(ShellCommand::NewHost);
  settle();
  auto* sheet = find_sheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(pump_until(app, [&] { return sheet->model().did_populate(); }));
  auto* dialog = qobject_cast<QDialog*>(sheet->parentWidget());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->size(), QSize(620, 690));
  EXPECT_EQ(title(sheet), "New SSH Host");
  EXPECT_TRUE(section(sheet, "Authentication")->isVisibleTo(sheet));
  EXPECT_EQ(field(sheet, "Port")->text(), "22");

  button(sheet, "Windows RDP")->click();
  EXPECT_EQ(title(sheet), "New Windows RDP Host");
  EXPECT_FALSE(section(sheet, "Authentication")->isVisibleTo(sheet));
  EXPECT_TRUE(section(sheet, "Network Routing")->isVisibleTo(sheet));
  // The port was left untouched at 22, so choosing RDP moves it to 3389.
  EXPECT_EQ(field(sheet, "Port")->text(), "3389");
  EXPECT_EQ(field(sheet, "Username")->text(), "Administrator");
  // The exact-text lookup is the real check here, since Save's caption changes with the protocol.
  EXPECT_EQ(button(sheet, "Save RDP Host")->text(), "Save RDP Host");
  // Pictures are taken only when the variable is set. The block ends on "Windows RDP" again, so
  // the checks after it start from the same protocol either way.
  if (const char* out = std::getenv("QUARRIN_SCREENSHOT_DIR")) {
    sheet->model().f.env = HostEnv::Prod;
    button(sheet, "SSH")->click();
    sheet->model().f.mcp_enabled = sheet->model().f.use_policy_override = true;
    // Values written straight into the model reach the widgets through refresh().
    sheet->refresh();
    QTest::qWait(50);
    // The whole scrolled body: every section of an SSH host.
    if (auto* body = sheet->findChild<QWidget*>(QStringLiteral("hostEditorBody")))
      body->grab().save(QString::fromUtf8(out) + QStringLiteral("/host-editor-ssh-body.png"));
    button(sheet, "Windows RDP")->click();
    QTest::qWait(50);
    if (auto* body = sheet->findChild<QWidget*>(QStringLiteral("hostEditorBody")))
      body->grab().save(QString::fromUtf8(out) + QStringLiteral("/host-editor-rdp-body.png"));
  }

  button(sheet, "Brisle Terminal")->click();
  EXPECT_EQ(title(sheet), "New Brisle Terminal Host");
  EXPECT_FALSE(section(sheet, "Network")->isVisibleTo(sheet));
  EXPECT_FALSE(field(sheet, "Hostname / IP")->isVisibleTo(sheet));
  EXPECT_TRUE(section(sheet, "AI MCP")->isVisibleTo(sheet));
}

TEST_F(HostEditorSheetTest, DependantsDisableTheProtocolPickerWithTheirReason) {
  HostItem target;
  target.id = "t";
  target.name = "bastion";
  target.hostname = "10.0.0.1";
  target.username = "ops";
  // Both copies start with the id "t" and get their own below. Each then jumps through "t", which
  // makes the 2 in the reason, and the one rule on "t" makes the 1.
  HostItem a = target, b = target;
  a.id = "a";
  b.id = "b";
  a.jump_host_id = b.jump_host_id = "t";
  PortForwardItem rule;
  rule.id = "r";
  rule.host_id = "t";
  store->hosts.set({target, a, b});
  store->port_forwards.set({rule});
  auto* sheet = open(HostEditorMode{HostEditorMode::Edit{target}});
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(button(sheet, "Windows RDP")->isEnabled());
  const QString reason =
      QStringLiteral("Cannot switch protocol while used as a Jump Host (2) and with 1 SSH port forward(s).");
  bool shown = false;
  // The reason may be part of a longer label, and it has to be visible, not just present.
  for (auto* l : sheet->findChildren<QLabel*>()) shown |= l->text().contains(reason) && l->isVisibleTo(sheet);
  EXPECT_TRUE(shown);
  // Only the dependants are taken away, with the sheet still open; the edited host itself stays in
  // the store.
  store->port_forwards.set({});
  store->hosts.set({target});
  settle();
  EXPECT_TRUE(button(sheet, "Windows RDP")->isEnabled()) << "the guard follows the store";
}

TEST_F(HostEditorSheetTest, ReturnSavesEscapeCancelsAndSavingHoldsSave) {
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  // The pointer is kept because the caption becomes "Saving..." later, when a lookup by "Save
  // Host" would fail.
  auto* save = button(sheet, "Save Host");
  EXPECT_FALSE(save->isEnabled()) << "no name yet";
  QTest::keyClicks(field(sheet, "Display Name"), "web");
  QTest::keyClicks(field(sheet, "Hostname / IP"), "10.0.0.7");
  EXPECT_TRUE(save->isEnabled());

  // Parks the next create call, so the saving state lasts until the test has looked at it.
  transport->hold_next("hosts.create");
  QTest::keyClick(field(sheet, "Hostname / IP"), Qt::Key_Return);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  settle();
  EXPECT_EQ(save->text(), "Saving...");
  EXPECT_FALSE(save->isEnabled());
  QTest::keyClick(field(sheet, "Display Name"), Qt::Key_Return);  // does nothing while saving
  transport->resume_gate->resume();
  ASSERT_TRUE(pump_until(app, [&] { return !ui.host_editor_target->has_value(); }));
  // One call after two Returns shows that the second was ignored while the first was under way.
  EXPECT_EQ(transport->calls_of("hosts.create").size(), 1u);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Added host web");

  auto* again = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(again);
  QTest::keyClick(field(again, "Display Name"), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(ui.host_editor_target->has_value());
  EXPECT_EQ(transport->calls_of("hosts.create").size(), 1u);
}

TEST_F(HostEditorSheetTest, ALoadedKeyIsNeverDrawnOrNamed) {
  char tmpl[] = "/tmp/qhsXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string key = dir + "/id";
  // The exit status is not looked at: if no key was made, the read below gives an empty string and
  // the test is skipped.
  std::system(("ssh-keygen -q -t ed25519 -N '' -C t -f " + key + " >/dev/null 2>&1").c_str());
  std::ifstream in(key);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  if (pem.empty()) GTEST_SKIP() << "ssh-keygen is missing";

  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  sheet->set_file_picker(std::make_unique<FixedFile>(QString::fromStdString(key)));
  // The load button belongs to this way of signing in, and button() finds only visible ones, so
  // the type is set and drawn first.
  sheet->model().f.auth_type = AuthType::KeyManaged;
  sheet->refresh();
  button(sheet, "Load PEM from File...")->click();
  EXPECT_EQ(sheet->model().f.managed_private_key_pem.view(), pem);
  auto* summary = sheet->findChild<QLabel*>(QStringLiteral("managedKeySummary"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->text().startsWith(QStringLiteral("ssh-ed25519  SHA256:"))) << summary->text().toStdString();

  // No line of the key body, nor its armour, in any text a widget shows or names.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    const auto end = pem.find('\n', at);
    std::string line = pem.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Each line is searched for by its first 24 characters, so a key line that is cut short on
    // screen is still caught: a 70-character line matches from its 24th character on. Lines of 8
    // characters or fewer are left out, as they could match unrelated text.
    if (line.size() > 8) lines.push_back(line.substr(0, 24));
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  auto holds_key = [&](const QString& text) {
    const std::string t = text.toStdString();
    for (const auto& l : lines)
      if (t.find(l) != std::string::npos) return true;
    return t.find("PRIVATE KEY") != std::string::npos;
  };
  for (QWidget* w : sheet->findChildren<QWidget*>()) {
    QString texts = w->accessibleName() + w->accessibleDescription() + w->toolTip();
    if (auto* l = qobject_cast<QLabel*>(w)) texts += l->text();
    // text() returns the real content even when the field masks it, so a key behind dots would
    // fail here as well.
    if (auto* e = qobject_cast<QLineEdit*>(w)) texts += e->text();
    // A widget's accessible interface can give other text than its own properties, so both are
    // searched. The query may return null.
    if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w))
      texts += a->text(QAccessible::Name) + a->text(QAccessible::Value) + a->text(QAccessible::Description);
    EXPECT_FALSE(holds_key(texts)) << w->metaObject()->className() << " " << w->objectName().toStdString();
  }
  const QImage shot = sheet->grab().toImage();
  EXPECT_FALSE(shot.isNull());
  if (const char* out = std::getenv("QUARRIN_SCREENSHOT_DIR"))
    shot.save(QString::fromUtf8(out) + QStringLiteral("/host-editor-managed-key.png"));

  button(sheet, "Clear")->click();
  EXPECT_TRUE(sheet->model().f.managed_private_key_pem.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarrin::app
