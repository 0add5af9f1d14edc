// The small functions of the models module that are not readers or writers.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "quarrin/base/text.hpp"
#include "quarrin/protocol/models/record_io.hpp"
#include "quarrin/protocol/models.hpp"

namespace quarrin::protocol {

namespace detail {

void throw_not_a_sequence(const Value& value) { json::throw_invalid_type(value, "a sequence"); }

void throw_not_a_variant(const Value& value) { json::throw_invalid_type(value, "a string"); }

void throw_unknown_variant(std::string_view got, std::span<const std::string_view> accepted) {
  json::throw_unknown_variant(got, accepted);
}

double f32_as_f64(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

std::string_view trim_unicode(std::string_view s) { return quarrin::text::trim(s); }

std::string ascii_lower(std::string_view s) { return quarrin::text::ascii_lower(s); }

}  // namespace detail

// ---- parsers for text people and the store wrote -------------------------------------

namespace {

template <class E>
std::optional<E> parse_folded(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return from_wire<E>(detail::ascii_lower(text));
}

template <class E, std::size_t N>
std::optional<E> parse_words(std::string_view text, const std::array<WireWord<E>, N>& words) {
  std::string_view trimmed = detail::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string folded = detail::ascii_lower(trimmed);
  for (const auto& w : words) {
    if (w.text == folded) return w.value;
  }
  return std::nullopt;
}

constexpr std::array<WireWord<SorvaneMode>, 13> kModeWords{{
    {"builtin", SorvaneMode::BuiltIn},
    {"built_in", SorvaneMode::BuiltIn},
    {"managed", SorvaneMode::BuiltIn},
    {"official", SorvaneMode::BuiltIn},
    {"selfhosted", SorvaneMode::SelfHosted},
    {"self_hosted", SorvaneMode::SelfHosted},
    {"self-hosted", SorvaneMode::SelfHosted},
    {"custom", SorvaneMode::SelfHosted},
    {"direct", SorvaneMode::DirectOnly},
    {"direct_only", SorvaneMode::DirectOnly},
    {"direct-only", SorvaneMode::DirectOnly},
    {"none", SorvaneMode::DirectOnly},
    {"offline", SorvaneMode::DirectOnly},
}};

constexpr std::array<WireWord<SorvaneKind>, 8> kKindWords{{
    {"builtin", SorvaneKind::BuiltIn},
    {"built_in", SorvaneKind::BuiltIn},
    {"managed", SorvaneKind::BuiltIn},
    {"official", SorvaneKind::BuiltIn},
    {"selfhosted", SorvaneKind::SelfHosted},
    {"self_hosted", SorvaneKind::SelfHosted},
    {"self-hosted", SorvaneKind::SelfHosted},
    {"custom", SorvaneKind::SelfHosted},
}};

}  // namespace

std::optional<HostProtocol> parse_host_protocol(std::string_view text) { return parse_folded<HostProtocol>(text); }

std::optional<HostEnv> parse_host_env(std::string_view text) { return parse_folded<HostEnv>(text); }

std::optional<BrisleShellKind> parse_brisle_shell_kind(std::string_view text) {
  std::string_view trimmed = detail::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return from_wire<BrisleShellKind>(detail::ascii_lower(trimmed));
}

std::optional<std::string_view> to_shell_arg(BrisleShellKind kind) {
  if (kind == BrisleShellKind::Auto) return std::nullopt;
  return wire_name(kind);
}

std::string default_brisle_quick_action() { return "pty"; }

std::optional<SorvaneMode> parse_sorvane_mode(std::string_view text) { return parse_words(text, kModeWords); }

std::optional<SorvaneKind> parse_sorvane_kind(std::string_view text) { return parse_words(text, kKindWords); }

// ---- helpers of single records --------------------------------------------------------

std::optional<std::string> external_badge(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("external_badge");
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  std::string_view badge = detail::trim_unicode(it->get_ref<const std::string&>());
  if (badge.empty()) return std::nullopt;
  return std::string(badge);
}

std::optional<BrisleHostConfig> brisle_config(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("brisle");
  if (it == extra.end()) return std::nullopt;
  try {
    return decode<BrisleHostConfig>(*it);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

PortForwardRuntimeStatus PortForwardRuntimeStatus::stopped(std::string id, std::string host_id) {
  PortForwardRuntimeStatus s;
  s.id = std::move(id);
  s.host_id = std::move(host_id);
  s.state = PortForwardState::Stopped;
  return s;
}

void apply_ssh_mode(SftpEntry& entry, std::optional<std::uint32_t> mode) {
  constexpr std::uint32_t kTypeMask = 0170000, kDir = 0040000, kLink = 0120000;
  entry.is_dir = mode && (*mode & kTypeMask) == kDir;
  entry.is_symlink = mode && (*mode & kTypeMask) == kLink;
  entry.permissions = mode ? (*mode & 07777) : 0;
}

McpAuditLog McpAuditLog::stored(std::int64_t id, NewAuditLogEntry e) {
  McpAuditLog log;
  log.id = id;
  log.timestamp_ms = e.timestamp_ms;
  log.client_name = std::move(e.client_name);
  log.transport = std::move(e.transport);
  log.tool_name = std::move(e.tool_name);
  log.host_id = std::move(e.host_id);
  log.host_name = std::move(e.host_name);
  log.host_env = std::move(e.host_env);
  log.session_id = std::move(e.session_id);
  log.raw_input = std::move(e.raw_input);
  log.risk_level = e.risk_level;
  log.decision = e.decision;
  log.exit_code = e.exit_code;
  log.duration_ms = e.duration_ms;
  log.output_preview = std::move(e.output_preview);
  log.redacted_count = e.redacted_count;
  log.daemon_pid = e.daemon_pid;
  log.daemon_keyed = e.daemon_keyed;
  return log;
}

std::string mcp_http_url(std::string_view bind_addr, std::uint16_t port) {
  std::string url = "http://";
  if (bind_addr.find(':') != std::string_view::npos) {
    url += '[';
    url += bind_addr;
    url += ']';
  } else {
    url += bind_addr;
  }
  url += ':';
  url += std::to_string(port);
  url += "/mcp";
  return url;
}

CredentialSecret::~CredentialSecret() {
  // Each text is wiped (spare capacity included) and released by SecretString; the field's
  // own slot, which held the pointer and the length, is then cleared as well.
  auto clear = [](std::optional<SecretString>& field) {
    field.reset();
    secure_wipe(&field, sizeof field);
  };
  clear(password);
  clear(private_key_pem);
  clear(passphrase);
  clear(gateway_password);
  clear(brisle_passcode);
  clear(brisle_ephemeral_code);
}

// ---- merge orders ---------------------------------------------------------------------

void sort_for_merge(std::vector<QuickCommand>& commands) {
  std::stable_sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

void sort_for_merge(std::vector<PortForward>& forwards) {
  std::stable_sort(forwards.begin(), forwards.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

namespace {
template <class R>
void sort_by_time_then_id(std::vector<R>& records) {
  std::stable_sort(records.begin(), records.end(), [](const R& a, const R& b) {
    if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    return a.id < b.id;
  });
}
}  // namespace

void sort_for_merge(std::vector<HighlightSet>& sets) { sort_by_time_then_id(sets); }

void sort_for_merge(std::vector<BrisleP2pNodeConfig>& nodes) { sort_by_time_then_id(nodes); }

}  // namespace quarrin::protocol
