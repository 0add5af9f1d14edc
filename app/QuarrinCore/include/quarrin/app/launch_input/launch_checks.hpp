#pragma once
// What every application-side parser of outside launch input shares: the size limits, the text
// utilities (port, percent-decoding, host and port, the control-character guard, the display form
// of a launch URL), the checks of hosts, users, paths, jump chains, peer targets and whole specs,
// and the risk and network rules. Pure functions (the two redaction patterns are compiled once and
// shared); failures are ExternalLaunchError values, each check stopping at its first fault.
//
// A value that could reach a command line or a helper's arguments is refused when, trimmed, it
// begins with '-' (a program would read it as an option). "Trimmed" here means white space and
// line breaks removed at both ends; the control-character guard also refuses the bidirectional
// override and isolate characters.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"

namespace quarrin::app::ExternalLaunchParser {

inline constexpr std::size_t kMaxUrlUtf8Bytes = 64 * 1024;
inline constexpr std::size_t kMaxJmsUrlUtf8Bytes = 384 * 1024;
inline constexpr std::size_t kMaxConnectionFileBytes = 1024 * 1024;
inline constexpr std::string_view kDefaultTovanProxyAddr = "127.0.0.1:18080";

// ---- text utilities ------------------------------------------------------------------------------

// 1 to 65535; otherwise invalid_port("<n> (must be 1...65535)").
std::uint16_t validate_port(std::int64_t port);
// Decimal digits after at most one '+' or '-', then validate_port; invalid_port(text) otherwise.
std::uint16_t decimal_port(std::string_view text);
// %XX escapes decoded as UTF-8 ('+' stays); malformed_url("Invalid percent-encoding") otherwise.
std::string percent_decode(std::string_view text);

struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};
// Trimmed: "" gives an empty host; "[v6]" and "[v6]:port" (brackets dropped); "host:port" with
// exactly one ':' ("host:" is the host alone); any other text is a host without a port. The host
// is not checked here.
HostAndPort split_host_and_optional_port(std::string_view text);
// unsafe_parameter(field, "Contains forbidden control character (U+0009)") for C0, DEL and C1;
// "... Unicode bidirectional override character (U+202E)" for U+202A..U+202E, U+2066..U+2069.
void ensure_no_control_characters(std::string_view value, std::string_view field);
// The display form of a launch URL or command line: a JumpServer link as "jms://<redacted>", the
// password of the user information and sensitive parameter values as "***", peer one-time codes
// in peer links as "***" (device ids stay). Trimmed; never fails.
std::string redact_sensitive_url(std::string_view text);

// ---- target checks -------------------------------------------------------------------------------

// The trimmed host (a bracketed IPv6 literal without its brackets, a zone kept).
std::string validate_hostname(std::string_view host);
// Trimmed, possibly empty; no white space or shell metacharacters.
std::string validate_username(std::string_view user);
// Trimmed, possibly empty; '\' and the like allowed.
std::string validate_rdp_username(std::string_view user);
std::optional<std::string> validate_private_key_path(const std::optional<std::string>& path);
// "none" (any case) and blank give none; each hop "[user@]host[:port]" checked; the list trimmed.
std::optional<std::string> validate_jump_spec(const std::optional<std::string>& spec);
std::string validate_sorvane_node_id(std::string_view id);
// Blank gives none; otherwise one of the shells, any letter case.
std::optional<BrisleShellKind> parse_allowlisted_shell(const std::optional<std::string>& shell);

// Nothing changed.
void validate_ssh_spec(const EphemeralSshLaunchSpec& spec);
// Normalised in place first (no shared folder, certificate pins or ignored certificates; no
// gateway for usage methods 0 and 4), then host, user and domain replaced by their checked forms.
void validate_rdp_spec(EphemeralRdpLaunchSpec& spec);
void validate_brisle_spec(const EphemeralBrisleLaunchSpec& spec);

struct WindowsUser {
  std::string username;
  std::optional<std::string> domain;
  friend bool operator==(const WindowsUser&, const WindowsUser&) = default;
};
// "DOMAIN\user" or "user@domain" split; an explicit non-blank domain wins. Never fails.
WindowsUser normalize_windows_username_and_domain(std::string_view raw_username,
                                                  const std::optional<std::string>& explicit_domain);
// Every form of a valid one-time code in the name ("ABCD-EFGH", "ABCD EFGH", "ABCDEFGH", any
// case) replaced by "***".
std::string redact_blind_code_in_display_name(std::string_view display_name,
                                              const std::optional<SecretString>& ephemeral_code);

// ---- risk and network ----------------------------------------------------------------------------

struct RiskAssessment {
  ExternalLaunchRisk risk = ExternalLaunchRisk::Low;
  std::vector<std::string> reasons;
};
// Medium at most: an inline password, a key path, a jump chain, a custom proxy.
RiskAssessment evaluate_ssh_risk(const EphemeralSshLaunchSpec& spec, bool has_custom_proxy);
// High for an ignored certificate; medium for passwords, a gateway, an access token, an alternate
// shell, a custom proxy.
RiskAssessment evaluate_rdp_risk(const EphemeralRdpLaunchSpec& spec, bool has_custom_proxy);

// "localhost", "::1", "[::1]" or a dotted 127.x.y.z (names compared exactly).
bool is_loopback_host(std::string_view host);
// "*.ts.net" or a dotted address in 100.64.0.0/10.
bool is_tailscale_or_cgnat_host(std::string_view host);
// "Tailscale"; "Bastion :<port>" for a loopback host off its default port (unless
// `loopback_is_bastion` is false: a target typed on the launcher's command line names no bastion);
// else the fallback.
std::optional<std::string> resolve_network_badge(std::string_view hostname, std::uint16_t port,
                                                 std::uint16_t default_port, std::optional<std::string> fallback,
                                                 bool loopback_is_bastion = true);

struct ProxyChoice {
  ProxyType type = ProxyType::None;
  std::optional<std::string> address;
  bool custom = false;
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};
// From a query whose keys the caller lower-cased: "proxy" (else "proxy_type") and "proxy_addr".
ProxyChoice resolve_proxy_from_query(const std::map<std::string, std::string, std::less<>>& query,
                                     bool default_use_tovan_proxy);

}  // namespace quarrin::app::ExternalLaunchParser
