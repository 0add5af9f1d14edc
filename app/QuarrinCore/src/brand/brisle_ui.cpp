/*
 * Turns typed text, host records and session ids into strings and values for display and
 * connection set-up. Most functions trim first and treat missing, empty and blank input alike,
 * through the small helpers at the top. Endpoint text has two readers: a lenient one that always
 * yields a host and port, and a strict one that refuses anything doubtful. The SFTP lookups try
 * one key after another until a path that is not blank turns up. The functions keep no state
 * between calls apart from one compiled pattern used for masking links.
 */
#include "quarrin/app/brand/brisle_ui.hpp"

#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <array>
#include <cstdio>
#include <limits>
#include <vector>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::brisle_ui {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Always returns at least one part, so callers may read parts[0] unchecked: "a:22" gives two
// parts, "fe80::1" three, and empty text one empty part. The parts are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(':', start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A port other than 0 that fits 16 bits.
std::optional<std::uint16_t> port_of(std::string_view s) {
  const auto n = text::parse_decimal(s, 65535);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // Steps by whole code points, with the decoder setting the length, so that white space outside
    // ASCII is found as well.
    const char32_t c = text::decode_utf8_at(s, i, len);
    if (text::is_unicode_white_space(c)) return true;
    i += len;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Entries must be lower case, because names are lowered before the comparison. The fallback
// pattern in redact_import_uri repeats this list, so a key added here has to be added there too.
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "ak", "access_key", "accesskey", "sorvane_access_key", "entitlement_token", "token", "secret"};

// Matches the whole name in any letter case: "Token" is secret, "tokens" is not.
bool is_secret_key(const QString& name) {
  const std::string lower = name.toLower().toStdString();
  for (auto key : kSecretKeys)
    if (lower == key) return true;
  return false;
}

// Folds missing, empty and blank input into nullopt, so callers have a single "nothing there" case
// to handle.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// A blank stored path counts as not found, which lets the callers below go on to their next key.
template <class Map, class Key>
std::optional<std::string> lookup(const Map& paths, const Key& key) {
  const auto it = paths.find(key);
  if (it == paths.end()) return std::nullopt;
  return non_empty_trimmed(it->second);
}

}  // namespace

std::optional<std::string> non_empty_string(std::optional<std::string_view> s) { return non_empty_trimmed(s); }

std::string string_value(std::optional<std::string_view> s) { return s ? trimmed(*s) : std::string(); }

void assign_string(std::string& target, std::string_view value) { target = std::string(value); }

// An empty value clears the field instead of storing an empty string. The value is not trimmed
// here, so a single space is stored as it is.
void assign_string(std::optional<std::string>& target, std::string_view value) {
  if (value.empty())
    target.reset();
  else
    target = std::string(value);
}

// The classifier's result is checked again: exactly nine ASCII digits pass, and eight or ten
// digits give nullopt.
std::optional<std::string> normalized_9digit_device_id(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  const auto digits = peer::BrisleTargetClassifier().normalize_device_id(*s);
  if (!digits) return std::nullopt;
  auto out = trimmed(*digits);
  if (out.size() != 9) return std::nullopt;
  for (char c : out)
    if (c < '0' || c > '9') return std::nullopt;
  return out;
}

// If the classifier formats the id to nothing, the trimmed input is shown instead, so text that
// was typed never disappears.
std::string formatted_device_id(std::optional<std::string_view> s) {
  const std::string input = s ? trimmed(*s) : std::string();
  if (input.empty()) return input;
  auto formatted = trimmed(peer::BrisleTargetClassifier().format_device_id(input));
  return formatted.empty() ? input : formatted;
}

std::string host_subtitle(const HostItem& host) {
  const BrisleHostConfig config = brisle_config(host);
  std::string line;
  if (config.target_kind == BrisleTargetKind::DirectAddr) {
    line = config.direct_addr ? trimmed(*config.direct_addr) : std::string();
    // Only this fallback to the hostname adds a port, and only one that differs from the default.
    // A configured address is shown as entered.
    if (line.empty()) {
      line = host.hostname;
      if (host.port != kDefaultDirectPort) line += ":" + std::to_string(host.port);
    }
  } else {
    // Held in a named local because the next statement takes a view of it; the string has to live
    // until the formatting call returns.
    const auto device =
        non_empty_trimmed(config.device_id ? std::optional<std::string_view>(*config.device_id) : std::nullopt);
    line = "ID " + formatted_device_id(device ? std::string_view(*device) : std::string_view(host.hostname));
  }
  line += " \u00B7 ";
  line += shell_display_title(config.preferred_shell);
  return line;
}

// Never fails: whatever cannot be split is returned whole as the host with the default port.
// "[::1]:8080" gives "::1" and 8080, and ":22" gives the loopback host and 22.
HostPort parse_host_and_port(std::string_view raw, std::uint16_t default_port) {
  const std::string_view s = text::trim(raw);
  if (s.empty()) return {std::string(kLoopbackHost), default_port};
  if (s.front() == '[' && contains(s, "]")) {
    const auto close = s.find(']');
    std::string host(s.substr(1, close - 1));
    const std::string_view rest = s.substr(close + 1);
    std::uint16_t port = default_port;
    // A port that is missing, zero or out of range after the bracket leaves the default in place;
    // it does not reject the host.
    if (!rest.empty() && rest.front() == ':')
      if (auto p = port_of(rest.substr(1))) port = *p;
    if (host.empty()) host = kLoopbackHost;
    return {std::move(host), port};
  }
  const auto parts = split_colons(s);
  // Exactly one colon separates host and port. A bare IPv6 address such as "fe80::1" has more
  // parts and falls through, so its last group is not taken for a port.
  if (parts.size() == 2) {
    if (auto p = port_of(parts[1])) {
      auto host = trimmed(parts[0]);
      if (host.empty()) host = kLoopbackHost;
      return {std::move(host), *p};
    }
  }
  return {std::string(s), default_port};
}

// Splits at the first backslash: "CORP\alice" gives domain CORP and user alice, "\alice" gives no
// domain, and "CORP\" gives the domain with the default user name.
DomainUser parse_domain_and_username(std::string_view raw, std::string_view default_username) {
  const std::string_view s = text::trim(raw);
  if (s.empty()) return {std::nullopt, std::string(default_username)};
  const auto slash = s.find('\\');
  if (slash == std::string_view::npos) return {std::nullopt, std::string(s)};
  DomainUser out;
  if (auto domain = trimmed(s.substr(0, slash)); !domain.empty()) out.domain = std::move(domain);
  out.username = trimmed(s.substr(slash + 1));
  if (out.username.empty()) out.username = std::string(default_username);
  return out;
}

// The strict counterpart of parse_host_and_port: it returns nullopt where that one falls back, and
// a port that is present but unusable refuses the whole text. Only a port left out altogether gets
// the default.
std::optional<HostPort> validate_direct_endpoint(std::string_view raw, std::uint16_t default_port) {
  const std::string_view s = text::trim(raw);
  if (s.empty() || s.front() == '-') return std::nullopt;
  for (auto bad : {"://", "/", "?", "#"})
    if (contains(s, bad)) return std::nullopt;
  if (has_white_space(s)) return std::nullopt;
  auto port_or_refuse = [](std::string_view digits) -> std::optional<std::uint16_t> { return port_of(digits); };
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = s.substr(1, close - 1);
    if (host.empty() || !contains(host, ":")) return std::nullopt;
    for (char c : host)
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return HostPort{std::string(host), default_port};
    if (rest.front() != ':') return std::nullopt;
    auto port = port_or_refuse(rest.substr(1));
    if (!port) return std::nullopt;
    return HostPort{std::string(host), *port};
  }
  const auto parts = split_colons(s);
  // More than one colon outside brackets is ambiguous between address and port, so IPv6 has to be
  // written in brackets here.
  if (parts.size() > 2) return std::nullopt;
  const std::string_view host = parts[0];
  if (host.empty() || host.front() == '-') return std::nullopt;
  // ASCII letters, digits, dot, dash and underscore only; a host name in another script is refused
  // unless given in its ASCII form.
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (parts.size() == 1) return HostPort{std::string(host), default_port};
  auto port = port_or_refuse(parts[1]);
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

// The fingerprint is optional, so blank text is valid. Otherwise it takes exactly 64 hex digits,
// that is 32 bytes, with no colons between them.
bool is_valid_optional_hex64_fingerprint(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  if (s.empty()) return true;
  if (s.size() != 64) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Masks secret values in two stages: through the parsed query where the link is a valid URL, and
// by pattern on the raw text where it is not or where parsing found no secret name.
std::string redact_import_uri(std::string_view raw) {
  const std::string link = trimmed(raw);
  if (link.empty()) return link;
  const QString mask = QString::fromUtf8(kMask.data(), static_cast<qsizetype>(kMask.size()));
  QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  if (url.isValid() && url.hasQuery()) {
    QUrlQuery query(url);
    // Names are compared in decoded form, so percent-encoding a letter of a secret name does not
    // hide it from the check.
    auto items = query.queryItems(QUrl::FullyDecoded);
    bool any = false;
    for (auto& [name, value] : items) {
      if (!is_secret_key(name)) continue;
      value = mask;
      any = true;
    }
    // The query is rebuilt only when something was masked.
    if (any) {
      QUrlQuery rebuilt;
      rebuilt.setQueryItems(items);
      url.setQuery(rebuilt);
      const QString out = url.toString();
      if (url.isValid() && !out.isEmpty()) return out.toStdString();
    }
  }
  // Compiled once and reused. Group 1 keeps the separator and the name, and the value runs up to
  // the next "&" or white space, so "?token=abc&n=1" loses only "abc".
  static const QRegularExpression pattern(
      QStringLiteral("([?&](?:ak|access_key|accesskey|sorvane_access_key|entitlement_token|token|secret)=)[^&\\s]+"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return QString::fromStdString(link).replace(pattern, QStringLiteral("\\1") + mask).toStdString();
}

std::string truncate_pubkey(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  if (s.empty()) return "\u2014";
  // Cutting at these offsets keeps multi-byte characters whole.
  std::vector<std::size_t> starts;  // byte offset of each code point
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    text::decode_utf8_at(s, i, len);
    starts.push_back(i);
    i += len;
  }
  // The short form shows the first 10 and last 8 code points, 18 in all. Anything up to that
  // length is returned complete; at 19 the ellipsis stands for a single character.
  if (starts.size() < 19) return std::string(s);
  return std::string(s.substr(0, starts[10])) + "\u2026" + std::string(s.substr(starts[starts.size() - 8]));
}

// Rounds to whole milliseconds, so 12.4 becomes "12 ms". The length limit makes snprintf cut off
// an enormous value instead of overrunning the buffer.
std::optional<std::string> format_rtt_ms(std::optional<double> ms) {
  if (!ms) return std::nullopt;
  char out[48];
  std::snprintf(out, sizeof out, "%.0f ms", *ms);
  return out;
}
// The integer overloads print exact digits, without the rounding a large value would suffer as a
// double.
std::optional<std::string> format_rtt_ms(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  return std::to_string(*ms) + " ms";
}
std::optional<std::string> format_rtt_ms(std::optional<std::uint32_t> ms) {
  if (!ms) return std::nullopt;
  return std::to_string(*ms) + " ms";
}
std::optional<std::string> format_rtt_ms(std::optional<std::uint64_t> ms) {
  if (!ms) return std::nullopt;
  return std::to_string(*ms) + " ms";
}

// Values above the signed maximum are clamped to it, since a plain cast would turn them negative.
// A missing count is 0.
std::int64_t int_count(std::optional<std::uint64_t> value) {
  if (!value) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(*value, kMax));
}
std::int64_t int_count(std::optional<std::int64_t> value) { return value.value_or(0); }

// Places the id in the last eight hex digits, so the same session always maps to the same UUID:
// 255 ends in 000000ff. The text is 36 characters plus the terminator, which fits the buffer.
Uuid deterministic_session_uuid(std::uint32_t session_id) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-0000%08x", static_cast<unsigned>(session_id));
  if (auto id = Uuid::parse(text)) return *id;
  return Uuid::random();
}

std::optional<std::string> resolved_sftp_path(const std::map<std::uint32_t, std::string>& paths,
                                              std::uint32_t session_id) {
  return lookup(paths, session_id);
}

// Tries the session's own UUID, then the tab's, then the one derived from the numeric id. Text
// that does not parse as a UUID is skipped like a missing one.
std::optional<std::string> resolved_sftp_path(const std::map<Uuid, std::string>& paths, std::uint32_t session_id,
                                              std::optional<Uuid> tab_id,
                                              std::optional<std::string_view> session_uuid) {
  if (session_uuid)
    if (auto id = Uuid::parse(*session_uuid))
      if (auto path = lookup(paths, *id)) return path;
  if (tab_id)
    if (auto path = lookup(paths, *tab_id)) return path;
  return lookup(paths, deterministic_session_uuid(session_id));
}

// With text keys the decimal session id comes first, then the session UUID exactly as passed,
// without normalising its case, then the tab id. The derived UUID is not tried here.
std::optional<std::string> resolved_sftp_path(const std::map<std::string, std::string>& paths, std::uint32_t session_id,
                                              std::optional<Uuid> tab_id,
                                              std::optional<std::string_view> session_uuid) {
  if (auto path = lookup(paths, std::to_string(session_id))) return path;
  if (session_uuid)
    if (auto path = lookup(paths, std::string(*session_uuid))) return path;
  if (tab_id) return lookup(paths, tab_id->text());
  return std::nullopt;
}

}  // namespace quarrin::app::brisle_ui
