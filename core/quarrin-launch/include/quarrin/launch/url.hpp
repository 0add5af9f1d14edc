#pragma once
// The pieces of a launch URL, read the same way for every scheme: authority (user, password,
// host, port), host and port text, percent-encoding and queries. Query values and passwords
// may be secrets and are decoded straight into wiping storage. Each throws LaunchParseError.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/launch/error.hpp"

namespace quarrin::launch {

inline constexpr std::size_t kMaxUrlBytes = 16 * 1024;

struct HostPort {
  std::string host;  // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
};

struct ParsedAuthority {
  std::string host;  // percent-decoded, brackets kept
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;  // percent-decoded; absent when empty
  std::optional<SecretString> password;
  std::optional<std::string> x_name;  // a WinSCP-style ";x-name=" option
  bool has_user_info = false;         // an '@' was written, even with nothing before it
  bool has_password_part = false;     // a password was written, even an empty one
};

// Keys are trimmed, lower-cased and decoded ('+' as a space); values are decoded ('+' kept).
using QueryPairs = std::vector<std::pair<std::string, SecretString>>;
// The same, a key given twice keeping its last value.
using QueryMap = std::map<std::string, SecretString, std::less<>>;

// A scheme of letters, digits, '+', '-', '.' before "://", or "ms-rd:" with more after it.
bool looks_like_url(std::string_view text);

ParsedAuthority parse_authority(std::string_view authority, bool allow_options);
// A link whose user name or password holds '/', '?' or '#' unencoded (ssh://u:p#w@host): a
// reader ends the authority early and takes a piece of the password for the host, the port or
// the path. For the text after "//", the position of the '@' that then ends the user
// information, or nothing when the link reads plainly. A query value holding '@' after a host
// and port (rdp://host:3389?username=user@corp) reads plainly.
std::optional<std::size_t> find_split_user_info(std::string_view after_slashes);
HostPort split_host_and_optional_port(std::string_view text);
// Decimal 1 to 65535 with an optional '+', surrounding white space allowed.
std::uint16_t parse_port_str(std::string_view text);

// "%XX" escapes to bytes, which must form UTF-8; '+' stays '+'.
std::string percent_decode(std::string_view text);
SecretString percent_decode_secret(std::string_view text);

QueryPairs parse_query_pairs(std::string_view query);
QueryMap parse_query_map(std::string_view query);
// The value of a key, if present.
const SecretString* query_get(const QueryMap& map, std::string_view key);
// The first of the keys that is present (present but empty counts).
const SecretString* query_first(const QueryMap& map, std::initializer_list<std::string_view> keys);

bool has_control_char(std::string_view text);
// Whether the text of an rdp: or ms-rd: URL after its scheme is RDP key/value settings.
bool looks_like_rdp_kv_payload(std::string_view text);
// $USER (else $LOGNAME when USER is absent or not UTF-8), trimmed, when it is a safe user name;
// else "root".
std::string default_local_username();

// Splits the options of a WinSCP-style user information (after its first ';') from a password
// after ':', so that the ':' of a host-key fingerprint does not start a password. Both are
// views into `text`.
std::pair<std::string_view, std::optional<std::string_view>> split_winscp_options_and_optional_password(
    std::string_view text);

}  // namespace quarrin::launch
