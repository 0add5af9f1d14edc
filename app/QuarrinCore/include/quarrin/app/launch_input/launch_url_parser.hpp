#pragma once
// The application's parser of launch URLs: one entry that bounds and screens the text and hands
// it to the parser of its scheme (ssh, sftp, the WinSCP, Xshell, Xftp, SecureCRT, PuTTY, KiTTY,
// MobaXterm and Teleport forms, and the product's own quarrin:// actions), giving one complete,
// validated request or the first error found.
//
// Launch URLs are split by our own splitter, not a general URL library: other clients write user
// names with ";fingerprint=" options, passwords with raw '#', IPv6 hosts with zones and query keys
// in any letter case, which general parsers reject or reshape. Pure functions, no Asio or Qt (the
// fuzz preset builds them).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"

namespace quarrin::app::ExternalLaunchParser {

// A nested "-url " link of another client's scheme is followed this many levels deep.
inline constexpr int kMaxNestedUrlDepth = 4;

struct ParsedAuthorityUrl {
  std::string user;                     // percent-decoded; empty when none
  std::optional<std::string> password;  // none without ':' in the user information
  std::string host;                     // percent-decoded, brackets removed, not yet checked
  std::optional<std::uint16_t> explicit_port;
  std::string path;  // percent-decoded, with its leading '/'; empty when absent
  std::vector<std::string> raw_path_segments;
  std::map<std::string, std::string, std::less<>> query;  // lower-cased keys, last value wins
  std::map<std::string, std::vector<std::string>, std::less<>> multi_query;
};

// scheme://user-info@host:port/path?query#fragment. A '#' inside the user information does not
// start a fragment; query keys have '+' turned into a blank and are lower-cased, values keep '+'.
ParsedAuthorityUrl parse_authority_url(std::string_view raw, bool strip_user_info_semicolon_options);

struct UserInfo {
  std::string user;
  std::optional<std::string> password;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
// "user:pass", or with options "user;fingerprint=ssh-ed25519 aa:bb:cc:pass" (the password after
// the fingerprint's last ':').
UserInfo decode_user_info(std::string_view text, bool strip_semicolon_options);

struct UserPassHost {
  std::string user;
  std::optional<std::string> password;
  std::string host_and_port;
  friend bool operator==(const UserPassHost&, const UserPassHost&) = default;
};
// "user:pass@host:port" split at the last '@'.
UserPassHost split_user_pass_and_host_port(std::string_view text);

// The entry for every launch URL. Unknown schemes and schemes this version cannot open yet fail
// with unsupported_scheme.
ExternalLaunchRequest parse_url(std::string_view url, ExternalLaunchOrigin origin, bool default_use_tovan_proxy);

// The words of a plain command ("ssh user@host -p 22"), or none when it holds shell syntax (any
// of ;|&`$><()\*?[]{}# or a line break, even quoted), an unclosed quote, a '~' other than one
// leading "~/", or no words.
std::optional<std::vector<std::string>> tokenize_simple_command_if_safe(std::string_view command);

// A scripted "do script" command line as a local command of high risk, origin dbus_script: a plain
// "ssh ..." or "sftp ..." runs that program directly; anything else runs as `login_shell -c text`.
// A NUL, a line break inside the text or any other control character refuses it. `home` expands a
// leading "~/" of the program.
ExternalLaunchRequest parse_script_command(std::string_view text, bool hold_on_exit, std::string_view login_shell,
                                           std::string_view home);

}  // namespace quarrin::app::ExternalLaunchParser
