// Typed peer targets: classification, device ids and one-time codes, endpoints and guards.
#include "quarrin/app/launch_input/target_classifier.hpp"

#include <algorithm>
#include <array>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/base/text.hpp"
#include "link_prefix.hpp"

namespace quarrin::app::peer {

namespace {

// Compared by range, not with the <cctype> calls: the locale plays no part, and a byte of a UTF-8
// sequence, negative where char is signed, is simply false.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) noexcept { return is_digit(c) || is_letter(c); }

// True for an empty view, so callers test the size first.
bool all_alnum(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), is_alnum); }

using link_text::starts_with_nocase;

// Every byte a digit or a letter other than I, L, O and U (either case).
bool is_crockford_slice(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (is_digit(c)) return true;
    if (!is_letter(c)) return false;
    // Clearing bit 0x20 folds a letter to upper case ('i' 0x69 becomes 'I' 0x49). This holds for
    // letters alone, hence the is_letter test before it.
    const char u = static_cast<char>(c & ~0x20);
    return u != 'I' && u != 'L' && u != 'O' && u != 'U';
  });
}

// `chars` is a set, not a sequence: with "/ " any mix of slashes and spaces goes from both ends.
// The result is a view into `s` and lives no longer than its text.
std::string_view trim_chars(std::string_view s, std::string_view chars) noexcept {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// find gives npos, the largest value, for a missing mark, so min picks the earlier of the two and
// substr keeps the whole text when neither is there.
std::string_view cut_query(std::string_view s) noexcept { return s.substr(0, std::min(s.find('?'), s.find('#'))); }

std::optional<ClassifiedTarget> direct(std::string_view endpoint) {
  // Turns the throwing endpoint check into "not a target", as classify reports failure by an empty
  // result. Only BrisleConfigError is caught, so parse_validated_host_and_port has to translate
  // what it meets into that type.
  try {
    const ValidatedEndpoint e = parse_validated_host_and_port(endpoint, kDirectPeerPort);
    return DirectTarget{format_host_port(e.host, e.port)};
  } catch (const BrisleConfigError&) {
    return std::nullopt;
  }
}

std::optional<ClassifiedTarget> device(std::string_view text) {
  auto digits = normalize_brisle_device_id(text);
  if (!digits) return std::nullopt;
  return DeviceIdTarget{*digits, format_brisle_device_id(*digits)};
}

std::optional<ClassifiedTarget> code(std::string_view text) {
  auto c = normalize_brisle_ephemeral_code(text);
  if (!c) return std::nullopt;
  std::string compact(c->view());
  return EphemeralCodeTarget{compact, format_brisle_ephemeral_code(compact)};
}

std::optional<ClassifiedTarget> ssh_login(std::string_view t) {
  // The caller has made sure there is an '@'. The last one splits, so "a@b@123" gives the user
  // "a@b" and the host "123".
  const auto at = t.rfind('@');
  const std::string user = trimmed(t.substr(0, at));
  std::string_view host = text::trim(t.substr(at + 1));
  if (starts_with_nocase(host, "device:")) host = text::trim(host.substr(7));
  if (user.empty() || user.front() == '-' || !is_valid_ssh_username(user) || host.empty()) return std::nullopt;
  std::uint16_t port = 22;
  std::string_view dev = host;
  // No colon leaves port 22, one separates a port, and two or more are refused: the host here must
  // be a device id, never an IPv6 address.
  switch (std::count(host.begin(), host.end(), ':')) {
    case 0: break;
    case 1: {
      const auto colon = host.find(':');
      dev = host.substr(0, colon);
      const std::string_view p = host.substr(colon + 1);
      // An id followed by a bare ':' is refused rather than given the default port, and no sign or
      // space reaches the number parser.
      if (p.empty() || !std::all_of(p.begin(), p.end(), is_digit)) return std::nullopt;
      // The bound of 65535 keeps the cast below lossless; port 0 is refused.
      const auto n = text::parse_decimal(p, 65535);
      if (!n || *n == 0) return std::nullopt;
      port = static_cast<std::uint16_t>(*n);
      break;
    }
    default: return std::nullopt;
  }
  auto digits = normalize_brisle_device_id(dev);
  if (!digits) return std::nullopt;
  return SshOverDeviceTarget{user, *digits, format_brisle_device_id(*digits), port};
}

}  // namespace

// ---- errors ----

BrisleConfigError BrisleConfigError::invalid_scheme(std::string_view s) {
  // The argument is stored twice, once inside the sentence and once bare as the third member. The
  // factories without an argument leave that member empty.
  return {Kind::InvalidScheme, "Unsupported Brisle server import scheme '" + std::string(s) + "'", std::string(s)};
}
BrisleConfigError BrisleConfigError::invalid_import_target(std::string_view s) {
  return {Kind::InvalidImportTarget, "Expected brisle://server/import?... URI (got '" + std::string(s) + "')",
          std::string(s)};
}
BrisleConfigError BrisleConfigError::invalid_endpoint(std::string_view s) {
  return {Kind::InvalidEndpoint, "Invalid Brisle endpoint: " + std::string(s), std::string(s)};
}
BrisleConfigError BrisleConfigError::invalid_server_public_key(std::string_view s) {
  return {Kind::InvalidServerPublicKey, "Invalid Brisle server public key: " + std::string(s), std::string(s)};
}
BrisleConfigError BrisleConfigError::invalid_wss_url(std::string_view s) {
  return {Kind::InvalidWssUrl, "Invalid Brisle WSS fallback URL: " + std::string(s), std::string(s)};
}
BrisleConfigError BrisleConfigError::unsafe_parameter(std::string_view s) {
  return {Kind::UnsafeParameter, "Unsafe parameter in Brisle URI: " + std::string(s), std::string(s)};
}
BrisleConfigError BrisleConfigError::empty_uri() {
  return {Kind::EmptyUri, "Brisle server import URI must not be empty", {}};
}
BrisleConfigError BrisleConfigError::missing_signal_host() {
  return {Kind::MissingSignalHost, "Missing required 'host' parameter in Brisle server import URI", {}};
}
BrisleConfigError BrisleConfigError::missing_server_public_key() {
  return {Kind::MissingServerPublicKey, "Missing required 'key' parameter in Brisle server import URI", {}};
}

BrisleConfigError BrisleConfigError::message(std::string_view s) {
  return {Kind::Message, std::string(s), std::string(s)};
}

// ---- classification ----

std::optional<ClassifiedTarget> BrisleTargetClassifier::classify(std::string_view input,
                                                                 bool allow_pure_alpha_eight_char_code) const {
  // The forms are tried from the most explicit to the loosest. Once a scheme, an '@' or a prefix
  // has claimed the text, its branch returns, so a malformed "code:" text is never tried again as
  // a bare code.
  const std::string_view t = text::trim(input);
  if (t.empty() || contains_control_or_bidi(t)) return std::nullopt;

  // Has to precede the general scheme branch, which refuses "direct" as an action word and any
  // inner slash. 16 is the length of this prefix.
  if (starts_with_nocase(t, "brisle://direct/")) {
    return direct(cut_query(trim_chars(t.substr(16), "/ ")));
  }
  if (starts_with_nocase(t, "brisle://")) {
    // The query is cut before trimming, so a slash in front of it goes too: "host:7000/?x=1"
    // becomes "host:7000".
    const std::string_view p = trim_chars(cut_query(t.substr(9)), "/ ");
    if (p.empty() || p.find('/') != std::string_view::npos || p.find('@') != std::string_view::npos)
      return std::nullopt;
    std::string_view first;
    // Finds the first non-empty part between colons, so leading colons cannot hide an action word:
    // "::server:1" yields "server". For "::1" it yields "1", and the address goes on to direct.
    for (std::string_view rest = p; !rest.empty();) {
      const auto colon = rest.find(':');
      first = rest.substr(0, colon);
      if (!first.empty() || colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    const std::string l = text::ascii_lower(first);
    for (std::string_view action : {"connect", "assist", "server", "direct", "import"}) {
      if (l == action) return std::nullopt;
    }
    // A bare word is too vague to be a host: it needs a port, a dot or the name localhost.
    if (p.find(':') != std::string_view::npos || p.find('.') != std::string_view::npos || l == "localhost")
      return direct(p);
    return std::nullopt;
  }

  // Texts with "://" are left out, so a URL holding user@host is not read as an SSH login.
  if (t.find("://") == std::string_view::npos && t.find('@') != std::string_view::npos) return ssh_login(t);

  if (starts_with_nocase(t, "device:")) return device(t);
  if (starts_with_nocase(t, "code:")) {
    const std::string_view rest = text::trim(t.substr(5));
    // The prefix already says what the text is, so a code of letters alone passes here whatever
    // allow_pure_alpha_eight_char_code says.
    if (!is_canonical_eight_char_shape(rest, true, true)) return std::nullopt;
    return code(rest);
  }
  if (starts_with_nocase(t, "br:") || starts_with_nocase(t, "brisle:")) {
    const std::string_view rest = text::trim(t.substr(starts_with_nocase(t, "br:") ? 3 : 7));
    // The id is tried first, so a text that fits both readings is a device id.
    if (auto d = device(rest)) return d;
    if (!is_canonical_eight_char_shape(rest, true, true)) return std::nullopt;
    return code(rest);
  }
  if (auto d = device(t)) return d;

  // The hyphen marks a code clearly enough: "ABCD-EFGH" goes on without the letters-only test
  // below. The size test comes first and keeps t[4] in range.
  if (t.size() == 9 && t[4] == '-' && all_alnum(t.substr(0, 4)) && all_alnum(t.substr(5))) return code(t);
  const bool eight = t.size() == 8 && all_alnum(t);
  const bool spaced = t.size() == 9 && t[4] == ' ' && all_alnum(t.substr(0, 4)) && all_alnum(t.substr(5));
  if (!eight && !spaced) return std::nullopt;
  // Eight letters may be an ordinary word. They count only when the caller allows it and none is
  // I, L, O or U: "password" fails on its 'o', "ABCDEFGH" passes. One digit anywhere skips this
  // test.
  if (std::none_of(t.begin(), t.end(), is_digit)) {
    const bool crockford =
        eight ? is_crockford_slice(t) : is_crockford_slice(t.substr(0, 4)) && is_crockford_slice(t.substr(5));
    if (!allow_pure_alpha_eight_char_code || !crockford) return std::nullopt;
  }
  return code(t);
}

// The launch links read device ids and codes with the same rules (launch_specs.hpp).
std::optional<std::string> BrisleTargetClassifier::normalize_device_id(std::string_view text) const {
  return normalize_brisle_device_id(text);
}
std::string BrisleTargetClassifier::format_device_id(std::string_view text) const {
  return format_brisle_device_id(text);
}
std::optional<std::string> BrisleTargetClassifier::normalize_ephemeral_code(std::string_view text) const {
  auto c = normalize_brisle_ephemeral_code(text);
  if (!c) return std::nullopt;
  return std::string(c->view());
}
std::string BrisleTargetClassifier::format_ephemeral_code(std::string_view text) const {
  return format_brisle_ephemeral_code(text);
}

// ---- endpoints ----

ValidatedEndpoint parse_validated_host_and_port(std::string_view input, std::uint16_t default_port) {
  const std::string_view t = text::trim(input);
  if (t.empty()) throw BrisleConfigError::invalid_endpoint("Endpoint is empty");
  // Tested before splitting, so such input is reported as an unsafe parameter and not as an
  // invalid endpoint.
  if (t.front() == '-') throw BrisleConfigError::unsafe_parameter("Leading '-' in endpoint is forbidden");
  try {
    const auto split = ExternalLaunchParser::split_host_and_optional_port(t);
    std::string host = ExternalLaunchParser::validate_hostname(split.host);
    return {std::move(host), split.port.value_or(default_port)};
  } catch (const ExternalLaunchError& e) {
    throw BrisleConfigError::invalid_endpoint(e.what());
  }
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  // A colon inside the host means IPv6, which needs brackets to keep its colons apart from the
  // port's: "::1" with 443 gives "[::1]:443". A host already in brackets is left alone.
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// ---- guards ----

bool contains_control_or_bidi(std::string_view value) noexcept {
  for (std::size_t i = 0; i < value.size();) {
    std::size_t len = 1;
    // Works on code points, because the values 0x80 to 0x9F also occur as continuation bytes: a
    // test byte by byte would refuse "À" (C3 80).
    const char32_t c = text::decode_utf8_at(value, i, len);
    i += len;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}

bool is_valid_ssh_username(std::string_view name) noexcept {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(name, i, len);
    i += len;
    if (text::is_unicode_white_space(c)) return false;
    // The c < 0x80 test must come before the narrowing cast: U+0124 would otherwise shrink to 0x24
    // and be taken for '$'.
    if (c < 0x80 && std::string_view("`$;|&<>'\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_safe_identifier(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_canonical_eight_char_shape(std::string_view t, bool allow_hyphen, bool allow_space) noexcept {
  if (t.size() == 8) return all_alnum(t);
  if (t.size() != 9) return false;
  const bool sep = (allow_hyphen && t[4] == '-') || (allow_space && t[4] == ' ');
  return sep && all_alnum(t.substr(0, 4)) && all_alnum(t.substr(5));
}

}  // namespace quarrin::app::peer
