// The quick switcher's model without a display: what a query lists and in which order, the
// highlight with and without a peer card, one submission per presentation, the overlay's metrics
// and row texts, and the opener over a scripted daemon (the RDP credential prompt).
#include <gtest/gtest.h>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/switcher/switcher_actions.hpp"
#include "quarrin/app/switcher/switcher_model.hpp"
#include "quarrin/app/terminal/delivery_queue.hpp"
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

std::vector<std::string> ids(const std::vector<SwitcherItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.is_local_terminal() ? "local" : i.host->id);
  return out;
}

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
    const auto got = ids(compute_items(hosts, {}, c.query, "bash"));
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

TEST(SwitcherItems, LocalTerminalKeywordsIncludeTheLoginShell) {
  EXPECT_TRUE(matches_local_terminal("loc", "bash"));
  EXPECT_TRUE(matches_local_terminal("she", "bash"));
  EXPECT_TRUE(matches_local_terminal("TCS", "tcsh"));
  EXPECT_FALSE(matches_local_terminal("tcsh", "bash"));
  EXPECT_FALSE(matches_local_terminal("local x", "bash"));
}

TEST(SwitcherItems, SavedDeviceMatchPrefersPeerHostsThenTunnels) {
  HostItem by_config = peer("p1", "one", "123-456-789");
  by_config.hostname = "elsewhere";
  HostItem by_name = host("p2", "two", HostProtocol::Brisle);
  by_name.hostname = "555 666 777";
  HostItem bad_config = peer("p3", "three", "12345");
  HostItem tunnel = host("t", "tunnel");
  tunnel.proxy_type = ProxyType::Brisle;
  tunnel.proxy_addr = "device:123456789";
  const std::vector<HostItem> hosts = {tunnel, bad_config, by_config, by_name};
  EXPECT_EQ(matching_saved_device_host(hosts, "123456789")->id, "p1");
  EXPECT_EQ(matching_saved_device_host(hosts, "555666777")->id, "p2");
  EXPECT_EQ(matching_saved_device_host({tunnel, bad_config}, "123456789")->id, "t");
  EXPECT_FALSE(matching_saved_device_host(hosts, "12345"));
}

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
  a.id = b.id = "f";
  a.name = "first";
  b.name = "second";
  EXPECT_EQ(folder_map({a, b}).at("f"), "first");
}

// ---- selection and submission ----------------------------------------------------------------

class SwitcherStateTest : public ::testing::Test {
 protected:
  std::vector<std::string> rows = {"a", "b", "c"};
  SwitcherState state{{
      .items =
          [this](std::string_view q) {
            std::vector<SwitcherItem> out;
            if (q == "none" || q.starts_with("1")) return out;
            for (const auto& id : rows) out.push_back(SwitcherItem::of(host(id, id)));
            return out;
          },
      // Texts of nine digits name a device; "x" + nine digits names one and lists rows too.
      .classify = [](std::string_view q) -> std::optional<std::string> {
        std::string_view digits = q.starts_with("x") ? q.substr(1) : q;
        if (digits.size() == 9 && digits.find_first_not_of("0123456789") == std::string_view::npos)
          return "device:" + std::string(digits);
        return std::nullopt;
      },
  }};
};

TEST_F(SwitcherStateTest, MovesWrapWithAndWithoutTheCard) {
  state.appear();
  EXPECT_EQ(state.selected_index(), 0);
  EXPECT_EQ(state.classified_signature(), "");
  state.move_selection(-1);
  EXPECT_EQ(state.selected_index(), 2);
  state.move_selection(1);
  EXPECT_EQ(state.selected_index(), 0);

  // A target puts the card first; Down leaves it, Up from it wraps to the last row.
  state.set_query("x123456789");
  EXPECT_EQ(state.classified_signature(), "device:123456789");
  EXPECT_EQ(state.selected_index(), -1);
  EXPECT_TRUE(state.card_selected());
  EXPECT_EQ(state.target_count(), 4);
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
  EXPECT_EQ(state.selected_index(), 0);
  EXPECT_EQ(state.target_count(), 0);
}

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
  EXPECT_FALSE(state.submit_card(false));
  // A new presentation may submit again; the split toggle starts off.
  state.toggle_split_mode();
  EXPECT_TRUE(state.wants_split(false));
  state.appear();
  EXPECT_FALSE(state.did_submit());
  EXPECT_FALSE(state.wants_split(false));
  EXPECT_TRUE(state.wants_split(true));
  auto row = state.submit_row(2, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(state.selected_index(), 2);
  EXPECT_TRUE(std::get<OpenItem>(*row).in_split);
}

TEST_F(SwitcherStateTest, ReturnRunsTheCardOrTheHighlightedRow) {
  state.appear();
  state.set_query("x123456789");
  auto card = state.submit_selected(false);
  ASSERT_TRUE(card);
  EXPECT_EQ(std::get<RunTarget>(*card).signature, "device:123456789");

  state.appear();
  state.move_selection(1);  // a row, though a target exists
  EXPECT_EQ(std::get<OpenItem>(*state.submit_selected(false)).item.host->id, "a");

  state.appear();
  state.set_query("123456789");  // a target and no rows
  EXPECT_TRUE(std::holds_alternative<RunTarget>(*state.submit_selected(false)));

  state.appear();
  state.set_query("none");  // nothing: nothing submitted, still open for another try
  EXPECT_FALSE(state.submit_selected(false));
  EXPECT_FALSE(state.did_submit());
}

TEST_F(SwitcherStateTest, ReturnBeforeTheListCaughtUpUsesTheTypedText) {
  state.appear();
  state.set_query("none");
  rows = {"q"};
  state.set_query("q");
  EXPECT_EQ(std::get<OpenItem>(*state.submit_selected(false)).item.host->id, "q");
}

// ---- metrics and texts ---------------------------------------------------------------------

TEST(SwitcherLayout, PanelMetricsFollowTheWindow) {
  EXPECT_EQ(panel_metrics(1320, 840), (PanelMetrics{620, 620, 56}));
  EXPECT_EQ(panel_metrics(600, 400), (PanelMetrics{568, 320, 28}));
  EXPECT_EQ(panel_metrics(300, 300), (PanelMetrics{320, 240, 21}));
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
  EXPECT_EQ(shown_tags(tagged), (std::vector<std::string>{"#a", "#b", "#c"}));

  LanguageStore l;
  EXPECT_EQ(target_count_text(l, 1), "1 target");
  EXPECT_EQ(target_count_text(l, 0), "0 targets");
  EXPECT_EQ(target_count_text(l, 5000), "5000 targets");
  EXPECT_EQ(empty_text(l, true), "No matching targets");
  EXPECT_EQ(local_terminal_subtitle(l, "bash"), "Local Shell (bash)");
  EXPECT_EQ(live_count_text(l, 0), std::nullopt);
  EXPECT_EQ(live_count_text(l, 2), "2 live");
  EXPECT_EQ(return_hint_label(l, true), "P2P Quick Connect");
  EXPECT_EQ(return_hint_label(l, false), "Open Tab");
  EXPECT_EQ(p2p_action_mode("vnc"), P2pActionMode::Vnc);
  EXPECT_EQ(p2p_action_mode("VNC"), std::nullopt);
  EXPECT_EQ(remote_port(P2pActionMode::Rdp), 3389);
}

// ---- opening over a scripted daemon ---------------------------------------------------------

class SwitcherOpenerTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "switcher-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  SwitcherOpener opener{*store, ui};
};

TEST_F(SwitcherOpenerTest, RdpHostsWithoutAPasswordAskForIt) {
  HostItem rdp = host("r", "desk", HostProtocol::Rdp);
  opener.open(SwitcherItem::of(rdp), true);  // no tab: the new-tab prompt
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-r-end");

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
  EXPECT_TRUE(transport->calls.empty());
}

}  // namespace
}  // namespace quarrin::app::switcher
