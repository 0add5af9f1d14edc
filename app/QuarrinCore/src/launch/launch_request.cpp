/*
 * Turns launch origins, risks, payloads and errors into text, and reads origin and risk names back
 * into enums. Two string tables serve both directions of that raw conversion, with the enum's
 * numeric value as the index. Payload text goes through std::visit on the request's variant, so
 * protocol_label and target_display_string choose their wording from the payload alone. An error
 * composes its description once, while it is being constructed.
 */
#include "quarrin/app/launch/launch_request.hpp"

#include <array>

#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// Entry i is the raw text of the enumerator whose value is i. Reordering this table or the enum
// without the other changes both raw_value and origin_from_raw, and the compiler does not notice.
constexpr std::array<std::string_view, 5> kOriginRaw{"url_scheme", "document_file", "cli_socket", "dbus_script",
                                                     "bridge_stub"};
constexpr std::array<std::string_view, 4> kRiskRaw{"low", "medium", "high", "blocked"};

// An exact, case-sensitive search whose hit index is cast to E: "high" in kRiskRaw sits at index 2
// and gives the enumerator with value 2, while "High" gives none.
template <class E, std::size_t N>
std::optional<E> from_raw(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A host with a ':' and no leading '[' goes in brackets.
std::string bracketed(std::string_view host) {
  // Brackets keep an IPv6 address apart from the port that callers append: "::1" with port 22
  // reads "[::1]:22" instead of the ambiguous "::1:22".
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

struct TargetText {
  std::string operator()(const EphemeralSshLaunchSpec& s) const {
    std::string out;
    if (!s.username.empty()) out = s.username + "@";
    return out + bracketed(s.hostname) + ":" + std::to_string(s.port);
  }
  std::string operator()(const EphemeralRdpLaunchSpec& s) const {
    const RdpConfig& c = s.rdp_config;
    // The launch's own domain wins; one that is absent or empty falls back to the RDP config's. It
    // is shown only together with a username: domain CORP, user ana, host h and port 3389 give
    // "CORP\ana@h:3389", and without the user just "h:3389".
    std::optional<std::string> domain = s.domain && !s.domain->empty() ? s.domain : c.domain;
    std::string out;
    if (!s.username.empty()) {
      if (domain && !domain->empty()) out = *domain + "\\";
      out += s.username + "@";
    }
    out += bracketed(s.hostname) + ":" + std::to_string(s.port);
    if (c.gateway_hostname) {
      const std::string gateway(text::trim(*c.gateway_hostname));
      // A missing usage method counts as using the gateway; only the values 0 and 4 hide it. A
      // gateway name that is blank after trimming is hidden too.
      const bool used = !c.gateway_usage_method || (*c.gateway_usage_method != 0 && *c.gateway_usage_method != 4);
      if (!gateway.empty() && used) {
        out += " (via " + bracketed(gateway);
        // 443 is the usual HTTPS port and is left out: gateway gw with port 8443 adds " (via
        // gw:8443)", with 443 only " (via gw)".
        if (c.gateway_port && *c.gateway_port != 443) out += ":" + std::to_string(*c.gateway_port);
        out += ")";
      }
    }
    return out;
  }
  std::string operator()(const EphemeralBrisleLaunchSpec& s) const {
    std::string out;
    // Each kind falls back to display_name when the field it needs is absent.
    switch (s.target_kind) {
      case BrisleTargetKind::DeviceId:
        out = s.device_id ? format_brisle_device_id(*s.device_id) : s.display_name;
        break;
      case BrisleTargetKind::EphemeralCode:
        out = s.ephemeral_code ? format_brisle_ephemeral_code(s.ephemeral_code->view()) : s.display_name;
        break;
      case BrisleTargetKind::DirectAddr: out = s.direct_addr ? *s.direct_addr : s.display_name; break;
    }
    if (s.preferred_shell != BrisleShellKind::Auto) out += " (" + std::string(wire_name(s.preferred_shell)) + ")";
    return out;
  }
  std::string operator()(const LocalCommandLaunchSpec& s) const {
    return s.display_command.empty() ? canonical_display_command(s.executable, s.arguments) : s.display_command;
  }
  std::string operator()(const JumpServerPendingPayload& p) const {
    std::string out = p.endpoint;
    if (p.protocol_hint && !p.protocol_hint->empty()) out += " (" + textkit_upper(*p.protocol_hint) + ")";
    return out;
  }
  static std::string textkit_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      // Only ASCII a to z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
      // pass through untouched.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
};

// Only UnsafeParameter uses the field and only ResponseTooLarge the size; CommandScriptsDisabled
// ignores the detail. A kind outside the listed cases falls through to the bare detail.
std::string describe(ExternalLaunchError::Kind kind, const std::string& detail, const std::string& field,
                     std::size_t size) {
  using K = ExternalLaunchError::Kind;
  switch (kind) {
    case K::UnsupportedScheme: return "Unsupported external launch URL scheme '" + detail + "'";
    case K::MalformedUrl: return "Malformed external launch URL: " + detail;
    case K::MissingHost: return "Missing target host in external launch request: " + detail;
    case K::InvalidPort: return "Invalid target port in external launch request: " + detail;
    case K::UnsafeParameter: return "Blocked unsafe parameter '" + field + "': " + detail;
    case K::UnsupportedFileType: return "Unsupported connection file type '" + detail + "'";
    case K::FileReadFailed: return "Failed to read connection file: " + detail;
    case K::JumpServerDecodeFailed: return "Invalid JumpServer jms:// payload: " + detail;
    case K::JumpServerResolveFailed: return "Failed to resolve JumpServer connection token: " + detail;
    case K::ResponseTooLarge:
      return "Bastion response exceeded maximum allowed size (" + std::to_string(size) + " bytes)";
    case K::Blocked: return "External launch blocked: " + detail;
    case K::CommandScriptsDisabled:
      return "Opening .command script files is disabled by default in Bastion & External Launch Settings.";
  }
  return detail;
}

}  // namespace

// The index is not checked, so the origin must be one of the five enumerators the table covers.
std::string_view raw_value(ExternalLaunchOrigin origin) noexcept {
  return kOriginRaw[static_cast<std::size_t>(origin)];
}

std::optional<ExternalLaunchOrigin> origin_from_raw(std::string_view text) noexcept {
  return from_raw<ExternalLaunchOrigin>(kOriginRaw, text);
}

std::string display_name(ExternalLaunchOrigin origin, UiLanguage language) {
  const bool zh = language == UiLanguage::SimplifiedChinese;
  switch (origin) {
    case ExternalLaunchOrigin::UrlScheme: return zh ? "浏览器 / URL Scheme" : "Browser / URL Scheme";
    case ExternalLaunchOrigin::DocumentFile: return zh ? "连接文件" : "Connection File";
    case ExternalLaunchOrigin::CliSocket: return zh ? "本地 CLI 套接字" : "Local CLI Socket";
    case ExternalLaunchOrigin::DBusScript: return zh ? "D-Bus 脚本" : "D-Bus Scripting";
    case ExternalLaunchOrigin::BridgeStub: return zh ? "兼容桥接" : "Compatibility Bridge";
  }
  return {};
}

std::string_view raw_value(ExternalLaunchRisk risk) noexcept { return kRiskRaw[static_cast<std::size_t>(risk)]; }

std::optional<ExternalLaunchRisk> risk_from_raw(std::string_view text) noexcept {
  return from_raw<ExternalLaunchRisk>(kRiskRaw, text);
}

// Only ever raises. It relies on the enumerators ascending in severity, as the raw table does:
// medium with floor high becomes high, and high with floor low stays high.
void raise_risk(ExternalLaunchRisk& risk, ExternalLaunchRisk floor) noexcept {
  if (risk < floor) risk = floor;
}

std::string protocol_label(const ExternalLaunchRequest& request, UiLanguage language) {
  struct Label {
    UiLanguage language;
    // An SSH launch that asks for the file panel is labelled by that purpose, not by its
    // transport.
    std::string operator()(const EphemeralSshLaunchSpec& s) const { return s.open_sftp_panel ? "SFTP" : "SSH"; }
    std::string operator()(const EphemeralRdpLaunchSpec&) const { return "RDP"; }
    std::string operator()(const EphemeralBrisleLaunchSpec&) const { return "Brisle"; }
    std::string operator()(const LocalCommandLaunchSpec&) const {
      return language == UiLanguage::SimplifiedChinese ? "本地命令" : "Local Command";
    }
    std::string operator()(const JumpServerPendingPayload&) const { return "JumpServer"; }
  };
  return std::visit(Label{language}, request.payload);
}

std::string target_display_string(const ExternalLaunchRequest& request) {
  return std::visit(TargetText{}, request.payload);
}

// Members are initialised in the order the class declares them, so description_ must be declared
// after the other four: describe reads them while building the text.
ExternalLaunchError::ExternalLaunchError(Kind kind, std::string_view detail, std::string_view field, std::size_t size)
    : kind_(kind), detail_(detail), field_(field), size_(size), description_(describe(kind_, detail_, field_, size_)) {}

}  // namespace quarrin::app
