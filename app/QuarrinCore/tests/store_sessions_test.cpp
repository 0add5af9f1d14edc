// Sessions and tabs on the store's side over a scripted daemon: the placeholder bookkeeping,
// the tab strip's tables, opens whose answers race the user, unsaved SSH targets and their
// request, closing, cancelling and reconnecting. What needs the real daemon, sshd or a local
// shell is in store_sessions_daemon_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/launch/error.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::pump_until;
using testing::run_main;
using testing::session;
using J = JsonValue;

// Answers under the request's own id with an error built from the enum value. The store later
// shows that code by name, so HostNotFound here is read back as "host_not_found" in the failed
// session.
RpcResponse refuse(const RpcRequest& r, TovanErrorCode kind, std::string message) {
  return RpcResponse::err(r.id, RpcError::from_code(kind, std::move(message)));
}

// Each test gets a fresh store, transport and runtime. The tests drive the store from the main
// executor and inspect it between steps, so an open can be frozen half way and the state in
// between checked.
class StoreSessions : public ::testing::Test {
 protected:
  // Member order matters: make_store() runs as an initializer and uses app and transport, so both
  // must be declared above store. Destruction runs in reverse, so the store goes before the
  // executors it points to.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-sessions"}};
  // Shared with the store, so a test can swap the handler or read the recorded calls while the
  // store goes on using the same transport.
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = make_store();
  // Incremented before use, so the first session the scripted daemon opens is 101, the next 102.
  // Tests rely on these exact numbers.
  std::uint32_t next_daemon_id = 100;

  std::unique_ptr<AppStore> make_store() {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keychain = std::make_shared<testing::RecordingKeychain>();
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
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "sessions.open" || r.method == "sessions.open_ephemeral" || r.method == "sessions.reconnect") {
        // A reconnect keeps the session id it was asked about; both kinds of open take a new one.
        const std::uint32_t id = r.method == "sessions.reconnect"
                                     ? static_cast<std::uint32_t>((*r.params)["session_id"])
                                     : ++next_daemon_id;
        SessionInfo s = session(id, "d-" + std::to_string(id), "h1", SessionState::Connecting);
        if (r.method == "sessions.open") s.host_id = (*r.params)["host_id"];
        // Differs from the saved hosts' names on purpose, so a title of "from-daemon" proves that
        // the answer, not the store's host list, supplied it.
        s.host_name = "from-daemon";
        return ok_answer(r, write(s));
      }
      // Any other method, sessions.close among them, gets this plain success.
      return ok_answer(r, J{{"closed", true}});
    };
  }
  // Copies the matching calls while holding the transport's mutex, so the result stays valid as
  // more calls are recorded. Order is kept: front() is the earliest call of that method, back()
  // the latest.
  std::vector<RpcRequest> calls_of(std::string_view method) {
    std::lock_guard lock(transport->mu);
    std::vector<RpcRequest> out;
    for (const auto& c : transport->calls) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // Appends directly to the list, past the tab strip's own rules: it neither selects the tab nor
  // moves a pinned one into the pinned run. The returned tab is a copy, so later changes must be
  // read from the store; its id remains good for finding the tab.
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
  SessionInfo open(OpenSessionRequest request) { return run_main(app, store->opening().open_session(std::move(request))); }
  // Starts an operation whose first call of `method` the test holds; returns once it is held.
  template <class T>
  rt::JoinHandle<T> start_held(std::string method, awaitable<T> work) {
    // Cleared before arming, because an earlier hold in the same test may have left it true and
    // the wait below would then end at once. The hold itself must be armed before the work is
    // spawned, or the first call could slip past it.
    transport->held = false;
    transport->hold_next(std::move(method));
    auto handle = rt::spawn(app.main_executor(), std::move(work));
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return without a value and
    // this function has to return the handle.
    EXPECT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
    return handle;
  }
  template <class T>
  T finish(rt::JoinHandle<T>& handle) {
    // The held call is let go before joining; joining first would wait for work that cannot go on.
    transport->resume_gate->resume();
    // The closure is a named local because the coroutine reaches the handle through the lambda's
    // captures, which must live until run_main returns.
    auto joined = [&]() -> awaitable<T> {
      auto result = co_await handle.join();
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
  store->sessions.set({{7, live}});
  // Session 7 is marked as having had state 9 applied. The snapshot below carries 4 under the same
  // uuid, so it is older and Connected must survive.
  store->internals().applied_state_seq[7] = 9;
  sync.buffer_early_state_event(SessionStateChangedEvent{7, SessionState::Error});
  auto stale = session(7, "u7", "h1", SessionState::Reconnecting);
  stale.state_seq = 4;
  sync.apply_authoritative_session_snapshot(stale);
  EXPECT_EQ(store->sessions->at(7).state, SessionState::Connected);
  EXPECT_FALSE(store->internals().pending_early_state_events.contains(7));
  // Another daemon session under the same id replaces it.
  auto other = stale;
  // Only the uuid changes; the sequence number is still 4, below the 9 already applied. The
  // snapshot is accepted all the same, because numbers are compared only within one uuid, and the
  // applied mark goes back from 9 to 4.
  other.session_uuid = "fresh";
  sync.apply_authoritative_session_snapshot(other);
  EXPECT_EQ(store->sessions->at(7).session_uuid, "fresh");
  EXPECT_EQ(store->internals().applied_state_seq.at(7), 4u);

  const HostItem db = saved_host("db", "Database");
  const SessionInfo failed = sync.make_synthetic_failed_session(
      "db", std::make_exception_ptr(RpcCallError(RpcError::from_code(TovanErrorCode::AuthFailed, "denied"))));
  // Failed sessions made by the store take ids from 0xC0000000 up, far from the small ids the
  // scripted daemon gives out.
  EXPECT_GE(failed.session_id, 0xC0000000u);
  EXPECT_TRUE(failed.session_uuid.starts_with("failed-"));
  // The offset 7 skips the prefix "failed-", which is itself lower case. Digits, hyphens and
  // capitals pass in the rest.
  EXPECT_TRUE(std::none_of(failed.session_uuid.begin() + 7, failed.session_uuid.end(),
                           [](char c) { return std::islower(static_cast<unsigned char>(c)); }));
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
  // The first pane keeps session 7 and stays the active one; the new pane beside it shows session
  // 8. The directory checks below depend on that split.
  store->tabs.modify([](auto& list) { list[0].root_node = list[0].root_node.split(list[0].active_pane_id, SplitAxis::Horizontal, 8u, Uuid::random(), Uuid::random(), 0.5); });
  struct Case {
    const char* reported;
    const char* stored;
  };
  for (const Case c : {Case{"file://box/srv/a%20b", "/srv/a b"}, Case{"  /tmp/x \n", "/tmp/x"}, Case{"file://", "/tmp/x"},
                       Case{"file://box/bad%zz", "file://box/bad%zz"}}) {
    sync.update_session_cwd(7, c.reported);
    EXPECT_EQ(store->sessions->at(7).cwd, c.stored) << c.reported;
  }
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "file://box/bad%zz");
  // Session 8 is added to the store first, so the unchanged panel path is down to its pane not
  // being active and not to an unknown session.
  store->sessions.modify([](auto& m) { m[8] = session(8, "u8"); });
  sync.update_session_cwd(8, "/elsewhere");
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "file://box/bad%zz") << "not the tab's active pane";
  (void)shown;

  // An in-memory RDP host stays while another session still names it.
  HostItem mem;
  mem.id = "__ephemeral_rdp_X";
  store->internals().side.ephemeral_rdp_hosts_by_id[mem.id] = mem;
  store->sessions.modify([&](auto& m) {
    m[20] = session(20, "a", mem.id);
    m[21] = session(21, "b", mem.id);
  });
  sync.cleanup_ephemeral_session_state(20);
  EXPECT_TRUE(store->internals().side.ephemeral_rdp_hosts_by_id.contains(mem.id));
  // Session 20 has to leave the map first, as a session still listed there keeps the host alive.
  // Session 21 is itself still listed during its own cleanup, yet the host goes: the session being
  // cleaned up does not count.
  store->sessions.modify([](auto& m) { m.erase(20); });
  sync.cleanup_ephemeral_session_state(21);
  EXPECT_FALSE(store->internals().side.ephemeral_rdp_hosts_by_id.contains(mem.id));
}

// ---- the tab strip ----

TEST_F(StoreSessions, PinningMovingAndNumberShortcuts) {
  auto& strip = store->tab_strip();
  for (int i = 0; i < 5; ++i) add_tab(std::nullopt, false, "t" + std::to_string(i));
  // Taken once, in the original order, so ids[n] goes on meaning tab "tn" however the strip is
  // rearranged.
  auto ids = tab_ids();
  // Pinning joins the end of the pinned run, unpinning the start of the rest.
  strip.set_tab_pinned(ids[2], true);
  EXPECT_EQ(tab_ids()[0], ids[2]);
  strip.set_tab_pinned(ids[4], true);
  strip.set_tab_pinned(ids[3], true);
  // Traced by tab number: pinning 2 gives 2 0 1 3 4, pinning 4 gives 2 4 0 1 3, and pinning 3
  // gives 2 4 3 0 1.
  EXPECT_EQ(tab_ids(), (std::vector<Uuid>{ids[2], ids[4], ids[3], ids[0], ids[1]}));
  strip.toggle_tab_pinned(ids[2]);
  EXPECT_EQ(tab_ids(), (std::vector<Uuid>{ids[4], ids[3], ids[2], ids[0], ids[1]}));
  EXPECT_FALSE(store->tabs->at(2).is_pinned);

  // Moves stay within their group and the strip.
  struct Move {
    int from;
    int delta;
    bool allowed;
  };
  // Places 0 and 1 are pinned, 2 to 4 are not. Place 1 by 1 and place 3 by -2 would cross that
  // border, 0 by -1 and 4 by 1 would leave the strip, and a delta of 0 is no move. Allowed moves
  // change the order the later cases start from.
  for (const Move m : {Move{1, 1, false}, Move{0, -1, false}, Move{0, 1, true}, Move{4, 1, false}, Move{2, 2, true},
                       Move{2, 0, false}, Move{3, -2, false}}) {
    // Looked up afresh in each round, since an allowed move has put another tab at this place.
    const Uuid id = tab_ids()[static_cast<std::size_t>(m.from)];
    EXPECT_EQ(strip.can_move_tab(id, m.delta), m.allowed) << m.from << " by " << m.delta;
    const auto before = tab_ids();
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
  // With 8 tabs, 8 and 9 both reach index 7; with 12, 9 jumps to index 11, and indexes 8 to 10
  // have no number. With 3 tabs, 5 finds nothing and does not fall back to the last tab.
  for (const Shortcut c : {Shortcut{0, 1, {}}, Shortcut{0, 9, {}}, Shortcut{3, 1, 0u}, Shortcut{3, 5, {}},
                           Shortcut{3, 9, 2u}, Shortcut{8, 5, 4u}, Shortcut{8, 8, 7u}, Shortcut{8, 9, 7u},
                           Shortcut{12, 8, 7u}, Shortcut{12, 9, 11u}, Shortcut{12, 0, {}}, Shortcut{12, 10, {}}})
    EXPECT_EQ(TabStrip::tab_index_for_shortcut_number(c.number, c.count), c.index) << c.count << "/" << c.number;
  struct Shown {
    std::size_t count;
    std::size_t index;
    std::optional<int> number;
  };
  // The way back gives one number per tab, and a place among the first eight wins over being last:
  // index 7 of 8 is shown as 8, not 9. Only a last tab beyond the eighth gets 9, such as index 11
  // of 12.
  for (const Shown c : {Shown{3, 2, 3}, Shown{8, 7, 8}, Shown{12, 7, 8}, Shown{12, 8, {}}, Shown{12, 10, {}},
                        Shown{12, 11, 9}, Shown{0, 0, {}}, Shown{3, 3, {}}})
    EXPECT_EQ(TabStrip::shortcut_number_for_tab_index(c.index, c.count), c.number) << c.count << "/" << c.index;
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
  auto selected = strip.select_tab_at_shortcut_number(9);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->id, ids[2]);
  EXPECT_EQ(*store->active_tab_id, ids[2]);
  // A number without a tab returns nothing and leaves the current selection alone.
  EXPECT_FALSE(strip.select_tab_at_shortcut_number(4));
  EXPECT_EQ(*store->active_tab_id, ids[2]);
}

// One strip is carried through the whole test, so each block starts from the titles, order and
// session states that the one before it left.
TEST_F(StoreSessions, TitlesClosingSetsAndSelection) {
  auto& strip = store->tab_strip();
  saved_host("db", "Database");
  // The four sessions cover the sources of a title: a saved host's name, the session's own name
  // when its host is not in the list, "Local" for a plain local terminal, and the session's own
  // name again for an ephemeral local one.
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
  for (const Title c : {Title{1, "Database"}, Title{2, "old name"}, Title{0x80000001u, "Local"},
                        Title{0x80000002u, "make test"}, Title{std::nullopt, "Local"}, Title{77, "Local"}})
    EXPECT_EQ(strip.default_title(TerminalTab::single("x", c.session, std::nullopt)), c.expect);
  // An empty active pane: the first session of the tree names the tab.
  TerminalTab split = TerminalTab::single("x", std::nullopt, std::nullopt);
  // The active pane stays empty while the new pane shows session 1, so the name can only come from
  // searching the tree.
  split.root_node = split.root_node.split(split.active_pane_id, SplitAxis::Vertical, 1u, Uuid::random(), Uuid::random(), 0.5);
  EXPECT_EQ(strip.default_title(split), "Database");

  const auto a = add_tab(1), b = add_tab(2), c = add_tab(std::nullopt), d = add_tab(0x80000001u);
  strip.set_tab_pinned(d.id, true);  // the strip: d (pinned), a, b, c
  strip.rename_tab(a.id, "  prod db \n");
  EXPECT_EQ(store->tabs->at(1).title, "prod db");
  EXPECT_TRUE(store->tabs->at(1).has_custom_title);
  int announced = 0;
  auto sub = store->tabs.observe([&](const auto&) { ++announced; });
  strip.rename_tab(a.id, "prod db");
  EXPECT_EQ(announced, 0) << "the same title again changes nothing";
  // A title of blanks clears the custom one: the tab returns to its default title, and the flag
  // drops with it.
  strip.rename_tab(a.id, "   ");
  EXPECT_EQ(store->tabs->at(1).title, "Database");
  EXPECT_FALSE(store->tabs->at(1).has_custom_title);

  // Closeable sets leave pinned tabs out; the disconnected set needs a session, all of them down.
  store->sessions.modify([](auto& m) { m[2].state = SessionState::Error; });
  EXPECT_EQ(strip.closeable_other_tab_ids(a.id), (std::vector<Uuid>{b.id, c.id}));
  EXPECT_EQ(strip.closeable_tab_ids_to_right(b.id), (std::vector<Uuid>{c.id}));
  EXPECT_TRUE(strip.closeable_tab_ids_to_right(c.id).empty());
  EXPECT_EQ(strip.closeable_tab_ids_to_left(b.id), (std::vector<Uuid>{a.id}));
  EXPECT_TRUE(strip.closeable_tab_ids_to_left(d.id).empty());
  // Only b qualifies: a is still connected, c has no session at all, and d is pinned.
  EXPECT_EQ(strip.closeable_disconnected_tab_ids(), (std::vector<Uuid>{b.id}));
  // An unknown id yields an empty set. Treating it as "all but this one" would offer the whole
  // strip for closing.
  EXPECT_TRUE(strip.closeable_other_tab_ids(Uuid::random()).empty());

  // Closing to the right of A while C is active selects A; unknown ids change nothing.
  store->active_tab_id.set(c.id);
  strip.close_tabs({Uuid::random()}, std::nullopt);
  EXPECT_EQ(*store->active_tab_id, c.id);
  // Closes b and c. The active tab c is among them, so the selection moves to the tab the command
  // was given for.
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
  // Chosen here rather than inside the split, so that the updates below can name this divider.
  const Uuid split_id = Uuid::random();
  store->tabs.modify([&](auto& list) {
    list[0].root_node = list[0].root_node.split(list[0].active_pane_id, SplitAxis::Horizontal, std::nullopt, Uuid::random(), split_id, 0.5);
  });
  auto ratio = [&] { return store->tabs->front().root_node.split()->ratio; };
  strip.update_split_ratio(t.id, split_id, 1.5);
  EXPECT_EQ(ratio(), 0.9);
  // NaN needs its own rule, because its comparisons are all false and an ordinary clamp would let
  // it through.
  strip.update_split_ratio(t.id, split_id, std::nan(""));
  EXPECT_EQ(ratio(), 0.5);
  // The observer registered earlier in the test is still counting and has seen the changes since,
  // so the counter starts again from zero.
  announced = 0;
  strip.update_split_ratio(t.id, split_id, 0.5);
  EXPECT_EQ(announced, 0);
}

// ---- opening ----

TEST_F(StoreSessions, ASavedHostOpensThroughAPlaceholderThatTheAnswerReplaces) {
  saved_host("db", "Database");
  daemon_opens();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remapped;
  store->on_session_id_remapped = [&](std::uint32_t a, std::uint32_t b) { remapped.emplace_back(a, b); };

  // The daemon's answer is held back here, so what follows up to finish() is what the user sees
  // while the open is waiting.
  auto opening = start_held("sessions.open", store->opening().open_session({.host_id = "db", .cols = 90, .rows = 20}));
  // Fatal, because front() on an empty list would be undefined behaviour.
  ASSERT_EQ(store->tabs->size(), 1u);
  const std::uint32_t pending = *store->tabs->front().active_session_id();
  EXPECT_GE(pending, 0xA0000000u);
  // A reference into the store's map, good only until finish(), after which the placeholder is
  // gone.
  const SessionInfo& placeholder = store->sessions->at(pending);
  EXPECT_EQ(placeholder.state, SessionState::Connecting);
  EXPECT_EQ(placeholder.stage, "resolving");
  EXPECT_TRUE(placeholder.session_uuid.starts_with("pending-"));
  EXPECT_EQ(store->tabs->front().title, "Database");
  EXPECT_EQ(*store->active_tab_id, store->tabs->front().id);
  // Compares the whole parameter object, so an extra key, such as a shell for this SSH host, would
  // fail the test too.
  EXPECT_EQ(calls_of("sessions.open").front().params, (J{{"host_id", "db"}, {"cols", 90}, {"rows", 20}, {"async_connect", true}}));

  const SessionInfo opened = finish(opening);
  EXPECT_EQ(opened.session_id, 101u);
  EXPECT_EQ(opened.host_addr, "ops@db.example:2222") << "the store's address when the daemon gives none";
  EXPECT_TRUE(store->tabs->front().shows(101));
  EXPECT_EQ(store->tabs->front().title, "from-daemon");
  EXPECT_FALSE(store->sessions->contains(pending));
  EXPECT_TRUE(store->internals().active_connect_attempts.empty());
  // One remap, from the placeholder to 101. A listener that keeps something under the session id
  // learns here which new id to move it to.
  EXPECT_EQ(remapped, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{pending, 101}}));

  // Into the same pane: the pane's previous session is closed once the new one is in place.
  const Uuid tab = store->tabs->front().id;
  // The pane id matches no pane in the tab; the open still lands in the tab's one pane instead of
  // failing or adding a tab.
  open({.host_id = "db", .in_new_tab = false, .target_tab_id = tab, .target_pane_id = Uuid::random()});
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_TRUE(store->tabs->front().shows(102));
  // The open returns without waiting for this close, so the loop is pumped until the call shows
  // up. It names 101, the session that 102 has just replaced.
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 1; }));
  EXPECT_EQ(calls_of("sessions.close").front().params, (J{{"session_id", 101u}}));

  // A custom title stays; only peer-desktop hosts take a shell.
  store->tab_strip().rename_tab(tab, "mine");
  saved_host("peer", "Peer", HostProtocol::Brisle);
  open({.host_id = "peer", .in_new_tab = false, .preferred_shell_override = BrisleShellKind::Pwsh});
  EXPECT_EQ(store->tabs->front().title, "mine");
  EXPECT_EQ(calls_of("sessions.open").back().params->value("preferred_shell", ""), "pwsh");
  // The same override on an SSH host is dropped without an error: the open goes ahead and the key
  // is left out of the request.
  open({.host_id = "db", .preferred_shell_override = BrisleShellKind::Pwsh});
  EXPECT_FALSE(calls_of("sessions.open").back().params->contains("preferred_shell"));
}

// Three endings of an open are played in turn on one store: its tab is gone, the daemon refuses,
// or a newer attempt has taken over. The recorded calls add up across them.
TEST_F(StoreSessions, LateAnswersAreClosedAndFailuresShowInThePane) {
  saved_host("db", "Database");
  daemon_opens();
  // The tab closes while the open waits: the answered session is closed again at once.
  auto opening = start_held("sessions.open", store->opening().open_session({.host_id = "db"}));
  const std::uint32_t pending = *store->tabs->front().active_session_id();
  store->tab_strip().close_tab(store->tabs->front().id);
  EXPECT_FALSE(store->sessions->contains(pending));
  // The caller still receives the daemon's session 101, although no tab shows it and the store
  // does not keep it.
  const SessionInfo late = finish(opening);
  EXPECT_EQ(late.session_id, 101u);
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 1; }));
  EXPECT_EQ(calls_of("sessions.close").front().params, (J{{"session_id", 101u}}));
  EXPECT_FALSE(store->sessions->contains(101));

  // A refusal becomes a failed session in the pane; nothing is thrown or shown elsewhere.
  transport->handler = [](const RpcRequest& r) { return refuse(r, TovanErrorCode::HostNotFound, "no such host"); };
  const SessionInfo failed = open({.host_id = "nope"});
  EXPECT_GE(failed.session_id, 0xC0000000u);
  EXPECT_EQ(failed.error_code, "host_not_found");
  // No saved host has this id, so the id itself serves as the name.
  EXPECT_EQ(failed.host_name, "nope");
  EXPECT_TRUE(store->tabs->back().shows(failed.session_id));
  EXPECT_FALSE(*store->last_error);
  EXPECT_TRUE(store->internals().active_connect_attempts.empty());
  // Neither the late session closed above nor the failed one may leave a sequence mark behind,
  // since a leftover could make a later session under the same id look outdated.
  EXPECT_TRUE(store->internals().applied_state_seq.empty());

  // A newer attempt on the placeholder (a reconnect) overtakes the answer: it is closed, the pane
  // keeps what the newer attempt shows.
  daemon_opens();
  auto overtaken = start_held("sessions.open", store->opening().open_session({.host_id = "db"}));
  const std::uint32_t second = *store->tabs->back().active_session_id();
  // Writing another attempt id under the placeholder is what a reconnect amounts to for the
  // waiting open: on its answer it finds that the current attempt is no longer its own.
  store->internals().active_connect_attempts[second] = Uuid::random();
  const SessionInfo shown = finish(overtaken);
  // The result is the placeholder's session, not the daemon's 102, so the caller holds the same id
  // as the pane.
  EXPECT_EQ(shown.session_id, second);
  EXPECT_TRUE(store->tabs->back().shows(second));
  // Two in total: 101 from the first part of the test and now the overtaken 102. Without this
  // close, that session would stay open on the daemon with no pane showing it.
  EXPECT_TRUE(pump_until(app, [&] { return calls_of("sessions.close").size() == 2; }));
}

}  // namespace
}  // namespace quarrin::app
