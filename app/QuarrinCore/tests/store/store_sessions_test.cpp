// Sessions and tabs on the store's side over a scripted daemon: the placeholder bookkeeping,
// the tab strip's tables, opens whose answers race the user, unsaved SSH targets and their
// request, closing, cancelling and reconnecting. What needs the real daemon, sshd or a local
// shell is in store_sessions_daemon_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/launch/error.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::refuse;
using testing::pump_until;
using testing::run_main;
using testing::session;
using J = JsonValue;

// Fixture that builds an AppStore on a scripted transport, with real main and background executors
// but no daemon. A test scripts the answers through transport->handler, drives store coroutines
// with run_main, and uses start_held and finish when something has to happen between a request and
// its answer.
class StoreSessions : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-sessions"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  // Members are initialised in declaration order and destroyed in reverse. make_store reads app
  // and transport, so both must be declared above the store, and the store is gone before the
  // executors it was given.
  std::unique_ptr<AppStore> store = make_store();
  // Counter for the ids the scripted daemon hands out. It is raised before use, so the first
  // opened session is 101, the next 102, and it always equals the last id given. Refusals from
  // other handlers leave it alone, which is why tests can state exact ids.
  std::uint32_t next_daemon_id = 100;

  std::unique_ptr<AppStore> make_store() {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = std::make_shared<testing::RecordingSecretStore>();
    // The data folder is a path that is not expected to exist, so no test depends on files kept
    // there. The transport is shared with the fixture, which goes on changing its handler and
    // reading its calls after the store is built.
    return std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                      std::filesystem::path("/nonexistent/quarrin-data"));
  }

  HostItem saved_host(std::string id, std::string name, HostProtocol protocol = HostProtocol::Ssh) {
    HostItem h;
    h.id = std::move(id);
    h.name = std::move(name);
    h.hostname = "db.example";
    h.port = 2222;
    h.username = "ops";
    h.protocol = protocol;
    h.env = HostEnv::Prod;
    store->hosts.modify([&](auto& list) { list.push_back(h); });
    return h;
  }
  // The daemon opens every host or target it is asked for, connecting.
  void daemon_opens() {
    // The handler captures the fixture and is used for each later request until a test replaces
    // it. Tests call daemon_opens again after a refusing handler to restore these answers; the id
    // counter continues from where it was.
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "sessions.open" || r.method == "sessions.open_ephemeral" || r.method == "sessions.reconnect") {
        // A reconnect answers under the id it was asked about, as the same daemon session goes on;
        // both kinds of open get a fresh id.
        const std::uint32_t id =
            r.method == "sessions.reconnect" ? static_cast<std::uint32_t>((*r.params)["session_id"]) : ++next_daemon_id;
        SessionInfo s = session(id, "d-" + std::to_string(id), "h1", SessionState::Connecting);
        if (r.method == "sessions.open") s.host_id = (*r.params)["host_id"];
        // An unsaved target has no saved host, so the answer carries a host id made from the
        // session id, for example "__ephemeral_ssh_101". The prefix is what the store's own
        // placeholders for such targets use too.
        if (r.method == "sessions.open_ephemeral") s.host_id = "__ephemeral_ssh_" + std::to_string(id);
        // A name no saved host has, so a test can tell a title taken from the daemon's answer from
        // one taken out of the store.
        s.host_name = "from-daemon";
        return ok_answer(r, write(s));
      }
      // Other methods get a plain success. This is what sessions.close receives, so closes in the
      // background complete and their bookkeeping is cleared.
      return ok_answer(r, J{{"closed", true}});
    };
  }
  std::vector<RpcRequest> calls_of(std::string_view method) { return transport->calls_of(method); }
  // Appends a tab straight to the list, without selecting it or sending anything. A pinned tab is
  // not moved to the front, so callers must add pinned tabs before unpinned ones or use
  // set_tab_pinned. The returned value is a copy: its ids stay useful, but its title, tree and pin
  // state do not follow the store.
  TerminalTab add_tab(std::optional<std::uint32_t> id, bool pinned = false, std::string title = "tab") {
    TerminalTab t = TerminalTab::single(std::move(title), id, std::nullopt);
    t.is_pinned = pinned;
    store->tabs.modify([&](auto& list) { list.push_back(t); });
    return t;
  }
  std::vector<Uuid> tab_ids() {
    std::vector<Uuid> ids;
    for (const auto& t : *store->tabs) ids.push_back(t.id);
    return ids;
  }
  // Runs an open to its end. Use it when the answer may come at once; a test that needs to look at
  // the placeholder must use start_held instead.
  SessionInfo open(OpenSessionRequest request) {
    return run_main(app, store->opening().open_session(std::move(request)));
  }
  // Starts an operation whose first call of `method` the test holds; returns once it is held.
  template <class T>
  rt::JoinHandle<T> start_held(std::string method, awaitable<T> work) {
    // The flag is still true from an earlier hold, so it has to be cleared first. Otherwise the
    // wait below would succeed at once, before the new request was sent.
    transport->held = false;
    transport->hold_next(std::move(method));
    // The work is spawned on the main executor and then pumped from the test's own thread, so the
    // store's state can be read and changed between the request and its answer without a second
    // thread touching it.
    auto handle = rt::spawn(app.main_executor(), std::move(work));
    EXPECT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
    return handle;
  }
  // Second half of start_held: lets the held request go on and returns the operation's result.
  // Call it once per handle, after the test has made the changes that are to race the answer.
  template <class T>
  T finish(rt::JoinHandle<T>& handle) {
    transport->resume_gate->resume();
    // The coroutine lambda is kept in a named local because its captures live in the closure
    // object, not in the coroutine frame. The closure has to outlive the awaitable, which run_main
    // drives to its end before returning.
    auto joined = [&]() -> awaitable<T> {
      auto result = co_await handle.join();
      // Unwraps the joined result; an operation that ended with an error has no value here, so use
      // finish for operations expected to return normally.
      co_return std::move(result).value();
    };
    return run_main(app, joined());
  }
};

// ---- bookkeeping ----

TEST_F(StoreSessions, SnapshotsFailedSessionsAndDirectories) {
  auto& sync = store->session_sync();
  // A stale snapshot of the same session is ignored and takes its buffered report with it.
  auto live = session(7, "u7");
  // Session 7 is put in place with 9 as the last applied state number. The snapshot below carries
  // 4, which is older, so for the same session uuid it must not undo the Connected state.
  store->sessions.set({{7, live}});
  store->internals().applied_state_seq[7] = 9;
  sync.buffer_early_state_event(SessionStateChangedEvent{7, SessionState::Error});
  auto stale = session(7, "u7", "h1", SessionState::Reconnecting);
  stale.state_seq = 4;
  sync.apply_authoritative_session_snapshot(stale);
  EXPECT_EQ(store->sessions->at(7).state, SessionState::Connected);
  // The buffered Error report goes although the snapshot itself was ignored. Left in the table, it
  // could be applied later to a session whose state is already known to be newer.
  EXPECT_FALSE(store->internals().pending_early_state_events.contains(7));
  // Another daemon session under the same id replaces it.
  auto other = stale;
  // State numbers are compared only within one session uuid. With a different uuid the same number
  // 4 is accepted, and the applied number drops from 9 to 4 so that the new session's next reports
  // are measured against its own count.
  other.session_uuid = "fresh";
  sync.apply_authoritative_session_snapshot(other);
  EXPECT_EQ(store->sessions->at(7).session_uuid, "fresh");
  EXPECT_EQ(store->internals().applied_state_seq.at(7), 4u);

  const HostItem db = saved_host("db", "Database");
  const SessionInfo failed = sync.make_synthetic_failed_session(
      "db", std::make_exception_ptr(RpcCallError(RpcError::from_code(TovanErrorCode::AuthFailed, "denied"))));
  // Failed sessions get ids from 0xC0000000 up, apart from the 0xA0000000 placeholders of opens
  // still waiting and from the ids this daemon gives. Reconnecting relies on being able to tell
  // them apart.
  EXPECT_GE(failed.session_id, 0xC0000000u);
  EXPECT_TRUE(failed.session_uuid.starts_with("failed-"));
  // Skips the seven characters of "failed-" and checks that the rest has no lower-case letter, so
  // the uuid part is written in upper case.
  EXPECT_TRUE(std::none_of(failed.session_uuid.begin() + 7, failed.session_uuid.end(),
                           [](char c) { return std::islower(static_cast<unsigned char>(c)); }));
  // The answer held only an error code and message; name, environment and address are filled in
  // from the saved host so that the pane can say what failed.
  EXPECT_EQ(failed.host_name, "Database");
  EXPECT_EQ(failed.host_env, HostEnv::Prod);
  EXPECT_EQ(failed.stage, "failed");
  EXPECT_EQ(failed.error_code, "auth_failed");
  EXPECT_EQ(failed.error_message, "denied");
  EXPECT_EQ(failed.host_addr, "ops@db.example:2222");
  EXPECT_FALSE(failed.is_ephemeral);

  // The terminal's directory: file URLs decoded, blanks trimmed, an empty path ignored; only the
  // tab whose active pane shows the session follows it.
  const auto shown = add_tab(7);
  // Session 8 is put in a second pane while the pane with session 7 stays active. The last step of
  // this part depends on that: 8 is shown by the tab, yet its directory must not move the file
  // panel.
  store->tabs.modify([](auto& list) {
    list[0].root_node =
        list[0].root_node.split(list[0].active_pane_id, SplitAxis::Horizontal, 8u, Uuid::random(), Uuid::random(), 0.5);
  });
  struct Case {
    const char* reported;
    const char* stored;
  };
  for (const Case c : {Case{"file://box/srv/a%20b", "/srv/a b"}, Case{"  /tmp/x \n", "/tmp/x"},
                       Case{"file://", "/tmp/x"}, Case{"file://box/bad%zz", "file://box/bad%zz"}}) {
    sync.update_session_cwd(7, c.reported);
    EXPECT_EQ(store->sessions->at(7).cwd, c.stored) << c.reported;
  }
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "file://box/bad%zz");
  store->sessions.modify([](auto& m) { m[8] = session(8, "u8"); });
  sync.update_session_cwd(8, "/elsewhere");
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "file://box/bad%zz") << "not the tab's active pane";
  (void)shown;

  // An in-memory RDP host stays while another session still names it.
  HostItem mem;
  mem.id = "__ephemeral_rdp_X";
  // Two sessions share one in-memory host. Cleaning up session 20 leaves the host because 21 names
  // it; once 20's record is erased, cleaning up 21 finds no other user and removes it. The cleanup
  // is called while the session's own record still exists, so that record must not count as a
  // user.
  store->internals().side.ephemeral_rdp_hosts_by_id[mem.id] = mem;
  store->sessions.modify([&](auto& m) {
    m[20] = session(20, "a", mem.id);
    m[21] = session(21, "b", mem.id);
  });
  sync.cleanup_ephemeral_session_state(20);
  EXPECT_TRUE(store->internals().side.ephemeral_rdp_hosts_by_id.contains(mem.id));
  store->sessions.modify([](auto& m) { m.erase(20); });
  sync.cleanup_ephemeral_session_state(21);
  EXPECT_FALSE(store->internals().side.ephemeral_rdp_hosts_by_id.contains(mem.id));

  // Pruning keeps what a pending open still owns, whatever else names it, and drops the rest.
  auto& side = store->internals().side;
  // This id has no session record, only a connect attempt, and that alone must keep its spec and
  // credential: the open still needs them when its answer arrives. Ids 30 and 31 have neither a
  // record nor an attempt, so pruning drops their entries from the three tables.
  side.ephemeral_ssh_specs[0xA0000001u] = EphemeralSshLaunchSpec{};
  side.ephemeral_credentials[0xA0000001u] = testing::password_secret("pw");
  store->internals().active_connect_attempts[0xA0000001u] = Uuid::random();
  side.ephemeral_ssh_specs[30] = EphemeralSshLaunchSpec{};
  side.ephemeral_brisle_specs[31] = EphemeralBrisleLaunchSpec{};
  side.ephemeral_credentials[30] = testing::password_secret("gone");
  sync.prune_orphaned_session_side_tables();
  EXPECT_TRUE(side.ephemeral_ssh_specs.contains(0xA0000001u));
  EXPECT_TRUE(side.ephemeral_credentials.contains(0xA0000001u));
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(30));
  EXPECT_FALSE(side.ephemeral_brisle_specs.contains(31));
  EXPECT_FALSE(side.ephemeral_credentials.contains(30));
}

// ---- the tab strip ----

TEST_F(StoreSessions, PinningMovingAndNumberShortcuts) {
  auto& strip = store->tab_strip();
  for (int i = 0; i < 5; ++i) add_tab(std::nullopt, false, "t" + std::to_string(i));
  auto ids = tab_ids();
  // Pinning joins the end of the pinned run, unpinning the start of the rest.
  strip.set_tab_pinned(ids[2], true);
  EXPECT_EQ(tab_ids()[0], ids[2]);
  strip.set_tab_pinned(ids[4], true);
  strip.set_tab_pinned(ids[3], true);
  EXPECT_EQ(tab_ids(), (std::vector<Uuid>{ids[2], ids[4], ids[3], ids[0], ids[1]}));
  // Unpinning t2 takes it to the first place after the pinned run: 4 3 | 2 0 1. The moves below
  // start from this order, with two pinned tabs at places 0 and 1.
  strip.toggle_tab_pinned(ids[2]);
  EXPECT_EQ(tab_ids(), (std::vector<Uuid>{ids[4], ids[3], ids[2], ids[0], ids[1]}));
  EXPECT_FALSE(store->tabs->at(2).is_pinned);

  // Moves stay within their group and the strip.
  struct Move {
    int from;
    int delta;
    bool allowed;
  };
  // Allowed moves change the strip for the cases after them. 0 by 1 swaps the two pinned tabs, and
  // 2 by 2 takes t2 to the end. 1 by 1 and 3 by -2 would cross the border between pinned and
  // unpinned tabs, 0 by -1 and 4 by 1 would leave the strip, and a move by 0 is no move.
  for (const Move m : {Move{1, 1, false}, Move{0, -1, false}, Move{0, 1, true}, Move{4, 1, false}, Move{2, 2, true},
                       Move{2, 0, false}, Move{3, -2, false}}) {
    const Uuid id = tab_ids()[static_cast<std::size_t>(m.from)];
    EXPECT_EQ(strip.can_move_tab(id, m.delta), m.allowed) << m.from << " by " << m.delta;
    const auto before = tab_ids();
    // move_tab is called for refused moves too: it must apply the same rule itself, not rely on
    // the caller having asked can_move_tab first.
    strip.move_tab(id, m.delta);
    if (m.allowed)
      EXPECT_EQ(tab_ids()[static_cast<std::size_t>(m.from + m.delta)], id);
    else
      EXPECT_EQ(tab_ids(), before);
  }
  EXPECT_FALSE(strip.can_move_tab(Uuid::random(), 1));

  // Number shortcuts: 1 to 8 the first eight tabs, 9 the last.
  struct Shortcut {
    std::size_t count;
    int number;
    std::optional<std::size_t> index;
  };
  // Number 9 means the last tab whatever the count: 3 tabs give place 2, 12 tabs give place 11.
  // Numbers 1 to 8 are plain positions and give nothing past the end, so 5 with 3 tabs has no
  // target. 0 and 10 are not shortcuts.
  for (const Shortcut c : {Shortcut{0, 1, {}}, Shortcut{0, 9, {}}, Shortcut{3, 1, 0u}, Shortcut{3, 5, {}},
                           Shortcut{3, 9, 2u}, Shortcut{8, 5, 4u}, Shortcut{8, 8, 7u}, Shortcut{8, 9, 7u},
                           Shortcut{12, 8, 7u}, Shortcut{12, 9, 11u}, Shortcut{12, 0, {}}, Shortcut{12, 10, {}}})
    EXPECT_EQ(TabStrip::tab_index_for_shortcut_number(c.number, c.count), c.index) << c.count << "/" << c.number;
  struct Shown {
    std::size_t count;
    std::size_t index;
    std::optional<int> number;
  };
  // The reverse mapping prefers the plain position: the last of 3 tabs shows 3 and the last of 8
  // shows 8, although 9 reaches both. In a strip of 12, places 8 to 10 have no number and place 11
  // shows 9. A place past the end gives none.
  for (const Shown c : {Shown{3, 2, 3}, Shown{8, 7, 8}, Shown{12, 7, 8}, Shown{12, 8, {}}, Shown{12, 10, {}},
                        Shown{12, 11, 9}, Shown{0, 0, {}}, Shown{3, 3, {}}})
    EXPECT_EQ(TabStrip::shortcut_number_for_tab_index(c.index, c.count), c.number) << c.count << "/" << c.index;
  // Key text and number must convert both ways, since one direction labels the tab and the other
  // reads the key. Zero, ten and another modifier are rejected.
  for (int n = 1; n <= 9; ++n) {
    const auto key = TabStrip::key_for_shortcut_number(n);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "Alt+" + std::to_string(n));
    EXPECT_EQ(TabStrip::shortcut_number_for_key(*key), n);
  }
  EXPECT_FALSE(TabStrip::shortcut_number_for_key("Alt+0"));
  EXPECT_FALSE(TabStrip::shortcut_number_for_key("Ctrl+1"));
  EXPECT_FALSE(TabStrip::key_for_shortcut_number(10));

  store->tabs.set({});
  for (int i = 0; i < 3; ++i) add_tab(std::nullopt);
  ids = tab_ids();
  // With three tabs, 9 selects the third. Number 4 has no tab, so it returns nothing and must
  // leave the selection as it was.
  auto selected = strip.select_tab_at_shortcut_number(9);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->id, ids[2]);
  EXPECT_EQ(*store->active_tab_id, ids[2]);
  EXPECT_FALSE(strip.select_tab_at_shortcut_number(4));
  EXPECT_EQ(*store->active_tab_id, ids[2]);
}

TEST_F(StoreSessions, TitlesClosingSetsAndSelection) {
  auto& strip = store->tab_strip();
  saved_host("db", "Database");
  // Four sources for a title: a session of a saved host, one whose host is no longer in the list,
  // a plain local shell, and a local command. The command is told from the shell by is_ephemeral,
  // set below.
  store->sessions.set({{1, session(1, "u1", "db")},
                       {2, session(2, "u2", "gone-host")},
                       {0x80000001u, session(0x80000001u, "l", std::string(local_terminal::kHostId))},
                       {0x80000002u, session(0x80000002u, "c", std::string(local_terminal::kHostId))}});
  store->sessions.modify([](auto& m) {
    m[2].host_name = "old name";
    m[0x80000002u].host_name = "make test";
    m[0x80000002u].is_ephemeral = true;
  });
  struct Title {
    std::optional<std::uint32_t> session;
    const char* expect;
  };
  // The saved host's current name comes first, then the name kept in the session record when the
  // host is gone. A local shell is "Local" whatever its record says, but a local command keeps its
  // own name. No session at all, or an id without a record such as 77, also gives "Local".
  for (const Title c : {Title{1, "Database"}, Title{2, "old name"}, Title{0x80000001u, "Local"},
                        Title{0x80000002u, "make test"}, Title{std::nullopt, "Local"}, Title{77, "Local"}})
    EXPECT_EQ(strip.default_title(TerminalTab::single("x", c.session, std::nullopt)), c.expect);
  // An empty active pane: the first session of the tree names the tab.
  TerminalTab split = TerminalTab::single("x", std::nullopt, std::nullopt);
  split.root_node =
      split.root_node.split(split.active_pane_id, SplitAxis::Vertical, 1u, Uuid::random(), Uuid::random(), 0.5);
  EXPECT_EQ(strip.default_title(split), "Database");

  const auto a = add_tab(1), b = add_tab(2), c = add_tab(std::nullopt), d = add_tab(0x80000001u);
  strip.set_tab_pinned(d.id, true);  // the strip: d (pinned), a, b, c
  // Names are trimmed before they are stored and compared. The blanks and line break are dropped
  // here, which is why the later rename to "prod db" counts as no change.
  strip.rename_tab(a.id, "  prod db \n");
  EXPECT_EQ(store->tabs->at(1).title, "prod db");
  EXPECT_TRUE(store->tabs->at(1).has_custom_title);
  int announced = 0;
  auto sub = store->tabs.observe([&](const auto&) { ++announced; });
  strip.rename_tab(a.id, "prod db");
  EXPECT_EQ(announced, 0) << "the same title again changes nothing";
  // A blank name is how a user gives up a custom title: the flag is cleared and the default title
  // of the tab's session comes back.
  strip.rename_tab(a.id, "   ");
  EXPECT_EQ(store->tabs->at(1).title, "Database");
  EXPECT_FALSE(store->tabs->at(1).has_custom_title);

  // Closeable sets leave pinned tabs out; the disconnected set needs a session, all of them down.
  store->sessions.modify([](auto& m) { m[2].state = SessionState::Error; });
  // The strip is d, a, b, c with d pinned. These calls only list ids and close nothing. d is
  // missing from the results for "others" and "left" because it is pinned, and an unknown id gives
  // an empty list, not the whole strip.
  EXPECT_EQ(strip.closeable_other_tab_ids(a.id), (std::vector<Uuid>{b.id, c.id}));
  EXPECT_EQ(strip.closeable_tab_ids_to_right(b.id), (std::vector<Uuid>{c.id}));
  EXPECT_TRUE(strip.closeable_tab_ids_to_right(c.id).empty());
  EXPECT_EQ(strip.closeable_tab_ids_to_left(b.id), (std::vector<Uuid>{a.id}));
  EXPECT_TRUE(strip.closeable_tab_ids_to_left(d.id).empty());
  EXPECT_EQ(strip.closeable_disconnected_tab_ids(), (std::vector<Uuid>{b.id}));
  EXPECT_TRUE(strip.closeable_other_tab_ids(Uuid::random()).empty());

  // Closing to the right of A while C is active selects A; unknown ids change nothing.
  store->active_tab_id.set(c.id);
  // An id that is not in the strip closes nothing, so the selection must survive although no
  // fallback tab is given.
  strip.close_tabs({Uuid::random()}, std::nullopt);
  EXPECT_EQ(*store->active_tab_id, c.id);
  // Closes b and c. The active tab c is among them, so the selection goes to the tab the command
  // was given on. Without that the active id would name a tab that is gone.
  strip.close_tabs_to_right(a.id);
  EXPECT_EQ(tab_ids(), (std::vector<Uuid>{d.id, a.id}));
  EXPECT_EQ(*store->active_tab_id, a.id);
  EXPECT_FALSE(store->sessions->contains(2)) << "the closed tab's session left the store";
  // Close all: pinned tabs too, and nothing selected.
  strip.close_all_tabs();
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_FALSE(*store->active_tab_id);

  // Dividers: clamped, not finite is 0.5, an unchanged ratio announces nothing.
  const auto t = add_tab(1);
  const Uuid split_id = Uuid::random();
  // An empty second pane is added under a known split id, so the divider can be addressed. The
  // strip was emptied above, which makes this tab the front one.
  store->tabs.modify([&](auto& list) {
    list[0].root_node = list[0].root_node.split(list[0].active_pane_id, SplitAxis::Horizontal, std::nullopt,
                                                Uuid::random(), split_id, 0.5);
  });
  // Reads the ratio anew on each call, because a change to the tab list may replace the tree that
  // an earlier pointer led into.
  auto ratio = [&] { return store->tabs->front().root_node.split()->ratio; };
  // 1.5 is limited to 0.9, so the second pane keeps some room. NaN needs its own rule, since
  // comparisons with it are false and an ordinary clamp would let it through.
  strip.update_split_ratio(t.id, split_id, 1.5);
  EXPECT_EQ(ratio(), 0.9);
  strip.update_split_ratio(t.id, split_id, std::nan(""));
  EXPECT_EQ(ratio(), 0.5);
  // The observer from the rename step is still attached and has counted the changes since. The
  // count is set back to zero so that it covers just the update to the 0.5 already stored.
  announced = 0;
  strip.update_split_ratio(t.id, split_id, 0.5);
  EXPECT_EQ(announced, 0);
}

// ---- opening ----

TEST_F(StoreSessions, ASavedHostOpensThroughAPlaceholderThatTheAnswerReplaces) {
  saved_host("db", "Database");
  daemon_opens();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remapped;
  // Records pairs of old and new id. The callback must fire once when the placeholder gives way,
  // so that whoever kept the old id can follow the session.
  store->on_session_id_remapped = [&](std::uint32_t a, std::uint32_t b) { remapped.emplace_back(a, b); };

  // With the request held, the tab, its selection and the placeholder must already be there: the
  // user sees the pane before the daemon has answered.
  auto opening = start_held("sessions.open", store->opening().open_session({.host_id = "db", .cols = 90, .rows = 20}));
  ASSERT_EQ(store->tabs->size(), 1u);
  const std::uint32_t pending = *store->tabs->front().active_session_id();
  EXPECT_GE(pending, 0xA0000000u);
  // A reference into the store's session map. It is read before finish, which erases the
  // placeholder and would leave it dangling.
  const SessionInfo& placeholder = store->sessions->at(pending);
  EXPECT_EQ(placeholder.state, SessionState::Connecting);
  EXPECT_EQ(placeholder.stage, "resolving");
  EXPECT_TRUE(placeholder.session_uuid.starts_with("pending-"));
  EXPECT_EQ(store->tabs->front().title, "Database");
  EXPECT_EQ(*store->active_tab_id, store->tabs->front().id);
  // The whole object is compared, so an extra field would fail the test as well as a wrong one.
  // preferred_shell, for instance, must be absent for this host.
  EXPECT_EQ(calls_of("sessions.open").front().params,
            (J{{"host_id", "db"}, {"cols", 90}, {"rows", 20}, {"async_connect", true}}));

  const SessionInfo opened = finish(opening);
  EXPECT_EQ(opened.session_id, 101u);
  EXPECT_EQ(opened.host_addr, "ops@db.example:2222") << "the store's address when the daemon gives none";
  // The pane moves from the placeholder to 101, the placeholder's record and its connect attempt
  // go, and the title follows the daemon's name because the user has not set one.
  EXPECT_TRUE(store->tabs->front().shows(101));
  EXPECT_EQ(store->tabs->front().title, "from-daemon");
  EXPECT_FALSE(store->sessions->contains(pending));
  EXPECT_TRUE(store->internals().active_connect_attempts.empty());
  EXPECT_EQ(remapped, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{pending, 101}}));

  // Into the same pane: the pane's previous session is closed once the new one is in place.
  const Uuid tab = store->tabs->front().id;
  // The pane id is unknown in that tab, and the open still lands in the tab's one pane and creates
  // no new tab. Session 101 is then closed in the background, so the close has to be waited for.
  open({.host_id = "db", .in_new_tab = false, .target_tab_id = tab, .target_pane_id = Uuid::random()});
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_TRUE(store->tabs->front().shows(102));
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 1; }));
  EXPECT_EQ(calls_of("sessions.close").front().params, (J{{"session_id", 101u}}));

  // A custom title stays; only peer-desktop hosts take a shell.
  store->tab_strip().rename_tab(tab, "mine");
  saved_host("peer", "Peer", HostProtocol::Brisle);
  // No tab is named here, so the open goes into the active tab. Its new session brings a new host
  // name, but the custom title set above must not be overwritten.
  open({.host_id = "peer", .in_new_tab = false, .preferred_shell_override = BrisleShellKind::Pwsh});
  EXPECT_EQ(store->tabs->front().title, "mine");
  EXPECT_EQ(calls_of("sessions.open").back().params->value("preferred_shell", ""), "pwsh");
  // The same shell choice on an SSH host is left out of the request without an error.
  open({.host_id = "db", .preferred_shell_override = BrisleShellKind::Pwsh});
  EXPECT_FALSE(calls_of("sessions.open").back().params->contains("preferred_shell"));
}

TEST_F(StoreSessions, LateAnswersAreClosedAndFailuresShowInThePane) {
  saved_host("db", "Database");
  daemon_opens();
  // The tab closes while the open waits: the answered session is closed again at once.
  auto opening = start_held("sessions.open", store->opening().open_session({.host_id = "db"}));
  const std::uint32_t pending = *store->tabs->front().active_session_id();
  // Closing the tab removes the placeholder while its request is still out. No close can be sent
  // yet, because the daemon's id is not known until the answer comes.
  store->tab_strip().close_tab(store->tabs->front().id);
  EXPECT_FALSE(store->sessions->contains(pending));
  // The caller still gets the answered session 101, but no tab or record is made for it. The close
  // is sent for 101, the daemon's id, not for the placeholder; without it the session would go on
  // in the daemon with no pane showing it.
  const SessionInfo late = finish(opening);
  EXPECT_EQ(late.session_id, 101u);
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 1; }));
  EXPECT_EQ(calls_of("sessions.close").front().params, (J{{"session_id", 101u}}));
  EXPECT_FALSE(store->sessions->contains(101));

  // A refusal becomes a failed session in the pane; nothing is thrown or shown elsewhere.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::HostNotFound, "no such host"); };
  // There is no saved host "nope", so the failed session uses the id as its name. The refusal
  // comes back as a return value, and last_error stays empty because the pane already shows it.
  const SessionInfo failed = open({.host_id = "nope"});
  EXPECT_GE(failed.session_id, 0xC0000000u);
  EXPECT_EQ(failed.error_code, "host_not_found");
  EXPECT_EQ(failed.host_name, "nope");
  EXPECT_TRUE(store->tabs->back().shows(failed.session_id));
  EXPECT_FALSE(*store->last_error);
  // A failed open must leave neither its attempt nor a state number behind: pruning keeps whatever
  // an attempt still names.
  EXPECT_TRUE(store->internals().active_connect_attempts.empty());
  EXPECT_TRUE(store->internals().applied_state_seq.empty());

  // A newer attempt on the placeholder (a reconnect) overtakes the answer: it is closed, the pane
  // keeps what the newer attempt shows.
  daemon_opens();
  auto overtaken = start_held("sessions.open", store->opening().open_session({.host_id = "db"}));
  const std::uint32_t second = *store->tabs->back().active_session_id();
  // Puts a different token on the placeholder, as a newer attempt would. The waiting open then
  // finds that the attempt is no longer its own: it closes the answered session and returns the
  // record the pane shows. The count of two includes the close from the first part of this test.
  store->internals().active_connect_attempts[second] = Uuid::random();
  const SessionInfo shown = finish(overtaken);
  EXPECT_EQ(shown.session_id, second);
  EXPECT_TRUE(store->tabs->back().shows(second));
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 2; }));
}

// ---- local shells ----

TEST_F(StoreSessions, LocalShellsOpenWhereAskedAndTheirEndMarksOnlyTheirPane) {
  ::setenv("SHELL", "/bin/bash", 1);
  auto& opening = store->opening();
  // Local shells need no request, so the tab, the record and the running shell are there when the
  // call returns. The asked directory goes to both the session and the tab's file panel.
  const SessionInfo first = opening.open_local_session(true, "/tmp", std::nullopt, 80, 24);
  EXPECT_TRUE(is_local_session_id(first.session_id));
  EXPECT_EQ(first.host_name, "Local");
  EXPECT_EQ(first.host_env, HostEnv::Local);
  EXPECT_EQ(first.cwd, "/tmp");
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().title, "Local");
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "/tmp");
  EXPECT_EQ(*store->active_tab_id, store->tabs->front().id);

  // The sink fills the text and the polling check reads it. Both take the lock, so the output may
  // arrive on another thread than the one that pumps.
  std::mutex mu;
  std::string shown;
  store->connection().register_pty_sink(first.session_id, [&](std::span<const std::uint8_t> b) {
    std::lock_guard lock(mu);
    shown.append(reinterpret_cast<const char*>(b.data()), b.size());
  });
  auto screen_has = [&](std::string_view needle) {
    std::lock_guard lock(mu);
    return shown.find(needle) != std::string::npos;
  };
  // The terminal echoes the typed line, which holds "local-$((2+3))". Waiting for "local-5"
  // therefore proves that the shell ran the command and not merely that the input was echoed.
  store->live().send_input(first.session_id, "echo local-$((2+3)); pwd\n");
  EXPECT_TRUE(pump_until(app, [&] { return screen_has("local-5"); })) << shown;

  // Into the active pane: the old shell is closed, the tab stays selected, a custom title stays.
  store->tab_strip().rename_tab(store->tabs->front().id, "mine");
  // Replacing a local shell is immediate: the old record and its terminal are gone when the call
  // returns, so these checks do not pump.
  const SessionInfo second = opening.open_local_session(false, std::nullopt, std::nullopt, 80, 24);
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_TRUE(store->tabs->front().shows(second.session_id));
  EXPECT_FALSE(store->sessions->contains(first.session_id));
  EXPECT_FALSE(store->local_pty().has_active_session(first.session_id));
  EXPECT_EQ(store->tabs->front().title, "mine");

  // The shell exits: its record is disconnected, its pane stays.
  store->live().send_input(second.session_id, "exit\n");
  // Only the record changes when the shell ends. The pane must go on showing it, so the user can
  // read the last output or start it again.
  EXPECT_TRUE(
      pump_until(app, [&] { return store->sessions->at(second.session_id).state == SessionState::Disconnected; }));
  EXPECT_TRUE(store->tabs->front().shows(second.session_id));

  // New tabs after a pinned tab go after the pinned run.
  store->tabs.set({});
  // Three pinned tabs and one unpinned. Asked to follow the pinned tab at place 1, the new tab
  // goes to place 3, the first after the pinned run; place 2 would break the run. The old last tab
  // is then at place 4, so a tab after it goes to 5.
  for (int i = 0; i < 4; ++i) add_tab(std::nullopt, i < 3);
  const auto ids = tab_ids();
  const SessionInfo after_pinned = opening.open_local_session(true, std::nullopt, ids[1], 80, 24);
  EXPECT_TRUE(store->tabs->at(3).shows(after_pinned.session_id));
  const SessionInfo after_last = opening.open_local_session(true, std::nullopt, ids[3], 80, 24);
  EXPECT_TRUE(store->tabs->at(5).shows(after_last.session_id));
  // An unknown source tab means the end of the strip, which is a valid insert position equal to
  // the count.
  EXPECT_EQ(opening.tab_insertion_index(Uuid::random()), store->tabs->size());
  // Ends the shells this test started, so that none is left running when the fixture goes.
  store->local_pty().close_all();
}

TEST_F(StoreSessions, CommandsFromOutsideRunDirectlyAndHoldTheirPaneUntilReturn) {
  auto& opening = store->opening();
  LocalCommandLaunchSpec spec;
  // A blank name falls back to the file name of the program, here "sh", and a blank badge to
  // "Command". Both count as blank after trimming.
  spec.display_name = "  ";
  spec.executable = "/bin/sh";
  // Run directly: "$0" is the word as given, never reinterpreted by a shell of ours.
  spec.arguments = {"-c", "echo ran-$0; read line; exit 3", "a b;c"};
  spec.display_command = "/bin/sh -c ...";
  spec.working_directory = "/nonexistent-folder";
  spec.hold_on_exit = true;
  spec.badge_label = "  ";
  const SessionInfo info = opening.open_local_command_session(spec, true, 80, 24);
  EXPECT_EQ(info.host_name, "sh");
  EXPECT_EQ(info.external_badge, "Command");
  EXPECT_EQ(info.active_command, "/bin/sh -c ...");
  EXPECT_TRUE(info.is_ephemeral);
  // The asked folder does not exist. The command still starts, and the record shows the folder
  // really used, since the file panel and later reconnects go by it.
  EXPECT_NE(info.cwd, "/nonexistent-folder");  // the folder the terminal fell back to
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().title, "sh");

  std::mutex mu;
  std::string shown;
  store->connection().register_pty_sink(info.session_id, [&](std::span<const std::uint8_t> b) {
    std::lock_guard lock(mu);
    shown.append(reinterpret_cast<const char*>(b.data()), b.size());
  });
  auto screen_has = [&](std::string_view needle) {
    std::lock_guard lock(mu);
    return shown.find(needle) != std::string::npos;
  };
  // With sh -c the word after the script becomes $0. Seeing "ran-a b;c" in one piece shows that
  // the blank and the semicolon reached the program as one argument; another shell in between
  // would have split it.
  EXPECT_TRUE(pump_until(app, [&] { return screen_has("ran-a b;c"); })) << shown;
  // Ends the script's "read line", so it goes on to "exit 3". The read keeps the process alive
  // until the test has seen its output.
  store->live().send_input(info.session_id, "\n");
  EXPECT_TRUE(
      pump_until(app, [&] { return store->internals().side.held_exited_local_sessions.contains(info.session_id); }));
  // This looks once, without pumping, so the notice has to be on the screen by the time the pane
  // is listed as held. The escape codes print it in grey and then reset the colour, and the exit
  // code of the script appears in it.
  EXPECT_TRUE(screen_has("\r\n\x1b[90m[Process exited with code 3 \u2014 press Return to close]\x1b[0m\r\n")) << shown;
  EXPECT_EQ(store->sessions->at(info.session_id).state, SessionState::Disconnected);
  // Other keys do nothing; Return closes the held pane.
  store->live().send_input(info.session_id, "x");
  EXPECT_EQ(store->tabs->size(), 1u);
  store->live().send_input(info.session_id, "\r");
  EXPECT_TRUE(pump_until(app, [&] { return store->tabs->empty(); }));

  // Without hold the end only disconnects; a program that cannot start changes nothing.
  spec.arguments = {"-c", "exit 0"};
  spec.hold_on_exit = false;
  spec.display_name = "quick";
  const SessionInfo quick = opening.open_local_command_session(spec, true, 80, 24);
  EXPECT_TRUE(
      pump_until(app, [&] { return store->sessions->at(quick.session_id).state == SessionState::Disconnected; }));
  EXPECT_FALSE(store->internals().side.held_exited_local_sessions.contains(quick.session_id));
  EXPECT_EQ(store->tabs->back().title, "quick");
  spec.executable = "/nonexistent/program";
  // The count is taken before the failing start. The call must throw before it adds a tab, or the
  // strip would keep a pane with no process behind it.
  const auto tabs = store->tabs->size();
  EXPECT_ANY_THROW(opening.open_local_command_session(spec, true, 80, 24));
  EXPECT_EQ(store->tabs->size(), tabs);
  store->local_pty().close_all();
}

// ---- unsaved SSH targets ----

EphemeralSshLaunchSpec target_spec() {
  // The smallest target: no key, no secret, no proxy and no jump chain. Tests change single fields
  // of it, so a difference in the request can be traced to that one field.
  EphemeralSshLaunchSpec spec;
  spec.display_name = "from outside";
  spec.hostname = "10.0.0.5";
  spec.port = 22;
  spec.username = "deploy";
  return spec;
}

TEST_F(StoreSessions, TheUnsavedOpenRequestCarriesSecretsOnlyInItsSecretObject) {
  saved_host("bastion-id", "Bastion");
  saved_host("rdp-id", "Windows Box", HostProtocol::Rdp);
  auto& opening = store->opening();
  auto params = [&](const EphemeralSshLaunchSpec& spec, std::optional<CredentialSecret> secret = std::nullopt) {
    return opening.build_ephemeral_ssh_open_params(spec, secret, "ssh://", 80, 24);
  };
  // Applies one change to a fresh target, so no case carries settings over from the case before.
  auto with = [](auto change) {
    auto spec = target_spec();
    change(spec);
    return spec;
  };
  // Authentication and where the secrets go.
  J p = params(with([](auto& s) {
    s.private_key_path = " /keys/id ";
    s.password = SecretString("pw");
  }));
  // A key path wins over a password for auth_type, and it is trimmed. The password is still sent
  // in the secret object. Without a key path, a password gives "password", and with neither the
  // type is "agent".
  EXPECT_EQ(p["target"]["auth_type"], "key_file");
  EXPECT_EQ(p["target"]["key_path"], "/keys/id");
  EXPECT_EQ(p["secret"], (J{{"password", "pw"}}));
  // Removes the secret object from a copy and searches the remaining text, which would also catch
  // the password in a field this test does not know about.
  J without_secret = p;
  without_secret.erase("secret");
  EXPECT_EQ(without_secret.dump().find("\"pw\""), std::string::npos) << "the secret appears nowhere else";
  // A passphrase alone does not choose key authentication, as there is no key path to use it on.
  // The type stays "agent", but the passphrase is still passed on.
  p = params(with([](auto& s) { s.passphrase = SecretString("pp"); }));
  EXPECT_EQ(p["target"]["auth_type"], "agent");
  EXPECT_EQ(p["secret"], (J{{"passphrase", "pp"}}));
  // A path of blanks counts as no path, so the field is left out, not sent empty. With nothing
  // secret to send, the secret object is missing altogether.
  p = params(with([](auto& s) { s.private_key_path = "   "; }));
  EXPECT_EQ(p["target"]["auth_type"], "agent");
  EXPECT_FALSE(p["target"].contains("key_path"));
  EXPECT_FALSE(p.contains("secret"));
  p = params(with([](auto& s) { s.password = SecretString("spec-pw"); }), testing::password_secret("kept-pw"));
  EXPECT_EQ(p["secret"]["password"], "kept-pw") << "the kept credential wins over the spec";
  EXPECT_EQ(p["target"]["auth_type"], "password");
  // Compares the complete target, so this is the place to update when a field or default is added
  // to the request. A port or name changed in target_spec has to be changed here as well.
  EXPECT_EQ(p["target"], (J{{"name", "from outside"},
                            {"hostname", "10.0.0.5"},
                            {"port", 22},
                            {"username", "deploy"},
                            {"protocol", "ssh"},
                            {"auth_type", "password"},
                            {"proxy_type", "none"},
                            {"crypto_profile", "modern"},
                            {"env", "dev"},
                            {"keepalive_sec", 30},
                            {"extra", J::object()},
                            {"external_badge", "ssh://"}}));

  // Proxies: the product's proxy gets its default address on every hop.
  p = params(with([](auto& s) {
    s.proxy_type = ProxyType::Tovan;
    s.jump_spec = "hop1,hop2:2200";
  }));
  EXPECT_EQ(p["target"]["proxy_addr"], "127.0.0.1:18080");
  ASSERT_EQ(p["jump_hosts"].size(), 2u);
  for (const auto& hop : p["jump_hosts"]) EXPECT_EQ(hop["proxy_addr"], "127.0.0.1:18080");
  // This proxy kind has no default address: with none in the spec, the field is left out for the
  // target and for the hop.
  p = params(with([](auto& s) {
    s.proxy_type = ProxyType::Socks5;
    s.jump_spec = "hop1";
  }));
  EXPECT_FALSE(p["target"].contains("proxy_addr"));
  EXPECT_FALSE(p["jump_hosts"][0].contains("proxy_addr"));
  // The hub id is trimmed and goes into the target's extra object only. A hop gets the same proxy
  // type but an empty extra, so the target's peer settings are not repeated on the way there.
  p = params(with([](auto& s) {
    s.proxy_type = ProxyType::Brisle;
    s.brisle_hub_node_id = " node-7 ";
    s.jump_spec = "hop1";
  }));
  EXPECT_EQ(p["target"]["extra"], (J{{"brisle",
                                      {{"target_kind", "device_id"},
                                       {"preferred_shell", "auto"},
                                       {"request_trust_pair", false},
                                       {"hub_node_id", "node-7"}}}}));
  EXPECT_EQ(p["jump_hosts"][0]["extra"], J::object());
  EXPECT_EQ(p["jump_hosts"][0]["proxy_type"], "brisle");

  // Jump chains.
  struct Chain {
    const char* spec;
    std::optional<const char*> saved;
    std::vector<std::tuple<std::string, std::string, int>> hops;  // user, host, port
  };
  // "none" is matched without regard to case or blanks and is skipped inside a list. A single name
  // or id of a saved SSH host becomes jump_host_id with no hop list. "windows box" matches an RDP
  // host, which cannot be a jump, so it is taken as a plain host name.
  for (const Chain& c : std::vector<Chain>{
           {" none ", {}, {}},
           {"NONE", {}, {}},
           {"a@h1,none,h2:2200", {}, {{"a", "h1", 22}, {"deploy", "h2", 2200}}},
           {"bastion", "bastion-id", {}},
           {"bastion-id", "bastion-id", {}},
           {"windows box", {}, {{"deploy", "windows box", 22}}},
           {"u1@x@h3", {}, {{"u1@x", "h3", 22}}},
           {"[::1]:2222", {}, {{"deploy", "::1", 2222}}},
           {"@h4:99999", {}, {{"", "h4:99999", 22}}},
       }) {
    // The user ends at the last "@", so "u1@x@h3" is user "u1@x" on h3, and brackets around an
    // IPv6 address are removed. A hop without "@" takes the target's user, while "@h4" keeps an
    // empty one. 99999 is no valid port, so ":99999" stays in the host name and the port is 22.
    p = params(with([&](auto& s) { s.jump_spec = c.spec; }));
    if (c.saved)
      EXPECT_EQ(p["jump_host_id"], *c.saved) << c.spec;
    else
      EXPECT_FALSE(p.contains("jump_host_id")) << c.spec;
    ASSERT_EQ(p["jump_hosts"].size(), c.hops.size()) << c.spec;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      const J& hop = p["jump_hosts"][i];
      EXPECT_EQ(hop["username"], std::get<0>(c.hops[i])) << c.spec;
      EXPECT_EQ(hop["hostname"], std::get<1>(c.hops[i])) << c.spec;
      EXPECT_EQ(hop["port"], std::get<2>(c.hops[i])) << c.spec;
      EXPECT_EQ(hop["auth_type"], "agent");
    }
  }
  // The spec kept for reconnecting is normalised as well: a jump chain that only says "none" is
  // stored as no chain.
  EXPECT_FALSE(kept_ssh_spec(with([](auto& s) { s.jump_spec = " None "; })).jump_spec);
}

TEST_F(StoreSessions, UnsavedTargetsKeepTheirSpecWithoutSecretsAndFollowTheirSession) {
  daemon_opens();
  auto spec = target_spec();
  spec.display_name = "  ";
  spec.port = 2222;
  spec.password = SecretString("Secret-123");
  spec.open_sftp_panel = true;
  // An unsafe target is refused before anything changes.
  auto unsafe = spec;
  unsafe.hostname = "-oProxyCommand=x";
  EXPECT_THROW(run_main(app, store->opening().open_ephemeral_ssh_session(unsafe, true, std::nullopt, 80, 24)),
               ExternalLaunchError);
  unsafe = spec;
  unsafe.proxy_addr = "-x";
  EXPECT_THROW(run_main(app, store->opening().open_ephemeral_ssh_session(unsafe, true, std::nullopt, 80, 24)),
               ExternalLaunchError);
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_TRUE(store->sessions->empty());

  auto opening = start_held("sessions.open_ephemeral",
                            store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  const std::uint32_t pending = *store->tabs->front().active_session_id();
  const SessionInfo& placeholder = store->sessions->at(pending);
  EXPECT_EQ(placeholder.host_name, "deploy@10.0.0.5:2222") << "a blank name gives the address";
  EXPECT_EQ(placeholder.external_badge, "sftp://");
  EXPECT_TRUE(placeholder.host_id.starts_with("__ephemeral_ssh_"));
  EXPECT_TRUE(store->tabs->front().sftp_panel.is_visible);
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, ".");
  EXPECT_TRUE(store->tabs->front().sftp_panel.follow_terminal_cwd);
  // Refers to the store's own tables, not a copy, so the checks after each step see the current
  // entries.
  const auto& side = store->internals().side;
  EXPECT_FALSE(side.ephemeral_ssh_specs.at(pending).password) << "no secret in the kept spec";
  // The password is taken out of the spec and kept in a table of its own under the same id. Both
  // entries must move together when the id changes, or a later reconnect would have a target
  // without its password.
  EXPECT_EQ(side.ephemeral_credentials.at(pending).password->view(), "Secret-123");
  // After the answer, both entries are found under the daemon's id and the spec is gone from the
  // placeholder's. The answer itself names no badge or address, so the record keeps those of the
  // target.
  const SessionInfo opened = finish(opening);
  EXPECT_TRUE(opened.is_ephemeral);
  EXPECT_EQ(opened.external_badge, "sftp://");
  EXPECT_EQ(opened.host_addr, "deploy@10.0.0.5:2222");
  EXPECT_TRUE(side.ephemeral_ssh_specs.contains(opened.session_id));
  EXPECT_TRUE(side.ephemeral_credentials.contains(opened.session_id));
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(pending));

  // Refused: the failed session keeps the target and the secret for its reconnect.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::SshConnectFailed, "refused"); };
  // The failed session has an id of its own, so spec and credential have to move to it from the
  // placeholder. That is what allows a retry without asking for the password again.
  const SessionInfo failed =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  EXPECT_GE(failed.session_id, 0xC0000000u);
  EXPECT_EQ(failed.host_name, "deploy@10.0.0.5:2222");
  EXPECT_TRUE(failed.is_ephemeral);
  EXPECT_EQ(failed.external_badge, "sftp://");
  EXPECT_TRUE(side.ephemeral_ssh_specs.contains(failed.session_id));
  EXPECT_EQ(side.ephemeral_credentials.at(failed.session_id).password->view(), "Secret-123");

  // The tab closes before the answer: the kept state goes and the late session is closed.
  daemon_opens();
  auto late = start_held("sessions.open_ephemeral",
                         store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  const std::uint32_t gone = *store->tabs->back().active_session_id();
  // Closing the tab drops the secret at once, without waiting for the daemon. When the late answer
  // comes, its id must not get a new entry either, and the session it names is closed.
  store->tab_strip().close_tab(store->tabs->back().id);
  const SessionInfo closed = finish(late);
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(gone));
  EXPECT_FALSE(side.ephemeral_credentials.contains(gone));
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(closed.session_id));
  EXPECT_TRUE(pump_until(app, [&] {
    auto c = calls_of("sessions.close");
    return !c.empty() && c.back().params == J{{"session_id", closed.session_id}};
  }));
}

TEST_F(StoreSessions, QuickConnectFallsBackOnlyForAnUnknownMethod) {
  EphemeralBrisleLaunchSpec spec;
  spec.display_name = "peer";
  spec.device_id = "123456789";
  // The passcode is sent twice, at the top level and in the secret object under its own key. The
  // same parameters may go to either of two methods, as the calls below show.
  J params = store->opening().build_brisle_quick_connect_params(spec, testing::password_secret("pc"), "Brisle", 80, 24);
  EXPECT_EQ(params["passcode"], "pc");
  EXPECT_EQ(params["secret"], (J{{"brisle_passcode", "pc"}}));
  EXPECT_EQ(params["is_device_id"], true);
  EXPECT_EQ(params["target"]["hostname"], "123456789");
  EXPECT_EQ(params["target"]["port"], 28418);

  int unknown = 0;
  // The first quick connect is refused as an unknown method and any later one as invalid
  // parameters. Every other method, here sessions.open_ephemeral, is answered with session 5.
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "brisle.quick_connect") {
      return ++unknown == 1 ? refuse(r, TovanErrorCode::MethodNotFound, "no peer stack")
                            : refuse(r, TovanErrorCode::InvalidParams, "bad");
    }
    return ok_answer(r, write(session(5, "u5")));
  };
  // An unknown method means that this daemon lacks the call, so the same parameters go to the
  // general open. The second attempt gets a different refusal, which must reach the caller;
  // sending it again could hide the real error.
  const SessionInfo opened = run_main(app, store->opening().call_brisle_quick_connect_or_ephemeral_open(params));
  EXPECT_EQ(opened.session_id, 5u);
  EXPECT_EQ(calls_of("sessions.open_ephemeral").size(), 1u);
  EXPECT_EQ(calls_of("sessions.open_ephemeral").front().params, params);
  EXPECT_THROW(run_main(app, store->opening().call_brisle_quick_connect_or_ephemeral_open(params)), RpcCallError);
  EXPECT_EQ(calls_of("sessions.open_ephemeral").size(), 1u) << "no second request for other refusals";
}

// ---- closing, cancelling, probing ----

TEST_F(StoreSessions, ClosingDropsReportsUntilTheDaemonAnsweredAndCancelMarksThePane) {
  daemon_opens();
  store->sessions.set({{3, session(3, "u3")}, {4, session(4, "u4")}});
  // Two tabs show session 3, so closing one must neither drop the record nor tell the daemon.
  // Session 3 is needed again in the cancel part below.
  const auto t3 = add_tab(3);
  add_tab(3);
  // Another pane still shows it: nothing is closed.
  store->tab_strip().close_tab(t3.id);
  EXPECT_TRUE(store->sessions->contains(3));
  EXPECT_TRUE(calls_of("sessions.close").empty());

  transport->held = false;
  transport->hold_next("sessions.close");
  // The record goes at once, while the id stays in closing_session_ids until the daemon has
  // answered. That mark is what lets late reports about the session be recognised.
  store->closing().cleanup_and_close_session_optimistically(4);
  EXPECT_FALSE(store->sessions->contains(4));
  EXPECT_TRUE(store->internals().closing_session_ids.contains(4));
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  // Sent by hand while the close is held. A report for an id without a record must not be buffered
  // when the id is being closed, or it would wait for a session that will not return.
  store->events().handle_incoming_event(
      4, RpcEvent{"session.state_changed", J{{"session_id", 4u}, {"state", "connected"}}});
  EXPECT_FALSE(store->sessions->contains(4));
  EXPECT_TRUE(store->internals().pending_early_state_events.empty()) << "a closing session's report is dropped";
  // Once the close is answered, the mark is cleared in the store and in the terminal router, so
  // the id no longer counts as closing.
  transport->resume_gate->resume();
  EXPECT_TRUE(pump_until(app, [&] { return store->internals().closing_session_ids.empty(); }));
  EXPECT_FALSE(store->pty_router()->is_closing(4));

  // Cancel: a placeholder is marked in the store alone; a connected daemon session keeps its
  // errors and is cancelled in the daemon, whose answer then stands.
  const std::uint32_t pending = 0xA0000005u;
  store->sessions.modify([&](auto& m) {
    m[pending] = session(pending, "p", "h1", SessionState::Connecting);
    m[3].error_code = "old";
  });
  // The id is from the placeholder range, so the daemon has no session to cancel and no request is
  // sent. The record gets the full set of cancel fields, error code included.
  run_main(app, store->closing().cancel_session(pending));
  const SessionInfo& cancelled = store->sessions->at(pending);
  EXPECT_EQ(cancelled.state, SessionState::Error);
  EXPECT_EQ(cancelled.stage, "cancelled");
  EXPECT_EQ(cancelled.stage_detail, "Connection cancelled");
  EXPECT_EQ(cancelled.error_code, "cancelled");
  EXPECT_EQ(cancelled.error_message, "Connection cancelled");
  EXPECT_TRUE(calls_of("sessions.cancel").empty());

  transport->held = false;
  transport->hold_next("sessions.cancel");
  transport->handler = [](const RpcRequest& r) {
    auto s = session(3, "u3", "h1", SessionState::Disconnected);
    s.stage = "from-daemon";
    return ok_answer(r, write(s));
  };
  // Checked in two steps. While the request is held, session 3 is already shown as disconnected
  // with stage "cancelled", and its old error code stays. After the answer, the daemon's snapshot
  // replaces this, seen by its stage "from-daemon".
  auto cancelling = rt::spawn(app.main_executor(), store->closing().cancel_session(3));
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  EXPECT_EQ(store->sessions->at(3).state, SessionState::Disconnected);
  EXPECT_EQ(store->sessions->at(3).stage, "cancelled");
  EXPECT_EQ(store->sessions->at(3).error_code, "old");
  transport->resume_gate->resume();
  run_main(app, [&]() -> awaitable<void> { (void)co_await cancelling.join(); }());
  EXPECT_EQ(store->sessions->at(3).stage, "from-daemon");

  // No link: the probe sends nothing.
  transport->connected = false;
  // With the link down the probe returns normally and sends nothing. The second run with the link
  // up shows that the first one was skipped for that reason.
  run_main(app, store->closing().probe_all_sessions());
  EXPECT_TRUE(calls_of("sessions.probe_all").empty());
  transport->connected = true;
  run_main(app, store->closing().probe_all_sessions());
  EXPECT_EQ(calls_of("sessions.probe_all").size(), 1u);
}

// ---- reconnecting ----

TEST_F(StoreSessions, ReconnectRoadsMoveThePanesToTheSessionThatAnswers) {
  saved_host("db", "Database");
  daemon_opens();
  auto& reconnect = store->reconnect();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remapped;
  store->on_session_id_remapped = [&](std::uint32_t a, std::uint32_t b) { remapped.emplace_back(a, b); };

  // A vanished placeholder: refused at once, nothing sent.
  try {
    (void)run_main(app, reconnect.reconnect_session({.session_id = 0xA0000009u}));
    ADD_FAILURE() << "no error";
  } catch (const RpcCallError& e) {
    // The id is printed in decimal: 0xA0000009 is 2684354569. The store makes this error itself,
    // in the form of a daemon refusal, so callers handle one kind of error.
    EXPECT_EQ(e.error().code, -32004);
    EXPECT_EQ(e.error().message, "Session 2684354569 not found");
  }
  EXPECT_TRUE(transport->calls.empty());

  // A failed session of a saved host is opened afresh at the clamped size.
  const std::uint32_t failed = 0xC0000001u;
  store->sessions.set({{failed, session(failed, "f", "db", SessionState::Error)}});
  add_tab(failed);
  // The size is limited to 1 to 65535: 0 columns become 1 and 70000 rows become 65535. A failed id
  // is unknown to the daemon, so the request is an open of the saved host, not a reconnect.
  SessionInfo back = run_main(app, reconnect.reconnect_session({.session_id = failed, .cols = 0, .rows = 70000}));
  EXPECT_EQ(back.session_id, 101u);
  EXPECT_EQ(calls_of("sessions.open").back().params,
            (J{{"host_id", "db"}, {"cols", 1}, {"rows", 65535}, {"async_connect", true}}));
  EXPECT_TRUE(store->tabs->front().shows(101));
  EXPECT_FALSE(store->sessions->contains(failed));
  // The failed id is reported as replaced by 101, just as a placeholder is after a first open.
  EXPECT_EQ(remapped.back(), std::make_pair(failed, 101u));

  // The daemon no longer knows the session: a fresh one on the same host takes the panes.
  int reconnects = 0;
  transport->handler = [&](const RpcRequest& r) {
    // Refuses the reconnect as an unknown session but answers an open. The count shows that the
    // reconnect is tried once, and then the host is opened afresh as 102.
    if (r.method == "sessions.reconnect") {
      ++reconnects;
      return refuse(r, TovanErrorCode::SessionNotFound, "Session not found");
    }
    auto s = session(++next_daemon_id, "n", "db", SessionState::Connecting);
    return ok_answer(r, write(s));
  };
  back = run_main(app, reconnect.reconnect_session({.session_id = 101}));
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(back.session_id, 102u);
  EXPECT_TRUE(store->tabs->front().shows(102));

  // A refused reconnect marks the session failed and reaches the caller.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::AuthFailed, "wrong password"); };
  // Any other refusal is not answered with a new open. The session keeps its id 102 and its
  // record, now failed, and the error is thrown as well so that the caller can react, for example
  // to a wrong password.
  EXPECT_THROW(run_main(app, reconnect.reconnect_session({.session_id = 102})), RpcCallError);
  EXPECT_EQ(store->sessions->at(102).state, SessionState::Error);
  EXPECT_EQ(store->sessions->at(102).stage, "failed");
  EXPECT_EQ(store->sessions->at(102).error_code, "auth_failed");
  EXPECT_TRUE(store->internals().active_connect_attempts.empty());

  // A second reconnect voids the first, whose answer then changes nothing.
  daemon_opens();
  auto first = start_held("sessions.reconnect", reconnect.reconnect_session({.session_id = 102}));
  // Only the first request is held, so this one overtakes it and is answered. It puts its own
  // attempt on the session, which makes the held one out of date.
  const SessionInfo second = run_main(app, reconnect.reconnect_session({.session_id = 102}));
  EXPECT_EQ(second.state, SessionState::Connecting);
  // A marker on the record. The first answer would overwrite it if it were applied; instead the
  // first caller gets the record as it stands, marker included.
  store->sessions.modify([](auto& m) { m[102].stage = "newer"; });
  const SessionInfo stale = finish(first);
  EXPECT_EQ(stale.stage, "newer");
  EXPECT_EQ(store->sessions->at(102).stage, "newer");

  // An unsaved session reconnected with a typed password is reopened from its spec; the
  // replaced daemon session is closed in the background, the password kept for next time.
  auto spec = target_spec();
  // Gives session 102 what an unsaved session would have, a kept spec and the ephemeral flag.
  // Without the spec there would be no target to reopen.
  store->internals().side.ephemeral_ssh_specs[102] = spec;
  store->sessions.modify([](auto& m) { m[102].is_ephemeral = true; });
  // A typed password needs a new open, since the reconnect request names the session by its id.
  // The panes move to the new session first, and 102 is closed after that. Spec and password are
  // then stored under the new id.
  back = run_main(app, reconnect.reconnect_session({.session_id = 102, .password_override = SecretString("typed")}));
  EXPECT_NE(back.session_id, 102u);
  EXPECT_TRUE(store->tabs->front().shows(back.session_id));
  EXPECT_EQ(calls_of("sessions.open_ephemeral").back().params->at("secret"), (J{{"password", "typed"}}));
  EXPECT_EQ(store->internals().side.ephemeral_credentials.at(back.session_id).password->view(), "typed");
  EXPECT_TRUE(store->internals().side.ephemeral_ssh_specs.contains(back.session_id));
  EXPECT_TRUE(pump_until(app, [&] {
    auto c = calls_of("sessions.close");
    return !c.empty() && c.back().params == J{{"session_id", 102u}};
  }));

  // A local shell that ended starts again on its id, in its directory.
  store->sessions.modify([](auto& m) {
    m[0x80000010u] = session(0x80000010u, "old", std::string(local_terminal::kHostId), SessionState::Disconnected);
    m[0x80000010u].cwd = "/tmp";
  });
  // A local shell keeps its id through a restart, so no remapping is needed and panes that show it
  // stay as they are. The directory comes from the ended session's record.
  back = run_main(app, reconnect.reconnect_session({.session_id = 0x80000010u}));
  EXPECT_EQ(back.session_id, 0x80000010u);
  EXPECT_EQ(back.state, SessionState::Connected);
  EXPECT_EQ(back.cwd, "/tmp");
  store->local_pty().close(0x80000010u);
}

TEST_F(StoreSessions, PeerReopensNeedANewOneTimeCode) {
  auto& side = store->internals().side;
  EphemeralBrisleLaunchSpec code_spec;
  code_spec.display_name = "peer";
  code_spec.target_kind = BrisleTargetKind::EphemeralCode;
  code_spec.ephemeral_code = SecretString("ABCD1234");
  // The spec is placed under id 7 without a session or a tab, so the test covers the reopen call
  // by itself.
  side.ephemeral_brisle_specs[7] = code_spec;
  try {
    (void)run_main(app, store->reconnect().reopen_ephemeral_brisle_session(7, 80, 24, std::nullopt, {}, {}));
    ADD_FAILURE() << "no error";
  } catch (const RpcCallError& e) {
    // A one-time code cannot be used again, so without a new one the reopen is refused even though
    // the spec still holds the old code. The same text is thrown and put in last_error.
    EXPECT_EQ(e.error().code, -32020);
    EXPECT_EQ(e.error().message, SessionReconnect::consumed_blind_code_reconnect_message());
  }
  EXPECT_EQ(*store->last_error, SessionReconnect::consumed_blind_code_reconnect_message());
  transport->handler = [](const RpcRequest& r) {
    if (r.method == "brisle.quick_connect") return refuse(r, TovanErrorCode::MethodNotFound, "no peer stack");
    return ok_answer(r, write(session(9, "u9")));
  };
  const SessionInfo reopened =
      run_main(app, store->reconnect().reopen_ephemeral_brisle_session(7, 80, 24, SecretString("wxyz-5678"), {}, {}));
  EXPECT_EQ(reopened.protocol, HostProtocol::Brisle);
  EXPECT_TRUE(reopened.is_ephemeral);
  EXPECT_EQ(reopened.external_badge, "Brisle");
  // The typed code is put in one form, upper case without the dash: "wxyz-5678" becomes
  // "WXYZ5678". The kept spec under id 7 and the request both get this form; the old code is gone
  // from the spec.
  EXPECT_EQ(side.ephemeral_brisle_specs.at(7).ephemeral_code->view(), "WXYZ5678");
  EXPECT_EQ(calls_of("sessions.open_ephemeral").back().params->at("code"), "WXYZ5678");
}

// ---- splitting, closing panes, duplicating ----

TEST_F(StoreSessions, SplitsFillTheirNewPaneByRoute) {
  ::setenv("SHELL", "/bin/bash", 1);
  saved_host("db", "Database");
  daemon_opens();
  auto& splitting = store->splitting();
  auto split = [&](const Uuid& tab, const Uuid& pane, std::optional<std::string> host) {
    return run_main(app, splitting.split_pane(tab, pane, SplitAxis::Vertical, std::move(host), 80, 24));
  };
  store->sessions.set({{1, session(1, "u1", "db")}});
  // A directory that exists on the server's side only. It is the trap for the local split below,
  // which must not take it over.
  store->sessions.modify([](auto& m) { m[1].cwd = "/srv/remote-only"; });
  const auto tab = add_tab(1);
  const Uuid first = tab.active_pane_id;

  // Unknown tab or pane: nothing.
  EXPECT_FALSE(split(Uuid::random(), first, std::nullopt));
  EXPECT_FALSE(split(tab.id, Uuid::random(), std::nullopt));
  EXPECT_EQ(store->tabs->front().root_node.pane_count(), 1u);

  // Empty pane: a split at 0.5, the old pane first, the new one active.
  const auto empty = split(tab.id, first, std::nullopt);
  ASSERT_TRUE(empty);
  // Points into the tab's current tree, so it is used before the next split changes that tree.
  const auto* node = store->tabs->front().root_node.split();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ratio, 0.5);
  EXPECT_EQ(node->axis, SplitAxis::Vertical);
  EXPECT_EQ(node->first.leaf()->pane_id, first);
  EXPECT_EQ(node->second.leaf()->pane_id, *empty);
  EXPECT_FALSE(node->second.leaf()->session_id);
  EXPECT_EQ(store->tabs->front().active_pane_id, *empty);

  // A local shell split from the remote pane starts at home, never where the server said it was.
  const auto local = split(tab.id, first, std::string(local_terminal::kHostId));
  ASSERT_TRUE(local);
  const std::uint32_t shell = *store->tabs->front().root_node.session_id(*local);
  EXPECT_EQ(store->sessions->at(shell).cwd, std::string(std::getenv("HOME")));
  // From a local pane it starts where that shell is.
  store->sessions.modify([&](auto& m) { m[shell].cwd = "/tmp"; });
  const auto inherited = split(tab.id, *local, std::string(local_terminal::kHostId));
  EXPECT_EQ(store->sessions->at(*store->tabs->front().root_node.session_id(*inherited)).cwd, "/tmp");

  // A saved host: a placeholder first, then the daemon's session; a refusal shows as failed.
  auto opening = start_held("sessions.open", splitting.split_pane(tab.id, first, SplitAxis::Horizontal, "db", 80, 24));
  const Uuid pane = store->tabs->front().active_pane_id;
  EXPECT_GE(*store->tabs->front().root_node.session_id(pane), 0xA0000000u);
  EXPECT_EQ(calls_of("sessions.open").back().params,
            (J{{"host_id", "db"}, {"cols", 80}, {"rows", 24}, {"async_connect", true}}));
  EXPECT_EQ(finish(opening), pane);
  EXPECT_EQ(store->tabs->front().root_node.session_id(pane), 101u);
  EXPECT_EQ(store->tabs->front().title, "tab") << "a split leaves the tab's title";
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::SshConnectFailed, "refused"); };
  // A refused open still returns the pane id, because the split itself worked; the failure is
  // shown by the session inside it.
  const auto failed_pane = split(tab.id, first, "db");
  ASSERT_TRUE(failed_pane);
  EXPECT_GE(*store->tabs->front().root_node.session_id(*failed_pane), 0xC0000000u);

  // The new pane closes while the open waits: its session is closed, nothing stays behind.
  daemon_opens();
  // A copy of the tree before the split. Closing the new pane must give back exactly this tree,
  // with the same panes, sessions and dividers.
  const auto before = store->tabs->front().root_node;
  auto racing = start_held("sessions.open", splitting.split_pane(tab.id, first, SplitAxis::Horizontal, "db", 80, 24));
  const Uuid doomed = store->tabs->front().active_pane_id;
  const std::uint32_t doomed_pending = *store->tabs->front().root_node.session_id(doomed);
  store->tab_strip().close_pane(tab.id, doomed);
  // The pane is gone, so there is no id to return, unlike a refusal, which leaves its pane.
  // next_daemon_id is the id of the late answer: it gets no record and is closed in the daemon.
  EXPECT_FALSE(finish(racing));
  EXPECT_EQ(store->tabs->front().root_node, before);
  EXPECT_FALSE(store->sessions->contains(doomed_pending));
  EXPECT_FALSE(store->sessions->contains(next_daemon_id));
  EXPECT_TRUE(pump_until(app, [&] {
    auto c = calls_of("sessions.close");
    return !c.empty() && c.back().params == J{{"session_id", next_daemon_id}};
  }));
  store->local_pty().close_all();
}

TEST_F(StoreSessions, UnsavedSplitsAndDuplicatesCopyTheTargetAndItsSecret) {
  daemon_opens();
  auto spec = target_spec();
  spec.password = SecretString("pw");
  const SessionInfo opened =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  // A copy taken now, since later splits change the tab in the store. Only its ids are used from
  // here on.
  const auto tab = store->tabs->front();
  const auto& side = store->internals().side;

  // The host id of an unsaved session selects this route: the target is copied from the kept spec,
  // the password from the credential table. The copy gets its own host id and credential entry, so
  // closing one session does not take the other's target away.
  auto pane = run_main(
      app, store->splitting().split_pane(tab.id, tab.active_pane_id, SplitAxis::Horizontal, opened.host_id, 80, 24));
  ASSERT_TRUE(pane);
  const std::uint32_t copy = *store->tabs->front().root_node.session_id(*pane);
  EXPECT_NE(copy, opened.session_id);
  EXPECT_TRUE(store->sessions->at(copy).is_ephemeral);
  EXPECT_NE(store->sessions->at(copy).host_id, opened.host_id) << "a host id of its own";
  EXPECT_EQ(side.ephemeral_credentials.at(copy).password->view(), "pw");
  EXPECT_EQ(calls_of("sessions.open_ephemeral").back().params->at("secret"), (J{{"password", "pw"}}));

  // A template without a record: the address and badge come from the spec itself.
  for (const auto& [port, address] :
       {std::pair<std::uint16_t, std::string>{22, "deploy@10.0.0.5"}, {2222, "deploy@10.0.0.5:2222"}}) {
    auto orphan = target_spec();
    orphan.port = port;
    orphan.open_sftp_panel = true;
    store->internals().side.ephemeral_ssh_specs[0xC0000040u] = orphan;
    const auto bare = add_tab(0xC0000040u);
    // Held so that the placeholder's address and badge can be read before the daemon's answer
    // replaces the record.
    auto splitting = start_held("sessions.open_ephemeral",
                                store->splitting().split_pane(bare.id, bare.active_pane_id, SplitAxis::Horizontal,
                                                              "__ephemeral_ssh_gone", 80, 24));
    const std::uint32_t placeholder = *store->tabs->back().active_session_id();
    EXPECT_EQ(store->sessions->at(placeholder).host_addr, address);
    EXPECT_EQ(store->sessions->at(placeholder).external_badge, "sftp://");
    EXPECT_TRUE(finish(splitting));
    // Takes the tab off the list directly, so the next round and the duplicate below again find
    // one tab. The duplicate is expected at place 1.
    store->tabs.modify([](auto& list) { list.pop_back(); });
  }

  // Duplicating: the kept password again, a new tab right after the source.
  const SessionInfo dup = run_main(app, store->splitting().duplicate_tab(tab.id, 80, 24));
  EXPECT_TRUE(dup.is_ephemeral);
  EXPECT_TRUE(store->tabs->at(1).shows(dup.session_id));
  EXPECT_EQ(calls_of("sessions.open_ephemeral").back().params->at("secret"), (J{{"password", "pw"}}));
  EXPECT_FALSE(side.ephemeral_ssh_specs.at(dup.session_id).password);
}

TEST_F(StoreSessions, ClosingPanesCollapsesTheTreeAndDuplicatesFollowTheirSource) {
  ::setenv("SHELL", "/bin/bash", 1);
  saved_host("db", "Database");
  daemon_opens();
  auto& strip = store->tab_strip();
  store->sessions.set({{1, session(1, "u1", "db")}, {2, session(2, "u2", "db")}, {3, session(3, "u3", "db")}});
  TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  const Uuid p1 = tab.active_pane_id, p2 = Uuid::random(), p3 = Uuid::random();
  // Builds p1 beside a second split that holds p2 and p3, showing sessions 1, 2 and 3. p3 is
  // active and the banner belongs to session 3, so closing p2 must touch neither the selection nor
  // the banner.
  tab.root_node = tab.root_node.split(p1, SplitAxis::Horizontal, 2u, p2, Uuid::random(), 0.5);
  tab.root_node = tab.root_node.split(p2, SplitAxis::Vertical, 3u, p3, Uuid::random(), 0.5);
  tab.active_pane_id = p3;
  tab.mcp_banner = McpBannerState{3, true, false};
  const auto other = add_tab(std::nullopt);
  store->tabs.modify([&](auto& list) { list.insert(list.begin(), tab); });
  store->active_tab_id.set(tab.id);

  strip.close_pane(tab.id, p2);  // not the active pane
  EXPECT_EQ(store->tabs->front().active_pane_id, p3);
  EXPECT_TRUE(store->tabs->front().mcp_banner) << "the banner's session is still shown";
  strip.close_pane(tab.id, p3);  // the active pane, last but one: the tree collapses
  // Refers to the tab in the store and is valid until the last pane is closed below, which removes
  // the tab.
  const TerminalTab& left = store->tabs->front();
  ASSERT_TRUE(left.root_node.leaf());
  EXPECT_EQ(left.active_pane_id, p1);
  EXPECT_FALSE(left.mcp_banner) << "its session's pane is gone";
  EXPECT_FALSE(store->sessions->contains(3));
  // Two closes so far, for sessions 2 and 3. They are sent in the background, so they are waited
  // for before the last pane is closed.
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 2; }));
  strip.close_pane(tab.id, p1);  // the last pane: the tab goes, the last tab is selected
  EXPECT_EQ(tab_ids(), std::vector<Uuid>{other.id});
  EXPECT_EQ(*store->active_tab_id, other.id);

  // Duplicates.
  EXPECT_THROW(run_main(app, store->splitting().duplicate_tab(Uuid::random(), 80, 24)), RpcCallError);
  store->tabs.set({});
  // Closing p1 took session 1 out of the store, so its record is put back for the duplicate tests.
  store->sessions.modify([](auto& m) { m[1] = session(1, "u1", "db"); });
  const auto pinned = add_tab(1);
  strip.set_tab_pinned(pinned.id, true);
  // Runs at once and returns a copy of the new tab, whose id is used below to find it again after
  // other tabs have been inserted before it.
  const auto local_tab = [&] {
    const SessionInfo l = store->opening().open_local_session(true, "/tmp", std::nullopt, 80, 24);
    return store->tabs->back();
  }();
  add_tab(std::nullopt);
  // A saved host: a new daemon session behind a placeholder, at the first unpinned position.
  auto dup = start_held("sessions.open", store->splitting().duplicate_tab(pinned.id, 80, 24));
  // The strip was pinned, local, empty. The copy of the pinned tab goes to place 1, after the
  // pinned run, and pushes the local tab to 2. The copy of the local tab then goes to 3.
  EXPECT_GE(*store->tabs->at(1).active_session_id(), 0xA0000000u);
  EXPECT_TRUE(store->tabs->at(2).id == local_tab.id);
  const SessionInfo remote_copy = finish(dup);
  EXPECT_TRUE(store->tabs->at(1).shows(remote_copy.session_id));
  // A local shell: the same directory, titled "Local", right after its source.
  const SessionInfo local_copy = run_main(app, store->splitting().duplicate_tab(local_tab.id, 80, 24));
  EXPECT_EQ(local_copy.cwd, "/tmp");
  EXPECT_TRUE(store->tabs->at(3).shows(local_copy.session_id));
  EXPECT_EQ(store->tabs->at(3).title, "Local");
  // An empty active pane: the first session of the tree is copied.
  store->tabs.modify([&](auto& list) {
    // Gives the pinned tab an empty second pane and makes it active, so the session to copy has to
    // be found by searching the tree. The request names host "db", which shows that session 1 was
    // found.
    TerminalTab& t = list[0];
    t.root_node =
        t.root_node.split(t.active_pane_id, SplitAxis::Horizontal, std::nullopt, Uuid::random(), Uuid::random(), 0.5);
    t.active_pane_id = t.root_node.all_pane_ids().back();
  });
  const SessionInfo first_copy = run_main(app, store->splitting().duplicate_tab(store->tabs->front().id, 80, 24));
  EXPECT_EQ(calls_of("sessions.open").back().params->at("host_id"), "db");
  (void)first_copy;
  store->local_pty().close_all();
}

}  // namespace
}  // namespace quarrin::app
