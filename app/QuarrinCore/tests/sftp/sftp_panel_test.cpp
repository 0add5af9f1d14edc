// The file panel's rules without a daemon: paths, crumbs, order and modes as tables; the panel's
// loads, following and owed work over a scripted daemon with a clock of the test's own.
#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <set>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/sftp/model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "store_support.hpp"
#include "settle.hpp"

namespace quarrin::app {
namespace {

using testing::settle;

using testing::pump_until;
using testing::run_main;
using J = JsonValue;
using namespace std::chrono_literals;

// ---- pure rules ---------------------------------------------------------------------------------------

TEST(SftpPaths, DisplayJoinAndDriveTests) {
  // One row holds the raw path, whether the session is a peer, and the text the panel should show.
  // The peer flag matters for blank input, which means the drive list on a peer and the current
  // directory elsewhere.
  struct Display {
    std::string in;
    bool peer;
    std::string out;
  };
  // Surrounding blanks go first, then trailing separators, but a root keeps its one separator. The
  // source text "C:\\\\" is C: with two backslashes, which is no drive root, so both are stripped
  // and "C:" is left. Blank input without a peer becomes "."; an empty path on a peer stays empty.
  for (const auto& c : std::vector<Display>{{"  /srv/data//  ", false, "/srv/data"},
                                            {"C:\\", true, "C:\\"},
                                            {"C:/", true, "C:/"},
                                            {"C:\\\\", true, "C:"},
                                            {"/", false, "/"},
                                            {"  ", false, "."},
                                            {"", true, ""},
                                            {"~/x/", false, "~/x"}})
    EXPECT_EQ(sftp::normalized_display_path(c.in, c.peer), c.out) << c.in;

  struct Join {
    std::string base, out;
  };
  // A base in drive form gets a backslash, any other base a slash, and a separator already at the
  // end is reused. The drive form decides, not the separators inside the base, so "C:/Users" gives
  // "C:/Users\x". A blank base adds nothing, which leaves the bare name.
  for (const auto& c : std::vector<Join>{{"/home/u", "/home/u/x"},
                                         {"C:\\Users", "C:\\Users\\x"},
                                         {"C:\\", "C:\\x"},
                                         {"C:/", "C:/x"},
                                         {"C:/Users", "C:/Users\\x"},
                                         {"~", "~/x"},
                                         {"/", "/x"},
                                         {" ", "x"},
                                         {"/srv/", "/srv/x"}})
    EXPECT_EQ(sftp::join_remote_path(c.base, "x"), c.out) << c.base;

  // A root is a letter in either case, a colon and at most one separator of either kind. Two
  // backslashes, a digit before the colon or a missing letter fail the test.
  for (std::string root : {"C:", "c:/", "D:\\"}) EXPECT_TRUE(sftp::is_windows_drive_root(root)) << root;
  for (std::string not_root : {"C:\\Users", "C:\\\\", "1:", "/", ":"})
    EXPECT_FALSE(sftp::is_windows_drive_root(not_root)) << not_root;
}

TEST(SftpPaths, TheWayUpOnEachKindOfSession) {
  struct Up {
    std::string from;
    bool peer;
    std::optional<std::string> to;
  };
  // No value means there is no way up, while an empty string is a real target: a peer's drive list
  // above "C:\". Relative paths grow instead of being cut, because dropping the last part of
  // "a/.." would give "a", which lies below the start and not above it. The parent of "C:\Users"
  // keeps its backslash so that it is still a drive root.
  for (const auto& c : std::vector<Up>{{"C:\\Users\\bob", true, "C:\\Users"},
                                       {"C:\\Users\\bob\\", true, "C:\\Users"},
                                       {"C:\\Users", true, "C:\\"},
                                       {"C:\\", true, ""},
                                       {"C:/Users", true, "C:/"},
                                       {"/home", false, "/"},
                                       {"/home", true, "/"},
                                       {"/", false, std::nullopt},
                                       {"", true, std::nullopt},
                                       {"docs", false, "."},
                                       {"docs", true, ""},
                                       {".", false, ".."},
                                       {".", true, ""},
                                       {"..", false, "../.."},
                                       {"a/..", false, "a/../.."},
                                       {"~/projects/app/", false, "~/projects"},
                                       {"/var/log", false, "/var"}})
    EXPECT_EQ(sftp::parent_directory(c.from, c.peer), c.to) << c.from << (c.peer ? " (peer)" : "");
}

TEST(SftpPaths, CrumbsForSshUnixPeerAndWindowsPeerPaths) {
  using C = std::vector<sftp::Crumb>;
  // Each crumb pairs the label shown with the full path that a click opens, so the paths grow from
  // left to right and the last one is the directory itself.
  EXPECT_EQ(sftp::path_breadcrumbs("/home/user/src", false),
            (C{{"/", "/"}, {"home", "/home"}, {"user", "/home/user"}, {"src", "/home/user/src"}}));
  // A peer with a slash path gets the same crumbs as an SSH session, without a drive crumb in
  // front; the trailing slash adds no empty crumb.
  EXPECT_EQ(sftp::path_breadcrumbs("/var/log/", true), (C{{"/", "/"}, {"var", "/var"}, {"log", "/var/log"}}));
  EXPECT_EQ(sftp::path_breadcrumbs("~/projects/app", false),
            (C{{"~", "~"}, {"projects", "~/projects"}, {"app", "~/projects/app"}}));
  // On a drive path the first crumb carries the empty path, which lists the drives. The "C:" crumb
  // hides the separator in its label but keeps it in its path, since the join and root rules
  // depend on it.
  EXPECT_EQ(sftp::path_breadcrumbs("C:\\Users\\bob", true),
            (C{{"Drives", ""}, {"C:", "C:\\"}, {"Users", "C:\\Users"}, {"bob", "C:\\Users\\bob"}}));
  EXPECT_EQ(sftp::path_breadcrumbs("C:/data", true), (C{{"Drives", ""}, {"C:", "C:/"}, {"data", "C:/data"}}));
  EXPECT_EQ(sftp::path_breadcrumbs(" ", true), (C{{"Drives / Root", ""}}));
  EXPECT_EQ(sftp::path_breadcrumbs(" ", false), (C{{".", "."}}));
  EXPECT_EQ(sftp::path_breadcrumbs("~", true), (C{{"~", "~"}}));
  EXPECT_EQ(sftp::path_breadcrumbs("/", false), (C{{"/", "/"}}));
}

TEST(SftpPaths, DirectoriesFirstThenNamesWithoutCaseAndStable) {
  auto e = [](std::string name, bool dir) {
    SftpEntry x;
    x.name = name;
    x.path = "/" + name;
    x.is_dir = dir;
    return x;
  };
  // "A" comes before "a" in the input and the two are equal without case, so this pair tests
  // stability; "alpha" and "Zeta" are given in reverse, so that pair tests the order of names.
  const auto sorted = sftp::sorted_entries(
      {e("b.txt", false), e("A", false), e("a", false), e("Zeta", true), e("alpha", true), e("file10", false)});
  std::vector<std::string> names;
  for (const auto& x : sorted) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A", "a", "b.txt", "file10"}));
}

TEST(SftpPaths, OctalModesAndDrafts) {
  struct Mode {
    std::string text;
    std::optional<std::uint32_t> mode;
  };
  // Blanks around the text and one leading sign are accepted, and "-0" passes because its value is
  // still zero. The limit is 32 bits, not the permission bits: 37777777777 is a 3 followed by ten
  // 7s, or 2 + 30 bits all set, and 40000000000 is one more, so it has no value.
  for (const auto& c : std::vector<Mode>{{" 0755 \n", 0755u},
                                         {"+644", 0644u},
                                         {"17777", 017777u},
                                         {"-0", 0u},
                                         {"-1", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"0758", std::nullopt},
                                         {"7a", std::nullopt},
                                         {"37777777777", 0xFFFFFFFFu},
                                         {"40000000000", std::nullopt}})
    EXPECT_EQ(sftp::parse_octal_mode(c.text), c.mode) << c.text;
  // The draft drops the file type bits above the permissions, so 0100755 becomes "0755", keeps the
  // setuid digit of 04755, and pads to four digits, which makes zero "0000".
  EXPECT_EQ(sftp::octal_draft(0100755), "0755");
  EXPECT_EQ(sftp::octal_draft(04755), "4755");
  EXPECT_EQ(sftp::octal_draft(0), "0000");
}

TEST(SftpPaths, RowIconsDetailsAndTheDeleteQuestion) {
  SftpEntry f;
  // The lambda writes all three fields on each call, so no flag is left over from the call before.
  // The extension is compared without case, and a link wins over a directory: "lib" with both
  // flags gets the link icon.
  auto icon = [&](std::string name, bool dir = false, bool link = false) {
    f.name = name;
    f.is_dir = dir;
    f.is_symlink = link;
    return sftp::icon_name(f);
  };
  EXPECT_EQ(icon("NOTES.MD"), "text-plain");
  EXPECT_EQ(icon("Makefile"), "text-x-generic");
  EXPECT_EQ(icon("archive.tar.gz"), "text-x-generic");
  EXPECT_EQ(icon("config.YAML"), "text-x-generic-template");
  EXPECT_EQ(icon("run.sh"), "text-x-script");
  EXPECT_EQ(icon("lib", true, true), "emblem-symbolic-link");
  EXPECT_EQ(icon("lib", true), "folder");

  SftpEntry zero;
  zero.name = "x";
  // The largest unsigned size doesn't fit a signed 64-bit number, so the detail must clamp it to
  // INT64_MAX before formatting. Without the clamp it could turn negative.
  zero.size = UINT64_MAX;
  auto d = sftp::row_detail(zero, true);
  EXPECT_EQ(d.permissions, "----------");
  EXPECT_EQ(d.size, formatters::bytes(static_cast<std::uint64_t>(INT64_MAX)));
  zero.is_dir = true;
  d = sftp::row_detail(zero, false);
  EXPECT_TRUE(d.dir_label);
  EXPECT_FALSE(d.permissions);
  EXPECT_FALSE(d.size);

  // A store that has had no language set gives English texts, which is what the expected strings
  // rely on. Whether the contents are mentioned follows from is_dir alone, as both entries leave
  // their names empty.
  LanguageStore english;
  SftpEntry dir;
  dir.path = "/srv/app";
  dir.is_dir = true;
  EXPECT_EQ(sftp::delete_message(dir, english), "Permanently delete \"/srv/app\" and its contents?");
  SftpEntry file;
  file.path = "/srv/app/a.txt";
  EXPECT_EQ(sftp::delete_message(file, english), "Permanently delete \"/srv/app/a.txt\"?");
}

TEST(SftpPaths, TheFooterListsOneSessionAndClearsOnlyItsFinishedTransfers) {
  SftpTransferStore store;
  // The helper leaves total_bytes at 0 and sets bytes_transferred to 1200 for every record, so the
  // status texts below differ just by completion, error, direction and language.
  auto t = [](std::string id, std::uint32_t session, bool done, std::optional<std::string> error = std::nullopt) {
    SftpTransferProgress p;
    p.transfer_id = id;
    p.session_id = session;
    p.direction = "UPLOAD";
    p.remote_path = "/srv/" + id + ".bin";
    p.total_bytes = 0;
    p.bytes_transferred = 1200;
    p.completed = done;
    p.error = std::move(error);
    return p;
  };
  // Each new record goes to the front, so after five upserts the store holds e, d, c, b, a.
  // Session 1 then sees e, d, b, a, and those are the indexes used below: mine[1] is the failed d
  // and mine[3] the finished a.
  for (auto p : {t("a", 1, true), t("b", 1, false), t("c", 2, true), t("d", 1, true, "denied"), t("e", 1, false)})
    store.upsert(p);
  LanguageStore english;
  auto mine = sftp::session_transfers(*store.transfers, 1);
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine.front().transfer_id, "e");
  // An error takes the place of "Done" even though the record is also marked completed.
  EXPECT_EQ(sftp::transfer_status(mine[1], english), "denied");
  EXPECT_EQ(sftp::transfer_status(mine[0], english), "1.2 kB / 0 bytes");
  EXPECT_EQ(sftp::transfer_status(mine[3], english), "Done");
  // The record's direction is written "UPLOAD" in capitals, so the check has to accept that
  // spelling as well.
  EXPECT_TRUE(is_upload(mine[0]));

  // Both a, which succeeded, and d, which failed, count as finished and go. The finished c stays
  // because it belongs to session 2.
  sftp::clear_done(store, 1);
  std::vector<std::string> left;
  for (const auto& p : *store.transfers) left.push_back(p.transfer_id);
  EXPECT_EQ(left, (std::vector<std::string>{"e", "c", "b"}));
  sftp::clear_done(store, 1);  // only running ones left: nothing changes
  EXPECT_EQ(store.transfers->size(), 3u);

  // A recursive delete's records count what it removed, in both languages.
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  struct Delete {
    bool done;
    std::optional<std::string> error;
    std::string english, chinese;
  };
  // For a delete, bytes_transferred is a count of removed entries, so 1200 is shown as "1,200" and
  // not as "1.2 kB". A failed delete still tells how many entries were removed before it stopped.
  for (const auto& c :
       std::vector<Delete>{{false, std::nullopt, "Deleting: 1,200 removed", "正在删除：已删除 1,200 项"},
                           {true, std::nullopt, "Done: 1,200 removed", "完成：已删除 1,200 项"},
                           {true, "SFTP error: denied", "Stopped after 1,200 removed: SFTP error: denied",
                            "已删除 1,200 项后停止：SFTP error: denied"}}) {
    auto d = t("x", 1, c.done, c.error);
    d.direction = "delete";
    EXPECT_TRUE(is_delete(d));
    EXPECT_EQ(sftp::transfer_status(d, english), c.english);
    EXPECT_EQ(sftp::transfer_status(d, chinese), c.chinese);
  }
}

// ---- the panel over a scripted daemon ----------------------------------------------------------------

class FakeScheduler final : public SftpDelayScheduler {
 public:
  // Tokens start at 1 and rise by one, and the due time is taken from the scheduler's own clock.
  // No real time passes: a callback runs when a test calls advance() far enough.
  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    pending[++next] = {now + delay, std::move(fn)};
    return next;
  }
  void cancel(std::uint64_t token) override { pending.erase(token); }
  void advance(std::chrono::milliseconds by) {
    // The clock jumps the whole step before any callback runs, so a timer set from inside a
    // callback counts from the new time and not from the moment the old one was due.
    now += by;
    // The map is ordered by token, so due callbacks run in the order they were scheduled, not in
    // the order of their due times.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.first <= now) {
        // The function is moved out and its entry erased before the call, so a callback that
        // schedules again doesn't find its own entry pending. Adding to a std::map leaves the
        // iterator valid, and the new entry, having the highest token, is still reached in this
        // pass.
        auto fn = std::move(it->second.second);
        it = pending.erase(it);
        fn();
      } else {
        ++it;
      }
    }
  }
  std::chrono::milliseconds now{0};
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
};

// The fixture joins the real store and panel model to a scripted transport and a manual timer. The
// members are built from top to bottom and destroyed in reverse, so the store, which is made from
// the runtime and the transport, goes away before both.
class PanelOverScript : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "sftp-panel"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::shared_ptr<FakeScheduler> timers = std::make_shared<FakeScheduler>();
  Uuid pane = Uuid::random();
  // This is the test's own copy, kept for its id. Changes made by the panel or by a test land in
  // the store's list, so read them through state().
  TerminalTab tab;

  void SetUp() override {
    // Every listing answers with one file named after the directory, and "~" resolves to /home/u.
    transport->handler = [](const RpcRequest& r) {
      // Methods other than sftp.list are refused here, so a test that needs uploads or deletes to
      // succeed must wrap or replace this handler.
      if (r.method != "sftp.list") return testing::refuse(r, TovanErrorCode::MethodNotFound, "unexpected");
      const std::string path = r.params->at("path").get<std::string>();
      if (path == "/denied") return testing::refuse(r, TovanErrorCode::SftpError, "permission denied");
      // The row's name is "in" plus the directory, so a listing of /fast holds "in/fast", and a
      // test can tell from the rows which answer was shown.
      const std::string dir = path == "~" ? "/home/u" : path;
      return testing::ok_answer(r, J{{"entries", J::array({J{{"name", "in" + dir},
                                                             {"path", dir + "/f"},
                                                             {"is_dir", false},
                                                             {"is_symlink", false},
                                                             {"size", 1u},
                                                             {"permissions", 0644u},
                                                             {"modified_at", nullptr}}})},
                                     {"cwd", dir}});
    };
  }
  // The record is written under its id, replacing one that was there. Without a cwd the session
  // acts as a shell that has not reported its directory.
  void add_session(std::uint32_t id, SessionState state = SessionState::Connected,
                   std::optional<std::string> cwd = std::nullopt, HostProtocol protocol = HostProtocol::Ssh) {
    SessionInfo s = testing::session(id, "uuid-" + std::to_string(id), "h1", state);
    s.cwd = std::move(cwd);
    s.protocol = protocol;
    store->sessions.modify([&](auto& map) { map[id] = s; });
  }
  // Call this before panel(), which takes its tab id from the member set here. The path and
  // visibility are set before the tab is copied into the store, as later changes to the member
  // would not reach it.
  void add_tab(std::uint32_t id, std::string current_path = ".") {
    tab = TerminalTab::single("t", id, std::nullopt);
    pane = tab.active_pane_id;
    tab.sftp_panel.is_visible = true;
    tab.sftp_panel.current_path = std::move(current_path);
    store->tabs.modify([&](auto& list) { list.push_back(tab); });
  }
  // The session id is passed separately from the tab, so a test can open a panel on an id that has
  // no session record or differs from the one in the tab's pane.
  std::unique_ptr<SftpPanelModel> panel(std::uint32_t id, bool visible = true) {
    return std::make_unique<SftpPanelModel>(*store, ui, tab.id, id, visible,
                                            SftpPanelModel::Options{.scheduler = timers, .peer_os = {}, .window = {}});
  }
  // The first tab in the store is read, so the tests built on this fixture work with a single tab.
  SftpPanelState state() const { return store->tabs->front().sftp_panel; }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& c : transport->calls_of("sftp.list")) out.push_back(c.params->at("path").get<std::string>());
    return out;
  }
  void set_cwd(std::uint32_t id, std::string cwd) {
    store->sessions.modify([&](auto& map) { map[id].cwd = std::move(cwd); });
  }
  // Loads and operations such as uploads are tracked apart, so both must have ended. The result is
  // false if that doesn't happen in time, which is why the callers assert on it.
  bool idle(const SftpPanelModel& p) {
    return pump_until(app, [&] { return !p.is_loading() && p.operations_running() == 0; });
  }
};

TEST_F(PanelOverScript, SessionKindsAndTheFirstDirectory) {
  add_session(7, SessionState::Connected, "/home/u");
  add_tab(7, "/var/log");
  auto p = panel(7);
  EXPECT_EQ(p->resolved_initial_directory_path(), "/home/u") << "following prefers the terminal";
  store->tabs.modify([](auto& l) { l[0].sftp_panel.follow_terminal_cwd = false; });
  EXPECT_EQ(p->resolved_initial_directory_path(), "/var/log");
  // With following off a stored path wins, but "~" is still replaced by the directory the session
  // has reported. Once that report is gone, as the next lines show, "~" is passed on as it is.
  store->tabs.modify([](auto& l) { l[0].sftp_panel.current_path = "~"; });
  EXPECT_EQ(p->resolved_initial_directory_path(), "/home/u");
  store->sessions.modify([](auto& m) { m[7].cwd.reset(); });
  EXPECT_EQ(p->resolved_initial_directory_path(), "~");
  EXPECT_FALSE(p->is_local());
  EXPECT_FALSE(p->is_peer());

  // Local by range before the record arrives; a placeholder or RDP-edge id is not.
  EXPECT_TRUE(panel(0x80000000u)->is_local());
  // None of these ids has a session record, so the number alone decides. The local range runs from
  // 0x80000000 to 0x9FFFFFFF with both ends included, and the two ids just outside it are tested
  // as well.
  EXPECT_TRUE(panel(0x9FFFFFFFu)->is_local());
  EXPECT_FALSE(panel(0xA0000000u)->is_local());
  EXPECT_FALSE(panel(0x7FFFFFFFu)->is_local());
  auto local = panel(0x80000001u);
  // Both ways into a load are tried, the first showing of the panel and a direct request, and
  // neither may start a call or a spinner.
  local->appear();
  local->load_directory("/etc", true);
  EXPECT_FALSE(local->is_loading());
  EXPECT_TRUE(listed().empty()) << "a local panel lists nothing";
  // A cwd made of blanks counts as missing, so the target falls back to the home directory instead
  // of using the blanks as a path.
  add_session(0x80000002u, SessionState::Connected, "  ");
  EXPECT_EQ(panel(0x80000002u)->local_target_directory(), QDir::homePath().toStdString());

  // A peer: a Unix peer by its path, a Windows peer by its link's system.
  add_session(9, SessionState::Connected, std::nullopt, HostProtocol::Brisle);
  auto peer = std::make_unique<SftpPanelModel>(
      *store, ui, tab.id, 9, true,
      SftpPanelModel::Options{.scheduler = timers,
                              .peer_os = [&](const HostItem&) -> std::optional<std::string> { return "Ubuntu Linux"; },
                              .window = {}});
  EXPECT_TRUE(peer->is_peer());
  store->tabs.modify([](auto& l) { l[0].sftp_panel.current_path = " "; });
  EXPECT_TRUE(peer->is_at_drive_root());
  EXPECT_FALSE(peer->is_unix_peer()) << "no host record: no link to ask";
  // A path that starts with a slash settles the question without asking peer_os, so the missing
  // host record does no harm here. With a blank path, just above, nothing in the path helps and
  // the answer is no.
  store->tabs.modify([](auto& l) { l[0].sftp_panel.current_path = "/"; });
  EXPECT_TRUE(peer->is_unix_peer());
  store->tabs.modify([](auto& l) { l[0].sftp_panel.current_path = "C:\\Users"; });
  EXPECT_FALSE(peer->is_unix_peer());
}

// The home folder shows as its real path, never "."; a shell that sends no directory reports gets
// the panel's hint on how to turn them on, while following is on.
TEST_F(PanelOverScript, TheHomeFolderShowsItsPathAndAShellWithoutReportsGetsTheHint) {
  transport->handler = [](const RpcRequest& r) {
    const std::string path = r.params->at("path").get<std::string>();
    // The session directory is null in every answer, and "directory" is added for the two
    // spellings of home. The panel therefore has to take the shown path from "directory" when it
    // is there and keep the requested path when it isn't, as /tmp shows.
    J answer{{"entries", J::array()}, {"cwd", nullptr}};
    if (path == "." || path == "~") answer["directory"] = "/home/u";
    return testing::ok_answer(r, answer);
  };
  add_session(7);
  add_tab(7, ".");
  auto p = panel(7);
  EXPECT_TRUE(p->shows_cwd_report_hint()) << "connected, following, and no report yet";
  p->appear();
  ASSERT_TRUE(idle(*p));
  // The request still carries "."; the real path is learned from the answer and not worked out
  // beforehand.
  EXPECT_EQ(listed(), std::vector<std::string>{"."});
  EXPECT_EQ(state().current_path, "/home/u");
  EXPECT_EQ(p->display_path(), "/home/u");
  p->load_directory("/tmp", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, "/tmp") << "a listing that is not of home keeps its path";

  LanguageStore en;
  const std::string hint = SftpPanelModel::cwd_report_hint(en);
  EXPECT_NE(hint.find("~/.bashrc"), std::string::npos) << hint;
  EXPECT_NE(hint.find("PROMPT_COMMAND="), std::string::npos) << hint;
  set_cwd(7, "/srv");
  EXPECT_FALSE(p->shows_cwd_report_hint()) << "the shell reports its directory";
  store->sessions.modify([](auto& m) { m[7].cwd.reset(); });
  store->tabs.modify([](auto& l) { l[0].sftp_panel.follow_terminal_cwd = false; });
  EXPECT_FALSE(p->shows_cwd_report_hint()) << "not following: nothing to explain";
  EXPECT_EQ(p->path_placeholder(en), "/path/to/dir");
}

TEST_F(PanelOverScript, ASupersededLoadNeitherShowsItsListingNorItsErrorNorEndsTheSpinner) {
  add_session(7);
  add_tab(7, "/a");
  auto p = panel(7);
  // The next listing is held until its gate is resumed, which lets the test choose the order in
  // which two loads finish.
  transport->hold_next("sftp.list");
  p->load_directory("/slow", true);
  // Wait until the hold has caught /slow before starting the second load; otherwise the test
  // couldn't be sure which of the two was held.
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  p->load_directory("/fast", true);
  ASSERT_TRUE(pump_until(app, [&] { return state().current_path == "/fast"; }));
  // The spinner belongs to the newest load, so it ends with /fast although the answer for /slow is
  // still outstanding.
  EXPECT_FALSE(p->is_loading());
  transport->resume_gate->resume();
  ASSERT_TRUE(pump_until(app, [&] { return listed().size() == 2; }));
  // The checks after this expect that nothing changes, so the late answer needs time to arrive
  // first. Without the wait they could pass before it was handled.
  settle(app, std::chrono::milliseconds(50));
  EXPECT_EQ(state().current_path, "/fast") << "the slow listing arrived last and was dropped";
  EXPECT_EQ(state().entries.at(0).name, "in/fast");
  EXPECT_EQ(p->sorted_entries().at(0).name, "in/fast");

  // The other order: the first load fails after the second started; its error is not shown and
  // the spinner stays until the second ends.
  transport->hold_next("sftp.list");
  p->load_directory("/denied", true);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  // The first gate is moved out because the next hold is reached through the same member, and both
  // are needed: this one to let the failure through early, the other to end the second load.
  auto first_gate = std::move(transport->resume_gate);
  // The flag is still true from the first hold. Left so, the wait below would end at once, before
  // /second was held.
  transport->held = false;
  transport->hold_next("sftp.list");
  p->load_directory("/second", true);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  EXPECT_TRUE(p->is_loading());
  EXPECT_TRUE(p->header_spinner()) << "rows stay listed during the reload";
  first_gate->resume();
  settle(app, std::chrono::milliseconds(50));
  EXPECT_TRUE(p->is_loading());
  EXPECT_FALSE(p->local_error());
  transport->resume_gate->resume();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, "/second");

  p->load_directory("/denied", true);
  ASSERT_TRUE(idle(*p));
  ASSERT_TRUE(p->displayed_error());
  EXPECT_NE(p->displayed_error()->find("permission denied"), std::string::npos) << *p->displayed_error();
  EXPECT_EQ(state().current_path, "/second") << "a failed listing leaves the shown directory";
  // Dismissing clears the message alone; the rows and path of /second were kept when the load
  // failed.
  p->dismiss_error();
  EXPECT_FALSE(p->displayed_error());
}

TEST_F(PanelOverScript, FollowingWaitsForQuietAndOnlyForTheActivePanesSession) {
  add_session(7, SessionState::Connected, "/start");
  add_tab(7);
  auto p = panel(7);
  p->appear();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed(), (std::vector<std::string>{"/start"}));

  // Every report starts the wait again. The changes come at 0, 50 and 100 ms, and after the loop
  // the clock stands at 150, where a timer kept from /one would have fired. The wait for /three
  // ends at 100 + 150 = 250, which the 100 ms step below reaches exactly.
  for (std::string d : {"/one", "/two", "/three"}) {
    set_cwd(7, d);
    timers->advance(50ms);
  }
  EXPECT_EQ(listed().size(), 1u) << "nothing before 150 ms of quiet";
  timers->advance(100ms);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed(), (std::vector<std::string>{"/start", "/three"}));

  // User navigation cancels a pending follow.
  set_cwd(7, "/four");
  p->load_directory("/mine", true);
  // 200 ms is past the wait of 150, so a follow to /four that was still pending would fire here
  // and show up as the last listing.
  timers->advance(200ms);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "/mine");

  // Another session in the active pane: no reload.
  add_session(8, SessionState::Connected);
  // The active pane now shows session 8 while the panel is still on 7, so the report that follows
  // comes from a session that the pane doesn't show. The pane is put back after the timers have
  // run, so that the next step tests the switch alone.
  store->tabs.modify([](auto& l) { l[0].root_node = SplitNode::single(l[0].active_pane_id, 8); });
  set_cwd(7, "/five");
  timers->advance(200ms);
  store->tabs.modify([](auto& l) { l[0].root_node = SplitNode::single(l[0].active_pane_id, 7); });
  // Following off: no reload either.
  p->set_follow_terminal_cwd(false);
  set_cwd(7, "/six");
  timers->advance(200ms);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "/mine");
  // Switching it on loads the terminal's directory.
  p->set_follow_terminal_cwd(true);
  // The clock isn't advanced: switching on loads at once, without the quiet wait, and uses the
  // last directory reported, even though /six arrived while following was off.
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "/six");
}

TEST_F(PanelOverScript, AHiddenTabListsNothingAndOwesOneReloadForWhenItIsShown) {
  add_session(7, SessionState::Connected, "/start");
  add_tab(7);
  auto p = panel(7, false);
  p->appear();
  EXPECT_TRUE(p->owes_refresh());
  // Each report while hidden only leaves a debt. The debts don't add up: the refresh owed since
  // appear() and the two directory changes are paid with one listing, of the latest directory /b.
  for (std::string d : {"/a", "/b"}) set_cwd(7, d);
  timers->advance(500ms);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(p->owes_cwd_sync());
  p->set_tab_visible(true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed(), (std::vector<std::string>{"/b"}));
  EXPECT_FALSE(p->owes_refresh());

  // Shown again with nothing owed and rows listed: nothing.
  p->set_tab_visible(false);
  p->set_tab_visible(true);
  EXPECT_EQ(listed().size(), 1u);

  // Hidden during a load: the load is dropped and owed.
  transport->hold_next("sftp.list");
  p->load_directory("/x", true);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  // Hiding ends the spinner at once, without waiting for the held answer, and turns the load into
  // an owed refresh.
  p->set_tab_visible(false);
  EXPECT_FALSE(p->is_loading());
  EXPECT_TRUE(p->owes_refresh());
  transport->resume_gate->resume();
  settle(app, std::chrono::milliseconds(50));
  EXPECT_EQ(state().current_path, "/b") << "the dropped load wrote nothing";
  p->set_tab_visible(true);
  ASSERT_TRUE(idle(*p));
  // The owed refresh goes to /b and not to /x, because following is on and the initial directory
  // is worked out anew.
  EXPECT_EQ(listed().back(), "/b") << "the first directory again: the terminal's";

  // Reconnecting: nothing loads (and a click on a crumb neither); connected again reloads.
  store->sessions.modify([](auto& m) { m[7].state = SessionState::Reconnecting; });
  EXPECT_TRUE(p->waiting_for_connection());
  const auto before = listed().size();
  // A request made while reconnecting sends nothing, and it adds no extra call later: the return
  // to Connected makes one reload in all.
  p->load_directory("/crumb", true);
  EXPECT_EQ(listed().size(), before);
  store->sessions.modify([](auto& m) { m[7].state = SessionState::Connected; });
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().size(), before + 1);
}

TEST_F(PanelOverScript, SessionChangesKeepAPlaceholdersRowsAndClearARealOnes) {
  add_session(7, SessionState::Connected, "/seven");
  add_session(8, SessionState::Connected, "/eight");
  // This id is above the local range and has no session record, so it stands for a pane whose real
  // session is still to come.
  add_tab(0xA0000001u);
  store->tabs.modify([](auto& l) {
    l[0].sftp_panel.entries = {SftpEntry{"kept", "/kept", false, false, 0, 0, std::nullopt}};
  });
  auto p = panel(0xA0000001u);
  p->appear();
  // The pane's session must change in the store before the panel is told, since the panel compares
  // its own session with the one in the active pane.
  auto show = [&](std::uint32_t id) {
    store->tabs.modify([&](auto& l) { l[0].root_node = SplitNode::single(l[0].active_pane_id, id); });
  };
  show(7);  // the store replaces the placeholder in the pane, then the panel follows
  p->set_session_id(7);
  EXPECT_EQ(p->sorted_entries().at(0).name, "kept") << "shown while the real listing comes";
  ASSERT_TRUE(idle(*p));
  store->tabs.modify([](auto& l) { l[0].sftp_panel.error_message = "old"; });
  // Held so that the checks see the state before /eight answers. Moving from one real session to
  // another must clear rows and error at once, or the rows of one host would appear under the
  // other.
  transport->hold_next("sftp.list");
  show(8);
  p->set_session_id(8);
  EXPECT_TRUE(p->sorted_entries().empty());
  EXPECT_FALSE(state().error_message);
  transport->resume_gate->resume();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(state().current_path, "/eight");
}

TEST_F(PanelOverScript, PeerPathsDriveListAndNavigation) {
  add_session(9, SessionState::Connected, std::nullopt, HostProtocol::Brisle);
  add_tab(9, ".");
  // An older resolved home is put in the store on purpose. The path shown in the end is /home/u,
  // from the answer to the new listing, and not this one.
  store->sftp_resolved_paths.modify([](auto& m) { m[9] = "/home/peer"; });
  auto p = panel(9);
  p->load_directory(".", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "~") << "a peer lists its home for \".\"";
  EXPECT_FALSE(p->local_error()) << *p->local_error();
  EXPECT_EQ(state().current_path, "/home/u");
  store->tabs.modify([](auto& l) { l[0].sftp_panel.current_path = "C:\\"; });
  // Going up from a drive root asks for the empty path, which is the drive list. That choice is
  // remembered, so the initial directory stays empty and does not fall back to the peer's home.
  p->navigate_up();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "");
  EXPECT_TRUE(p->did_select_drive_root());
  EXPECT_TRUE(p->is_at_drive_root());
  EXPECT_EQ(p->resolved_initial_directory_path(), "") << "a restart lists the drives again";
  EXPECT_FALSE(p->upload({"/tmp/x"})) << "no upload into the drive list";
  EXPECT_TRUE(ui.toast_presenter().toast_message->has_value());
  p->commit_path("  ");
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().back(), "") << "a blank path lists the drives on a peer";
}

TEST_F(PanelOverScript, ALargeDirectoryShowsItsFirstPageWhileTheRestArrive) {
  // "/big" pages as the daemon does: a listing read once, each page cut at 4,000 entries (as a
  // frame would cut it) with a cursor for the next, none after the last. "/old" pages by offset
  // with a "total", as an older daemon; "/flat" answers its whole listing, as one that does not
  // page.
  auto entry = [](const std::string& dir, std::size_t i) {
    // The numbers start at 100000 so that all names have the same length and their text order
    // equals their number order. Otherwise sorting would put "f10" before "f2" and the check of
    // the last row would fail.
    const std::string name = "f" + std::to_string(100000 + i);
    return J{{"name", name}, {"path", dir + "/" + name}, {"is_dir", false},       {"is_symlink", false},
             {"size", 1u},   {"permissions", 0644u},     {"modified_at", nullptr}};
  };
  // One more than three full pages, so the last page carries a single row: pages start at 0, 4000,
  // 8000 and 12000. The last index is 12000, hence "f112000" at the end.
  constexpr std::uint64_t kTotal = 12001;
  std::vector<std::string> cursors;
  std::vector<std::uint64_t> offsets;
  transport->handler = [&](const RpcRequest& r) {
    const std::string path = r.params->at("path").get<std::string>();
    J entries = J::array();
    if (path == "/flat") {
      for (std::size_t i = 0; i < 3; ++i) entries.push_back(entry(path, i));
      return testing::ok_answer(r, J{{"entries", entries}, {"cwd", nullptr}});
    }
    const auto limit = r.params->at("limit").get<std::uint64_t>();
    std::uint64_t from = 0;
    if (path == "/old") {
      from = r.params->contains("offset") ? r.params->at("offset").get<std::uint64_t>() : 0;
      offsets.push_back(from);
    } else {
      const std::string cursor = r.params->contains("cursor") ? r.params->at("cursor").get<std::string>() : "";
      cursors.push_back(cursor);
      from = cursor.empty() ? 0 : std::stoull(cursor.substr(1));
      // The first page is held on its way back: the panel must show it before the rest come.
      if (cursor.empty()) transport->hold_next("sftp.list");
    }
    // The page ends at the smallest of the total, the asked limit and the cut at 4,000. The panel
    // must therefore go on from what it received and not from what it asked for.
    const std::uint64_t to = std::min(kTotal, from + std::min<std::uint64_t>(limit, 4000));
    for (std::uint64_t i = from; i < to; ++i) entries.push_back(entry(path, i));
    if (path == "/old") return testing::ok_answer(r, J{{"entries", entries}, {"cwd", nullptr}, {"total", kTotal}});
    // A null cursor marks the last page. For the page that ends at 4000 the cursor is "c4000",
    // which the next call turns back into its starting index by dropping the letter.
    return testing::ok_answer(
        r, J{{"entries", entries}, {"cwd", nullptr}, {"cursor", to < kTotal ? J("c" + std::to_string(to)) : J()}});
  };
  add_session(7);
  add_tab(7, "/big");
  auto p = panel(7);
  p->load_directory("/big", true);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  ASSERT_TRUE(pump_until(app, [&] { return p->sorted_entries().size() == 4000u; }));
  EXPECT_TRUE(p->is_loading());
  EXPECT_TRUE(p->header_spinner()) << "the rows are there while the rest arrive";
  transport->resume_gate->resume();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(p->sorted_entries().size(), kTotal);
  EXPECT_EQ(p->sorted_entries().back().name, "f112000");
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "c4000", "c8000", "c12000"}))
      << "each page goes on from the cursor of the one before";

  transport->held = false;
  p->load_directory("/old", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(p->sorted_entries().size(), kTotal);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4000, 8000, 12000}))
      << "an older daemon's pages are followed by offset from where each ended";

  // Counted first because the check is on the number of calls: an answer with neither cursor nor
  // total is complete, so exactly one more call is made.
  const std::size_t calls = listed().size();
  p->load_directory("/flat", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(p->sorted_entries().size(), 3u);
  EXPECT_EQ(listed().size(), calls + 1);
}

// A folder larger than the panel holds: its rows are a window of the listing. The eager load
// stops once the window is full; scrolling to its end reads on and lets rows go at its start;
// scrolling back reads the listing again from its start; a cursor the daemon let go is read
// again from the start as well.
TEST_F(PanelOverScript, ALargeFolderIsAWindowOfItsListing) {
  constexpr std::uint64_t kTotal = 1000;
  std::vector<std::string> cursors;
  // Set by the test to make one later page fail. Requests without a cursor don't use it up, so the
  // fresh listing that the panel falls back to is answered normally.
  bool expire_next = false;
  transport->handler = [&](const RpcRequest& r) {
    const std::string cursor = r.params->contains("cursor") ? r.params->at("cursor").get<std::string>() : "";
    cursors.push_back(cursor);
    if (expire_next && !cursor.empty()) {
      expire_next = false;
      return testing::refuse(r, TovanErrorCode::InvalidParams,
                             "sftp.list cursor '" + cursor + "' is unknown or expired; list the directory again");
    }
    const std::uint64_t from = cursor.empty() ? 0 : std::stoull(cursor.substr(1));
    const std::uint64_t to = std::min(kTotal, from + r.params->at("limit").get<std::uint64_t>());
    J entries = J::array();
    // The server lists the names backwards: a window shows them as listed, not sorted.
    for (std::uint64_t i = from; i < to; ++i) {
      // Index 0 is "f1999" and index 999 is "f1000", so a name gives its place in the listing:
      // place = 1999 - number. Sorting would reverse the rows, which makes a wrongly sorted window
      // easy to see.
      const std::string name = "f" + std::to_string(1999 - i);
      entries.push_back(J{{"name", name},
                          {"path", "/big/" + name},
                          {"is_dir", false},
                          {"is_symlink", false},
                          {"size", 1u},
                          {"permissions", 0644u},
                          {"modified_at", nullptr}});
    }
    return testing::ok_answer(
        r, J{{"entries", entries}, {"cwd", nullptr}, {"cursor", to < kTotal ? J("c" + std::to_string(to)) : J()}});
  };
  add_session(7);
  add_tab(7, "/big");
  const SftpPanelModel::Options options{
      .scheduler = timers, .peer_os = {}, .window = SftpWindowBounds{.rows = 100, .bytes = 1 << 20, .page = 40}};
  SftpPanelModel p(*store, ui, tab.id, 7, true, options);
  LanguageStore english, chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  p.load_directory("/big", true);
  ASSERT_TRUE(idle(p));
  // Three pages of 40 fill the window of 100; nothing more is read until asked.
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "c40", "c80"}));
  // A page isn't cut when it arrives. After 40 and 80 rows the window is still below its 100, so a
  // third page is read, and all 120 rows stay until the next move.
  EXPECT_EQ(p.sorted_entries().size(), 120u);
  EXPECT_EQ(p.sorted_entries().front().name, "f1999") << "rows in the order the server lists them";
  // The window starts at index 0, "c120" is where the next page begins, and more rows follow. The
  // total isn't known yet, so the notice can say no more than "more than 120".
  EXPECT_EQ(state().window, (SftpListingWindow{0, true, "c120", true}));
  EXPECT_EQ(p.window_notice(english),
            "Names 1 to 120 of more than 120, in the order the server lists them; more load as you scroll");
  EXPECT_EQ(p.window_notice(chinese), "名称 1 至 120，共超过 120 个，按服务器列出的顺序；滚动时加载更多");

  // Reading on lets as many rows go at the front as came at the end.
  p.load_more();
  ASSERT_TRUE(pump_until(app, [&] { return !p.moving_window(); }));
  // The 120 rows held and 40 new ones make 160. Cutting back to 100 drops 60 from the front, so
  // the window now covers indexes 60 to 159 and the next cursor is "c160".
  EXPECT_EQ(state().window.first, 60u);
  EXPECT_EQ(state().entries.size(), 100u);
  EXPECT_EQ(state().entries.front().name, "f" + std::to_string(1999 - 60));
  EXPECT_EQ(state().window.cursor, "c160");
  // From 160 to 1000 there are 840 rows, or 21 more pages of 40. Each move must end before the
  // next begins, and the last window covers indexes 900 to 999.
  while (state().window.more) {
    p.load_more();
    ASSERT_TRUE(pump_until(app, [&] { return !p.moving_window(); }));
  }
  EXPECT_EQ(state().window.first + state().entries.size(), kTotal);
  EXPECT_EQ(state().entries.back().name, "f1000");
  // With the end reached the total is known, so the notice drops "more than". It counts from 1,
  // which makes index 900 the name 901.
  EXPECT_EQ(p.window_notice(english), "Names 901 to 1,000 of 1,000, in the order the server lists them");

  // Back up: the listing is read again from its start, to half a window before the rows held.
  const std::size_t asked = cursors.size();
  // The window starts at 900 and goes back by half of its 100 rows, to 850, whose name is 1999 -
  // 850 = f1149. A cursor leads only forwards, so the listing must be read again from the
  // beginning to get there.
  p.load_earlier();
  ASSERT_TRUE(pump_until(app, [&] { return !p.moving_window(); }));
  EXPECT_EQ(state().window.first, 850u);
  EXPECT_EQ(state().entries.front().name, "f1149");
  EXPECT_EQ(cursors[asked], "") << "a fresh listing";
  EXPECT_TRUE(state().window.more);

  // A cursor the daemon let go: the window is read again from the start, halfway on.
  const std::uint64_t before = state().window.first, held = state().entries.size();
  expire_next = true;
  p.load_more();
  ASSERT_TRUE(pump_until(app, [&] { return !p.moving_window(); }));
  // The failed read isn't shown as an error. The new start is the old one plus half the rows held;
  // with 100 rows held that is 850 + 50 = 900.
  EXPECT_EQ(state().window.first, before + held / 2);
  EXPECT_FALSE(p.local_error()) << *p.local_error();

  // A folder that fits is sorted as a whole, and a new listing ends a window's move.
  p.load_earlier();
  // No events are pumped between the two calls, so the backward move is still open when the load
  // starts, and it has to end at once for the new listing to begin at index 0.
  p.load_directory("/big", true);
  EXPECT_FALSE(p.moving_window());
  ASSERT_TRUE(idle(p));
  EXPECT_EQ(state().window.first, 0u);
}

TEST_F(PanelOverScript, UploadRunsStartInOrderAndReloadTheirDirectory) {
  add_session(7);
  add_tab(7, "/srv");
  std::vector<std::string> uploads;
  // The capture copies the fixture's handler before the assignment replaces it, so listings are
  // passed on to the old handler and not back to this one.
  transport->handler = [&, list = transport->handler](const RpcRequest& r) {
    if (r.method == "sftp.upload") {
      uploads.push_back(r.params->at("remote_path").get<std::string>());
      // The path is recorded before the count is checked, so the second upload, b.txt, is the one
      // refused. The run must carry on with c.txt after that failure.
      if (uploads.size() == 2) return testing::refuse(r, TovanErrorCode::SftpError, "disk full");
      return testing::ok_answer(r, J::object());
    }
    return list(r);
  };
  auto p = panel(7);
  ASSERT_TRUE(p->upload({"/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"}));
  // The panel moves away while the run is under way. The targets stay under /srv, because the
  // folder was fixed when the upload began.
  p->load_directory("/elsewhere", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(uploads, (std::vector<std::string>{"/srv/a.txt", "/srv/b.txt", "/srv/c.txt"}));
  EXPECT_EQ(listed().back(), "/srv") << "the run reloads the directory it started in";
  // One listing for /elsewhere and one for the whole run, not one for each file.
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_FALSE(p->upload({}));
  // A blank name is refused before anything is sent, as is the mode "0758" below, whose 8 is no
  // octal digit; that last refusal leaves the message checked at the end.
  EXPECT_FALSE(p->create_folder("   "));
  EXPECT_FALSE(p->apply_chmod(SftpEntry{}, "0758"));
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Invalid octal mode (example: 0644 or 0755)");
}

// The first file's call is held: the others go meanwhile, and the reload waits for it.
TEST_F(PanelOverScript, SeveralUploadsAreInFlightAndTheReloadWaitsForTheLast) {
  add_session(7);
  add_tab(7, "/srv");
  auto p = panel(7);
  // The fixture's handler refuses sftp.upload, so the reload below comes once all calls have
  // ended, whether or not they succeeded.
  transport->hold_next("sftp.upload");
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back("/tmp/f" + std::to_string(i));
  const std::size_t lists_before = listed().size();
  ASSERT_TRUE(p->upload(files));
  // All twenty calls go out although the first has no answer yet, so the uploads don't wait for
  // each other.
  ASSERT_TRUE(pump_until(app, [&] { return transport->calls_of("sftp.upload").size() == 20; }));
  EXPECT_EQ(transport->calls_of("sftp.upload").front().params->at("remote_path"), "/srv/f0");
  EXPECT_EQ(listed().size(), lists_before) << "no reload while a file is still in flight";
  transport->resume_gate->resume();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(listed().size(), lists_before + 1);
  EXPECT_EQ(listed().back(), "/srv");
}

// A tab split into panes on two hosts: the panel lists the focused pane's host, keeps each one's
// folder for coming back, and an action goes to the host it was started on, never the one the
// focus moved to meanwhile.
TEST_F(PanelOverScript, ASplitTabsPanelFollowsTheFocusedHostAndActionsStayWithTheirs) {
  add_session(7);
  add_session(8);
  store->sessions.modify([](auto& m) {
    m[7].host_name = "keyhost";
    m[7].host_addr = "qtest@127.0.0.1:2201";
    m[8].host_name = "agenthost";
    m[8].host_addr = "qtest-bash@127.0.0.2:2202";
  });
  add_tab(7, ".");
  const Uuid second = Uuid::random();
  store->tabs.modify([&](auto& l) {
    // The existing pane keeps session 7 and the new one gets session 8. The active pane doesn't
    // change here; focus() does that later.
    l[0].root_node = l[0].root_node.split(pane, SplitAxis::Horizontal, 8, second, Uuid::random(), 0.5);
  });
  std::vector<std::pair<std::uint32_t, std::string>> sent;  // (session, path) of each operation
  transport->handler = [&, list = transport->handler](const RpcRequest& r) {
    if (r.method == "sftp.list") return list(r);
    // Uploads name their target "remote_path" and a delete uses "path", so the record takes
    // whichever is present. The session id beside it shows which host got the call.
    const std::string path = r.params->contains("remote_path") ? r.params->at("remote_path").get<std::string>()
                                                               : r.params->at("path").get<std::string>();
    sent.emplace_back(r.params->at("session_id").get<std::uint32_t>(), path);
    return testing::ok_answer(r, J::object());
  };
  auto lists_of = [&](std::uint32_t id) {
    std::vector<std::string> out;
    for (const auto& c : transport->calls_of("sftp.list"))
      if (c.params->at("session_id").get<std::uint32_t>() == id) out.push_back(c.params->at("path").get<std::string>());
    return out;
  };
  LanguageStore en;
  auto p = panel(7);
  // The focus moves to a pane: the store makes it the tab's active one, and the panel follows.
  auto focus = [&](std::uint32_t id) {
    // The order matters: the active pane changes in the store first, and the panel is given the
    // session id after that.
    store->tabs.modify([&](auto& l) { l[0].active_pane_id = id == 7 ? pane : second; });
    p->set_session_id(id);
  };
  p->appear();
  p->load_directory("/srv/keys", true);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(p->host_line(en), "On keyhost (qtest@127.0.0.1:2201)");

  // An upload runs while the focus moves to the other host's pane: every file goes to keyhost.
  transport->hold_next("sftp.upload");
  ASSERT_TRUE(p->upload({"/tmp/a.txt"}));
  // The place must be taken before the focus moves, since it keeps the host and folder that were
  // shown at that moment. It is passed to upload() later, when the panel already shows the other
  // host.
  const auto at_keyhost = p->place();
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  focus(8);
  EXPECT_TRUE(p->sorted_entries().empty()) << "keyhost's rows are not shown as agenthost's";
  EXPECT_EQ(p->host_line(en), "On agenthost (qtest-bash@127.0.0.2:2202)");
  ASSERT_TRUE(p->upload({"/tmp/b.txt"}, at_keyhost)) << "started from a dialog opened on keyhost";
  transport->resume_gate->resume();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(lists_of(8), (std::vector<std::string>{"."})) << "agenthost starts at its own home, not at /srv/keys";
  EXPECT_EQ(lists_of(7), (std::vector<std::string>{".", "/srv/keys"})) << "no reload of keyhost's folder on agenthost";
  p->load_directory("/var/agent", true);
  ASSERT_TRUE(idle(*p));

  // A delete asked on keyhost and answered after the move goes to keyhost; the panel stays.
  p->delete_entry(SftpEntry{"old", "/srv/keys/old", false, false, 0, 0, std::nullopt}, 7u);
  ASSERT_TRUE(idle(*p));
  // Sorted because the test is about which host each operation went to, not about the order in
  // which they arrived.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, std::string>>{
                      {7, "/srv/keys/a.txt"}, {7, "/srv/keys/b.txt"}, {7, "/srv/keys/old"}}));
  EXPECT_EQ(lists_of(8).back(), "/var/agent");

  // Back on keyhost: where it was; and agenthost's folder is kept for it in turn.
  focus(7);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(lists_of(7).back(), "/srv/keys");
  EXPECT_EQ(state().current_path, "/srv/keys");
  // Only the host that isn't shown is in the map: keyhost's folder is now the current path, and
  // agenthost's waits here under its session id.
  EXPECT_EQ(state().folders, (std::map<std::uint32_t, std::string>{{8, "/var/agent"}}));
  focus(8);
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(lists_of(8).back(), "/var/agent");
}

// No rows and no listing that said so is never an empty folder: the panel says why.
TEST_F(PanelOverScript, NoRowsWithoutASuccessfulListingIsNeverAnEmptyFolder) {
  transport->handler = [](const RpcRequest& r) {
    return testing::ok_answer(r, J{{"entries", J::array()}, {"cwd", nullptr}});
  };
  store->connection_status.set(CoreConnectionStatus::connected());
  add_session(7);
  add_tab(7, "/empty");
  LanguageStore en;
  auto p = panel(7);
  EXPECT_EQ(p->unlisted_reason(en), "This folder has not been listed.");
  p->appear();
  ASSERT_TRUE(idle(*p));
  // No reason is given once a listing has succeeded, and that is what lets the panel call the
  // folder empty. The lines below show that this holds only while both the link and the session
  // are connected.
  EXPECT_EQ(p->unlisted_reason(en), std::nullopt) << "listed and empty: the folder is empty";
  store->connection_status.set(CoreConnectionStatus::disconnected());
  EXPECT_EQ(p->unlisted_reason(en), "Not connected to quarrin-core: this folder cannot be listed now.");
  store->connection_status.set(CoreConnectionStatus::connected());
  store->sessions.modify([](auto& m) { m[7].state = SessionState::Disconnected; });
  EXPECT_EQ(p->unlisted_reason(en), "The session is not connected: this folder cannot be listed now.");
}

// Refresh with the engine gone: the panel says so in its own sentence, not in the link's words,
// both while the window has not heard yet that the engine went and once it has.
TEST_F(PanelOverScript, ARefreshWithTheEngineGoneSaysSoInThePanelsWords) {
  store->connection_status.set(CoreConnectionStatus::connected());
  add_session(7);
  add_tab(7, "/srv");
  auto p = panel(7);
  // What the panel shows: its error (over the rows, or in their place), else why nothing is listed.
  auto said = [&] { return p->displayed_error().value_or(p->unlisted_reason(LanguageStore::shared()).value_or("")); };
  p->appear();
  ASSERT_TRUE(idle(*p));
  ASSERT_EQ(said(), "");
  // This makes the calls fail while the store's connection status still says connected, so the
  // panel has to find the right words from the failed call itself.
  transport->connected = false;  // gone, the window not told yet
  p->refresh();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(said(), "Not connected to quarrin-core: this folder cannot be listed now.");
  // The shared language store is used by the whole process, and the panel takes its words from it.
  // It is set back to English at the end so that later tests don't read Chinese texts.
  LanguageStore::shared().set_language(UiLanguage::SimplifiedChinese);
  p->refresh();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(said(), "未连接到 quarrin-core：现在无法列出此文件夹。");
  transport->connected = true;
  // Now the store is told as well. The sentence must be the same by this second way, where the
  // status is known before the refresh.
  transport->disconnect();  // and now it knows
  p->refresh();
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(said(), "未连接到 quarrin-core：现在无法列出此文件夹。");
  LanguageStore::shared().set_language(UiLanguage::English);
}

TEST(SftpPaths, NumberedNamesKeepTheExtension) {
  // The number goes before the last extension, and ".tar.gz" is kept together when something
  // stands before it. A leading dot starts a name and not an extension, so ".bashrc" gets the
  // number at its end. For ".tar.gz" the pair would leave an empty name, so the split falls before
  // ".gz".
  struct Case {
    const char* name;
    unsigned n;
    const char* want;
  } cases[] = {
      {"report.txt", 1, "report (1).txt"}, {"backup.tar.gz", 2, "backup (2).tar.gz"},
      {".bashrc", 1, ".bashrc (1)"},       {"Makefile", 3, "Makefile (3)"},
      {"a.b.c", 1, "a.b (1).c"},           {".tar.gz", 1, ".tar (1).gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(sftp::numbered_name(c.name, c.n), c.want) << c.name;
}

// A server holding some of the names: those uploads wait for the person while the others go;
// "keep both" takes the first free name, "apply to all" answers the rest of the run, and the run
// reloads its folder once every file has ended.
TEST_F(PanelOverScript, AnUploadOverAnExistingFileAsksReplaceKeepBothOrSkip) {
  add_session(7);
  add_tab(7, "/srv");
  // The set plays the server's disk. "b (1).txt" is there as well, so keeping both versions of
  // b.txt must get past one taken number.
  std::set<std::string> on_server = {"/srv/a.txt", "/srv/b.txt", "/srv/b (1).txt", "/srv/c.txt", "/srv/d.txt"};
  std::vector<std::pair<std::string, bool>> uploads;  // remote path, replacing
  transport->handler = [&, list = transport->handler](const RpcRequest& r) {
    if (r.method != "sftp.upload") return list(r);
    const std::string target = r.params->at("remote_path").get<std::string>();
    // A request without "if_exists" means replace. The first try of each file must carry the
    // field, so that a name already taken is reported and not overwritten.
    const bool replace = !r.params->contains("if_exists");
    uploads.emplace_back(target, replace);
    if (!replace && on_server.contains(target)) {
      // The refusal carries its code and a "conflict" entry in the error data, and the target
      // isn't added to the set. The panel turns such an answer into a question and not into a
      // failed upload.
      RpcError e = RpcError::from_code(TovanErrorCode::AlreadyExists,
                                       "SFTP error: remote file '" + target + "' already exists; nothing was uploaded");
      (*e.data)["conflict"] = "exists";
      (*e.data)["current_sha256"] = nullptr;
      return RpcResponse::err(r.id, std::move(e));
    }
    on_server.insert(target);
    return testing::ok_answer(r, J::object());
  };
  auto p = panel(7);
  const std::size_t lists_before = listed().size();
  ASSERT_TRUE(p->upload({"/tmp/a.txt", "/tmp/new.txt", "/tmp/b.txt", "/tmp/c.txt", "/tmp/d.txt"}));
  // A waiting question isn't a running operation, so the count reaches zero while four names are
  // still open. The run itself isn't over, which is why no reload has happened.
  ASSERT_TRUE(pump_until(app, [&] { return p->operations_running() == 0; }));
  EXPECT_EQ(uploads.size(), 5u) << "every file tried once, none replacing";
  for (const auto& [target, replace] : uploads) EXPECT_FALSE(replace) << target;
  EXPECT_EQ(listed().size(), lists_before) << "no reload while names wait";

  LanguageStore en;
  auto question = p->upload_question();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->name, "a.txt");
  // The questions keep the order of the run: a.txt is asked first, and b.txt, c.txt and d.txt wait
  // behind it. The free new.txt went through without one.
  EXPECT_EQ(question->more, 3u);
  EXPECT_EQ(SftpPanelModel::upload_question_text(*question, en),
            "\u201Ca.txt\u201D is already in /srv. Replace it, keep both (the new one as \u201Ca (1).txt\u201D), or "
            "skip it?");
  EXPECT_EQ(SftpPanelModel::upload_apply_all_text(*question, en), "Apply to all files of this upload (3 more waiting)");
  // The answer covers this file alone, so a.txt is sent a second time, now as a replacement, and
  // becomes the sixth upload. The question for b.txt comes next.
  p->answer_upload(SftpPanelModel::UploadAnswer::Replace, false);
  ASSERT_TRUE(pump_until(app, [&] { return uploads.size() == 6; }));
  EXPECT_EQ(uploads.back(), std::make_pair(std::string("/srv/a.txt"), true));

  ASSERT_TRUE(pump_until(app, [&] { return p->upload_question() && p->upload_question()->name == "b.txt"; }));
  p->answer_upload(SftpPanelModel::UploadAnswer::KeepBoth, false);
  // "b (1).txt" is taken on the server, so the name goes on to "b (2).txt". The message names the
  // file as it was finally stored.
  ASSERT_TRUE(pump_until(app, [&] { return on_server.contains("/srv/b (2).txt"); }));
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Uploaded b.txt as b (2).txt");

  ASSERT_TRUE(pump_until(app, [&] { return p->upload_question() && p->upload_question()->name == "c.txt"; }));
  EXPECT_EQ(p->upload_question()->more, 1u);
  const std::size_t tried = uploads.size();
  // With the second argument true the answer also settles d.txt, the one name still waiting.
  // Nothing is sent for either file, and with no question left the run ends and makes its single
  // reload.
  p->answer_upload(SftpPanelModel::UploadAnswer::Skip, true);
  ASSERT_TRUE(idle(*p));
  EXPECT_FALSE(p->upload_question()) << "d.txt was answered with c.txt";
  EXPECT_EQ(uploads.size(), tried) << "skipped names are not sent";
  EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Skipped d.txt");
  EXPECT_EQ(listed().size(), lists_before + 1);
  EXPECT_EQ(listed().back(), "/srv");
}

}  // namespace
}  // namespace quarrin::app
