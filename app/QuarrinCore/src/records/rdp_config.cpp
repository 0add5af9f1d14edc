/*
 * Maps RDP connection settings to and from JSON and limits their values. The field list drives the
 * general record codec, reached through decode() and encode(), while from_host_extra() and
 * to_extra_value() handle the copy kept under one key of a host's extra object. Both ways in end
 * in normalized(), so decoded settings have their sizes, scale and color depth in range.
 * for_saved_host() and for_sync() return reduced copies and leave the source as it was.
 */
#include "quarrin/app/records/rdp_config.hpp"

#include <algorithm>

#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::protocol::detail {

template <>
struct Desc<app::RdpConfig> {
  // One list of fields serves both directions, with Io deciding whether a line reads or writes. A
  // key renamed here must also be renamed in to_extra_value(), which spells the keys out again and
  // is read back through this list.
  static constexpr std::string_view name = "struct RdpConfig";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    using app::RdpKeyboardMapping, app::RdpResolutionMode, app::RdpSecurityMode;
    io.opt("domain", r.domain);
    io.def("resolution_mode", r.resolution_mode, RdpResolutionMode::DynamicFit);
    io.def("width", r.width, 1440);
    io.def("height", r.height, 900);
    io.def("scale_percent", r.scale_percent, 100);
    io.def("color_depth", r.color_depth, 32);
    io.def("security_mode", r.security_mode, RdpSecurityMode::Auto);
    io.def("ignore_cert", r.ignore_cert, false);
    io.opt("trusted_cert_sha256", r.trusted_cert_sha256);
    io.def("enable_gfx", r.enable_gfx, true);
    io.def("enable_clipboard", r.enable_clipboard, true);
    io.def("enable_audio", r.enable_audio, false);
    io.opt("shared_folder_path", r.shared_folder_path);
    io.opt("gateway_hostname", r.gateway_hostname);
    io.opt("gateway_port", r.gateway_port);
    io.opt("gateway_username", r.gateway_username);
    io.opt("gateway_domain", r.gateway_domain);
    io.opt("trusted_gateway_cert_sha256", r.trusted_gateway_cert_sha256);
    io.def("keyboard_mapping", r.keyboard_mapping, RdpKeyboardMapping::SuperAsControl);
    io.opt("load_balance_info", r.load_balance_info);
    io.opt("pcb", r.pcb);
    io.opt("preconnection_id", r.preconnection_id);
    io.opt("alternate_shell", r.alternate_shell);
    io.opt("shell_working_directory", r.shell_working_directory);
    io.opt("gateway_usage_method", r.gateway_usage_method);
    // Read as a secret (never quoted in an error); encode() writes it itself.
    if constexpr (requires { io.secret("", r.gateway_access_token); })
      io.secret("gateway_access_token", r.gateway_access_token);
    // A record being read is not const, so its numbers are brought into range once all fields are
    // in. A const record cannot be assigned to, and the test drops this line for it at compile
    // time.
    if constexpr (!std::is_const_v<R>) r = r.normalized();
  }
};

}  // namespace quarrin::protocol::detail

namespace quarrin::protocol {
template <>
app::RdpConfig decode<app::RdpConfig>(const nlohmann::json& value, const Profile& profile) {
  return detail::read_record<app::RdpConfig>(value, profile);
}
}  // namespace quarrin::protocol

namespace quarrin::app {

std::int64_t RdpConfig::clamp_width(std::int64_t v) noexcept { return std::clamp(v, kMinWidth, kMaxWidth); }
std::int64_t RdpConfig::clamp_height(std::int64_t v) noexcept { return std::clamp(v, kMinHeight, kMaxHeight); }
std::int64_t RdpConfig::clamp_scale_percent(std::int64_t v) noexcept {
  return std::clamp(v, kMinScalePercent, kMaxScalePercent);
}
// Unsupported depths are not rounded to the nearest one: 15 and 8 both become 32.
std::int64_t RdpConfig::normalize_color_depth(std::int64_t v) noexcept {
  return v == 16 || v == 24 || v == 32 ? v : 32;
}

// Works on a copy and changes four numeric fields only. Running it twice gives the same result as
// running it once.
RdpConfig RdpConfig::normalized() const {
  RdpConfig c = *this;
  c.width = clamp_width(width);
  c.height = clamp_height(height);
  c.scale_percent = clamp_scale_percent(scale_percent);
  c.color_depth = normalize_color_depth(color_depth);
  return c;
}

RdpConfig RdpConfig::from_host_extra(const JsonValue& extra) {
  const JsonValue* rdp = member(extra, kExtraKey);
  // No entry, or an extra that is not an object, means a host without RDP settings, which gets the
  // defaults.
  if (!rdp) return {};
  try {
    return protocol::decode<RdpConfig>(*rdp, kAppProfile);
  } catch (const json::Error&) {
    // One malformed field gives up the whole record: the result is all defaults, not a mix of
    // stored and default values. Exceptions other than json::Error still reach the caller.
    return {};
  }
}

// Builds the stored form by hand. The numbers are limited again here because the fields of a
// config can be set without passing through normalized(): a width below kMinWidth is stored as
// kMinWidth.
JsonValue RdpConfig::to_extra_value() const {
  JsonValue out = JsonValue::object();
  out["resolution_mode"] = std::string(wire_name(resolution_mode));
  out["width"] = clamp_width(width);
  out["height"] = clamp_height(height);
  out["scale_percent"] = clamp_scale_percent(scale_percent);
  out["color_depth"] = normalize_color_depth(color_depth);
  out["security_mode"] = std::string(wire_name(security_mode));
  out["ignore_cert"] = ignore_cert;
  out["enable_gfx"] = enable_gfx;
  out["enable_clipboard"] = enable_clipboard;
  out["enable_audio"] = enable_audio;
  out["keyboard_mapping"] = std::string(wire_name(keyboard_mapping));
  // Empty text is left out just like absent text, so an empty string comes back from storage as no
  // value.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v && !v->empty()) out[std::string(key)] = *v;
  };
  text("domain", domain);
  text("trusted_cert_sha256", trusted_cert_sha256);
  text("shared_folder_path", shared_folder_path);
  text("gateway_hostname", gateway_hostname);
  text("gateway_username", gateway_username);
  text("gateway_domain", gateway_domain);
  text("trusted_gateway_cert_sha256", trusted_gateway_cert_sha256);
  text("load_balance_info", load_balance_info);
  text("pcb", pcb);
  text("alternate_shell", alternate_shell);
  text("shell_working_directory", shell_working_directory);
  // The access token is a secret and the host record is stored in the clear: it stays out.
  if (gateway_port) out["gateway_port"] = *gateway_port;
  if (preconnection_id) out["preconnection_id"] = *preconnection_id;
  if (gateway_usage_method) out["gateway_usage_method"] = *gateway_usage_method;
  return out;
}

// Clears the token, the certificate pins, the shared folder and the launch details, and turns
// certificate checking back on. What stays includes the domain, the display settings and the
// gateway's host and user name.
RdpConfig RdpConfig::for_saved_host() const {
  RdpConfig c = *this;
  c.gateway_access_token.reset();
  c.load_balance_info.reset();
  c.pcb.reset();
  c.alternate_shell.reset();
  c.shared_folder_path.reset();
  c.trusted_cert_sha256.reset();
  c.trusted_gateway_cert_sha256.reset();
  c.ignore_cert = false;
  return c;
}

// Removes less than for_saved_host(): the pins, the shared folder path and ignore_cert are kept. A
// new field passes through both copies until it is reset here or there.
RdpConfig RdpConfig::for_sync() const {
  RdpConfig c = *this;
  c.load_balance_info.reset();
  c.pcb.reset();
  c.alternate_shell.reset();
  c.gateway_access_token.reset();
  return c;
}

void set_rdp_config(JsonValue& extra, const RdpConfig& config) {
  // Whatever a non-object extra held is discarded. In an object the other keys survive, and the
  // value under kExtraKey is replaced as a whole, not merged.
  if (!extra.is_object()) extra = JsonValue::object();
  extra[std::string(RdpConfig::kExtraKey)] = config.to_extra_value();
}

RdpConfig rdp_config(const HostItem& host) { return RdpConfig::from_host_extra(host.extra); }

// Only the ends are trimmed; letter case and separators inside the fingerprint stay. Blank input
// gives no pin rather than an empty one.
std::optional<std::string> certificate_pin(std::string_view fingerprint) {
  std::string_view trimmed = protocol::detail::trim_unicode(fingerprint);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Unlike to_extra_value(), this form carries the access token in plain text and writes the numbers
// as the config holds them.
JsonValue encode(const RdpConfig& config, const protocol::Profile& profile) {
  JsonValue out = protocol::detail::write_record<JsonValue>(config, profile);
  if (config.gateway_access_token) {
    out["gateway_access_token"] = std::string(config.gateway_access_token->view());
  } else if (!profile.omit_absent) {
    // A profile that keeps absent fields gets an explicit null, so the key is present either way.
    out["gateway_access_token"] = nullptr;
  }
  return out;
}

}  // namespace quarrin::app
