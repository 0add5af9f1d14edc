#pragma once
// The sidebar's header, host menus and footer as plain data: the core status line (dot, text with
// the session counts of the render's tree index, the retry button's state and tooltip), which
// menu a host gets and the entries of the default host menu, a host's copyable address, and the
// footer's MCP and audit marks. The window draws these and runs the chosen entry; nothing here
// changes state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {
class LanguageStore;
}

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
// counts. The error's own message is not shown here. Connected, with a keyring that did not give
// the MCP token: "Keyring Locked" and a retry whose tooltip says why.
CoreStatusLine core_status_line(const LanguageStore& language, const CoreConnectionStatus& status,
                                std::int64_t active_local_sessions, std::int64_t active_connected_sessions,
                                const std::optional<std::string>& keyring_problem = std::nullopt);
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
  Connect,
  SplitRight,
  SplitDown,
  PortForwards,
  EditHost,
  Duplicate,
  CopyAddress,
  ToggleMcp,
  Delete,
};

struct HostMenuEntry {
  HostMenuAction action = HostMenuAction::Separator;
  std::string label;
  bool destructive = false;
  friend bool operator==(const HostMenuEntry&, const HostMenuEntry&) = default;
};

// The default menu: connect, the two splits, port forwards (not for RDP), edit, duplicate, copy
// the address ("Copy RDP Address" for RDP), the MCP opt-in (not for RDP) and delete.
std::vector<HostMenuEntry> default_host_menu(const LanguageStore& language, const HostItem& host);
// The menu a host gets. The peer-desktop menus come with the peer-desktop integration; until then
// those hosts get the default menu as well.
std::vector<HostMenuEntry> host_context_menu(const LanguageStore& language, const HostItem& host);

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
