// The host editor sheet offscreen, through the sheet coordinator: sections follow the protocol,
// the protocol guard, Return saves and Escape cancels, "Saving..." holds Save, and a loaded key
// is never drawn or named.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <fstream>

#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/host_editor/host_editor_sheet.hpp"
#include "quarrin/app/window/support/wheel_guard.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "host_editor/host_editor_support.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::pump_until;

// Answers file and folder requests with one path fixed at construction, so a click on a load or
// browse button returns at once with no dialog open. An empty path plays the cancelled folder
// choice: pick_folder then gives nullopt, while pick_file hands back whatever path it holds.
class FixedFile final : public host_editor_detail::FilePicker {
 public:
  explicit FixedFile(QString path) : path_(std::move(path)) {}
  std::optional<QString> pick_file(QWidget*, const QString&) override { return path_; }
  std::optional<QString> pick_folder(QWidget*, const QString&, const QString& start) override {
    // Recorded before the cancel check, so a cancelled pick still leaves its starting folder for
    // the test to inspect.
    folder_starts.push_back(start);
    if (path_.isEmpty()) return std::nullopt;
    return path_;
  }
  // One entry per pick_folder call, in call order; its size also tells how often the panel was
  // asked for.
  std::vector<QString> folder_starts;

 private:
  QString path_;
};

// Drives the real sheet through the coordinator: a test sets the editor target or runs the menu
// command, looks widgets up by the text a user reads, and then checks the widgets, the sheet's
// model, the store and the calls the transport recorded.
class HostEditorSheetTest : public testing::ViewContextTest {
 protected:
  HostEditorSheetTest() : ViewContextTest("host-editor-sheet") {}
  // Built in SetUp on the exposed window, and reset in TearDown so that it is gone before the
  // fixture's destructor takes down the window and context it was given.
  std::unique_ptr<SheetCoordinator> sheets;

  void SetUp() override {
    window.resize(1200, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    sheets = std::make_unique<SheetCoordinator>(context, &window);
    // Plays the daemon. A create or update is answered with the host that was sent, passed through
    // HostItem and back, so the caller gets a complete record as it would after a real save.
    transport->handler = [](const RpcRequest& r) {
      if (r.method == "hosts.create" || r.method == "hosts.update") {
        JsonValue p = *r.params;
        // A new host arrives with no id or a null one and gets "new-id"; an update keeps the id it
        // came with. p is a copy, so the recorded request is not altered.
        if (!p.contains("id") || p["id"].is_null()) p["id"] = "new-id";
        return testing::ok_answer(r, write(read<HostItem>(p)));
      }
      // As the daemon answers until the peer stack lands: the store keeps the status it has.
      if (r.method == "brisle.p2p_status")
        return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::InternalError,
                                                          "RPC method 'brisle.p2p_status' is not available"));
      // Any other method succeeds with an empty object, so side requests of the sheet do not fail
      // a test that is not about them.
      return testing::ok_answer(r, JsonValue::object());
    };
  }
  void TearDown() override { sheets.reset(); }
  // Runs the event loop for about 5 ms so that posted work gets its turn. It waits for no
  // condition; where a result needs a request or several turns, the tests use pump_until instead.
  static void settle() { QTest::qWait(5); }
  // The sheet has no meta-object of its own: found by its name.
  HostEditorSheet* find_sheet() {
    for (auto* w : window.findChildren<QWidget*>(QStringLiteral("hostEditor")))
      if (auto* s = dynamic_cast<HostEditorSheet*>(w)) return s;
    return nullptr;
  }

  // Shows the sheet by setting the target, as the app does, and returns it only once its model
  // reports that it is populated, so no test reads or types into fields that are still being
  // filled. A miss is recorded as a failure and gives null, which is why callers assert the
  // result.
  HostEditorSheet* open(HostEditorMode mode) {
    ui.host_editor_target.set(std::move(mode));
    settle();
    auto* sheet = find_sheet();
    EXPECT_TRUE(sheet);
    if (sheet) {
      EXPECT_TRUE(pump_until(app, [&] { return sheet->model().did_populate(); }));
    }
    return sheet;
  }
  // Finds the first button with exactly this text that is not hidden within root. isVisibleTo asks
  // only about hiding, so a button scrolled out of view still counts. A miss fails the test, so a
  // check that something is absent must not go through here.
  static QAbstractButton* button(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QAbstractButton*>())
      if (b->text() == text && b->isVisibleTo(root)) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  // Goes from the caption label to its buddy, and takes the first match whether shown or hidden.
  // That lets a test ask whether a field has been hidden; where two protocols share a caption,
  // shown_field picks the one in view.
  static QLineEdit* field(QWidget* root, const QString& caption) {
    for (auto* l : root->findChildren<QLabel*>())
      if (l->text() == caption && l->buddy()) return qobject_cast<QLineEdit*>(l->buddy());
    ADD_FAILURE() << "no field " << caption.toStdString();
    return nullptr;
  }
  // The shown field named by its caption (a caption may be written twice, once per protocol).
  static QLineEdit* shown_field(QWidget* root, const QString& caption) {
    for (auto* l : root->findChildren<QLabel*>())
      if (l->text() == caption && l->buddy() && l->isVisibleTo(root)) return qobject_cast<QLineEdit*>(l->buddy());
    ADD_FAILURE() << "no shown field " << caption.toStdString();
    return nullptr;
  }
  // Same lookup as shown_field for combo boxes. A shown caption whose buddy is another kind of
  // widget gives null without recording a failure, so callers still need their own check.
  static QComboBox* shown_picker(QWidget* root, const QString& caption) {
    for (auto* l : root->findChildren<QLabel*>())
      if (l->text() == caption && l->buddy() && l->isVisibleTo(root)) return qobject_cast<QComboBox*>(l->buddy());
    ADD_FAILURE() << "no shown picker " << caption.toStdString();
    return nullptr;
  }
  // Compares the whole text, not a part, and records nothing on a miss, so it serves for both "is
  // shown" and "is not shown" checks.
  static bool shows_text(QWidget* root, const QString& text) {
    for (auto* l : root->findChildren<QLabel*>())
      if (l->text() == text && l->isVisibleTo(root)) return true;
    return false;
  }
  static QStringList entries(QComboBox* box) {
    QStringList out;
    // Items without text, as separators are, are left out, so the list compares directly with the
    // names a user can choose.
    for (int i = 0; i < box->count(); ++i)
      if (!box->itemText(i).isEmpty()) out << box->itemText(i);
    return out;
  }
  // Chooses the entry with this text, as a click in the open list does.
  static void choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    box->setCurrentIndex(i);
    // setCurrentIndex alone emits the index change but not activated, which Qt keeps for user
    // choices; a handler connected to activated would not run without this line. It is emitted
    // even when the entry was already current, as with a real click.
    Q_EMIT box->activated(i);
  }
  // Does nothing unless QUARRIN_SCREENSHOT_DIR is set. It grabs the body widget inside the scroll
  // area rather than the sheet, so the picture also holds what is scrolled out of view.
  void shoot(QWidget* sheet, const char* name) {
    if (const char* out = std::getenv("QUARRIN_SCREENSHOT_DIR")) {
      QTest::qWait(300);
      if (auto* body = sheet->findChild<QWidget*>(QStringLiteral("hostEditorBody")))
        body->grab().save(QString::fromUtf8(out) + QStringLiteral("/") + QString::fromUtf8(name) +
                          QStringLiteral(".png"));
    }
  }
  // Matches part of the title and includes hidden groups, so callers can check visibility
  // themselves. The first match wins: "Network" also fits a title holding "Network Routing". No
  // match gives null without a failure.
  static QGroupBox* section(QWidget* root, const QString& title_part) {
    for (auto* g : root->findChildren<QGroupBox*>())
      if (g->title().contains(title_part)) return g;
    return nullptr;
  }
  // The heading is recognised by its first word, since the rest changes with the protocol: "New
  // SSH Host" becomes "New Windows RDP Host".
  static QString title(QWidget* root) {
    auto labels = root->findChildren<QLabel*>();
    for (auto* l : labels)
      if (l->text().startsWith(QStringLiteral("New ")) || l->text().startsWith(QStringLiteral("Edit ")))
        return l->text();
    return {};
  }
};

TEST_F(HostEditorSheetTest, SectionsFollowTheProtocolAtOnce) {
  // Opens the sheet by the menu command instead of open(), so the path from command to editor
  // target is covered as well; the wait for did_populate is then the same.
  menu.perform(WindowCommand::NewHost);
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

  // Nobody has typed a port or user name yet, so both follow the protocol: the port goes from 22
  // to 3389 and the user name becomes "Administrator".
  button(sheet, "Windows RDP")->click();
  EXPECT_EQ(title(sheet), "New Windows RDP Host");
  EXPECT_FALSE(section(sheet, "Authentication")->isVisibleTo(sheet));
  EXPECT_TRUE(section(sheet, "Network Routing")->isVisibleTo(sheet));
  EXPECT_EQ(field(sheet, "Port")->text(), "3389");
  EXPECT_EQ(field(sheet, "Username")->text(), "Administrator");
  // The lookup is the real check: button() fails the test if no shown button carries the RDP
  // caption.
  EXPECT_EQ(button(sheet, "Save RDP Host")->text(), "Save RDP Host");
  if (const char* out = std::getenv("QUARRIN_SCREENSHOT_DIR")) {
    sheet->model().f.env = HostEnv::Prod;
    button(sheet, "SSH")->click();
    // Writing to the model does not touch the widgets, so refresh() has to follow before the grab.
    // The block ends with RDP selected again, so the checks after it start from the same protocol
    // with or without pictures.
    sheet->model().f.mcp_enabled = sheet->model().f.use_policy_override = true;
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

// The guard's reason is built from the store, so the test changes the store under an open sheet
// instead of opening a second one.
TEST_F(HostEditorSheetTest, DependantsDisableTheProtocolPickerWithTheirReason) {
  HostItem target;
  target.id = "t";
  target.name = "bastion";
  target.hostname = "10.0.0.1";
  target.username = "ops";
  HostItem a = target, b = target;
  a.id = "a";
  b.id = "b";
  // Two hosts jump through "t" and one forward rule belongs to it, which gives the "(2)" and the
  // "1" in the expected reason.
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
  for (auto* l : sheet->findChildren<QLabel*>()) shown |= l->text().contains(reason) && l->isVisibleTo(sheet);
  EXPECT_TRUE(shown);
  // Both kinds of dependant have to go: the rule by emptying the forwards, the jump references by
  // leaving only the target in the host list.
  store->port_forwards.set({});
  store->hosts.set({target});
  settle();
  EXPECT_TRUE(button(sheet, "Windows RDP")->isEnabled()) << "the guard follows the store";
}

TEST_F(HostEditorSheetTest, ReturnSavesEscapeCancelsAndSavingHoldsSave) {
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  // The pointer is kept because the caption changes: during the save the button reads "Saving..."
  // and a lookup by "Save Host" would miss it.
  auto* save = button(sheet, "Save Host");
  EXPECT_FALSE(save->isEnabled()) << "no name yet";
  QTest::keyClicks(field(sheet, "Display Name"), "web");
  QTest::keyClicks(field(sheet, "Hostname / IP"), "10.0.0.7");
  EXPECT_TRUE(save->isEnabled());

  // Must be set before Return is pressed, so that the create stops in the transport. The saving
  // state then lasts until resume(), and the checks in between do not race with the answer.
  transport->hold_next("hosts.create");
  QTest::keyClick(field(sheet, "Hostname / IP"), Qt::Key_Return);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  settle();
  EXPECT_EQ(save->text(), "Saving...");
  EXPECT_FALSE(save->isEnabled());
  QTest::keyClick(field(sheet, "Display Name"), Qt::Key_Return);  // does nothing while saving
  transport->resume_gate->resume();
  ASSERT_TRUE(pump_until(app, [&] { return !ui.host_editor_target->has_value(); }));
  // One call in all: the second Return, pressed while the first create was held, was neither sent
  // nor queued for later. The count is taken after the sheet has closed, when a queued save would
  // have had its chance.
  EXPECT_EQ(transport->calls_of("hosts.create").size(), 1u);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Added host web");

  auto* again = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(again);
  QTest::keyClick(field(again, "Display Name"), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(ui.host_editor_target->has_value());
  EXPECT_EQ(transport->calls_of("hosts.create").size(), 1u);
}

// A fresh key is generated for each run and loaded through the sheet's own button. Every widget's
// texts are then searched for pieces of it, so a new label, tooltip or accessible name that
// repeats the key fails here without the test knowing that widget.
TEST_F(HostEditorSheetTest, ALoadedKeyIsNeverDrawnOrNamed) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/qhsXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string key = dir + "/id";
  std::system(("ssh-keygen -q -t ed25519 -N '' -C t -f " + key + " >/dev/null 2>&1").c_str());
  std::ifstream in(key);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  // The exit status of the command is not consulted; a missing or empty key file is what marks the
  // tool as absent and skips the test.
  if (pem.empty()) GTEST_SKIP() << "ssh-keygen is missing";

  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  sheet->set_file_picker(std::make_unique<FixedFile>(QString::fromStdString(key)));
  // The sign-in type is set in the model directly, and refresh() then shows the managed key
  // section; before that, button() would not find the load button because it is hidden.
  sheet->model().f.auth_type = AuthType::KeyManaged;
  sheet->refresh();
  button(sheet, "Load PEM from File...")->click();
  EXPECT_EQ(sheet->model().f.managed_private_key_pem.view(), pem);
  auto* summary = sheet->findChild<QLabel*>(QStringLiteral("managedKeySummary"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->text().startsWith(QStringLiteral("ssh-ed25519  SHA256:"))) << summary->text().toStdString();

  // No line of the key body, nor its armour, in any text a widget shows or names.
  std::vector<std::string> lines;
  // Cuts the key into search pieces. A line of 8 characters or fewer is dropped, since so short a
  // piece could turn up in unrelated text; a longer one gives its first 24 characters, so a text
  // that shows only the beginning of a line is still caught.
  std::size_t at = 0;
  while (at < pem.size()) {
    const auto end = pem.find('\n', at);
    std::string line = pem.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() > 8) lines.push_back(line.substr(0, 24));
    // A last line without a newline sets the position to the end of the text and stops the loop;
    // otherwise the search goes on just past the newline.
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  auto holds_key = [&](const QString& text) {
    const std::string t = text.toStdString();
    for (const auto& l : lines)
      if (t.find(l) != std::string::npos) return true;
    // Checked apart from the pieces: cut at 24 characters, an armour line such as "-----BEGIN
    // OPENSSH PRIVATE KEY-----" ends at "PRIVA", so a text with only the words "PRIVATE KEY" would
    // match no piece.
    return t.find("PRIVATE KEY") != std::string::npos;
  };
  for (QWidget* w : sheet->findChildren<QWidget*>()) {
    QString texts = w->accessibleName() + w->accessibleDescription() + w->toolTip();
    if (auto* l = qobject_cast<QLabel*>(w)) texts += l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) texts += e->text();
    // Asks the accessibility layer too, because the name and value it reports for a widget can
    // differ from the plain properties read above. The query may give null, hence the test in the
    // condition.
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


// The section and field pointers are taken once and used across several switches, so the test
// relies on the sheet hiding and showing its widgets rather than rebuilding them.
TEST_F(HostEditorSheetTest, RdpAndPeerSectionsFollowTheProtocolAndTheTargetKeepingTypedTexts) {
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  auto* rdp_display = section(sheet, "Windows RDP Display");
  auto* peer = section(sheet, "Brisle P2P Terminal");
  ASSERT_TRUE(rdp_display && peer);
  EXPECT_FALSE(rdp_display->isVisibleTo(sheet));
  EXPECT_FALSE(peer->isVisibleTo(sheet));

  button(sheet, "Windows RDP")->click();
  EXPECT_TRUE(rdp_display->isVisibleTo(sheet));
  EXPECT_TRUE(shown_field(sheet, "Windows Domain (Optional)"));
  EXPECT_EQ(shown_field(sheet, "Password (Keyring)")->placeholderText(), "Enter Windows password");
  EXPECT_EQ(shown_picker(sheet, "Desktop Scale")->currentText(), "100%");
  EXPECT_EQ(entries(shown_picker(sheet, "Security Mode")),
            (QStringList{"Auto (NLA preferred)", "NLA (CredSSP)", "TLS", "Standard RDP"}));
  // The group is closed; its header still names the gateway typed while it was open.
  auto* gateway = sheet->findChild<QAbstractButton*>(QStringLiteral("gatewayToggle"));
  ASSERT_TRUE(gateway);
  EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("gatewayContent"))->isVisibleTo(sheet));
  gateway->click();
  EXPECT_EQ(shown_field(sheet, "Port")->text(), "3389");
  // Typed with spaces at both ends on purpose: the closed group's header shows the text exactly as
  // typed, untrimmed.
  QTest::keyClicks(shown_field(sheet, "Gateway Hostname"), " gw.corp ");
  EXPECT_EQ(shown_field(sheet, "Gateway Password (Keyring)")->placeholderText(), "Optional (defaults to RDP password)");
  gateway->click();
  auto* host_label = sheet->findChild<QLabel*>(QStringLiteral("gatewayLabelHost"));
  EXPECT_TRUE(host_label->isVisibleTo(sheet));
  EXPECT_EQ(host_label->text(), " gw.corp ");
  shoot(sheet, "host-editor-rdp-new");

  button(sheet, "Brisle Terminal")->click();
  EXPECT_FALSE(rdp_display->isVisibleTo(sheet));
  EXPECT_TRUE(peer->isVisibleTo(sheet));
  auto* device = shown_field(sheet, "9-Digit Device ID");
  ASSERT_TRUE(device);
  // Eight digits stay as typed and bring up the message. The ninth completes the ID, so
  // "123456789" is rewritten as "123 456 789" and the message goes.
  QTest::keyClicks(device, "12345678");
  EXPECT_EQ(device->text(), "12345678");
  EXPECT_TRUE(shows_text(sheet, "Enter a valid 9-digit Brisle Device ID"));
  QTest::keyClicks(device, "9");
  EXPECT_EQ(device->text(), "123 456 789") << "grouped at the ninth digit";
  EXPECT_FALSE(shows_text(sheet, "Enter a valid 9-digit Brisle Device ID"));
  EXPECT_TRUE(shown_picker(sheet, "Sorvane Node (Per-host override)"));
  EXPECT_EQ(entries(shown_picker(sheet, "Default Shell")).front(), "Auto Detect");

  button(sheet, "LAN Direct IP:Port (28418)")->click();
  EXPECT_FALSE(device->isVisibleTo(sheet));
  auto* direct = shown_field(sheet, "LAN Direct IP:Port (Default port 28418)");
  ASSERT_TRUE(direct);
  // Port 0 lies just below the allowed range of 1 to 65535, so the address is refused although it
  // has the host:port form.
  QTest::keyClicks(direct, "nas.lan:0");
  EXPECT_TRUE(shows_text(sheet, "Enter a valid direct address (e.g. 192.168.1.50:28418, port 1\u201365535)"));
  // Searched by hand because shown_picker records a failure when it finds nothing, and here
  // finding nothing is the expected result.
  bool picker_shown = false;
  for (auto* l : sheet->findChildren<QLabel*>())
    picker_shown |= l->text() == "Sorvane Node (Per-host override)" && l->isVisibleTo(sheet);
  EXPECT_FALSE(picker_shown) << "no hub node for a direct address";
  // Goes to the device ID and back to show that each target keeps its own text. The model still
  // holds "123 456 789", spaces included, while the direct address is the one in use.
  button(sheet, "9-Digit Device ID (P2P Tunnel)")->click();
  EXPECT_EQ(shown_field(sheet, "9-Digit Device ID")->text(), "123 456 789");
  button(sheet, "LAN Direct IP:Port (28418)")->click();
  EXPECT_EQ(shown_field(sheet, "LAN Direct IP:Port (Default port 28418)")->text(), "nas.lan:0");
  EXPECT_EQ(sheet->model().f.brisle_device_id_text, "123 456 789");

  auto* pin = shown_field(sheet, "Pinned Public Key Fingerprint (Ed25519 TOFU Pin, Optional)");
  // A lone space counts as blank and brings no message. The next keys are added to it, and " abc"
  // is neither blank nor 64 hex characters, so the message appears.
  QTest::keyClicks(pin, " ");
  EXPECT_FALSE(shows_text(sheet,
                          "Fingerprint must be 64 hex characters (0-9, a-f), or blank for automatic "
                          "first-connect TOFU pinning"));
  QTest::keyClicks(pin, "abc");
  EXPECT_TRUE(shows_text(sheet,
                         "Fingerprint must be 64 hex characters (0-9, a-f), or blank for automatic "
                         "first-connect TOFU pinning"));
  // Searched from the pin's own parent, so that a "Clear" button elsewhere in the sheet cannot be
  // pressed by mistake.
  button(pin->parentWidget(), "Clear")->click();
  EXPECT_EQ(pin->text(), "");
  shoot(sheet, "host-editor-brisle-new");
}

// The card has two segments, a saved host and a typed device ID. The test fills both and switches
// between them, then changes the protocol, the jump host and the saved hosts to see when the card
// shows and what it says.
TEST_F(HostEditorSheetTest, TheBastionCardKeepsBothChoicesAcrossItsSegments) {
  HostItem peer_a;
  peer_a.id = "pa";
  peer_a.name = "Studio";
  peer_a.protocol = HostProtocol::Brisle;
  peer_a.hostname = "111222333";
  peer_a.port = 28418;
  peer_a.extra = JsonValue{{"brisle", JsonValue{{"device_id", "111222333"}, {"preferred_shell", "bash"}}}};
  // A copy that differs only in id and name, so the picker must list two entries for the same
  // device ID. The first one, "pa", is the choice found preselected below.
  HostItem peer_b = peer_a;
  peer_b.id = "pb";
  peer_b.name = "Home";
  store->hosts.set({peer_a, peer_b});
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  choose(shown_picker(sheet, "Upstream Proxy"), "Brisle P2P Tunnel");
  auto* card = sheet->findChild<QWidget*>(QStringLiteral("bastionCard"));
  ASSERT_TRUE(card && card->isVisibleTo(sheet));
  auto* linked = shown_picker(sheet, "Linked Brisle Bastion (updating passcode once syncs all linked targets)");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->currentText(), "Studio (ID 111 222 333 \u00B7 Bash (Unix))");
  EXPECT_EQ(linked->count(), 2);
  EXPECT_TRUE(shows_text(card, QString::fromStdString(host_editor::bastion_hint(HostProtocol::Ssh, context.language))));

  button(card, "Enter 9-Digit Device ID")->click();
  auto* device = shown_field(card, "Peer 9-Digit Device ID");
  // The dashes are dropped and the nine digits regrouped, so "987-654-321" reads "987 654 321".
  QTest::keyClicks(device, "987-654-321");
  EXPECT_EQ(device->text(), "987 654 321");
  QTest::keyClicks(shown_field(card, "Unattended Passcode (Keyring)"), "pass-1");
  auto* hub = shown_picker(card, "Sorvane Node (Per-host override)");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->currentText(), "Follow Global (Built-in Sorvane)");
  choose(hub, "Direct Only");
  EXPECT_TRUE(shows_text(card,
                         "\u26A0 Direct Only disables Sorvane signaling; 9-digit Device ID connections will "
                         "fail unless a LAN direct endpoint is configured and reachable."));
  shoot(sheet, "host-editor-bastion-card");
  button(card, "Link Saved Brisle Asset")->click();
  EXPECT_FALSE(device->isVisibleTo(sheet));
  button(card, "Enter 9-Digit Device ID")->click();
  EXPECT_EQ(shown_field(card, "Peer 9-Digit Device ID")->text(), "987 654 321");
  EXPECT_EQ(shown_field(card, "Unattended Passcode (Keyring)")->text(), "pass-1");
  // The saved-host choice outlives the switch to a typed ID: both values sit side by side in the
  // model, and the segment decides which one is shown.
  EXPECT_EQ(sheet->model().f.brisle_proxy_host_id, "pa") << "the linked host is kept too";

  button(sheet, "Windows RDP")->click();
  EXPECT_TRUE(shows_text(card, QString::fromStdString(host_editor::bastion_hint(HostProtocol::Rdp, context.language))));
  // Behind a jump host an RDP host inherits its route: no card.
  HostItem jump;
  jump.id = "j";
  jump.name = "jump";
  jump.hostname = "10.0.0.1";
  jump.username = "ops";
  // set() replaces the whole list, so the two peers have to be given again next to the new jump
  // host; settle() lets the open sheet's pickers take up the change.
  store->hosts.set({peer_a, peer_b, jump});
  settle();
  // The jump host picker has another caption for RDP than for SSH, where it is "Jump Host
  // (ProxyJump)". Its entries read name, then user@host in brackets.
  choose(shown_picker(sheet, "SSH Bastion / Jump Host"), "jump (ops@10.0.0.1)");
  EXPECT_FALSE(card->isVisibleTo(sheet));

  // Without saved peer desktops the saved-host mode says how to get one.
  store->hosts.set({jump});
  settle();
  // Takes the RDP host out from behind the jump host, so that the card applies to it again.
  choose(shown_picker(sheet, "SSH Bastion / Jump Host"), "Direct Connection");
  button(card, "Link Saved Brisle Asset")->click();
  EXPECT_TRUE(shows_text(card,
                         "\u24D8 No saved Brisle hosts yet. Switch to \"Enter 9-Digit Device ID\" or create a "
                         "Brisle terminal host first."));
}

// The wheel over a picker of the scrolling form scrolls the form and leaves the picker's choice
// alone; once the picker has the keyboard (a click, Tab), the wheel changes it as before.
TEST_F(HostEditorSheetTest, TheWheelScrollsTheFormOverAPickerWithoutTheFocus) {
  // Installed for the whole application before the sheet opens, so the form's pickers come up
  // under the guard.
  install_form_wheel_guard(*qApp);
  HostItem jump;
  jump.id = "j";
  jump.name = "jump";
  jump.hostname = "10.0.0.1";
  jump.username = "ops";
  store->hosts.set({jump});
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  auto* picker = shown_picker(sheet, "Jump Host (ProxyJump)");
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->currentText(), "Direct Connection");
  // With WheelFocus the first turn of the wheel would hand the picker the keyboard, and the next
  // one would change its choice. StrongFocus leaves Tab and click as the ways in.
  EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "the wheel gives a picker no focus";
  QScrollArea* form = nullptr;
  // Climbs from the picker to the nearest scroll area around it; reaching the top without one
  // leaves form null, which the assertion catches.
  for (QWidget* p = picker->parentWidget(); p && !form; p = p->parentWidget()) form = qobject_cast<QScrollArea*>(p);
  ASSERT_TRUE(form);
  QScrollBar* bar = form->verticalScrollBar();
  // Without room to scroll, the bar could not move and the check for a scrolled form would fail
  // for the wrong reason.
  ASSERT_GT(bar->maximum(), 0) << "the form scrolls";
  bar->setValue(0);
  // Sends one wheel notch towards the user, an angle delta of -120, at the middle of the widget.
  // sendEvent delivers it before returning, so the result can be checked on the next line.
  const auto wheel_down = [](QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(w, &e);
  };
  wheel_down(picker);
  EXPECT_EQ(picker->currentText(), "Direct Connection");
  EXPECT_GT(bar->value(), 0) << "the form scrolled";

  // The same notch now goes to the picker: it steps from "Direct Connection" to the next entry,
  // the jump host, and the form must stay where it was.
  picker->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(pump_until(app, [&] { return picker->hasFocus(); }));
  const int before = bar->value();
  wheel_down(picker);
  EXPECT_EQ(picker->currentText(), "jump (ops@10.0.0.1)") << "a focused picker takes the wheel";
  EXPECT_EQ(bar->value(), before);
}

// Clearing a pin changes only the open sheet. The test clears both, cancels, and then looks at the
// transport, the store and a second sheet to show that nothing reached the stored host.
TEST_F(HostEditorSheetTest, ClearedPinsHideAtOnceAndACancelledSheetKeepsTheStoredOnes) {
  HostItem win;
  win.id = "w";
  win.name = "win";
  win.protocol = HostProtocol::Rdp;
  win.hostname = "10.0.0.9";
  win.username = "Administrator";
  win.port = 3389;
  win.keychain_ref = "ref-w";
  // Two full-length pins made of different letters, so a mix-up between the server's and the
  // gateway's would show in the comparisons.
  const std::string server_pin(64, 'a'), gateway_pin(64, 'b');
  win.extra = JsonValue{{"rdp", JsonValue{{"resolution_mode", "fixed"},
                                          {"width", 1366},
                                          {"height", 768},
                                          {"scale_percent", 175},
                                          {"trusted_cert_sha256", server_pin},
                                          {"trusted_gateway_cert_sha256", gateway_pin}}}};
  store->hosts.set({win});
  auto* sheet = open(HostEditorMode{HostEditorMode::Edit{win}});
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(shows_text(sheet, "\U0001F6E1 Password in the keyring"));
  EXPECT_EQ(shown_field(sheet, "Password (Keyring)")->placeholderText(),
            "Leave blank to keep the password in the keyring");
  EXPECT_EQ(shown_field(sheet, "Gateway Password (Keyring)")->placeholderText(),
            "Leave blank to keep the password in the keyring")
      << "a stored pin opens the group";
  auto* preset = shown_picker(sheet, "Resolution");
  ASSERT_TRUE(preset);
  // 1366 by 768 is not among the listed sizes, so the sheet adds an entry of its own for the
  // stored value, marked as custom.
  EXPECT_EQ(preset->currentText(), "1366 \u00D7 768 (Custom)");
  auto* scale = shown_picker(sheet, "Desktop Scale");
  EXPECT_EQ(scale->currentText(), "175%");
  auto* seal = sheet->findChild<QLabel*>(QStringLiteral("gatewayLabelSeal"));
  EXPECT_TRUE(seal->isVisibleTo(sheet));
  auto* server = shown_field(sheet, "Trusted Certificate SHA-256");
  auto* gateway = shown_field(sheet, "Trusted RD Gateway Certificate SHA-256");
  ASSERT_TRUE(server && gateway);
  EXPECT_EQ(server->accessibleName().toStdString(), server_pin) << "named by the whole pin";
  EXPECT_TRUE(server->isReadOnly());
  shoot(sheet, "host-editor-rdp-pins");

  // Native HiDPI: the scale menu is disabled and keeps the value for the other modes.
  choose(shown_picker(sheet, "Resolution Mode"), "Native HiDPI");
  EXPECT_FALSE(scale->isEnabled());
  // Only the display changes in this mode: the stored 175 stays behind it and returns when a fixed
  // resolution is chosen again.
  EXPECT_EQ(scale->currentText(), "Auto (HiDPI)");
  EXPECT_EQ(scale->toolTip(), "Native HiDPI matches your display's scale factor.");
  EXPECT_FALSE(preset->isVisibleTo(sheet));
  choose(shown_picker(sheet, "Resolution Mode"), "Fixed Resolution");
  EXPECT_EQ(scale->currentText(), "175%");
  choose(preset, "1920 \u00D7 1080");
  EXPECT_EQ(preset->count(), 5) << "the custom entry goes";
  // The keyboard note follows the mapping at once.
  auto* keyboard = shown_picker(sheet, "Keyboard Mapping");
  // Built by the same function and language the sheet uses, so the check is about when the note
  // appears and not about its wording.
  const QString super_note =
      QString::fromStdString(host_editor::keyboard_mapping_note(RdpKeyboardMapping::SuperAsControl, context.language));
  EXPECT_TRUE(shows_text(sheet, super_note));
  choose(keyboard,
         QString::fromStdString(host_editor::keyboard_mapping_label(RdpKeyboardMapping::RawPc, context.language)));
  EXPECT_FALSE(shows_text(sheet, super_note));

  button(sheet, "Clear Gateway Cert")->click();
  EXPECT_FALSE(gateway->isVisibleTo(sheet));
  EXPECT_FALSE(seal->isVisibleTo(sheet));
  button(sheet, "Clear Trusted Cert")->click();
  EXPECT_FALSE(server->isVisibleTo(sheet));

  // The shared folder panel starts at the typed path with its "~" expanded; a cancel keeps it.
  auto files = std::make_unique<FixedFile>(QString());
  // The sheet takes ownership of the picker, so this raw pointer is good only while the sheet
  // keeps it; it is read before Escape closes the sheet.
  auto* picker = files.get();
  sheet->set_file_picker(std::move(files));
  auto* folder = shown_field(sheet, "Shared Local Folder (Optional Drive Redirection)");
  QTest::keyClicks(folder, "~/Public");
  button(sheet, "Browse...")->click();
  ASSERT_EQ(picker->folder_starts.size(), 1u);
  // With a home of /home/me the panel would start at /home/me/Public, while the field keeps the
  // "~" form that was typed.
  EXPECT_EQ(picker->folder_starts[0], QDir::homePath() + "/Public");
  EXPECT_EQ(folder->text(), "~/Public");

  QTest::keyClick(folder, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(ui.host_editor_target->has_value());
  EXPECT_TRUE(transport->calls_of("hosts.update").empty());
  const auto& kept = store->hosts->front().extra["rdp"];
  EXPECT_EQ(kept["trusted_cert_sha256"], server_pin);
  EXPECT_EQ(kept["trusted_gateway_cert_sha256"], gateway_pin);
  // Opened from the store's copy and not from win, so the second sheet shows what the cancelled
  // one really left behind.
  auto* again = open(HostEditorMode{HostEditorMode::Edit{store->hosts->front()}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(shown_field(again, "Trusted Certificate SHA-256")) << "the next sheet shows the stored pin";
}

TEST_F(HostEditorSheetTest, ConfigureSorvaneClosesTheSheetThenTheHubSettingsOpen) {
  BrisleP2pStatus direct;
  // The global mode shows up in the sheet in two places: the first picker entry reads "Follow
  // Global (Direct Only)", and the notice with the configure button appears.
  direct.hub_mode = peer::SorvaneMode::DirectOnly;
  store->brisle_p2p_status.set(direct);
  auto* sheet = open(HostEditorMode{HostEditorMode::Create{}});
  ASSERT_TRUE(sheet);
  button(sheet, "Brisle Terminal")->click();
  QTest::keyClicks(field(sheet, "Display Name"), "unsaved");
  auto* hub = shown_picker(sheet, "Sorvane Node (Per-host override)");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->currentText(), "Follow Global (Direct Only)");
  auto* configure = button(sheet, "\u26A0 Configure Sorvane\u2026");
  ASSERT_TRUE(configure);
  // The notice goes as soon as the host names a hub of its own, and comes back with Follow Global.
  choose(hub, "Built-in Sorvane (Official)");
  EXPECT_FALSE(configure->isVisibleTo(sheet));
  choose(hub, "Follow Global (Direct Only)");
  EXPECT_TRUE(configure->isVisibleTo(sheet));
  shoot(sheet, "host-editor-hub-notice");

  // The fixture's handler refuses this request with an error, so the status set above stays in the
  // store. Waiting for the call and then settling makes sure that the refusal has been handled
  // before the notice is checked again.
  EXPECT_TRUE(pump_until(app, [&] { return !transport->calls_of("brisle.p2p_status").empty(); }));
  settle();
  EXPECT_TRUE(configure->isVisibleTo(sheet)) << "the refresh on appearance was refused: the status stays";
  configure->click();
  ASSERT_TRUE(pump_until(app, [&] { return !ui.host_editor_target->has_value(); }));
  // Has to be checked right after the target clears: the settings open a little later, and a
  // settle() in between could let them appear first.
  EXPECT_FALSE(*ui.is_brisle_settings_presented) << "only after the sheet has gone";
  // Asks the coordinator which sheets are up, which shows that the settings were really presented
  // and not merely requested.
  ASSERT_TRUE(pump_until(app, [&] {
    const auto names = sheets->shown();
    return std::find(names.begin(), names.end(), "hub-settings") != names.end();
  }));
  EXPECT_TRUE(transport->calls_of("hosts.create").empty()) << "nothing was saved";
}

}  // namespace
}  // namespace quarrin::app
