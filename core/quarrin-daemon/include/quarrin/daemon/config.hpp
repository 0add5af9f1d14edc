#pragma once
// The command line of quarrin-core and the configuration it resolves to.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/policy/config.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/version.hpp"

namespace quarrin::daemon {

inline constexpr std::string_view kProgramName = "quarrin-core";
inline constexpr std::string_view kVersion = kProjectVersion;
inline constexpr std::uint16_t kDefaultMcpPort = 18790;
inline constexpr std::string_view kMcpTokenEnv = "QUARRIN_MCP_TOKEN";
// The key the application that starts the daemon proves itself with (core.attach_application)
// comes through a descriptor only the daemon inherits, a socket pair on which the daemon asks for
// it once no other program can reach into it (read_key_channel); this variable holds the
// descriptor's number alone. Never the environment, the command line or
// the keyring, where another program of the same user could read it. Without one no client
// answers approvals.
inline constexpr std::string_view kAppKeyFdEnv = "QUARRIN_APP_KEY_FD";
// Where the application that starts the daemon reads why it could not start, should it not: the
// number of an inherited pipe's writing end. On a failed start the daemon writes its reason there,
// once, as two lines of plain text (the English form, then the Chinese) and nothing else.
inline constexpr std::string_view kStartReasonFdEnv = "QUARRIN_START_REASON_FD";
// Where older applications put the key itself: no longer read, and wiped when found.
inline constexpr std::string_view kOldAppKeyEnv = "QUARRIN_APP_KEY";
// Bytes a key channel may carry (the application's keys are 64).
inline constexpr std::size_t kMaxKeyChannelBytes = 4096;
// A token given to the daemon is refused when shorter (the daemon's own are 64 characters).
inline constexpr std::size_t kMinMcpTokenChars = 32;

struct CliArgs {
  std::filesystem::path data_dir;  // default_data_dir() unless --data-dir
  std::optional<std::uint32_t> parent_pid;
  bool no_watchdog = false;
  std::uint16_t mcp_port = kDefaultMcpPort;
  std::optional<SecretString> mcp_token;
  bool mcp_disabled = false;
  bool version = false;
  bool help = false;
};

// The command line without the program name; the error text on failure (exit status 2).
std::variant<CliArgs, std::string> parse_cli_args(std::span<const std::string_view> args);
std::string format_help();

// "~" and "~/rest" against HOME; anything else (and everything without HOME) unchanged.
std::filesystem::path expand_tilde(std::string_view text);

// $XDG_DATA_HOME/Quarrin when XDG_DATA_HOME is an absolute path, else <home>/.local/share/Quarrin
// with the home from HOME or the user database. Empty when no home is known: the daemon then
// refuses to start rather than fall back to a shared, predictable directory.
std::filesystem::path default_data_dir();

// The command safety policy's settings as the daemon hands them to its two policy engines: the
// lists empty, the depth 16; no option changes them.
using PolicyConfig = policy::PolicyConfig;

struct DaemonConfig {
  std::filesystem::path data_dir;
  std::string mcp_bind_addr = "127.0.0.1";
  std::uint16_t mcp_port = kDefaultMcpPort;
  SecretString mcp_token;                       // never logged
  std::optional<SecretString> application_key;  // from the key channel; never logged
  // Set when a starter meant this daemon to have a key (it named a key channel, or put a key where
  // older windows did) and none came: why, for the person. The daemon then serves only reads, so
  // a window that could make or hand over no key leaves nothing behind that acts for everyone.
  // Neither a key nor this: started by hand, and every client of this user may act.
  std::optional<std::string> reads_only;
  bool mcp_enabled = true;
  std::vector<std::string> mcp_allowed_origins;
  PolicyConfig policy;
  std::optional<std::vector<std::filesystem::path>> bootstrap_paths;
  std::optional<std::uint32_t> watchdog_parent_pid;
  std::chrono::milliseconds watchdog_interval{1000};
  std::chrono::milliseconds connect_timeout{15000};
  // The IPv4 address (host:port) whose route names our own IPv4 address when a peer dial meets an
  // IPv6 hub; nothing is sent to it.
  std::string peer_route_probe = "1.1.1.1:80";
  // The built-in hub's host name; empty: the one built in. Tests point it at loopback
  // (QUARRIN_BUILTIN_HUB_HOST), so that nothing they start looks the real one up.
  std::string builtin_hub_host;
  // The trust anchors of the peer hubs' WebSocket relays (their outer TLS on port 443): a PEM
  // file or a folder of PEM files, from QUARRIN_RELAY_CA; empty: the system's roots. For a hub
  // behind a company's own CA.
  std::filesystem::path relay_ca;
  std::uint64_t mcp_approval_timeout_secs = 60;
  bool mcp_gateway_switch = true;

  // `env_token`: QUARRIN_MCP_TOKEN when set and valid UTF-8. Cannot fail.
  static DaemonConfig from_cli_args(const CliArgs& cli, std::optional<SecretString> env_token);

  std::filesystem::path logs_dir_path() const;
  std::filesystem::path lock_file_path() const;
  std::filesystem::path gui_socket_path() const;
  std::filesystem::path mcp_socket_path() const;
  std::filesystem::path db_path() const;
  // What the store holds against other programs' writes, kept beside the data folder (never in
  // it): `<data folder>.kept`.
  std::filesystem::path kept_file_path() const;
};

// The application key from the descriptor named by QUARRIN_APP_KEY_FD (its decimal number, 3 or
// more): on a socket, asked for with one byte ('?'), after which the application sends it and
// closes its end; on a pipe, there already. Read to the end of the channel and closed. Nothing,
// with the reason in `problem`, when the number or what the channel carries is unusable (empty,
// too long, not UTF-8), or when this process is not closed to its user's other programs (a
// thread traced, or still dumpable: its closing at the start was kept from it), which the
// application is told with '!' and the tracer's pid, if any, in place of the question;
// surrounding blanks are dropped.
std::optional<SecretString> read_key_channel(std::string_view fd_text, std::string& problem);
// The start-reason pipe named by `fd_text` (kept from what the daemon starts), or -1 when it names
// no inherited pipe.
int take_start_reason_channel(std::string_view fd_text);
// Writes `reason` there as kStartReasonFdEnv says and closes it; nothing for -1.
void tell_start_failure(int fd, const text::PersonText& reason);

// The peer bootstrap files registered per data directory (compared component by component).
void register_bootstrap_paths_for_data_dir(const std::filesystem::path& data_dir,
                                           std::optional<std::vector<std::filesystem::path>> paths);
// Absent: use the default locations; an empty list: there are none.
std::optional<std::vector<std::filesystem::path>> bootstrap_paths_for_data_dir(const std::filesystem::path& data_dir);

}  // namespace quarrin::daemon
