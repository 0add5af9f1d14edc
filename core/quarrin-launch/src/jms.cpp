// JumpServer jms: links: a JSON object (plain or Base64) naming an SSH, SFTP or RDP target, or
// only the bastion's web endpoint and a token for the application to resolve. Nothing here
// touches the network.
#include "internal.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace {

constexpr std::string_view kBadge = "JumpServer";

using json::Value;

// The JSON text may hold the target's password: it is wiped however parsing ends.
struct WipedValue {
  Value v;
  ~WipedValue() { json::wipe(v); }
};

// The first entry, among those whose name is one of `keys` in any letter case (keys in the
// given order, entries in the object's order), holding a string that is not blank; trimmed.
OptText json_str_any(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!text::iequals_ascii(it.key(), key) || !it->is_string()) continue;
      const std::string_view s = text::trim(it->get_ref<const std::string&>());
      if (!s.empty()) return Text(s);
    }
  }
  return std::nullopt;
}

// The port of the first entry named "port" in any letter case.
std::optional<std::uint16_t> json_port_any(const Value& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!text::iequals_ascii(it.key(), "port")) continue;
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (text::is_blank(s)) return std::nullopt;
      return parse_port_str(s);
    }
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n < 1 || n > 65535) throw Error::invalid_port(std::to_string(n));
      return static_cast<std::uint16_t>(n);
    }
    if (it->is_number_integer()) throw Error::invalid_port(std::to_string(it->get<std::int64_t>()));
    return std::nullopt;
  }
  return std::nullopt;
}

OptText json_scalar_string(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const std::string_view s = text::trim(v->get_ref<const std::string&>());
    return s.empty() ? OptText() : OptText(Text(s));
  }
  if (v->is_number_unsigned()) return Text(std::to_string(v->get<std::uint64_t>()));
  if (v->is_number_integer()) return Text(std::to_string(v->get<std::int64_t>()));
  return std::nullopt;
}

const Value* member(const Value& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool has_jms_token(const Value& object) {
  const Value* token = member(object, "token");
  if (json_scalar_string(token)) return true;
  if (!token || !token->is_object()) return false;
  for (std::string_view key : {"id", "value", "secret", "token"}) {
    if (json_scalar_string(member(*token, key))) return true;
  }
  return false;
}

OptText extract_jms_secret(const Value& object) {
  OptText secret = json_str_any(object, {"password", "secret"});
  const Value* token = member(object, "token");
  if (!secret) secret = json_scalar_string(token);
  if (!secret && token && token->is_object()) {
    for (std::string_view key : {"value", "secret", "id"}) {
      if ((secret = json_scalar_string(member(*token, key)))) break;
    }
  }
  if (secret) {
    ensure_no_control_chars("password", secret->view());
    if (secret->empty()) secret.reset();
  }
  return secret;
}

Value decode_payload(std::string_view rest) {
  if (rest.starts_with("//")) rest.remove_prefix(2);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) throw Error::malformed("empty JumpServer jms:// payload");
  const SecretString decoded = percent_decode_secret(rest);
  const std::string_view body = text::trim(decoded.view());
  SecretString bytes;
  std::string_view json_text = body;
  if (!body.starts_with('{')) {
    SecretString compact;
    for (char c : body) {
      if (std::string_view(" \t\n\f\r").find(c) == std::string_view::npos) compact.push_back(c);
    }
    std::string_view b64 = compact.view();
    while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
    if (textkit::base64_decode(b64, textkit::Base64Alphabet::Standard, bytes)) {
      bytes.clear();
      if (auto fault = textkit::base64_decode(b64, textkit::Base64Alphabet::UrlSafe, bytes)) {
        throw Error::malformed("invalid base64 payload: " + *fault);
      }
    }
    json_text = bytes.view();
  }
  try {
    return json::parse_strict(json_text);
  } catch (const json::Error& e) {
    throw Error::malformed(std::string("invalid JumpServer jms:// JSON: ") + e.what());
  }
}

// A plain-http endpoint would carry the connection token in the clear: only a bastion on this
// machine may be reached that way.
bool http_endpoint_is_loopback(std::string_view endpoint) {
  std::string_view rest = endpoint.substr(std::string_view("http://").size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(rest.rfind('@') == std::string_view::npos ? 0 : rest.rfind('@') + 1);
  std::string host;
  try {
    host = split_host_and_optional_port(rest).host;
  } catch (const LaunchParseError&) {
    return false;
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto v4 = textkit::parse_ipv4(host)) return (*v4)[0] == 127;
  if (const auto v6 = textkit::parse_ipv6(host)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == kLoopback;
  }
  return text::iequals_ascii(host, "localhost");
}

LaunchSocketWireRequest endpoint_request(std::string_view url, std::string_view dialect, const Value& object) {
  const Value* endpoint = member(object, "endpoint");
  const auto missing = [] { return Error::malformed("JumpServer jms:// JSON missing host/ip"); };
  if (!endpoint || !endpoint->is_string()) throw missing();
  const std::string_view address = text::trim(endpoint->get_ref<const std::string&>());
  const std::string lower = text::ascii_lower(address);
  const bool http = lower.starts_with("http://");
  if ((!http && !lower.starts_with("https://")) || textkit::has_control(address) || !has_jms_token(object)) {
    throw missing();
  }
  if (http && !http_endpoint_is_loopback(address)) {
    throw Error::malformed("JumpServer endpoint over plain http:// is only accepted on this machine; use https://");
  }
  (void)extract_jms_secret(object);
  LaunchSocketWireRequest request = make_request("url_scheme", dialect, "url");
  request.url = Text(url);
  return request;
}

}  // namespace

LaunchSocketWireRequest parse_jms_url(std::string_view url, std::string_view rest, std::string_view origin,
                                      std::string_view dialect) {
  WipedValue parsed{decode_payload(rest)};
  const Value& object = parsed.v;
  if (!object.is_object()) throw Error::malformed("JumpServer jms:// JSON must be an object");
  const Value* asset = member(object, "asset");
  if (asset && !asset->is_object()) asset = nullptr;

  std::string protocol = "ssh";
  if (const Value* p = member(object, "protocol"); p && p->is_string()) {
    protocol = text::ascii_lower(p->get_ref<const std::string&>());
  } else if (const Value* ap = asset ? member(*asset, "protocol") : nullptr; ap && ap->is_string()) {
    protocol = text::ascii_lower(ap->get_ref<const std::string&>());
  }
  const auto found_name = [&]() -> OptText {
    if (OptText name = json_str_any(object, {"name", "title", "display_name"})) return name;
    if (const Value* n = asset ? member(*asset, "name") : nullptr; n && n->is_string()) {
      return Text(n->get_ref<const std::string&>());
    }
    return std::nullopt;
  };

  if (const Value* config = member(object, "config"); config && config->is_string()) {
    const std::string& settings = config->get_ref<const std::string&>();
    if (!text::is_blank(settings) && (protocol == "rdp" || contains_ascii_ci(settings, "full address"))) {
      const OptText name = found_name();
      LaunchRdpWireSpec spec =
          parse_rdp_file_bytes_named(settings, name ? std::optional<std::string_view>(name->view()) : std::nullopt);
      if (!spec.password) spec.password = extract_jms_secret(object);
      spec.badge_label = Text(kBadge);
      LaunchSocketWireRequest request = make_request(origin, dialect, "rdp");
      request.url = Text(url);
      request.rdp = std::move(spec);
      return request;
    }
  }

  const Value* endpoint = member(object, "endpoint");
  OptText host_text = json_str_any(object, {"ip", "host", "hostname", "address"});
  if (!host_text && endpoint && endpoint->is_object()) host_text = json_str_any(*endpoint, {"host", "ip", "address"});
  if (!host_text) return endpoint_request(url, dialect, object);

  const HostPort target = split_host_and_optional_port(host_text->view());
  const std::string host = validate_safe_host(target.host);
  std::optional<std::uint16_t> port = json_port_any(object);
  if (!port && endpoint && endpoint->is_object()) {
    try {
      port = json_port_any(*endpoint);
    } catch (const LaunchParseError&) {
    }
  }
  if (!port) port = target.port;
  if (!port) port = protocol == "rdp" ? kRdpPort : kSshPort;

  OptText user = json_str_any(object, {"username", "user"});
  if (const Value* token = member(object, "token"); !user && token && token->is_object()) {
    if (OptText id = json_scalar_string(member(*token, "id"))) user = Text("JMS-" + std::string(id->view()));
  }
  OptText secret = extract_jms_secret(object);
  const OptText name = found_name();
  if (name) ensure_no_control_chars("display_name", name->view());

  LaunchSocketWireRequest request = make_request(origin, dialect, protocol == "rdp" ? "rdp" : "ssh");
  request.url = Text(url);
  if (protocol == "rdp") {
    const OptText domain = json_str_any(object, {"domain"});
    const RdpUser rdp_user =
        normalize_rdp_user_and_domain(user ? user->view() : std::string_view(),
                                      domain ? std::optional<std::string_view>(domain->view()) : std::nullopt);
    LaunchRdpWireSpec spec;
    spec.display_name = name ? *name : Text(rdp_user.user.empty() ? host : user_at_host(rdp_user.user, host));
    spec.hostname = Text(host);
    spec.port = *port;
    spec.username = Text(rdp_user.user);
    if (rdp_user.domain) spec.domain = Text(*rdp_user.domain);
    spec.password = std::move(secret);
    spec.badge_label = Text(kBadge);
    request.rdp = std::move(spec);
  } else if (protocol == "ssh" || protocol == "sftp") {
    const std::string login = validate_safe_username(user ? std::string(user->view()) : default_local_username());
    LaunchSshWireSpec spec;
    spec.display_name = name ? *name : Text(user_at_host(login, host));
    spec.hostname = Text(host);
    spec.port = *port;
    spec.username = Text(login);
    spec.password = std::move(secret);
    spec.open_sftp_panel = protocol == "sftp";
    spec.badge_label = Text(kBadge);
    request.ssh = std::move(spec);
  } else {
    throw Error::unsupported("jms:" + protocol);
  }
  return request;
}

}  // namespace quarrin::launch
