#include "quarrin/app/launch_input/launch_request.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

constexpr std::array<std::string_view, 5> kOriginRaw{"url_scheme", "document_file", "cli_socket", "dbus_script",
                                                     "bridge_stub"};
constexpr std::array<std::string_view, 4> kRiskRaw{"low", "medium", "high", "blocked"};

template <class E, std::size_t N>
std::optional<E> from_raw(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A host with a ':' and no leading '[' goes in brackets.
std::string bracketed(std::string_view host) {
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
    std::optional<std::string> domain = s.domain && !s.domain->empty() ? s.domain : c.domain;
    std::string out;
    if (!s.username.empty()) {
      if (domain && !domain->empty()) out = *domain + "\\";
      out += s.username + "@";
    }
    out += bracketed(s.hostname) + ":" + std::to_string(s.port);
    if (c.gateway_hostname) {
      const std::string gateway(text::trim(*c.gateway_hostname));
      const bool used = !c.gateway_usage_method || (*c.gateway_usage_method != 0 && *c.gateway_usage_method != 4);
      if (!gateway.empty() && used) {
        out += " (via " + bracketed(gateway);
        if (c.gateway_port && *c.gateway_port != 443) out += ":" + std::to_string(*c.gateway_port);
        out += ")";
      }
    }
    return out;
  }
  std::string operator()(const EphemeralBrisleLaunchSpec& s) const {
    std::string out;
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
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
};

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

void raise_risk(ExternalLaunchRisk& risk, ExternalLaunchRisk floor) noexcept {
  if (risk < floor) risk = floor;
}

// ---- JSON forms ------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::system_clock;

const JsonValue* present(const JsonValue& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const JsonValue& required(const JsonValue& object, std::string_view key) {
  const JsonValue* v = present(object, key);
  if (!v) json::throw_missing_field(key);
  return *v;
}

std::string required_text(const JsonValue& object, std::string_view key) {
  return json::decode<std::string>(required(object, key));
}

// "2026-12-30T17:25:47.123456789Z": every digit of the clock, so the form reads back what it wrote.
std::string write_timestamp(Clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = (since - seconds).count();
  const std::time_t tt = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return text;
}

// The form above, with 0 to 9 digits of fraction and "Z" or an offset such as "+08:00".
Clock::time_point read_timestamp(const JsonValue& value) {
  const std::string text = json::decode<std::string>(value);
  const auto bad = [&]() -> Clock::time_point { throw json::Error("invalid timestamp \"" + text + "\""); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19)
    return bad();
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits >= 9) return bad();
      nanos = nanos * 10 + (text[at] - '0');
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  if (at + 1 == text.size() && text[at] == 'Z') {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return bad();
    offset_minutes = (text[at] == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok()) return bad();
  const auto t = std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(sec) - std::chrono::minutes(offset_minutes) + std::chrono::nanoseconds(nanos);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(t.time_since_epoch()));
}

struct PayloadWriter {
  JsonValue operator()(const EphemeralSshLaunchSpec& spec) const { return typed("ssh", write_launch_spec(spec)); }
  JsonValue operator()(const EphemeralRdpLaunchSpec& spec) const { return typed("rdp", write_launch_spec(spec)); }
  JsonValue operator()(const EphemeralBrisleLaunchSpec& spec) const { return typed("brisle", write_launch_spec(spec)); }
  JsonValue operator()(const LocalCommandLaunchSpec& spec) const {
    return typed("local_command", write_launch_spec(spec));
  }
  JsonValue operator()(const JumpServerPendingPayload& pending) const {
    JsonValue out = JsonValue::object();
    out["type"] = "jump_server_pending";
    out["raw_url"] = pending.raw_url;
    out["endpoint"] = pending.endpoint;
    out["token"] = std::string(pending.token.view());
    if (pending.protocol_hint) out["protocol_hint"] = *pending.protocol_hint;
    return out;
  }
  static JsonValue typed(const char* type, JsonValue spec) {
    JsonValue out = JsonValue::object();
    out["type"] = type;
    out["spec"] = std::move(spec);
    return out;
  }
};

}  // namespace

JsonValue write_launch_payload(const ExternalLaunchPayload& payload) { return std::visit(PayloadWriter{}, payload); }

ExternalLaunchPayload read_launch_payload(const JsonValue& value) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct ExternalLaunchPayload");
  const std::string type = required_text(value, "type");
  if (type == "ssh") return read_ssh_launch_spec(required(value, "spec"));
  if (type == "rdp") return read_rdp_launch_spec(required(value, "spec"));
  if (type == "brisle" || type == "brisle_pty" || type == "brislePty") {
    return read_brisle_launch_spec(required(value, "spec"));
  }
  if (type == "local_command" || type == "localCommand") return read_local_command_launch_spec(required(value, "spec"));
  if (type == "jump_server_pending" || type == "jumpServerPending") {
    JumpServerPendingPayload pending;
    pending.raw_url = required_text(value, "raw_url");
    pending.endpoint = required_text(value, "endpoint");
    const JsonValue& token = required(value, "token");
    if (!token.is_string()) json::throw_invalid_type(token, "a string", /*redact=*/true);
    pending.token = SecretString(token.get_ref<const std::string&>());
    if (const JsonValue* hint = present(value, "protocol_hint"))
      pending.protocol_hint = json::decode<std::string>(*hint);
    return pending;
  }
  throw json::Error("Unknown ExternalLaunchPayload type '" + type + "'");
}

JsonValue write_launch_request(const ExternalLaunchRequest& request) {
  JsonValue out = JsonValue::object();
  out["id"] = request.id.text();
  out["origin"] = std::string(raw_value(request.origin));
  out["raw_summary"] = request.raw_summary;
  if (request.caller_name) out["caller_name"] = *request.caller_name;
  if (request.caller_pid) out["caller_pid"] = *request.caller_pid;
  if (request.target_host_for_trust) out["target_host_for_trust"] = *request.target_host_for_trust;
  out["risk"] = std::string(raw_value(request.risk));
  out["risk_reasons"] = request.risk_reasons;
  out["payload"] = write_launch_payload(request.payload);
  out["created_at"] = write_timestamp(request.created_at);
  out["is_jumpserver_origin"] = request.is_jump_server_origin;
  return out;
}

ExternalLaunchRequest read_launch_request(const JsonValue& value) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct ExternalLaunchRequest");
  ExternalLaunchRequest request;
  if (const JsonValue* id = present(value, "id")) {
    const std::string text = json::decode<std::string>(*id);
    const auto parsed = Uuid::parse(text);
    if (!parsed) throw json::Error("invalid UUID \"" + text + "\"");
    request.id = *parsed;
  }
  const std::string origin = required_text(value, "origin");
  const auto known_origin = origin_from_raw(origin);
  if (!known_origin) {
    json::throw_unknown_variant(origin, std::span<const std::string_view>(kOriginRaw.data(), kOriginRaw.size()));
  }
  request.origin = *known_origin;
  request.raw_summary = required_text(value, "raw_summary");
  if (const JsonValue* v = present(value, "caller_name")) request.caller_name = json::decode<std::string>(*v);
  if (const JsonValue* v = present(value, "caller_pid")) request.caller_pid = json::decode<std::int32_t>(*v);
  if (const JsonValue* v = present(value, "target_host_for_trust"))
    request.target_host_for_trust = json::decode<std::string>(*v);
  const std::string risk = required_text(value, "risk");
  const auto known_risk = risk_from_raw(risk);
  if (!known_risk) {
    json::throw_unknown_variant(risk, std::span<const std::string_view>(kRiskRaw.data(), kRiskRaw.size()));
  }
  request.risk = *known_risk;
  if (const JsonValue* v = present(value, "risk_reasons"))
    request.risk_reasons = json::decode<std::vector<std::string>>(*v);
  request.payload = read_launch_payload(required(value, "payload"));
  request.created_at = Clock::now();
  if (const JsonValue* v = present(value, "created_at")) request.created_at = read_timestamp(*v);
  if (const JsonValue* v = present(value, "is_jumpserver_origin"))
    request.is_jump_server_origin = json::decode<bool>(*v);
  return request;
}

std::string protocol_label(const ExternalLaunchRequest& request, UiLanguage language) {
  struct Label {
    UiLanguage language;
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

ExternalLaunchError::ExternalLaunchError(Kind kind, std::string_view detail, std::string_view field, std::size_t size)
    : kind_(kind), detail_(detail), field_(field), size_(size), description_(describe(kind_, detail_, field_, size_)) {}

}  // namespace quarrin::app
