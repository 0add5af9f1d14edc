#pragma once
// What every view of peer-desktop (Brisle) hosts uses to read, check and show what the user types
// and what the hub reports: trimmed texts, nine-digit device ids and their grouping, the one-line
// subtitle of a peer host, host-and-port and domain-and-user splitting, the strict check of a
// direct peer address, the optional pinned-key check, a secret-free preview of a node import link,
// a shortened public key, round-trip times, and the lookup of a remembered file-panel path.
//
// Nothing here fails loudly: an unusable input gives nothing, false, a default or the trimmed
// input; the calling view words any message. "Trimmed" is without Unicode white space at either
// end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app::brisle_ui {

// A direct address on this port is shown without it.
inline constexpr std::uint16_t kDefaultDirectPort = 28418;
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

std::optional<std::string> non_empty_string(std::optional<std::string_view> text);
std::string string_value(std::optional<std::string_view> text);
// Stores the value unchanged; into an optional, nothing for an empty value (no trimming).
void assign_string(std::string& target, std::string_view value);
void assign_string(std::optional<std::string>& target, std::string_view value);

// The nine digits of a device id ("123 456 789", "br:123-456-789"), or none.
std::optional<std::string> normalized_9digit_device_id(std::optional<std::string_view> text);
// A valid id as "123 456 789"; anything else as typed, trimmed; nothing as the empty text.
std::string formatted_device_id(std::optional<std::string_view> text);

// "10.0.0.5 · Auto Detect", "ID 123 456 789 · Bash (Unix)".
std::string host_subtitle(const HostItem& host);

struct HostPort {
  std::string host{};
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// Lenient: "[::1]:2222", "host:22", ":22" (loopback), "fe80::1" (whole, default port); a bad port
// keeps the whole text with the default port.
HostPort parse_host_and_port(std::string_view text, std::uint16_t default_port);

struct DomainUser {
  std::optional<std::string> domain{};
  std::string username{};
  friend bool operator==(const DomainUser&, const DomainUser&) = default;
};
// "CORP\alice" is (CORP, alice); the default user stands in for an empty one.
DomainUser parse_domain_and_username(std::string_view text, std::string_view default_username);

// Strict: a host name of letters, digits, '.', '-', '_' (not leading '-') or a bracketed IPv6
// address, and a port 1 to 65535; none for anything else.
std::optional<HostPort> validate_direct_endpoint(std::string_view text, std::uint16_t default_port);
// Empty after trimming, or exactly 64 hexadecimal digits.
bool is_valid_optional_hex64_fingerprint(std::string_view text);

// The link with the values of its secret query keys (ak, access_key, accesskey, sorvane_access_key,
// entitlement_token, token, secret; any case) masked; every item keeps its name and place.
std::string redact_import_uri(std::string_view uri);
// Short keys whole ("—" when empty); from 19 characters on the first 10, "…" and the last 8.
std::string truncate_pubkey(std::string_view key);

std::optional<std::string> format_rtt_ms(std::optional<double> ms);
std::optional<std::string> format_rtt_ms(std::optional<std::int64_t> ms);
std::optional<std::string> format_rtt_ms(std::optional<std::uint32_t> ms);
std::optional<std::string> format_rtt_ms(std::optional<std::uint64_t> ms);
// Hub counters as a signed count: an unsigned 64-bit value clamped, nothing as 0.
std::int64_t int_count(std::optional<std::uint64_t> value);
std::int64_t int_count(std::optional<std::int64_t> value);

// The session's deterministic identifier: "00000000-0000-0000-0000-0000" and the id as eight
// lower-case hexadecimal digits.
Uuid deterministic_session_uuid(std::uint32_t session_id);
// The remembered file-panel path of a session, trimmed and not empty, or none. By session id;
// by identifier (the session's UUID, then the tab, then the deterministic one); by text (the id in
// decimal, then the session's UUID, then the tab).
std::optional<std::string> resolved_sftp_path(const std::map<std::uint32_t, std::string>& paths,
                                              std::uint32_t session_id);
std::optional<std::string> resolved_sftp_path(const std::map<Uuid, std::string>& paths, std::uint32_t session_id,
                                              std::optional<Uuid> tab_id, std::optional<std::string_view> session_uuid);
std::optional<std::string> resolved_sftp_path(const std::map<std::string, std::string>& paths, std::uint32_t session_id,
                                              std::optional<Uuid> tab_id, std::optional<std::string_view> session_uuid);

}  // namespace quarrin::app::brisle_ui
