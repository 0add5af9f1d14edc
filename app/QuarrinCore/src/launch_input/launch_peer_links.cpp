#include "quarrin/app/launch_input/launch_peer_links.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "link_query.hpp"

namespace quarrin::app::ExternalLaunchParser {

namespace {

using Error = ExternalLaunchError;

constexpr std::string_view kBlindCodeReason = "Uses one-time Brisle 8-character blind code";
constexpr std::string_view kPasscodeReason = "Contains inline Brisle passcode";
constexpr std::string_view kUnsupportedAction = "Unsupported quarrin://brisle action";

using link_query::lower;

// The value of the first key present (blank or not).
using link_query::first_of;

// The first key present decides: its trimmed value, none when blank.
std::optional<std::string> non_blank_first(const LaunchQuery& query, std::initializer_list<std::string_view> keys) {
  auto value = first_of(query, keys);
  if (!value) return std::nullopt;
  std::string t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// A device id or else a one-time code; none when the text is neither.
bool read_device_or_code(const std::string& text, BrisleTargetExtraction& out) {
  if (auto id = normalize_brisle_device_id(text)) {
    out.kind = BrisleTargetKind::DeviceId;
    out.device_id = id;
    out.trust_target = id;
    return true;
  }
  if (auto code = normalize_brisle_ephemeral_code(text)) {
    out.kind = BrisleTargetKind::EphemeralCode;
    out.ephemeral_code = std::move(code);
    return true;
  }
  return false;
}

using link_query::secret;

// The text that names the peer through which the session is tunnelled.
std::string route_reference(const BrisleTargetExtraction& t) {
  switch (t.kind) {
    case BrisleTargetKind::DeviceId: return t.device_id.value_or("");
    case BrisleTargetKind::EphemeralCode:
      return "code:" + (t.ephemeral_code ? std::string(t.ephemeral_code->view()) : std::string());
    case BrisleTargetKind::DirectAddr: return "direct:" + t.direct_addr.value_or("");
  }
  return {};
}

// How a peer is named in default display names of sessions through it.
std::string peer_word(const BrisleTargetExtraction& t) {
  switch (t.kind) {
    case BrisleTargetKind::DeviceId: return format_brisle_device_id(t.device_id.value_or(""));
    case BrisleTargetKind::EphemeralCode: return "Brisle Quick";
    case BrisleTargetKind::DirectAddr: return t.direct_addr.value_or("");
  }
  return {};
}

std::optional<std::string> checked_badge(const LaunchQuery& query, std::string fallback) {
  std::string badge = non_blank_first(query, {"badge"}).value_or(std::move(fallback));
  ensure_no_control_characters(badge, "badgeLabel");
  return badge;
}

std::optional<SecretString> checked_secret(const LaunchQuery& query, std::initializer_list<std::string_view> keys,
                                           std::string_view field) {
  auto value = non_blank_first(query, keys);
  if (value) ensure_no_control_characters(*value, field);
  return secret(std::move(value));
}

void add_peer_reasons(ExternalLaunchRequest& request, bool by_code, bool has_passcode) {
  if (by_code) {
    raise_risk(request.risk, ExternalLaunchRisk::Medium);
    request.risk_reasons.emplace_back(kBlindCodeReason);
  }
  if (has_passcode) {
    raise_risk(request.risk, ExternalLaunchRisk::Medium);
    request.risk_reasons.emplace_back(kPasscodeReason);
  }
}

ExternalLaunchRequest new_request(std::string_view raw, ExternalLaunchOrigin origin,
                                  std::optional<std::string> trust_host,
                                  const std::optional<SecretString>& code = std::nullopt) {
  ExternalLaunchRequest request;
  request.origin = origin;
  // A one-time code written into another parameter (a name) is masked in the summary too.
  request.raw_summary = redact_blind_code_in_display_name(redact_sensitive_url(raw), code);
  request.target_host_for_trust = std::move(trust_host);
  return request;
}

struct InnerTarget {
  std::string host;
  std::uint16_t port;
};

// The host behind the peer: 127.0.0.1 (the peer itself) unless the query names one.
InnerTarget inner_target(const LaunchQuery& query, bool target_consumed, std::uint16_t default_port) {
  const std::optional<std::string> raw = target_consumed
                                             ? first_of(query, {"target_host", "host", "hostname"})
                                             : first_of(query, {"target", "target_host", "host", "hostname"});
  std::string text = raw ? trimmed(*raw) : std::string();
  if (text.empty()) text = "127.0.0.1";
  const HostAndPort split = split_host_and_optional_port(text);
  InnerTarget out{validate_hostname(split.host), default_port};
  if (auto port = non_blank_first(query, {"port"})) {
    out.port = decimal_port(*port);
  } else if (split.port) {
    out.port = validate_port(*split.port);
  }
  return out;
}

struct Common {
  BrisleTargetExtraction target;
  std::optional<SecretString> passcode;
  std::optional<std::string> hub;
  std::string name;  // the code removed; may be blank
};

}  // namespace

BrisleTargetExtraction extract_brisle_target_from_query_or_path(const LaunchQuery& query,
                                                                const std::optional<std::string>& fallback_segment) {
  BrisleTargetExtraction out;
  if (auto id = non_blank_first(query, {"id", "device_id"})) {
    if (id->starts_with('-'))
      throw Error::unsafe_parameter("id", "Leading '-' in Brisle device ID is blocked (CVE-2023-51385)");
    out.device_id = normalize_brisle_device_id(*id);
    if (!out.device_id) throw Error::unsafe_parameter("id", "Invalid 9-digit Brisle device ID");
    out.kind = BrisleTargetKind::DeviceId;
    out.trust_target = out.device_id;
    return out;
  }
  if (auto code = non_blank_first(query, {"code", "ephemeral_code"})) {
    if (code->starts_with('-'))
      throw Error::unsafe_parameter("code", "Leading '-' in Brisle blind code is blocked (CVE-2023-51385)");
    out.ephemeral_code = normalize_brisle_ephemeral_code(*code);
    if (!out.ephemeral_code) throw Error::unsafe_parameter("code", "Invalid 8-character Brisle blind code");
    out.kind = BrisleTargetKind::EphemeralCode;
    return out;
  }
  const bool has_segment = fallback_segment && !trimmed(*fallback_segment).empty();
  if (!has_segment) {
    if (auto target = non_blank_first(query, {"target"})) {
      if (target->starts_with('-'))
        throw Error::unsafe_parameter("target", "Leading '-' in Brisle target is blocked (CVE-2023-51385)");
      if (read_device_or_code(*target, out)) {
        out.target_consumed = true;
        return out;
      }
    }
  }
  if (auto addr = non_blank_first(query, {"addr", "direct_addr", "direct"})) {
    if (addr->starts_with('-'))
      throw Error::unsafe_parameter("addr", "Leading '-' in Brisle direct address is blocked (CVE-2023-51385)");
    const HostAndPort split = split_host_and_optional_port(*addr);
    const std::string host = validate_hostname(split.host);
    out.kind = BrisleTargetKind::DirectAddr;
    out.direct_addr = peer::format_host_port(host, split.port.value_or(kBrisleDirectDefaultPort));
    out.trust_target = host;
    return out;
  }
  if (has_segment) {
    const std::string segment = trimmed(*fallback_segment);
    if (segment.starts_with('-'))
      throw Error::unsafe_parameter("target", "Leading '-' in Brisle target is blocked (CVE-2023-51385)");
    if (read_device_or_code(segment, out)) return out;
    throw Error::unsafe_parameter("target", "Brisle target must be a valid 9-digit DeviceId or 8-character blind code");
  }
  throw Error::missing_host("Missing 'id' or 'code' in Brisle launch URL");
}

std::string map_brisle_mode_query(std::string_view value) {
  const std::string mode = lower(value);
  if (mode == "pty" || mode == "terminal") return "pty";
  if (mode == "forward" || mode == "ssh") return "ssh";
  if (mode == "sftp" || mode == "rdp") return mode;
  throw Error::unsafe_parameter("mode", "Unsupported Brisle mode (allowed: terminal, pty, forward, ssh, sftp, rdp)");
}

ExternalLaunchRequest build_brisle_launch_request(std::string_view raw, std::string_view sub_action,
                                                  const LaunchQuery& query,
                                                  const std::optional<std::string>& fallback_segment,
                                                  ExternalLaunchOrigin origin, std::string_view badge_prefix) {
  Common c;
  c.target = extract_brisle_target_from_query_or_path(query, fallback_segment);
  c.passcode = checked_secret(query, {"passcode"}, "passcode");
  if (auto hub = non_blank_first(query, {"hub", "hub_node_id"})) c.hub = validate_sorvane_node_id(*hub);
  if (auto name = non_blank_first(query, {"name", "title"})) {
    ensure_no_control_characters(*name, "displayName");
    c.name = *name;
  }
  c.name = redact_blind_code_in_display_name(c.name, c.target.ephemeral_code);
  const bool by_code = c.target.kind == BrisleTargetKind::EphemeralCode;
  const std::string route = route_reference(c.target);

  if (sub_action == "pty" || sub_action == "terminal") {
    EphemeralBrisleLaunchSpec spec;
    spec.preferred_shell =
        parse_allowlisted_shell(first_of(query, {"shell", "preferred_shell"})).value_or(BrisleShellKind::Auto);
    spec.badge_label = checked_badge(query, std::string(badge_prefix) + "/pty");
    std::string name = trimmed(c.name);
    if (name.empty() && by_code) name = "Brisle Quick Connect";
    if (name.empty()) name = "Brisle " + peer_word(c.target);
    spec.display_name = std::move(name);
    spec.target_kind = c.target.kind;
    spec.device_id = c.target.device_id;
    spec.ephemeral_code = c.target.ephemeral_code;
    spec.direct_addr = c.target.direct_addr;
    spec.passcode = c.passcode;
    spec.hub_node_id = c.hub;
    validate_brisle_spec(spec);
    ExternalLaunchRequest request = new_request(raw, origin, c.target.trust_target, c.target.ephemeral_code);
    add_peer_reasons(request, by_code, c.passcode.has_value());
    request.payload = std::move(spec);
    return request;
  }

  if (sub_action == "ssh" || sub_action == "sftp") {
    const InnerTarget inner = inner_target(query, c.target.target_consumed, 22);
    EphemeralSshLaunchSpec spec;
    spec.hostname = inner.host;
    spec.port = inner.port;
    spec.username = validate_username(first_of(query, {"user", "username"}).value_or(""));
    spec.password = checked_secret(query, {"password", "pwd"}, "password");
    spec.private_key_path = validate_private_key_path(first_of(query, {"key", "identity_file", "private_key"}));
    if (auto path = non_blank_first(query, {"path"})) {
      ensure_no_control_characters(*path, "path");
      spec.initial_sftp_path = *path;
    }
    spec.badge_label = checked_badge(query, "Brisle SSH");
    std::string name = trimmed(c.name);
    if (name.empty()) {
      if (!spec.username.empty()) name = spec.username + "@";
      name += peer_word(c.target);
      if (spec.port != 22) name += ":" + std::to_string(spec.port);
    }
    spec.display_name = trimmed(name);
    spec.proxy_type = ProxyType::Brisle;
    spec.proxy_addr = route;
    spec.open_sftp_panel = sub_action == "sftp";
    spec.brisle_passcode = c.passcode;
    spec.brisle_hub_node_id = c.hub;
    validate_ssh_spec(spec);
    RiskAssessment risk = evaluate_ssh_risk(spec, true);
    ExternalLaunchRequest request = new_request(raw, origin, c.target.trust_target, c.target.ephemeral_code);
    request.risk = risk.risk;
    request.risk_reasons = std::move(risk.reasons);
    add_peer_reasons(request, by_code, c.passcode.has_value());
    request.payload = std::move(spec);
    return request;
  }

  if (sub_action == "rdp") {
    const InnerTarget inner = inner_target(query, c.target.target_consumed, 3389);
    EphemeralRdpLaunchSpec spec;
    spec.hostname = inner.host;
    spec.port = inner.port;
    const WindowsUser windows = normalize_windows_username_and_domain(
        first_of(query, {"user", "username"}).value_or(""), first_of(query, {"domain"}));
    spec.username = validate_rdp_username(windows.username);
    if (windows.domain) {
      ensure_no_control_characters(*windows.domain, "domain");
      if (trimmed(*windows.domain).starts_with('-'))
        throw Error::unsafe_parameter("domain", "Leading '-' in domain is blocked");
    }
    spec.domain = windows.domain;
    spec.password = checked_secret(query, {"password", "pwd"}, "password");
    spec.badge_label = checked_badge(query, "Brisle RDP");
    std::string name = trimmed(c.name);
    if (name.empty()) name = "RDP (" + peer_word(c.target) + ")";
    spec.display_name = trimmed(name);
    spec.rdp_config.domain = windows.domain;
    spec.proxy_type = ProxyType::Brisle;
    spec.proxy_addr = route;
    spec.brisle_passcode = c.passcode;
    spec.brisle_hub_node_id = c.hub;
    validate_rdp_spec(spec);
    RiskAssessment risk = evaluate_rdp_risk(spec, true);
    ExternalLaunchRequest request = new_request(raw, origin, c.target.trust_target, c.target.ephemeral_code);
    request.risk = risk.risk;
    request.risk_reasons = std::move(risk.reasons);
    add_peer_reasons(request, by_code, c.passcode.has_value());
    request.payload = std::move(spec);
    return request;
  }
  throw Error::malformed_url(kUnsupportedAction);
}

ExternalLaunchRequest build_direct_brisle_launch_request(std::string_view raw, std::string_view raw_endpoint,
                                                         std::optional<std::uint16_t> explicit_port_override,
                                                         const LaunchQuery& query, ExternalLaunchOrigin origin) {
  const std::string endpoint = trimmed(raw_endpoint);
  if (endpoint.starts_with('-'))
    throw Error::unsafe_parameter("addr", "Leading '-' in Brisle direct address is blocked (CVE-2023-51385)");
  std::string host;
  std::uint16_t port = kBrisleDirectDefaultPort;
  if (explicit_port_override) {
    host = validate_hostname(endpoint);
    port = validate_port(*explicit_port_override);
  } else {
    const HostAndPort split = split_host_and_optional_port(endpoint);
    host = validate_hostname(split.host);
    if (split.port) port = validate_port(*split.port);
  }
  const std::string address = peer::format_host_port(host, port);
  EphemeralBrisleLaunchSpec spec;
  spec.preferred_shell =
      parse_allowlisted_shell(first_of(query, {"shell", "preferred_shell"})).value_or(BrisleShellKind::Auto);
  spec.passcode = checked_secret(query, {"passcode"}, "passcode");
  std::string name;
  if (auto given = non_blank_first(query, {"name", "title"})) {
    ensure_no_control_characters(*given, "displayName");
    name = *given;
  }
  spec.badge_label = checked_badge(query, "brisle://direct");
  spec.display_name = name.empty() ? "Brisle " + address : name;
  spec.target_kind = BrisleTargetKind::DirectAddr;
  spec.direct_addr = address;
  validate_brisle_spec(spec);
  ExternalLaunchRequest request = new_request(raw, origin, host);
  add_peer_reasons(request, false, spec.passcode.has_value());
  request.payload = std::move(spec);
  return request;
}

ExternalLaunchRequest parse_quarrin_brisle_action(std::string_view raw, const ParsedAuthorityUrl& authority,
                                                  ExternalLaunchOrigin origin) {
  const auto& segments = authority.raw_path_segments;
  const auto& query = authority.query;
  const auto from_query = [&] {
    const auto mode = non_blank_first(query, {"mode", "action"});
    return map_brisle_mode_query(mode.value_or("pty"));
  };
  std::string sub_action;
  std::optional<std::string> fallback;
  if (segments.empty()) {
    sub_action = from_query();
  } else {
    const std::string first = percent_decode(segments.front());
    const std::string word = lower(first);
    static constexpr std::string_view kWords[] = {"pty", "terminal", "ssh", "sftp", "rdp", "forward"};
    if (std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords)) {
      if (word == "pty" || word == "terminal") {
        const auto mode = non_blank_first(query, {"mode", "action"});
        sub_action = mode ? map_brisle_mode_query(*mode) : word;
      } else {
        sub_action = word == "forward" ? "ssh" : word;
      }
      if (segments.size() >= 2) fallback = percent_decode(segments[1]);
    } else if (word == "connect" || word == "assist") {
      sub_action = from_query();
      if (segments.size() >= 2) fallback = percent_decode(segments[1]);
    } else if (segments.size() == 1 && (normalize_brisle_device_id(first) || normalize_brisle_ephemeral_code(first) ||
                                        trimmed(first).starts_with('-'))) {
      sub_action = from_query();
      fallback = first;
    } else {
      throw Error::malformed_url(kUnsupportedAction);
    }
  }
  return build_brisle_launch_request(raw, sub_action, query, fallback, origin, "quarrin://brisle");
}

ExternalLaunchRequest parse_brisle_scheme_url(std::string_view raw, ExternalLaunchOrigin origin) {
  const ParsedAuthorityUrl url = parse_authority_url(raw, true);
  const std::string action = lower(url.host);
  if (action == "connect" || action == "assist") {
    std::optional<std::string> fallback;
    if (!url.raw_path_segments.empty()) fallback = percent_decode(url.raw_path_segments.front());
    std::string sub_action = "pty";
    if (auto mode = first_of(url.query, {"mode"})) {
      const std::string m = lower(trimmed(*mode));
      if (m == "terminal" || m == "pty") {
        sub_action = "pty";
      } else if (m == "forward" || m == "ssh") {
        sub_action = "ssh";
      } else if (m == "rdp") {
        sub_action = "rdp";
      } else {
        throw Error::unsafe_parameter(
            "mode", "Unsupported brisle://" + action + " mode '" + m + "' (allowed: terminal, forward, ssh, rdp)");
      }
    }
    return build_brisle_launch_request(raw, sub_action, url.query, fallback, origin, "brisle://" + action);
  }
  if (action == "direct") {
    std::optional<std::string> endpoint;
    if (!url.raw_path_segments.empty()) {
      endpoint = percent_decode(url.raw_path_segments.front());
    } else {
      endpoint = non_blank_first(url.query, {"addr", "host"});
    }
    if (!endpoint || trimmed(*endpoint).empty())
      throw Error::missing_host("Missing host in brisle://direct/<host:port>");
    return build_direct_brisle_launch_request(raw, *endpoint, std::nullopt, url.query, origin);
  }
  if (action == "server") {
    throw Error::malformed_url(
        "brisle://server/import URIs configure P2P bootstrap nodes in Settings rather than opening a session");
  }
  if (url.raw_path_segments.empty() && !url.host.empty()) {
    if (url.explicit_port)
      return build_direct_brisle_launch_request(raw, url.host, url.explicit_port, url.query, origin);
    if (url.host.find_first_of(".:") != std::string::npos || action == "localhost")
      return build_direct_brisle_launch_request(raw, url.host, std::nullopt, url.query, origin);
  }
  throw Error::malformed_url("Unsupported brisle:// action");
}

void parse_sorvane_scheme_url(std::string_view raw, ExternalLaunchOrigin) {
  const ParsedAuthorityUrl url = parse_authority_url(raw, true);
  const std::string action = lower(url.host);
  const std::string sub =
      url.raw_path_segments.empty() ? std::string() : lower(percent_decode(url.raw_path_segments.front()));
  if ((action == "node" || action == "server") && (sub == "import" || sub.empty())) {
    throw Error::malformed_url(
        "sorvane://node/import URIs configure Sorvane nodes in Settings \u2192 Sorvane Relay rather than opening a "
        "session");
  }
  throw Error::malformed_url("Unsupported sorvane:// action '" + action + "'");
}

}  // namespace quarrin::app::ExternalLaunchParser
