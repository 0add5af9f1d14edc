// The quick switcher's model without a display: what a query lists and in which order, the
// highlight with and without a peer card, one submission per presentation, the overlay's metrics
// and row texts; the peer card's hub, bodies, modes, checks, requests and passcode prefill; and the
// opener over a scripted daemon (the RDP credential prompt, the peer operations).
#include <gtest/gtest.h>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/switcher/peer_card.hpp"
#include "quarrin/app/switcher/switcher_actions.hpp"
#include "quarrin/app/switcher/model.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_support.hpp"

namespace quarrin::app::switcher {
namespace {

HostItem host(std::string id, std::string name, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.hostname = "10.0.0.1";
  h.username = "root";
  h.protocol = protocol;
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  return h;
}

HostItem peer(std::string id, std::string name, std::string device_id) {
  HostItem h = host(std::move(id), std::move(name), HostProtocol::Brisle);
  BrisleHostConfig config;
  config.device_id = std::move(device_id);
  h.extra["brisle"] = brisle_config_json(config);
  return h;
}

// Reduces a result list to host ids, keeping order and duplicates, so one comparison checks
// membership, order and that nothing is listed twice. The local terminal is tested for first,
// before `host` is dereferenced, and shows as "local"; a test host must not take that id.
std::vector<std::string> ids(const std::vector<SwitcherItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.is_local_terminal() ? "local" : i.host->id);
  return out;
}

// The declaration order differs from the order by name, and the names mix upper and lower case.
// Sorted without regard to case they run Alpha Desk, bastion, behind-peer, Database, studio,
// web-prod, Zeta Desk; a case-sensitive sort would put Database and Zeta Desk before bastion, and
// the blank query would fail.
std::vector<HostItem> fleet() {
  HostItem web = host("web", "web-prod");
  web.tags = {"lab"};
  HostItem db = host("db", "Database");
  HostItem ssh_b = host("b", "bastion");
  HostItem win = host("win", "Zeta Desk", HostProtocol::Rdp);
  HostItem win_lab = host("winlab", "Alpha Desk", HostProtocol::Rdp);
  win_lab.tags = {"lab"};
  HostItem mac = peer("mac", "studio", " 123456789 ");
  HostItem tunneled = host("tun", "behind-peer");
  // This host keeps the SSH protocol and reaches its address through a peer device, so it has to
  // turn up both under "ssh" and under "p2p".
  tunneled.proxy_type = ProxyType::Brisle;
  tunneled.proxy_addr = "device:987654321";
  return {web, db, ssh_b, win, win_lab, mac, tunneled};
}

TEST(SwitcherItems, QueriesListFuzzyMatchesThenKindMatchesByName) {
  const auto hosts = fleet();
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Two expectations are easy to misread. "windows" and "p2p" list studio (mac) before behind-peer
  // (tun), so matches found through a word are not in plain order by name there. "Zsh " finds the
  // local terminal although the login shell passed below is bash, so zsh is one of its words
  // whatever the shell; case and the trailing blank do not count.
  const std::vector<Case> cases = {
      // Blank: the local terminal, then every host by name.
      {"", {"local", "winlab", "b", "tun", "db", "mac", "web", "win"}},
      {"   ", {"local", "winlab", "b", "tun", "db", "mac", "web", "win"}},
      // Every SSH host carries the protocol word: all are fuzzy matches, by name.
      {"ssh", {"b", "tun", "db", "web"}},
      // "windows" is in no field of the RDP hosts (the peer hosts' shell words hold it): the kind
      // words add both RDP hosts after the fuzzy matches, by name.
      {"windows", {"mac", "tun", "winlab", "win"}},
      // The fuzzy search covers "rdp" as a protocol word; "rdp lab" keeps only the RDP host tagged lab.
      {"rdp lab", {"winlab"}},
      // "p2p" selects the peer host and the host behind a peer tunnel; found once each.
      {"p2p", {"mac", "tun"}},
      // A peer host's configured device id is one of its kind words.
      {"123456789", {"mac"}},
      {"term", {"local"}},
      {"Zsh ", {"local", "mac"}},
      {"local terminal", {"local"}},
      {"terminal foo", {}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    // The login shell is passed in as "bash", so the results do not depend on the shell of whoever
    // runs the tests.
    const auto got = ids(compute_items(hosts, {}, c.query, "bash"));
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

// Part of a word is enough ("loc", "she"), and case is ignored ("TCS" finds tcsh). The login
// shell's name counts just for that shell: "tcsh" matches nothing when the shell is bash. Every
// word typed has to match, so "local x" fails although "local" alone would do.
TEST(SwitcherItems, LocalTerminalKeywordsIncludeTheLoginShell) {
  EXPECT_TRUE(matches_local_terminal("loc", "bash"));
  EXPECT_TRUE(matches_local_terminal("she", "bash"));
  EXPECT_TRUE(matches_local_terminal("TCS", "tcsh"));
  EXPECT_FALSE(matches_local_terminal("tcsh", "bash"));
  EXPECT_FALSE(matches_local_terminal("local x", "bash"));
}

// Ids are compared without separators: "123-456-789" in a config and "555 666 777" in a hostname
// both match their bare digits. The first host's hostname is "elsewhere", so it can be found
// through its config alone; the second has no config, so its hostname has to serve.
TEST(SwitcherItems, SavedDeviceMatchPrefersPeerHostsThenTunnels) {
  HostItem by_config = peer("p1", "one", "123-456-789");
  by_config.hostname = "elsewhere";
  HostItem by_name = host("p2", "two", HostProtocol::Brisle);
  by_name.hostname = "555 666 777";
  HostItem bad_config = peer("p3", "three", "12345");
  HostItem tunnel = host("t", "tunnel");
  tunnel.proxy_type = ProxyType::Brisle;
  tunnel.proxy_addr = "device:123456789";
  // The tunnel stands first on purpose. "123456789" fits both it and p1, and p1 must win by kind,
  // not by position; the tunnel is chosen once no peer host fits. The config "12345" is too short
  // to be a device id and is not found even by the same text.
  const std::vector<HostItem> hosts = {tunnel, bad_config, by_config, by_name};
  EXPECT_EQ(matching_saved_device_host(hosts, "123456789")->id, "p1");
  EXPECT_EQ(matching_saved_device_host(hosts, "555666777")->id, "p2");
  EXPECT_EQ(matching_saved_device_host({tunnel, bad_config}, "123456789")->id, "t");
  EXPECT_FALSE(matching_saved_device_host(hosts, "12345"));
}

// The local count is 2: session 3 carries the local terminal's host id, and 0x80000001 counts by
// its high session id although its host is "whatever". Session 5 is local but disconnected and
// drops out. Of the remote hosts just h1 is connected; h2 is still reconnecting, and neither local
// session adds its host.
TEST(SwitcherItems, SnapshotsAndFolderMaps) {
  using testing::session;
  std::map<std::uint32_t, SessionInfo> sessions;
  sessions[1] = session(1, "u1", "h1");
  sessions[2] = session(2, "u2", "h2", SessionState::Reconnecting);
  sessions[3] = session(3, "u3", std::string(local_terminal::kHostId));
  sessions[0x80000001] = session(0x80000001, "u4", "whatever");
  sessions[5] = session(5, "u5", std::string(local_terminal::kHostId), SessionState::Disconnected);
  const SessionSnapshot snap = session_snapshot(sessions);
  EXPECT_EQ(snap.connected_host_ids, (std::set<std::string>{"h1"}));
  EXPECT_EQ(snap.active_local_count, 2);

  FolderItem a, b;
  // Both folders get the same id, so the map has to settle on one name: the first one given stays
  // and the second does not overwrite it.
  a.id = b.id = "f";
  a.name = "first";
  b.name = "second";
  EXPECT_EQ(folder_map({a, b}).at("f"), "first");
}

// ---- selection and submission ----------------------------------------------------------------

class SwitcherStateTest : public ::testing::Test {
 protected:
  // The rows that `items` lists. Tests change them behind the state's back and then call
  // sources_changed() or set_query(). `rows` and `saved` are declared before `state`, because its
  // callbacks reach them through `this`; in this order they are built before it and destroyed
  // after it.
  std::vector<std::string> rows = {"a", "b", "c"};
  std::vector<HostItem> saved;
  SwitcherState state{{
      .items =
          [this](std::string_view q) {
            std::vector<SwitcherItem> out;
            // The text decides whether there are rows at all: "none" and texts starting with 1
            // list nothing, and any other text lists all `rows` unfiltered. So "123456789" gives a
            // target without rows, "x123456789" a target with rows, "none" neither, and an
            // ordinary text rows without a target.
            if (q == "none" || q.starts_with("1")) return out;
            for (const auto& id : rows) out.push_back(SwitcherItem::of(host(id, id)));
            return out;
          },
      // Texts of nine digits name a device; "x" + nine digits names one and lists rows too.
      .classify = [](std::string_view q) -> std::optional<peer::ClassifiedTarget> {
        // The leading "x" is dropped before the digits are counted, so "x123456789" and
        // "123456789" name the same device, and a submitted request carries the bare digits.
        std::string_view digits = q.starts_with("x") ? q.substr(1) : q;
        if (digits.size() == 9 && digits.find_first_not_of("0123456789") == std::string_view::npos)
          return peer::DeviceIdTarget{std::string(digits), std::string(digits)};
        return std::nullopt;
      },
      .hosts = [this]() -> const std::vector<HostItem>& { return saved; },
      .language = nullptr,
  }};
};

TEST_F(SwitcherStateTest, MovesWrapWithAndWithoutTheCard) {
  state.appear();
  EXPECT_EQ(state.selected_index(), 0);
  EXPECT_EQ(state.classified_signature(), "");
  // Without a card the three rows form a ring: up from 0 gives 2, and down from 2 gives 0.
  state.move_selection(-1);
  EXPECT_EQ(state.selected_index(), 2);
  state.move_selection(1);
  EXPECT_EQ(state.selected_index(), 0);

  // A target puts the card first; Down leaves it, Up from it wraps to the last row.
  state.set_query("x123456789");
  EXPECT_EQ(state.classified_signature(), "device:123456789");
  EXPECT_EQ(state.selected_index(), -1);
  EXPECT_TRUE(state.card_selected());
  // The card counts as a target, so three rows make four. It takes index -1, which leaves the
  // rows' own indexes unchanged.
  EXPECT_EQ(state.target_count(), 4);
  // With the card the ring is -1, 0, 1, 2. Down from the card gives 0, two steps up give -1 and
  // then 2, and one step down from 2 returns to the card.
  state.move_selection(1);
  EXPECT_EQ(state.selected_index(), 0);
  state.move_selection(-1);
  state.move_selection(-1);
  EXPECT_EQ(state.selected_index(), 2);
  state.move_selection(1);
  EXPECT_EQ(state.selected_index(), -1);

  // A target and no rows: the card stays; neither: nothing moves.
  state.set_query("123456789");
  state.move_selection(1);
  EXPECT_EQ(state.selected_index(), -1);
  state.set_query("none");
  state.move_selection(1);
  // With no card and no rows the index still reads 0. It does not prove that a row exists there,
  // so code using it has to look at the list as well.
  EXPECT_EQ(state.selected_index(), 0);
  EXPECT_EQ(state.target_count(), 0);
}

// sources_changed() recomputes for an unchanged text and keeps index 2 while three rows exist;
// with one row left it falls back to 0. A new text resets the index even where the old one would
// still fit: the last step has two rows, and index 1 is in range, yet the result is 0.
TEST_F(SwitcherStateTest, RecomputingKeepsAnInRangeSelectionOnlyForTheSameText) {
  state.appear();
  state.move_selection(2);
  state.sources_changed();
  EXPECT_EQ(state.selected_index(), 2);
  rows = {"a"};
  state.sources_changed();  // out of range now
  EXPECT_EQ(state.selected_index(), 0);
  rows = {"a", "b"};
  state.sources_changed();
  state.move_selection(1);
  state.set_query("b");
  EXPECT_EQ(state.selected_index(), 0);
}

// The first successful submission closes the presentation, and later attempts return nothing by
// whichever way they come. appear() opens the next one, clearing both the submitted flag and the
// split toggle.
TEST_F(SwitcherStateTest, OnePresentationSubmitsOnce) {
  state.appear();
  state.move_selection(1);
  auto first = state.submit_selected(false);
  ASSERT_TRUE(first);
  const auto* open = std::get_if<OpenItem>(&*first);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->item.host->id, "b");
  EXPECT_FALSE(state.submit_selected(true));
  EXPECT_FALSE(state.submit_row(0, false));
  EXPECT_FALSE(state.submit_target(false));
  // A new presentation may submit again; the split toggle starts off.
  state.toggle_split_mode();
  EXPECT_TRUE(state.wants_split(false));
  state.appear();
  EXPECT_FALSE(state.did_submit());
  EXPECT_FALSE(state.wants_split(false));
  // Either source is enough for a split: the toggle alone (checked above with false) or the
  // argument alone (here, with the toggle off again).
  EXPECT_TRUE(state.wants_split(true));
  auto row = state.submit_row(2, true);
  ASSERT_TRUE(row);
  // Submitting a row directly also moves the highlight to it, from 0 to 2 here, so the state
  // agrees with what was opened.
  EXPECT_EQ(state.selected_index(), 2);
  EXPECT_TRUE(std::get<OpenItem>(*row).in_split);
}

TEST_F(SwitcherStateTest, ReturnRunsTheCardOrTheHighlightedRow) {
  state.appear();
  state.set_query("x123456789");
  auto card = state.submit_selected(false);
  ASSERT_TRUE(card);
  EXPECT_EQ(std::get<RunPeer>(*card).request.target, "123456789");

  // appear() keeps the typed text, and the highlight starts on the card again. That is why one
  // step down reaches row 0, "a"; had it started on the first row, the same step would have opened
  // "b".
  state.appear();
  state.move_selection(1);  // a row, though a target exists
  EXPECT_EQ(std::get<OpenItem>(*state.submit_selected(false)).item.host->id, "a");

  state.appear();
  state.set_query("123456789");  // a target and no rows
  EXPECT_TRUE(std::holds_alternative<RunPeer>(*state.submit_selected(false)));

  state.appear();
  state.set_query("none");  // nothing: nothing submitted, still open for another try
  EXPECT_FALSE(state.submit_selected(false));
  EXPECT_FALSE(state.did_submit());
}

TEST_F(SwitcherStateTest, ReturnBeforeTheListCaughtUpUsesTheTypedText) {
  state.appear();
  state.set_query("none");
  // The source changes with no sources_changed() call, so the list worked out for "none" is empty
  // until the new text comes in. Submitting straight after set_query() must go by the text "q" and
  // find its row, not by the earlier empty list.
  rows = {"q"};
  state.set_query("q");
  EXPECT_EQ(std::get<OpenItem>(*state.submit_selected(false)).item.host->id, "q");
}

// ---- the peer card --------------------------------------------------------------------------

peer::BrisleP2pNodeConfig node(std::string id, std::string name) {
  peer::BrisleP2pNodeConfig n;
  n.id = std::move(id);
  n.name = std::move(name);
  // One address does for all nodes, since the labels and menu entries checked below are told apart
  // by id and name.
  n.signal_addr = "10.0.0.5:28416";
  return n;
}

// `configured` defaults to true even with no nodes. The case of a self-hosted hub that is not set
// up therefore has to pass false itself.
peer::BrisleP2pStatus status_of(peer::SorvaneMode mode, std::vector<peer::BrisleP2pNodeConfig> nodes = {},
                                bool configured = true) {
  peer::BrisleP2pStatus s;
  s.configured = configured;
  s.hub_mode = mode;
  s.nodes = std::move(nodes);
  return s;
}

// The hub chip, the readiness and the banner by the global mode and the connection's override.
TEST(PeerCardHub, ReadinessLabelAndBannerFollowTheTable) {
  LanguageStore l;
  using M = peer::SorvaneMode;
  const auto lab = node("lab-1", "Lab");
  struct Case {
    const char* what;
    peer::BrisleP2pStatus status;
    std::optional<std::string> override_id;
    bool ready;
    std::string label;
    std::optional<std::string> banner_symbol;  // none: no banner
  };
  // The label and the readiness are worked out separately. With the global mode on direct only,
  // the label still names the built-in override while the hub is not ready. A node that is no
  // longer listed has no name to show, so its label falls back to the id, "lab-1". In all rows a
  // banner appears exactly when the hub is not ready.
  const std::vector<Case> cases = {
      {"built-in, no override", status_of(M::BuiltIn), std::nullopt, true, "Built-in Sorvane", std::nullopt},
      {"an empty override is none", status_of(M::BuiltIn), std::string(), true, "Built-in Sorvane", std::nullopt},
      {"self-hosted without a node", status_of(M::SelfHosted, {}, false), std::nullopt, false,
       "Self-Hosted Sorvane (Not Configured)", "alert-filled"},
      {"direct only wins over the built-in override", status_of(M::DirectOnly), std::string("ostrel-builtin"), false,
       "Built-in Sorvane", "network-off"},
      {"the direct override", status_of(M::BuiltIn), std::string("direct"), false, "Direct Only", "network-off"},
      {"a custom node", status_of(M::BuiltIn, {lab}), std::string("lab-1"), true, "Self-Hosted: Lab", std::nullopt},
      {"a node removed since it was chosen", status_of(M::BuiltIn), std::string("lab-1"), false, "lab-1",
       "alert-filled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(effective_quick_hub_ready(c.status, c.override_id), c.ready);
    EXPECT_EQ(effective_quick_hub_label(l, c.status, c.override_id), c.label);
    const auto banner = hub_banner(l, c.status, c.override_id);
    // The symbol is wrapped in an optional so that a missing banner compares as a value; a row
    // that expects no banner then fails with a readable message instead of a dereference of
    // nothing.
    EXPECT_EQ(banner ? std::optional(banner->symbol) : std::nullopt, c.banner_symbol);
    if (banner) {
      EXPECT_TRUE(
          banner->message.starts_with(banner->symbol == "network-off" ? "Direct Only mode" : "Self-Hosted Sorvane"));
    }
  }
}

TEST(PeerCardHub, TheMenuMarksTheChoiceAndListsCustomNodes) {
  LanguageStore l;
  using A = HubMenuEntry::Action;
  // The second node has the built-in hub's id. The menu already has an entry of its own for that
  // hub, so the node must not appear again among the custom ones, and its name "Builtin" is absent
  // from the expected list.
  const auto status = status_of(peer::SorvaneMode::BuiltIn, {node("lab-1", "Lab"), node("ostrel-builtin", "Builtin")});
  const auto menu = hub_menu(l, status, std::string("lab-1"));
  std::vector<std::string> shown;
  // Flattens an entry to its text, a mark if checked, and its symbol. The blank before the symbol
  // is added even when the symbol is empty, which is why "Manage Sorvane… " ends in one.
  for (const auto& e : menu)
    shown.push_back(e.action == A::Divider ? "--" : e.text + (e.checked ? " [x]" : "") + " " + e.symbol);
  EXPECT_EQ(shown, (std::vector<std::string>{"Follow Global (Built-in Sorvane) circle", "--",
                                             "Built-in Sorvane (Official) peer", "--", "Self-Hosted: Lab [x] checkmark",
                                             "--", "Direct Only network", "--", "Manage Sorvane… "}));
  EXPECT_EQ(menu[4].hub_id, "lab-1");
  // No custom node: no section for them; no override: "Follow Global" is checked.
  const auto plain = hub_menu(l, status_of(peer::SorvaneMode::BuiltIn), std::nullopt);
  // The full menu has nine entries. Without a custom node its entry and one divider go, leaving
  // seven, and "Direct Only" moves up from index 6 to 4. A checked entry shows "checkmark" in
  // place of its usual symbol, as the first one does here instead of "circle".
  EXPECT_EQ(plain.size(), 7u);
  EXPECT_TRUE(plain[0].checked);
  EXPECT_EQ(plain[0].symbol, "checkmark");
  EXPECT_EQ(plain[4].hub_id, "direct");
}

// The state under test gets the real target classifier but an empty item list, so whatever is
// submitted comes from the card. The language store and `hosts` are declared before `state`, which
// points to them, and the constructor opens a presentation so that a test can start by setting a
// query.
class PeerCardState : public ::testing::Test {
 protected:
  LanguageStore l;
  std::vector<HostItem> hosts;
  SwitcherState state{{
      .items = [](std::string_view) { return std::vector<SwitcherItem>{}; },
      .classify = [](std::string_view t) { return peer::BrisleTargetClassifier().classify(t, false); },
      .hosts = [this]() -> const std::vector<HostItem>& { return hosts; },
      .language = &l,
  }};
  PeerCardState() { state.appear(); }
  // Builds the card as it would be drawn now, from the current query, inputs and hosts; tests
  // change any of these and call it again. The query must name a target, because the result is
  // dereferenced unchecked. The last argument lists the hosts with a live session, so a saved
  // "mac" shows as connected.
  CardBody body() {
    // `d` and `s` point into this local, so it has to stay alive while they are used. At most one
    // of them is set; for a quick code or a direct address both are null, and no saved host is
    // looked up.
    const auto target = state.classified_target();
    const auto* d = std::get_if<peer::DeviceIdTarget>(&*target);
    const auto* s = std::get_if<peer::SshOverDeviceTarget>(&*target);
    const auto saved = d   ? state.saved_device_host(d->compact)
                       : s ? state.saved_device_host(s->device_id)
                           : std::nullopt;
    return card_body(l, *target, state.inputs(), saved, {"mac"});
  }
  static std::vector<FocusField> fields(const CardBody& b) {
    std::vector<FocusField> out;
    for (const auto& f : b.fields) out.push_back(f.focus);
    return out;
  }
  // The keyring reference is what a prefill request carries, so tests of the stored passcode need
  // it on top of what peer() sets.
  HostItem saved_mac() {
    HostItem mac = peer("mac", "studio", "123456789");
    mac.keychain_ref = "ref-mac";
    return mac;
  }
};

TEST_F(PeerCardState, BodiesFollowTheTargetAndTheInputs) {
  using F = FocusField;
  state.set_query("abcd-1234");
  CardBody b = body();
  EXPECT_EQ(b.title, "8-Char Quick Code");
  EXPECT_EQ(b.chip, "ABCD-1234");
  EXPECT_EQ(fields(b), (std::vector<F>{F::QuickPasscode}));
  EXPECT_EQ(b.fields[0].label, "Temporary Access Password (Required, 4-64 chars)");
  EXPECT_TRUE(b.hub_header && b.pills && b.mode_controls);

  // A device without a saved host: the checkbox, and the alias field only while it is on.
  state.set_query("123 456 789");
  b = body();
  EXPECT_EQ(b.save_toggle, "Save to Assets");
  EXPECT_EQ(fields(b), (std::vector<F>{F::QuickPasscode}));
  // Writing to the inputs is enough: the body is built from them on each call, so neither the
  // query nor the presentation has to be touched for the alias field to appear.
  state.inputs().save_to_assets = true;
  b = body();
  ASSERT_EQ(fields(b), (std::vector<F>{F::QuickPasscode, F::SaveHostAlias}));
  EXPECT_EQ(b.fields[1].label, "Asset Alias (default: Brisle 123 456 789)");
  EXPECT_EQ(b.fields[1].width, 210);

  // A saved host with a live session: its header and the pills, no pill lit, no ad-hoc rows.
  hosts = {saved_mac()};
  // The hosts changed after the query was set. The saved host is still found, because the state
  // asks its `hosts` callback at lookup time rather than when the text was typed.
  b = body();
  ASSERT_TRUE(b.saved);
  EXPECT_EQ(b.saved->name, "studio");
  EXPECT_TRUE(b.saved->connected);
  EXPECT_EQ(b.saved->button, "One-Click Connect ↵");
  EXPECT_FALSE(b.save_toggle);
  EXPECT_TRUE(b.fields.empty());
  EXPECT_FALSE(b.mode_controls);
  // With a saved device, a mode alone lights no pill, since the default action is to open the
  // saved host. Once a pill has been chosen, the same call lights it, as the terminal pill shows
  // further down.
  for (const auto& pill : mode_pills(l, state.inputs(), true)) EXPECT_FALSE(pill.lit) << pill.title;
  // A pill opens the ad-hoc rows (no passcode row in Screen Sharing mode) and demotes the button.
  EXPECT_EQ(state.choose_mode(P2pActionMode::Vnc, true, std::string("123456789")), F::VncTarget);
  b = body();
  EXPECT_EQ(b.saved->button, "Connect Saved Asset");
  EXPECT_FALSE(b.saved->button_primary);
  EXPECT_TRUE(b.fields.empty());
  EXPECT_TRUE(b.mode_controls);
  state.choose_mode(P2pActionMode::Pty, true, std::string("123456789"));
  b = body();
  ASSERT_EQ(fields(b), (std::vector<F>{F::QuickPasscode}));
  EXPECT_EQ(b.fields[0].label, "Unattended Access Passcode (pre-filled from the keyring, editable)");
  EXPECT_TRUE(mode_pills(l, state.inputs(), true)[0].lit);

  // SSH through the device: the port always shown; the stored passcode's label replaces its field.
  state.set_query("admin@123456789");
  b = body();
  EXPECT_EQ(b.title, "SSH Tunnel -> admin @ 123 456 789 (:22)");
  EXPECT_EQ(fields(b), (std::vector<F>{F::QuickPasscode, F::SshPassword}));
  // type_passcode() enters the passcode as the person would. The field then has to stay, because
  // the label that replaces it is meant for a passcode taken from the keyring.
  state.inputs().type_passcode(SecretString("typed"));
  EXPECT_EQ(fields(body()), (std::vector<F>{F::QuickPasscode, F::SshPassword})) << "a typed one stays editable";
  // Emptied first because a prefill is written into an empty passcode and is refused over a filled
  // one.
  state.inputs().passcode.clear();
  CredentialSecret stored;
  stored.brisle_passcode = SecretString("from-keyring");
  ASSERT_TRUE(state.apply_prefill({"123456789", "mac", "ref-mac", true}, stored));
  b = body();
  EXPECT_EQ(b.reuse_label, "Reusing passcode from \"studio\"");
  EXPECT_EQ(fields(b), (std::vector<F>{F::SshPassword}));

  // A direct address: no hub header, the shell picker and a narrow passcode field.
  state.set_query("brisle://direct/10.0.0.5");
  b = body();
  EXPECT_FALSE(b.hub_header);
  // No port was typed, so the title shows the default 28418 for a direct address, just as the SSH
  // title above shows :22.
  EXPECT_EQ(b.title, "LAN Direct -> 10.0.0.5:28418");
  EXPECT_TRUE(b.shell_picker);
  EXPECT_EQ(b.fields[0].width, 170);
}

TEST_F(PeerCardState, PillsMoveTheFocusAndANewTargetResetsTheChoices) {
  using F = FocusField;
  using M = P2pActionMode;
  state.set_query("123456789");
  state.move_selection(1);
  EXPECT_EQ(state.choose_mode(M::Pty, false, std::string("123456789")), std::nullopt) << "pty never moves it";
  EXPECT_EQ(state.selected_index(), -1) << "a pill selects the card";
  // The focus goes to the next field that needs input. SSH goes straight to its user name. Screen
  // Sharing and RDP first ask for the passcode; once that is filled they go on to the target and
  // the RDP password, and with both RDP secrets present the focus stays where it is.
  EXPECT_EQ(state.choose_mode(M::Ssh, false, std::string("123456789")), F::SshUser);
  EXPECT_EQ(state.choose_mode(M::Vnc, false, std::string("123456789")), F::QuickPasscode);
  EXPECT_EQ(state.choose_mode(M::Rdp, false, std::string("123456789")), F::QuickPasscode);
  state.inputs().passcode = SecretString("pc");
  EXPECT_EQ(state.choose_mode(M::Vnc, false, std::string("123456789")), F::VncTarget);
  EXPECT_EQ(state.choose_mode(M::Rdp, false, std::string("123456789")), F::RdpPassword);
  // Holds while RDP is the chosen mode, the passcode is filled and the RDP password is empty;
  // filling the password turns it off two steps later.
  EXPECT_TRUE(state.should_advance_from_passcode_to_rdp_password());
  state.inputs().rdp_password = SecretString("pw");
  EXPECT_EQ(state.choose_mode(M::Rdp, false, std::string("123456789")), std::nullopt);
  EXPECT_FALSE(state.should_advance_from_passcode_to_rdp_password());
  // This call also leaves the mode on Screen Sharing, which the next check relies on when it shows
  // that retyping the same device keeps the choices.
  EXPECT_EQ(state.choose_mode(M::Vnc, false, std::nullopt), F::VncTarget) << "a code gives no device id";

  // The same device typed another way keeps the choices; another target resets them.
  state.inputs().ssh_user = "admin";
  state.set_query("123 456 789");
  EXPECT_EQ(state.inputs().mode, M::Vnc);
  EXPECT_EQ(state.inputs().passcode.view(), "pc");
  // A different device drops the passcode and returns the mode to the terminal, so a passcode
  // typed for one device does not go to another. The SSH user belongs to the mode, not to the
  // device, and stays.
  state.set_query("987654321");
  EXPECT_EQ(state.inputs().mode, M::Pty);
  EXPECT_TRUE(state.inputs().passcode.empty());
  EXPECT_EQ(state.inputs().ssh_user, "admin") << "the modes' fields survive";

  // The pills and the controls of each mode.
  std::vector<std::string> titles;
  for (const auto& p : mode_pills(l, state.inputs(), false)) titles.push_back(p.title + (p.lit ? "*" : ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"Terminal*", "SSH :22", "Screen :5900", "RDP :3389"}));
  // The first flag after the mode says whether the target is a device id, the second whether the
  // device is saved. For a quick code, Screen Sharing offers a notice with a way back to the
  // terminal instead of a start button.
  EXPECT_TRUE(mode_controls(l, M::Pty, true, false).shell_picker);
  const ModeControls ssh = mode_controls(l, M::Ssh, true, false);
  ASSERT_EQ(ssh.fields.size(), 3u);
  EXPECT_EQ(ssh.fields[1].placeholder, "127.0.0.1:22");
  EXPECT_EQ(ssh.spacing, 6);
  EXPECT_EQ(mode_controls(l, M::Vnc, false, false).notice_button, "Use Terminal");
  EXPECT_FALSE(mode_controls(l, M::Vnc, false, false).button) << "a code cannot start Screen Sharing";
  EXPECT_EQ(mode_controls(l, M::Vnc, true, true).hint, "Loopback vnc://127.0.0.1 tunnel via saved asset");
  EXPECT_EQ(mode_controls(l, M::Rdp, true, false).button, "Connect Desktop");
  std::vector<std::string> chips;
  for (auto k : kShellPicker) chips.push_back(shell_chip_text(k));
  EXPECT_EQ(chips, (std::vector<std::string>{"Auto", "zsh", "bash", "fish", "pwsh", "cmd", "wsl"}));
}

// A refusal submits nothing and keeps the presentation open; what is accepted is taken whole.
TEST_F(PeerCardState, ChecksComeBeforeAnythingIsSubmitted) {
  state.set_query("ABCD-1234");
  state.inputs().mode = P2pActionMode::Vnc;
  auto r = state.submit_selected(false);
  // A refusal is a result of its own, with a toast and in some cases a field to focus. An empty
  // optional means something else: there was nothing to submit, or this presentation has already
  // submitted.
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<PeerRefused>(*r).toast, "Screen Sharing (-L :5900) requires a 9-digit Device ID.");
  EXPECT_FALSE(state.did_submit());
  state.inputs().mode = P2pActionMode::Pty;
  struct Case {
    const char* passcode;
    bool accepted;
  };
  // The passcode is trimmed and then counted in characters, not bytes: "  abc \n" leaves three,
  // and the three accented letters take six bytes but still count as three, so both are refused. "
  // abcd " leaves four and passes. The accepted case has to stay last, because it ends the
  // presentation for any case after it.
  for (const Case& c :
       {Case{"", false}, Case{"  abc \n", false}, Case{"\xC3\xA9\xC3\xA9\xC3\xA9", false}, Case{" abcd ", true}}) {
    state.inputs().passcode = SecretString(c.passcode);
    r = state.submit_ad_hoc(false, false);
    ASSERT_TRUE(r) << c.passcode;
    if (!c.accepted) {
      const auto& refused = std::get<PeerRefused>(*r);
      EXPECT_EQ(refused.toast, "Enter the host's Temporary Access Password (at least 4 characters).");
      EXPECT_EQ(refused.focus, FocusField::QuickPasscode);
      EXPECT_FALSE(state.did_submit());
      continue;
    }
    const PeerRequest& req = std::get<RunPeer>(*r).request;
    // The dash is for display; the request carries the code without it, and the display name is
    // built from the same bare form.
    EXPECT_EQ(req.target, "ABCD1234");
    EXPECT_FALSE(req.is_device_id);
    EXPECT_EQ(req.passcode->view(), "abcd");
    EXPECT_EQ(req.display_name, "Brisle ABCD1234");
    EXPECT_FALSE(req.save_as_name) << "a one-time code is never saved";
  }
  EXPECT_FALSE(state.submit_ad_hoc(false, false)) << "once per presentation";

  // A device id needs no passcode; Screen Sharing through a device is not built yet.
  state.appear();
  state.set_query("123456789");
  state.inputs().mode = P2pActionMode::Vnc;
  EXPECT_TRUE(std::holds_alternative<PeerRefused>(*state.submit_selected(false)));
  // The refusal above left the presentation open, so a change of mode is enough to submit again
  // without another appear().
  state.inputs().mode = P2pActionMode::Rdp;
  // The account is trimmed and split at the backslash, giving domain "CORP" and user "alice". The
  // target below has no port, so 3389 is filled in, and the blank SSH user becomes "root".
  state.inputs().rdp_user = " CORP\\alice ";
  state.inputs().rdp_target = "10.0.0.9";
  state.inputs().ssh_user = "  ";
  state.inputs().save_to_assets = true;
  state.inputs().save_host_alias = "  lab box ";
  state.inputs().hub_override = "lab-1";
  r = state.submit_selected(true);
  const PeerRequest& req = std::get<RunPeer>(*r).request;
  EXPECT_EQ(req.kind, PeerRequest::Kind::AdHoc);
  EXPECT_EQ(req.mode, P2pActionMode::Rdp);
  EXPECT_TRUE(req.in_split);
  // The passcode typed for the quick code went when the target changed to the device. An empty
  // passcode is left out of the request rather than sent as an empty text.
  EXPECT_FALSE(req.passcode);
  EXPECT_EQ(req.save_as_name, "lab box");
  EXPECT_EQ(req.rdp_domain, "CORP");
  EXPECT_EQ(req.rdp_user, "alice");
  EXPECT_EQ(req.rdp_host, "10.0.0.9");
  EXPECT_EQ(req.rdp_port, 3389);
  EXPECT_EQ(req.ssh_user, "root");
  EXPECT_EQ(req.hub, "lab-1");
}

TEST_F(PeerCardState, ASavedDeviceOpensAsSavedOrThroughTheChosenHub) {
  HostItem mac = saved_mac();
  // The config is read, changed and written back as a whole, so the device id from peer() survives
  // next to the new shell.
  BrisleHostConfig config = brisle_config(mac);
  config.preferred_shell = BrisleShellKind::Fish;
  mac.extra["brisle"] = brisle_config_json(config);
  hosts = {mac};
  state.set_query("123 456 789");
  EXPECT_EQ(std::get<OpenItem>(*state.submit_selected(false)).item.host->id, "mac");

  state.appear();
  state.choose_hub(std::string("lab-1"));
  auto r = state.submit_saved_asset(true);
  const PeerRequest& hub = std::get<RunPeer>(*r).request;
  EXPECT_EQ(hub.kind, PeerRequest::Kind::SavedThroughHub);
  EXPECT_EQ(hub.target, "123456789");
  // The shell comes from the saved host's config: nothing was picked on the card, and the request
  // still says fish.
  EXPECT_EQ(hub.shell, BrisleShellKind::Fish);
  EXPECT_EQ(hub.hub, "lab-1");
  EXPECT_EQ(hub.saved_host->id, "mac");

  // After a pill the device connects ad hoc; the saved-asset button turns that off again.
  state.appear();
  // The hub chosen for the previous step is cleared, so that the pill alone decides how the device
  // is opened here.
  state.clear_hub_override();
  state.choose_mode(P2pActionMode::Ssh, true, std::string("123456789"));
  EXPECT_EQ(std::get<RunPeer>(*state.submit_selected(false)).request.kind, PeerRequest::Kind::AdHoc);
  state.appear();
  EXPECT_EQ(std::get<OpenItem>(*state.submit_saved_asset(false)).item.host->id, "mac");
  EXPECT_FALSE(state.inputs().prefer_ad_hoc_on_saved_device);

  // SSH through a device logs in on the device itself; a direct address carries the shell.
  state.appear();
  state.set_query("admin@123456789:2222");
  state.inputs().ssh_password = SecretString(" pw ");
  // Copied, because the submission's result is a temporary that ends with this statement. A
  // reference is fine above, where the result is kept in `r`.
  const PeerRequest ssh = std::get<RunPeer>(*state.submit_selected(false)).request;
  EXPECT_EQ(ssh.kind, PeerRequest::Kind::SshOverDevice);
  // The host is the device's own loopback address, since the tunnel ends on the device; the user
  // and port 2222 come from the typed text, and the password arrives trimmed.
  EXPECT_EQ(ssh.ssh_host, "127.0.0.1");
  EXPECT_EQ(ssh.ssh_port, 2222);
  EXPECT_EQ(ssh.ssh_user, "admin");
  EXPECT_EQ(ssh.ssh_password->view(), "pw");
  state.appear();
  state.set_query("brisle://10.0.0.5:9000");
  state.inputs().shell = BrisleShellKind::Zsh;
  const PeerRequest direct = std::get<RunPeer>(*state.submit_selected(false)).request;
  EXPECT_EQ(direct.kind, PeerRequest::Kind::Direct);
  EXPECT_EQ(direct.target, "10.0.0.5:9000");
  EXPECT_EQ(direct.shell, BrisleShellKind::Zsh);
}

TEST_F(PeerCardState, ThePrefillFillsOnlyAnEmptyPasscodeForTheSameDevice) {
  CredentialSecret stored;
  stored.brisle_passcode = SecretString(" kept ");
  // The secret also holds a login password, so the check for "kept" shows that the peer passcode
  // is the one used, and that it is trimmed.
  stored.password = SecretString("login");
  hosts = {saved_mac()};

  state.set_query("root@123456789");  // an SSH login through the saved device asks at once
  // Taking the request hands it over once: a second call finds nothing, so one lookup does not
  // start two keyring reads. The keyring read itself is left to the caller, which brings the
  // secret back through apply_prefill().
  auto req = state.take_prefill_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->keychain_ref, "ref-mac");
  EXPECT_FALSE(state.take_prefill_request()) << "taken";
  EXPECT_TRUE(state.apply_prefill(*req, stored));
  EXPECT_EQ(state.inputs().passcode.view(), "kept");

  // Typed while the read ran: left alone. The query moved to another device: nothing written.
  state.set_query("123456789");
  state.choose_mode(P2pActionMode::Pty, true, std::string("123456789"));
  req = state.take_prefill_request();
  ASSERT_TRUE(req);
  // Plays the slow read: the request was taken while the field was empty, and the person typed
  // before the answer came. The answer is then dropped, and apply_prefill() reports it by
  // returning false.
  state.inputs().passcode = SecretString("typed");
  EXPECT_FALSE(state.apply_prefill(*req, stored));
  EXPECT_EQ(state.inputs().passcode.view(), "typed");
  state.inputs().passcode.clear();
  state.choose_mode(P2pActionMode::Ssh, true, std::string("123456789"));
  EXPECT_FALSE(state.take_prefill_request()) << "one read per saved host";
  // The passcode is empty at this point, so the refusal that follows comes from the device alone:
  // the request was made for 123456789, and the card now shows another one.
  state.set_query("987654321");
  EXPECT_FALSE(state.apply_prefill(*req, stored));

  // A host reached through the device never lends its login password.
  HostItem tunnelled = host("tun", "behind", HostProtocol::Ssh);
  tunnelled.proxy_type = ProxyType::Brisle;
  tunnelled.proxy_addr = "device:555666777";
  tunnelled.keychain_ref = "ref-tun";
  hosts = {tunnelled};
  state.set_query("root@555666777");
  req = state.take_prefill_request();
  // The host has a keyring reference, so a request is made for it as well. The difference shows
  // when the secret arrives: it holds a login password and no peer passcode, so nothing is filled
  // in.
  ASSERT_TRUE(req);
  CredentialSecret login_only;
  login_only.password = SecretString("login");
  EXPECT_FALSE(state.apply_prefill(*req, login_only));
  EXPECT_TRUE(state.inputs().passcode.empty());

  // The presentation's end wipes what the card holds.
  state.inputs().passcode = SecretString("p");
  state.inputs().ssh_password = SecretString("s");
  state.inputs().rdp_password = SecretString("r");
  // All three secrets are filled beforehand, so finding them empty afterwards shows that this call
  // wiped each of them.
  state.end_presentation();
  EXPECT_TRUE(state.inputs().passcode.empty() && state.inputs().ssh_password.empty() &&
              state.inputs().rdp_password.empty());
}

// ---- metrics and texts ---------------------------------------------------------------------

TEST(SwitcherLayout, PanelMetricsFollowTheWindow) {
  EXPECT_EQ(panel_metrics(1320, 840), (PanelMetrics{620, 620, 56}));
  // The first number is 32 less than the window's 600 here; a window 300 wide still gets 320, so a
  // lower limit wins over the window's own size. The third number fits 7 percent of the height, 28
  // of 400 and 21 of 300, while 840 would give 58.8 and is held at 56.
  EXPECT_EQ(panel_metrics(600, 400), (PanelMetrics{568, 320, 28}));
  EXPECT_EQ(panel_metrics(300, 300), (PanelMetrics{320, 240, 21}));
  // Below a height of 420 the card scrolls: 419 gives 249, which is 170 less. For 240 the same sum
  // would give 70, but 140 is the least. From 420 on there is no limit, and the result is empty.
  EXPECT_EQ(card_scroll_height(419), 249);
  EXPECT_EQ(card_scroll_height(240), 140);
  EXPECT_EQ(card_scroll_height(420), std::nullopt);
  EXPECT_EQ(result_list_max_height(true), 190);
  EXPECT_EQ(result_list_max_height(false), 340);
}

TEST(SwitcherLayout, RowAndFooterTexts) {
  struct Case {
    HostProtocol protocol;
    std::uint16_t port;
    const char* expected;
  };
  // The port is left out just when it is the usual one for the host's own protocol. The crossed
  // cases show it: 22 is printed for RDP and 3389 for SSH, though each would be hidden for the
  // other.
  for (const Case& c : std::vector<Case>{{HostProtocol::Ssh, 22, "root@10.0.0.1"},
                                         {HostProtocol::Ssh, 2222, "root@10.0.0.1:2222"},
                                         {HostProtocol::Rdp, 3389, "root@10.0.0.1"},
                                         {HostProtocol::Rdp, 22, "root@10.0.0.1:22"},
                                         {HostProtocol::Ssh, 3389, "root@10.0.0.1:3389"}}) {
    HostItem h = host("h", "h", c.protocol);
    h.port = c.port;
    EXPECT_EQ(host_subtitle(h), c.expected);
  }
  HostItem tagged = host("t", "t");
  tagged.tags = {"a", "b", "c", "d", "e"};
  // At most three tags are shown, the first three in the host's order; the rest are dropped
  // without a mark.
  EXPECT_EQ(shown_tags(tagged), (std::vector<std::string>{"#a", "#b", "#c"}));

  LanguageStore l;
  EXPECT_EQ(target_count_text(l, 1), "1 target");
  EXPECT_EQ(target_count_text(l, 0), "0 targets");
  EXPECT_EQ(target_count_text(l, 5000), "5000 targets");
  EXPECT_EQ(empty_text(l, true), "No matching targets");
  EXPECT_EQ(local_terminal_subtitle(l, "bash"), "Local Shell (bash)");
  // No live session gives no text at all rather than "0 live", unlike the target count, which does
  // print a zero.
  EXPECT_EQ(live_count_text(l, 0), std::nullopt);
  EXPECT_EQ(live_count_text(l, 2), "2 live");
  EXPECT_EQ(return_hint_label(l, true), "P2P Quick Connect");
  EXPECT_EQ(return_hint_label(l, false), "Open Tab");
  // Mode names are matched exactly, so a stored name in capitals is not recognised.
  EXPECT_EQ(p2p_action_mode("vnc"), P2pActionMode::Vnc);
  EXPECT_EQ(p2p_action_mode("VNC"), std::nullopt);
  EXPECT_EQ(remote_port(P2pActionMode::Rdp), 3389);
}

// ---- opening over a scripted daemon ---------------------------------------------------------

class SwitcherOpenerTest : public ::testing::Test {
 protected:
  // The members are declared in order of need: the store runs on this runtime and the transport,
  // the workspace state takes the clock, and the opener works on the store and that state. They
  // are destroyed in reverse, so nothing outlives what it was built from.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "switcher-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  // Delayed work of the workspace state runs on this clock, which moves when a test advances it; a
  // delay can then be checked to the millisecond without waiting.
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  SwitcherOpener opener{*store, ui};
};

TEST_F(SwitcherOpenerTest, RdpHostsWithoutAPasswordAskForIt) {
  HostItem rdp = host("r", "desk", HostProtocol::Rdp);
  opener.open(SwitcherItem::of(rdp), true);  // no tab: the new-tab prompt
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-r-end");

  // One tab is now active, so the same call that fell back to a new tab has a pane to split. The
  // prompt records that tab and pane, and the password's answer can go there even if the active
  // tab has changed since.
  const TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);
  opener.open(SwitcherItem::of(rdp), true);
  const auto* split = std::get_if<RdpPasswordPromptTarget::OpenInSplit>(&(*ui.rdp_password_prompt_target)->value);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->tab_id, tab.id);
  EXPECT_EQ(split->pane_id, tab.active_pane_id);
  EXPECT_EQ(split->axis, SplitAxis::Horizontal);
  opener.open(SwitcherItem::of(rdp), false);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-r-end");
  // Asking comes first: none of the three opens sent a request to the daemon.
  EXPECT_TRUE(transport->calls.empty());
}

// A daemon that opens every peer session it is asked for, and the requests the opener builds.
class PeerOpenerTest : public SwitcherOpenerTest {
 protected:
  std::uint32_t next = 40;
  void SetUp() override {
    // Sessions are answered in the Connecting state with a fresh id each time: 40 with "u40", then
    // 41 with "u41". Distinct ids matter to the split test, which counts the sessions in a tab.
    // Methods without a script are refused, so an unexpected call shows up as an error toast.
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "brisle.quick_connect" || r.method == "sessions.open_ephemeral" || r.method == "sessions.open") {
        const std::uint32_t id = next++;
        return testing::ok_answer(
            r, write(testing::session(id, "u" + std::to_string(id), "__ephemeral_x", SessionState::Connecting)));
      }
      if (r.method == "hosts.create") {
        // The created host is the request's own parameters plus an id, so the store gets back what
        // it sent.
        JsonValue h = *r.params;
        h["id"] = "saved-peer";
        return testing::ok_answer(r, h);
      }
      if (r.method == "sorvane.set_mode")
        return testing::ok_answer(r, JsonValue{{"hub_mode", (*r.params)["mode"]}, {"configured", true}});
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
  }
  PeerRequest ad_hoc(std::string target, bool device, P2pActionMode mode = P2pActionMode::Pty) {
    PeerRequest r;
    r.target = std::move(target);
    r.is_device_id = device;
    r.mode = mode;
    return r;
  }
  // run_peer() returns before its requests are sent, so a test has to turn the main loop until the
  // call is recorded. The count covers the whole test, which is why a second quick connect waits
  // for 2. After kPatience the result is false instead of a hang.
  bool called(std::string_view method, std::size_t n = 1) {
    return testing::pump_until(app, [&] { return transport->calls_of(method).size() >= n; });
  }
  // Returns the parameters of the latest call of the method. Wait with called() first: without a
  // recorded call there is no last element to read.
  JsonValue params(std::string_view method) { return *transport->calls_of(method).back().params; }
  std::optional<std::string> shown_toast() { return *ui.toast_presenter().toast_message; }
};

TEST_F(PeerOpenerTest, TerminalsAndTunnelsGoThroughTheStoresQuickConnects) {
  PeerRequest r = ad_hoc("123456789", true);
  r.passcode = SecretString("pc");
  r.hub = " lab-1 ";
  r.shell = BrisleShellKind::Fish;
  opener.run_peer(std::move(r));
  ASSERT_TRUE(called("brisle.quick_connect"));
  JsonValue p = params("brisle.quick_connect");
  EXPECT_EQ(p["device_id"], "123456789");
  EXPECT_EQ(p["passcode"], "pc");
  // The hub was given as " lab-1 " and is trimmed before it is sent.
  EXPECT_EQ(p["hub_node_id"], "lab-1");
  EXPECT_EQ(p["shell"], "fish");
  ASSERT_TRUE(testing::pump_until(app, [&] { return store->tabs->size() == 1; }));

  // A split: an empty right pane first, the code's terminal opened into it.
  store->active_tab_id.set(store->tabs->front().id);
  r = ad_hoc("ABCD1234", false);
  r.passcode = SecretString("abcd");
  r.in_split = true;
  opener.run_peer(std::move(r));
  ASSERT_TRUE(called("brisle.quick_connect", 2));
  // A quick code travels as "code", a device id as "device_id"; `is_device_id` picks between them.
  EXPECT_EQ(params("brisle.quick_connect")["code"], "ABCD1234");
  ASSERT_TRUE(testing::pump_until(app, [&] { return store->tabs->front().root_node.all_session_ids().size() == 2; }));
  EXPECT_EQ(store->tabs->size(), 1u);

  // The SSH tunnel saves the device first when asked; its proxy names the device.
  r = ad_hoc("123456789", true, P2pActionMode::Ssh);
  r.save_as_name = "lab box";
  r.ssh_user = "admin";
  r.ssh_host = "10.0.0.9";
  r.ssh_port = 2222;
  r.ssh_password = SecretString("sshpw");
  r.passcode = SecretString("pc");
  opener.run_peer(std::move(r));
  ASSERT_TRUE(called("sessions.open_ephemeral"));
  // One in the whole test: the two quick connects before had no name to save under and must not
  // have created a host.
  EXPECT_EQ(transport->calls_of("hosts.create").size(), 1u);
  EXPECT_EQ(params("hosts.create")["name"], "lab box");
  EXPECT_EQ(params("hosts.create")["port"], 28418);
  p = params("sessions.open_ephemeral");
  EXPECT_EQ(p["target"]["hostname"], "10.0.0.9");
  EXPECT_EQ(p["target"]["proxy_addr"], "device:123456789");
  EXPECT_FALSE(shown_toast()) << shown_toast().value_or("");
}

TEST_F(PeerOpenerTest, ASavedDeviceThroughAHubUsesItsStoredPasscode) {
  CredentialSecret stored;
  stored.brisle_passcode = SecretString(" stored-pc ");
  // The request below carries no passcode, so the one the daemon receives must have been read from
  // the keyring under the host's reference, and trimmed on the way.
  store->keyring()->save_credential(stored, "ref-mac");
  HostItem mac = peer("mac", "studio", "123456789");
  mac.keychain_ref = "ref-mac";
  PeerRequest r;
  r.kind = PeerRequest::Kind::SavedThroughHub;
  r.target = "123456789";
  r.is_device_id = true;
  r.saved_host = mac;
  r.hub = "direct";
  opener.run_peer(std::move(r));
  ASSERT_TRUE(called("brisle.quick_connect"));
  const JsonValue p = params("brisle.quick_connect");
  EXPECT_EQ(p["passcode"], "stored-pc");
  EXPECT_EQ(p["hub_node_id"], "direct");
}

TEST_F(PeerOpenerTest, DirectAddressesTakeTheLaunchPathAndABadOneCallsNothing) {
  PeerRequest r;
  r.kind = PeerRequest::Kind::Direct;
  r.target = "10.0.0.5:9000";
  r.passcode = SecretString("typed");
  r.shell = BrisleShellKind::Bash;
  opener.run_peer(std::move(r));
  ASSERT_TRUE(called("brisle.quick_connect"));
  const JsonValue p = params("brisle.quick_connect");
  // A direct address uses the same method as codes and device ids; this field is what tells the
  // daemon to treat the target as an address.
  EXPECT_EQ(p["target_kind"], "direct_addr");
  EXPECT_EQ(p["passcode"], "typed");
  EXPECT_EQ(p["shell"], "bash");

  // No link can carry this address: a clear reason, and neither the code path nor anything else.
  const std::size_t before = transport->calls.size();
  r = PeerRequest{};
  r.kind = PeerRequest::Kind::Direct;
  r.target = "10.0.0.5 :9000";
  opener.run_peer(std::move(r));
  ASSERT_TRUE(testing::pump_until(app, [&] { return shown_toast().has_value(); }));
  EXPECT_EQ(*shown_toast(),
            "Brisle LAN direct connect failed: the address \"10.0.0.5 :9000\" holds characters a peer link cannot "
            "carry");
  // The toast was awaited first, so the attempt has finished by the time the calls are counted;
  // counting earlier could miss a request still on its way.
  EXPECT_EQ(transport->calls.size(), before);
  EXPECT_EQ(SwitcherOpener::direct_link("BRISLE://direct/10.0.0.5"), "BRISLE://direct/10.0.0.5")
      << "not prefixed twice";
  // A bare address gets the scheme in front, and the brackets and colons of IPv6 are allowed. A
  // blank or a percent sign makes the function return nothing, and that is what led to the toast
  // above.
  EXPECT_EQ(SwitcherOpener::direct_link("[fe80::1]:28418"), "brisle://[fe80::1]:28418");
  EXPECT_EQ(SwitcherOpener::direct_link("10.0.0.5%zz"), std::nullopt);
}

TEST_F(PeerOpenerTest, FailuresAreToastsWithoutTheSecretAndLeaveNoEmptyPane) {
  const TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);
  PeerRequest r = ad_hoc("ABC", false);  // no code: the store refuses before anything opens
  r.passcode = SecretString("secret-pc");
  r.in_split = true;
  opener.run_peer(std::move(r));
  ASSERT_TRUE(testing::pump_until(app, [&] { return shown_toast().has_value(); }));
  EXPECT_EQ(*shown_toast(),
            "Brisle quick connect failed: Unsafe parameter in Brisle URI: Invalid 8-character Brisle "
            "blind code");
  // The split adds its empty pane before the connection is tried, so a failure has to take it out
  // again. It must be gone by the time the toast shows, because the check follows without further
  // waiting.
  EXPECT_EQ(store->tabs->front().root_node.all_pane_ids().size(), 1u) << "the split's empty pane went again";

  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::AuthFailed, "wrong passcode");
  };
  r = PeerRequest{};
  r.kind = PeerRequest::Kind::SshOverDevice;
  r.target = "123456789";
  r.ssh_user = "root";
  r.ssh_host = "127.0.0.1";
  r.passcode = SecretString("secret-pc");
  opener.run_peer(std::move(r));
  // The first failure has already left a toast, so waiting for just any toast could end at once on
  // the old text; the wait is for the new one's opening words.
  ASSERT_TRUE(testing::pump_until(app, [&] { return shown_toast()->starts_with("SSH P2P tunnel failed: "); }));
  EXPECT_EQ(shown_toast()->find("secret-pc"), std::string::npos);
}

TEST_F(PeerOpenerTest, TheHubButtonsAndTheSavedSecret) {
  opener.switch_to_builtin_hub();
  ASSERT_TRUE(called("sorvane.set_mode"));
  EXPECT_EQ(params("sorvane.set_mode"), (JsonValue{{"mode", "built_in"}}));

  opener.open_hub_settings_later();
  // The delay is 80 milliseconds: at 79 nothing may open, and one more makes it due. Advancing
  // moves the time, and run_due() then runs what has become due.
  clock->advance(std::chrono::milliseconds(79));
  clock->run_due();
  EXPECT_FALSE(*ui.is_brisle_settings_presented);
  clock->advance(std::chrono::milliseconds(1));
  clock->run_due();
  EXPECT_TRUE(*ui.is_brisle_settings_presented);

  CredentialSecret stored;
  stored.brisle_passcode = SecretString("pc");
  store->keyring()->save_credential(stored, "ref-1");
  // The outer optional tells whether the callback has run, the inner one whether a secret was
  // found. A missing reference therefore ends as a set outer value holding nothing, which differs
  // from no answer yet.
  std::optional<std::optional<CredentialSecret>> read, missing;
  opener.read_saved_secret("ref-1", [&](std::optional<CredentialSecret> s) { read = std::move(s); });
  opener.read_saved_secret("ref-none", [&](std::optional<CredentialSecret> s) { missing = std::move(s); });
  // Both answers are awaited before the test ends, because the callbacks write into these locals
  // by reference.
  ASSERT_TRUE(testing::pump_until(app, [&] { return read && missing; }));
  EXPECT_EQ((*read)->brisle_passcode->view(), "pc");
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace quarrin::app::switcher
