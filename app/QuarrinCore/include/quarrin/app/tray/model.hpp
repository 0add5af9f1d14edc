#pragma once
// The tray popover's state at a glance, decided without a window: the daemon's status and the
// version the application expects, the live sessions and port tunnels, the update, pending-approval
// and daemon-offline banners, the MCP server card, the quick-connect list and the footer rows, with
// the popover's colours for the dark and the light appearance. The widget
// (quarrin/app/window/tray/tray_popover.hpp) draws a TrayPopoverModel and hands clicks to TrayPopover
// (tray_popover_actions.hpp).
//
// Texts from the daemon and other devices (host names, addresses, versions, errors) are carried as
// they came; the widget shows them as plain text.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/brand/colour.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/update/controller_base.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class LanguageStore;
using protocol::BrisleP2pStatus;

// The popover's colour set, a pure function of the appearance.
struct PopoverTheme {
  bool is_dark = true;

  // The one amber that does not follow the appearance (the connecting dot, amber tints).
  static constexpr RgbaComponents kAmber{0xF5, 0x9E, 0x0B};

  ToneColour background() const;
  ToneColour hero_gradient_start() const;  // top-leading
  ToneColour hero_gradient_end() const;    // bottom-trailing
  ToneColour card_background() const;
  ToneColour card_border() const;
  ToneColour card_shadow() const;
  ToneColour text_primary() const;
  ToneColour text_secondary() const;
  ToneColour text_tertiary() const;
  ToneColour accent() const;
  ToneColour accent_tint() const;
  ToneColour accent_text() const;
  ToneColour icon_accent() const;
  ToneColour chip_background() const;
  ToneColour danger() const;
  ToneColour danger_tint() const;
  ToneColour warning() const;

  friend bool operator==(const PopoverTheme&, const PopoverTheme&) = default;
};

namespace tray_popover {

inline constexpr std::size_t kQuickConnectLimit = 12;
inline constexpr std::size_t kQuickConnectScrollRows = 5;  // from this many rows the list scrolls
inline constexpr std::uint16_t kNewTerminalCols = 120;
inline constexpr std::uint16_t kNewTerminalRows = 36;

struct Badge {
  std::string text{};
  ToneColour foreground{};
  ToneColour background{};

  friend bool operator==(const Badge&, const Badge&) = default;
};

// The small environment capsule of a host row.
struct EnvCapsule {
  std::string text{};  // LOCAL, DEV, STG, PROD in both languages
  ToneColour foreground{}, background{}, border{};

  friend bool operator==(const EnvCapsule&, const EnvCapsule&) = default;
};
EnvCapsule env_capsule(HostEnv env, bool is_dark);

// Sessions of every kind whose state is connected.
int active_session_count(const std::map<std::uint32_t, SessionInfo>& sessions);

struct CoreStatus {
  std::string label{};
  ToneColour dot{}, text{};
  bool glowing = false;

  friend bool operator==(const CoreStatus&, const CoreStatus&) = default;
};
// "Ready" while connected, "Reads Only" while connected to a daemon that serves only reads.
CoreStatus core_status(const CoreConnectionStatus& status, const PopoverTheme& theme, const LanguageStore& language,
                       bool reads_only = false);

// A usable hub across networks: always the built-in one, never direct-only, a self-hosted hub only
// when one of the user's own nodes is in effect.
bool is_ready_for_cross_network(const BrisleP2pStatus& status);
Badge hub_badge(const BrisleP2pStatus& status, const PopoverTheme& theme, const LanguageStore& language);
// "v<version>" while available, "Updating" while it downloads, verifies or installs, "Ready" once
// ready to install; none otherwise.
std::optional<Badge> update_badge(const UpdateState& state, const PopoverTheme& theme, const LanguageStore& language);

// The download's share in whole percent, halves away from zero, at most 100; none without a total.
std::optional<int> download_percent(std::int64_t received, std::optional<std::int64_t> total);

struct Banner {
  std::string symbol{};
  std::string title{};
  std::string button{};
  ToneColour button_text{}, button_fill{};
  bool busy = false;  // the offline banner's reconnect runs: the button is disabled with a spinner

  friend bool operator==(const Banner&, const Banner&) = default;
};
// While the update controller carries an update.
std::optional<Banner> update_banner(const UpdateState& state, const PopoverTheme& theme, const LanguageStore& language);
// While at least one command or diff approval waits.
std::optional<Banner> approval_banner(std::int64_t pending, const LanguageStore& language);
// While the daemon link is disconnected or failed; not while it starts or connects.
std::optional<Banner> offline_banner(const CoreConnectionStatus& status, bool reconnecting, const PopoverTheme& theme,
                                     const LanguageStore& language);

// ---- MCP server card ------------------------------------------------------------------------------

struct McpCard {
  bool running = false;         // a status is present and says running
  bool switch_on = false;       // the daemon's enabled setting, off without a status
  bool switch_enabled = false;  // connected and no switch request in flight
  std::string status_label{};   // "Running" / "Stopped"
  std::string endpoint{};       // "127.0.0.1:18790 · 2 clients", or why it does not listen
  std::string opt_in_summary{};
  bool any_opted_in = false;  // the shield in the accent colour

  friend bool operator==(const McpCard&, const McpCard&) = default;
};
McpCard mcp_card(const std::optional<McpServerStatus>& status, const std::vector<HostItem>& hosts,
                 const CoreConnectionStatus& connection, bool toggling, const LanguageStore& language);

// ---- quick connect ---------------------------------------------------------------------------------

enum class HostMark : std::uint8_t { Connected, Connecting, Idle };

struct HostRow {
  std::string host_id{};
  std::string name{};
  std::string address{};
  HostMark mark = HostMark::Idle;
  HostProtocol protocol = HostProtocol::Ssh;
  std::optional<std::string> protocol_tag{};  // "RDP", "BR"
  bool p2p_tag = false;                       // reached through a peer tunnel
  bool mcp_enabled = false;                   // the sparkle of a non-RDP host open to agents
  EnvCapsule env{};

  friend bool operator==(const HostRow&, const HostRow&) = default;
};

// Hosts of non-local sessions that are connected; that are connecting or reconnecting.
std::set<std::string> connected_host_ids(const std::map<std::uint32_t, SessionInfo>& sessions);
std::set<std::string> connecting_host_ids(const std::map<std::uint32_t, SessionInfo>& sessions);
// Hosts with a live session first, then the rest, each in the store's order; at most twelve.
std::vector<const HostItem*> quick_connect_hosts(const std::vector<HostItem>& hosts,
                                                 const std::map<std::uint32_t, SessionInfo>& sessions);
// "user@host" with ":port" only off the protocol's default (22, RDP 3389); a peer host's subtitle.
std::string address_summary(const HostItem& host);

struct QuickConnect {
  std::size_t host_count = 0;  // every saved host, not only those listed
  std::vector<HostRow> rows;
  bool scrolls = false;  // five rows or more sit in a scroll area
  std::string all_hint{};

  friend bool operator==(const QuickConnect&, const QuickConnect&) = default;
};
QuickConnect quick_connect(const std::vector<HostItem>& hosts, const std::map<std::uint32_t, SessionInfo>& sessions,
                           bool is_dark);

// ---- footer ----------------------------------------------------------------------------------------

enum class FooterAction : std::uint8_t {
  OpenWindow,
  QuickSwitcher,
  PortForwards,
  AuditLogs,
  HubSettings,
  BastionLaunch,
  GeneralSettings,
  CheckForUpdates,
  McpSettings,
  Quit,
};

struct FooterRow {
  FooterAction action = FooterAction::OpenWindow;
  std::string symbol{};
  std::string title{};
  std::optional<std::string> hint{};  // the key table's key of the command, none without one
  std::optional<Badge> badge{};
  bool destructive = false;

  friend bool operator==(const FooterRow&, const FooterRow&) = default;
};
std::vector<FooterRow> footer_rows(std::int64_t active_forwards, const BrisleP2pStatus& hub, const UpdateState& update,
                                   const PopoverTheme& theme, const LanguageStore& language);

struct RowColours {
  ToneColour title{}, symbol{}, hint{}, fill{};
  friend bool operator==(const RowColours&, const RowColours&) = default;
};
RowColours footer_row_colours(bool destructive, bool hovered, const PopoverTheme& theme);

// ---- the whole popover -----------------------------------------------------------------------------

struct Inputs {
  const std::map<std::uint32_t, SessionInfo>* sessions = nullptr;
  const std::vector<HostItem>* hosts = nullptr;
  CoreConnectionStatus connection{};
  bool reads_only = false;  // the daemon serves only reads
  std::optional<McpServerStatus> mcp{};
  std::int64_t pending_approvals = 0;
  std::int64_t active_forwards = 0;
  BrisleP2pStatus hub{};
  UpdateState update{};
  bool toggling_mcp = false;
  bool reconnecting_core = false;
  bool is_dark = true;
};

struct Model {
  PopoverTheme theme{};
  std::string product_line{};
  std::string version{};  // "v" and the daemon version this build expects
  CoreStatus core{};
  std::string sessions_label{}, sessions_value{}, sessions_help{};
  bool sessions_accented = false;
  std::string tunnels_label{}, tunnels_value{}, tunnels_help{};
  bool tunnels_accented = false;
  std::string new_terminal_title{}, new_terminal_hint{};
  std::optional<Banner> update_banner{}, approval_banner{}, offline_banner{};
  McpCard mcp{};
  QuickConnect quick{};
  std::vector<FooterRow> footer{};

  friend bool operator==(const Model&, const Model&) = default;
};
Model build(const Inputs& inputs, const LanguageStore& language);

// The product line the welcome view and the popover show under the name.
std::string product_line(const LanguageStore& language);

}  // namespace tray_popover
}  // namespace quarrin::app
