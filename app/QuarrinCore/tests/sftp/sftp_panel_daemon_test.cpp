// The file panel against the real quarrin-core and an OpenSSH server (internal-sftp): the home
// directory, folders opened and left, typed paths, following the shell's reported directory,
// new folders, modes and deletes as the server sees them, uploads and downloads with their
// transfer records, and the remote editor's save, size limit and binary guard.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <fstream>
#include <random>

#include <QDir>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/sftp/model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "store_daemon_support.hpp"
#include "settle.hpp"

namespace quarrin::app {
namespace {

using testing::settle;

using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using testing::Screen;
using J = JsonValue;

// An unreadable file gives an empty string and not the hash of no data. The hex digits are lower
// case, as sha256sum prints them, so the result can be compared directly with remote_sha.
std::string sha256_of_file(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Each test calls open() first, which connects a session and builds a small directory over its
// shell, and finish() last, which removes that directory. Changes are made through the panel or
// editor and then checked by another route, a direct call or a command in the shell.
class PanelWithDaemon : public testing::StoreWithDaemon {
 protected:
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::uint32_t id = 0;
  Screen screen;
  std::string home, work;

  // The assertions in here leave only this function when they fail. Callers therefore wrap the
  // call in ASSERT_NO_FATAL_FAILURE, without which the test would run on with no session.
  void open(const Sshd& sshd) {
    make_store(std::make_shared<testing::RecordingSecretStore>());
    store->set_host_key_prompt(std::make_shared<testing::TestHostKeyPrompt>());
    bootstrap();
    HostItem host =
        call<HostItem>(std::string(methods::kHostsCreate), J{{"name", "Files"},
                                                             {"hostname", sshd.address()},
                                                             {"port", sshd.port()},
                                                             {"username", std::string(Sshd::kUser)},
                                                             {"auth_type", "key_file"},
                                                             {"key_path", sshd.client_key_path().string()}});
    // The host was created by a direct call to the daemon, so the store's assets are refreshed
    // before a session is opened by that host's id.
    run_main(app, store->assets().refresh_assets());
    const SessionInfo opened =
        run_main(app, store->opening().open_session({.host_id = host.id, .cols = 120, .rows = 30}));
    // An id at or above this bound is taken as a failed open, and the session's own error message
    // is then printed.
    ASSERT_LT(opened.session_id, 0x40000000u) << opened.error_message.value_or("");
    id = opened.session_id;
    // The sink is registered before the wait for Connected, so early shell output is not missed by
    // the screen.
    store->connection().register_pty_sink(id, screen.sink());
    ASSERT_TRUE(pump_until(app, [&] {
      auto it = store->sessions->find(id);
      return it != store->sessions->end() && it->second.state == SessionState::Connected;
    }));
    // A directory of this run's own in the shared test account's home.
    std::random_device rd;
    // The process id and a random number keep runs that share the account apart. Should the name
    // exist all the same, mkdir fails, the && chain stops and the marker never appears.
    const std::string name = "qpanel-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
    // bin.dat starts with byte 0xFF, which never occurs in UTF-8, and big.txt is 307,200 bytes, or
    // 300 KiB. The marker "H=/" can match only real output, because the echoed command line shows
    // "H=$HOME=" instead.
    ASSERT_TRUE(shell("cd ~ && mkdir " + name + " && cd " + name +
                          " && mkdir sub && printf 'hello\\n' > note.txt"
                          " && printf '\\377\\376\\000abc' > bin.dat && head -c 307200 /dev/zero | tr '\\0' a > big.txt"
                          " && echo H=$HOME=",
                      "H=/"));
    // The closing "=" marks the end of the path. In "H=/home/u=" the match is at 0, the path
    // starts at 2 and the next "=" is at 9, so 9 - 0 - 2 = 7 characters are taken: "/home/u".
    const auto at = screen.text.rfind("H=/");
    home = screen.text.substr(at + 2, screen.text.find('=', at + 2) - at - 2);
    work = home + "/" + name;
  }
  // Removes this run's directory, then stops the daemon.
  void finish() {
    // Without a session or a known directory there is nothing to remove, and no rm is sent with a
    // half-built path. It must come before the shutdown, because it runs in the session's shell.
    if (id && !work.empty()) shell("rm -rf '" + work + "'", "");
    run_main(app, store->connection().shutdown());
  }
  // Types a command and waits for `marker` (with a counter against earlier output).
  bool shell(const std::string& command, const std::string& marker) {
    static int n = 0;
    // The terminal echoes the typed line, which shows "$((6*7))"; "42" appears only once the shell
    // has run it. The counter tells this command's end from that of earlier ones.
    const std::string done = "done-" + std::to_string(++n) + "-";
    // The semicolon prints the end mark whether or not the command worked. With an empty marker,
    // true therefore means that the command ended, not that it succeeded.
    store->live().send_input(id, command + "; echo " + done + "$((6*7))\n");
    return pump_until(app, [&] { return screen.has(done + "42") && (marker.empty() || screen.has(marker)); });
  }
  std::string remote_sha(const std::string& path) {
    // The screen is cleared so that a sum from an earlier call cannot be taken for this one.
    screen.text.clear();
    if (!shell("sha256sum '" + path + "' | cut -c1-64 | sed 's/^/SHA=/'", "SHA=")) return {};
    // The echoed command holds "SHA=" too, inside the sed expression, so the last match is the one
    // to read. A SHA-256 is 64 hex digits.
    const auto at = screen.text.rfind("SHA=");
    return screen.text.substr(at + 4, 64);
  }
  // Any refusal by the daemon becomes an empty result, which the tests read as "not there".
  std::optional<SftpEntry> stat(const std::string& path) {
    try {
      return call<SftpEntry>(std::string(methods::kSftpStat), J{{"session_id", id}, {"path", path}});
    } catch (const RpcCallError&) {
      return std::nullopt;
    }
  }
  std::unique_ptr<SftpPanelModel> panel() {
    return std::make_unique<SftpPanelModel>(*store, ui, store->tabs->front().id, id, true);
  }
  SftpPanelState state() const { return store->tabs->front().sftp_panel; }
  bool idle(const SftpPanelModel& p) {
    // Both are checked in the same look because a finished change is followed by a reload of the
    // folder; either alone could be quiet between the two.
    return pump_until(app, [&] { return !p.is_loading() && p.operations_running() == 0; });
  }
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
  const SftpEntry* find(const SftpPanelModel& p, std::string_view name) {
    for (const auto& e : p.sorted_entries()) {
      // The pointer leads into the panel's current listing. The tests look an entry up again after
      // a reload and do not keep the pointer.
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

TEST_F(PanelWithDaemon, BrowsesFollowsTheShellAndChangesTheServer) {
  REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_NO_FATAL_FAILURE(open(sshd));
  auto p = panel();
  // Following is switched off and the path set before appear(), because the shell already stands
  // in the work directory and the first load is meant to show the home directory.
  store->tabs.modify([&](auto& l) {
    l[0].sftp_panel.follow_terminal_cwd = false;
    l[0].sftp_panel.current_path = home;
  });
  p->appear();
  ASSERT_TRUE(idle(*p));
  ASSERT_FALSE(p->local_error()) << *p->local_error();
  EXPECT_EQ(state().current_path, home);
  const std::string name = work.substr(home.size() + 1);
  ASSERT_TRUE(find(*p, name));
  EXPECT_TRUE(p->sorted_entries().front().is_dir) << "directories first";

  // A folder opened, its crumbs, the way up and a typed path.
  p->open_entry(*find(*p, name));
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, work);
  EXPECT_EQ(p->crumbs().back().label, name);
  ASSERT_TRUE(find(*p, "sub") && find(*p, "note.txt"));
  EXPECT_EQ(p->sorted_entries().front().name, "sub");
  p->navigate_up();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, home);
  // The blanks around the typed path must be dropped, or the server would be asked for a name that
  // does not exist.
  p->commit_path("  " + work + "/sub  ");
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, work + "/sub");
  // The last crumb is the folder on show, here "sub", so the one before it leads to the work
  // directory.
  p->load_directory(p->crumbs()[p->crumbs().size() - 2].path, true);  // the crumb above
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, work);
  p->load_directory(work + "/missing", true);
  ASSERT_TRUE(idle(*p));
  ASSERT_TRUE(p->displayed_error());
  EXPECT_NE(p->displayed_error()->find("SFTP error"), std::string::npos) << *p->displayed_error();
  p->dismiss_error();

  // Following the shell's reported directory: not while off, at once (after the quiet) when on.
  shell("printf '\\033]7;file://localhost" + work + "/sub\\007'", "");
  // The printed sequence is OSC 7, with which a shell reports its directory as a file URL. Waiting
  // for the session's cwd first makes sure the report has arrived, so the pause below tests the
  // panel and not a late report.
  ASSERT_TRUE(pump_until(app, [&] { return store->sessions->at(id).cwd == work + "/sub"; }));
  // Nothing signals that a follow did not take place, so the loop runs on long enough for a wrong
  // one to show.
  settle(app, 400ms);
  // The path is still the work directory: neither the failed load of "missing" nor the shell's
  // report has moved the panel.
  EXPECT_EQ(state().current_path, work);
  p->set_follow_terminal_cwd(true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, work + "/sub");
  shell("printf '\\033]7;file://localhost" + work + "\\007'", "");
  // The wait is for an entry of the new folder and not for idle(), which could be true before the
  // follow has even begun.
  ASSERT_TRUE(pump_until(app, [&] { return find(*p, "note.txt") != nullptr; }));
  EXPECT_EQ(state().current_path, work);

  // New folder, its mode, a refused mode, a recursive delete: each as the server sees it.
  ASSERT_TRUE(p->create_folder("  made  "));
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(toast(), "Created directory made");
  ASSERT_TRUE(stat(work + "/made"));
  ASSERT_TRUE(find(*p, "made")) << "reloaded after the change";
  // A file inside makes the later delete recursive, since a folder that is not empty cannot simply
  // be removed.
  ASSERT_TRUE(shell("touch '" + work + "/made/inside'", ""));
  ASSERT_TRUE(p->apply_chmod(*find(*p, "made"), " 0750 "));
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(toast(), "Updated permissions on made");
  // The mask drops the file type bits, which may come with the mode: 040750 & 07777 is 0750.
  EXPECT_EQ(stat(work + "/made")->permissions & 07777u, 0750u);
  // The entry is built by hand for a file the test account does not own, so the server has to
  // refuse the change.
  SftpEntry root_owned;
  root_owned.name = "passwd";
  root_owned.path = "/etc/passwd";
  // The call still returns true, because the mode is well formed and the request is sent. The
  // refusal comes later, as a toast.
  ASSERT_TRUE(p->apply_chmod(root_owned, "0777"));
  ASSERT_TRUE(idle(*p));
  EXPECT_TRUE(toast().starts_with("chmod failed: ")) << toast();
  EXPECT_NE(toast().find("SFTP error"), std::string::npos) << toast();
  p->delete_entry(*find(*p, "made"));
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(toast(), "Deleted made");
  EXPECT_FALSE(stat(work + "/made"));
  EXPECT_FALSE(find(*p, "made"));
  finish();
}

// A server whose every folder holds 2,000 sub-folders all the way down, whose deletes all "work":
// the panel's delete ends, and says why.
TEST_F(PanelWithDaemon, ADeleteOfAnEndlessTreeEndsWithItsReason) {
  REQUIRE_SSHD();
  ssh::testing::SshdOptions hostile;
  // The script takes the place of the SFTP server only. The shell stays a real one, which open()
  // needs to build its directory.
  hostile.sftp_script = {QUARRIN_SOURCE_DIR "/core/quarrin-daemon/tests/hostile_sftp_server.py", "endless"};
  Sshd sshd(hostile);
  ASSERT_NO_FATAL_FAILURE(open(sshd));
  auto p = panel();
  // No folder has been loaded in the panel, so the entry is made by hand; is_dir marks it as a
  // folder to be walked.
  SftpEntry tree;
  tree.name = "tree";
  tree.path = "/hostile/tree";
  tree.is_dir = true;
  p->delete_entry(tree);
  // Becoming idle is itself the check that the walk ends, as the server would go on offering
  // folders for ever.
  ASSERT_TRUE(idle(*p));
  EXPECT_TRUE(toast().starts_with("Delete failed: ")) << toast();
  EXPECT_NE(toast().find(": SFTP error: sftp delete '/hostile/tree' stopped: the tree goes deeper than 256 levels, at "
                         "'/hostile/tree/d"),
            std::string::npos)
      << toast();
  // A folder can be removed only after its contents. The limit is met on the way down, before any
  // folder has been emptied, so the count is 0.
  EXPECT_TRUE(toast().ends_with("'; 0 removed before")) << toast();
  // The footer's record of the walk says where it stopped.
  ASSERT_TRUE(pump_until(app, [&] {
    const auto& all = *store->sftp_transfer_store.transfers;
    return !all.empty() && is_delete(all.front()) && all.front().completed;
  }));
  // The record is copied, so the checks below do not depend on the shared list staying as it is.
  const SftpTransferProgress walk = store->sftp_transfer_store.transfers->front();
  EXPECT_EQ(walk.remote_path, "/hostile/tree");
  // The record is completed and has an error as well: completed means that the walk is over, not
  // that it succeeded.
  EXPECT_TRUE(walk.error && walk.error->find("stopped: the tree goes deeper than 256 levels") != std::string::npos);
  finish();
}

TEST_F(PanelWithDaemon, TransfersAndTheEditorKeepBytesExact) {
  REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_NO_FATAL_FAILURE(open(sshd));
  auto p = panel();
  // With following off, the shell's directory cannot move the panel away from the folder under
  // test.
  store->tabs.modify([](auto& l) { l[0].sftp_panel.follow_terminal_cwd = false; });
  p->load_directory(work, true);
  ASSERT_TRUE(idle(*p));

  // An upload run of two files; both arrive with their bytes, the footer's records end "Done".
  std::vector<std::string> locals;
  // The fixed seed gives the same bytes in each run. They take in zeros, line ends and values
  // above 127, so any handling as text on the way would change the hash.
  std::mt19937 rng(7);
  for (std::string n : {"one.bin", "two.bin"}) {
    locals.push_back(dir.path + "/" + n);
    // The stream belongs to the loop body and is closed at the end of each round, so the 300,000
    // bytes are on disk before the upload reads them.
    std::ofstream out(locals.back(), std::ios::binary);
    for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(rng()));
  }
  ASSERT_TRUE(p->upload(locals));
  ASSERT_TRUE(idle(*p));
  for (const auto& l : locals) {
    const std::string name = sftp::last_path_component(l);
    EXPECT_EQ(remote_sha(work + "/" + name), sha256_of_file(l)) << name;
    EXPECT_TRUE(find(*p, name)) << "reloaded after the run";
  }
  // The footer's records are waited for on their own, since they may be marked completed a little
  // after the panel is idle.
  ASSERT_TRUE(pump_until(app, [&] {
    auto mine = sftp::session_transfers(*store->sftp_transfer_store.transfers, id);
    return mine.size() == 2 && std::all_of(mine.begin(), mine.end(), [](auto& t) { return t.completed; });
  }));
  LanguageStore english;
  EXPECT_EQ(sftp::transfer_status(sftp::session_transfers(*store->sftp_transfer_store.transfers, id)[0], english),
            "Done");
  sftp::clear_done(store->sftp_transfer_store, id);
  EXPECT_TRUE(sftp::session_transfers(*store->sftp_transfer_store.transfers, id).empty());

  // A download writes the local file and does not reload.
  const auto generation = p->generation();
  // A download changes nothing on the server. The generation noted above must stay the same, which
  // shows that the folder was not loaded again.
  p->download(*find(*p, "two.bin"), dir.path + "/back.bin");
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(toast(), "Downloaded two.bin");
  EXPECT_EQ(sha256_of_file(dir.path + "/back.bin"), sha256_of_file(locals[1]));
  EXPECT_EQ(p->generation(), generation);

  // The editor: a text file saved atomically with a backup of the old content beside it.
  bool saved = false, dismissed = false;
  {
    // The editor lives in an inner scope. The flags its callbacks set by reference are declared
    // outside it, so they outlive it.
    RemoteFileEditorModel editor(*store, ui, id, *find(*p, "note.txt"));
    editor.on_saved = [&] { saved = true; };
    editor.on_dismiss = [&] { dismissed = true; };
    editor.load();
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_loading(); }));
    EXPECT_EQ(editor.content(), "hello\n");
    EXPECT_FALSE(editor.is_modified());
    // Unchanged content cannot be saved, so opening and closing a file leaves no needless backup
    // behind.
    EXPECT_TRUE(editor.save_disabled());
    editor.set_content("hello\nworld\n");
    EXPECT_TRUE(editor.is_modified());
    EXPECT_EQ(editor.save_label(english), "Save Atomically");
    editor.save();
    // The editor asks to be dismissed only after a save that worked, so once that has come the
    // saved flag and the absence of an error can be checked.
    ASSERT_TRUE(pump_until(app, [&] { return dismissed; }));
    EXPECT_TRUE(saved);
    EXPECT_FALSE(editor.error_message());
    // "hello\nworld\n" is 12 bytes. The end of the backup's name varies, so only the beginning of
    // the message is compared.
    EXPECT_TRUE(toast().starts_with("Saved note.txt (12B · backup: note.txt.quarrin.bak.")) << toast();
  }
  auto read =
      call<SftpReadResult>(std::string(methods::kSftpReadFile),
                           J{{"session_id", id}, {"path", work + "/note.txt"}, {"offset", 0}, {"max_bytes", 100}});
  EXPECT_EQ(read.content, "hello\nworld\n");
  // The listing at hand dates from before the save, so the backup can be found in it only after a
  // refresh.
  p->refresh();
  ASSERT_TRUE(idle(*p));
  const SftpEntry* backup = nullptr;
  for (const auto& e : p->sorted_entries()) {
    if (e.name.starts_with("note.txt.quarrin.bak.")) backup = &e;
  }
  ASSERT_TRUE(backup);
  EXPECT_EQ(call<SftpReadResult>(std::string(methods::kSftpReadFile),
                                 J{{"session_id", id}, {"path", backup->path}, {"offset", 0}, {"max_bytes", 100}})
                .content,
            "hello\n");

  // 300 KiB: a read-only preview. A binary file: read-only with the notice, left untouched.
  RemoteFileEditorModel big(*store, ui, id, *find(*p, "big.txt"));
  big.load();
  ASSERT_TRUE(pump_until(app, [&] { return !big.is_loading(); }));
  // The file's 307,200 bytes exceed the limit of 262,144, so only a part is loaded. It is still
  // text, and the two read-only reasons must stay apart.
  EXPECT_TRUE(big.is_truncated());
  EXPECT_FALSE(big.is_not_text());
  EXPECT_EQ(big.save_label(english), "Read-Only (>256 KiB)");
  big.set_content("changed");
  EXPECT_TRUE(big.save_disabled());
  // The limit is given in binary units and the total in decimal ones: 307,200 bytes are 300 KiB
  // but 307 kB.
  EXPECT_TRUE(big.meta_notice()->starts_with("Read-only preview: file truncated at 256 KiB (total 307 kB)"))
      << *big.meta_notice();

  const std::string before = remote_sha(work + "/bin.dat");
  RemoteFileEditorModel binary(*store, ui, id, *find(*p, "bin.dat"));
  binary.load();
  ASSERT_TRUE(pump_until(app, [&] { return !binary.is_loading(); }));
  EXPECT_TRUE(binary.is_not_text());
  EXPECT_EQ(binary.meta_notice(), "Read-only preview: not UTF-8 text; saving is disabled to prevent data loss.");
  binary.set_content(binary.content() + "x");
  EXPECT_TRUE(binary.save_disabled());
  // save is called although it is disabled, so the guard has to sit in save itself. A partial or
  // garbled text written back would destroy the file.
  binary.save();
  settle(app, 200ms);
  EXPECT_EQ(remote_sha(work + "/bin.dat"), before);
  // remote_sha returns an empty string when it fails, and two failures would compare equal; this
  // rules that out.
  EXPECT_FALSE(before.empty());
  finish();
}

// Another writer on the server (the session's own shell) changes or removes the file between the
// editor's read and its save: nothing is written over it, and each answer does what it says. An
// upload over a file that is there asks, and "keep both" leaves that file as it was.
TEST_F(PanelWithDaemon, ChangesOnTheServerAreNeverSavedOrUploadedOverUnasked) {
  REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_NO_FATAL_FAILURE(open(sshd));
  auto p = panel();
  store->tabs.modify([](auto& l) { l[0].sftp_panel.follow_terminal_cwd = false; });
  p->load_directory(work, true);
  ASSERT_TRUE(idle(*p));
  LanguageStore english;
  auto content = [&](const std::string& name) {
    try {
      return call<SftpReadResult>(std::string(methods::kSftpReadFile),
                                  J{{"session_id", id}, {"path", work + "/" + name}, {"offset", 0}, {"max_bytes", 100}})
          .content;
    } catch (const RpcCallError&) {
      // A missing file becomes a text of its own, so the checks can compare it like any other
      // content.
      return std::string("(none)");
    }
  };

  bool dismissed = false;
  {
    RemoteFileEditorModel editor(*store, ui, id, *find(*p, "note.txt"));
    editor.on_dismiss = [&] { dismissed = true; };
    editor.load();
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_loading(); }));
    editor.set_content("mine\n");
    // The change falls between the editor's read and its save, made by the shell and so unknown to
    // the editor.
    ASSERT_TRUE(shell("printf 'theirs\\n' > " + work + "/note.txt", ""));
    editor.save();
    // The wait is for the end of saving and not for a dismissal, because on a conflict the editor
    // has to stay open.
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_saving(); }));
    ASSERT_TRUE(editor.conflict()) << editor.error_message().value_or("");
    EXPECT_EQ(editor.conflict_text(english),
              "\u201Cnote.txt\u201D changed on the server after it was opened. Nothing was saved: saving now would "
              "replace that change.");
    // Plain saving stays blocked until the conflict is answered by another name, a reload or an
    // overwrite.
    EXPECT_TRUE(editor.save_disabled());
    EXPECT_FALSE(dismissed);
    EXPECT_EQ(content("note.txt"), "theirs\n");

    // Another name: a taken one is refused, the file there kept.
    editor.choose_other_name();
    EXPECT_EQ(editor.other_name_suggestion(), work + "/note (1).txt");
    // A bare name is taken within the folder of the open file. The refusal leaves the choice of a
    // name open, so another can be tried.
    editor.save_elsewhere("bin.dat");
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_saving(); }));
    EXPECT_EQ(editor.error_message(), "A file named \u201Cbin.dat\u201D is already there; choose another name.");
    EXPECT_TRUE(editor.choosing_other_name());
    EXPECT_NE(content("bin.dat"), "mine\n");

    // Reload: their text, the edits gone; then a change made again is overwritten when asked.
    editor.reload();
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_loading(); }));
    EXPECT_EQ(editor.content(), "theirs\n");
    EXPECT_FALSE(editor.conflict());
    editor.set_content("mine again\n");
    ASSERT_TRUE(shell("printf 'theirs again\\n' > " + work + "/note.txt", ""));
    editor.save();
    ASSERT_TRUE(pump_until(app, [&] { return editor.conflict().has_value(); }));
    // The overwrite is the explicit answer to the second conflict, and only it may replace the
    // other writer's text.
    editor.overwrite();
    ASSERT_TRUE(pump_until(app, [&] { return dismissed; }));
    EXPECT_EQ(content("note.txt"), "mine again\n");
  }

  // Removed meanwhile: said so; saved under another name instead.
  dismissed = false;
  {
    // This editor reads the file as the overwrite left it, and that content is gone again once the
    // shell removes the file.
    RemoteFileEditorModel editor(*store, ui, id, *find(*p, "note.txt"));
    editor.on_dismiss = [&] { dismissed = true; };
    editor.load();
    ASSERT_TRUE(pump_until(app, [&] { return !editor.is_loading(); }));
    editor.set_content("kept\n");
    ASSERT_TRUE(shell("rm " + work + "/note.txt", ""));
    editor.save();
    ASSERT_TRUE(pump_until(app, [&] { return editor.conflict().has_value(); }));
    EXPECT_EQ(editor.conflict_text(english),
              "\u201Cnote.txt\u201D was removed on the server after it was opened. Nothing was saved.");
    editor.choose_other_name();
    editor.save_elsewhere("note-kept.txt");
    ASSERT_TRUE(pump_until(app, [&] { return dismissed; }));
    EXPECT_EQ(content("note-kept.txt"), "kept\n");
    // Saving under the other name must not bring the removed file back.
    EXPECT_EQ(content("note.txt"), "(none)");
    EXPECT_TRUE(toast().starts_with("Saved note-kept.txt (5B")) << toast();
  }

  // An upload of a name the folder holds waits; "keep both" puts it beside the one there.
  const std::string local = dir.path + "/big.txt";
  {
    // The inner scope closes the stream, so the content is complete on disk when the upload
    // starts.
    std::ofstream out(local, std::ios::binary);
    out << "uploaded\n";
  }
  const std::string before = remote_sha(work + "/big.txt");
  ASSERT_TRUE(p->upload({local}));
  // The upload stays open until it is answered, so waiting for idle() here would only run out of
  // time.
  ASSERT_TRUE(pump_until(app, [&] { return p->upload_question().has_value(); }));
  // The number goes before the extension, so "big.txt" becomes "big (1).txt" and keeps its type.
  EXPECT_EQ(p->upload_question()->kept_as, "big (1).txt");
  p->answer_upload(SftpPanelModel::UploadAnswer::KeepBoth, false);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(content("big (1).txt"), "uploaded\n");
  // The hash taken before the upload shows that the file already there was not touched.
  EXPECT_EQ(remote_sha(work + "/big.txt"), before);
  EXPECT_TRUE(find(*p, "big (1).txt")) << "reloaded once answered";
  finish();
}

}  // namespace
}  // namespace quarrin::app
