/*
 * Turns a snapshot of app state into the plain values the tray popover shows: status colours,
 * labels, badges, banners, host rows and footer rows. build() creates the theme first, then hands
 * it, or just the dark flag, to the helpers that need colours and collects their results in one
 * Model. The helpers keep no state of their own between calls. Wording is picked through the
 * language store while building, so a language change shows only in a model built afterwards. The
 * session map feeds both the session count and the order and marks of the quick connect rows.
 */
#include "quarrin/app/tray/model.hpp"

#include <cmath>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app {

using protocol::SorvaneKind;
using protocol::SorvaneMode;

namespace {

// Each cast keeps the low 8 bits after the shift, so 0x153444 gives red 0x15, green 0x34 and blue
// 0x44. Alpha is fixed at 255; translucency is carried by ToneColour's separate opacity.
constexpr RgbaComponents hex(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
          255};
}
constexpr ToneColour tone(std::uint32_t rgb, double opacity = 1.0) { return {hex(rgb), opacity}; }
// Both candidates are built before the choice, which costs little because a tone is just a few
// numbers.
ToneColour pick(bool dark, ToneColour d, ToneColour l) { return dark ? d : l; }

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;

// For fields that hold a plain string: a command without a key gives empty text. key_of below
// keeps the difference and returns nullopt, which the footer rows use.
std::string key_text(WindowCommand command) { return std::string(key_for(command).value_or("")); }
std::optional<std::string> key_of(WindowCommand command) {
  if (auto k = key_for(command)) return std::string(*k);
  return std::nullopt;
}

}  // namespace

// ---- theme ---------------------------------------------------------------------------------------------

ToneColour PopoverTheme::background() const { return pick(is_dark, tone(0x0D1E27), tone(0xECF3F1)); }
ToneColour PopoverTheme::hero_gradient_start() const { return pick(is_dark, tone(0x153444), tone(0xE8F2F0)); }
ToneColour PopoverTheme::hero_gradient_end() const { return pick(is_dark, tone(0x0E2430), tone(0xDBEAE6)); }
ToneColour PopoverTheme::card_background() const { return pick(is_dark, tone(0x132935), tone(0xFFFFFF)); }
// The border, the shadow and the two tints have an opacity below 1.0 and so blend with whatever
// lies under them; the other theme colours are opaque.
ToneColour PopoverTheme::card_border() const { return pick(is_dark, tone(kWhite, 0.08), tone(0x123747, 0.09)); }
ToneColour PopoverTheme::card_shadow() const { return pick(is_dark, tone(kBlack, 0.28), tone(0x123747, 0.06)); }
ToneColour PopoverTheme::text_primary() const { return pick(is_dark, tone(0xF2FAF9), tone(0x123747)); }
ToneColour PopoverTheme::text_secondary() const { return pick(is_dark, tone(0x93B4BE), tone(0x587077)); }
ToneColour PopoverTheme::text_tertiary() const { return pick(is_dark, tone(0x6D8E99), tone(0x789096)); }
ToneColour PopoverTheme::accent() const { return pick(is_dark, tone(0x2ED3C4), tone(0x26B8AB)); }
ToneColour PopoverTheme::accent_tint() const { return pick(is_dark, tone(0x2ED3C4, 0.16), tone(0x26B8AB, 0.14)); }
// Lighter than accent() in the dark theme and darker than it in the light one, which keeps small
// text readable on the faint accent_tint() behind it.
ToneColour PopoverTheme::accent_text() const { return pick(is_dark, tone(0x5CF0E0), tone(0x0A5D57)); }
ToneColour PopoverTheme::icon_accent() const { return pick(is_dark, tone(0x26B8AB), tone(0x0C7A72)); }
ToneColour PopoverTheme::chip_background() const { return pick(is_dark, tone(0x183342), tone(0xEDF5F3)); }
ToneColour PopoverTheme::danger() const { return pick(is_dark, tone(0xF87171), tone(0xDC2626)); }
ToneColour PopoverTheme::danger_tint() const { return pick(is_dark, tone(0xEF4444, 0.16), tone(0xDC2626, 0.10)); }
ToneColour PopoverTheme::warning() const { return pick(is_dark, tone(0xFBBF24), tone(0xB45309)); }

namespace tray_popover {

// Local, Dev and Stg share one style: coloured text on a faint fill of a similar hue. The border
// is set in a second step because it reuses the foreground colour just chosen for the theme. A
// value outside the four cases returns a default capsule.
EnvCapsule env_capsule(HostEnv env, bool dark) {
  EnvCapsule c;
  switch (env) {
    case HostEnv::Local:
      c = {"LOCAL", pick(dark, tone(0x60A5FA), tone(0x1D4ED8)), tone(0x3B82F6, dark ? 0.18 : 0.12), {}};
      c.border = {c.foreground.colour, 0.30};
      break;
    case HostEnv::Dev:
      c = {"DEV", pick(dark, tone(0x2ED3C4), tone(0x0C7A72)), tone(0x26B8AB, dark ? 0.18 : 0.13), {}};
      c.border = {c.foreground.colour, 0.32};
      break;
    case HostEnv::Stg:
      c = {"STG", pick(dark, tone(0xFBBF24), tone(0xB45309)), tone(0xF59E0B, dark ? 0.18 : 0.14), {}};
      c.border = {c.foreground.colour, 0.32};
      break;
    case HostEnv::Prod:
      // Prod reverses the style, with white text on an opaque red fill, so it stands out from the
      // others. Its border therefore comes from the background; taken from the foreground it would
      // be white.
      c = {"PROD", tone(kWhite), pick(dark, tone(0xEF4444), tone(0xDC2626)), {}};
      c.border = {c.background.colour, 0.90};
      break;
  }
  return c;
}

// Counts sessions, not hosts: two connected sessions to one host add 2, and local terminals count
// too, unlike in connected_host_ids().
int active_session_count(const std::map<std::uint32_t, SessionInfo>& sessions) {
  int n = 0;
  for (const auto& [id, s] : sessions)
    if (s.state == SessionState::Connected) ++n;
  return n;
}

// reads_only matters only while connected; in any other state the connection problem is what gets
// shown. The last field is true for the two connected results and false for the rest.
CoreStatus core_status(const CoreConnectionStatus& status, const PopoverTheme& theme, const LanguageStore& l,
                       bool reads_only) {
  using K = CoreConnectionStatus::Kind;
  switch (status.kind) {
    case K::Connected:
      if (reads_only) return {l.t("Reads Only", "只读"), {PopoverTheme::kAmber, 1.0}, theme.warning(), true};
      return {l.t("Ready", "就绪"), theme.accent(), theme.icon_accent(), true};
    case K::Starting:
    case K::Connecting: return {l.t("Starting", "启动中"), {PopoverTheme::kAmber, 1.0}, theme.warning(), false};
    case K::Error: return {l.t("Error", "错误"), theme.danger(), theme.danger(), false};
    // Leaves the switch for the shared Offline result below, which also covers a kind outside the
    // enum.
    case K::Disconnected: break;
  }
  return {l.t("Offline", "离线"), theme.text_tertiary(), theme.text_secondary(), false};
}

// The two fixed modes answer at once; only SelfHosted depends on which node is in use.
bool is_ready_for_cross_network(const BrisleP2pStatus& status) {
  switch (status.hub_mode) {
    case SorvaneMode::BuiltIn: return true;
    case SorvaneMode::DirectOnly: return false;
    case SorvaneMode::SelfHosted: break;
  }
  // The effective node wins whenever it is present, even if it then fails the test below. The
  // active node is looked at only when there is no effective one.
  const auto& node = status.effective_node ? status.effective_node : status.active_node;
  // In self-hosted mode a built-in node does not count, nor does a missing one; hub_badge() then
  // shows "Setup".
  return node && !node->is_builtin && node->hub_kind == SorvaneKind::SelfHosted;
}

// SelfHosted has two faces: an accent badge once a self-hosted node is in use, and an amber
// "Setup" badge until then. Built-in and direct modes need no such check.
Badge hub_badge(const BrisleP2pStatus& status, const PopoverTheme& theme, const LanguageStore& l) {
  switch (status.hub_mode) {
    case SorvaneMode::BuiltIn: return {l.t("Built-in", "内置"), theme.accent_text(), theme.accent_tint()};
    case SorvaneMode::SelfHosted:
      if (is_ready_for_cross_network(status))
        return {l.t("Self-Hosted", "自建"), theme.accent_text(), theme.accent_tint()};
      return {l.t("Setup", "待配置"), theme.warning(), {PopoverTheme::kAmber, theme.is_dark ? 0.18 : 0.14}};
    case SorvaneMode::DirectOnly: break;
  }
  return {l.t("Direct", "直连"), theme.text_secondary(), theme.chip_background()};
}

// Returns nullopt when there is nothing to announce, so the footer row carries no badge. Kinds not
// listed in the switch end there as well.
std::optional<Badge> update_badge(const UpdateState& state, const PopoverTheme& theme, const LanguageStore& l) {
  using K = UpdateState::Kind;
  std::string text;
  switch (state.kind) {
    case K::Available:
      // Without the info there is no version to print, so the badge is dropped rather than shown
      // as a bare "v".
      if (!state.info) return std::nullopt;
      text = "v" + state.info->latest_version;
      break;
    case K::Downloading:
    case K::Verifying:
    case K::Installing: text = l.t("Updating", "更新中"); break;
    case K::ReadyToInstall: text = l.t("Ready", "就绪"); break;
    default: return std::nullopt;
  }
  return Badge{std::move(text), theme.accent_text(), theme.accent_tint()};
}

// Gives a whole percentage for the banner title, or nullopt when the total is unknown or below 1,
// which also keeps the division away from zero. 1234 of 5000 bytes is 24.68 and gives 25.
std::optional<int> download_percent(std::int64_t received, std::optional<std::int64_t> total) {
  if (!total || *total < 1) return std::nullopt;
  const double share = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
  // More bytes than announced are capped: 1100 of 1000 gives 110, then 100. Because of the
  // rounding, 995 of 1000 already reads 100, so 100 does not prove that the download is complete.
  return static_cast<int>(std::min(100.0, std::round(share)));  // std::round takes halves away from zero
}

std::optional<Banner> update_banner(const UpdateState& state, const PopoverTheme& theme, const LanguageStore& l) {
  using K = UpdateState::Kind;
  const auto info = state.available_info();
  // available_info() is empty for kinds that carry no actionable update, so idle and similar
  // states leave here and the switch below can rely on having a version.
  if (!info) return std::nullopt;
  const std::string v = "v" + info->latest_version;
  Banner b;
  b.button_text = tone(kWhite);
  switch (state.kind) {
    case K::Downloading:
      b.symbol = "download-filled";
      // The title has a percentage only when the total size is known; otherwise it ends in an
      // ellipsis.
      if (auto p = download_percent(state.bytes_received, state.total_bytes)) {
        const std::string share = std::to_string(*p) + "%";
        b.title = l.t("Downloading " + v + " (" + share + ")", "正在下载 " + v + "（" + share + "）");
      } else {
        b.title = l.t("Downloading " + v + "\u2026", "正在下载 " + v + "\u2026");
      }
      b.button = l.t("Details", "详情");
      break;
    case K::Verifying:
      b.symbol = "shield-check-filled";
      b.title = l.t("Verifying " + v + "\u2026", "正在校验 " + v + "\u2026");
      b.button = l.t("View", "查看");
      break;
    case K::ReadyToInstall:
      b.symbol = "reload-circle-filled";
      b.title = l.t(v + " Ready to Install", v + " 可以安装");
      b.button = l.t("Install", "安装");
      break;
    case K::Installing:
      b.symbol = "reload-circle-filled";
      b.title = l.t("Installing Update\u2026", "正在安装更新\u2026");
      b.button = l.t("View", "查看");
      break;
    // Covers Available and any further kind that available_info() lets through, so the banner
    // never lacks a title or button.
    default:
      b.symbol = "download-filled";
      b.title = l.t("Update Available: " + v, "有可用更新：" + v);
      b.button = l.t("Update", "更新");
      break;
  }
  // The light theme uses one fill for every kind. The dark theme uses a brighter fill for
  // ReadyToInstall, the step that waits for the user, and a deeper one otherwise.
  if (!theme.is_dark)
    b.button_fill = tone(0x0C7A72);
  else
    b.button_fill = state.kind == K::ReadyToInstall ? tone(0x26B8AB) : tone(0x178E83);
  return b;
}

// Zero or a negative count gives no banner. English needs the singular for 1, so 1 reads "1
// Pending MCP Approval" and 3 reads "3 Pending MCP Approvals"; the Chinese text has one form.
std::optional<Banner> approval_banner(std::int64_t pending, const LanguageStore& l) {
  if (pending < 1) return std::nullopt;
  const std::string n = std::to_string(pending);
  Banner b;
  b.symbol = "shield-alert-filled";
  b.title = l.t(n + (pending == 1 ? " Pending MCP Approval" : " Pending MCP Approvals"), n + " 个待审批的 MCP 请求");
  b.button = l.t("Review", "审查");
  b.button_text = tone(0x122129);
  b.button_fill = {PopoverTheme::kAmber, 1.0};
  return b;
}

// Shown for Disconnected and Error only. Once the status moves to Starting or Connecting the
// banner goes away, even if reconnecting is still true; busy therefore shows only while the status
// has not moved yet.
std::optional<Banner> offline_banner(const CoreConnectionStatus& status, bool reconnecting, const PopoverTheme& theme,
                                     const LanguageStore& l) {
  using K = CoreConnectionStatus::Kind;
  if (status.kind != K::Disconnected && status.kind != K::Error) return std::nullopt;
  Banner b;
  b.symbol = "peer-off-filled";
  b.title = l.t("quarrin-core offline", "quarrin-core 离线");
  b.button = l.t("Reconnect", "重新连接");
  b.button_text = theme.danger();
  b.button_fill = theme.danger_tint();
  b.busy = reconnecting;
  return b;
}

// ---- MCP -----------------------------------------------------------------------------------------------

McpCard mcp_card(const std::optional<McpServerStatus>& status, const std::vector<HostItem>& hosts,
                 const CoreConnectionStatus& connection, bool toggling, const LanguageStore& l) {
  McpCard card;
  card.running = status && status->running;
  // Enabled and running are separate facts: a server may be switched on and yet not listening, and
  // the card then shows the switch on with the label "Stopped".
  card.switch_on = status && status->enabled;
  // The switch is locked while offline and while an earlier toggle is under way, the same two
  // conditions under which TrayPopover::set_mcp_enabled ignores a call.
  card.switch_enabled = connection.is_connected() && !toggling;
  card.status_label = card.running ? l.t("Running", "运行中") : l.t("Stopped", "已停止");
  // Before any status has arrived, the default bind address and port fill the endpoint line so
  // that it is not blank.
  const std::string bind = status ? status->bind_addr : std::string(QuarrinConstants::kDefaultMcpHttpBind);
  const std::uint16_t port = status ? status->port : QuarrinConstants::kDefaultMcpHttpPort;
  card.endpoint = bind + ":" + std::to_string(port);
  // Switched on but not listening (its port held elsewhere, say): why, in place of the address.
  if (status && !status->running && status->http_error && !status->http_error->empty())
    card.endpoint = *status->http_error;
  // This needs a running server and the error text above needs a stopped one, so a client count is
  // never appended to an error.
  if (status && status->running && status->active_clients > 0) {
    const std::string n = std::to_string(status->active_clients);
    card.endpoint += " \u00B7 " + l.t(n + (status->active_clients == 1 ? " client" : " clients"), n + " 个客户端");
  }
  // RDP hosts are left out of both counters, so the summary compares like with like. With five
  // hosts, one of them RDP, and two of the others opted in, it reads "2 of 4 SSH hosts opted-in".
  std::size_t ssh = 0, opted = 0;
  for (const auto& h : hosts) {
    if (is_rdp(h)) continue;
    ++ssh;
    if (h.mcp_enabled) ++opted;
  }
  card.any_opted_in = opted > 0;
  // Without this branch an empty list would read "0 of 0".
  if (ssh == 0) {
    card.opt_in_summary = l.t("Opt-in only \u00B7 Per-SSH host guard", "仅限授权 \u00B7 按 SSH 主机把关");
  } else {
    const std::string m = std::to_string(opted), n = std::to_string(ssh);
    card.opt_in_summary = l.t(m + " of " + n + " SSH hosts opted-in", n + " 台 SSH 主机中 " + m + " 台已授权");
  }
  return card;
}

// ---- quick connect -------------------------------------------------------------------------------------

std::set<std::string> connected_host_ids(const std::map<std::uint32_t, SessionInfo>& sessions) {
  // A set, because several sessions may belong to one host. Local sessions are skipped since they
  // stand for no saved host.
  std::set<std::string> out;
  for (const auto& [id, s] : sessions)
    if (!is_local(s) && s.state == SessionState::Connected) out.insert(s.host_id);
  return out;
}

// Reconnecting counts as connecting. A host can be in both sets, for instance with one session up
// and another being opened; quick_connect() settles which mark wins.
std::set<std::string> connecting_host_ids(const std::map<std::uint32_t, SessionInfo>& sessions) {
  std::set<std::string> out;
  for (const auto& [id, s] : sessions)
    if (!is_local(s) && (s.state == SessionState::Connecting || s.state == SessionState::Reconnecting))
      out.insert(s.host_id);
  return out;
}

// Puts hosts with a live or pending session first and keeps the given order within each group: A,
// B, C, D with only C live becomes C, A, B, D. The pointers refer into hosts, so they are valid
// only as long as that vector is neither changed nor destroyed.
std::vector<const HostItem*> quick_connect_hosts(const std::vector<HostItem>& hosts,
                                                 const std::map<std::uint32_t, SessionInfo>& sessions) {
  std::set<std::string> live = connected_host_ids(sessions);
  // merge() leaves ids already present where they are, so a host in both sets is still listed
  // once.
  live.merge(connecting_host_ids(sessions));
  std::vector<const HostItem*> active, rest;
  for (const auto& h : hosts) (live.contains(h.id) ? active : rest).push_back(&h);
  active.insert(active.end(), rest.begin(), rest.end());
  // Cutting after the groups are joined means idle hosts are dropped first; a live host is lost
  // only when the live ones alone exceed the limit.
  if (active.size() > kQuickConnectLimit) active.resize(kQuickConnectLimit);
  return active;
}

// Brisle hosts have their own subtitle. For the rest the port appears only when it differs from
// the protocol's default: port 22 is hidden for SSH but shown for RDP, where 3389 is the one
// hidden.
std::string address_summary(const HostItem& host) {
  if (is_brisle(host)) return brisle_ui::host_subtitle(host);
  const std::uint16_t default_port = is_rdp(host) ? 3389 : 22;
  std::string line = host.username + "@" + host.hostname;
  if (host.port != default_port) line += ":" + std::to_string(host.port);
  return line;
}

QuickConnect quick_connect(const std::vector<HostItem>& hosts, const std::map<std::uint32_t, SessionInfo>& sessions,
                           bool dark) {
  const auto connected = connected_host_ids(sessions);
  const auto connecting = connecting_host_ids(sessions);
  QuickConnect out;
  // Counts all hosts, not just the rows, so it can exceed the number of rows once the limit has
  // cut the list.
  out.host_count = hosts.size();
  out.all_hint = key_text(WindowCommand::QuickSwitcher);
  for (const HostItem* h : quick_connect_hosts(hosts, sessions)) {
    HostRow row;
    row.host_id = h->id;
    row.name = h->name;
    row.address = address_summary(*h);
    // Connected is tested first, so a host with one open session and another still connecting
    // shows as connected.
    row.mark = connected.contains(h->id)    ? HostMark::Connected
               : connecting.contains(h->id) ? HostMark::Connecting
                                            : HostMark::Idle;
    row.protocol = h->protocol;
    if (is_rdp(*h)) row.protocol_tag = "RDP";
    if (is_brisle(*h)) row.protocol_tag = "BR";
    // Depends on the proxy type and not on the protocol, so a host can carry this mark with or
    // without a protocol tag.
    row.p2p_tag = h->proxy_type == ProxyType::Brisle;
    // RDP hosts show no MCP mark even if their flag is set, in line with mcp_card(), which leaves
    // them out of its counts.
    row.mcp_enabled = !is_rdp(*h) && h->mcp_enabled;
    row.env = env_capsule(h->env, dark);
    out.rows.push_back(std::move(row));
  }
  out.scrolls = out.rows.size() >= kQuickConnectScrollRows;
  return out;
}

// ---- footer --------------------------------------------------------------------------------------------

std::vector<FooterRow> footer_rows(std::int64_t active_forwards, const BrisleP2pStatus& hub, const UpdateState& update,
                                   const PopoverTheme& theme, const LanguageStore& l) {
  using A = FooterAction;
  std::optional<Badge> forwards;
  // With no active forwards the optional stays empty, so the row has no badge instead of a "0".
  if (active_forwards > 0) forwards = Badge{std::to_string(active_forwards), theme.accent_text(), theme.accent_tint()};
  // The order here is the order of the rows. The last field is true for Quit alone, and each
  // action is handled by a case in TrayPopover::perform, so a new row needs a case there.
  return {
      {A::OpenWindow, "window", l.t("Open Quarrin Window", "打开 Quarrin 窗口"), std::nullopt, std::nullopt, false},
      {A::QuickSwitcher, "search", l.t("Quick Switcher", "快速切换"), key_of(WindowCommand::QuickSwitcher),
       std::nullopt, false},
      {A::PortForwards, "swap", l.t("Port Forwards", "端口转发"), key_of(WindowCommand::PortForwards), forwards, false},
      {A::AuditLogs, "log-view", l.t("Audit Logs\u2026", "审计日志\u2026"), key_of(WindowCommand::McpAuditLogs),
       std::nullopt, false},
      {A::HubSettings, "peer-filled", l.t("Sorvane\u2026", "Sorvane 中继\u2026"), key_of(WindowCommand::HubSettings),
       hub_badge(hub, theme, l), false},
      {A::BastionLaunch, "link-add", l.t("Bastion & Launch\u2026", "堡垒机与启动\u2026"),
       key_of(WindowCommand::BastionSettings), std::nullopt, false},
      {A::GeneralSettings, "settings", l.t("Settings & Language\u2026", "设置与语言\u2026"),
       key_of(WindowCommand::GeneralSettings), std::nullopt, false},
      {A::CheckForUpdates, "download", l.t("Check for Updates\u2026", "检查更新\u2026"),
       key_of(WindowCommand::CheckForUpdates), update_badge(update, theme, l), false},
      {A::McpSettings, "sparkles", l.t("MCP Settings\u2026", "MCP 设置\u2026"), key_of(WindowCommand::McpSetup),
       std::nullopt, false},
      {A::Quit, "power", l.t("Quit Quarrin", "退出 Quarrin"), key_of(WindowCommand::Quit), std::nullopt, true},
  };
}

// Destructive is tested before hovered, so such a row keeps its danger colours under the pointer
// and only its background changes. Rows that are not highlighted get a background of opacity 0,
// which makes its colour irrelevant.
RowColours footer_row_colours(bool destructive, bool hovered, const PopoverTheme& theme) {
  if (destructive) {
    const ToneColour d = theme.danger();
    return {d, {d.colour, 0.9}, {d.colour, 0.75}, hovered ? theme.danger_tint() : ToneColour{{}, 0.0}};
  }
  if (hovered) {
    const ToneColour a = theme.accent_text();
    return {a, theme.icon_accent(), {a.colour, 0.85}, theme.accent_tint()};
  }
  return {pick(theme.is_dark, tone(0xE1EFF2), tone(0x122129)), theme.text_secondary(), theme.text_tertiary(),
          ToneColour{{}, 0.0}};
}

// ---- the whole popover ---------------------------------------------------------------------------------

std::string product_line(const LanguageStore& l) {
  return l.t("Native SSH, SFTP & Windows RDP Operations \u00B7 Human-in-the-Loop AI MCP",
             "原生 SSH、SFTP 与 Windows RDP 运维 \u00B7 人工把关的 AI MCP");
}

Model build(const Inputs& in, const LanguageStore& l) {
  // Null pointers in the inputs are read as empty collections. The empties are static so that the
  // references taken below stay valid for the whole function.
  static const std::map<std::uint32_t, SessionInfo> kNoSessions;
  static const std::vector<HostItem> kNoHosts;
  const auto& sessions = in.sessions ? *in.sessions : kNoSessions;
  const auto& hosts = in.hosts ? *in.hosts : kNoHosts;
  Model m;
  // Must come before the calls below, which read m.theme for their colours.
  m.theme = PopoverTheme{in.is_dark};
  m.product_line = product_line(l);
  m.version = "v" + std::string(QuarrinCoreVersion::kCurrent);
  m.core = core_status(in.connection, m.theme, l, in.reads_only);

  const int active = active_session_count(sessions);
  m.sessions_label = l.t("Active Sessions", "活动会话");
  m.sessions_value = std::to_string(active);
  m.sessions_accented = active > 0;
  m.sessions_help = l.t("Click to open Quarrin window", "点击打开 Quarrin 窗口");
  m.tunnels_label = l.t("Port Tunnels", "端口隧道");
  // Zero and negative counts both read "0"; from 1 upward the text is, for example, "3 live", and
  // the accent follows the same boundary.
  if (in.active_forwards < 1) {
    m.tunnels_value = "0";
  } else {
    const std::string n = std::to_string(in.active_forwards);
    m.tunnels_value = l.t(n + " live", n + " 条在线");
  }
  m.tunnels_accented = in.active_forwards > 0;
  m.tunnels_help = l.t("Click to manage SSH port forwards", "点击管理 SSH 端口转发");
  m.new_terminal_title = l.t("New Local Terminal", "新建本地终端");
  m.new_terminal_hint = key_text(WindowCommand::NewLocalTerminal);

  m.update_banner = update_banner(in.update, m.theme, l);
  m.approval_banner = approval_banner(in.pending_approvals, l);
  m.offline_banner = offline_banner(in.connection, in.reconnecting_core, m.theme, l);
  m.mcp = mcp_card(in.mcp, hosts, in.connection, in.toggling_mcp, l);
  m.quick = quick_connect(hosts, sessions, in.is_dark);
  m.footer = footer_rows(in.active_forwards, in.hub, in.update, m.theme, l);
  return m;
}

}  // namespace tray_popover
}  // namespace quarrin::app
