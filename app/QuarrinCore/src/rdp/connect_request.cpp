/*
 * Turns a host, its RDP settings, the route to it and the passwords into one JSON connect request.
 * rdp_needs_keyring_read tells whether a stored item could still supply a password, and
 * rdp_choose_passwords ranks the overrides above that item. build_rdp_connect_request expects the
 * passwords to be chosen already, settles addresses and ports from the route, then writes the
 * fields through Writer. They share gateway_host, so they agree on whether the settings name a
 * gateway.
 */
#include "quarrin/app/rdp/connect_request.hpp"


#include "quarrin/base/json_string.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// A missing name and one of blanks alone both come back empty, which the callers read as "no
// gateway".
std::string gateway_host(const RdpConfig& config) {
  return config.gateway_hostname ? std::string(text::trim_ascii(*config.gateway_hostname)) : std::string();
}

// A JSON object written straight into wiping storage: no copy of a secret is left elsewhere.
class Writer {
 public:
  Writer() { out_.append("{"); }
  // Moves the buffer out, so a Writer is good for one object and must not be written to
  // afterwards.
  SecretString finish() {
    out_.append("}");
    return std::move(out_);
  }
  void text(std::string_view key, std::string_view value) {
    start(key);
    json::write_string(out_, value);
  }
  void number(std::string_view key, std::int64_t value) {
    start(key);
    out_.append(std::to_string(value));
  }
  void flag(std::string_view key, bool value) {
    start(key);
    out_.append(value ? "true" : "false");
  }

 private:
  // The comma goes before every key but the first, giving {"host":"a","port":3389}. Keys are
  // copied without escaping, so they must be plain literals; text values go through write_string.
  void start(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  SecretString out_;
  bool first_ = true;
};

}  // namespace

// False when there is no keychain reference or the overrides cover every password in use. With a
// password override alone, the answer is false without a gateway and true with one, because the
// gateway's password is still open.
bool rdp_needs_keyring_read(const HostItem& host, const RdpConfig& config,
                            const std::optional<SecretString>& password_override,
                            const std::optional<SecretString>& gateway_password_override) {
  if (!host.keychain_ref || host.keychain_ref->empty()) return false;
  const bool gateway = !gateway_host(config).empty();
  return !(password_override && (gateway_password_override || !gateway));
}

// The two passwords are settled separately, so one can come from an override and the other from
// the item. An override that is present but empty still wins. The item's gateway password is used
// only when the host has a keychain reference and the settings name a gateway, while a gateway
// override is taken regardless.
RdpPasswords rdp_choose_passwords(const HostItem& host, const RdpConfig& config,
                                  const std::optional<SecretString>& password_override,
                                  const std::optional<SecretString>& gateway_password_override,
                                  const std::optional<CredentialSecret>& item) {
  RdpPasswords out;
  if (password_override)
    out.password = *password_override;
  else if (item && item->password)
    out.password = *item->password;
  if (gateway_password_override)
    out.gateway_password = *gateway_password_override;
  else if (host.keychain_ref && !host.keychain_ref->empty() && !gateway_host(config).empty() && item &&
           item->gateway_password)
    out.gateway_password = *item->gateway_password;
  return out;
}

std::string rdp_gateway_host(const RdpConfig& config) { return gateway_host(config); }

// For a host that is not ephemeral, a gateway in the settings is enough. An ephemeral one also
// needs `agreed_gateway` to equal the trimmed name exactly; with no agreement the comparison is
// false.
bool rdp_gateway_gets_rdp_password(const HostItem& host, const RdpConfig& config,
                                   const std::optional<std::string>& agreed_gateway) {
  const std::string gateway = gateway_host(config);
  if (gateway.empty()) return false;
  return !is_ephemeral(host) || agreed_gateway == gateway;
}

// host, config, route and passwords are dereferenced unchecked, so the caller must set all four.
// The optional overrides may stay empty.
SecretString build_rdp_connect_request(const RdpConnectInputs& in) {
  const HostItem& host = *in.host;
  const RdpConfig& c = *in.config;
  const RdpTunnelInfo& route = *in.route;
  const std::string gw = gateway_host(c);
  // True when the route ends at the gateway and not at the host. The host then keeps its own name
  // and port, and the route's connect address is sent as the gateway proxy.
  const bool gateway_tunnel = route.tunnel_target_kind == "gateway" && !route.direct;

  std::string connect_host, original_host, gateway_hostname, original_gateway_hostname;
  std::int64_t port, original_port, gateway_port, original_gateway_port = 0;
  bool original_gateway = false;
  std::optional<std::pair<std::string, std::int64_t>> gateway_proxy;
  if (gateway_tunnel) {
    connect_host = original_host = host.hostname;
    port = original_port = host.port;
    gateway_hostname = original_gateway_hostname = gw.empty() ? route.target_host : gw;
    // The configured port wins, then the route's target port, then 443. With none configured, a
    // target port of 8443 gives 8443 and a target port of 0 gives 443.
    gateway_port = c.gateway_port ? *c.gateway_port : route.target_port != 0 ? route.target_port : 443;
    original_gateway_port = gateway_port;
    original_gateway = true;
    gateway_proxy.emplace(route.connect_host, route.connect_port);
  } else {
    connect_host = route.connect_host;
    port = route.connect_port;
    // The address to connect to may be just the near end of a route, so the real target is carried
    // beside it. An empty name or a zero port in the route means the host's own.
    original_host = route.target_host.empty() ? host.hostname : route.target_host;
    original_port = route.target_port == 0 ? host.port : route.target_port;
    gateway_hostname = gw;
    gateway_port = c.gateway_port ? *c.gateway_port : 443;
    if (!gw.empty()) {
      original_gateway = true;
      original_gateway_hostname = gw;
      original_gateway_port = gateway_port;
    }
  }

  // A size given with the request replaces the configured one, and whichever is picked is still
  // clamped.
  const std::int64_t width = RdpConfig::clamp_width(in.width ? std::int64_t{*in.width} : c.width);
  const std::int64_t height = RdpConfig::clamp_height(in.height ? std::int64_t{*in.height} : c.height);
  const std::int64_t scale =
      RdpConfig::clamp_scale_percent(in.scale_percent ? std::int64_t{*in.scale_percent} : c.scale_percent);
  const std::int64_t depth = RdpConfig::normalize_color_depth(c.color_depth);

  Writer w;
  w.text("host", connect_host);
  w.number("port", port);
  w.text("original_host", original_host);
  w.number("original_port", original_port);
  w.text("username", in.username_override ? *in.username_override : host.username);
  w.text("password", in.passwords->password.view());
  w.text("domain", in.domain_override ? *in.domain_override : c.domain.value_or(""));
  w.number("width", width);
  w.number("height", height);
  w.number("scale_percent", scale);
  w.number("color_depth", depth);
  w.text("security_mode", protocol::wire_name(c.security_mode));
  w.flag("ignore_cert", c.ignore_cert);
  w.text("trusted_cert_sha256", c.trusted_cert_sha256.value_or(""));
  w.flag("enable_gfx", c.enable_gfx);
  w.flag("enable_clipboard", c.enable_clipboard);
  w.flag("enable_audio", c.enable_audio);
  w.text("shared_folder_path", c.shared_folder_path.value_or(""));
  w.text("gateway_hostname", gateway_hostname);
  w.number("gateway_port", gateway_port);
  // These keys are left out altogether when they do not apply, unlike gateway_hostname, which is
  // written even when empty.
  if (original_gateway) {
    w.text("original_gateway_hostname", original_gateway_hostname);
    w.number("original_gateway_port", original_gateway_port);
  }
  if (gateway_proxy) {
    w.text("gateway_proxy_host", gateway_proxy->first);
    w.number("gateway_proxy_port", gateway_proxy->second);
  }
  w.text("gateway_username", c.gateway_username.value_or(""));
  w.text("gateway_password", in.passwords->gateway_password.view());
  w.text("gateway_domain", c.gateway_domain.value_or(""));
  // Judged by the gateway in the settings: when the gateway's name comes from the route alone,
  // this flag is false.
  w.flag("gateway_uses_rdp_password", rdp_gateway_gets_rdp_password(host, c, in.agreed_gateway));
  w.text("trusted_gateway_cert_sha256", c.trusted_gateway_cert_sha256.value_or(""));
  // Leaves the key out when has_text turns the value down, and trims what it writes.
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (app::has_text(value)) w.text(key, text::trim_ascii(*value));
  };
  optional_text("load_balance_info", c.load_balance_info);
  optional_text("pcb", c.pcb);
  if (c.preconnection_id) w.number("preconnection_id", *c.preconnection_id);
  optional_text("alternate_shell", c.alternate_shell);
  optional_text("shell_working_directory", c.shell_working_directory);
  if (c.gateway_usage_method) w.number("gateway_usage_method", *c.gateway_usage_method);
  // An override that is present hides the configured token even when it is blank; the blank check
  // below then leaves the key out.
  const std::optional<SecretString>& token =
      in.gateway_access_token_override ? in.gateway_access_token_override : c.gateway_access_token;
  if (token && !text::trim_ascii(token->view()).empty())
    w.text("gateway_access_token", text::trim_ascii(token->view()));
  w.text("shm_dir", in.shm_dir.string());
  w.number("parent_pid", in.parent_pid);
  return w.finish();
}

}  // namespace quarrin::app
