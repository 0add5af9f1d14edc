// The file panel's widgets offscreen: beside the tab's content at its ideal width while its flag
// is set, the local card with its file-manager opener, rows as items with remote names shown as
// typed (twenty thousand of them too), the sheets counted as local modal sheets, the delete
// question, the chmod sheet's Return, a refused drop, the footer with a running transfer, the
// editor's read-only binary guard, a peer's header, root button and menus; and a file dragged
// and dropped through the panel's window, uploaded through the real daemon and sshd.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"
#include "store_daemon_support.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

// A content that shows nothing, for the panel to sit beside.
class BlankContent final : public TabContent {
 public:
  using TabContent::TabContent;
  void update_tab(const TerminalTab&) override {}
  void set_tab_visible(bool) override {}
  std::optional<std::uint32_t> focus_session() const override { return std::nullopt; }
};

// With QUARRIN_SHOTS set to a folder, the views are saved there as pictures to look at.
void shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("QUARRIN_SHOTS");
  if (dir.isEmpty() || !w) return;
  QApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// The texts of a row's context menu, read while it is open (then closed).
QStringList menu_texts(SftpPanelView& panel, int row) {
  QStringList texts;
  int tries = 0;
  std::function<void()> read = [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu && ++tries < 500) return QTimer::singleShot(10, read);
    if (!menu) return;
    for (auto* a : menu->actions())
      if (!a->isSeparator()) texts << a->text();
    menu->close();
  };
  QTimer::singleShot(0, read);
  QListView* list = panel.list();
  Q_EMIT list->customContextMenuRequested(list->visualRect(list->model()->index(row, 0)).center());
  return texts;
}

J entry(std::string name, std::string path, bool dir, std::uint64_t size = 3) {
  return J{{"name", name}, {"path", path},         {"is_dir", dir},         {"is_symlink", false},
           {"size", size}, {"permissions", 0644u}, {"modified_at", nullptr}};
}

struct Recorded {
  std::vector<std::string> opened;
  std::vector<std::string> saved_as;
};

class PanelViews : public testing::ViewContextTest {
 protected:
  PanelViews() : ViewContextTest("sftp-views") {}
  Recorded recorded;
  std::vector<std::string> uploads;

  void SetUp() override {
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "sftp.list")
        return testing::ok_answer(r, J{{"entries", J::array({entry("b<i>x</i>.txt", "/srv/b<i>x</i>.txt", false),
                                                             entry("logs", "/srv/logs", true)})},
                                       {"cwd", "/srv"}});
      if (r.method == "sftp.chmod") return testing::ok_answer(r, J::object());
      if (r.method == "sftp.upload") {
        uploads.push_back(r.params->at("remote_path").get<std::string>());
        return testing::ok_answer(r, J::object());
      }
      if (r.method == "sftp.read_file")
        return testing::ok_answer(r, J{{"path", "/srv/bin"},
                                       {"content", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                       {"offset", 0u},
                                       {"total_size", 4u},
                                       {"truncated", false},
                                       {"redacted_count", 0u},
                                       {"exact_text", false}});
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected " + r.method);
    };
  }
  void TearDown() override { store->guard().close(); }
  FilePanelChooser chooser() {
    FilePanelChooser c;
    c.open_folder = [this](const std::string& f) { recorded.opened.push_back(f); };
    c.open_paths = [](QWidget*, const std::string&) { return std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}; };
    c.save_path = [this](QWidget*, const std::string&, const std::string& n) -> std::optional<std::string> {
      recorded.saved_as.push_back(n);
      return std::nullopt;  // cancelled: nothing is sent
    };
    return c;
  }
  TerminalTab add(std::uint32_t id, SessionInfo s) {
    store->sessions.modify([&](auto& m) { m[id] = s; });
    TerminalTab tab = TerminalTab::single("t", id, std::nullopt);
    tab.sftp_panel.current_path = "/srv";
    tab.sftp_panel.follow_terminal_cwd = false;
    store->tabs.modify([&](auto& l) { l.push_back(tab); });
    return tab;
  }
  std::unique_ptr<FilePanelTabContent> content(const TerminalTab& tab) {
    auto c = std::make_unique<FilePanelTabContent>(context, tab, new BlankContent(nullptr), chooser(), nullptr);
    c->set_tab_visible(true);
    c->resize(900, 500);
    c->show();
    return c;
  }
  // The tab's content with its panel shown, once it lists the two entries.
  std::unique_ptr<FilePanelTabContent> listing(const TerminalTab& tab) {
    auto c = content(tab);
    toggle(tab, *c);
    if (c->panel()) {
      EXPECT_TRUE(pump_until(app, [&] { return c->panel()->list()->model()->rowCount() == 2; }));
    }
    return c;
  }
  void toggle(const TerminalTab& tab, FilePanelTabContent& c) {
    store->tabs.modify([&](auto& l) {
      for (auto& t : l)
        if (t.id == tab.id) t.sftp_panel.is_visible = !t.sftp_panel.is_visible;
    });
    for (const auto& t : *store->tabs)
      if (t.id == tab.id) c.update_tab(t);
  }
};

TEST_F(PanelViews, TheFlagShowsTheBrowserBesideTheContentWithItsRowsAsTyped) {
  const TerminalTab tab = add(7, testing::session(7, "u7"));
  auto c = content(tab);
  EXPECT_FALSE(c->panel());
  toggle(tab, *c);
  ASSERT_TRUE(c->panel());
  SftpPanelView& panel = *c->panel();
  ASSERT_TRUE(pump_until(app, [&] { return panel.list()->model()->rowCount() == 2; }));
  QApplication::processEvents();
  EXPECT_EQ(panel.width(), SftpPanelView::kIdealWidth) << "beside a wide content the panel keeps its ideal width";
  auto* model = panel.list()->model();
  EXPECT_EQ(model->index(0, 0).data().toString(), "logs") << "directories first";
  EXPECT_EQ(model->index(1, 0).data().toString(), "b<i>x</i>.txt");
  EXPECT_EQ(model->index(1, 0).data(SftpEntryListModel::DetailRole).toString(), "-rw-r--r--   3 bytes");
  shot(c.get(), "panel-rows");
  // Crumbs of /srv: "/" and "srv".
  QStringList crumbs;
  for (auto* b : panel.findChildren<QToolButton*>(QStringLiteral("crumb"))) crumbs << b->text();
  EXPECT_EQ(crumbs, (QStringList{"/", "srv"}));
  // Switching CWD on while the shell has sent no directory report: the panel says how to turn
  // reports on.
  auto* cwd_hint = panel.findChild<QLabel*>(QStringLiteral("cwdReportHint"));
  ASSERT_TRUE(cwd_hint);
  EXPECT_FALSE(cwd_hint->isVisible()) << "not following";
  QCheckBox* follow = nullptr;
  for (auto* b : panel.findChildren<QCheckBox*>())
    if (b->text() == QLatin1String("CWD")) follow = b;
  ASSERT_TRUE(follow);
  follow->click();
  ASSERT_TRUE(pump_until(app, [&] { return cwd_hint->isVisible(); }));
  EXPECT_TRUE(follow->toolTip().contains(QStringLiteral("~/.bashrc"))) << follow->toolTip().toStdString();
  shot(c.get(), "panel-cwd-hint");
  EXPECT_TRUE(cwd_hint->text().contains(QStringLiteral("~/.bashrc: PROMPT_COMMAND=")))
      << cwd_hint->text().toStdString();
  EXPECT_EQ(panel.findChild<QLineEdit*>(QStringLiteral("pathField"))->placeholderText(), "/path/to/dir");
  store->sessions.modify([](auto& m) { m[7].cwd = "/srv"; });
  ASSERT_TRUE(pump_until(app, [&] { return !cwd_hint->isVisible(); }));

  // Sheets count as local modal sheets while shown.
  panel.open_new_folder_sheet();
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  auto* sheet = panel.findChild<QDialog*>(QStringLiteral("newFolderSheet"));
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("create"))->isEnabled());
  sheet->reject();
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);

  // The delete question names the full path, the remote text as typed.
  SftpEntry dir;
  dir.name = "logs";
  dir.path = "/srv/logs";
  dir.is_dir = true;
  panel.confirm_delete(dir);
  auto* box = panel.findChild<QMessageBox*>(QStringLiteral("deleteConfirmation"));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Permanently delete \"/srv/logs\" and its contents?");
  EXPECT_EQ(box->windowTitle(), "Delete Remote Item?");
  box->reject();
  EXPECT_TRUE(transport->calls_of("sftp.delete").empty());

  // The chmod sheet: Return refuses an invalid mode with its toast and stays; a valid one is
  // applied once and closes the sheet.
  panel.open_chmod_sheet(dir);
  auto* chmod = panel.findChild<QDialog*>(QStringLiteral("chmodSheet"));
  ASSERT_TRUE(chmod);
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  auto* mode = chmod->findChild<QLineEdit*>(QStringLiteral("octalMode"));
  mode->clear();
  QTest::keyClicks(mode, "0758");
  EXPECT_FALSE(chmod->findChild<QPushButton*>(QStringLiteral("apply"))->isEnabled());
  QTest::keyClick(mode, Qt::Key_Return);
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Invalid octal mode (example: 0644 or 0755)");
  EXPECT_TRUE(chmod->isVisible());
  mode->clear();
  QTest::keyClicks(mode, " 0750 ");
  QTest::keyClick(mode, Qt::Key_Return);
  ASSERT_TRUE(pump_until(app, [&] { return panel.model().operations_running() == 0; }));
  QApplication::processEvents();
  const auto chmods = transport->calls_of("sftp.chmod");
  ASSERT_EQ(chmods.size(), 1u);
  EXPECT_EQ(chmods[0].params->at("path"), "/srv/logs");
  EXPECT_EQ(chmods[0].params->at("mode"), 0750);
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Updated permissions on logs");

  // A cancelled save dialog sends nothing; the upload dialog's files go in one run.
  panel.download(SftpEntry{"b", "/srv/b", false, false, 3, 0644, std::nullopt});
  EXPECT_EQ(recorded.saved_as, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(transport->calls_of("sftp.download").empty());
  panel.pick_and_upload();
  ASSERT_TRUE(pump_until(app, [&] { return uploads.size() == 2 && panel.model().operations_running() == 0; }));
  EXPECT_EQ(uploads, (std::vector<std::string>{"/srv/a.txt", "/srv/b.txt"}));

  // A drop without local files is refused.
  EXPECT_FALSE(panel.drop_local_files({QUrl(QStringLiteral("https://example.com/x"))}));

  // The footer: this session's transfers only, "Clear Done" only the finished ones.
  SftpTransferProgress p;
  p.transfer_id = "t1";
  p.session_id = 7;
  p.direction = "upload";
  p.remote_path = "/srv/a.txt";
  p.completed = true;
  store->sftp_transfer_store.upsert(p);
  p.transfer_id = "t2";
  p.completed = false;
  p.total_bytes = 10;
  p.bytes_transferred = 5;
  store->sftp_transfer_store.upsert(p);
  p.transfer_id = "t3";
  p.session_id = 8;
  store->sftp_transfer_store.upsert(p);
  auto* header = panel.findChild<QLabel*>(QStringLiteral("transfersHeader"));
  ASSERT_TRUE(header);
  shot(&panel, "panel-footer");
  EXPECT_EQ(header->text(), "Transfers (2)");
  // The running one with its progress, the finished one "Done" (newest first).
  QApplication::processEvents();
  QStringList statuses;
  for (auto* l : panel.findChildren<QLabel*>(QStringLiteral("transferStatus")))
    if (l->isVisible()) statuses << l->text();
  EXPECT_EQ(statuses, (QStringList{"5 bytes / 10 bytes", "Done"}));
  std::vector<int> bars;
  for (auto* b : panel.findChild<QWidget*>(QStringLiteral("transferFooter"))->findChildren<QProgressBar*>())
    if (b->isVisible()) bars.push_back(b->value());
  EXPECT_EQ(bars, (std::vector<int>{500}));
  panel.findChild<QPushButton*>(QStringLiteral("clearDone"))->click();
  EXPECT_EQ(header->text(), "Transfers (1)");
  EXPECT_EQ(store->sftp_transfer_store.transfers->size(), 2u);

  // The editor opens a binary file read-only, whatever is typed.
  panel.open_editor(SftpEntry{"bin", "/srv/bin", false, false, 4, 0644, std::nullopt});
  auto* editor = panel.findChild<RemoteFileEditorSheet*>(QStringLiteral("remoteEditor"));
  ASSERT_TRUE(editor);
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  ASSERT_TRUE(pump_until(app, [&] { return !editor->model().is_loading(); }));
  QApplication::processEvents();
  EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("editorNotice"))->text(),
            "Read-only preview: not UTF-8 text; saving is disabled to prevent data loss.");
  editor->editor()->appendPlainText("more");
  shot(editor, "editor-binary");
  EXPECT_TRUE(editor->model().is_modified());
  EXPECT_FALSE(editor->save_button()->isEnabled());
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  EXPECT_TRUE(transport->calls_of("sftp.write_file").empty());

  // A failed reload with rows listed: the banner above them.
  // (the server's text, markup and all, shown as typed)
  const std::string failure = "SFTP error: sftp opendir '/srv' failed: <b>permission</b> denied";
  transport->handler = [&](const RpcRequest& r) { return testing::refuse(r, TovanErrorCode::SftpError, failure); };
  panel.model().refresh();
  ASSERT_TRUE(pump_until(app, [&] { return !panel.model().is_loading(); }));
  QApplication::processEvents();
  auto* banner = panel.findChild<QWidget*>(QStringLiteral("errorBanner"));
  EXPECT_TRUE(banner->isVisible());
  QStringList said;
  for (auto* l : banner->findChildren<QLabel*>())
    if (l->textFormat() == Qt::PlainText && l->text().endsWith(QString::fromStdString(failure))) said << l->text();
  EXPECT_EQ(said.size(), 1);
  shot(&panel, "panel-error");

  // The flag off: the panel goes.
  toggle(tab, *c);
  QApplication::processEvents();
  EXPECT_FALSE(c->panel());
}

// A panel open while the interface language changes follows it at once, still where it was and
// listing what it listed.
// A server's names are shown and read out as plain text: "\u202Egpj.exe" is not listed as
// "exe.jpg", and a screen reader gets no control byte; the panel still acts on the name as it is.
TEST(PanelRows, AServersNamesAreShownAndReadAsPlainText) {
  SftpEntryListModel rows;
  SftpEntry spoof;
  spoof.name = "\u202Egpj.exe";
  spoof.path = "/srv/\u202Egpj.exe";
  SftpEntry controls;
  controls.name = "bell\x07 esc\x1b[2J cr\r lf\n";
  controls.path = "/srv/x";
  rows.set_entries({spoof, controls}, true);
  const QString spoof_shown = rows.index(0, 0).data(Qt::DisplayRole).toString();
  EXPECT_EQ(spoof_shown, QStringLiteral("\\u202Egpj.exe"));
  EXPECT_EQ(rows.index(0, 0).data(Qt::AccessibleTextRole).toString(), spoof_shown);
  EXPECT_EQ(rows.index(0, 0).data(SftpEntryListModel::PathRole).toString(), QString::fromStdString(spoof.path))
      << "acted on as it is";
  const QString read = rows.index(1, 0).data(Qt::AccessibleTextRole).toString();
  EXPECT_EQ(read, QStringLiteral("bell\\u0007 esc\\u001B[2J cr\\u000D lf\\u000A"));
  for (const QString& text : {spoof_shown, read, rows.index(0, 0).data(Qt::ToolTipRole).toString()})
    for (const QChar c : text) EXPECT_TRUE(c.isPrint()) << text.toStdString();
}

TEST_F(PanelViews, AnOpenPanelFollowsALanguageSwitch) {
  const TerminalTab tab = add(7, testing::session(7, "u7"));
  auto c = listing(tab);
  ASSERT_TRUE(c->panel());
  SftpPanelView& panel = *c->panel();
  EXPECT_EQ(panel.list()->accessibleName(), "Remote Files");
  language.set_language(UiLanguage::SimplifiedChinese);
  QApplication::processEvents();
  ASSERT_TRUE(panel.list());
  EXPECT_EQ(panel.list()->accessibleName(), "远程文件");
  EXPECT_EQ(panel.list()->model()->rowCount(), 2);
  QStringList crumbs;
  for (auto* b : panel.findChildren<QToolButton*>(QStringLiteral("crumb")))
    if (b->isVisibleTo(&panel)) crumbs << b->text();
  EXPECT_EQ(crumbs, (QStringList{"/", "srv"}));
  std::vector<QString> english;
  for (auto* w : panel.findChildren<QWidget*>())
    if (w->isVisibleTo(&panel) &&
        (w->toolTip().contains(QStringLiteral("Upload")) || w->toolTip().contains(QStringLiteral("Folder"))))
      english.push_back(w->toolTip());
  EXPECT_TRUE(english.empty()) << english.front().toStdString();
  // So do the sheets it opens: the new folder's field says in Chinese what goes in it.
  panel.open_new_folder_sheet();
  auto* sheet = panel.findChild<QDialog*>(QStringLiteral("newFolderSheet"));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->findChild<QLineEdit*>(QStringLiteral("folderName"))->placeholderText(), "文件夹名称");
  sheet->reject();
  shot(c.get(), "panel-switched-zh");
  language.set_language(UiLanguage::English);
}

// A file row's two quick actions show while the pointer is over it and act on that row; a
// directory row has none, and a double click on a button is not a double click on its row.
TEST_F(PanelViews, AHoveredFileRowOffersEditAndDownload) {
  const TerminalTab tab = add(7, testing::session(7, "u7"));
  auto c = listing(tab);
  ASSERT_TRUE(c->panel());
  SftpPanelView& panel = *c->panel();
  QApplication::processEvents();
  QWidget* viewport = panel.list()->viewport();
  const QRect dir_row = panel.list()->visualRect(panel.list()->model()->index(0, 0));
  const QRect file_row = panel.list()->visualRect(panel.list()->model()->index(1, 0));
  const QPoint edit = sftp_quick_action_rect(file_row, SftpQuickAction::Edit).center();
  const QPoint down = sftp_quick_action_rect(file_row, SftpQuickAction::Download).center();
  auto editors = [&] {
    int shown = 0;
    for (auto* e : panel.findChildren<RemoteFileEditorSheet*>(QStringLiteral("remoteEditor"))) shown += e->isVisible();
    return shown;
  };

  // Drawn only on the hovered row: where the buttons sit is plain background until the pointer
  // comes (the pixel left of them is background either way).
  const QRect buttons = sftp_quick_action_rect(file_row, SftpQuickAction::Edit)
                            .united(sftp_quick_action_rect(file_row, SftpQuickAction::Download))
                            .adjusted(-2, 0, 0, 0);
  auto marks = [&] {
    const QImage img = viewport->grab(buttons).toImage();
    const QRgb background = img.pixel(0, img.height() / 2);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != background;
    return n;
  };
  EXPECT_EQ(marks(), 0);
  QTest::mouseMove(viewport, file_row.center());
  ASSERT_TRUE(pump_until(app, [&] { return marks() > 20; }));
  shot(&panel, "panel-row-hover");

  // Download: the save dialog named after the row's file (cancelled here: nothing is sent).
  QTest::mouseClick(viewport, Qt::LeftButton, {}, down);
  EXPECT_EQ(recorded.saved_as, (std::vector<std::string>{"b<i>x</i>.txt"}));
  EXPECT_EQ(editors(), 0);
  // Edit: the remote editor on that file.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, edit);
  ASSERT_EQ(editors(), 1);
  auto* sheet = panel.findChild<RemoteFileEditorSheet*>(QStringLiteral("remoteEditor"));
  ASSERT_TRUE(pump_until(app, [&] { return !transport->calls_of("sftp.read_file").empty(); }));
  EXPECT_EQ(transport->calls_of("sftp.read_file").front().params->at("path"), "/srv/b<i>x</i>.txt");
  ASSERT_TRUE(pump_until(app, [&] { return !sheet->model().is_loading(); }));
  QTest::keyClick(sheet, Qt::Key_Escape);
  QApplication::processEvents();

  ASSERT_EQ(editors(), 0);

  // A double click on the download button is clicks on the button, never the row's open.
  // (press, release, then the double click and its release, as a window system delivers them)
  QTest::mouseClick(viewport, Qt::LeftButton, {}, down);
  QMouseEvent dclick(QEvent::MouseButtonDblClick, QPointF(down), viewport->mapToGlobal(QPointF(down)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &dclick);
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, down);
  EXPECT_EQ(recorded.saved_as.size(), 3u);
  EXPECT_EQ(editors(), 0);
  // The same place on a directory's row is the row: no download, no editor.
  const std::size_t saves = recorded.saved_as.size();
  QTest::mouseClick(viewport, Qt::LeftButton, {}, sftp_quick_action_rect(dir_row, SftpQuickAction::Download).center());
  EXPECT_EQ(recorded.saved_as.size(), saves);
  EXPECT_TRUE(transport->calls_of("sftp.download").empty());
}

// A peer's panel: its channel's title, the house button, no new folder; at the drive list the
// "Drives" root, no upload and the daemon's refusal as the panel's error; on a Unix path the
// "Root /" button. A peer row's menu has neither chmod nor delete; an SSH row's has both.
TEST_F(PanelViews, APeerPanelShowsItsChannelAndOffersNoChmodOrDelete) {
  const std::string refusal = "Brisle native terminal sessions are not available in this daemon";
  transport->handler = [&](const RpcRequest& r) {
    if (r.method != "sftp.list") return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected " + r.method);
    const std::string path = r.params->at("path").get<std::string>();
    if (path.empty())
      return testing::ok_answer(
          r, J{{"entries", J::array({entry("C:\\", "C:\\", true), entry("D:\\", "D:\\", true)})}, {"cwd", ""}});
    if (path == "D:\\") return testing::refuse(r, TovanErrorCode::SftpError, refusal);
    return testing::ok_answer(
        r, J{{"entries", J::array({entry("a.txt", path + "/a.txt", false), entry("logs", path + "/logs", true)})},
             {"cwd", path}});
  };
  SessionInfo peer = testing::session(9, "u9");
  peer.protocol = HostProtocol::Brisle;
  TerminalTab tab = add(9, peer);
  store->tabs.modify([](auto& l) { l.back().sftp_panel.current_path = "C:\\Users"; });
  auto view = std::make_unique<SftpPanelView>(context, tab.id, 9u, true, chooser(), nullptr);
  view->resize(340, 500);
  view->show();
  auto listed = [&](const char* first) {
    return pump_until(app, [&] {
      return !view->model().is_loading() && view->list()->model()->rowCount() == 2 &&
             view->list()->model()->index(0, 0).data().toString() == QLatin1String(first);
    });
  };
  ASSERT_TRUE(listed("logs"));
  QApplication::processEvents();
  auto button = [&](const char* name) -> QToolButton* {
    for (auto* b : view->findChildren<QToolButton*>())
      if (b->accessibleName() == QLatin1String(name)) return b;
    return nullptr;
  };
  auto root = [&]() -> QToolButton* {
    for (auto* b : view->findChildren<QToolButton*>())
      if (b->isCheckable()) return b;
    return nullptr;
  };
  QStringList titles;
  for (auto* l : view->findChildren<QLabel*>())
    if (l->isVisible()) titles << l->text();
  EXPECT_TRUE(titles.contains("CH-5 Files")) << titles.join("|").toStdString();
  EXPECT_FALSE(titles.contains("SFTP"));
  EXPECT_TRUE(button("Switch to remote home (~)")->isVisible());
  EXPECT_FALSE(button("New Remote Folder")->isVisible());
  EXPECT_TRUE(button("Upload File(s)")->isEnabled());
  ASSERT_TRUE(root());
  EXPECT_EQ(root()->text(), "Drives");
  EXPECT_EQ(root()->toolTip(), "List Windows drives (C:\\, D:\\) or remote root (/)");
  EXPECT_FALSE(root()->icon().isNull()) << "the drive symbol";
  EXPECT_FALSE(root()->isChecked());
  EXPECT_EQ(view->findChild<QLineEdit*>(QStringLiteral("pathField"))->placeholderText(),
            "/Users/... or C:\\Users (blank for drives)");
  EXPECT_FALSE(view->findChild<QLabel*>(QStringLiteral("cwdReportHint"))->isVisible()) << "a peer has no shell here";

  // "Drives": the drive list, where nothing can be uploaded.
  auto* hint = view->findChild<QPushButton*>();
  for (auto* b : view->findChildren<QPushButton*>())
    if (b->text() == "~ Home") hint = b;
  EXPECT_FALSE(hint->isVisible());
  root()->click();
  ASSERT_TRUE(listed("C:\\"));
  QApplication::processEvents();
  EXPECT_TRUE(root()->isChecked());
  EXPECT_FALSE(button("Upload File(s)")->isEnabled()) << "no upload into the drive list";
  EXPECT_TRUE(hint->isVisible()) << "the drive list's hint with its ~ Home link";

  // The daemon's refusal (what it answers for any peer listing today), as typed, over the rows.
  view->model().commit_path("D:\\");
  ASSERT_TRUE(pump_until(app, [&] { return !view->model().is_loading(); }));
  QApplication::processEvents();
  auto* banner = view->findChild<QWidget*>(QStringLiteral("errorBanner"));
  EXPECT_TRUE(banner->isVisible());
  bool said = false;
  for (auto* l : banner->findChildren<QLabel*>())
    said |= l->textFormat() == Qt::PlainText && l->text().endsWith(QString::fromStdString(refusal));
  EXPECT_TRUE(said);
  shot(view.get(), "panel-peer-drives");

  view->model().commit_path("/home/u");
  ASSERT_TRUE(pump_until(app, [&] { return !view->model().is_loading() && view->list()->model()->rowCount() == 2; }));
  QApplication::processEvents();
  EXPECT_EQ(root()->text(), "Root /");
  EXPECT_FALSE(root()->isChecked());
  EXPECT_TRUE(button("Upload File(s)")->isEnabled());
  EXPECT_EQ(menu_texts(*view, 1), (QStringList{"Quick Edit Remote Text...", "Download...", "Copy Remote Path"}));
  view.reset();

  const TerminalTab ssh = add(7, testing::session(7, "u7"));
  auto c = content(ssh);
  toggle(ssh, *c);
  ASSERT_TRUE(c->panel());
  ASSERT_TRUE(pump_until(app, [&] { return c->panel()->list()->model()->rowCount() == 2; }));
  QApplication::processEvents();
  EXPECT_EQ(menu_texts(*c->panel(), 0),
            (QStringList{"Open Directory", "Permissions (chmod)...", "Copy Remote Path", "Delete"}));
}

// A directory of twenty thousand entries: sorted, listed as items of one view (no widget per
// row), and scrolled to its end.
TEST_F(PanelViews, TwentyThousandEntriesListAsItemsAndScroll) {
  constexpr int kDirs = 1000, kEntries = 20000;
  std::vector<J> entries;
  char name[16];
  for (int i = 0; i < kEntries; ++i) {
    std::snprintf(name, sizeof name, "%c%05d", i < kDirs ? 'd' : 'f', i);
    entries.push_back(entry(name, std::string("/big/") + name, i < kDirs, 100));
  }
  std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
  J answer = J::object();
  answer["entries"] = entries;
  answer["cwd"] = "/big";
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "sftp.list") return testing::ok_answer(r, answer);
    return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected " + r.method);
  };
  const TerminalTab tab = add(7, testing::session(7, "u7"));
  auto c = content(tab);
  const auto start = std::chrono::steady_clock::now();
  toggle(tab, *c);
  ASSERT_TRUE(c->panel());
  SftpPanelView& panel = *c->panel();
  QListView* list = panel.list();
  ASSERT_TRUE(pump_until(app, [&] { return list->model()->rowCount() == kEntries; }));
  QApplication::processEvents();
  const auto listed = std::chrono::steady_clock::now();
  EXPECT_EQ(list->model()->index(0, 0).data().toString(), "d00000");
  EXPECT_EQ(list->model()->index(kDirs - 1, 0).data().toString(), "d00999");
  EXPECT_EQ(list->model()->index(kDirs, 0).data().toString(), "f01000");
  EXPECT_LT(panel.findChildren<QWidget*>().size(), 200) << "rows are items, not widgets";
  for (int step = 0; step < 20; ++step) {
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() * step / 19);
    list->viewport()->repaint();
  }
  const auto scrolled = std::chrono::steady_clock::now();
  const QRect last = list->visualRect(list->model()->index(kEntries - 1, 0));
  EXPECT_TRUE(list->viewport()->rect().intersects(last) && list->indexAt(last.center()).row() == kEntries - 1)
      << "scrolled to the last entry " << last.y() << " in " << list->viewport()->height();
  EXPECT_EQ(list->model()->index(kEntries - 1, 0).data().toString(), "f19999");
  using ms = std::chrono::milliseconds;
  std::printf("20000 entries: listed in %lld ms, 20 scroll steps painted in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(listed - start).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(scrolled - listed).count()));
}

TEST_F(PanelViews, ALargeDirectoryShowsItsFirstPageAndKeepsItsPlaceWhileTheRestArrive) {
  // The daemon's pages of 5,000 from a directory of 12,000, each with the cursor of the next; the
  // second is held until the test has looked at the first.
  constexpr int kEntries = 12000;
  auto page = [](int from, int to) {
    J entries = J::array();
    char name[16];
    for (int i = from; i < to; ++i) {
      std::snprintf(name, sizeof name, "f%05d", i);
      entries.push_back(entry(name, std::string("/big/") + name, false, 100));
    }
    return entries;
  };
  transport->handler = [&](const RpcRequest& r) {
    if (r.method != "sftp.list") return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected " + r.method);
    const std::string cursor = r.params->contains("cursor") ? r.params->at("cursor").get<std::string>() : "";
    const int from = cursor.empty() ? 0 : std::stoi(cursor);
    const int to = std::min(kEntries, from + 5000);
    if (cursor.empty()) transport->hold_next("sftp.list");
    return testing::ok_answer(
        r, J{{"entries", page(from, to)}, {"cwd", "/big"}, {"cursor", to < kEntries ? J(std::to_string(to)) : J()}});
  };
  const TerminalTab tab = add(7, testing::session(7, "u7"));
  auto c = content(tab);
  toggle(tab, *c);
  ASSERT_TRUE(c->panel());
  SftpPanelView& panel = *c->panel();
  QListView* list = panel.list();
  ASSERT_TRUE(pump_until(app, [&] { return list->model()->rowCount() == 5000; }));
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); })) << "the rest is still on its way";
  EXPECT_TRUE(list->isVisible()) << "the first page is shown, not a loading card";
  list->doItemsLayout();
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
  const QModelIndex top = list->indexAt(QPoint(4, 4));
  const int place = list->verticalScrollBar()->value();
  ASSERT_GT(place, 0);
  shot(c.get(), "sftp-first-page");
  transport->resume_gate->resume();
  ASSERT_TRUE(pump_until(app, [&] { return list->model()->rowCount() == kEntries && !panel.model().is_loading(); }));
  QApplication::processEvents();
  EXPECT_EQ(list->verticalScrollBar()->value(), place) << "the list kept its place";
  EXPECT_EQ(list->indexAt(QPoint(4, 4)).row(), top.row());
  shot(c.get(), "sftp-whole");
}

TEST_F(PanelViews, ALocalShellsTabShowsTheLocalCardAndOpensItsDirectory) {
  SessionInfo s = testing::session(0x80000005u, "local", std::string(local_terminal::kHostId));
  s.cwd = " /var/tmp ";
  TerminalTab tab = add(0x80000005u, s);
  // A local shell alone gives no remote session: the panel is shown for the local pane itself.
  store->tabs.modify([](auto& l) { l.back().sftp_panel.is_visible = true; });
  auto view = std::make_unique<SftpPanelView>(context, tab.id, 0x80000005u, true, chooser(), nullptr);
  view->show();
  auto* open = view->findChild<QPushButton*>(QStringLiteral("openInFileManager"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text(), "Open in File Manager");
  bool titled = false;
  for (auto* l : view->findChildren<QLabel*>()) titled |= l->text() == "Local Terminal Session";
  EXPECT_TRUE(titled);
  open->click();
  EXPECT_EQ(recorded.opened, (std::vector<std::string>{"/var/tmp"}));
  EXPECT_TRUE(transport->calls_of("sftp.list").empty());
}

// ---- the real daemon ----------------------------------------------------------------------------------

class DropWithDaemon : public testing::StoreWithDaemon {};

TEST_F(DropWithDaemon, ADroppedFileReachesTheServerWithItsBytes) {
  REQUIRE_SSHD();
  ssh::testing::Sshd sshd;
  make_store(std::make_shared<testing::RecordingSecretStore>());
  store->set_host_key_prompt(std::make_shared<testing::TestHostKeyPrompt>());
  bootstrap();
  HostItem host =
      call<HostItem>(std::string(methods::kHostsCreate), J{{"name", "Drop"},
                                                           {"hostname", sshd.address()},
                                                           {"port", sshd.port()},
                                                           {"username", std::string(ssh::testing::Sshd::kUser)},
                                                           {"auth_type", "key_file"},
                                                           {"key_path", sshd.client_key_path().string()}});
  run_main(app, store->assets().refresh_assets());
  const SessionInfo opened =
      run_main(app, store->opening().open_session({.host_id = host.id, .cols = 100, .rows = 30}));
  ASSERT_LT(opened.session_id, 0x40000000u) << opened.error_message.value_or("");
  const std::uint32_t id = opened.session_id;
  ASSERT_TRUE(pump_until(app, [&] { return store->sessions->at(id).state == SessionState::Connected; }));

  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  RdpViewState rdp_views{ui};
  auto ops = make_store_session_ops(*store);
  LanguageStore language;
  MenuCommands menu{*store, ui, *ops, language};
  TerminalSurfacePool surfaces;
  ViewContext context{*store, ui, rdp_views, *ops, menu, surfaces, language, nullptr};
  store->tabs.modify([](auto& l) {
    l.front().sftp_panel.is_visible = true;
    l.front().sftp_panel.follow_terminal_cwd = false;
    l.front().sftp_panel.current_path = "/tmp";
  });
  {
    SftpPanelView panel(context, store->tabs->front().id, id, true, {}, nullptr);
    panel.resize(340, 500);
    panel.show();
    ASSERT_TRUE(pump_until(app, [&] { return !panel.model().is_loading(); }));

    const std::string name = "qdrop-" + std::to_string(::getpid()) + ".bin";
    const std::string local = dir.path + "/" + name;
    {
      std::ofstream out(local, std::ios::binary);
      for (int i = 0; i < 70000; ++i) out.put(static_cast<char>(i * 31 + 7));
    }
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(local))});
    // Dragged over the middle of the list and dropped there, delivered to the panel's window as
    // the window system delivers a drag: the widget under the point decides who takes it.
    QWindow* window = panel.window()->windowHandle();
    ASSERT_TRUE(window);
    const QPoint at = panel.list()->viewport()->mapTo(&panel, panel.list()->viewport()->rect().center());
    auto* overlay = panel.findChild<QLabel*>(QStringLiteral("dropOverlay"));
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->isVisible());
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // (the window system sends the move pre-accepted with the action the enter took)
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(enter.dropAction());
    move.accept();
    QApplication::sendEvent(window, &move);
    EXPECT_TRUE(overlay->isVisible()) << "the drop highlight";
    EXPECT_EQ(overlay->text(), "Drop files to upload to /tmp");
    shot(&panel, "panel-drop");
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(overlay->isVisible());
    ASSERT_TRUE(
        pump_until(app, [&] { return panel.model().operations_running() == 0 && !panel.model().is_loading(); }));
    EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Uploaded " + name);
    // The server's copy, read back through the daemon, is byte for byte the dropped file.
    const std::string back = dir.path + "/back.bin";
    call(std::string(methods::kSftpDownload),
         J{{"session_id", id}, {"remote_path", "/tmp/" + name}, {"local_path", back}});
    std::ifstream a(local, std::ios::binary), b(back, std::ios::binary);
    std::string sa((std::istreambuf_iterator<char>(a)), {}), sb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(sa.size(), 70000u);
    EXPECT_EQ(sa, sb);
    bool listed = false;
    for (const auto& e : panel.model().sorted_entries()) listed |= e.name == name;
    EXPECT_TRUE(listed) << "the run reloaded the directory";
    call(std::string(methods::kSftpDelete), J{{"session_id", id}, {"path", "/tmp/" + name}, {"recursive", false}});
  }
  run_main(app, store->connection().shutdown());
}

}  // namespace
}  // namespace quarrin::app
