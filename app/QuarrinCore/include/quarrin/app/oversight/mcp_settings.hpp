#pragma once
// The MCP settings page's logic: what the server status card shows (from the daemon's last
// status, or the defaults while none came), the opted-in host count, the bearer token as shown
// (masked until revealed), and the command link to the `quarrin-mcp` bridge with the path the
// stdio snippets name.
//
// The link lives at ~/.local/bin/quarrin-mcp, where the user may write. Linking replaces only a
// symbolic link already there (dangling or not), atomically: a regular file, a directory or
// anything else in the way is refused and left alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/keyring/keyring_problem.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/oversight/client_config.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {
class LanguageStore;
class SettingsStore;
}  // namespace quarrin::app

namespace quarrin::app::oversight {

struct McpServerCard {
  bool status_known = false;
  bool running = false;
  std::string title;     // "Streamable HTTP Server Running" / "... Stopped"
  std::string endpoint;  // the status's URL, else the default endpoint on the bind address
  std::string bind;      // the status's bind address (even empty), else 127.0.0.1
  std::uint16_t port = QuarrinConstants::kDefaultMcpHttpPort;
  std::string socket_path;             // the status's mcp.sock path (even empty), else the data directory's
  std::optional<std::string> clients;  // "1 client", "0 clients", only with a status
  bool switch_on = false;
  bool switch_enabled = false;  // connected and no switch request in flight
  // Why the endpoint is not listening ("Port 18790 is taken ..."), only then.
  std::optional<std::string> problem;
  // The port is held by another program (another user's Quarrin, say): the page offers a free one.
  bool port_taken = false;
  // The footer's note, true to the status: the bind address while listening, else that only
  // mcp.sock takes clients.
  std::string footer;
  // The browser origins the endpoint lets through, when it lets any ("Browser origins let
  // through: https://a.example, https://b.example"); a request naming another one is refused.
  std::optional<std::string> origins;
};
McpServerCard mcp_server_card(const std::optional<McpServerStatus>& status, bool connected, bool updating,
                              const std::filesystem::path& default_socket_path, const LanguageStore& language);

// What approvals bind and what they cannot, and how to run an agent that also runs commands of
// its own so that it stays under them: as another user (or in a container), over the HTTP
// endpoint with the token. `endpoint` is the card's.
struct McpBoundaryTexts {
  std::string title;
  std::string statement;
  std::vector<std::string> steps;
};
McpBoundaryTexts mcp_boundary_texts(const McpServerCard& card, const LanguageStore& language);

// "1 of 2 SSH host(s) currently opted-in for AI MCP access." (RDP hosts do not count).
std::string opted_in_hosts_text(const std::vector<HostItem>& hosts, const LanguageStore& language);

std::string switched_toast(bool enabled);
std::string switch_failed_toast(const std::string& error);

// ---- the port ----------------------------------------------------------------------------------

// The settings key of the port the user chose; the daemon is started on it (`--mcp-port`).
inline constexpr std::string_view kMcpPortKey = "mcpHttpPort";
std::optional<std::uint16_t> stored_mcp_port(const SettingsStore& defaults);
void store_mcp_port(SettingsStore& defaults, std::uint16_t port);
// A port nothing is bound to at the loopback address `bind` right now (the kernel's pick, in the
// ephemeral range); nullopt when the address takes none.
std::optional<std::uint16_t> pick_free_port(std::string_view bind);
std::string port_moved_toast(std::uint16_t port);
std::string port_failed_toast(const std::string& error);

// ---- the wizard --------------------------------------------------------------------------------

// The clients that reach the HTTP endpoint (the others start the stdio bridge).
bool uses_http_endpoint(McpClientTarget target) noexcept;
// While the endpoint does not listen, an HTTP client's snippet would point at nothing (or at
// another user's server on that port): the wizard shows this instead, nullopt when it listens.
std::optional<std::string> wizard_unavailable_text(McpClientTarget target, const McpServerCard& card,
                                                   const LanguageStore& language);

// ---- token -------------------------------------------------------------------------------------

// The whole token when revealed; else its first 6 characters, 24 bullets and its last 4; while
// there is none, why (the keyring's problem and what to do), else the waiting text.
SecretString display_token(std::string_view token, bool reveal, const LanguageStore& language,
                           const std::optional<KeyringProblem>& keyring_problem = std::nullopt);
std::string rotated_toast();
std::string rotation_failed_toast(const std::string& error);

// ---- the bridge link ---------------------------------------------------------------------------

// $HOME/.local/bin/quarrin-mcp (the home from HOME, else the user database).
std::filesystem::path mcp_link_path(const Environment& env);

class McpLinkError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { BinaryNotFound, DestinationIsDirectory, DestinationNotLink, InstallFailed };
  McpLinkError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Links `destination` to `binary` (an absolute target, never made relative): the binary must
// exist and not be a directory; missing parent directories are made; an existing link is
// replaced in one step; anything else at the destination is refused.
void install_mcp_link(const std::filesystem::path& binary, const std::filesystem::path& destination);

struct LinkOutcome {
  bool ok = false;
  std::string message;                               // shown beside the button
  std::optional<std::string> toast;                  // on success
  std::optional<std::filesystem::path> linked_path;  // the stdio snippets' path from now on
};
// Finds the bridge (QUARRIN_MCP_BIN, the application's directory, build trees) and links it.
LinkOutcome link_mcp_bridge(const Environment& env, const std::filesystem::path& executable_dir,
                            const std::filesystem::path& destination);

// Whether `link` leads to the bridge found (the same file): then there is nothing to link, as after
// scripts/install. False when it is missing, leads elsewhere or no bridge is found.
bool link_leads_to_bridge(const Environment& env, const std::filesystem::path& executable_dir,
                          const std::filesystem::path& link);

// The path the stdio snippets name: the link when something answers there, else the bridge
// found, else the link path all the same.
std::filesystem::path resolve_mcp_cli_path(const Environment& env, const std::filesystem::path& executable_dir,
                                           const std::filesystem::path& link_path);

}  // namespace quarrin::app::oversight
