#pragma once
// The sidebar's header, host menus and footer as plain data: the core status line (dot, text with
// the session counts of the render's tree index, the retry button's state and tooltip), which
// menu a host gets and the entries of the default and the two peer host menus (with their
// submenus), a host's copyable address, and the footer's MCP and audit marks. The window draws these and runs the chosen entry; nothing here
// changes state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/keyring/keyring_problem.hpp"
#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {
class AppStore;
class LanguageStore;
}  // namespace quarrin::app

namespace quarrin::app::sidebar {

struct SidebarTreeIndex;

// ---- header ------------------------------------------------------------------------------------

enum class StatusDot : std::uint8_t { Gray, Amber, Luminous, Crimson };

struct CoreStatusLine {
  StatusDot dot = StatusDot::Gray;
  std::string text;
  bool retry_shown = true;    // while not connected
  bool retry_enabled = true;  // not while starting or connecting
  std::string retry_tooltip;
  friend bool operator==(const CoreStatusLine&, const CoreStatusLine&) = default;
};

// "Core Connected" / "Core Ready · <n> Live" (connected sessions), "Core Offline" / "Core Error"
// with " · <n> Local" (connected local shells), "Starting Core..." and "Connecting..." without
// counts. The error's own message is not shown here. Connected to a daemon that serves only reads
// (nothing can be opened, run or changed through it): "Core Read-Only", amber, as short as "Core
// Connected" since the header has no room for more. Connected, with a keyring that did not give
// the MCP token: "No keyring", "Keyring locked" or "Keyring error", and a button whose tooltip
// (and accessible name) says what it does about it.
CoreStatusLine core_status_line(const LanguageStore& language, const CoreConnectionStatus& status,
                                std::int64_t active_local_sessions, std::int64_t active_connected_sessions,
                                const std::optional<KeyringProblem>& keyring_problem = std::nullopt,
                                bool reads_only = false);
bool is_busy(const CoreConnectionStatus& status) noexcept;

// The quick switcher button: its key from the key table, and its tooltip.
std::string quick_switcher_key();
std::string quick_switcher_tooltip(const LanguageStore& language);

// ---- host menus --------------------------------------------------------------------------------

// Peer-desktop hosts and hosts reached through a peer desktop get menus of their own; every other
// host the default menu.
enum class HostMenuKind : std::uint8_t { Default, PeerDesktop, PeerProxied };
HostMenuKind host_menu_kind(const HostItem& host) noexcept;

enum class HostMenuAction : std::uint8_t {
  Separator,
  Submenu,  // its entries in `children`
  Connect,  // with `shell` when the entry names one
  SplitRight,
  SplitDown,
  PortForwards,
  EditHost,
  Duplicate,
  CopyAddress,
  ToggleMcp,
  Delete,
  OpenRemoteFiles,
  TunnelSsh,  // the peer tunnel sheet, opened on the host with that kind selected
  TunnelVnc,
  TunnelRdp,
  OpenInBrisleApp,  // with `handoff`
  ConnectChild,     // the saved host `child`, routed through this peer
  NewLanSshViaBastion,
  NewLanRdpViaBastion,
  Probe,
  SetHubNode,        // `argument` the hub node id; none: follow the global setting
  ManageHubNodes,    // the hub settings
  DisconnectPool,    // `argument` the pooled link's key
  CopyText,          // `argument` the text
  OpenPeerTerminal,  // a terminal on the peer that carries a proxied host
};

struct HostMenuEntry {
  HostMenuAction action = HostMenuAction::Separator;
  std::string label;
  bool destructive = false;
  bool checked = false;  // drawn with a check mark: the current choice or the default shell
  std::string icon{};    // the symbol beside the label (brand::icon names it); none: text only
  std::optional<std::string> argument{};
  std::optional<BrisleShellKind> shell{};
  peer::BrisleHandoffMode handoff = peer::BrisleHandoffMode::Control;
  std::optional<HostItem> child{};
  std::vector<HostMenuEntry> children{};
  friend bool operator==(const HostMenuEntry&, const HostMenuEntry&) = default;
};

// What the peer menus read from the store when they are built (`peer_menu_facts`): the host's
// resolved peer target, the control hand-off link (none for a one-time code or an id or address
// that does not validate), the pooled link serving the host, the hosts that use it as a bastion,
// and the hub names of the peer status.
struct PeerMenuFacts {
  std::optional<BrislePeerTarget> target{};
  std::optional<std::string> handoff_url{};
  std::optional<peer::BrislePoolEntry> pool_entry{};
  std::vector<HostItem> child_hosts{};
  std::string effective_hub_display_name{};
  std::vector<peer::BrisleP2pNodeConfig> custom_nodes{};
};
PeerMenuFacts peer_menu_facts(AppStore& store, const HostItem& host);

// The default menu: connect, the two splits, port forwards (not for RDP), edit, duplicate, copy
// the address ("Copy RDP Address" for RDP), the MCP opt-in (not for RDP) and delete.
std::vector<HostMenuEntry> default_host_menu(const LanguageStore& language, const HostItem& host);
// A peer desktop's menu: its terminal (new tab, a chosen shell, the splits), files, the three
// tunnels, port forwards, the hand-off submenu (with a hand-off link), the bastion submenu, the
// probe, the hub node submenu (not for a direct address), the pooled link's disconnect (while one
// serves it), edit, duplicate, the "Copy" submenu, the MCP opt-in and delete.
std::vector<HostMenuEntry> peer_desktop_host_menu(const LanguageStore& language, const HostItem& host,
                                                  const PeerMenuFacts& facts);
// An SSH or RDP host behind a peer: its own connect and splits, files and port forwards (not for
// RDP), a terminal on the peer, the hand-off submenu, the tunnel probe, the hub node submenu (a
// device id target not named by a "host:" reference), the disconnect, edit, duplicate, "Copy",
// the MCP opt-in (not for RDP) and delete.
std::vector<HostMenuEntry> peer_proxied_host_menu(const LanguageStore& language, const HostItem& host,
                                                  const PeerMenuFacts& facts);
// "Sorvane Node": follow global, built-in, the self-hosted nodes, direct only, the settings; the
// stored hub node (trimmed, exact case) is checked.
HostMenuEntry hub_node_submenu(const LanguageStore& language, const HostItem& host, const PeerMenuFacts& facts);
// The menu a host gets.
std::vector<HostMenuEntry> host_context_menu(const LanguageStore& language, const HostItem& host,
                                             const PeerMenuFacts& facts = {});

// "<short path>" and " · <n> ms" when the link measured one.
std::string pool_path_text(const peer::BrislePoolEntry& entry);
// "Reachable: <peer name or host name>[ (<os>)] · <short path>[ · <n> ms]".
std::string probe_reachable_text(const peer::BrisleHostProbeResult& result, const std::string& host_name);
// The name an update's toast gives the hub node sent: "Follow Global", "Built-in Sorvane",
// "Direct Only", a self-hosted node's name, else the id itself.
std::string hub_node_choice_name(const std::optional<std::string>& hub_node_id,
                                 const std::vector<peer::BrisleP2pNodeConfig>& custom_nodes);

// "rdp://[domain\]user@host[:port]" for an RDP host (the user part only with a user, the domain
// only when it is not blank, the port only when it is not 3389); "[user@]host[:port]" for any
// other host (the port only when it is not 22).
std::string copy_host_address(const HostItem& host);

// ---- footer ------------------------------------------------------------------------------------

struct FooterMarks {
  bool mcp_running = false;          // the MCP server answers and runs
  std::int64_t security_alerts = 0;  // the count on the audit button, none at 0
  friend bool operator==(const FooterMarks&, const FooterMarks&) = default;
};
FooterMarks footer_marks(const std::optional<McpServerStatus>& mcp, std::size_t alert_count) noexcept;

}  // namespace quarrin::app::sidebar
