#pragma once
// Links that reach a peer desktop (Brisle): the product scheme's "quarrin://brisle/..." branch,
// the peer product's own "brisle://" scheme, and the hub scheme "sorvane://", which only configures
// hub nodes and is always refused with an explanation. A link asks for a terminal on the peer, or
// for an SSH, SFTP or RDP session to a host behind it, tunnelled through the peer link (proxy kind
// brisle, the proxy address naming the peer: its device id, "code:<code>" or "direct:<address>").
//
// Pure functions giving one complete, validated request or the first ExternalLaunchError; nothing
// contacts the peer or the hub. Query maps have the lower-cased keys of parse_authority_url. Where
// several keys are named for one value, the first key present decides, even when its value is
// blank. No Asio or Qt (the fuzz preset builds them).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"

namespace quarrin::app::ExternalLaunchParser {

using LaunchQuery = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint16_t kBrisleDirectDefaultPort = 28418;

struct BrisleTargetExtraction {
  BrisleTargetKind kind = BrisleTargetKind::DeviceId;
  std::optional<std::string> device_id{};
  std::optional<SecretString> ephemeral_code{};
  std::optional<std::string> direct_addr{};
  std::optional<std::string> trust_target{};  // the device id or the direct host; none for a code
  bool target_consumed = false;               // the peer came from the "target" key
};

// "id"/"device_id", then "code"/"ephemeral_code", then "target" (only without a fallback
// segment), then "addr"/"direct_addr"/"direct", then the fallback segment; the first that holds a
// value decides. missing_host when none does.
BrisleTargetExtraction extract_brisle_target_from_query_or_path(const LaunchQuery& query,
                                                                const std::optional<std::string>& fallback_segment);
// pty|terminal -> "pty", forward|ssh -> "ssh", "sftp", "rdp" (any case); anything else refused.
std::string map_brisle_mode_query(std::string_view value);

// A terminal ("pty"/"terminal"), SSH ("ssh", "sftp") or RDP ("rdp") request through the peer the
// query and the fallback segment name. The default badges are `badge_prefix` + "/pty",
// "Brisle SSH" and "Brisle RDP"; a one-time code and a passcode raise the risk to medium.
ExternalLaunchRequest build_brisle_launch_request(std::string_view raw, std::string_view sub_action,
                                                  const LaunchQuery& query,
                                                  const std::optional<std::string>& fallback_segment,
                                                  ExternalLaunchOrigin origin, std::string_view badge_prefix);
// A terminal on a peer reached at a network address (port 28418 unless given; an override port
// makes the whole endpoint the host).
ExternalLaunchRequest build_direct_brisle_launch_request(std::string_view raw, std::string_view raw_endpoint,
                                                         std::optional<std::uint16_t> explicit_port_override,
                                                         const LaunchQuery& query, ExternalLaunchOrigin origin);

// "quarrin://brisle[/<action>[/<target>]]?..." (the authority already split).
ExternalLaunchRequest parse_quarrin_brisle_action(std::string_view raw, const ParsedAuthorityUrl& authority,
                                                  ExternalLaunchOrigin origin);
// "brisle://connect|assist/[target]", "brisle://direct/host:port", "brisle://host:port".
ExternalLaunchRequest parse_brisle_scheme_url(std::string_view raw, ExternalLaunchOrigin origin);
// Always throws: node imports belong to the hub settings.
[[noreturn]] void parse_sorvane_scheme_url(std::string_view raw, ExternalLaunchOrigin origin);

}  // namespace quarrin::app::ExternalLaunchParser
