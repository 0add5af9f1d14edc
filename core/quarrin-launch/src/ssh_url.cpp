// The URL entry, SSH-family links and the proxy and password helpers they share with the
// other parsers.
#include "internal.hpp"
#include "quarrin/launch/redact.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace detail {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!textkit::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void refuse_split_user_info(std::string_view after_slashes) {
  if (find_split_user_info(after_slashes)) {
    // Quoting any part of it could show a piece of the password.
    throw Error::malformed(
        "the user name or password in the URL holds an unencoded '/', '?' or '#' (percent-encode it)");
  }
}

}  // namespace detail

namespace {

struct SchemeRoute {
  std::string_view scheme;
  bool open_sftp;
  std::optional<std::string_view> label;
};

constexpr SchemeRoute kSshSchemes[] = {
    {"ssh", false, std::nullopt},      {"sftp", true, std::nullopt},    {"xftp", true, "Xftp"},
    {"putty", false, "PuTTY"},         {"kitty", false, "KiTTY"},       {"xshell", false, "Xshell"},
    {"securecrt", false, "SecureCRT"}, {"teleport", false, "Teleport"}, {"winscp-sftp", true, "WinSCP"},
    {"winscp-scp", true, "WinSCP"},
};

// How an unknown scheme may be quoted: short words of letters, '+', '-', '.' as they are.
std::string quoted_scheme(std::string_view scheme) {
  if (scheme.empty()) return {};
  if (scheme.size() > 16) return std::string(kRedacted);
  for (char c : scheme) {
    if (!textkit::is_ascii_alpha(c) && c != '+' && c != '-' && c != '.') return std::string(kRedacted);
  }
  return text::ascii_lower(scheme);
}

}  // namespace

LaunchSocketWireRequest parse_launch_url(std::string_view url) {
  return parse_launch_url_with_origin(url, "url_scheme", "url_or_file");
}

static LaunchSocketWireRequest parse_launch_url_with_origin_unshown(std::string_view input, std::string_view origin,
                                                                    std::string_view dialect) {
  const std::string_view url = text::trim(input);
  if (url.empty()) throw Error::empty_input();
  if (url.size() > kMaxUrlBytes) throw Error::too_large(url.size());
  if (textkit::has_control(url)) throw Error::malformed("URL contains forbidden control characters");
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) throw Error::malformed("missing URL scheme");
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  for (const auto& route : kSshSchemes) {
    if (scheme == route.scheme) return parse_ssh_family_url(url, rest, origin, dialect, route.open_sftp, route.label);
  }
  if (scheme == "rdp") return parse_rdp_url(url, rest, origin, dialect);
  if (scheme == "ms-rd") return parse_ms_rd_url(url, rest, origin, dialect);
  if (scheme == "jms") return parse_jms_url(url, rest, origin, dialect);
  if (scheme == "mobaxterm") return parse_mobaxterm_url(url, rest, origin, dialect);
  if (scheme == "quarrin") return parse_quarrin_url(url, rest, origin);
  if (scheme == "brisle") return parse_brisle_scheme_url(url, rest, origin);
  if (scheme == "sorvane") return parse_sorvane_scheme_url(url, rest, origin);
  throw Error::unsupported(quoted_scheme(url.substr(0, colon)));
}

LaunchSocketWireRequest parse_launch_url_with_origin(std::string_view input, std::string_view origin,
                                                     std::string_view dialect) {
  LaunchSocketWireRequest request = parse_launch_url_with_origin_unshown(input, origin, dialect);
  show_hidden_characters(request);
  return request;
}

LaunchSocketWireRequest parse_ssh_family_url(std::string_view url, std::string_view rest, std::string_view origin,
                                             std::string_view dialect, bool open_sftp,
                                             std::optional<std::string_view> client_label) {
  if (rest.starts_with("//")) rest.remove_prefix(2);
  refuse_split_user_info(rest);
  const auto q = rest.find('?');
  const std::string_view head = rest.substr(0, q);
  const std::string_view query_text =
      q == std::string_view::npos ? std::string_view() : rest.substr(q + 1).substr(0, rest.substr(q + 1).find('#'));
  const QueryMap query = parse_query_map(query_text);

  const auto slash = head.find('/');
  const std::string_view authority_text = head.substr(0, slash);
  const std::string_view url_path = slash == std::string_view::npos
                                        ? std::string_view()
                                        : head.substr(slash + 1).substr(0, head.substr(slash + 1).find('#'));
  std::optional<ParsedAuthority> authority;
  const bool open_form = text::iequals_ascii(authority_text, "open") && query_get(query, "host");
  if (!authority_text.empty() && !open_form) authority = parse_authority(authority_text, true);

  std::string host_text;
  if (authority && !authority->host.empty()) {
    host_text = authority->host;
  } else if (const SecretString* h = query_first(query, {"host", "hostname"})) {
    host_text = str(h);
  } else {
    throw Error::malformed("missing host in URL '" + redact_url_for_display(url) + "'");
  }
  const std::string host = validate_safe_host(host_text);

  std::uint16_t port = kSshPort;
  if (const SecretString* p = query_get(query, "port")) {
    port = parse_port_str(p->view());
  } else if (authority && authority->port) {
    port = *authority->port;
  }

  std::string user;
  if (authority && authority->has_user_info) {
    user = authority->user.value_or(default_local_username());
  } else {
    const SecretString* u = query_first(query, {"user", "username"});
    user = empty(u) ? default_local_username() : str(u);
  }
  user = validate_safe_username(user);

  OptText password;
  if (authority && authority->has_password_part) {
    password = authority->password;
  } else if (const SecretString* pw = query_get(query, "password"); !empty(pw)) {
    password = *pw;
  }

  LaunchSshWireSpec spec;
  if (const SecretString* key = query_first(query, {"key", "identity_file"}); !empty(key)) {
    spec.private_key_path = Text(validate_safe_path_arg(key->view()));
  }
  if (const SecretString* jump = query_first(query, {"jump", "proxy_jump"}); !empty(jump)) {
    spec.jump_spec = Text(validate_safe_jump_spec(jump->view()));
  }
  apply_proxy_query_params(query, spec.proxy_type, spec.proxy_addr);
  spec.open_sftp_panel = open_sftp || is_yes(query_get(query, "sftp"));

  std::optional<std::string> initial_path;
  if (!url_path.empty()) {
    std::string decoded = percent_decode(url_path);
    initial_path = decoded.starts_with('/') ? decoded : "/" + decoded;
  } else if (const SecretString* p = query_get(query, "path"); !empty(p)) {
    initial_path = str(p);
  }
  if (initial_path && accepts([&] { return validate_safe_remote_path(*initial_path); })) {
    spec.initial_sftp_path = Text(*initial_path);
  }

  std::string display;
  if (const SecretString* name = query_get(query, "name"); !blank(name)) {
    display = str(name);
  } else if (authority && authority->x_name) {
    display = *authority->x_name;
  } else {
    display = user_at_host(user, host);
  }
  ensure_no_control_chars("display_name", display);

  if (const SecretString* badge = query_get(query, "badge"); !blank(badge)) {
    spec.badge_label = *badge;
  } else if (client_label) {
    spec.badge_label = Text(*client_label);
  } else if (auto inferred = infer_network_badge(host, spec.proxy_type.view())) {
    spec.badge_label = Text(*inferred);
  }
  if (const SecretString* phrase = query_get(query, "passphrase"); !empty(phrase)) spec.passphrase = *phrase;

  spec.display_name = Text(display);
  spec.hostname = Text(host);
  spec.port = port;
  spec.username = Text(user);
  spec.password = std::move(password);

  LaunchSocketWireRequest request = make_request(origin, dialect, "ssh");
  request.url = Text(url);
  request.ssh = std::move(spec);
  return request;
}

void apply_proxy_query_params(const QueryMap& query, Text& proxy_type, OptText& proxy_addr) {
  const SecretString* kind = query_first(query, {"proxy", "proxy_type"});
  if (!kind) return;
  const std::string word = text::ascii_lower(text::trim(kind->view()));
  const SecretString* addr = query_get(query, "proxy_addr");
  if (word.empty() || word == "none" || word == "direct") {
    proxy_type = Text("none");
    proxy_addr.reset();
  } else if (word == "tovan") {
    proxy_type = Text("tovan");
    proxy_addr = blank(addr) ? Text(kTovanProxyAddr) : *addr;
  } else if (word == "http" || word == "socks5") {
    proxy_type = Text(word);
    if (!blank(addr)) {
      ensure_no_control_chars("proxy_addr", addr->view());
      proxy_addr = Text(text::trim(addr->view()));
    }
  } else if (word == "brisle") {
    proxy_type = Text("brisle");
    const SecretString* peer = query_first(query, {"proxy_addr", "device_id", "id"});
    if (!blank(peer)) {
      const std::string_view value = text::trim(peer->view());
      ensure_no_control_chars("proxy_addr", value);
      if (value.front() == '-' || textkit::has_white_space(value)) {
        // A peer named by one-time code is quoted without the code.
        const auto shown = redact_proxy_addr_opt(Text(value));
        throw Error::malformed("unsafe Brisle proxy_addr '" + std::string(shown->view()) + "'");
      }
      proxy_addr = Text(value);
    }
  } else {
    throw Error::malformed("unsupported proxy type '" + word + "'");
  }
}

LaunchSocketWireRequest apply_fallback_password(LaunchSocketWireRequest request, PasswordView password) {
  if (!password || password->empty()) return request;
  if (request.ssh && !request.ssh->password) request.ssh->password = Text(*password);
  if (request.rdp && !request.rdp->password) request.rdp->password = Text(*password);
  if (request.brisle && !request.brisle->passcode) request.brisle->passcode = Text(*password);
  return request;
}

}  // namespace quarrin::launch
