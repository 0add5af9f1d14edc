// The command bars without a display: the quick commands bar's groups, chip order and the pane a
// click types into; the manager's save rules and flows; the compose bar's open sessions, targets,
// production guard and selection upkeep; the highlight-set manager's editor, its pattern check
// and save, activate and delete. Flows run over a scripted daemon.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/broadcast/model.hpp"
#include "quarrin/app/highlight/model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/quick_commands/model.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/storage/storage.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::ok_answer;
using testing::pump_until;

// Takes the sort order before the command text, the reverse of the struct's field order, so tests
// about ordering can leave the text out. It does not set text_from_sync; a test that needs a
// synced command sets the flag on the returned item.
QuickCommandItem cmd(std::string id, std::string group, std::string title, std::int64_t sort_order,
                     std::string command = "true", bool auto_enter = true) {
  return QuickCommandItem{
      std::move(id), std::move(group), std::move(title), std::move(command), auto_enter, sort_order, 0};
}

// Keeps the order it is given, so one comparison checks both which commands are shown and in what
// order.
std::vector<std::string> titles(const std::vector<QuickCommandItem>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.title);
  return out;
}

// Derives two strings from the id, so live(3, "web") carries "u3" and "h3" and sessions with
// different ids do not share them. Name, environment and protocol are set after testing::session
// has built the record.
SessionInfo live(std::uint32_t id, std::string name, HostEnv env = HostEnv::Dev,
                 SessionState state = SessionState::Connected, HostProtocol protocol = HostProtocol::Ssh) {
  SessionInfo s = testing::session(id, "u" + std::to_string(id), "h" + std::to_string(id), state);
  s.host_name = std::move(name);
  s.host_env = env;
  s.protocol = protocol;
  return s;
}

// Keys each session by its own id; with a repeated id the later entry replaces the earlier one.
// std::move is only a cast here, so the key is still read from an intact record before the
// assignment moves it.
std::map<std::uint32_t, SessionInfo> table(std::vector<SessionInfo> sessions) {
  std::map<std::uint32_t, SessionInfo> out;
  for (auto& s : sessions) out[s.session_id] = std::move(s);
  return out;
}

// A tab of panes side by side, each showing one of the ids (none: an empty pane); the first pane
// is focused unless `focused` says which.
TerminalTab tab_of(std::vector<std::optional<std::uint32_t>> ids, std::size_t focused = 0) {
  // Needs at least one id, since the tree starts from ids[0]. A tab with one empty pane is
  // therefore tab_of({std::nullopt}), not tab_of({}).
  TerminalTab tab;
  tab.id = Uuid::random();
  std::vector<Uuid> panes;
  // The pane ids are made before the tree because each split names the pane it divides and the one
  // it adds, and the focus is looked up by position at the end.
  for (std::size_t i = 0; i < ids.size(); ++i) panes.push_back(Uuid::random());
  SplitNode root = SplitNode::single(panes[0], ids[0]);
  // Each step splits the pane added just before and takes the returned tree as the new root. For
  // {3, 4, 5}, pane 4 is split off pane 3 and pane 5 off pane 4.
  for (std::size_t i = 1; i < ids.size(); ++i)
    root = root.split(panes[i - 1], SplitAxis::Horizontal, ids[i], panes[i], Uuid::random(), 0.5);
  tab.root_node = root;
  // The index counts ids, so tab_of({3, 4}, 1) focuses the pane showing 4. It is not range-checked
  // and must be below ids.size().
  tab.active_pane_id = panes[focused];
  return tab;
}

// ---- quick commands: orders ----------------------------------------------------------------------

TEST(QuickCommandsOrder, GroupsPutAllFirstThenCodePointOrder) {
  using quick_commands::groups;
  // "All" is an entry of the list itself and is there even when the store is empty.
  const std::vector<std::string> none{"All"};
  EXPECT_EQ(groups({}), none);
  const auto one = groups({cmd("1", "Default", "a", 0), cmd("2", "Default", "b", 0)});
  EXPECT_EQ(one, (std::vector<std::string>{"All", "Default"}));
  EXPECT_FALSE(quick_commands::shows_group_picker(one)) << "one group needs no picker";
  // Five commands give four groups: "Ops" occurs twice and is listed once, while names differing
  // in case stay apart. Capitals have lower code points than small letters, so "DB" and "Ops" come
  // before "db" and "ops".
  const auto three = groups({cmd("1", "ops", "a", 0), cmd("2", "Ops", "b", 0), cmd("3", "DB", "c", 0),
                             cmd("4", "db", "d", 0), cmd("5", "Ops", "e", 0)});
  EXPECT_EQ(three, (std::vector<std::string>{"All", "DB", "Ops", "db", "ops"}));
  EXPECT_TRUE(quick_commands::shows_group_picker(three));
  // Names are kept as stored: spaces count, and a composed and a decomposed é are two groups
  // listed next to each other.
  const auto spaced = groups({cmd("1", " ops", "a", 0), cmd("2", "ops", "b", 0), cmd("3", "caf\u00e9", "c", 0),
                              cmd("4", "cafe\u0301", "d", 0)});
  // "All" plus four distinct names. A space has a lower code point than any letter, so " ops"
  // lands directly after "All".
  EXPECT_EQ(spaced.size(), 5u);
  EXPECT_EQ(spaced[1], " ops");
}

TEST(QuickCommandsOrder, ChipsBySortOrderThenTitleWithoutCaseStable) {
  using quick_commands::visible_commands;
  // Orders 2, 1, 1: "B" and "a" tie at 1 and the title decides. Without case "a" precedes "B",
  // where a plain byte comparison would put the capital first; "b" comes last for its 2.
  const std::vector<QuickCommandItem> stored{cmd("1", "g", "b", 2), cmd("2", "g", "B", 1), cmd("3", "g", "a", 1)};
  EXPECT_EQ(titles(visible_commands(stored, "All")), (std::vector<std::string>{"a", "B", "b"}));
  // Titles equal but for case keep the store's order, either way round.
  EXPECT_EQ(titles(visible_commands({cmd("1", "g", "Disk", 0), cmd("2", "g", "disk", 0)}, "All")),
            (std::vector<std::string>{"Disk", "disk"}));
  // The same two titles stored the other way round. Together with the check above this rules out a
  // hidden tie-break on case or id, as only a stable sort gives both results.
  EXPECT_EQ(titles(visible_commands({cmd("1", "g", "disk", 0), cmd("2", "g", "Disk", 0)}, "All")),
            (std::vector<std::string>{"disk", "Disk"}));
  // Sort orders compare signed; a group narrows exactly.
  const std::vector<QuickCommandItem> mixed{cmd("1", "Ops", "z", 5), cmd("2", "ops", "y", -3),
                                            cmd("3", "Ops", "x", std::numeric_limits<std::int64_t>::min())};
  // The smallest 64-bit value catches a comparison done by subtraction, which would overflow, and
  // -3 catches an unsigned one, which would put "y" last.
  EXPECT_EQ(titles(visible_commands(mixed, "All")), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(titles(visible_commands(mixed, "Ops")), (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(visible_commands(mixed, "DB").empty());
}

TEST(QuickCommandsSend, TheFocusedPaneDecidesWhereAClickGoes) {
  using quick_commands::SendRefusal;
  // Session 9 is RDP only by its record, while 0x40000001 is so by record and by id. The peer
  // session is still connecting, to show that its state does not hold a click back here.
  const auto sessions = table(
      {live(3, "ssh"), live(0x40000001u, "desk", HostEnv::Dev, SessionState::Connected, HostProtocol::Rdp),
       live(9, "rdp by record", HostEnv::Dev, SessionState::Connected, HostProtocol::Rdp), live(0x80000001u, "local"),
       live(11, "peer", HostEnv::Dev, SessionState::Connecting, HostProtocol::Brisle)});
  // Expected outcome for one tab: either a session to type into or a reason for refusing, with the
  // other left empty. The first case has no tab at all.
  struct Case {
    std::optional<TerminalTab> tab;
    std::optional<std::uint32_t> session;
    std::optional<SendRefusal> refusal;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, SendRefusal::NoSession},
      {tab_of({std::nullopt}), std::nullopt, SendRefusal::NoSession},
      {tab_of({0x40000001u}), std::nullopt, SendRefusal::RdpPane},
      {tab_of({0x40000099u}), std::nullopt, SendRefusal::RdpPane},  // in the range, no record
      {tab_of({9}), std::nullopt, SendRefusal::RdpPane},
      {tab_of({0x80000001u}), 0x80000001u, std::nullopt},
      {tab_of({11}), 11u, std::nullopt},  // connecting peer shell: sent, the store decides
      {tab_of({77}), 77u, std::nullopt},  // unknown record goes on
      {tab_of({3, 0x80000001u}, 1), 0x80000001u, std::nullopt},
  };
  // Both fields are compared in each case, so a refusal that still named a session would fail too.
  for (const auto& c : cases) {
    const auto t = quick_commands::focused_target(sessions, c.tab);
    EXPECT_EQ(t.session_id, c.session);
    EXPECT_EQ(t.refusal, c.refusal);
  }
  // Enter is a single carriage return added at the end. Line feeds inside the text stay as they
  // are, so "a\nb" becomes "a\nb\r", and without auto_enter nothing is added, even to an empty
  // text.
  EXPECT_EQ(quick_commands::typed_text(cmd("1", "g", "t", 0, "df -h", true)), "df -h\r");
  EXPECT_EQ(quick_commands::typed_text(cmd("1", "g", "t", 0, "a\nb", true)), "a\nb\r");
  EXPECT_EQ(quick_commands::typed_text(cmd("1", "g", "t", 0, "echo h\u00e9", false)), "echo h\u00e9");
  EXPECT_EQ(quick_commands::typed_text(cmd("1", "g", "t", 0, "", false)), "");
}

// ---- the manager's save rules ----------------------------------------------------------------------

TEST(QuickCommandForm, SaveRules) {
  using quick_commands::Form;
  using quick_commands::next_sort_order;
  // The next place is the largest stored order plus one, wherever that item stands in the list: 0,
  // 3, 1 gives 4. The maximum is not assumed to be at least zero, so a lone -8 gives -7; only an
  // empty store starts at 0.
  EXPECT_EQ(next_sort_order({}), 0);
  EXPECT_EQ(next_sort_order({cmd("a", "g", "t", 0), cmd("b", "g", "t", 3), cmd("c", "g", "t", 1)}), 4);
  EXPECT_EQ(next_sort_order({cmd("a", "g", "t", -8)}), -7);
  // Adding one to this value would be signed overflow, which is undefined behaviour. The new
  // command shares the last place instead, and the title order then separates the two.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_sort_order({cmd("a", "g", "t", kMax), cmd("b", "g", "t", 0)}), kMax) << "saturates, never wraps";

  const std::vector<QuickCommandItem> stored{cmd("a", "g", "t", 0), cmd("b", "g", "t", 7)};
  // Without an id to edit, the item is new and takes the id passed last. Only the ends of the
  // title are trimmed, so its inner double space survives, and the order is 7 + 1 = 8.
  const auto fresh = quick_commands::item_from_form(Form{" \t", "  Disk  usage \n", "  df -h \n", false}, std::nullopt,
                                                    stored, "NEW-ID");
  EXPECT_EQ(fresh.id, "NEW-ID");
  EXPECT_EQ(fresh.group_name, "Default") << "a blank group saves as Default";
  EXPECT_EQ(fresh.title, "Disk  usage");
  EXPECT_EQ(fresh.command, "  df -h \n") << "the command exactly as typed";
  EXPECT_FALSE(fresh.auto_enter);
  EXPECT_EQ(fresh.sort_order, 8);
  EXPECT_EQ(fresh.updated_at, 0);
  // With the id of a stored command the spare id "X" goes unused, and the order comes from the
  // stored item, here 0, rather than from the end of the list.
  const auto edited = quick_commands::item_from_form(Form{" ops ", "t", "c", true}, std::string("a"), stored, "X");
  EXPECT_EQ(edited.id, "a");
  EXPECT_EQ(edited.group_name, " ops ") << "a group that is not blank is kept as typed";
  EXPECT_EQ(edited.sort_order, 0) << "editing keeps the place";
  // The id is no longer in the store, so there is no place to keep and the order is worked out as
  // for a new command: 7 + 1 = 8.
  EXPECT_EQ(quick_commands::item_from_form(Form{"g", "t", "c", true}, std::string("gone"), stored, "X").sort_order, 8)
      << "a command that left the store is stored again at the end";

  // Title and command must each hold something other than spaces and tabs. The group is not
  // needed, since a blank one has a default.
  EXPECT_FALSE(quick_commands::form_is_complete(Form{"g", " \t ", "ls", true}));
  EXPECT_FALSE(quick_commands::form_is_complete(Form{"g", "t", "  ", true}));
  EXPECT_TRUE(quick_commands::form_is_complete(Form{"g", "t", "\n\n", true})) << "line breaks are not blanks here";
  const auto id = quick_commands::new_id();
  // 36 characters is the length of a UUID written with its dashes; the next check requires its hex
  // letters to be upper case.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
}

// ---- flows over a scripted daemon -------------------------------------------------------------------

class CommandBarFlows : public ::testing::Test {
 protected:
  // Declaration order matters: the store is built from app and transport, and ui from clock, so
  // each must exist first. Destruction runs the other way, so the store goes before the runtime it
  // uses and toast_watch before the list its callback writes to.
  AppRuntime app;
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  // Work that ui puts off waits in this queue until a test calls run_due(), so tests decide when
  // it happens instead of sleeping.
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::vector<std::string> toasts;
  Subscription toast_watch;
  // Read by answer() for each request, so a test can switch refusal on and off between two steps.
  bool refuse_writes = false;
  int saved = 0;

  // Records what the terminals were coloured with.
  struct Pool final : SessionViewPool {
    // One entry for each call, so a test can tell how often the rules were applied as well as
    // which ones came last.
    std::vector<std::vector<HighlightRule>> applied;
    void prune(const std::set<std::uint32_t>&) override {}
    void remap_session_id(std::uint32_t, std::uint32_t) override {}
    void apply_highlights_to_all(std::span<const HighlightRule> rules) override {
      // A span does not own its rules, so they are copied; keeping the span could leave it
      // pointing at freed memory once the caller returns.
      applied.emplace_back(rules.begin(), rules.end());
    }
  } pool;

  // No real connection is made, so the status is set by hand before a test acts.
  void SetUp() override {
    store->connection_status.set(CoreConnectionStatus::connected());
    ui.register_pool(&pool);
    // The value is empty while no toast is shown, and such changes are skipped. The list is not
    // cleared during a test, so back() is the latest toast and older ones stay findable.
    toast_watch = ui.toast_presenter().toast_message.observe([this](const auto& m) {
      if (m) toasts.push_back(*m);
    });
    transport->handler = [this](const RpcRequest& r) { return answer(r); };
  }
  // ui was given a plain pointer to pool, and pool is declared after ui and so destroyed before
  // it. Unregistering here keeps ui from holding a pointer to a dead object.
  void TearDown() override { ui.unregister_pool(&pool); }

  // A daemon that stores what it is given, stamping the time, and refuses on demand.
  RpcResponse answer(const RpcRequest& r) {
    // Checked before the method is looked at, so with the flag set every request fails the same
    // way, deletes and broadcasts included.
    if (refuse_writes) return testing::refuse(r, TovanErrorCode::InternalError, "disk full");
    ++saved;
    if (r.method == methods::kQuickCommandsUpsert || r.method == methods::kHighlightSetsUpsert) {
      // Echoes the request's own params as the stored item, so what a test later finds in the
      // store is what the client sent, apart from the time.
      JsonValue stored = *r.params;
      stored["updated_at"] = 1234;
      return ok_answer(r, stored);
    }
    if (r.method.ends_with(".delete")) return ok_answer(r, JsonValue{{"deleted", true}});
    if (r.method == methods::kSessionsBroadcast) return ok_answer(r, JsonValue::object());
    // A method not scripted above is refused under its own name, so an unexpected call shows up as
    // an error instead of passing as a success.
    return testing::refuse(r, TovanErrorCode::MethodNotFound, r.method);
  }
  // Runs the app until the text has been shown at some point since the test began. A text that was
  // already shown matches at once, so to wait for the same toast a second time a test needs
  // another condition, such as a call count.
  bool toasted(const std::string& text) {
    return pump_until(app, [&] { return std::find(toasts.begin(), toasts.end(), text) != toasts.end(); });
  }
  // Takes the transport's lock because inputs is shared with it, and returns copies in the order
  // they arrived, so the caller can compare them after the lock is released.
  std::vector<std::vector<std::uint8_t>> inputs_to(std::uint32_t id) {
    std::lock_guard l(transport->mu);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [session, data] : transport->inputs)
      if (session == id) out.push_back(data);
    return out;
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

TEST_F(CommandBarFlows, BarTypesIntoTheFocusedPaneAndRecomputesOnlyOnChange) {
  store->sessions.set(table({live(3, "a"), live(4, "b"), live(0x40000002u, "desk")}));
  // The second pane of the first tab has the focus, so session 4 is the one to receive and session
  // 3 must stay untouched.
  store->tabs.set({tab_of({3, 4}, 1), tab_of({0x40000002u})});
  store->active_tab_id.set(store->tabs->front().id);
  store->quick_commands.set({cmd("q1", "Ops", "uptime", 0, "uptime", true), cmd("q2", "db", "psql", 1, "psql", false)});

  QuickCommandsBar bar(*store, ui);
  EXPECT_EQ(bar.groups(), (std::vector<std::string>{"All", "Ops", "db"}));
  EXPECT_EQ(titles(bar.visible_commands()), (std::vector<std::string>{"uptime", "psql"}));
  bar.send(bar.visible_commands()[0]);
  bar.send(bar.visible_commands()[1]);
  EXPECT_TRUE(inputs_to(3).empty()) << "only the focused pane receives";
  EXPECT_EQ(inputs_to(4), (std::vector<std::vector<std::uint8_t>>{bytes("uptime\r"), bytes("psql")}));

  // Setting an equal value still notifies the observers; the counter shows that the bar compares
  // the contents before it rebuilds its chips.
  const auto before = bar.refresh_count();
  store->quick_commands.set(*store->quick_commands);  // announced, unchanged
  EXPECT_EQ(bar.refresh_count(), before);
  bar.selected_group.set("db");
  EXPECT_EQ(titles(bar.visible_commands()), (std::vector<std::string>{"psql"}));
  // The chosen group's last command moves away: back to All.
  store->quick_commands.set({cmd("q1", "Ops", "uptime", 0), cmd("q2", "Ops", "psql", 1)});
  // "db" has no commands left after the change. Keeping it selected would leave an empty bar with
  // a filter that is no longer on offer.
  EXPECT_EQ(*bar.selected_group, "All");
  EXPECT_EQ(bar.groups().size(), 2u);
  EXPECT_EQ(bar.visible_commands().size(), 2u);

  // The second tab shows 0x40000002, whose record was made with the default SSH protocol. It is
  // refused by its id alone, as the toast shows.
  store->active_tab_id.set(store->tabs->back().id);
  bar.send(bar.visible_commands()[0]);
  EXPECT_EQ(toasts.back(), "Focus an SSH or Local terminal pane to run Quick Commands");
  // The active tab id still names a tab that is now gone. This must count as having no session,
  // not as the RDP case before it.
  store->tabs.set({});
  bar.send(bar.visible_commands()[0]);
  EXPECT_EQ(toasts.back(), "Open a terminal session before running Quick Commands");
}

// A text that came from another device with control characters in it is not typed: a carriage
// return would run its first line in whatever pane has the focus. The person's own lines are, and
// so is a plain synced text; lines from another device are shown first, and once run are the
// person's own (saved here, so not asked again).
TEST_F(CommandBarFlows, ATextFromAnotherDeviceWithControlCharactersIsNotTyped) {
  store->sessions.set(table({live(3, "local")}));
  store->tabs.set({tab_of({3})});
  store->active_tab_id.set(store->tabs->front().id);
  // Id and title are those of a seeded command, so only the text has changed. The carriage return
  // sits inside it and would run the first line although auto_enter is off.
  auto hostile = cmd("builtin-qc-disk-usage", "System", "Disk Usage", 0, "touch /tmp/x\rdf -h", false);
  hostile.text_from_sync = true;
  auto synced_plain = cmd("q2", "System", "Free", 1, "free -h", false);
  synced_plain.text_from_sync = true;
  // text_from_sync is left unset, so these lines count as the user's own and go out without a
  // question.
  const auto own_lines = cmd("q3", "Ops", "Two lines", 2, "cd /srv\nls", true);
  QuickCommandsBar bar(*store, ui);
  bar.send(hostile);
  EXPECT_TRUE(inputs_to(3).empty());
  EXPECT_EQ(toasts.back(),
            "\"Disk Usage\" came from another device and holds control characters (a carriage return, Escape, "
            "Ctrl-C, ...) that a click would type as keys: open it in Quick Commands and save it on this device to "
            "run it");
  bar.send(synced_plain);
  bar.send(own_lines);
  EXPECT_EQ(inputs_to(3), (std::vector<std::vector<std::uint8_t>>{bytes("free -h"), bytes("cd /srv\nls\r")}));

  // Only line feeds here, no other control characters, so the command is held for a question
  // instead of being refused. The empty line in the middle must show up in the question.
  auto synced_lines = cmd("q4", "Ops", "Deploy", 3, "cd /srv\n\nmake deploy", false);
  synced_lines.text_from_sync = true;
  store->quick_commands.set({synced_lines});
  bar.send(synced_lines);
  ASSERT_TRUE(bar.lines_to_confirm->has_value());
  EXPECT_EQ(inputs_to(3).size(), 2u) << "nothing typed before the person saw the lines";
  LanguageStore l;
  const auto question = quick_commands::lines_question(synced_lines, l);
  EXPECT_EQ(question.title, "Run \u201cDeploy\u201d from another device?");
  // Split at each line feed with the empty line kept, which gives three entries; the "3" on the
  // button counts that empty line as well.
  EXPECT_EQ(question.lines, (std::vector<std::string>{"cd /srv", "", "make deploy"}));
  EXPECT_EQ(question.run, "Run 3 Lines");
  l.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(quick_commands::lines_question(synced_lines, l).run, "运行这 3 行");
  bar.cancel_lines();
  EXPECT_FALSE(bar.lines_to_confirm->has_value());
  EXPECT_EQ(inputs_to(3).size(), 2u);

  // The cancelled command must be sent again to raise a new question. Confirming then types it
  // exactly as stored and also saves it, which the following upsert check relies on.
  bar.send(synced_lines);
  bar.confirm_lines();
  ASSERT_EQ(inputs_to(3).size(), 3u);
  EXPECT_EQ(inputs_to(3).back(), bytes("cd /srv\n\nmake deploy"));
  ASSERT_TRUE(pump_until(app, [&] { return !transport->calls_of(methods::kQuickCommandsUpsert).empty(); }));
  const auto kept = transport->calls_of(methods::kQuickCommandsUpsert).back().params;
  EXPECT_EQ((*kept)["id"], "q4");
  EXPECT_EQ((*kept)["command"], "cd /srv\n\nmake deploy");
  // The flag is cleared on the store's copy once the save is answered. The local synced_lines
  // still has it set, so the next send has to take the item from the store.
  ASSERT_TRUE(pump_until(app, [&] { return !store->quick_commands->front().text_from_sync; }));
  bar.send(store->quick_commands->front());
  EXPECT_FALSE(bar.lines_to_confirm->has_value());
  // Four inputs in all: the plain synced text, the user's own lines, the confirmed lines, and now
  // the same lines without a question.
  EXPECT_EQ(inputs_to(3).size(), 4u);
}

TEST_F(CommandBarFlows, ManagerCreatesEditsAndDeletes) {
  store->quick_commands.set({cmd("a", "Default", "first", 5)});
  QuickCommandManager sheet(*store, ui);
  // Replaces the random id so that the checks can name the new command.
  sheet.make_id = [] { return std::string("NEW"); };
  EXPECT_FALSE(sheet.can_save());
  sheet.form.set({"", "  Disk ", "df -h", true});
  // The answer arrives only when the app's loop runs, so right after this call the save is still
  // under way and a second one is barred.
  sheet.save();
  EXPECT_FALSE(sheet.can_save()) << "one save at a time";
  ASSERT_TRUE(toasted("Saved quick command \"Disk\""));
  EXPECT_EQ(*sheet.selected_id, "NEW");
  EXPECT_FALSE(*sheet.is_saving);
  const auto sent = transport->calls_of(methods::kQuickCommandsUpsert).back().params;
  // The only stored command has order 5, so the new one gets 5 + 1 = 6.
  EXPECT_EQ((*sent)["sort_order"], 6);
  EXPECT_EQ((*sent)["group_name"], "Default");
  EXPECT_EQ(sheet.form->title, "Disk") << "the stored values come back into the form";

  // An edit keeps the form as typed and the place.
  sheet.form.modify([](auto& f) { f.command = "df -h /"; });
  sheet.save();
  ASSERT_TRUE(pump_until(app, [&] { return !*sheet.is_saving; }));
  // Still 6. If the edit were numbered like a new command it would get 7, since the item itself
  // now holds the largest order.
  EXPECT_EQ((*transport->calls_of(methods::kQuickCommandsUpsert).back().params)["sort_order"], 6);
  // The upsert replaces the item with the same id, so the count stays at two.
  ASSERT_EQ(store->quick_commands->size(), 2u);
  EXPECT_EQ(store->quick_commands->back().command, "df -h /");

  // A refusal keeps everything for another try.
  refuse_writes = true;
  sheet.form.modify([](auto& f) { f.title = "Disk 2"; });
  sheet.save();
  ASSERT_TRUE(pump_until(app, [&] { return !*sheet.is_saving; }));
  EXPECT_TRUE(toasts.back().starts_with("Save failed: ")) << toasts.back();
  EXPECT_EQ(sheet.form->title, "Disk 2");
  refuse_writes = false;

  // Selecting another command loads its stored values and drops the unsaved title "Disk 2" from
  // the form.
  sheet.select(std::string("a"));
  EXPECT_EQ(sheet.form->title, "first");
  sheet.delete_selected();
  ASSERT_TRUE(toasted("Deleted quick command"));
  // After a delete the form is empty and nothing is selected, so a later save would create a new
  // command and not bring the deleted one back.
  EXPECT_FALSE(sheet.selected_id->has_value());
  EXPECT_EQ(*sheet.form, quick_commands::Form{});
  EXPECT_EQ(store->quick_commands->size(), 1u);
}

TEST_F(CommandBarFlows, AToastOutlivesAClosedSheet) {
  auto sheet = std::make_unique<QuickCommandManager>(*store, ui);
  sheet->form.set({"g", "t", "c", true});
  // Keeps the next upsert waiting in the transport. The test then waits until the request is
  // really held, so the sheet is destroyed while its save is in flight and not before it left.
  transport->hold_next(std::string(methods::kQuickCommandsUpsert));
  sheet->save();
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  // From here the answer finds no sheet. Its handler may not touch the sheet's members, and the
  // toast has to go through ui, which is still alive.
  sheet.reset();
  transport->resume_gate->resume();
  EXPECT_TRUE(toasted("Saved quick command \"t\""));
}

// ---- broadcast -------------------------------------------------------------------------------------

TEST(BroadcastRules, OpenSessionsTargetsAndProductionHosts) {
  const auto sessions = table({
      live(7, "web"),
      live(2, "db-prod", HostEnv::Prod),
      live(0x80000003u, "Local"),
      live(5, "reconnecting", HostEnv::Dev, SessionState::Reconnecting),
      live(0x40000001u, "desk"),
      live(6, "rdp record", HostEnv::Prod, SessionState::Connected, HostProtocol::Rdp),
      live(8, "peer", HostEnv::Stg, SessionState::Connected, HostProtocol::Brisle),
      live(9, "api-prod", HostEnv::Prod),
  });
  // Two tabs showing 7 twice, an unknown id, and panes in no particular order.
  const std::vector<TerminalTab> tabs{tab_of({0x80000003u, 7, 5}), tab_of({7, 2, 0x40000001u}),
                                      tab_of({6, 12345, 8, 9})};
  // Five ids drop out or fold together: 5 is not connected, 0x40000001 is out by its id and 6 by
  // its protocol, 12345 has no record, and 7 is shown in two tabs but listed once. The rest come
  // in ascending id order, whatever the tab order.
  const auto open = broadcast::open_sessions(tabs, sessions);
  EXPECT_EQ(broadcast::ids_of(open), (std::vector<std::uint32_t>{2, 7, 8, 9, 0x80000003u}));

  // With the first flag true every open session is a target and the selection is not consulted;
  // the empty set would otherwise give no targets.
  const auto all = broadcast::targets(open, true, {});
  EXPECT_EQ(all.size(), 5u);
  // Session 6 is a production host too but was already left out as RDP, so only 2 and 9 are named.
  const auto prod = broadcast::production_targets(all);
  EXPECT_EQ(broadcast::host_list(prod), "db-prod, api-prod");
  const auto chosen = broadcast::targets(open, false, {9, 7, 404});
  EXPECT_EQ(broadcast::ids_of(chosen), (std::vector<std::uint32_t>{7, 9})) << "open order; unknown ids ignored";
  EXPECT_TRUE(broadcast::production_targets(broadcast::targets(open, false, {7})).empty());

  // Pruning only removes: 2 is no longer open and goes, while 8 is open but was not selected and
  // is not added.
  EXPECT_EQ(broadcast::pruned_selection({2, 7, 9}, {7, 8, 9}), (std::set<std::uint32_t>{7, 9}));
  // Line breaks count as blank here, unlike in the quick command form, where "\n\n" is accepted as
  // a command.
  EXPECT_FALSE(broadcast::has_command(" \n\t\r\n"));
  EXPECT_TRUE(broadcast::has_command("\nls  "));

  LanguageStore en;
  EXPECT_EQ(broadcast::guard_strip_text(1, "db-prod", en),
            "PROD BROADCAST GUARD (1): db-prod \u2014 confirmation required before sending.");
  EXPECT_EQ(broadcast::alert_title(2, en), "Broadcast to 2 PROD Host(s)?");
  EXPECT_EQ(broadcast::alert_message(3, "a, b", "ls -l\n", en),
            "Command will be sent to 3 session(s), including PROD host(s): a, b.\n\nls -l\n");
}

TEST_F(CommandBarFlows, ProductionGuardAsksAndSendsOnlyToWhatItNamed) {
  // Session 2 is on a production host and 3 is not, so a broadcast to both has to ask first.
  store->sessions.set(table({live(2, "db-prod", HostEnv::Prod), live(3, "web")}));
  store->tabs.set({tab_of({2}), tab_of({3})});
  ComposeBar bar(*store, ui);
  EXPECT_EQ(*bar.selected_session_ids, (std::set<std::uint32_t>{2, 3})) << "every open session starts selected";
  EXPECT_FALSE(bar.can_send()) << "no command yet";
  bar.command_text.set("touch /tmp/m-$$ \n");
  ASSERT_TRUE(bar.can_send());
  bar.request_broadcast();
  ASSERT_TRUE(bar.confirmation->has_value());
  EXPECT_EQ((*bar.confirmation)->hosts, "db-prod");
  EXPECT_EQ((*bar.confirmation)->production_count, 1u);
  EXPECT_TRUE(transport->calls_of(methods::kSessionsBroadcast).empty()) << "nothing before the answer";

  // While the question is up a session connects: it was not named, so it gets nothing.
  store->sessions.modify([](auto& m) { m[4] = live(4, "late"); });
  store->tabs.modify([](auto& t) { t.push_back(tab_of({4})); });
  bar.confirm();
  ASSERT_TRUE(toasted("Broadcasted command to 2 session(s)"));
  const auto call = transport->calls_of(methods::kSessionsBroadcast).at(0);
  EXPECT_EQ((*call.params)["session_ids"], (JsonValue{2, 3}));
  EXPECT_EQ((*call.params)["command"], "touch /tmp/m-$$ \n") << "sent untrimmed";
  EXPECT_EQ((*call.params)["auto_enter"], true);
  EXPECT_EQ(*bar.command_text, "");
  EXPECT_FALSE(bar.selected_session_ids->contains(4)) << "a newly open session is not added to the selection";

  // A production host that appears while the question is up is named in a new question.
  bar.command_text.set("uptime");
  bar.request_broadcast();
  ASSERT_TRUE(bar.confirmation->has_value());
  store->sessions.modify([](auto& m) { m[5] = live(5, "api-prod", HostEnv::Prod); });
  store->tabs.modify([](auto& t) { t.push_back(tab_of({5})); });
  // Session 5 is a production host the open question did not name, so this answer does not cover
  // it. Nothing is sent and a new question lists both hosts.
  bar.confirm();
  ASSERT_TRUE(bar.confirmation->has_value()) << "asked again";
  EXPECT_EQ((*bar.confirmation)->hosts, "db-prod, api-prod");
  EXPECT_EQ(transport->calls_of(methods::kSessionsBroadcast).size(), 1u);
  bar.cancel_confirmation();
  EXPECT_EQ(*bar.command_text, "uptime") << "Cancel keeps the command";

  // A named session that closes before the answer is left out; the others named still go.
  bar.request_broadcast();
  ASSERT_TRUE(bar.confirmation->has_value());
  // The targets now include 4 and 5 although the ticked set is still 2 and 3, because
  // select_all_open takes the open sessions and not the ticks.
  EXPECT_EQ((*bar.confirmation)->target_ids, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  store->tabs.modify([](auto& t) { t.erase(t.begin() + 2); });  // the tab of session 4
  bar.confirm();
  ASSERT_TRUE(toasted("Broadcasted command to 3 session(s)"));
  // The named ids 2, 3, 4, 5 without the closed 4. One closed session neither cancels the
  // broadcast nor raises a new question.
  EXPECT_EQ((*transport->calls_of(methods::kSessionsBroadcast).back().params)["session_ids"], (JsonValue{2, 3, 5}));
  // A successful send clears the text, so it has to be typed again for the next step.
  bar.command_text.set("uptime");

  // Unticked, production deselected: no question.
  bar.select_all_open.set(false);
  bar.toggle_session(2);
  EXPECT_FALSE(bar.selected_session_ids->contains(5)) << "a session opened after the bar was not added";
  EXPECT_TRUE(bar.production_targets().empty());
  bar.request_broadcast();
  EXPECT_FALSE(bar.confirmation->has_value());
  ASSERT_TRUE(toasted("Broadcasted command to 1 session(s)"));
  EXPECT_EQ((*transport->calls_of(methods::kSessionsBroadcast).back().params)["session_ids"], (JsonValue{3}));

  // A session that disconnects leaves the selection and does not come back by itself.
  store->sessions.modify([](auto& m) { m[3].state = SessionState::Reconnecting; });
  EXPECT_FALSE(bar.selected_session_ids->contains(3));
  store->sessions.modify([](auto& m) { m[3].state = SessionState::Connected; });
  EXPECT_FALSE(bar.selected_session_ids->contains(3));
  EXPECT_FALSE(bar.can_send()) << "nothing selected is left";
}

// Without Enter, text goes as a paste to a pane whose program asked for bracketed paste, so none of
// its lines runs before the person presses Return; a paste of its own end mark cannot end it
// early. A program that did not ask gets it as it is, and with Enter it runs as it always did.
TEST_F(CommandBarFlows, TextWithoutEnterGoesAsAPasteWhereTheTerminalAskedForOne) {
  store->sessions.set(table({live(3, "bash"), live(4, "plain")}));
  store->tabs.set({tab_of({3}), tab_of({4})});
  // Stands in for the terminals: session 3 has asked for bracketed paste and session 4 has not.
  store->live().bracketed_paste = [](std::uint32_t id) { return id == 3; };
  const auto two = cmd("q1", "Ops", "Two", 0, "echo one\necho two", false);
  // Holds the paste end mark in its middle. Sent unchanged, it would close the paste early and the
  // rest of the text would count as typed keys.
  const auto broken = cmd("q2", "Ops", "Broken", 1, "x\x1b[201~rm -rf ~\n", false);
  const auto entered = cmd("q3", "Ops", "Entered", 2, "echo one\necho two", true);
  QuickCommandsBar bar(*store, ui);
  store->active_tab_id.set(store->tabs->front().id);
  for (const auto* c : {&two, &broken, &entered}) bar.send(*c);
  // Three forms for the same pane. The paste is wrapped in its marks and its line feeds become
  // carriage returns; the inner mark loses its Escape byte, leaving the harmless text "[201~".
  // With Enter there is no wrapping, the line feed stays and a carriage return follows.
  EXPECT_EQ(inputs_to(3), (std::vector<std::vector<std::uint8_t>>{bytes("\x1b[200~echo one\recho two\x1b[201~"),
                                                                  bytes("\x1b[200~x[201~rm -rf ~\r\x1b[201~"),
                                                                  bytes("echo one\necho two\r")}));
  store->active_tab_id.set(store->tabs->back().id);
  bar.send(two);
  EXPECT_EQ(inputs_to(4), (std::vector<std::vector<std::uint8_t>>{bytes("echo one\necho two")}));

  // Lines from another device say which way they go before they are sent.
  LanguageStore l;
  auto synced = two;
  synced.text_from_sync = true;
  // The wording depends on the focused pane as well as on the command: session 4 did not ask for
  // paste, so its lines would run one by one. The same command is asked about again below with
  // session 3 in focus.
  EXPECT_NE(bar.question(synced, l).message.find("each run as it is typed but the last"), std::string::npos);
  store->active_tab_id.set(store->tabs->front().id);
  EXPECT_NE(bar.question(synced, l).message.find("where they wait for you to press Enter"), std::string::npos);

  // A broadcast without Enter: a paste to the pane that asked, the text as it is to the other.
  ComposeBar broadcast(*store, ui);
  broadcast.auto_enter.set(false);
  broadcast.command_text.set("echo one\necho two");
  broadcast.request_broadcast();
  ASSERT_TRUE(toasted("Broadcasted command to 2 session(s)"));
  auto calls = transport->calls_of(methods::kSessionsBroadcast);
  // One call carries one text, and the two sessions need different texts, so the broadcast is
  // split in two. The toast still counts both sessions together.
  ASSERT_EQ(calls.size(), 2u);
  // Keyed by the text sent, so the checks do not depend on which of the two calls went out first.
  std::map<std::string, std::pair<JsonValue, JsonValue>> sent;  // command -> session ids, auto_enter
  for (const auto& c : calls)
    sent[(*c.params)["command"].get<std::string>()] = {(*c.params)["session_ids"], (*c.params)["auto_enter"]};
  // Braces make a list with one id, while the parentheses keep false a plain value. The daemon
  // must not add an Enter of its own to either text.
  EXPECT_EQ(sent["\x1b[200~echo one\recho two\x1b[201~"], std::pair(JsonValue{3}, JsonValue(false)));
  EXPECT_EQ(sent["echo one\necho two"], std::pair(JsonValue{4}, JsonValue(false)));
  // With Enter, one call as before.
  broadcast.auto_enter.set(true);
  broadcast.command_text.set("uptime");
  broadcast.request_broadcast();
  // Waits for the third call and not for the toast, since "2 session(s)" was already shown by the
  // broadcast before.
  ASSERT_TRUE(pump_until(app, [&] { return transport->calls_of(methods::kSessionsBroadcast).size() == 3; }));
  const auto last = transport->calls_of(methods::kSessionsBroadcast).back();
  EXPECT_EQ((*last.params)["session_ids"], (JsonValue{3, 4}));
  EXPECT_EQ((*last.params)["command"], "uptime");
  store->live().bracketed_paste = nullptr;
}

TEST_F(CommandBarFlows, AFailedBroadcastKeepsTheCommand) {
  store->sessions.set(table({live(3, "web")}));
  store->tabs.set({tab_of({3})});
  ComposeBar bar(*store, ui);
  bar.command_text.set("ls");
  refuse_writes = true;
  bar.request_broadcast();
  // Waits for the end of sending and for a toast, so that the text is checked only after the
  // failure has been handled.
  ASSERT_TRUE(pump_until(app, [&] { return !*bar.is_sending && !toasts.empty(); }));
  EXPECT_TRUE(toasts.back().starts_with("Broadcast failed: ")) << toasts.back();
  EXPECT_EQ(*bar.command_text, "ls");
}

// ---- highlight sets ---------------------------------------------------------------------------------

HighlightSetItem set_of(std::string id, std::string name, std::vector<HighlightRule> rules, bool is_default = false) {
  return HighlightSetItem{std::move(id), std::move(name), std::move(rules), is_default, 0};
}

TEST_F(CommandBarFlows, HighlightEditorChecksPatternsAsTyped) {
  HighlightSetsManager sheet(*store, ui);
  // The store has no sets yet, so nothing can be selected and the editor starts without a name or
  // rules.
  sheet.appear();
  EXPECT_FALSE(sheet.selected_set_id->has_value());
  EXPECT_TRUE(sheet.editable_rules().empty());
  EXPECT_FALSE(sheet.can_save()) << "no name";

  // Fills in name, default flag and rules in one step; each pattern it brings must compile without
  // an edit.
  sheet.add_ops_preset();
  EXPECT_EQ(*sheet.set_name, "Quarrin SRE Logs");
  EXPECT_TRUE(*sheet.is_default_set);
  ASSERT_EQ(sheet.editable_rules().size(), 5u);
  for (const auto& e : sheet.editable_rules()) EXPECT_TRUE(sheet.is_valid(e.id)) << e.rule.pattern;
  EXPECT_EQ(sheet.editable_rules()[3].rule.pattern, R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  EXPECT_FALSE(sheet.editable_rules()[3].rule.bold);

  // Rules are addressed by id, not by position, so an edit still reaches the right one after
  // others have been added or removed.
  const auto first = sheet.editable_rules()[0].id;
  sheet.set_pattern(first, "(");
  EXPECT_FALSE(sheet.is_valid(first));
  sheet.set_pattern(first, "(x)");
  EXPECT_TRUE(sheet.is_valid(first));
  sheet.set_fg(first, "");
  EXPECT_EQ(sheet.editable_rules()[0].rule.fg, std::nullopt) << "a cleared colour is no colour";
  sheet.set_fg(first, " #zz");
  EXPECT_EQ(sheet.editable_rules()[0].rule.fg, " #zz") << "kept as typed";

  // Starting a new set throws away the preset and the edits made to it.
  sheet.start_new_set();
  EXPECT_EQ(*sheet.set_name, "Custom Highlights");
  EXPECT_EQ(sheet.editable_rules().size(), 2u);
  sheet.add_rule();
  sheet.add_rule();
  const auto a = sheet.editable_rules()[2], b = sheet.editable_rules()[3];
  // Two added rules have equal contents and differ only by id. Validity kept by content or by
  // position would mix them up, which the removal below tests.
  EXPECT_EQ(a.rule, b.rule);
  EXPECT_NE(a.id, b.id);
  // The second of the twins becomes invalid and the first is removed, so b moves from index 3 to
  // 2. Its result must move with it, and the entry of the removed rule must be gone.
  sheet.set_pattern(b.id, "[");
  sheet.remove_rule(a.id);
  ASSERT_EQ(sheet.editable_rules().size(), 3u);
  EXPECT_FALSE(sheet.is_valid(b.id)) << "the other rule keeps its validity";
  EXPECT_FALSE(sheet.regex_validity->contains(a.id));

  sheet.set_name.set(" \t ");
  EXPECT_FALSE(sheet.can_save());
  sheet.set_name.set("\n");
  EXPECT_TRUE(sheet.can_save()) << "the button trims spaces and tabs only";
}

TEST_F(CommandBarFlows, HighlightSaveActivateAndDelete) {
  ui.bind(*store);
  const std::vector<HighlightRule> stored_rules{{"OK", std::string("#2ED3C4"), std::nullopt, false, true}};
  store->highlight_sets.set({set_of("s1", "Plain", stored_rules), set_of("s2", "Fallback", {}, true)});
  // Setting the list only queues the choice of an active set; it is made when the queue runs.
  clock->run_due();
  EXPECT_EQ(*ui.active_highlight_set_id, "s2") << "the first default set";

  HighlightSetsManager sheet(*store, ui);
  sheet.make_id = [] { return std::string("NEW-SET"); };
  sheet.appear();
  EXPECT_EQ(*sheet.selected_set_id, "s2") << "opens on the active set";
  sheet.select(std::string("s1"));
  ASSERT_EQ(sheet.editable_rules().size(), 1u);

  // "Activate Now" applies the stored rules, not the edits.
  sheet.set_pattern(sheet.editable_rules()[0].id, "EDITED");
  // Forgets the rules applied at the start, so the count of one below belongs to activate_now
  // alone.
  pool.applied.clear();
  sheet.activate_now();
  EXPECT_EQ(*ui.active_highlight_set_id, "s1");
  ASSERT_EQ(pool.applied.size(), 1u);
  EXPECT_EQ(pool.applied[0], stored_rules);
  EXPECT_EQ(toasts.back(), "Applied highlight set \"Plain\"");

  // A new set with a pattern that does not compile is saved as it is and becomes active.
  sheet.add_ops_preset();
  sheet.set_pattern(sheet.editable_rules()[0].id, "(");
  sheet.set_name.set("  Ops  ");
  sheet.save();
  ASSERT_TRUE(toasted("Saved & activated highlight set \"Ops\""));
  EXPECT_EQ(*sheet.selected_set_id, "NEW-SET");
  EXPECT_EQ(*ui.active_highlight_set_id, "NEW-SET");
  const auto params = *transport->calls_of(methods::kHighlightSetsUpsert).back().params;
  EXPECT_EQ(params["rules"][0]["pattern"], "(");
  EXPECT_EQ(params["rules"].size(), 5u);
  // All five rules are handed on, the broken pattern among them; saving does not filter the list.
  EXPECT_EQ(pool.applied.back().size(), 5u);
  EXPECT_FALSE(sheet.is_valid(sheet.editable_rules()[0].id)) << "the reloaded editor shows the bad pattern at once";

  // Deleting the active set hands highlighting to the fallback.
  sheet.delete_selected();
  ASSERT_TRUE(toasted("Deleted highlight set"));
  EXPECT_EQ(*sheet.set_name, "Custom Highlights");
  EXPECT_FALSE(sheet.selected_set_id->has_value());
  // The deletion reaches ui through the store, and the change to the fallback waits in the queue
  // like the first choice did.
  clock->run_due();
  EXPECT_EQ(*ui.active_highlight_set_id, "s2");
  // "s2" has no rules, so an empty list must be applied; skipping the call would leave the deleted
  // set's colours on the terminals.
  EXPECT_EQ(pool.applied.back(), std::vector<HighlightRule>{});

  // A refused save changes nothing.
  refuse_writes = true;
  sheet.save();
  ASSERT_TRUE(pump_until(app, [&] { return !*sheet.is_saving; }));
  EXPECT_TRUE(toasts.back().starts_with("Save highlight set failed: ")) << toasts.back();
  EXPECT_EQ(*ui.active_highlight_set_id, "s2");
}

// The set the user applied is still the active one after a restart; one that is gone meanwhile
// hands over to the default set as always.
TEST_F(CommandBarFlows, TheAppliedHighlightSetStaysActiveAcrossARestart) {
  // Shared by ui and by each later state, it plays the part of the settings that remain on disk
  // between two runs.
  auto defaults = std::make_shared<InMemorySettings>();
  ui.keep_active_highlight_set_in(defaults);
  ui.bind(*store);
  store->highlight_sets.set({set_of("s1", "Plain", {}), set_of("s2", "Fallback", {}, true)});
  clock->run_due();
  EXPECT_EQ(*ui.active_highlight_set_id, "s2");
  HighlightSetsManager sheet(*store, ui);
  sheet.appear();
  sheet.select(std::string("s1"));
  sheet.activate_now();
  EXPECT_EQ(defaults->string(WorkspaceUIState::kActiveHighlightSetKey), "s1");

  // Builds a second state that shares nothing with the first but the settings and the clock. It is
  // synced by a direct call instead of bind(), so no queue run is needed.
  const auto restart = [&] {
    WorkspaceUIState next{clock};
    next.keep_active_highlight_set_in(defaults);
    next.sync_default_highlight_set(*store->highlight_sets);
    return *next.active_highlight_set_id;
  };
  EXPECT_EQ(restart(), "s1");
  // Removes the remembered set. The next start falls back to the default and also overwrites the
  // stored id, so "s1" would not return later on its own.
  store->highlight_sets.set({set_of("s2", "Fallback", {}, true)});
  EXPECT_EQ(restart(), "s2");
  EXPECT_EQ(defaults->string(WorkspaceUIState::kActiveHighlightSetKey), "s2");
}

// The preset's and the built-in set's colours are picked for dark themes; on every built-in theme
// what they colour on the terminal's background reads as body text does (its IP addresses were
// light cyan on cream, its warnings pale yellow on a light theme).
TEST(HighlightContrast, TheDefaultsStayReadableOnEveryBuiltInTheme) {
  auto rules = highlight_sets::ops_preset_rules();
  for (const auto& r : storage::default_highlight_set().rules) rules.push_back(r);
  const double floor = TerminalTheme::kReadableTextContrast;
  for (const auto& theme : theme_catalog::built_in_themes()) {
    for (const auto& rule : rules) {
      // A rule without a text colour has nothing to measure, and one with its own background is
      // not drawn on the theme's background, so the ratio would say nothing about it.
      if (!rule.fg || rule.bg) continue;
      const std::string shown = TerminalTheme::readable_on(*rule.fg, theme.background_hex, floor);
      EXPECT_GE(TerminalTheme::contrast_ratio(shown, theme.background_hex), floor)
          << theme.id << " " << rule.pattern << " " << shown;
      // Guards against adjusting too much: a colour that already reaches the floor must come back
      // as the same string.
      if (TerminalTheme::contrast_ratio(*rule.fg, theme.background_hex) >= floor) {
        EXPECT_EQ(shown, *rule.fg) << "a readable colour is kept as it is";
      }
    }
  }
  // The second row shows the normal form, with "#" and capitals. In the last two rows one of the
  // colours cannot be parsed, so no ratio exists and the text colour comes back as it was given.
  const struct {
    std::string_view fg, bg, shown;
  } cases[] = {
      {"#38BDF8", "#0B0E14", "#38BDF8"},  // readable on dark: as it was
      {"38bdf8", "#0B0E14", "#38BDF8"},   // written the usual way
      {"not a colour", "#FDF6E3", "not a colour"},
      {"#38BDF8", "nope", "#38BDF8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TerminalTheme::readable_on(c.fg, c.bg, floor), c.shown) << c.fg << " on " << c.bg;
  // Pale yellow on cream fails the floor, so it has to change. On a light background only
  // darkening raises the contrast, hence the check that the luminance goes down.
  const std::string on_cream = TerminalTheme::readable_on("#F1FA8C", "#FDF6E3", floor);
  EXPECT_NE(on_cream, "#F1FA8C");
  EXPECT_GE(TerminalTheme::contrast_ratio(on_cream, "#FDF6E3"), floor);
  EXPECT_LT(TerminalTheme::relative_luminance(on_cream), TerminalTheme::relative_luminance("#F1FA8C"));
}

TEST(HighlightSwatch, FallsBackToWhiteWithoutAColour) {
  // White stands in only for a missing colour. A text that is no colour is passed on unchanged, so
  // the swatch does not hide what the user typed.
  EXPECT_EQ(highlight_sets::swatch_colour({"x", std::nullopt, std::nullopt, false, true}), "#FFFFFF");
  EXPECT_EQ(highlight_sets::swatch_colour({"x", std::string("nope"), std::nullopt, false, true}), "nope");
  LanguageStore en;
  EXPECT_EQ(highlight_sets::rule_count_text(0, en), "0 rule(s)");
  EXPECT_EQ(highlight_sets::rule_count_text(1, en), "1 rule(s)");
}

// The seeded commands follow the interface language until the user renames them; a command of the
// user's that happens to share a seeded title, and the user's own groups, are shown as stored.
TEST(QuickCommandsWords, SeededTitlesAndGroupsFollowTheLanguage) {
  LanguageStore zh;
  zh.set_language(UiLanguage::SimplifiedChinese);
  LanguageStore en;
  // Both the seeded id and the seeded title must match for a translation. "Disks" has the id but
  // was renamed, and "mine" has the title but another id, so each is shown as stored.
  const auto seeded = cmd("builtin-qc-disk-usage", "System", "Disk Usage", 10);
  EXPECT_EQ(quick_commands::shown_title(seeded, zh), "磁盘用量");
  EXPECT_EQ(quick_commands::shown_title(seeded, en), "Disk Usage");
  EXPECT_EQ(quick_commands::shown_title(cmd("builtin-qc-disk-usage", "System", "Disks", 10), zh), "Disks");
  EXPECT_EQ(quick_commands::shown_title(cmd("mine", "System", "Disk Usage", 10), zh), "Disk Usage");
  // A group has no id, so its name alone decides: a seeded name is translated and any other, such
  // as "Ops", is left alone.
  EXPECT_EQ(quick_commands::shown_group("Network", zh), "网络");
  EXPECT_EQ(quick_commands::shown_group("Network", en), "Network");
  EXPECT_EQ(quick_commands::shown_group("Ops", zh), "Ops");
}

}  // namespace
}  // namespace quarrin::app
