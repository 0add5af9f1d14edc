// The tab strip without a window: copy targets of RDP and peer-desktop tabs, the pill's badges,
// kind tests and tooltip, the context menu for each kind of tab, a divider's drag rules over the
// shared cursor stack, and the strip's actions on a store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarrin/app/rdp/input.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/split_divider.hpp"
#include "quarrin/app/application/tab_actions.hpp"
#include "quarrin/app/terminal/clipboard_policy.hpp"
#include "quarrin/app/workspace/tab_strip_model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace tab_strip_model;
using testing::session;

// Builds the saved host that a test passes as the optional HostItem. The name is the same in each,
// so a result that differs between rows comes from the protocol, address, username or extra. With
// no extra given it is an empty JSON object, not null.
HostItem host_of(std::string id, HostProtocol protocol, std::string hostname, std::uint16_t port, std::string username,
                 nlohmann::json extra = nlohmann::json::object()) {
  HostItem h;
  h.id = std::move(id);
  h.name = "saved";
  h.protocol = protocol;
  h.hostname = std::move(hostname);
  h.port = port;
  h.username = std::move(username);
  h.extra = std::move(extra);
  return h;
}

// A session that carries its own reported address, for the cases with no saved host, where that
// address is the one source of a copy target or a kind test.
SessionInfo reported(std::uint32_t id, std::string addr, bool ephemeral = false) {
  SessionInfo s = session(id, "u");
  s.host_addr = std::move(addr);
  s.is_ephemeral = ephemeral;
  return s;
}

// ---- copy targets ----------------------------------------------------------------------------------

TEST(TabCopyTargets, RdpAddresses) {
  // The domain goes to extra["rdp"]["domain"], but an empty one adds no "rdp" object at all. A
  // domain of blanks such as " \t" is still written, so the rows cover both an absent and a blank
  // domain.
  auto rdp = [](std::string user, std::uint16_t port, std::string domain) {
    nlohmann::json extra = nlohmann::json::object();
    if (!domain.empty()) extra["rdp"] = nlohmann::json::object({{"domain", domain}});
    return host_of("h", HostProtocol::Rdp, "win.example", port, std::move(user), extra);
  };
  struct Case {
    std::optional<HostItem> host;
    std::optional<SessionInfo> session;
    std::optional<std::string> want;
  } cases[] = {
      {rdp("ann", 3390, "CORP"), std::nullopt, "rdp://CORP\\ann@win.example:3390"},
      {rdp("ann", 3389, ""), std::nullopt, "rdp://ann@win.example"},
      {rdp("", 3389, "CORP"), std::nullopt, "rdp://win.example"},
      {rdp("  ", 3389, " \t"), std::nullopt, "rdp://win.example"},
      {std::nullopt, reported(1, " rdp://a:1 "), "rdp://a:1"},
      {std::nullopt, reported(1, "RDP://a"), "rdp://RDP://a"},
      {std::nullopt, reported(1, " \n"), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted_rdp_url(c.host, c.session), c.want);
}

TEST(TabCopyTargets, PeerTargets) {
  peer::BrisleTargetClassifier classifier;
  // Nests the given object under the "brisle" key of extra and leaves hostname and port as fields
  // of their own, so a row can show which of the two places the target is taken from.
  auto peer = [](nlohmann::json brisle, std::string hostname, std::uint16_t port) {
    return host_of("p", HostProtocol::Brisle, std::move(hostname), port, "",
                   nlohmann::json::object({{"brisle", brisle}}));
  };
  struct Case {
    std::string name;
    std::optional<HostItem> host;
    std::optional<SessionInfo> session;
    bool can_promote;
    std::optional<std::string> value;
    std::optional<std::string> link;
  } cases[] = {
      {"saved device id",
       peer(nlohmann::json::object({{"target_kind", "device_id"}, {"device_id", "123 456 789"}}), "x", 1), std::nullopt,
       true, "123456789", "quarrin://brisle/123456789"},
      {"hostname as id", peer(nlohmann::json::object({{"target_kind", "device_id"}}), "987654321", 1), std::nullopt,
       true, "987654321", "quarrin://brisle/987654321"},
      {"hostname not an id", peer(nlohmann::json::object({{"target_kind", "device_id"}}), "box", 1), std::nullopt, true,
       std::nullopt, std::nullopt},
      {"one-time code", peer(nlohmann::json::object({{"target_kind", "ephemeral_code"}}), "abcd1234", 1), std::nullopt,
       true, std::nullopt, std::nullopt},
      {"direct without address", peer(nlohmann::json::object({{"target_kind", "direct_addr"}}), "10.0.0.5", 4000),
       std::nullopt, true, "10.0.0.5:4000", "brisle://direct/10.0.0.5:4000"},
      {"reported direct", std::nullopt, reported(1, "BRISLE://direct/Box.lan:99/"), false, "Box.lan:99",
       "brisle://direct/Box.lan:99"},
      {"reported device", std::nullopt, reported(1, "brisle@123456789"), false, "123456789",
       "quarrin://brisle/123456789"},
      {"bare address, promotable", std::nullopt, reported(1, "10.1.2.3"), true, "10.1.2.3:28418",
       "brisle://direct/10.1.2.3:28418"},
      {"bare address, not promotable", std::nullopt, reported(1, "10.1.2.3"), false, std::nullopt, std::nullopt},
      {"empty direct", std::nullopt, reported(1, "brisle://direct// "), true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole result is empty when there is no target, so both fields are read only through the
    // check on got. Wrapping primary_value in an optional lets "no target" compare equal to a
    // row's nullopt instead of to an empty string.
    auto got = resolve_brisle_copy_targets(c.host, c.session, c.can_promote, classifier);
    EXPECT_EQ(got ? std::optional(got->primary_value) : std::nullopt, c.value) << c.name;
    EXPECT_EQ(got ? got->link_value : std::nullopt, c.link) << c.name;
  }
  auto device = resolve_brisle_copy_targets(std::nullopt, reported(1, "brisle://123456789"), false, classifier);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->primary_label, "Device ID (123 456 789)");
}

// ---- the pill ----------------------------------------------------------------------------------------

TEST(TabPillModel, KindTestsBadgesAndMarks) {
  const LanguageStore l;
  // The protocol is SSH unless a case names another, so a session that passes as RDP with the
  // default can do so by its id alone.
  auto id_session = [](std::uint32_t id, HostProtocol p = HostProtocol::Ssh) {
    SessionInfo s = session(id, "u");
    s.protocol = p;
    return s;
  };
  // The id alone marks an RDP session from 0x40000000 up to and including 0x7FFFFFFE. 0x7FFFFFFF
  // lies just outside, so it is RDP only when the session's protocol says so. Moving either end of
  // the range changes these answers.
  EXPECT_TRUE(pill_is_rdp(id_session(0x40000000u), std::nullopt));
  EXPECT_TRUE(pill_is_rdp(id_session(0x7FFFFFFEu), std::nullopt));
  EXPECT_FALSE(pill_is_rdp(id_session(0x7FFFFFFFu), std::nullopt));
  EXPECT_TRUE(pill_is_rdp(id_session(0x7FFFFFFFu, HostProtocol::Rdp), std::nullopt));
  EXPECT_TRUE(pill_is_brisle(reported(1, "BriSLE://x"), std::nullopt));

  // A badge of blanks counts as none, and an ephemeral session without a badge is labelled
  // "Ephemeral". Amber depends on text and host together: "via ReLaY" is amber even on a saved
  // host, in any letter case, while "bastion" is amber on the unsaved session and not on host "h".
  // A host whose id starts with "__ephemeral_" counts as unsaved, so its "Ephemeral" is amber, but
  // the same label on host "saved" is not.
  struct Badge {
    std::optional<std::string> badge;
    bool ephemeral;
    std::optional<std::string> host_id;
    std::optional<std::string> label;
    bool amber;
  } badges[] = {
      {"  ", false, std::nullopt, std::nullopt, false},  {"  ", true, std::nullopt, "Ephemeral", true},
      {"via ReLaY", false, "h", "via ReLaY", true},      {"bastion", true, std::nullopt, "bastion", true},
      {"bastion", false, "h", "bastion", false},         {std::nullopt, true, "__ephemeral_x", "Ephemeral", true},
      {std::nullopt, true, "saved", "Ephemeral", false},
  };
  for (const auto& b : badges) {
    SessionInfo s = session(1, "u");
    s.external_badge = b.badge;
    s.is_ephemeral = b.ephemeral;
    std::optional<HostItem> h;
    if (b.host_id) h = host_of(*b.host_id, HostProtocol::Ssh, "x", 22, "");
    // The colour test takes the label already worked out, not the raw badge, so the label has to
    // come first.
    const auto label = external_badge_label(s, l);
    EXPECT_EQ(label, b.label) << b.badge.value_or("-");
    EXPECT_EQ(is_amber_external_badge(label, s, h), b.amber) << b.badge.value_or("-");
  }
}

// Quarrin's own badge words follow the window's language, their colour what they say; a
// product's or a client's name stays as it is.
TEST(TabPillModel, OwnBadgeWordsAreInTheWindowsLanguage) {
  peer::BrisleTargetClassifier classifier;
  LanguageStore l;
  l.set_language(UiLanguage::SimplifiedChinese);
  const TerminalTab tab = TerminalTab::single("box", std::nullopt, std::nullopt);
  // Each row runs as an ephemeral session with no saved host, so the difference in colour comes
  // from the badge's words alone. Only the word is translated: "Bastion :2222" keeps its port, and
  // it stays amber though the shown text no longer contains the English word.
  const struct {
    const char* badge;
    const char* shown;
    bool amber;
  } cases[] = {
      {"Loopback Bastion", "本机堡垒机", true},
      {"Bastion :2222", "堡垒机 :2222", true},
      {"CLI", "命令行", false},
      {"CLI RDP", "命令行 RDP", false},
      {"Command", "命令", false},
      {"Tailscale", "Tailscale", false},
      {"PuTTY", "PuTTY", false},
  };
  for (const auto& c : cases) {
    SessionInfo s = session(1, "u");
    s.is_ephemeral = true;
    s.external_badge = c.badge;
    // The tab itself names no session; the pill reads the session handed in beside it. The second
    // argument is the number in the key hint, left out here.
    const PillModel m = pill(tab, std::nullopt, false, s, std::nullopt, false, classifier, l);
    EXPECT_EQ(m.external_badge, c.shown) << c.badge;
    EXPECT_EQ(m.amber_badge, c.amber) << c.badge;
    // The tooltip has to carry the translated badge, in square brackets, so that pill and tooltip
    // never disagree on the language.
    EXPECT_NE(m.tooltip.find(std::string("[") + c.shown + "]"), std::string::npos) << m.tooltip;
  }
  // The same store switched back: the language is read at each call, and in English the badge text
  // comes back unchanged.
  l.set_language(UiLanguage::English);
  EXPECT_EQ(badge_in_language("Bastion :2222", l), "Bastion :2222");
}

TEST(TabPillModel, TooltipAndPinnedLook) {
  peer::BrisleTargetClassifier classifier;
  const LanguageStore l;
  TerminalTab tab = TerminalTab::single("box", std::nullopt, std::nullopt);
  // The number 2 gives the "(Alt+2)" part of the tooltip. With no session there is no state to
  // mark, no address in brackets and no pane count.
  auto m = pill(tab, 2, false, std::nullopt, std::nullopt, false, classifier, l);
  EXPECT_EQ(m.tooltip, "box (Alt+2) · Double-click to duplicate · Right-click for menu");
  EXPECT_EQ(m.state, PillState::None);
  EXPECT_FALSE(m.pane_count);

  // A local shell shows its directory; a saved SSH host its address. Titles are kept as text.
  SessionInfo local = session(local_terminal::kSessionIdBase + 1, "l", std::string(local_terminal::kHostId));
  local.host_env = HostEnv::Local;
  // The blanks around the directory are there to be trimmed: the tooltip shows (/srv/app).
  local.cwd = " /srv/app ";
  tab.title = "<b>x</b>";
  tab.is_pinned = true;
  // No number is passed this time, so the key hint is gone and the brackets hold the directory
  // instead. Pinning takes the close button away, and the dot takes its environment from the
  // session, as there is no saved host.
  m = pill(tab, std::nullopt, false, local, std::nullopt, false, classifier, l);
  EXPECT_EQ(m.tooltip, "<b>x</b> (/srv/app) · Double-click to duplicate · Right-click for menu");
  EXPECT_FALSE(m.show_close);
  EXPECT_EQ(m.kind, PillKindMark::EnvDot);
  EXPECT_EQ(m.env, HostEnv::Local);
  HostItem saved = host_of("h1", HostProtocol::Ssh, "db.example", 2222, "ann");
  saved.env = HostEnv::Stg;
  m = pill(tab, std::nullopt, true, session(1, "u"), saved, false, classifier, l);
  EXPECT_NE(m.tooltip.find("(ann@db.example:2222)"), std::string::npos) << m.tooltip;
  EXPECT_EQ(m.env, HostEnv::Stg);
  // An unsaved target's dot names no environment.
  SessionInfo unsaved = session(2, "u2", "__ephemeral_ssh_1");
  // Set on purpose so that there is an environment to ignore: the host id starts with
  // "__ephemeral_", so the dot is still drawn but env stays empty, even though the session says
  // Dev.
  unsaved.host_env = HostEnv::Dev;
  m = pill(tab, std::nullopt, true, unsaved, std::nullopt, false, classifier, l);
  EXPECT_EQ(m.kind, PillKindMark::EnvDot);
  EXPECT_EQ(m.env, std::nullopt);
}

// The default window's bar beside the sidebar (925 px), the drag strip, a toolbar of 545 px whose
// labels give back 64, 52, 33 and 102 px and its tighter spacing 20 more, and pills of 305 px whole
// (an unsaved SSH target's title, its launch badge, its key hint) and 169 compact.
TEST(TabStripFit, LabelsGoFirstThenBadgesAndOnlyTheRestScrolls) {
  // Builds the measured widths for a number of pills. What the tabs area starts with is bar less
  // beside less toolbar: 925 - 24 - 545 = 356 px.
  const auto widths = [](std::size_t pills, int bar = 925) {
    StripWidths w;
    w.bar = bar;
    w.beside = 24;
    w.toolbar = 545;
    w.toolbar_savings = {64, 52, 33, 102, 20};
    // There is one gap of 4 px fewer than there are pills. The test for zero matters because pills
    // is unsigned: 0 - 1 would wrap round, and the row would not come out at its bare 70 px.
    w.row_chrome = 8 + 62 + (pills ? 4 * static_cast<int>(pills - 1) : 0);
    w.pills_full.assign(pills, 305);
    w.pills_compact.assign(pills, 169);
    return w;
  };
  // In fit, the numbers are how many toolbar savings are taken, whether pills are compact, whether
  // the row scrolls, and the width left for the tabs.
  struct Case {
    const char* what;
    StripWidths w;
    StripFit fit;
  };
  // One tab needs 70 + 305 = 375 px against 356, so the first saving of 64 makes 420 and is
  // enough. Two whole pills need 684, more than the 627 that all savings reach, so they turn
  // compact at 412 and one saving is enough again. Three compact pills need 585, met by four
  // savings at 607 but not by three at 505. Four need 758 in the wider bar, where four savings
  // give 742 and five 762. Five need 931, beyond 627, so the row scrolls.
  const std::vector<Case> cases = {
      {"no tab: every label", widths(0), {0, false, false, 356}},
      {"one tab, 19 px short: one label goes", widths(1), {1, false, false, 420}},
      {"one tab in a wide window: every label", widths(1, 1300), {0, false, false, 731}},
      {"two tabs: badges go, with one label", widths(2), {1, true, false, 420}},
      {"three tabs: badges and every label, no scrolling", widths(3), {4, true, false, 607}},
      {"four tabs in a wider window: the toolbar tightens too", widths(4, 1060), {5, true, false, 762}},
      {"five tabs: the rest scrolls", widths(5), {5, true, true, 627}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_strip(c.w), c.fit);
  }
  // What the tabs area is given is the rest of the bar: never below nothing.
  EXPECT_EQ(fit_strip(widths(1, 250)).tabs_area, 0);
}

// ---- a divider -------------------------------------------------------------------------------------

struct RecordingStack final : CursorStack {
  // Depth is pushes less pops, so a cursor left behind shows as 1 at the end of a test. Changes
  // are counted apart, since replacing the shown cursor does not alter the depth.
  int pushes = 0, pops = 0, changes = 0;
  int depth() const { return pushes - pops; }
  void push(int) override { ++pushes; }
  void change(int) override { ++changes; }
  void pop() override { ++pops; }
};

class DividerTest : public ::testing::Test {
 protected:
  // The manager is made afresh for each test and given the recording stack in SetUp, before any
  // divider is built on it, so each push and pop of the test is counted and no real cursor is
  // touched.
  std::shared_ptr<RecordingStack> stack = std::make_shared<RecordingStack>();
  ResizeCursorManager cursors;
  void SetUp() override { cursors.set_stack(stack); }
};

TEST_F(DividerTest, ADragCommitsOnceClampedAndReleasesTheCursor) {
  SplitDividerState d(Uuid::random(), 12, cursors);
  // A ratio is kept within 0.1 and 0.9, so neither side of a split can vanish. NaN compares false
  // with any bound and would slip through a plain clamp, so it falls back to the middle.
  EXPECT_DOUBLE_EQ(d.shown_ratio(0.95), 0.9);
  EXPECT_DOUBLE_EQ(d.shown_ratio(0.05), 0.1);
  EXPECT_DOUBLE_EQ(d.shown_ratio(std::numeric_limits<double>::quiet_NaN()), 0.5);
  d.hover(true, true);
  EXPECT_EQ(stack->depth(), 1);
  // The live ratio is the starting ratio plus translation over length: 0.5 + 10/1000 = 0.51, then
  // 0.7, then 5.5, which is held at 0.9. Each step starts from the 0.5 passed in, not from the
  // last live value, so the moves do not add up.
  for (double t : {10.0, 200.0, 5000.0}) d.drag_changed(t, 1000, 0.5, true);
  EXPECT_DOUBLE_EQ(*d.live_ratio(), 0.9);
  d.hover(false, true);  // left the strip while dragging: the cursor stays
  EXPECT_EQ(stack->depth(), 1);
  // Ending the drag returns the ratio to commit and, as the pointer has already left the strip,
  // lets go of the cursor that the drag was holding.
  EXPECT_DOUBLE_EQ(d.drag_ended(5000, 1000, 0.5, true), 0.9);
  EXPECT_EQ(d.drag_flag_fell(true), std::nullopt);  // nothing twice
  EXPECT_EQ(stack->depth(), 0);

  // A drag with no end event commits when its flag falls; a narrow layout still has 1 point.
  d.drag_changed(-900, 1, 0.5, true);
  // The translation of -900 over a length of 1 lands far below zero and is held at 0.1. The flag's
  // fall commits here because no end event came first; after drag_ended it returned nothing, so a
  // drag commits once whichever way it finishes.
  EXPECT_EQ(d.drag_flag_fell(true), 0.1);
  // A total of 3 is too small for the divider, yet the available length is held at 1 instead of
  // going to zero or below, which also keeps the division by it defined. The second side is held
  // at 1 as well, though half of 1 would be less.
  const auto lengths = d.lengths(3, 0.5);
  EXPECT_DOUBLE_EQ(lengths.available, 1);
  EXPECT_DOUBLE_EQ(lengths.second, 1);
  EXPECT_EQ(stack->depth(), 0);
}

TEST_F(DividerTest, HidingTheTabDropsTheDragAndALaterEndCommitsFromTheModel) {
  SplitDividerState d(Uuid::random(), 12, cursors);
  d.drag_changed(100, 1000, 0.4, true);
  // Hiding drops the live ratio and the drag's hold on the cursor. Otherwise the tab would come
  // back with a half-made drag, and the resize cursor would stay over whatever replaced it.
  d.tab_hidden();
  EXPECT_EQ(d.live_ratio(), std::nullopt);
  d.drag_changed(300, 1000, 0.4, false);  // ignored
  EXPECT_EQ(d.live_ratio(), std::nullopt);
  // No live ratio is left, so the result is worked out from the arguments: 0.4 plus 300/1000 gives
  // 0.7. The move to 300 was ignored just before, so it is not counted twice.
  EXPECT_DOUBLE_EQ(d.drag_ended(300, 1000, 0.4, false), 0.4 + 0.3);
  EXPECT_EQ(stack->depth(), 0);
  d.hover(true, true);
  // A closed split gets no hover(false), so going away has to give back the cursor that the hover
  // pushed.
  d.disappeared();  // its split closed under the pointer
  EXPECT_EQ(stack->depth(), 0);
}

// ---- the menu and the actions over a store ------------------------------------------------------------

class TabStripWithStore : public ::testing::Test {
 protected:
  // The order of these members matters: each is built from ones above it, and C++ destroys them in
  // reverse. The actions go before the store, rdp_views and ui they were given, and the store goes
  // before the runtime it works on.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "strip-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  RdpViewState rdp_views{ui};
  std::unique_ptr<WorkspaceSessionOps> ops = make_store_session_ops(*store);
  LanguageStore language;
  TabActions actions{*store, ui, rdp_views, *ops, language};

  // Puts the session into the store under its id before the tab that points to it is appended. The
  // returned tab is a copy: it keeps its id but does not follow later changes, so tests read
  // titles and flags from store->tabs.
  TerminalTab add(std::string title, std::optional<SessionInfo> s, bool pinned = false) {
    TerminalTab t =
        TerminalTab::single(std::move(title), s ? std::optional(s->session_id) : std::nullopt, std::nullopt);
    t.is_pinned = pinned;
    if (s) store->sessions.modify([&](auto& map) { map[s->session_id] = *s; });
    store->tabs.modify([&](auto& list) { list.push_back(t); });
    return t;
  }
  // The menu flattened to text: a separator is "-", a submenu's title ends in ">" and its entries
  // follow with two spaces in front.
  std::vector<std::string> labels(const TerminalTab& t, const std::optional<SessionInfo>& s,
                                  const std::optional<HostItem>& h) {
    return menu_labels(build_tab_context_menu(*store, ui, language, t, s, h, false).entries);
  }
  // Searches depth first for an exact label and returns nullptr when there is none. The pointer
  // points into the given entries, so the menu must stay alive and must not be reassigned while it
  // is in use.
  const TabMenuEntry* find(const std::vector<TabMenuEntry>& entries, std::string_view label) {
    for (const auto& e : entries) {
      if (e.label == label) return &e;
      if (auto* inner = find(e.children, label)) return inner;
    }
    return nullptr;
  }
};

TEST_F(TabStripWithStore, MenusForEachKindOfTab) {
  using V = std::vector<std::string>;
  // The only tab in the store so far, and without a session: the list has no reconnect, host or
  // move entries, and the copy entry falls back to the tab's title.
  const auto empty = add("empty", std::nullopt);
  EXPECT_EQ(labels(empty, std::nullopt, std::nullopt),
            (V{"Duplicate Tab", "Split Right", "Split Down", "-", "Rename Tab...", "Pin Tab", "Copy Tab Title", "-",
               "Clear Scrollback", "Reset Terminal", "Terminal Themes...", "Broadcast Input...", "-", "Close Tab",
               "Close Other Tabs", "Close Tabs to the Right", "Close Tabs to the Left", "Close All Tabs"}));

  // The local host id and an id above the local base make this a shell. It gets Restart Shell, and
  // its directory turns Copy Tab Title into Copy Working Directory. The strip now holds two tabs,
  // and the Move Tab submenu is listed.
  SessionInfo local = session(local_terminal::kSessionIdBase + 1, "l", std::string(local_terminal::kHostId));
  local.cwd = "/home/ann";
  const auto shell = add("Local", local);
  EXPECT_EQ(labels(shell, local, std::nullopt), (V{"Duplicate Tab",
                                                   "Split Right",
                                                   "Split Down",
                                                   "-",
                                                   "Restart Shell",
                                                   "-",
                                                   "Rename Tab...",
                                                   "Pin Tab",
                                                   "Copy Working Directory",
                                                   "Move Tab>",
                                                   "  Move Left",
                                                   "  Move Right",
                                                   "-",
                                                   "Clear Scrollback",
                                                   "Reset Terminal",
                                                   "Terminal Themes...",
                                                   "Broadcast Input...",
                                                   "-",
                                                   "Close Tab",
                                                   "Close Other Tabs",
                                                   "Close Tabs to the Right",
                                                   "Close Tabs to the Left",
                                                   "Close All Tabs"}));

  // Reconnecting brings both Cancel Connection and Reconnect. AI access that is attached and
  // paused brings Takeover from AI beside Resume AI Access.
  SessionInfo ssh = session(7, "s", "h1", SessionState::Reconnecting);
  ssh.ai_attached = true;
  ssh.ai_paused = true;
  const HostItem saved = host_of("h1", HostProtocol::Ssh, "127.0.0.1", 2222, "ann's");
  const auto remote = add("box", ssh);
  const auto menu = build_tab_context_menu(*store, ui, language, remote, ssh, saved, false);
  const V all = menu_labels(menu.entries);  // one vector: both ends of the range from it
  ASSERT_GE(all.size(), 16u);
  // Skips the first four entries, which are Duplicate Tab, the two splits and a separator, and
  // compares the thirteen after them, as far as the first line inside the Copy submenu.
  EXPECT_EQ(V(all.begin() + 4, all.begin() + 17),
            (V{"Cancel Connection", "Reconnect", "Open SFTP Panel", "Port Forwards...", "Edit Host...",
               "Allow Clipboard Writes from Host", "Takeover from AI", "Resume AI Access", "-", "Rename Tab...",
               "Pin Tab", "Copy>", "  Host / IP (127.0.0.1)"}));
  // Pasted into a shell, the command reads back as itself, its destination never an option.
  const TabMenuEntry* command = find(menu.entries, "SSH Command");
  ASSERT_TRUE(command);
  // The quote in ann's cannot stand inside single quotes, so the quoted part is closed, an escaped
  // quote is added and a new quoted part opened: 'ann'\''s'. The "--" ends ssh's options, so a
  // username that starts with a dash is still read as part of the destination.
  EXPECT_EQ(command->copy_text, "ssh -p 2222 -- 'ann'\\''s'@127.0.0.1");
  // A tab that is reconnecting does not count as disconnected, so no entry offers to close one.
  ASSERT_TRUE(find(menu.entries, "Close Disconnected Tabs (1)") == nullptr);
}

// A host writes the clipboard only once the user allowed it from the tab's menu; a local shell
// may, an unsaved remote session may not.
TEST_F(TabStripWithStore, ClipboardWritesFollowTheHostsSetting) {
  HostItem saved = host_of("h1", HostProtocol::Ssh, "127.0.0.1", 22, "ann");
  saved.name = "box <b>&</b>";
  store->hosts.set({saved});
  // Answers each request with its own parameters, so an update to the host comes back as the host
  // just sent, and the store can take it as saved.
  transport->handler = [](const RpcRequest& r) { return testing::ok_answer(r, *r.params); };
  const SessionInfo ssh = session(7, "s", "h1");
  const auto tab = add("box", ssh);
  // Session 7 belongs to h1, which has no clipboard setting yet, and no setting means no. The
  // local shell's id is allowed though no such session is in the store: the id is enough.
  EXPECT_FALSE(session_may_write_clipboard(*store, 7));
  EXPECT_TRUE(session_may_write_clipboard(*store, local_terminal::kSessionIdBase + 1));
  EXPECT_FALSE(session_may_write_clipboard(*store, 8)) << "no host, no session: nothing may write";

  auto menu = build_tab_context_menu(*store, ui, language, tab, ssh, saved, false);
  const TabMenuEntry* allow = find(menu.entries, "Allow Clipboard Writes from Host");
  ASSERT_TRUE(allow);
  actions.perform(menu, *allow, tab, ssh, saved);
  // The change goes through the transport and is not in force when perform returns, so the test
  // runs the queues until the store has it.
  ASSERT_TRUE(testing::pump_until(app, [&] { return session_may_write_clipboard(*store, 7); }));
  // The permission is kept in the host's extra and sent with hosts.update, so it belongs to the
  // host and not to this one tab.
  EXPECT_EQ((*transport->calls_of("hosts.update").back().params)["extra"]["osc52_clipboard_write"], true);
  EXPECT_EQ(clipboard_write_notice(*store, 7, language), "Clipboard set by box <b>&</b>");

  // The menu chooses between Allow and Block from the host it is given. The old copy lacks the new
  // setting and would still offer Allow, so it is read again from the store.
  saved = store->hosts_by_id().at("h1");
  menu = build_tab_context_menu(*store, ui, language, tab, ssh, saved, false);
  const TabMenuEntry* block = find(menu.entries, "Block Clipboard Writes from Host");
  ASSERT_TRUE(block);
  actions.perform(menu, *block, tab, ssh, saved);
  ASSERT_TRUE(testing::pump_until(app, [&] { return !session_may_write_clipboard(*store, 7); }));
}

TEST_F(TabStripWithStore, CloseOtherTabsKeepsPinnedOnesAndRenameTrims) {
  const auto pinned = add("pinned", std::nullopt, true);
  const auto keep = add("keep", std::nullopt);
  add("other", std::nullopt);
  // Built for the middle tab, with a pinned one before it and an ordinary one after it: closing
  // the others may take only the last.
  auto menu = build_tab_context_menu(*store, ui, language, keep, std::nullopt, std::nullopt, false);
  const TabMenuEntry* close_others = find(menu.entries, "Close Other Tabs");
  ASSERT_TRUE(close_others && close_others->enabled);
  actions.perform(menu, *close_others, keep, std::nullopt, std::nullopt);
  ASSERT_EQ(store->tabs->size(), 2u);
  EXPECT_EQ((*store->tabs)[0].id, pinned.id);
  EXPECT_EQ((*store->tabs)[1].id, keep.id);
  // An entry's enabled flag is settled when the menu is built, so the menu is made again to see
  // the strip as it is now.
  menu = build_tab_context_menu(*store, ui, language, keep, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(find(menu.entries, "Close Other Tabs")->enabled);  // only a pinned one is left

  // Choosing the entry changes no title; it only marks the tab as waiting for a name. rename_save
  // then stores the trimmed text and clears the mark.
  actions.perform(menu, *find(menu.entries, "Rename Tab..."), keep, std::nullopt, std::nullopt);
  ASSERT_TRUE(*actions.tab_pending_rename);
  actions.rename_save(keep, "  build box \n");
  EXPECT_EQ(*actions.tab_pending_rename, std::nullopt);
  EXPECT_EQ((*store->tabs)[1].title, "build box");
  EXPECT_TRUE((*store->tabs)[1].has_custom_title);
  actions.rename_save((*store->tabs)[1], " \n ");  // blank: the default title again
  EXPECT_FALSE((*store->tabs)[1].has_custom_title);

  // The menu's SFTP toggle opens and selects; closing does not select.
  actions.select_tab(pinned.id);
  // The pinned tab was selected just before, so the active tab has to change to "keep" for the
  // check to hold.
  actions.toggle_sftp(keep.id, true);
  EXPECT_TRUE((*store->tabs)[1].sftp_panel.is_visible);
  EXPECT_EQ(*store->active_tab_id, keep.id);
  // Goes back to the pinned tab first: "keep" is already active from the opening toggle, and a
  // close that wrongly selected it would go unnoticed.
  actions.select_tab(pinned.id);
  actions.toggle_sftp(keep.id, true);
  EXPECT_EQ(*store->active_tab_id, pinned.id);
}

// ---- the tab menu of an RDP session ------------------------------------------------------------------

// The store's RDP sessions as the application's manager: its input side records special keys.
class KeyRecordingRdp final : public RdpSessionEngine, public RdpInputTarget {
 public:
  // The session id and the key of each call, in order, so a test can check both which session was
  // reached and that nothing was sent twice.
  std::vector<std::pair<std::uint32_t, RdpSpecialKeyAction>> special_keys;

  void send_special_key(std::uint32_t id, RdpSpecialKeyAction a) override { special_keys.emplace_back(id, a); }
  void send_key_event(std::uint32_t, const RdpKeyEventPayload&) override {}
  void send_mouse_event(std::uint32_t, const RdpMouseEventPayload&) override {}
  void send_unicode_text(std::uint32_t, std::u16string_view) override {}
  void send_resize(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {}
  bool send_clipboard_text(std::uint32_t, const std::string&, bool, double) override { return false; }

  std::shared_ptr<RdpMetricsStore> metrics_store() const override { return metrics_; }
  bool uses_custom_tunnel_opener() const override { return true; }
  std::uint32_t allocate_session_id(std::optional<std::uint32_t> reusing) override { return reusing.value_or(0); }
  // With no co_await or co_return in it this is an ordinary function, so it throws as soon as it
  // is called, not when the result is awaited. The test opens no session.
  boost::asio::awaitable<std::uint32_t> open_session(RdpOpenRequest) override { throw std::runtime_error("no"); }
  // The co_return makes this a coroutine; without it the function would have no awaitable to
  // return.
  boost::asio::awaitable<void> close_session(std::uint32_t, std::optional<Uuid>, bool) override { co_return; }
  boost::asio::awaitable<void> close_all_sessions() override { co_return; }
  void close_all_sessions_now() override {}
  // True for any id, so this engine never reports the reconnecting session as gone; the difference
  // between the two runs comes from the session's state in the store.
  bool has_active_session(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> session_ids_for_host(std::string_view) const override { return {}; }
  void remap_host_id(std::uint32_t, std::string) override {}
  // Hands out a reference to the published list, so prompts_ has to live as long as anyone reads
  // it.
  const std::vector<RdpCertPrompt>& pending_cert_prompts() const override { return prompts_.get(); }
  Subscription observe_cert_prompts(std::function<void(const std::vector<RdpCertPrompt>&)> observer) override {
    return prompts_.observe(std::move(observer));
  }
  std::optional<RdpCertPrompt> current_cert_prompt() const override { return std::nullopt; }
  void respond_to_cert_prompt(std::uint32_t, std::uint64_t, bool, bool) override {}
  void purge_cert_prompts(const std::set<std::uint32_t>&) override {}
  void set_on_state_changed(OnStateChanged) override {}
  void set_on_trust_cert(OnTrustCert) override {}
  void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine)>&) override {}

 private:
  std::shared_ptr<RdpMetricsStore> metrics_ = std::make_shared<RdpMetricsStore>();
  Published<std::vector<RdpCertPrompt>> prompts_;
};

TEST(RdpTabMenu, SendCtrlAltDelReachesAConnectedSessionOnly) {
  // Declared first so that it outlives the store, whose services hold plain pointers to its main
  // and background queues.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "rdp-menu-test"}};
  auto rdp = std::make_shared<KeyRecordingRdp>();
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.keyring = std::make_shared<testing::RecordingSecretStore>();
  services.rdp = rdp;
  auto store = std::make_unique<AppStore>(std::move(services), std::make_shared<testing::ScriptedTransport>(),
                                          std::filesystem::path("/nonexistent/quarrin-data"));
  WorkspaceUIState ui{std::make_shared<ManualDeliveryQueue>()};
  RdpViewState rdp_views{ui};
  auto ops = make_store_session_ops(*store);
  LanguageStore language;
  TabActions actions{*store, ui, rdp_views, *ops, language};
  const HostItem desktop = host_of("w1", HostProtocol::Rdp, "win.example", 3389, "ann");
  store->hosts.set({desktop});

  for (const auto state : {SessionState::Connected, SessionState::Reconnecting}) {
    SCOPED_TRACE(int(state));
    // Clears what the connected run left behind. Otherwise its recorded key and its toast would
    // still be there when the reconnecting run checks that there are none.
    rdp->special_keys.clear();
    ui.toast_presenter().toast_message.set(std::nullopt);
    // The id lies in the RDP range and the protocol says RDP as well. Setting the sessions and
    // tabs below replaces the whole contents, so each run sees exactly one of each.
    SessionInfo s = session(0x40000001, "r", "w1", state);
    s.protocol = HostProtocol::Rdp;
    store->sessions.set({{s.session_id, s}});
    const TerminalTab tab = TerminalTab::single("desk", s.session_id, std::nullopt);
    store->tabs.set({tab});
    const auto menu = build_tab_context_menu(*store, ui, language, tab, s, desktop, false);
    const TabMenuEntry* entry = nullptr;
    for (const auto& e : menu.entries)
      if (e.label == "Send Ctrl+Alt+Del") entry = &e;
    ASSERT_TRUE(entry);
    const bool connected = state == SessionState::Connected;
    // The entry is listed in both states and only its enabled flag differs, so the menu does not
    // change shape while a session reconnects.
    EXPECT_EQ(entry->enabled, connected);
    // Performed even when the entry is disabled: the action has to check the state itself, since a
    // session can drop between opening the menu and the click. Then no key is sent and no toast
    // claims one was.
    actions.perform(menu, *entry, tab, s, desktop);
    if (connected) {
      EXPECT_EQ(
          rdp->special_keys,
          (std::vector<std::pair<std::uint32_t, RdpSpecialKeyAction>>{{0x40000001, RdpSpecialKeyAction::CtrlAltDel}}));
      EXPECT_EQ(ui.toast_presenter().toast_message->value_or(""), "Sent Ctrl+Alt+Del");
    } else {
      EXPECT_TRUE(rdp->special_keys.empty());
      EXPECT_FALSE(ui.toast_presenter().toast_message->has_value());
    }
  }
  // Ends the store while the runtime, the UI state and the engine are still alive. The actions
  // were built over this store and must not be used after this point.
  store.reset();
}

}  // namespace
}  // namespace quarrin::app
