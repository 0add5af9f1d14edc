// The tray popover without a window: what it shows for a store's state (counts, badges, banners,
// the MCP card, the quick-connect list, the footer) and what its clicks do over a scripted store.
#include <gtest/gtest.h>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/tray/model.hpp"
#include "quarrin/app/tray/tray_popover_actions.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/base/json.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::session;
namespace tp = tray_popover;
using protocol::SorvaneKind;
using protocol::SorvaneMode;

// The number gives a host its id, name and address, so expected values can be read off directly.
// The port is the usual one for RDP or SSH, which keeps it out of address lines unless a test
// changes it; other protocols get 22 too.
HostItem host(int n, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = "h" + std::to_string(n);
  h.name = "host " + std::to_string(n);
  h.hostname = "10.0.0." + std::to_string(n);
  h.username = "ops";
  h.protocol = protocol;
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  return h;
}

// Keeps the list's order, which is what the quick-connect tests are about. The pointers refer to
// hosts owned by the caller.
std::vector<std::string> ids(const std::vector<const HostItem*>& list) {
  std::vector<std::string> out;
  for (const auto* h : list) out.push_back(h->id);
  return out;
}

// ---- the model ---------------------------------------------------------------------------------------

TEST(TrayPopoverModel, LiveHostsComeFirstThenTheRestInStoreOrderUpToTwelve) {
  std::vector<HostItem> hosts;
  for (int i = 1; i <= 20; ++i) hosts.push_back(host(i));
  // Session 1 belongs to h15 and session 2 to h3, so ordering by session id and ordering by the
  // host list would give different results.
  std::map<std::uint32_t, SessionInfo> sessions{
      {1, session(1, "u1", "h15", SessionState::Connected)},
      {2, session(2, "u2", "h3", SessionState::Reconnecting)},
      {3, session(3, "u3", "h7", SessionState::Disconnected)},  // not live
  };
  // The live hosts h3 and h15 lead in store order. Ten more fill the list to twelve, taken from h1
  // onwards without repeating h3, which ends at h11. h7 has only a disconnected session and keeps
  // its ordinary place.
  EXPECT_EQ(ids(tp::quick_connect_hosts(hosts, sessions)),
            (std::vector<std::string>{"h3", "h15", "h1", "h2", "h4", "h5", "h6", "h7", "h8", "h9", "h10", "h11"}));

  // One host more than fits: the rows stop at twelve while host_count still reports 13, so the
  // full number can be shown next to the shortened list.
  hosts.resize(13);
  const auto quick = tp::quick_connect(hosts, {}, true);
  EXPECT_EQ(quick.rows.size(), 12u);
  EXPECT_EQ(quick.host_count, 13u);
  EXPECT_EQ(quick.rows.front().host_id, "h1");
  EXPECT_TRUE(quick.scrolls);
  // Four rows fit without scrolling and the fifth starts it. Both sides of the limit are checked.
  hosts.resize(4);
  EXPECT_FALSE(tp::quick_connect(hosts, {}, true).scrolls);
  hosts.resize(5);
  EXPECT_TRUE(tp::quick_connect(hosts, {}, true).scrolls);
  EXPECT_EQ(tp::quick_connect(hosts, {}, true).all_hint, "Ctrl+Shift+K");
  EXPECT_TRUE(tp::quick_connect({}, {}, true).rows.empty());
}

TEST(TrayPopoverModel, MarksCountOnlyRemoteSessionsAndConnectedWins) {
  std::vector<HostItem> hosts{host(1), host(2), host(3)};
  // Local terminals use session ids with the top bit set. The second one also carries the id of a
  // real host, h3, so a mark derived from the host id alone would be caught.
  auto local = session(0x80000001u, "l", std::string(local_terminal::kHostId), SessionState::Connected);
  auto local_named_like_a_host = session(0x80000002u, "l2", "h3", SessionState::Connected);
  std::map<std::uint32_t, SessionInfo> sessions{
      {1, session(1, "a", "h1", SessionState::Connected)},
      {2, session(2, "b", "h1", SessionState::Reconnecting)},
      {3, session(3, "c", "h2", SessionState::Connecting)},
      {local.session_id, local},
      {local_named_like_a_host.session_id, local_named_like_a_host},
  };
  const auto quick = tp::quick_connect(hosts, sessions, true);
  ASSERT_EQ(quick.rows.size(), 3u);
  // Two sessions on one host give one mark, and the connected session wins over the reconnecting
  // one.
  EXPECT_EQ(quick.rows[0].mark, tp::HostMark::Connected);  // one connected and one reconnecting session
  EXPECT_EQ(quick.rows[1].mark, tp::HostMark::Connecting);
  EXPECT_EQ(quick.rows[2].mark, tp::HostMark::Idle);  // a local terminal never marks a host
  // Every connected session counts, local ones included; reconnecting and connecting ones do not.
  EXPECT_EQ(tp::active_session_count(sessions), 3);
}

// The port is shown when it differs from the default of the host's own protocol, so 22 is hidden
// for SSH but shown for RDP. An empty user name still leaves the @ sign in place.
TEST(TrayPopoverModel, AddressLinesAndRowTags) {
  struct Case {
    HostProtocol protocol;
    std::string user;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {HostProtocol::Ssh, "ops", 22, "ops@10.0.0.1"},
      {HostProtocol::Ssh, "ops", 2222, "ops@10.0.0.1:2222"},
      {HostProtocol::Rdp, "admin", 3389, "admin@10.0.0.1"},
      {HostProtocol::Rdp, "admin", 3390, "admin@10.0.0.1:3390"},
      {HostProtocol::Ssh, "", 22, "@10.0.0.1"},
      {HostProtocol::Rdp, "x", 22, "x@10.0.0.1:22"},
  };
  for (const auto& c : cases) {
    HostItem h = host(1, c.protocol);
    h.username = c.user;
    h.port = c.port;
    EXPECT_EQ(tp::address_summary(h), c.want);
  }
  // A Brisle host is addressed by a number, not a network name: the nine digits are split into
  // groups of three, and neither the user name nor the port 22 from the helper appears.
  HostItem peer = host(2, HostProtocol::Brisle);
  peer.hostname = "123456789";
  EXPECT_EQ(tp::address_summary(peer), "ID 123 456 789 \u00B7 Auto Detect");

  HostItem rdp = host(3, HostProtocol::Rdp);
  rdp.mcp_enabled = true;  // never open to agents: no sparkle
  // An SSH host that reaches its target through a Brisle proxy. It gets the p2p tag rather than a
  // protocol tag, and unlike the RDP host it keeps its MCP mark.
  HostItem tunnelled = host(4);
  tunnelled.proxy_type = ProxyType::Brisle;
  tunnelled.mcp_enabled = true;
  tunnelled.env = HostEnv::Prod;
  // The last argument picks the light theme, which is why the production tag is expected in its
  // light variant.
  const auto rows = tp::quick_connect({peer, rdp, tunnelled}, {}, false).rows;
  EXPECT_EQ(rows[0].protocol_tag, "BR");
  EXPECT_EQ(rows[1].protocol_tag, "RDP");
  EXPECT_FALSE(rows[1].mcp_enabled);
  EXPECT_FALSE(rows[2].protocol_tag);
  EXPECT_TRUE(rows[2].p2p_tag);
  EXPECT_TRUE(rows[2].mcp_enabled);
  EXPECT_EQ(rows[2].env.text, "PROD");
  EXPECT_EQ(rows[2].env.background, (ToneColour{{0xDC, 0x26, 0x26, 255}, 1.0}));  // light: the deeper red
}

TEST(TrayPopoverModel, StatusBadgesFollowTheLinkTheHubAndTheUpdater) {
  LanguageStore l;
  const PopoverTheme dark{true};
  const auto ready = tp::core_status(CoreConnectionStatus::connected(), dark, l);
  // Only the ready state glows among the two checked here; the failed one changes both its label
  // and its dot and must not glow.
  EXPECT_EQ(ready.label, "Ready");
  EXPECT_TRUE(ready.glowing);
  EXPECT_EQ(ready.dot, dark.accent());
  const auto error = tp::core_status(CoreConnectionStatus::failed("boom"), dark, l);
  EXPECT_EQ(error.label, "Error");
  EXPECT_FALSE(error.glowing);
  EXPECT_EQ(error.dot, dark.danger());
  // Starting the daemon and connecting to it look the same to the user, one label and one amber
  // dot.
  for (auto s : {CoreConnectionStatus::starting(), CoreConnectionStatus::connecting()}) {
    EXPECT_EQ(tp::core_status(s, dark, l).label, "Starting");
    EXPECT_EQ(tp::core_status(s, dark, l).dot.colour, PopoverTheme::kAmber);
  }
  EXPECT_EQ(tp::core_status(CoreConnectionStatus::disconnected(), dark, l).label, "Offline");
  // A daemon that serves only reads is reached, not ready to work through.
  const auto reads = tp::core_status(CoreConnectionStatus::connected(), dark, l, true);
  EXPECT_EQ(reads.label, "Reads Only");
  EXPECT_EQ(reads.dot.colour, PopoverTheme::kAmber);
  // The reads-only flag changes the label of an established connection. Without a connection it
  // has no effect and the badge still says Offline.
  EXPECT_EQ(tp::core_status(CoreConnectionStatus::disconnected(), dark, l, true).label, "Offline");

  BrisleP2pStatus hub;
  hub.hub_mode = SorvaneMode::BuiltIn;
  EXPECT_EQ(tp::hub_badge(hub, dark, l).text, "Built-in");
  hub.hub_mode = SorvaneMode::SelfHosted;
  // Self-hosted mode is chosen but no node is configured yet, so the badge asks for setup in the
  // warning colours.
  const auto setup = tp::hub_badge(hub, dark, l);
  EXPECT_EQ(setup.text, "Setup");
  EXPECT_EQ(setup.foreground, dark.warning());
  EXPECT_EQ(setup.background, (ToneColour{PopoverTheme::kAmber, 0.18}));
  // The light theme uses a weaker tint of the same badge, 0.14 where the dark one has 0.18.
  EXPECT_EQ(tp::hub_badge(hub, PopoverTheme{false}, l).background.opacity, 0.14);
  protocol::BrisleP2pNodeConfig own;
  own.id = "mine";
  own.hub_kind = SorvaneKind::SelfHosted;
  // With a self-hosted node in effect, the same mode no longer asks for setup and names itself
  // instead.
  hub.effective_node = own;
  EXPECT_EQ(tp::hub_badge(hub, dark, l).text, "Self-Hosted");
  // The node is deliberately left in place: direct-only mode takes precedence over it, both for
  // the badge and for cross-network readiness.
  hub.hub_mode = SorvaneMode::DirectOnly;
  EXPECT_EQ(tp::hub_badge(hub, dark, l).text, "Direct");
  EXPECT_FALSE(tp::is_ready_for_cross_network(hub));

  using K = UpdateState::Kind;
  const UpdateAvailableInfo info{"1.4.0"};
  // The badge is an optional, dereferenced here because these three states must have one. The
  // states in the loop below have nothing to announce and must return none.
  EXPECT_EQ(tp::update_badge({K::Available, info}, dark, l)->text, "v1.4.0");
  EXPECT_EQ(tp::update_badge({K::Downloading, info}, dark, l)->text, "Updating");
  EXPECT_EQ(tp::update_badge({K::ReadyToInstall, info}, dark, l)->text, "Ready");
  for (K k : {K::Idle, K::Checking, K::UpToDate, K::ComingSoon, K::IncompatibleSystem, K::Error})
    EXPECT_FALSE(tp::update_badge({k}, dark, l)) << static_cast<int>(k);
}

TEST(TrayPopoverModel, UpdateBannerWordingAndDownloadShare) {
  LanguageStore l;
  const PopoverTheme dark{true}, light{false};
  // The share is rounded to a whole percent and held at 100 when more bytes arrive than were
  // announced. A total of zero or none gives no share at all, which also avoids a division by
  // zero.
  EXPECT_EQ(tp::download_percent(512, 1024), 50);
  EXPECT_EQ(tp::download_percent(2, 3), 67);
  EXPECT_EQ(tp::download_percent(1, 200), 1);  // 0.5 % rounds away from zero
  EXPECT_EQ(tp::download_percent(5000, 1024), 100);
  EXPECT_EQ(tp::download_percent(5, 0), std::nullopt);
  EXPECT_EQ(tp::download_percent(5, std::nullopt), std::nullopt);

  using K = UpdateState::Kind;
  const UpdateAvailableInfo info{"1.4.0"};
  struct Case {
    UpdateState state;
    std::string title, button, symbol;
  };
  // The downloading state appears twice. With 512 of 1024 bytes the title carries 50%; with a
  // total of 0 no share is known and the title ends in an ellipsis instead.
  const Case cases[] = {
      {{K::Available, info}, "Update Available: v1.4.0", "Update", "download-filled"},
      {{K::Downloading, info, 512, 1024}, "Downloading v1.4.0 (50%)", "Details", "download-filled"},
      {{K::Downloading, info, 512, 0}, "Downloading v1.4.0\u2026", "Details", "download-filled"},
      {{K::Verifying, info}, "Verifying v1.4.0\u2026", "View", "shield-check-filled"},
      {{K::ReadyToInstall, info}, "v1.4.0 Ready to Install", "Install", "reload-circle-filled"},
      {{K::Installing, info}, "Installing Update\u2026", "View", "reload-circle-filled"},
  };
  for (const auto& c : cases) {
    const auto b = tp::update_banner(c.state, dark, l);
    // Stops the test on a missing banner, since the lines after it dereference the optional.
    ASSERT_TRUE(b) << c.title;
    EXPECT_EQ(b->title, c.title);
    EXPECT_EQ(b->button, c.button);
    EXPECT_EQ(b->symbol, c.symbol);
    // In the dark theme the button takes a brighter fill once the update is ready to install. The
    // light theme keeps one fill for every state in the table.
    EXPECT_EQ(b->button_fill.colour,
              *RgbaComponents::from_hex(c.state.kind == K::ReadyToInstall ? "#26B8AB" : "#178E83"));
    EXPECT_EQ(tp::update_banner(c.state, light, l)->button_fill.colour, *RgbaComponents::from_hex("#0C7A72"));
  }
  EXPECT_FALSE(tp::update_banner({K::Idle}, dark, l));
  EXPECT_FALSE(tp::update_banner({K::Error, info}, dark, l));  // an error carries no update
  l.language.set(UiLanguage::SimplifiedChinese);
  // Reuses the 50% download from the table to check that the version and the share are carried
  // into the translated sentence.
  EXPECT_EQ(tp::update_banner(cases[1].state, dark, l)->title, "正在下载 v1.4.0（50%）");
}

TEST(TrayPopoverModel, ApprovalAndOfflineBanners) {
  LanguageStore l;
  const PopoverTheme dark{true};
  // No pending approvals means no banner, rather than a banner that reads zero. One and two check
  // the singular and plural titles.
  EXPECT_FALSE(tp::approval_banner(0, l));
  EXPECT_EQ(tp::approval_banner(1, l)->title, "1 Pending MCP Approval");
  EXPECT_EQ(tp::approval_banner(2, l)->title, "2 Pending MCP Approvals");
  EXPECT_EQ(tp::approval_banner(2, l)->button, "Review");
  // The reconnecting flag is true here and still brings up no banner: while the link is starting,
  // connecting or connected, there is nothing to offer a reconnect for.
  for (auto s :
       {CoreConnectionStatus::starting(), CoreConnectionStatus::connecting(), CoreConnectionStatus::connected()})
    EXPECT_FALSE(tp::offline_banner(s, true, dark, l));
  // Once the link is down, the same flag decides whether the banner is shown as busy, for a failed
  // connection just as for a plain disconnect.
  EXPECT_FALSE(tp::offline_banner(CoreConnectionStatus::disconnected(), false, dark, l)->busy);
  EXPECT_TRUE(tp::offline_banner(CoreConnectionStatus::failed("x"), true, dark, l)->busy);
  EXPECT_EQ(tp::offline_banner(CoreConnectionStatus::disconnected(), false, dark, l)->title, "quarrin-core offline");
}

TEST(TrayPopoverModel, McpCardEndpointClientsAndOptIn) {
  LanguageStore l;
  const auto connected = CoreConnectionStatus::connected();
  // Before the first status: the default endpoint, stopped, switched off.
  auto card = tp::mcp_card(std::nullopt, {}, connected, false, l);
  EXPECT_EQ(card.endpoint, "127.0.0.1:18790");
  EXPECT_EQ(card.status_label, "Stopped");
  EXPECT_FALSE(card.switch_on);
  EXPECT_EQ(card.opt_in_summary, "Opt-in only \u00B7 Per-SSH host guard");
  EXPECT_FALSE(card.any_opted_in);

  // The port differs from the default endpoint, so the card can be seen to take its address from
  // the status and not from the fallback.
  McpServerStatus status{
      .enabled = true, .bind_addr = "127.0.0.1", .port = 40123, .running = true, .active_clients = 1};
  EXPECT_EQ(tp::mcp_card(status, {}, connected, false, l).endpoint, "127.0.0.1:40123 \u00B7 1 client");
  status.active_clients = 3;
  EXPECT_EQ(tp::mcp_card(status, {}, connected, false, l).endpoint, "127.0.0.1:40123 \u00B7 3 clients");
  status.running = false;  // enabled but not running: switched on, shown stopped, no clients
  card = tp::mcp_card(status, {}, connected, false, l);
  EXPECT_EQ(card.endpoint, "127.0.0.1:40123");
  EXPECT_TRUE(card.switch_on);
  EXPECT_EQ(card.status_label, "Stopped");
  // Its port held by another program: the reason in place of the address it does not listen on.
  status.http_error = "Address already in use (127.0.0.1:40123)";
  EXPECT_EQ(tp::mcp_card(status, {}, connected, false, l).endpoint, "Address already in use (127.0.0.1:40123)");
  // The error is cleared again so that the cases below see a plain stopped server.
  status.http_error.reset();

  std::vector<HostItem> hosts;
  // Four SSH hosts and one Brisle host. The Brisle host is the fifth and is opted in together with
  // the first, which gives 2 of 5: it counts in both numbers although the text speaks of SSH
  // hosts.
  for (int i = 1; i <= 5; ++i) hosts.push_back(host(i, i == 5 ? HostProtocol::Brisle : HostProtocol::Ssh));
  hosts[0].mcp_enabled = hosts[4].mcp_enabled = true;
  HostItem rdp = host(9, HostProtocol::Rdp);
  rdp.mcp_enabled = true;  // counted in neither number
  hosts.push_back(rdp);
  card = tp::mcp_card(status, hosts, connected, false, l);
  EXPECT_EQ(card.opt_in_summary, "2 of 5 SSH hosts opted-in");
  EXPECT_TRUE(card.any_opted_in);
  // With an RDP host alone there is no host left to count, so the summary falls back to the
  // general sentence instead of reading 0 of 0.
  EXPECT_EQ(tp::mcp_card(status, {rdp}, connected, false, l).opt_in_summary, "Opt-in only \u00B7 Per-SSH host guard");

  // The switch: off while not connected or while a request runs.
  EXPECT_TRUE(tp::mcp_card(status, hosts, connected, false, l).switch_enabled);
  // The fourth argument says that a toggle request is running. Either that or a link that is not
  // connected disables the switch; the case above has neither.
  EXPECT_FALSE(tp::mcp_card(status, hosts, connected, true, l).switch_enabled);
  EXPECT_FALSE(tp::mcp_card(status, hosts, CoreConnectionStatus::starting(), false, l).switch_enabled);
}

TEST(TrayPopoverModel, FooterRowsHintsBadgesAndColours) {
  LanguageStore l;
  const PopoverTheme dark{true};
  BrisleP2pStatus hub;
  // The lowest footer: a count of zero, a default hub status and no update. The badges expected
  // below follow from these defaults.
  auto rows = tp::footer_rows(0, hub, {}, dark, l);
  ASSERT_EQ(rows.size(), 10u);
  std::vector<std::string> hints;
  // A missing hint is turned into a dash so that the list keeps one entry per row and a shifted
  // shortcut shows up as a mismatch. The order of the rows is part of what is checked, because
  // later lines address them by index.
  for (const auto& r : rows) hints.push_back(r.hint.value_or("-"));
  // The key table's Linux keys; a command without a key shows none.
  EXPECT_EQ(hints, (std::vector<std::string>{"-", "Ctrl+Shift+K", "Ctrl+Shift+F", "Ctrl+Shift+L", "-", "-",
                                             "Ctrl+Shift+,", "-", "Ctrl+Shift+M", "Ctrl+Shift+Q"}));
  EXPECT_FALSE(rows[2].badge);
  EXPECT_EQ(rows[4].badge->text, "Built-in");
  EXPECT_FALSE(rows[7].badge);
  EXPECT_TRUE(rows[9].destructive);
  EXPECT_EQ(rows[9].title, "Quit Quarrin");
  // The count lands on row 2 and the new version on row 7. Neither row had a badge before, so zero
  // and an idle updater are shown as nothing.
  rows = tp::footer_rows(3, hub, {UpdateState::Kind::Available, UpdateAvailableInfo{"2.0.0"}}, dark, l);
  EXPECT_EQ(rows[2].badge->text, "3");
  EXPECT_EQ(rows[7].badge->text, "v2.0.0");

  // Quit stays in the danger colour and takes the danger tint when hovered, never the accent.
  const auto quit_hovered = tp::footer_row_colours(true, true, dark);
  EXPECT_EQ(quit_hovered.title, dark.danger());
  EXPECT_EQ(quit_hovered.fill, dark.danger_tint());
  EXPECT_EQ(tp::footer_row_colours(true, false, dark).title, dark.danger());
  EXPECT_EQ(tp::footer_row_colours(false, true, dark).fill, dark.accent_tint());
  // An ordinary row that is not hovered has a fully transparent fill and lets the popover's
  // background through.
  EXPECT_EQ(tp::footer_row_colours(false, false, dark).fill.opacity, 0);

  l.language.set(UiLanguage::SimplifiedChinese);
  rows = tp::footer_rows(0, hub, {}, dark, l);
  EXPECT_EQ(rows[6].title, "设置与语言\u2026");
  EXPECT_EQ(rows[6].hint, "Ctrl+Shift+,");  // hints read the same in both languages
}

TEST(TrayPopoverModel, TheWholeModelAndTheTheme) {
  LanguageStore l;
  std::vector<HostItem> hosts{host(1)};
  std::map<std::uint32_t, SessionInfo> sessions{{1, session(1, "a", "h1")}};
  // Inputs takes the sessions and hosts by pointer, so both locals must stay alive for as long as
  // the model is built from it.
  tp::Inputs in;
  in.sessions = &sessions;
  in.hosts = &hosts;
  in.connection = CoreConnectionStatus::connected();
  in.pending_approvals = 1;
  // One connected session and one pending approval: the sessions value is accented and the
  // approval banner is present, while a working link and an idle updater leave the other two
  // banners out.
  auto m = tp::build(in, l);
  EXPECT_EQ(m.version, "v0.8.2");  // the daemon version this build expects
  EXPECT_EQ(m.sessions_value, "1");
  EXPECT_TRUE(m.sessions_accented);
  EXPECT_EQ(m.tunnels_value, "0");  // never "0 live"
  EXPECT_FALSE(m.tunnels_accented);
  EXPECT_EQ(m.new_terminal_hint, "Ctrl+Shift+T");
  EXPECT_TRUE(m.approval_banner);
  EXPECT_FALSE(m.offline_banner);
  EXPECT_FALSE(m.update_banner);
  // Changes a single input and builds again, so the tunnel value and its accent can be traced to
  // the number of active forwards.
  in.active_forwards = 1;
  m = tp::build(in, l);
  EXPECT_EQ(m.tunnels_value, "1 live");
  EXPECT_TRUE(m.tunnels_accented);

  const PopoverTheme dark{true}, light{false};
  EXPECT_EQ(dark.background().colour, *RgbaComponents::from_hex("#0D1E27"));
  EXPECT_EQ(light.background().colour, *RgbaComponents::from_hex("#ECF3F1"));
  EXPECT_EQ(dark.card_border(), (ToneColour{{255, 255, 255, 255}, 0.08}));
  EXPECT_EQ(light.accent_tint(), (ToneColour{*RgbaComponents::from_hex("#26B8AB"), 0.14}));
  // The theme travels with the model: switching the flag alone must yield a model whose theme
  // equals the light one.
  in.is_dark = false;
  EXPECT_EQ(tp::build(in, l).theme, light);
}

// ---- the actions -------------------------------------------------------------------------------------

struct FakeOps final : WorkspaceSessionOps {
  // Counts attempts and not successes: the counter goes up before the failure is thrown, so a
  // failed open is counted too.
  int local_opens = 0;
  bool fail = false;
  SessionInfo open_local_session(bool, std::optional<std::string>, std::optional<Uuid>, std::uint16_t cols,
                                 std::uint16_t rows) override {
    ++local_opens;
    // The popover has no terminal view to measure, so it must ask for a fixed starting size of 120
    // columns by 36 rows.
    EXPECT_EQ(cols, 120);
    EXPECT_EQ(rows, 36);
    if (fail) throw LocalPtyError::invalid_shell("/nonexistent/shell");
    return SessionInfo{};
  }
  void select_tab(Uuid) override {}
  // The remaining operations have empty bodies. The awaitable ones still need a co_return, which
  // makes them coroutines that finish at once when awaited.
  boost::asio::awaitable<void> close_pane(Uuid, Uuid) override { co_return; }
  boost::asio::awaitable<std::optional<Uuid>> split_pane(Uuid, std::optional<Uuid>, SplitAxis,
                                                         std::optional<std::string>, std::uint16_t,
                                                         std::uint16_t) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<SessionInfo> duplicate_tab(Uuid, std::uint16_t, std::uint16_t) override {
    co_return SessionInfo{};
  }
  boost::asio::awaitable<void> probe_all_sessions() override { co_return; }
};

// Replaces the updater with a counter. The tests set its state directly, and a check started from
// the tray must be marked as initiated by the user.
struct RecordingUpdates final : UpdateController {
  int checks = 0;
  void check_for_updates(bool user_initiated) override {
    EXPECT_TRUE(user_initiated);
    ++checks;
  }
};

// Puts a real popover over a scripted transport, so its clicks run through the store while the
// answers are chosen by the test. The popover takes references to the store, the UI state, the
// operations and the updater, and must therefore be declared after them, which also destroys it
// first.
class TrayPopoverActions : public ::testing::Test {
 protected:
  // The runtime has worker threads of its own, so replies arrive later. The tests wait for them
  // with pump_until instead of checking straight after a click.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "tray-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  // One hand-moved clock serves both the UI state and the popover, so their delays advance
  // together and no test waits for real time.
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  FakeOps ops;
  RecordingUpdates updates;
  TrayPopover popover{*store, ui, ops, updates, clock};
  int dismissals = 0, activations = 0, quits = 0;

  // The window layer's three callbacks become counters, which lets the tests check how often each
  // was called.
  void SetUp() override {
    popover.dismiss = [this] { ++dismissals; };
    popover.activate_application = [this] { ++activations; };
    popover.quit = [this] { ++quits; };
  }
  // An absent toast reads as an empty string, so a check for a prefix fails normally instead of
  // dereferencing an empty optional.
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
  // The one flag sets both enabled and running, so the answer is a server that is fully on or
  // fully off. The other fields stay constant.
  static JsonValue status_json(bool enabled) {
    const std::string on = enabled ? "true" : "false";
    return json::parse_strict(R"({"enabled":)" + on + R"(,"bind_addr":"127.0.0.1","port":40123,"http_url":"",)" +
                              R"("uds_path":"","running":)" + on + R"(,"active_clients":0})");
  }
};

TEST_F(TrayPopoverActions, AppearingRefreshesTheMcpStatusOnlyWhileConnectedAndTheCountNeverGoesNegative) {
  transport->handler = [](const RpcRequest& r) { return testing::ok_answer(r, status_json(true)); };
  store->connection_status.set(CoreConnectionStatus::disconnected());
  // The appearance is counted while disconnected, but no status request may go out. The list of
  // called methods further down would contain a third entry if one had.
  popover.did_appear();
  EXPECT_EQ(ui.main_window_presenter().popover_appear_count(), 1);
  popover.did_disappear();
  EXPECT_EQ(ui.main_window_presenter().popover_appear_count(), 0);
  // A second disappearance without a matching appearance must leave the count at zero; below zero,
  // the next appearance would not be counted as open.
  popover.did_disappear();  // already zero
  EXPECT_EQ(ui.main_window_presenter().popover_appear_count(), 0);

  store->connection_status.set(CoreConnectionStatus::connected());
  popover.did_appear();
  // Two appearances in a row send two requests; they are not merged. The second wait is for the
  // answer to reach the store, which can happen after the request was recorded.
  popover.did_appear();
  EXPECT_TRUE(pump_until(app, [&] { return transport->calls_of("mcp.status").size() == 2; }));
  EXPECT_TRUE(pump_until(app, [&] { return store->mcp_status->has_value(); }));
  EXPECT_EQ(ui.main_window_presenter().popover_appear_count(), 2);
  EXPECT_EQ(transport->methods_called(), (std::vector<std::string>{"mcp.status", "mcp.status"}));

  // A failed refresh keeps the last status.
  transport->handler = [](const RpcRequest& r) { return testing::refuse(r, TovanErrorCode::InternalError, "no"); };
  // The third request is refused. The status from the earlier answers must survive it, so the card
  // does not fall back to its defaults.
  popover.did_appear();
  EXPECT_TRUE(pump_until(app, [&] { return transport->calls_of("mcp.status").size() == 3; }));
  EXPECT_TRUE(store->mcp_status->has_value());
}

TEST_F(TrayPopoverActions, TheSwitchRunsOneRequestAtATimeAndReturnsOnFailure) {
  store->connection_status.set(CoreConnectionStatus::connected());
  // Holds the request in flight, which gives the test a stable moment in which the first toggle is
  // still running.
  transport->hold_next("mcp.set_enabled");
  transport->handler = [](const RpcRequest& r) { return testing::ok_answer(r, status_json(false)); };
  popover.set_mcp_enabled(false);
  // The flag is set within the click itself, before any reply, so the switch is already disabled
  // when the model is next built.
  EXPECT_TRUE(*popover.is_toggling_mcp);
  EXPECT_FALSE(popover.model(true).mcp.switch_enabled);
  // Waits until the request has really reached the transport; only then is the next click certain
  // to overlap with it.
  EXPECT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  popover.set_mcp_enabled(true);  // a second click while the first runs
  transport->resume_gate->resume();
  EXPECT_TRUE(pump_until(app, [&] { return !*popover.is_toggling_mcp; }));
  // One call, and its parameter is the first click's false: the second click was dropped, not
  // queued for later.
  ASSERT_EQ(transport->calls_of("mcp.set_enabled").size(), 1u);
  EXPECT_EQ(transport->calls_of("mcp.set_enabled")[0].params, (JsonValue{{"enabled", false}}));
  EXPECT_EQ(toast(), "MCP HTTP server disabled");
  ASSERT_TRUE(store->mcp_status->has_value());
  EXPECT_FALSE((*store->mcp_status)->enabled);

  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::InternalError, "the MCP server could not bind");
  };
  // The earlier answer left the server disabled. This attempt to enable it is refused, so the
  // toast carries the reason and the switch stays off.
  popover.set_mcp_enabled(true);
  EXPECT_TRUE(pump_until(app, [&] { return !*popover.is_toggling_mcp; }));
  EXPECT_TRUE(toast().starts_with("Failed to toggle MCP server: ")) << toast();
  EXPECT_NE(toast().find("could not bind"), std::string::npos) << toast();
  EXPECT_EQ(ui.toast_presenter().toast_kind(), ToastKind::Failure);
  EXPECT_FALSE(popover.model(true).mcp.switch_on);  // back where it was

  // Not connected: the switch does nothing.
  store->connection_status.set(CoreConnectionStatus::disconnected());
  popover.set_mcp_enabled(true);
  EXPECT_FALSE(*popover.is_toggling_mcp);
  // The two calls are the successful toggle and the refused one. The click while disconnected
  // added none and did not set the running flag.
  EXPECT_EQ(transport->calls_of("mcp.set_enabled").size(), 2u);
}

TEST_F(TrayPopoverActions, ReconnectRunsOnceAndAFailureIsToldAndClearsTheFlag) {
  // Makes the reconnect fail when it saves to the secret store. The cast holds because the
  // scripted store is built with the recording secret store.
  static_cast<testing::RecordingSecretStore&>(*store->keyring()).fail_saves = true;
  popover.reconnect_core();
  // The flag goes up during the first call, before any background work has finished, and that is
  // what turns the second click away.
  EXPECT_TRUE(*popover.is_reconnecting_core);
  popover.reconnect_core();  // ignored while the first runs
  EXPECT_TRUE(pump_until(app, [&] { return !*popover.is_reconnecting_core; }));
  EXPECT_TRUE(toast().starts_with("Failed to reconnect core: ")) << toast();
  // A second run would have doubled the number of secret store calls, so the total of two proves
  // that the ignored click did no work.
  EXPECT_EQ(static_cast<testing::RecordingSecretStore&>(*store->keyring()).calls(), 2u);  // one fetch, one save
  // After the failure the offline banner is still there but no longer busy, so the user can try
  // again.
  EXPECT_TRUE(popover.model(true).offline_banner);
  EXPECT_FALSE(popover.model(true).offline_banner->busy);
}

TEST_F(TrayPopoverActions, EveryWayIntoTheWindowDismissesFirstAndThenTakesItsStep) {
  using A = tp::FooterAction;
  ui.selected_settings_tab.set(AppSettingsTab::Updates);  // left there last time
  popover.perform(A::GeneralSettings);
  EXPECT_EQ(dismissals, 1);
  // Opening the general settings must move the tab back to General, otherwise the tab from the
  // last visit would come up.
  EXPECT_EQ(*ui.selected_settings_tab, AppSettingsTab::General);
  EXPECT_TRUE(*ui.is_app_settings_presented);

  popover.perform(A::PortForwards);
  EXPECT_TRUE(*ui.is_port_forward_drawer_presented);
  EXPECT_FALSE(ui.port_forward_host_filter_id->has_value());  // all hosts
  popover.perform(A::AuditLogs);
  EXPECT_TRUE(*ui.is_audit_log_presented);
  popover.perform(A::QuickSwitcher);
  EXPECT_TRUE(*ui.is_quick_switcher_presented);
  popover.perform(A::McpSettings);
  EXPECT_TRUE(*ui.is_mcp_settings_presented);
  // Five actions so far, one dismissal each, and none of them quits.
  EXPECT_EQ(dismissals, 5);
  EXPECT_EQ(quits, 0);

  // Check for Updates: the Updates tab always; a check only when idle-like.
  ui.is_app_settings_presented.set(false);
  // A check already running must not be started again, and an update ready to install needs none.
  // In both states the click just opens the Updates tab; after UpToDate it also starts a check.
  updates.state.set({UpdateState::Kind::Checking});
  popover.perform(A::CheckForUpdates);
  EXPECT_EQ(*ui.selected_settings_tab, AppSettingsTab::Updates);
  EXPECT_TRUE(*ui.is_app_settings_presented);
  updates.state.set({UpdateState::Kind::ReadyToInstall, UpdateAvailableInfo{"2.0.0"}});
  popover.perform(A::CheckForUpdates);
  EXPECT_EQ(updates.checks, 0);
  updates.state.set({UpdateState::Kind::UpToDate});
  popover.perform(A::CheckForUpdates);
  EXPECT_EQ(updates.checks, 1);

  // No main window is shown here: with the window layer's settings window the settings come up
  // there, and the check still starts.
  int windows_shown = 0;
  // Once this callback is set, the settings go through it, and the flag for the settings inside
  // the main window must stay false.
  ui.show_settings_window = [&] { ++windows_shown; };
  ui.is_app_settings_presented.set(false);
  popover.perform(A::CheckForUpdates);
  EXPECT_EQ(windows_shown, 1);
  EXPECT_EQ(updates.checks, 2);
  popover.perform(A::GeneralSettings);
  EXPECT_EQ(windows_shown, 2);
  EXPECT_EQ(*ui.selected_settings_tab, AppSettingsTab::General);
  EXPECT_FALSE(*ui.is_app_settings_presented);
  // The first five, four clicks on Check for Updates and one more on General Settings make ten,
  // one dismissal per action whichever way the settings were shown.
  EXPECT_EQ(dismissals, 10);

  popover.perform(A::Quit);
  EXPECT_EQ(quits, 1);
}

TEST_F(TrayPopoverActions, LocalTerminalAndHostsOpenAfterTheWindowComesForward) {
  popover.new_local_terminal();
  EXPECT_EQ(ops.local_opens, 1);
  // The next open throws. The popover has to catch it and report it as a toast, since the
  // exception would otherwise leave the click handler.
  ops.fail = true;
  popover.new_local_terminal();
  EXPECT_TRUE(toast().starts_with("Failed to open local terminal: ")) << toast();

  // An RDP host without a saved credential asks for one; it never opens a session here.
  HostItem rdp = host(2, HostProtocol::Rdp);
  popover.connect_host(rdp);
  ASSERT_TRUE(ui.rdp_password_prompt_target->has_value());
  EXPECT_EQ(**ui.rdp_password_prompt_target,
            (RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{rdp, std::nullopt}}));
  // Asking for the password is all that happens: no request of any kind has gone out up to this
  // point in the test.
  EXPECT_TRUE(transport->calls.empty());

  // A refused open: the new tab shows the failed session, and a toast names the host.
  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::InternalError, "connection refused");
  };
  HostItem ssh = host(1);
  // The host has to be in the store and the link up, so that the open reaches the transport and
  // the refusal comes from there.
  store->hosts.set({ssh});
  store->connection_status.set(CoreConnectionStatus::connected());
  popover.connect_host(ssh);
  // The refusal arrives from a worker, so the toast is waited for. It names the host by its
  // display name and carries the daemon's reason.
  EXPECT_TRUE(pump_until(app, [&] { return toast().starts_with("Failed to open host 1: "); })) << toast();
  EXPECT_NE(toast().find("connection refused"), std::string::npos) << toast();
  // The failed session keeps its tab, and the single request shows that the open was not retried.
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(transport->calls_of("sessions.open").size(), 1u);

  popover.add_host();
  EXPECT_EQ(*ui.host_editor_target, (HostEditorMode{HostEditorMode::Create{}}));
  // Two local terminals, the RDP host, the SSH host and the add-host action each dismissed the
  // popover once; the failures made no difference.
  EXPECT_EQ(dismissals, 5);
}

TEST_F(TrayPopoverActions, ReviewActivatesTwiceWithoutRaisingTheWindowWhenThePanelExists) {
  // Counts how often the approvals panel is asked to update itself. Setting the callback is what
  // makes the panel exist for the popover.
  int syncs = 0;
  ui.on_approvals_changed = [&](AppStore&) { ++syncs; };
  popover.review_approvals();
  EXPECT_EQ(dismissals, 1);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(syncs, 1);
  // The second activation is due 65 ms after the click. At 64 ms nothing may have happened yet,
  // and one more millisecond brings both the activation and the second panel update.
  clock->advance(64ms);
  clock->run_due();
  EXPECT_EQ(activations, 1);
  clock->advance(1ms);
  clock->run_due();
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(ui.main_window_presenter().restore_generation(), 0u);  // the main window was never asked for
}

}  // namespace
}  // namespace quarrin::app
