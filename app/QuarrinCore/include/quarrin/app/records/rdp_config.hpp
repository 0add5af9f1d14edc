#pragma once
// The RDP options of one host. They have no column of their own: they live as a JSON object
// under "rdp" in the host's `extra`, which the daemon stores without looking into it.
//
// Two JSON forms exist. The record's own (`decode`/`encode`, used where a whole `RdpConfig`
// is embedded in other JSON) writes every present field as it is. The host form
// (`to_extra_value`, `set_rdp_config`) is what goes into a host: numbers clamped, empty texts
// and absent values left out, and never the RD Gateway access token, which would otherwise
// be stored in the clear with the host; an unsaved target keeps its token beside it instead.
// Reading either form clamps the desktop size and scale and normalises the colour depth.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

enum class RdpResolutionMode : std::uint8_t { DynamicFit, Fixed, NativeHiDpi };
enum class RdpSecurityMode : std::uint8_t { Auto, Nla, Tls, Rdp };
enum class RdpKeyboardMapping : std::uint8_t { SuperAsControl, RawPc };

struct RdpConfig {
  static constexpr std::string_view kExtraKey = "rdp";
  static constexpr std::int64_t kMinWidth = 320, kMaxWidth = 7680;
  static constexpr std::int64_t kMinHeight = 240, kMaxHeight = 4320;
  static constexpr std::int64_t kMinScalePercent = 100, kMaxScalePercent = 500;

  std::optional<std::string> domain{};
  RdpResolutionMode resolution_mode = RdpResolutionMode::DynamicFit;
  std::int64_t width = 1440;
  std::int64_t height = 900;
  std::int64_t scale_percent = 100;
  std::int64_t color_depth = 32;
  RdpSecurityMode security_mode = RdpSecurityMode::Auto;
  bool ignore_cert = false;
  std::optional<std::string> trusted_cert_sha256{};
  bool enable_gfx = true;
  bool enable_clipboard = true;
  bool enable_audio = false;
  std::optional<std::string> shared_folder_path{};
  std::optional<std::string> gateway_hostname{};
  std::optional<std::uint16_t> gateway_port{};
  std::optional<std::string> gateway_username{};
  std::optional<std::string> gateway_domain{};
  std::optional<std::string> trusted_gateway_cert_sha256{};
  RdpKeyboardMapping keyboard_mapping = RdpKeyboardMapping::SuperAsControl;
  std::optional<std::string> load_balance_info{};
  std::optional<std::string> pcb{};
  std::optional<std::uint32_t> preconnection_id{};
  std::optional<std::string> alternate_shell{};
  std::optional<std::string> shell_working_directory{};
  std::optional<std::uint32_t> gateway_usage_method{};
  // A secret: held in wiping storage, never part of a host's `extra`.
  std::optional<SecretString> gateway_access_token{};

  static std::int64_t clamp_width(std::int64_t v) noexcept;
  static std::int64_t clamp_height(std::int64_t v) noexcept;
  static std::int64_t clamp_scale_percent(std::int64_t v) noexcept;
  // 16, 24 and 32 stay; every other depth gives 32.
  static std::int64_t normalize_color_depth(std::int64_t v) noexcept;

  // A copy with the size and scale clamped and the colour depth normalised, as reading
  // gives. Assigning a field applies no rule.
  RdpConfig normalized() const;

  // The settings of a host given its whole `extra`: the "rdp" member read by the record's
  // rules, or the defaults when `extra` is not an object, has no "rdp", or that member does
  // not read as a whole (one bad member discards it). Never fails, reports nothing.
  static RdpConfig from_host_extra(const JsonValue& extra);

  // The host form: an object with the eleven plain members always present (numbers clamped
  // and normalised), each optional text only when present and not empty, each optional
  // number whenever present (0 included), and no access token.
  JsonValue to_extra_value() const;

  // The settings as an unsaved target from outside may be saved as a host: no access
  // token, load-balancing information, preconnection blob, alternate shell, shared folder
  // or certificate pins, and the certificate checked.
  RdpConfig for_saved_host() const;
  // The settings as another device may receive them: no load-balancing information,
  // preconnection blob, alternate shell or access token.
  RdpConfig for_sync() const;

  friend bool operator==(const RdpConfig&, const RdpConfig&) = default;
};

// Puts `config.to_extra_value()` under "rdp" into `extra`, keeping its other members;
// an `extra` that is not an object starts over as an empty object.
void set_rdp_config(JsonValue& extra, const RdpConfig& config);

// `RdpConfig::from_host_extra` of the host's `extra`.
RdpConfig rdp_config(const HostItem& host);

// The text stored as a certificate pin from a prompt's fingerprint: white space removed at
// both ends; none when nothing is left.
std::optional<std::string> certificate_pin(std::string_view fingerprint);

JsonValue encode(const RdpConfig& config, const protocol::Profile& profile);

}  // namespace quarrin::app

namespace quarrin::protocol {

// Saved hosts and synced records keep the names these modes were first stored under.
template <>
struct WireNames<app::RdpResolutionMode> {
  static constexpr std::array<std::string_view, 3> names{"dynamic_fit", "fixed", "native_retina"};
};
template <>
struct WireNames<app::RdpSecurityMode> {
  static constexpr std::array<std::string_view, 4> names{"auto", "nla", "tls", "rdp"};
};
template <>
struct WireNames<app::RdpKeyboardMapping> {
  static constexpr std::array<std::string_view, 2> names{"mac_friendly", "raw_pc"};
};

template <>
app::RdpConfig decode<app::RdpConfig>(const nlohmann::json& value, const Profile& profile);

}  // namespace quarrin::protocol
