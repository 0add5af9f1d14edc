#pragma once
// Launch parsers: an outside URL, connection file or another client's command line in, one
// validated LaunchSocketWireRequest out, or the first LaunchParseError found (thrown; nothing
// partial is ever returned). They never log and never touch the network; only the
// connection-file readers read files, and only default_local_username reads the environment.
//
// Whatever would run a local program (the product scheme's exec action, command lines handed
// to /usr/bin/ssh, zero-trust tools) is only described as a "local_command" request, for the
// application to confirm and run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/launch/error.hpp"
#include "quarrin/launch/records.hpp"
#include "quarrin/launch/url.hpp"

namespace quarrin::launch {

// A password handed over apart (the launcher's standard input or environment), owned by the
// caller in wiping storage.
using PasswordView = std::optional<std::string_view>;

// ---- URLs ------------------------------------------------------------------------------------

// Trims, bounds (16384 bytes) and checks the URL, then hands it to its scheme's parser.
LaunchSocketWireRequest parse_launch_url(std::string_view url);
LaunchSocketWireRequest parse_launch_url_with_origin(std::string_view url, std::string_view origin,
                                                     std::string_view dialect);

// ssh, sftp and the SSH link schemes of other clients. `rest` is the text after the scheme's ':'.
LaunchSocketWireRequest parse_ssh_family_url(std::string_view url, std::string_view rest, std::string_view origin,
                                             std::string_view dialect, bool open_sftp,
                                             std::optional<std::string_view> client_label);
LaunchSocketWireRequest parse_quarrin_url(std::string_view url, std::string_view rest, std::string_view origin);
LaunchSocketWireRequest parse_rdp_url(std::string_view url, std::string_view rest, std::string_view origin,
                                      std::string_view dialect);
LaunchSocketWireRequest parse_ms_rd_url(std::string_view url, std::string_view rest, std::string_view origin,
                                        std::string_view dialect);
LaunchSocketWireRequest parse_jms_url(std::string_view url, std::string_view rest, std::string_view origin,
                                      std::string_view dialect);
LaunchSocketWireRequest parse_brisle_scheme_url(std::string_view url, std::string_view rest, std::string_view origin);
LaunchSocketWireRequest parse_sorvane_scheme_url(std::string_view url, std::string_view rest, std::string_view origin);
LaunchSocketWireRequest parse_mobaxterm_url(std::string_view url, std::string_view rest, std::string_view origin,
                                            std::string_view dialect);

// Reads the proxy keys of a query ("proxy"/"proxy_type", "proxy_addr", ...) into a type the
// caller set to "none" and an address it left absent.
void apply_proxy_query_params(const QueryMap& query, Text& proxy_type, OptText& proxy_addr);
// Fills a password given apart into the SSH and RDP parts and the peer passcode, each only
// where it is absent; an absent or empty password changes nothing.
LaunchSocketWireRequest apply_fallback_password(LaunchSocketWireRequest request, PasswordView password);

// ---- peer desktops ---------------------------------------------------------------------------

struct BrislePeerTarget {
  std::string kind;     // "device_id", "ephemeral_code", "direct_addr"
  SecretString target;  // "device:<id>", "code:<code>" or "direct:<address>"
  std::string display_name;
  std::optional<std::string> device_id;
  OptText code;
  std::optional<std::string> direct_addr;
  bool from_target_param = false;
};

BrislePeerTarget extract_brisle_peer_from_query(const QueryMap& query, std::optional<std::string_view> fallback);
LaunchSocketWireRequest build_brisle_wire_request_with_peer(std::string_view url, std::string_view origin,
                                                            std::string_view dialect, std::string_view default_mode,
                                                            const BrislePeerTarget& peer, const QueryMap& query);

// ---- connection files ------------------------------------------------------------------------

inline constexpr std::size_t kMaxConnectionFileBytes = 1 * 1024 * 1024;

// One read of a connection file: the name's own file judged first, without opening it for reading
// (a symbolic link is refused, not followed; a FIFO, a device or a folder is refused, never opened
// or waited on), then that file opened without blocking and close-on-exec, at most
// kMaxConnectionFileBytes taken, and one byte past the limit tells a file that grew after it was
// measured. The contents may hold secrets and live in wiping storage. Each side words its own
// errors from the fault.
struct BoundedFileRead {
  enum class Fault { None, Open, Stat, NotRegular, Link, TooLarge, Read };
  Fault fault = Fault::None;
  int os_error = 0;      // errno of Open, Stat and Read
  std::size_t size = 0;  // the size found, for TooLarge
  SecretString bytes;    // the contents when there is no fault
};
BoundedFileRead read_bounded_connection_file(const std::string& path);

// Session-file bytes to text: UTF-16 by its byte-order mark (or little-endian without one when
// every second byte of the start is zero), else UTF-8 with invalid sequences replaced.
SecretString decode_text_bytes(std::string_view bytes);
// The RDP settings map: keys lower-cased, the last of a key winning.
using RdpSettings = std::map<std::string, SecretString, std::less<>>;
LaunchRdpWireSpec parse_rdp_file_bytes_named(std::string_view bytes, std::optional<std::string_view> name);
LaunchRdpWireSpec parse_rdp_kv_string(std::string_view text);
LaunchRdpWireSpec build_rdp_spec_from_map(const RdpSettings& map, std::optional<std::string_view> name);
LaunchSshWireSpec parse_xsh_file_bytes_named(std::string_view bytes, std::optional<std::string_view> name);

// Opens the file without blocking (FIFOs, devices and directories are refused), reads at most
// 1 MiB and parses it by its extension.
LaunchSocketWireRequest parse_launch_file_with_origin(std::string_view path, std::string_view origin,
                                                      std::string_view dialect);
LaunchSocketWireRequest parse_launch_file(std::string_view path);

// ---- command lines ---------------------------------------------------------------------------

// Whether a command line is the user's own, typed to the launcher. Only then may it carry
// OpenSSH options that run local programs (ProxyCommand, LocalCommand, -F and the like); from
// any other origin they are refused.
enum class CommandLineTrust { Outside, UserTyped };

// What the options of a local command make an OpenSSH client (ssh, scp, sftp) do on this machine
// besides connecting, or a zero-trust tool through the options it hands on to ssh: run a program,
// load a library, read settings that may, write a log. One sentence per option, in the order
// given, naming the setting and its value ("ProxyCommand runs a local program: nc %h %p"), for
// the person who confirms the command; none for any other program.
std::vector<std::string> describe_local_code_options(std::string_view executable,
                                                     std::span<const std::string> arguments);

LaunchSocketWireRequest parse_openssh_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                          PasswordView password, std::string_view origin, std::string_view dialect,
                                          bool sftp, CommandLineTrust trust = CommandLineTrust::Outside);

// Another client's command line; the dialect follows from the program name and the arguments
// unless one is given ("openssh", "putty", "securecrt", "xshell", "mstsc", "iterm", "vpn_cli",
// "url_or_file", "native").
LaunchSocketWireRequest parse_cli_invocation_with_dialect(std::optional<std::string_view> program,
                                                          std::span<const std::string> args,
                                                          std::optional<std::string_view> cwd, PasswordView password,
                                                          std::optional<std::string_view> dialect,
                                                          CommandLineTrust trust = CommandLineTrust::Outside);
LaunchSocketWireRequest parse_cli_invocation(std::optional<std::string_view> program, std::span<const std::string> args,
                                             std::optional<std::string_view> cwd, PasswordView password);
// The launcher's own subcommands: open, ssh, sftp, rdp, exec.
LaunchSocketWireRequest parse_native_quarrin_subcommand(std::span<const std::string> args,
                                                        std::optional<std::string_view> cwd, PasswordView password,
                                                        std::string_view origin,
                                                        CommandLineTrust trust = CommandLineTrust::Outside);
LaunchSocketWireRequest parse_url_or_file_arg(std::string_view arg, std::optional<std::string_view> cwd,
                                              PasswordView password, std::string_view origin, std::string_view dialect);

// The last '/' or '\' component, without a final ".exe" (any case) when longer than four bytes.
std::string_view program_basename(std::string_view path);
std::string resolve_path_with_cwd(std::string_view path, std::optional<std::string_view> cwd);
// Words of a command line, with single and double quotes and backslash escapes; no expansion.
std::vector<std::string> split_simple_command_line(std::string_view text);
bool looks_like_connection_file(std::string_view text);

}  // namespace quarrin::launch
