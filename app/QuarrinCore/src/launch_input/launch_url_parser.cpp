#include "quarrin/app/launch_input/launch_url_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "quarrin/app/launch_input/jump_server.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_file_parser.hpp"
#include "quarrin/app/launch_input/launch_peer_links.hpp"
#include "link_query.hpp"

namespace quarrin::app::ExternalLaunchParser {

namespace {

using Error = ExternalLaunchError;
using Query = std::map<std::string, std::string, std::less<>>;

using link_query::lower;

using link_query::first_of;

// The first key present whose trimmed value is not blank.
std::optional<std::string> first_non_blank(const Query& query, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto it = query.find(key); it != query.end()) {
      std::string value = trimmed(it->second);
      if (!value.empty()) return value;
    }
  return std::nullopt;
}

// The first key present decides: its trimmed value, none when blank.
std::optional<std::string> non_empty_first(const Query& query, std::initializer_list<std::string_view> keys) {
  auto value = first_of(query, keys);
  if (!value) return std::nullopt;
  std::string t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// A decimal port: an optional sign and digits; anything else is invalid_port(text).
using link_query::secret;

// One request around a parsed target: its name settled, checked, rated, and the link kept redacted.
template <class Spec, class Validate, class Evaluate>
ExternalLaunchRequest assemble(Spec spec, bool custom_proxy, std::string_view raw, ExternalLaunchOrigin origin,
                               Validate validate, Evaluate evaluate) {
  settle_display_name(spec);
  validate(spec);
  RiskAssessment risk = evaluate(spec, custom_proxy);
  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = redact_sensitive_url(raw);
  request.target_host_for_trust = spec.hostname;
  request.risk = risk.risk;
  request.risk_reasons = std::move(risk.reasons);
  request.payload = std::move(spec);
  return request;
}

ExternalLaunchRequest assemble_ssh(EphemeralSshLaunchSpec spec, bool custom_proxy, std::string_view raw,
                                   ExternalLaunchOrigin origin) {
  return assemble(
      std::move(spec), custom_proxy, raw, origin, [](EphemeralSshLaunchSpec& s) { validate_ssh_spec(s); },
      [](EphemeralSshLaunchSpec& s, bool proxy) { return evaluate_ssh_risk(s, proxy); });
}

ExternalLaunchRequest assemble_rdp(EphemeralRdpLaunchSpec spec, bool custom_proxy, std::string_view raw,
                                   ExternalLaunchOrigin origin) {
  return assemble(
      std::move(spec), custom_proxy, raw, origin, [](EphemeralRdpLaunchSpec& s) { validate_rdp_spec(s); },
      [](EphemeralRdpLaunchSpec& s, bool proxy) { return evaluate_rdp_risk(s, proxy); });
}

ExternalLaunchRequest parse_at_depth(std::string_view url, ExternalLaunchOrigin origin, bool tovan, int depth);

// The redacted text of a link the splitter could not read. Without "://" the redactor cannot find
// the user information, so whatever stands between the scheme and the last '@' is masked too.
std::string redacted_for_error(std::string_view text) {
  std::string out = redact_sensitive_url(text);
  if (out.find("://") != std::string::npos) return out;
  const auto colon = out.find(':');
  const auto at = out.rfind('@');
  if (colon != std::string::npos && at != std::string::npos && at > colon)
    out = out.substr(0, colon + 1) + "***" + out.substr(at);
  return out;
}

// ---- ssh, sftp, winscp-sftp, winscp-scp ------------------------------------------------------------

ExternalLaunchRequest parse_standard_ssh(std::string_view raw, ExternalLaunchOrigin origin, bool open_sftp,
                                         std::string_view default_badge, bool tovan) {
  ParsedAuthorityUrl url = parse_authority_url(raw, true);
  EphemeralSshLaunchSpec spec;
  std::string host = url.host;
  if (host.empty()) host = first_of(url.query, {"host", "hostname"}).value_or("");
  spec.hostname = validate_hostname(host);
  if (url.explicit_port) {
    spec.port = *url.explicit_port;
  } else if (auto port = first_of(url.query, {"port"}); port && !port->empty()) {
    spec.port = decimal_port(*port);
  }
  std::string user = url.user;
  if (user.empty()) user = first_of(url.query, {"user", "username"}).value_or("");
  spec.username = validate_username(user);
  if (url.password && !trimmed(*url.password).empty()) {
    spec.password = secret(trimmed(*url.password));
  } else if (auto password = non_empty_first(url.query, {"password"})) {
    spec.password = secret(std::move(password));
  }
  spec.private_key_path = validate_private_key_path(first_of(url.query, {"key", "identity_file", "private_key"}));
  spec.jump_spec = validate_jump_spec(first_of(url.query, {"jump", "proxyjump", "jump_spec"}));
  const ProxyChoice proxy = resolve_proxy_from_query(url.query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  spec.open_sftp_panel = open_sftp;
  if (open_sftp) {
    if (auto path = non_empty_first(url.query, {"path"})) {
      ensure_no_control_characters(*path, "path");
      spec.initial_sftp_path = *path;
    } else if (!url.path.empty() && url.path != "/") {
      ensure_no_control_characters(url.path, "path");
      spec.initial_sftp_path = url.path.starts_with("/~/") || url.path == "/~" ? url.path.substr(1) : url.path;
    }
  }
  std::optional<std::string> badge = non_empty_first(url.query, {"badge"});
  if (!badge) badge = std::string(default_badge);
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, badge);
  spec.display_name = non_empty_first(url.query, {"name", "title"}).value_or("");
  return assemble_ssh(std::move(spec), proxy.custom, raw, origin);
}

// ---- putty, kitty, securecrt, xshell, xftp (and MobaXterm's ssh forms) -------------------------------

ExternalLaunchRequest parse_client_scheme(std::string_view raw, ExternalLaunchOrigin origin, bool open_sftp,
                                          std::string_view badge, bool tovan, int depth) {
  if (const auto sep = raw.find("://"); sep != std::string_view::npos) {
    std::optional<std::string> decoded;
    try {
      decoded = percent_decode(raw.substr(sep + 3));
    } catch (const Error&) {
    }
    if (decoded) {
      std::string inner = trimmed(*decoded);
      if (lower(inner).starts_with("-url ")) {
        inner = trimmed(std::string_view(inner).substr(5));
        ensure_no_control_characters(inner, "url");
        // Each level is a new call: without a bound, a 64 KiB link nests deep enough to end the
        // stack.
        if (depth >= kMaxNestedUrlDepth) throw Error::malformed_url("Nested -url launch links exceed 4 levels");
        ExternalLaunchRequest request = parse_at_depth(inner, origin, tovan, depth + 1);
        if (auto* ssh = std::get_if<EphemeralSshLaunchSpec>(&request.payload)) {
          ssh->badge_label = resolve_network_badge(ssh->hostname, ssh->port, 22, std::string(badge));
          if (open_sftp) ssh->open_sftp_panel = true;
        }
        // The inner link's own summary, already redacted: the escaped outer text hides its user
        // information from the redactor.
        request.raw_summary = lower(raw.substr(0, sep)) + "://-url " + request.raw_summary;
        return request;
      }
    }
  }
  ParsedAuthorityUrl url = parse_authority_url(raw, true);
  EphemeralSshLaunchSpec spec;
  std::string host = url.host;
  static constexpr std::string_view kPlaceholders[] = {"open", "connect", "ssh", "sftp", "session", "start"};
  if (auto query_host = first_of(url.query, {"host", "hostname", "server", "ip"});
      query_host && !trimmed(*query_host).empty() &&
      (host.empty() ||
       std::find(std::begin(kPlaceholders), std::end(kPlaceholders), lower(host)) != std::end(kPlaceholders)))
    host = trimmed(*query_host);
  spec.hostname = validate_hostname(host);
  if (url.explicit_port) {
    spec.port = *url.explicit_port;
  } else if (auto port = non_empty_first(url.query, {"port"})) {
    spec.port = decimal_port(*port);
  }
  std::string user = url.user;
  if (user.empty()) user = first_of(url.query, {"user", "username", "login"}).value_or("");
  spec.username = validate_username(user);
  if (url.password && !trimmed(*url.password).empty()) {
    spec.password = secret(trimmed(*url.password));
  } else if (auto password = non_empty_first(url.query, {"password", "pwd"})) {
    spec.password = secret(std::move(password));
  }
  spec.private_key_path = validate_private_key_path(first_of(url.query, {"key", "identity_file"}));
  spec.jump_spec = validate_jump_spec(first_of(url.query, {"jump", "proxyjump"}));
  const ProxyChoice proxy = resolve_proxy_from_query(url.query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  spec.open_sftp_panel = open_sftp;
  if (open_sftp) {
    if (auto path = non_empty_first(url.query, {"path"})) {
      ensure_no_control_characters(*path, "path");
      spec.initial_sftp_path = *path;
    } else if (!url.path.empty() && url.path != "/") {
      ensure_no_control_characters(url.path, "path");
      spec.initial_sftp_path = url.path;
    }
  }
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, std::string(badge));
  spec.display_name = non_empty_first(url.query, {"name", "title"}).value_or("");
  return assemble_ssh(std::move(spec), proxy.custom, raw, origin);
}

// ---- mobaxterm -------------------------------------------------------------------------------------

ExternalLaunchRequest parse_mobaxterm(std::string_view raw, ExternalLaunchOrigin origin, bool tovan, int depth) {
  if (!lower(raw).starts_with("mobaxterm://")) {
    const std::string command = trimmed(percent_decode(raw.substr(raw.find(':') + 1)));
    ensure_no_control_characters(command, "mobaxterm");
    std::vector<std::string> words;
    for (std::size_t i = 0; i < command.size();) {
      while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
      std::size_t j = i;
      while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
      if (j > i) words.emplace_back(command.substr(i, j - i));
      i = j;
    }
    if (words.size() >= 2 && lower(words[0]) == "ssh") {
      std::optional<std::uint16_t> flag_port;
      std::optional<std::string> target;
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-p" && i + 1 < words.size()) {
          const std::string& value = words[++i];
          std::int64_t n = 0;
          const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            throw Error::invalid_port(value);
          flag_port = validate_port(n);
        } else if (word.starts_with('-')) {
          throw Error::unsafe_parameter("mobaxterm", "Unsupported SSH flag '" + word + "' in mobaxterm URI");
        } else {
          target = word;
        }
      }
      if (!target) throw Error::missing_host(redact_sensitive_url(raw));
      EphemeralSshLaunchSpec spec;
      std::string host_text = *target;
      std::string user;
      if (const auto at = target->rfind('@'); at != std::string::npos) {
        user = target->substr(0, at);
        host_text = target->substr(at + 1);
      }
      const HostAndPort split = split_host_and_optional_port(host_text);
      spec.hostname = validate_hostname(split.host);
      spec.username = validate_username(user);
      spec.port = split.port ? *split.port : flag_port.value_or(22);
      if (tovan) {
        spec.proxy_type = ProxyType::Tovan;
        spec.proxy_addr = std::string(kDefaultTovanProxyAddr);
      }
      spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, std::string("MobaXterm"));
      settle_display_name(spec);
      validate_ssh_spec(spec);
      ExternalLaunchRequest request;
      request.origin = origin;
      request.raw_summary = redact_sensitive_url(raw);
      request.target_host_for_trust = spec.hostname;
      request.payload = std::move(spec);
      return request;
    }
  }
  ParsedAuthorityUrl url = parse_authority_url(raw, true);
  const std::string protocol = lower(first_of(url.query, {"protocol", "type"}).value_or("ssh"));
  if (protocol == "rdp") {
    EphemeralRdpLaunchSpec spec;
    spec.hostname = validate_hostname(first_of(url.query, {"host"}).value_or(url.host));
    if (auto port = non_empty_first(url.query, {"port"})) {
      spec.port = decimal_port(*port);
    } else {
      spec.port = url.explicit_port.value_or(3389);
    }
    const std::string raw_user = first_of(url.query, {"user", "username"}).value_or(url.user);
    const WindowsUser windows = normalize_windows_username_and_domain(raw_user, first_of(url.query, {"domain"}));
    spec.username = validate_rdp_username(windows.username);
    spec.domain = windows.domain;
    spec.rdp_config.domain = windows.domain;
    std::optional<std::string> password = url.password ? url.password : first_of(url.query, {"password"});
    if (password && !trimmed(*password).empty()) spec.password = secret(trimmed(*password));
    if (tovan) {
      spec.proxy_type = ProxyType::Tovan;
      spec.proxy_addr = std::string(kDefaultTovanProxyAddr);
    }
    spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 3389, std::string("MobaXterm"));
    return assemble_rdp(std::move(spec), false, raw, origin);
  }
  return parse_client_scheme(raw, origin, protocol == "sftp", "MobaXterm", tovan, depth);
}

// ---- teleport --------------------------------------------------------------------------------------

ExternalLaunchRequest parse_teleport(std::string_view raw, ExternalLaunchOrigin origin, bool tovan) {
  ParsedAuthorityUrl url = parse_authority_url(raw, true);
  EphemeralSshLaunchSpec spec;
  const auto node = first_of(url.query, {"target", "node", "host"});
  spec.hostname = validate_hostname(node && !trimmed(*node).empty() ? trimmed(*node) : url.host);
  if (url.explicit_port) {
    spec.port = *url.explicit_port;
  } else if (auto port = non_empty_first(url.query, {"port"})) {
    spec.port = decimal_port(*port);
  }
  std::string user = url.user;
  if (user.empty()) user = first_of(url.query, {"login", "user", "username"}).value_or("");
  spec.username = validate_username(user);
  std::optional<std::string> jump;
  const auto named_node = first_non_blank(url.query, {"target", "node"});
  if (named_node && !url.host.empty() && lower(url.host) != lower(spec.hostname)) {
    jump = url.host;
  } else {
    jump = first_of(url.query, {"proxy", "cluster_proxy"});
  }
  spec.jump_spec = validate_jump_spec(jump);
  // "proxy" names Teleport's proxy (a jump host) here, not a network proxy.
  Query proxy_query = url.query;
  proxy_query.erase("proxy");
  const ProxyChoice proxy = resolve_proxy_from_query(proxy_query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  spec.display_name = non_empty_first(url.query, {"name"}).value_or("");
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, std::string("Teleport"));
  return assemble_ssh(std::move(spec), proxy.custom, raw, origin);
}

// ---- quarrin:// --------------------------------------------------------------------------------------

ExternalLaunchRequest parse_product_exec(const ParsedAuthorityUrl& url, std::string_view raw,
                                         ExternalLaunchOrigin origin) {
  const auto program = first_of(url.query, {"cmd", "executable"});
  if (!program || trimmed(*program).empty())
    throw Error::malformed_url("Missing 'cmd' or 'executable' parameter in quarrin://exec");
  LocalCommandLaunchSpec spec;
  spec.executable = trimmed(*program);
  ensure_no_control_characters(spec.executable, "executable");
  if (spec.executable.starts_with('-')) throw Error::unsafe_parameter("executable", "Leading '-' is blocked");
  if (auto it = url.multi_query.find("arg"); it != url.multi_query.end()) {
    spec.arguments = it->second;
  } else if (auto args = url.multi_query.find("args"); args != url.multi_query.end()) {
    spec.arguments = args->second;
  }
  for (const auto& argument : spec.arguments) ensure_no_control_characters(argument, "arg");
  if (auto hold = first_of(url.query, {"hold"})) {
    const std::string h = lower(*hold);
    spec.hold_on_exit_explicit = !(h == "0" || h == "false" || h == "no");
  }
  spec.hold_on_exit = spec.hold_on_exit_explicit.value_or(true);
  if (auto cwd = non_empty_first(url.query, {"cwd", "working_directory"})) {
    ensure_no_control_characters(*cwd, "cwd");
    spec.working_directory = *cwd;
  }
  if (auto name = non_empty_first(url.query, {"name", "title"})) {
    ensure_no_control_characters(*name, "displayName");
    spec.display_name = *name;
  } else {
    const auto slash = spec.executable.find_last_of('/');
    spec.display_name = slash == std::string::npos ? spec.executable : spec.executable.substr(slash + 1);
    if (spec.display_name.empty()) spec.display_name = spec.executable;
  }
  spec.display_command = redact_sensitive_url(canonical_display_command(spec.executable, spec.arguments));
  spec.badge_label = "quarrin://exec";
  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = redact_sensitive_url(raw);
  request.risk = ExternalLaunchRisk::High;
  request.risk_reasons = {"External quarrin://exec link requested local process execution"};
  request.payload = std::move(spec);
  return request;
}

// user[:password]@host[:port] from the first path segment, where the query names no host.
struct SegmentTarget {
  UserPassHost parts;
  HostAndPort host;
};
std::optional<SegmentTarget> segment_target(const ParsedAuthorityUrl& url, const std::string& query_host) {
  if (!query_host.empty() || url.raw_path_segments.empty()) return std::nullopt;
  SegmentTarget out;
  out.parts = split_user_pass_and_host_port(url.raw_path_segments.front());
  out.host = split_host_and_optional_port(out.parts.host_and_port);
  out.host.host = percent_decode(out.host.host);
  return out;
}

ExternalLaunchRequest parse_product_ssh(const ParsedAuthorityUrl& url, std::string_view raw,
                                        ExternalLaunchOrigin origin, bool sftp, bool tovan) {
  EphemeralSshLaunchSpec spec;
  std::string user = first_of(url.query, {"user", "username"}).value_or("");
  const bool has_password_key = url.query.contains("password");
  std::optional<std::string> password = first_of(url.query, {"password"});
  std::string host = first_of(url.query, {"host", "hostname"}).value_or("");
  std::optional<std::string> path = non_empty_first(url.query, {"path"});
  std::optional<std::uint16_t> port;
  if (auto target = segment_target(url, host)) {
    if (user.empty()) user = target->parts.user;
    if (!has_password_key) password = target->parts.password;
    host = target->host.host;
    port = target->host.port;
    if (sftp && !path && url.raw_path_segments.size() >= 2) {
      std::string joined;
      for (std::size_t i = 1; i < url.raw_path_segments.size(); ++i)
        joined += "/" + percent_decode(url.raw_path_segments[i]);
      path = joined;
    }
  }
  if (!port) {
    if (auto text = non_empty_first(url.query, {"port"})) port = decimal_port(*text);
  }
  spec.port = port.value_or(22);
  spec.hostname = validate_hostname(host);
  spec.username = validate_username(user);
  spec.private_key_path = validate_private_key_path(first_of(url.query, {"key", "identity_file", "private_key"}));
  spec.jump_spec = validate_jump_spec(first_of(url.query, {"jump", "proxyjump", "jump_spec"}));
  const ProxyChoice proxy = resolve_proxy_from_query(url.query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  if (path) {
    ensure_no_control_characters(*path, "path");
    spec.initial_sftp_path = *path;
  }
  spec.open_sftp_panel = sftp;
  spec.display_name = non_empty_first(url.query, {"name", "title"}).value_or("");
  if (password && !trimmed(*password).empty()) spec.password = secret(trimmed(*password));
  std::optional<std::string> badge = non_empty_first(url.query, {"badge"});
  if (!badge) badge = proxy.type == ProxyType::Tovan ? "Tovan Proxy" : (sftp ? "quarrin://sftp" : "quarrin://ssh");
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, badge);
  return assemble_ssh(std::move(spec), proxy.custom, raw, origin);
}

ExternalLaunchRequest parse_product_rdp(const ParsedAuthorityUrl& url, std::string_view raw,
                                        ExternalLaunchOrigin origin, bool tovan) {
  EphemeralRdpLaunchSpec spec;
  std::string user = first_of(url.query, {"user", "username"}).value_or("");
  std::optional<std::string> password = first_of(url.query, {"password"});
  std::string host = first_of(url.query, {"host", "hostname"}).value_or("");
  std::optional<std::uint16_t> port;
  if (auto target = segment_target(url, host)) {
    if (user.empty()) user = target->parts.user;
    if (!password) password = target->parts.password;
    host = target->host.host;
    port = target->host.port;
  }
  if (!port) {
    if (auto text = non_empty_first(url.query, {"port"})) port = decimal_port(*text);
  }
  spec.port = port.value_or(3389);
  spec.hostname = validate_hostname(host);
  const WindowsUser windows = normalize_windows_username_and_domain(user, first_of(url.query, {"domain"}));
  spec.username = validate_rdp_username(windows.username);
  spec.domain = windows.domain;
  const ProxyChoice proxy = resolve_proxy_from_query(url.query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  spec.rdp_config.domain = windows.domain;
  if (auto method = first_of(url.query, {"gateway_usage_method", "gatewayusagemethod"})) {
    std::uint32_t n = 0;
    const std::string t = trimmed(*method);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) spec.rdp_config.gateway_usage_method = n;
  }
  const auto usage = spec.rdp_config.gateway_usage_method;
  if (auto gateway = non_empty_first(url.query, {"gateway", "gateway_hostname"});
      gateway && (!usage || (*usage != 0 && *usage != 4))) {
    const HostAndPort split = split_host_and_optional_port(*gateway);
    spec.rdp_config.gateway_hostname = validate_hostname(split.host);
    spec.rdp_config.gateway_port = split.port;
  }
  if (auto balance = non_empty_first(url.query, {"load_balance_info", "loadbalanceinfo"})) {
    ensure_no_control_characters(*balance, "loadBalanceInfo");
    spec.rdp_config.load_balance_info = *balance;
  }
  spec.display_name = non_empty_first(url.query, {"name", "title"}).value_or("");
  if (password && !trimmed(*password).empty()) spec.password = secret(trimmed(*password));
  std::optional<std::string> badge = non_empty_first(url.query, {"badge"});
  if (!badge) badge = proxy.type == ProxyType::Tovan ? "Tovan Proxy" : "quarrin://rdp";
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 3389, badge);
  return assemble_rdp(std::move(spec), proxy.custom, raw, origin);
}

// ---- rdp, ms-rd ----------------------------------------------------------------------------------

// A 32-bit decimal usage method; anything else counts as absent.
std::optional<std::uint32_t> usage_method(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trimmed(*text);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// One ".rdp"-style settings list in a URL ("full%20address=s:host&username=s:bob") as file lines.
std::string settings_lines(std::string_view body) {
  body = body.substr(0, body.find('#'));
  std::string lines;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t amp = body.find('&', start);
    const std::string_view piece =
        body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    const std::size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string raw_key(piece.substr(0, eq));
    std::replace(raw_key.begin(), raw_key.end(), '+', ' ');
    const std::string key = trimmed(percent_decode(raw_key));
    const std::string value = trimmed(percent_decode(piece.substr(eq + 1)));
    ensure_no_control_characters(key, "query_key");
    ensure_no_control_characters(value, key.empty() ? std::string_view("query_value") : std::string_view(key));
    if (key.empty()) continue;
    const std::string prefix = lower(std::string_view(value).substr(0, 2));
    if (!lines.empty()) lines += '\n';
    if (prefix == "s:" || prefix == "i:" || prefix == "b:") {
      lines += key + ":" + prefix + value.substr(2);
    } else {
      lines += key + ":s:" + value;
    }
  }
  return lines;
}

ExternalLaunchRequest parse_rdp_url(std::string_view raw, const std::string& scheme, ExternalLaunchOrigin origin,
                                    bool tovan) {
  std::string_view body = raw.substr(raw.find(':') + 1);
  while (body.starts_with('/')) body.remove_prefix(1);
  if (lower(body.substr(0, 8)) == "connect?") {
    body.remove_prefix(8);
  } else if (body.starts_with('?')) {
    body.remove_prefix(1);
  }
  std::string decoded;
  try {
    decoded = lower(percent_decode(body));
  } catch (const ExternalLaunchError&) {
    decoded = lower(body);
  }
  if (decoded.starts_with("subscribe?") || decoded.starts_with("subscribe&"))
    throw Error::malformed_url("ms-rd workspace subscription feeds are not direct host connections");
  const std::string badge_scheme = scheme + "://";
  // Settings when the first piece is itself a pair: a '=' with no '@', and no '?' before it (that
  // would start the query of an address, as in "rdp://host?gateway=gw").
  const std::string_view first_piece = body.substr(0, body.find('&'));
  const std::size_t eq = first_piece.find('=');
  if (eq != std::string_view::npos && first_piece.find('@') == std::string_view::npos &&
      first_piece.substr(0, eq).find('?') == std::string_view::npos) {
    return parse_rdp_content(settings_lines(body), "", origin, redact_sensitive_url(raw), tovan, badge_scheme);
  }
  const std::string text = lower(raw).starts_with(badge_scheme) ? std::string(raw) : badge_scheme + std::string(body);
  const ParsedAuthorityUrl url = parse_authority_url(text, true);
  EphemeralRdpLaunchSpec spec;
  spec.hostname = validate_hostname(url.host.empty() ? first_of(url.query, {"host"}).value_or("") : url.host);
  if (url.explicit_port) {
    spec.port = validate_port(*url.explicit_port);
  } else if (auto port = non_empty_first(url.query, {"port"})) {
    spec.port = decimal_port(*port);
  } else {
    spec.port = 3389;
  }
  const std::string user = !url.user.empty() ? url.user : first_of(url.query, {"username", "user"}).value_or("");
  const WindowsUser windows = normalize_windows_username_and_domain(user, first_of(url.query, {"domain"}));
  spec.username = validate_rdp_username(windows.username);
  spec.domain = windows.domain;
  if (url.password && !trimmed(*url.password).empty()) {
    spec.password = secret(trimmed(*url.password));
  } else if (auto password = non_empty_first(url.query, {"password"})) {
    spec.password = secret(std::move(password));
  }
  const ProxyChoice proxy = resolve_proxy_from_query(url.query, tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  RdpConfig& c = spec.rdp_config;
  c.domain = windows.domain;
  c.gateway_usage_method = usage_method(first_of(url.query, {"gatewayusagemethod", "gateway_usage_method"}));
  const auto usage = c.gateway_usage_method;
  if (auto gateway = non_empty_first(url.query, {"gateway", "gatewayhostname", "gateway_hostname"});
      gateway && (!usage || (*usage != 0 && *usage != 4))) {
    const HostAndPort split = split_host_and_optional_port(*gateway);
    c.gateway_hostname = validate_hostname(split.host);
    c.gateway_port = split.port;
  }
  const auto screened = [&](std::initializer_list<std::string_view> keys, std::string_view field,
                            std::optional<std::string>& out) {
    if (auto value = non_empty_first(url.query, keys)) {
      ensure_no_control_characters(*value, field);
      out = std::move(value);
    }
  };
  screened({"loadbalanceinfo", "load_balance_info"}, "loadbalanceinfo", c.load_balance_info);
  screened({"pcb"}, "pcb", c.pcb);
  screened({"alternate shell", "alternate_shell"}, "alternateShell", c.alternate_shell);
  if (auto token = non_empty_first(url.query, {"gatewayaccesstoken", "gateway_access_token"})) {
    ensure_no_control_characters(*token, "gatewayAccessToken");
    c.gateway_access_token = secret(std::move(token));
  }
  spec.display_name = non_empty_first(url.query, {"name", "title"}).value_or("");
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 3389, badge_scheme);
  return assemble_rdp(std::move(spec), proxy.custom, raw, origin);
}

ExternalLaunchRequest parse_product(std::string_view raw, ExternalLaunchOrigin origin, bool tovan) {
  const ParsedAuthorityUrl url = parse_authority_url(raw, true);
  const std::string action = lower(url.host);
  if (action == "ssh" || action == "sftp") return parse_product_ssh(url, raw, origin, action == "sftp", tovan);
  if (action == "rdp") return parse_product_rdp(url, raw, origin, tovan);
  if (action == "exec") return parse_product_exec(url, raw, origin);
  if (action == "brisle") return parse_quarrin_brisle_action(raw, url, origin);
  throw Error::malformed_url("Unsupported quarrin:// action '" + action + "'");
}

ExternalLaunchRequest parse_at_depth(std::string_view input, ExternalLaunchOrigin origin, bool tovan, int depth) {
  const std::string text = trimmed(input);
  if (text.empty()) throw Error::malformed_url("URL is empty");
  const std::size_t limit =
      lower(std::string_view(text).substr(0, 6)) == "jms://" ? kMaxJmsUrlUtf8Bytes : kMaxUrlUtf8Bytes;
  if (text.size() > limit) throw Error::response_too_large(text.size());
  ensure_no_control_characters(text, "url");
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw Error::malformed_url(redacted_for_error(text));
  const std::string scheme = lower(std::string_view(text).substr(0, colon));
  if (scheme.empty()) throw Error::unsupported_scheme("<none>");
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    throw Error::unsupported_scheme(scheme);
  if (scheme == "ssh") return parse_standard_ssh(text, origin, false, "ssh://", tovan);
  if (scheme == "sftp") return parse_standard_ssh(text, origin, true, "sftp://", tovan);
  if (scheme == "winscp-sftp" || scheme == "winscp-scp") return parse_standard_ssh(text, origin, true, "WinSCP", tovan);
  if (scheme == "xshell") return parse_client_scheme(text, origin, false, "Xshell", tovan, depth);
  if (scheme == "xftp") return parse_client_scheme(text, origin, true, "Xftp", tovan, depth);
  if (scheme == "securecrt") return parse_client_scheme(text, origin, false, "SecureCRT", tovan, depth);
  if (scheme == "putty") return parse_client_scheme(text, origin, false, "PuTTY", tovan, depth);
  if (scheme == "kitty") return parse_client_scheme(text, origin, false, "KiTTY", tovan, depth);
  if (scheme == "mobaxterm") return parse_mobaxterm(text, origin, tovan, depth);
  if (scheme == "teleport") return parse_teleport(text, origin, tovan);
  if (scheme == "quarrin") return parse_product(text, origin, tovan);
  if (scheme == "rdp" || scheme == "ms-rd") return parse_rdp_url(text, scheme, origin, tovan);
  if (scheme == "brisle") return parse_brisle_scheme_url(text, origin);
  if (scheme == "sorvane") parse_sorvane_scheme_url(text, origin);
  if (scheme == "jms") {
    ExternalLaunchRequest request = JumpServerClient::decode_jms_url(text, tovan);
    request.origin = origin;
    request.is_jump_server_origin = true;
    return request;
  }
  throw Error::unsupported_scheme(scheme);
}

}  // namespace

UserInfo decode_user_info(std::string_view text, bool strip) {
  if (text.empty()) return {};
  std::string_view user;
  std::optional<std::string_view> password;
  const auto colon = text.find(':');
  if (!strip) {
    user = text.substr(0, colon);
    if (colon != std::string_view::npos) password = text.substr(colon + 1);
  } else {
    const auto semi = text.find(';');
    if (colon == std::string_view::npos) {
      user = text.substr(0, semi);
    } else if (semi == std::string_view::npos || semi > colon) {
      user = text.substr(0, colon);
      std::string_view pass = text.substr(colon + 1);
      if (const auto cut = lower(pass).find(";fingerprint="); cut != std::string::npos) pass = pass.substr(0, cut);
      password = pass;
    } else {
      user = text.substr(0, semi);
      if (lower(text.substr(semi)).starts_with(";fingerprint=")) {
        password = text.substr(text.rfind(':') + 1);
      } else {
        password = text.substr(colon + 1);
      }
    }
  }
  UserInfo out;
  out.user = percent_decode(user);
  ensure_no_control_characters(out.user, "username");
  if (password) {
    out.password = percent_decode(*password);
    ensure_no_control_characters(*out.password, "password");
  }
  return out;
}

UserPassHost split_user_pass_and_host_port(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return {{}, std::nullopt, std::string(text)};
  UserInfo info = decode_user_info(text.substr(0, at), true);
  return {std::move(info.user), std::move(info.password), std::string(text.substr(at + 1))};
}

ParsedAuthorityUrl parse_authority_url(std::string_view raw, bool strip) {
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos) throw Error::malformed_url(redacted_for_error(raw));
  std::string_view rest = raw.substr(sep + 3);
  const auto authority_end = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, authority_end);
  const auto last_at = authority.rfind('@');
  const auto fragment = rest.find('#', last_at == std::string_view::npos ? 0 : last_at);
  rest = rest.substr(0, fragment);

  std::string_view before_query = rest;
  std::string_view query_text;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    before_query = rest.substr(0, q);
    query_text = rest.substr(q + 1);
  }
  std::string_view authority_part = before_query;
  std::string_view raw_path;
  if (const auto slash = before_query.find('/'); slash != std::string_view::npos) {
    authority_part = before_query.substr(0, slash);
    raw_path = before_query.substr(slash);
  }

  ParsedAuthorityUrl out;
  for (std::size_t i = 0; i < raw_path.size();) {
    const auto next = std::min(raw_path.find('/', i), raw_path.size());
    if (next > i) out.raw_path_segments.emplace_back(raw_path.substr(i, next - i));
    i = next + 1;
  }
  std::string_view user_info;
  std::string_view host_port = authority_part;
  if (const auto at = authority_part.rfind('@'); at != std::string_view::npos) {
    user_info = authority_part.substr(0, at);
    host_port = authority_part.substr(at + 1);
  }
  UserInfo info = decode_user_info(user_info, strip);
  out.user = std::move(info.user);
  out.password = std::move(info.password);
  const HostAndPort split = split_host_and_optional_port(host_port);
  out.host = percent_decode(split.host);
  out.explicit_port = split.port;
  ensure_no_control_characters(out.host, "hostname");
  out.path = percent_decode(raw_path);
  ensure_no_control_characters(out.path, "path");

  for (std::size_t i = 0; i <= query_text.size();) {
    const auto next = std::min(query_text.find('&', i), query_text.size());
    const std::string_view piece = query_text.substr(i, next - i);
    i = next + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::replace(key.begin(), key.end(), '+', ' ');
    key = lower(percent_decode(key));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    ensure_no_control_characters(key, "query_key");
    if (key.empty()) {
      ensure_no_control_characters(value, "query_value");
      continue;
    }
    ensure_no_control_characters(value, key);
    out.multi_query[key].push_back(value);
    out.query[key] = std::move(value);
  }
  return out;
}

ExternalLaunchRequest parse_url(std::string_view url, ExternalLaunchOrigin origin, bool default_use_tovan_proxy) {
  return parse_at_depth(url, origin, default_use_tovan_proxy, 0);
}

std::optional<std::vector<std::string>> tokenize_simple_command_if_safe(std::string_view command) {
  if (command.find_first_of(";|&`$><()\n\r\\*?[]{}#") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (const char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (quote) return std::nullopt;
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  for (const auto& w : words) {
    const auto tilde = w.find('~');
    if (tilde == std::string::npos) continue;
    if (!w.starts_with("~/") || w.find('~', 1) != std::string::npos) return std::nullopt;
  }
  return words;
}

ExternalLaunchRequest parse_script_command(std::string_view text, bool hold_on_exit, std::string_view login_shell,
                                           std::string_view home) {
  if (text.find('\0') != std::string_view::npos) throw Error::unsafe_parameter("script", "Contains NUL byte");
  const std::string command = trimmed(text);
  if (command.empty()) throw Error::malformed_url("D-Bus script command is empty");
  ensure_no_control_characters(command, "script");
  LocalCommandLaunchSpec spec;
  std::string reason;
  const auto words = tokenize_simple_command_if_safe(command);
  std::string name;
  std::string program;
  if (words) {
    program = words->front();
    if (program.starts_with("~/")) program = std::string(home) + program.substr(1);
    const auto slash = program.find_last_of('/');
    name = lower(slash == std::string::npos ? program : program.substr(slash + 1));
  }
  if (name == "ssh" || name == "sftp") {
    spec.executable = program.find('/') != std::string::npos ? program : "/usr/bin/" + name;
    spec.arguments.assign(words->begin() + 1, words->end());
    for (const auto& argument : spec.arguments) ensure_no_control_characters(argument, "arguments");
    spec.display_name = name + " (" + (spec.arguments.empty() ? name : spec.arguments.back()) + ")";
    reason = "An external D-Bus script requested local '" + name + "' execution";
  } else {
    spec.executable = std::string(login_shell);
    spec.arguments = {"-c", command};
    spec.display_name = "D-Bus Script Command";
    reason = "An external D-Bus script requested arbitrary local shell command execution";
  }
  spec.display_command = canonical_display_command(spec.executable, spec.arguments);
  spec.hold_on_exit = hold_on_exit;
  spec.badge_label = "D-Bus Script";
  ExternalLaunchRequest request;
  request.origin = ExternalLaunchOrigin::DBusScript;
  request.raw_summary = spec.display_command;
  request.risk = ExternalLaunchRisk::High;
  request.risk_reasons = {std::move(reason)};
  request.payload = std::move(spec);
  return request;
}

}  // namespace quarrin::app::ExternalLaunchParser
