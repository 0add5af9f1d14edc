// The asset sidebar offscreen, over a store with a scripted daemon: a drop of two host ids on a
// closed folder, the play button that hover puts in place of the environment badge (read from the
// view's pixels), a status change repainting its row without a reset, the folder editor and the
// workspace's sheet count, and the confirmations.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/sidebar/asset_sidebar.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sidebar/folder_editor.hpp"
#include "quarrin/app/window/sidebar/sidebar_rows.hpp"
#include "quarrin/app/window/sidebar/tunnel_sheet.hpp"
#include "quarrin/app/window/sidebar/sidebar_tree.hpp"
#include "quarrin/app/window/forwards/tunnels_button.hpp"
#include "quarrin/app/window/sidebar/empty_assets_view.hpp"
#include "quarrin/app/window/sidebar/footer_chip.hpp"
#include "quarrin/app/window/switcher/quick_switcher_button.hpp"
#include "quarrin/app/window/sidebar/sidebar_footer.hpp"
#include "quarrin/app/window/sidebar/sidebar_header.hpp"
#include "quarrin/app/window/sidebar/sidebar_split.hpp"
#include "quarrin/app/window/sidebar/ssh_config_import_sheet.hpp"
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using sidebar::SidebarModel;
using J = JsonValue;

// Sets just id and name; other fields keep their defaults, so a test that depends on one of them
// must fill it in itself.
FolderItem folder(std::string id, std::string name) {
  FolderItem f;
  f.id = std::move(id);
  f.name = std::move(name);
  return f;
}

HostItem host(std::string id, std::string name, std::optional<std::string> folder_id = std::nullopt) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.folder_id = std::move(folder_id);
  h.hostname = "10.0.0.1";
  h.username = "root";
  return h;
}

// Each test drives the view through the store, the view's own state or real Qt events, then reads
// back the model, the widgets or the requests the transport recorded. The store, transport, ui and
// window come from the base fixture.
class SidebarViewTest : public testing::ViewContextTest {
 protected:
  SidebarViewTest() : ViewContextTest("sidebar-view") {}
  // The window is the Qt parent and deletes the view, so the tests must not delete it.
  AssetSidebarView* view = nullptr;

  void SetUp() override {
    // By default hosts.update succeeds and echoes its params back as the result, or an empty
    // object if there were none. Other methods are refused. A test that needs another answer
    // replaces this handler before it triggers the call.
    transport->handler = [](const RpcRequest& r) {
      if (r.method == "hosts.update") return testing::ok_answer(r, r.params.value_or(J::object()));
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
    window.resize(300, 700);
    view = new AssetSidebarView(context, &window);
    // No layout holds the view, so it is sized by hand, and has to be again after each window
    // resize.
    view->setGeometry(window.rect());
    window.show();
    // Row rectangles and grabbed pixels are read later, so the window has to be on screen before a
    // test starts.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Runs the event loop before reading the task count, because a change just made may not have
  // started its task yet and a count of zero would then mean nothing. The last wait lets the view
  // take in what the tasks brought.
  void settle() {
    QTest::qWait(5);
    ASSERT_TRUE(testing::pump_until(app, [&] { return view->actions().running_tasks() == 0; }));
    QTest::qWait(5);
  }
  // A Qt item view paints its rows on its viewport and takes mouse and drag events there, so
  // events are sent to it and pixels grabbed from it, not from the list widget.
  QWidget* viewport() { return view->list()->viewport(); }
  // In viewport coordinates and good only for the present scroll position and rows; ask again
  // after either changes.
  QRect rect_of(const QModelIndex& i) { return view->list()->visualRect(i); }
};

TEST_F(SidebarViewTest, TwoHostIdsDroppedOnAClosedFolderMoveTheFirstAndOpenIt) {
  store->folders.set({folder("f", "Prod")});
  store->hosts.set({host("a", "alpha", "f"), host("b", "beta"), host("c", "gamma")});
  settle();
  // This is a toggle, so it closes the folder only because a folder starts out open; the
  // isExpanded check below confirms the result.
  view->state().toggle_folder("f");  // the user closed it
  settle();
  const QModelIndex target = view->model().index_of_folder("f");
  ASSERT_TRUE(target.isValid());
  EXPECT_FALSE(view->list()->isExpanded(target));

  QMimeData data;
  // The drag carries plain text with one host id per line. Both ids are known hosts outside the
  // folder, so if c stays put it is not for want of a match.
  data.setText("b\nc");
  const QPoint at = rect_of(target).center();
  // Enter, move and drop go in the order Qt delivers them in a real drag. The move is what lights
  // the folder row, and the drop puts the light out again.
  QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport(), &enter);
  QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport(), &move);
  EXPECT_TRUE(move.isAccepted());
  EXPECT_EQ(*view->state().drop_targeted_folder_id, "f") << "the folder row is lit";
  QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_FALSE(*view->state().drop_targeted_folder_id);
  settle();

  // One request, not two: b is the first id in the text and is moved, while c is neither sent nor
  // changed in the store.
  const auto sent = transport->calls_of("hosts.update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].params)["id"], "b");
  EXPECT_EQ((*sent[0].params)["folder_id"], "f");
  EXPECT_EQ(store->hosts_by_id().at("b").folder_id, "f");
  EXPECT_EQ(store->hosts_by_id().at("c").folder_id, std::nullopt);
  // The move changed the rows, so the folder is looked up again; an index taken before a model
  // change must not be reused.
  const QModelIndex now = view->model().index_of_folder("f");
  EXPECT_TRUE(view->list()->isExpanded(now));
  EXPECT_EQ(view->model().rowCount(now), 2) << "alpha and beta inside";

  // Neither captions nor a host inside a folder take a drop.
  const QPoint caption = rect_of(view->model().index(0, 0)).center();
  // The first top-level row is a caption. The same data that the folder took is refused here, so
  // the refusal comes from the place and not from the payload.
  QDragMoveEvent refused(caption, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport(), &refused);
  EXPECT_FALSE(refused.isAccepted());
}

TEST_F(SidebarViewTest, HoverPutsThePlayButtonWhereTheEnvironmentBadgeWas) {
  store->hosts.set({host("a", "alpha")});
  settle();
  const QModelIndex row = view->model().index_of_host("a");
  const QRect r = rect_of(row);
  // The delegate works out the button's place from the row's rectangle, so the test follows a
  // change of layout without numbers of its own.
  const QRect play = view->list()->row_delegate().play_button_rect(r, row);
  ASSERT_FALSE(play.isEmpty());
  // Left of the triangle inside the round button.
  const QPoint probe(play.left() + 3, play.center().y());
  // Grabs afresh at each call, so the same point can be compared before and after the hover. The
  // probe is in widget coordinates, which match image pixels at a device pixel ratio of 1.
  auto pixel = [&] { return viewport()->grab().toImage().pixelColor(probe); };
  const QColor before = pixel();
  // Without this check a badge of the same colour would let the test pass with no button drawn.
  EXPECT_NE(before, brand::kLuminousCursor);

  QTest::mouseMove(viewport(), r.center());
  // Sent directly so the result does not hang on the platform turning a mouse move into a hover
  // event. The old position, -1,-1, lies outside the viewport, as when the pointer has just come
  // in.
  QHoverEvent hover(QEvent::HoverMove, QPointF(r.center()), QPointF(r.center()), QPointF(-1, -1));
  QApplication::sendEvent(viewport(), &hover);
  QTest::qWait(5);
  EXPECT_EQ(pixel(), brand::kLuminousCursor);

  // A click on the play button connects the host.
  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
  };
  QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier, play.center());
  settle();
  // The handler refuses the call, yet the transport has recorded it. What is checked is that one
  // click asks for one session, with its terminal size, and not that a session opens.
  EXPECT_EQ(transport->calls_of("sessions.open").size(), 1u);
  EXPECT_EQ((*transport->calls_of("sessions.open")[0].params)["cols"], 120);
  EXPECT_EQ((*transport->calls_of("sessions.open")[0].params)["rows"], 36);
}

TEST_F(SidebarViewTest, ScrollingToTheEndOfALongListBringsItsNextRows) {
  std::vector<HostItem> many;
  // Numbering from 1000 gives each name four digits, so text order equals number order: h0 is
  // host-1000 and h699 is host-1699, the last row.
  for (int i = 0; i < 700; ++i) many.push_back(host("h" + std::to_string(i), "host-" + std::to_string(1000 + i)));
  store->hosts.set(many);
  settle();
  auto& model = view->model();
  // The test needs more hosts than the model hands out at first; if 700 ever fit in one go, there
  // would be nothing left to scroll for.
  ASSERT_TRUE(model.canFetchMore({}));
  const int first = model.rowCount();
  for (const bool filtered : {false, true}) {
    if (filtered) {
      // Each name contains "host", so the filter drops nobody and h699 must still turn up at the
      // end of the filtered list.
      view->filter_field()->setText("host");
      settle();
    }
    // Each time the list is scrolled to its end, the next rows come, until the last host shows.
    for (int turn = 0; turn < 10 && model.canFetchMore({}); ++turn) {
      auto* bar = view->list()->verticalScrollBar();
      // The maximum grows as rows arrive, so it is read anew each turn. The loop stops after ten
      // turns, so a model that never runs out fails the check below instead of hanging.
      bar->setValue(bar->maximum());
      settle();
    }
    EXPECT_FALSE(model.canFetchMore({})) << filtered;
    // In the filtered pass this still compares with the first count of the unfiltered list.
    EXPECT_GT(model.rowCount(), first) << filtered;
    const QModelIndex last = model.index_of_host("h699");
    ASSERT_TRUE(last.isValid()) << filtered;
    view->list()->scrollTo(last);
    settle();
    EXPECT_TRUE(viewport()->rect().intersects(rect_of(last))) << filtered;
  }
}

TEST_F(SidebarViewTest, ALongTreeShowsItsFirstRowsThenTheRestOnceOnScreen) {
  // More hosts inside folders than the first rows hold, arriving after the window.
  std::vector<FolderItem> folders;
  // The names are Site 0 to Site 19 without padding. In text order Site 9 comes after Site 19,
  // which makes it the last folder.
  for (int f = 0; f < 20; ++f) folders.push_back(folder("f" + std::to_string(f), "Site " + std::to_string(f)));
  std::vector<HostItem> many;
  for (int i = 0; i < 1500; ++i)
    many.push_back(host("h" + std::to_string(i), "host-" + std::to_string(1000 + i), "f" + std::to_string(i % 20)));
  // 1500 hosts over 20 folders is 75 in each. Host i goes to folder i % 20, so f9 gets h9, h29 and
  // so on up to h1489, since the next one would be h1509.
  store->folders.set(folders);
  store->hosts.set(many);
  // Called directly instead of settle(), which would run the event loop and could bring the
  // remaining rows before the pending state is checked.
  view->render();
  auto& model = view->model();
  ASSERT_TRUE(model.rows_pending());
  // The last folder by name holds the list's last row; it comes once the first rows are painted.
  EXPECT_FALSE(model.index_of_host("h1489").isValid());
  ASSERT_TRUE(testing::pump_until(app, [&] { return !model.rows_pending(); }));
  settle();
  // Rows that come late must not leave their folder shut: after the second part each folder is
  // still expanded.
  for (const auto& [id, at] : model.folder_rows()) EXPECT_TRUE(view->list()->isExpanded(at)) << id;
  const QModelIndex last = model.index_of_host("h1489");
  ASSERT_TRUE(last.isValid());
  EXPECT_EQ(last.parent().data().toString(), "Site 9");
  // h1489 is host-2489, the highest name in Site 9, so it has to be that folder's last row.
  EXPECT_EQ(last.row(), model.rowCount(last.parent()) - 1);
  view->list()->scrollTo(last);
  settle();
  EXPECT_TRUE(viewport()->rect().intersects(rect_of(last)));
}

TEST_F(SidebarViewTest, ALongListsFilterIsMadeBetweenFramesBeforeAnyKey) {
  // Long enough for its texts to take several parts; nobody types.
  std::vector<HostItem> many;
  for (int i = 0; i < 20000; ++i) many.push_back(host("h" + std::to_string(i), "host-" + std::to_string(i)));
  store->hosts.set(many);
  view->render();
  auto& model = view->model();
  // Compares the filter with the cache's current structure build, so texts prepared for an earlier
  // set of rows do not count as ready.
  const auto prepared = [&] { return model.host_filter().prepared_for(model.cache().structure_builds()); };
  // Has to come right after render(), before the event loop runs, as the texts are made from there
  // on.
  EXPECT_FALSE(prepared());
  ASSERT_TRUE(testing::pump_until(app, prepared));
  // The first key only searches what was made.
  const std::uint64_t builds = model.host_filter().index_builds();
  view->filter_field()->setText(QStringLiteral("host-1999"));
  settle();
  // An unchanged build count shows that typing searched the prepared texts and did not make them
  // again.
  EXPECT_EQ(model.host_filter().index_builds(), builds);
  ASSERT_TRUE(model.filtered());
  // "host-1999" is also the start of host-19990 to host-19999, so the exact name has to come ahead
  // of ten longer ones.
  EXPECT_EQ(model.filtered_hosts().front()->id, "h1999");
}

TEST_F(SidebarViewTest, AStatusChangeRepaintsItsRowWithoutAReset) {
  store->hosts.set({host("a", "alpha"), host("b", "beta")});
  settle();
  // The spies are made after settle(), so the reset or changes from filling the list are not
  // counted.
  QSignalSpy reset(&view->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changed(&view->model(), &QAbstractItemModel::dataChanged);
  store->sessions.set({{1, testing::session(1, "u1", "a", SessionState::Connected)}});
  settle();
  EXPECT_EQ(reset.count(), 0);
  // Just host a has the new session, so one dataChanged is expected; a second would mean that more
  // was repainted than needed.
  EXPECT_EQ(changed.count(), 1);
  const QRect status = rect_of(view->model().index_of_host("a"));
  // The connected dot sits at the row's left, after the list inset and the row padding.
  const QPoint dot(status.left() + SidebarRowDelegate::kListInset + 8 + 5, status.center().y());
  EXPECT_EQ(viewport()->grab().toImage().pixelColor(dot), brand::kLuminousCursor);
}

TEST_F(SidebarViewTest, ThePeerTunnelSheetFollowsItsTarget) {
  // This host is not put in the store: the sheet is opened from the target alone.
  HostItem lab;
  lab.id = "lab";
  lab.name = "Lab";
  lab.hostname = "123456789";
  lab.protocol = HostProtocol::Brisle;
  using Target = sidebar::BrisleTunnelSheetTarget;
  // Setting the target is what opens the sheet; the view reacts to it once the event loop runs,
  // hence the wait.
  view->state().brisle_tunnel_target.set(Target{lab, Target::Mode::Vnc});
  QTest::qWait(5);
  // A QPointer turns null when its widget is deleted, so it can be held across the replacement
  // below.
  QPointer<BrisleTunnelSheet> sheet = view->tunnel_sheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  EXPECT_EQ(sheet->width(), BrisleTunnelSheet::kWidth);
  EXPECT_EQ(sheet->form().mode, Target::Mode::Vnc) << "the initial mode";
  // Finds a widget by its accessible name and passes over hidden ones, so null means absent or not
  // shown in this mode. It captures the sheet variable by reference, so once that is reassigned it
  // searches the new sheet.
  auto named = [&](const QString& name) -> QWidget* {
    for (auto* w : sheet->findChildren<QWidget*>())
      if (w->accessibleName() == name && w->isVisible()) return w;
    return nullptr;
  };
  EXPECT_TRUE(named(QStringLiteral("Target Host:Port (127.0.0.1:5900 = VNC server on the peer)")));
  EXPECT_FALSE(named(QStringLiteral("Save as SSH host in sidebar (linked to this Brisle bastion)")))
      << "screen sharing saves no host";
  // Another mode of the host is another target: the open sheet is replaced, counted once.
  view->state().brisle_tunnel_target.set(Target{lab, Target::Mode::Rdp});
  QTest::qWait(5);
  ASSERT_TRUE(view->tunnel_sheet());
  // The pointer holds the old sheet, or null if that is already deleted; the new sheet differs
  // from both.
  EXPECT_NE(view->tunnel_sheet(), sheet.data());
  // Still one: the old sheet gave its count back when the new one took its own. A leaked count
  // would show here as 2.
  EXPECT_EQ(*ui.local_modal_sheet_count, 1);
  sheet = view->tunnel_sheet();
  EXPECT_TRUE(named(QStringLiteral("Save as Windows RDP host in sidebar (linked to this Brisle bastion)")));
  auto* user = qobject_cast<QLineEdit*>(named(QStringLiteral("Windows Username")));
  ASSERT_TRUE(user);
  // Spaces instead of an empty text, so the check that blocks submitting has to look past
  // whitespace.
  user->setText(QStringLiteral("   "));
  auto* submit = qobject_cast<QPushButton*>(named(QStringLiteral("Connect Windows Desktop")));
  ASSERT_TRUE(submit);
  EXPECT_FALSE(submit->isEnabled()) << "a blank user cannot be submitted";
  // Cancel closes it and clears the target.
  auto* cancel = qobject_cast<QPushButton*>(named(QStringLiteral("Cancel")));
  ASSERT_TRUE(cancel);
  cancel->click();
  QTest::qWait(5);
  // Clearing the target matters as much as closing, since the target is the state that opens the
  // sheet.
  EXPECT_FALSE(*view->state().brisle_tunnel_target);
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
}

TEST_F(SidebarViewTest, TheFolderEditorCountsItselfAsASheetWhileShown) {
  store->folders.set({folder("f", "Prod")});
  settle();
  // The second round shows that Escape leaves nothing behind: the same folder can be renamed again
  // and the count goes from 0 to 1 and back once more.
  for (int round = 0; round < 2; ++round) {
    view->state().begin_rename(store->folders->front());
    QTest::qWait(5);
    FolderEditorSheet* editor = view->folder_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(*ui.local_modal_sheet_count, 1);
    EXPECT_EQ(editor->width(), FolderEditorSheet::kWidth);
    EXPECT_EQ(editor->name_field()->text(), "Prod");
    EXPECT_EQ(editor->name_field()->accessibleName(), "Folder name");
    editor->name_field()->clear();
    EXPECT_FALSE(editor->save_button()->isEnabled()) << "a blank name cannot be saved";
    QTest::keyClick(editor, Qt::Key_Escape);
    QTest::qWait(5);
    EXPECT_FALSE(*view->state().folder_dialog_mode);
    EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  }
  // "New Subfolder..." from the folder's menu: an empty name, saved with Return.
  transport->handler = [](const RpcRequest& r) {
    // Answers as a daemon would for a new folder, with the name and parent that were sent and the
    // id "sub", which the last check looks for among the expanded folders.
    J p = r.params.value_or(J::object());
    return testing::ok_answer(r, J{{"id", "sub"},
                                   {"name", p["name"]},
                                   {"parent_id", p["parent_id"]},
                                   {"sort_order", 0},
                                   {"created_at", 1},
                                   {"updated_at", 1}});
  };
  // The caller owns the menu. It is never shown: triggering an action is enough to run it.
  std::unique_ptr<QMenu> menu(view->folder_menu(store->folders->front()));
  const auto actions = menu->actions();
  // The separator counts as one of the five. The subfolder entry is taken by position, so a change
  // in the menu's order must be followed here.
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), "New Host in Folder...");
  EXPECT_TRUE(actions[2]->isSeparator());
  actions[1]->trigger();
  QTest::qWait(5);
  ASSERT_NE(view->folder_editor(), nullptr);
  EXPECT_EQ(view->folder_editor()->name_field()->text(), "");
  QTest::keyClicks(view->folder_editor()->name_field(), " Sub ");
  QTest::keyClick(view->folder_editor()->name_field(), Qt::Key_Return);
  settle();
  EXPECT_EQ(view->folder_editor(), nullptr);
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);
  ASSERT_EQ(transport->calls_of("folders.create").size(), 1u);
  // " Sub " was typed and "Sub" was sent: the name is trimmed before the request.
  EXPECT_EQ((*transport->calls_of("folders.create")[0].params)["name"], "Sub");
  EXPECT_EQ((*transport->calls_of("folders.create")[0].params)["parent_id"], "f");
  EXPECT_TRUE(view->state().expanded_folders->contains("sub"));
}

TEST_F(SidebarViewTest, DeleteConfirmationsSayWhatGoesAndCancelKeepsIt) {
  HostItem h = host("a", "alpha");
  h.username = "";
  store->hosts.set({h});
  settle();
  // The pending host is the state behind the box: setting it shows the confirmation, and Cancel
  // has to clear it without sending a request.
  view->state().host_pending_delete.set(h);
  QTest::qWait(5);
  QMessageBox* box = view->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Delete Host?");
  EXPECT_EQ(box->informativeText(), "Remove \"alpha\" (@10.0.0.1) and its keyring credential?");
  for (auto* b : box->buttons())
    if (b->text() == "Cancel") b->click();
  QTest::qWait(5);
  EXPECT_FALSE(*view->state().host_pending_delete);
  EXPECT_TRUE(transport->calls_of("hosts.delete").empty());

  // This folder is not in the store; the message takes its name from the pending value.
  view->state().folder_pending_delete.set(folder("f", "Old"));
  QTest::qWait(5);
  ASSERT_NE(view->confirmation(), nullptr);
  EXPECT_EQ(view->confirmation()->informativeText(),
            "Delete folder \"Old\"? Hosts inside will move to the ungrouped list.");
  // Clearing the state from outside closes the box too, without a button being pressed.
  view->state().folder_pending_delete.set(std::nullopt);
  QTest::qWait(5);
  EXPECT_EQ(view->confirmation(), nullptr);
}

TEST_F(SidebarViewTest, TheTunnelsButtonTogglesTheDrawerAndCountsLiveForwards) {
  // A button of its own, apart from the view's. Being a local, it is destroyed before the
  // fixture's window, and Qt then takes it off its parent's list of children.
  SidebarTunnelsButton button(context, &window);
  EXPECT_EQ(button.toolTip(), "SSH Port Forwards (Ctrl+Shift+F)");
  EXPECT_FALSE(button.look().pill);
  // The drawer starts open and filtered to host a, so the first click closes it and the second
  // opens it again. That second opening has to drop the filter.
  ui.set_port_forward_drawer_presented(true, std::string("a"));
  button.click();
  EXPECT_FALSE(*ui.is_port_forward_drawer_presented);
  button.click();
  EXPECT_TRUE(*ui.is_port_forward_drawer_presented);
  EXPECT_FALSE(*ui.port_forward_host_filter_id) << "opened for every host";
  store->port_forward_status_store.badge_store().active_count.set(5);
  QTest::qWait(5);
  EXPECT_TRUE(button.look().pill);
  EXPECT_EQ(button.look().background, sidebar::Tone::LuminousCursor);
}

TEST_F(SidebarViewTest, HeaderFooterAndTheEmptyStore) {
  // The store is left empty, which is the condition for the view with the add button.
  settle();
  // Nothing saved: the list explains what to do, and its button opens the host editor.
  EmptyAssetsView* empty = nullptr;  // no meta-object of its own: findChild would take any widget
  for (QWidget* w : view->findChildren<QWidget*>())
    if (!empty) empty = dynamic_cast<EmptyAssetsView*>(w);
  ASSERT_NE(empty, nullptr);
  empty->add_host_button()->click();
  ASSERT_TRUE(*ui.host_editor_target);
  EXPECT_EQ((*ui.host_editor_target)->id(), "create-root");

  store->connection_status.set(CoreConnectionStatus::disconnected());
  settle();
  EXPECT_EQ(view->header()->status_label()->text(), "Core Offline");
  // Asks whether the button would show along with the view, so the answer rests on the button
  // being hidden or not within the header.
  EXPECT_TRUE(view->header()->retry_button()->isVisibleTo(view));
  EXPECT_EQ(view->header()->retry_button()->accessibleName(), "Retry Connecting to quarrin-core");
  store->connection_status.set(CoreConnectionStatus::connected());
  // Host x is not in the store, yet its session counts as live: the label counts sessions, not
  // saved hosts.
  store->sessions.set({{1, testing::session(1, "u1", "x", SessionState::Connected)}});
  settle();
  EXPECT_EQ(view->header()->status_label()->text(), "Core Ready \u00B7 1 Live");
  EXPECT_FALSE(view->header()->retry_button()->isVisibleTo(view));
  view->header()->quick_switcher_button()->click();
  EXPECT_TRUE(*ui.is_quick_switcher_presented);

  // Two-digit counts fit whole beside the switcher's full key, in either language and state, at
  // the sidebar's first width (a 1366 px screen's) and its narrowest.
  for (const int width : {SidebarSplit::kInitialWidth, SidebarSplit::kMinWidth}) {
    window.resize(width, 700);
    view->setGeometry(window.rect());
    for (const bool chinese : {false, true}) {
      language.set_language(chinese ? UiLanguage::SimplifiedChinese : UiLanguage::English);
      for (const bool online : {true, false}) {
        store->connection_status.set(online ? CoreConnectionStatus::connected() : CoreConnectionStatus::disconnected());
        std::map<std::uint32_t, SessionInfo> sessions;
        // Sixteen sessions of the local terminal host, with ids from its own base upwards. They
        // need no core, so the label has to show 16 in the offline state as well.
        for (std::uint32_t i = 0; i < 16; ++i) {
          const std::uint32_t id = local_terminal::kSessionIdBase + i;
          sessions[id] = testing::session(id, "l" + std::to_string(i), std::string(local_terminal::kHostId),
                                          SessionState::Connected);
        }
        store->sessions.set(std::move(sessions));
        settle();
        // Changed texts post layout requests; they have to be handled before the widths below are
        // read.
        QApplication::processEvents();
        const QLabel* status = view->header()->status_label();
        // A failure inside these nested loops then names the label text and the width it happened
        // at.
        SCOPED_TRACE(status->text().toStdString() + " at " + std::to_string(width));
        EXPECT_TRUE(status->text().contains(QStringLiteral("16")));
        // Compares the drawn length of the text with the room inside the label; if it were longer,
        // the end would be cut off.
        EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->contentsRect().width());
        // At the narrowest, the switcher may show its symbol alone (its key in its tooltip).
        const QWidget* key = view->header()->quick_switcher_button();
        if (width == SidebarSplit::kInitialWidth) {
          EXPECT_GE(key->width(), key->sizeHint().width()) << "its key cut";
        }
        EXPECT_GE(key->width(), key->minimumSizeHint().width());
        EXPECT_LE(key->geometry().right(), view->header()->width()) << "the switcher past the edge";
      }
    }
  }
  // The checks that follow compare English texts and expect the usual size, so both are put back.
  language.set_language(UiLanguage::English);
  window.resize(300, 700);
  view->setGeometry(window.rect());
  settle();

  SidebarFooter* footer = view->footer();
  EXPECT_EQ(footer->import_button()->accessibleName(), "Import ~/.ssh/config");
  footer->import_button()->click();
  EXPECT_TRUE(*ui.is_import_ssh_config_presented);
  // A draft left from earlier must not appear when the footer opens the editor for a new folder.
  view->state().folder_name_draft = "left over";
  footer->folder_button()->click();
  QTest::qWait(5);
  ASSERT_NE(view->folder_editor(), nullptr);
  EXPECT_EQ(view->folder_editor()->name_field()->text(), "") << "always a fresh name";
  view->folder_editor()->reject();
  McpServerStatus mcp;
  mcp.running = true;
  store->mcp_status.set(mcp);
  // Three default alerts are enough, because the footer button shows their number and not their
  // content.
  store->security_alerts.set(std::vector<SecurityAlertItem>(3));
  settle();
  EXPECT_TRUE(footer->mcp_button()->mcp_running());
  EXPECT_EQ(footer->audit_button()->alerts(), 3);
}

TEST_F(SidebarViewTest, TheHostMenuFollowsItsModel) {
  HostItem rdp = host("r", "desk");
  rdp.protocol = HostProtocol::Rdp;
  std::unique_ptr<QMenu> menu(view->host_menu(rdp));
  QStringList texts;
  // Separators are written as "--" and so are among the nine entries counted below.
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("--") : a->text());
  EXPECT_EQ(texts.size(), 9);
  EXPECT_TRUE(texts.contains("Copy RDP Address"));
  EXPECT_FALSE(texts.contains("Port Forwards..."));
  // The last entry carries a "destructive" property on its action, so the test can recognise it
  // without knowing its label.
  EXPECT_TRUE(menu->actions().back()->property("destructive").toBool());
}

TEST_F(SidebarViewTest, APeerHostsMenuHasItsSubmenusAndShowsItsAmpersands) {
  HostItem peer = host("p", "lab");
  peer.protocol = HostProtocol::Brisle;
  peer.hostname = "123456789";
  // The preferred shell given here is what marks the Bash entry further down. No hub is named, so
  // the first entry of the hub menu is the checked one.
  peer.extra = JsonValue{{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", "bash"}}}};
  std::unique_ptr<QMenu> menu(view->host_menu(peer));
  // Compares labels as the user sees them, with "&&" read as "&". It looks at one level, so
  // entries of a submenu are reached through that action's own menu(). Null if nothing matches.
  auto find = [](QMenu* m, const QString& shown) -> QAction* {
    for (QAction* a : m->actions())
      if (QString(a->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == shown) return a;
    return nullptr;
  };
  // "&" would otherwise mark a shortcut letter and vanish from the label.
  QAction* probe = find(menu.get(), QStringLiteral("Probe Connection & Path"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->text(), QStringLiteral("Probe Connection && Path"));
  QAction* bastion = find(menu.get(), QStringLiteral("P2P Bastion & LAN Hosts"));
  ASSERT_TRUE(bastion && bastion->menu());
  EXPECT_EQ(bastion->menu()->actions().size(), 2);
  QAction* shells = find(menu.get(), QStringLiteral("Open with Shell"));
  ASSERT_TRUE(shells && shells->menu());
  QStringList marked;
  for (QAction* a : shells->menu()->actions())
    if (a->isChecked()) marked << a->text();
  // Comparing the whole list shows that Bash is marked and that no other shell is.
  EXPECT_EQ(marked, QStringList{QStringLiteral("Bash (Unix) (Default)")});
  QAction* hub = find(menu.get(), QStringLiteral("Sorvane Node"));
  ASSERT_TRUE(hub && hub->menu());
  EXPECT_TRUE(hub->menu()->actions().front()->isChecked()) << "follows the global hub";
  ASSERT_TRUE(find(menu.get(), QStringLiteral("Copy")) && find(menu.get(), QStringLiteral("Copy"))->menu());
  EXPECT_TRUE(menu->actions().back()->property("destructive").toBool());
}

// A fresh directory to stand in for the home directory, removed with its contents when the test's
// scope ends.
struct TempHome {
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qhXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  std::string path;
};

// The file panel of a test: answers with a path it was given.
class StubPicker final : public import::FilePicker {
 public:
  std::optional<std::string> answer;
  std::string started_in;
  // Calls done before it returns, so right after the click on the choose button the start folder
  // is recorded and the answer handed over. The first argument is ignored.
  void choose_file(const std::string&, const std::string& start,
                   std::function<void(std::optional<std::string>)> done) override {
    started_in = start;
    done(answer);
  }
};

TEST_F(SidebarViewTest, TheImportSheetOnAMissingConfigAndOnAChosenFile) {
  TempHome home;
  // HOME belongs to the whole process, so the old value is kept and put back at the end.
  const QByteArray old_home = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(home.path));
  // Shared, so the test can still set the answer after the sheet has been given the picker.
  auto picker = std::make_shared<StubPicker>();
  auto* sheet = new SshConfigImportSheet(context, &window, picker);
  // The sheet deletes itself when it closes, which is why the test does not delete it and later
  // watches it through a QPointer.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
  // Both conditions are needed: no running loads is also true before the first one starts, and the
  // generation shows that it did start.
  ASSERT_TRUE(testing::pump_until(
      app, [&] { return sheet->model().load_generation() == 1 && sheet->model().running_loads() == 0; }));
  QTest::qWait(5);
  EXPECT_EQ(sheet->size(), QSize(SshConfigImportSheet::kWidth, SshConfigImportSheet::kHeight));
  // Compares the fixed start of the message and leaves out the system's reason after it. "Could
  // not read " has 15 characters and "/.ssh/config: " has 14; with a 13-character home path that
  // makes 42.
  EXPECT_EQ(sheet->error_line()->text().left(15 + static_cast<int>(home.path.size()) + 14),
            QString::fromStdString("Could not read " + home.path + "/.ssh/config: "));
  EXPECT_TRUE(sheet->error_line()->isVisibleTo(sheet));
  EXPECT_EQ(sheet->editor()->toPlainText(), "");
  EXPECT_EQ(sheet->preview_caption()->text(), "Detected Hosts (0)");
  EXPECT_EQ(sheet->preview_texts(), QStringList{"No concrete Host entries found."});
  EXPECT_FALSE(sheet->import_button()->isEnabled());
  EXPECT_EQ(sheet->import_button()->text(), "Import Hosts");

  // A chosen file: the box goes off and the file loads into the editor and the preview.
  const std::string chosen = home.path + "/other_config";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded. The Host line has two names that share the user and port, which gives two preview
  // rows, each with its own name as the address.
  std::ofstream(chosen) << "Host one two\n  User ops\n  Port 2200\n";
  // Ticked first, so that finding it unticked below is the effect of choosing a file.
  sheet->custom_text_box()->setChecked(true);
  picker->answer = chosen;
  sheet->choose_button()->click();
  // The panel is pointed at .ssh even though this home has no such directory.
  EXPECT_EQ(picker->started_in, home.path + "/.ssh");
  // The text has to be there as well, since no load is running before the chosen file's load
  // begins either.
  ASSERT_TRUE(testing::pump_until(
      app, [&] { return sheet->model().running_loads() == 0 && !sheet->model().raw_config_text().empty(); }));
  QTest::qWait(5);
  EXPECT_FALSE(sheet->custom_text_box()->isChecked());
  EXPECT_EQ(sheet->path_field()->text(), QString::fromStdString(chosen));
  EXPECT_EQ(sheet->preview_caption()->text(), "Detected Hosts (2)");
  EXPECT_EQ(sheet->preview_texts(), (QStringList{"one ops@one:2200", "two ops@two:2200"}));
  EXPECT_TRUE(sheet->import_button()->isEnabled());
  EXPECT_FALSE(sheet->error_line()->isVisibleTo(sheet));

  // Import Hosts: what came in is in the toast, and the sheet closes itself.
  transport->handler = [](const RpcRequest& r) {
    // The daemon's answer lists the hosts it created; the toast's count and names match this list.
    J hosts = J::array();
    for (const char* name : {"one", "two"})
      hosts.push_back(J{{"id", name},
                        {"name", name},
                        {"hostname", name},
                        {"port", 2200u},
                        {"username", "ops"},
                        {"auth_type", "agent"},
                        {"created_at", 1},
                        {"updated_at", 1}});
    return testing::ok_answer(r, J{{"hosts", hosts}});
  };
  // Taken before the click, because the sheet may be gone afterwards and the plain pointer must
  // not be used from then on.
  QPointer<SshConfigImportSheet> open_sheet(sheet);
  sheet->import_button()->click();
  ASSERT_TRUE(testing::pump_until(app, [&] { return open_sheet.isNull(); })) << "the sheet stayed open";
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Imported 2 host(s) from SSH config: one, two");
  qputenv("HOME", old_home);
}

}  // namespace
}  // namespace quarrin::app
