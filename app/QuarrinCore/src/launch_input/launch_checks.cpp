/*
 * Checks and normalizes the host, port, user, path, jump and shell values of a launch request,
 * throwing ExternalLaunchError at the first value it refuses. The whole-spec checks for SSH, RDP
 * and Brisle are built from these small checks; the RDP one also rewrites its spec, while the
 * other two just read theirs. Further functions mask secrets in links and display names, collect
 * risk reasons, pick a network badge and choose a proxy from query values. A host with a port has
 * to be split before its host is checked, because validate_hostname reads a colon as part of an
 * IPv6 literal. Two lazily compiled patterns are the state kept between calls.
 */
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/launch/textkit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

// Must stand before the pcre2.h include: the header uses it to map the unsuffixed pcre2_ names to
// the 8-bit library, which takes plain bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quarrin/base/text.hpp"
#include "link_query.hpp"

namespace quarrin::app::ExternalLaunchParser {

namespace {

using Error = ExternalLaunchError;

std::string_view trim(std::string_view s) noexcept { return text::trim(s); }
// Absent, empty and whitespace-only values count alike as not given.
bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }
// Looks past surrounding whitespace, so " -x" is caught as well as "-x". A value with a leading
// dash could be taken for an option when it ends up as a command argument.
bool starts_with_dash(std::string_view s) { return trim(s).starts_with('-'); }

// Spelled out by range because std::isalnum depends on the locale and is undefined for negative
// char values, which bytes above 0x7F become where char is signed.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using link_query::lower;

// Decimal with an optional sign, fitting 64 bits.
std::optional<std::int64_t> parse_int(std::string_view s) {
  // Empty text and a lone sign both give no value; the second test below is needed because the
  // sign has been removed by then.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before the next step could wrap. The bound leaves room for the largest digit: at
    // 1844674407370955160 the next value is at most 18446744073709551609, which still fits 64
    // unsigned bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted
  // and "9223372036854775808" is not.
  if (value > limit + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value is returned as a constant, since its magnitude does not fit the signed type
  // and so cannot be cast and then negated.
  if (negative)
    return value == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

// Text that is no number is reported as it was typed; a number outside the range, such as "70000",
// parses here and is refused by validate_port with the range in its message.
std::uint16_t port_from_text(std::string_view text) {
  const auto n = parse_int(text);
  if (!n) throw Error::invalid_port(text);
  return validate_port(*n);
}

// Splits at the first '%': "fe80::1%en0" gives the address "fe80::1" and the zone "en0". Without a
// '%' the whole text is the address. The caller must have refused control characters first,
// because inet_pton reads a C string and would stop at an embedded NUL.
void check_ipv6_with_optional_zone(std::string_view text) {
  const auto percent = text.find('%');
  const std::string address(text.substr(0, percent));
  if (address.empty()) throw Error::unsafe_parameter("hostname", "Empty IPv6 literal");
  in6_addr out{};
  if (::inet_pton(AF_INET6, address.c_str(), &out) != 1)
    throw Error::unsafe_parameter("hostname", "Invalid IPv6 literal");
  if (percent != std::string_view::npos) {
    // A '%' with nothing after it is an error, not an absent zone. The zone is checked for its
    // characters and is not looked up among the interfaces.
    const std::string_view zone = text.substr(percent + 1);
    const bool good = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
      return ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    });
    if (!good) throw Error::unsafe_parameter("hostname", "Invalid IPv6 zone identifier");
  }
}

void check_optional_text(const std::optional<std::string>& value, std::string_view field) {
  if (value) ensure_no_control_characters(*value, field);
}

void check_proxy_addr(const std::optional<std::string>& proxy_addr) {
  if (!proxy_addr || proxy_addr->empty()) return;
  ensure_no_control_characters(*proxy_addr, "proxyAddr");
  if (starts_with_dash(*proxy_addr)) throw Error::unsafe_parameter("proxyAddr", "Leading '-' is blocked");
}

// Four dotted decimal pieces of 0 to 255.
std::optional<std::array<int, 4>> dotted_quad(std::string_view host) {
  std::array<int, 4> out{};
  std::size_t index = 0;
  std::size_t at = 0;
  while (true) {
    const auto dot = host.find('.', at);
    const std::string_view piece = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // Runs before the conversion so that std::stoi sees one to three digits and can neither throw
    // nor overflow. The index test also keeps the write below inside the array: a fifth piece, as
    // in "1.2.3.4.5", ends here, and the trailing dot in "1.2.3.4." yields an empty piece.
    if (index >= 4 || piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int value = std::stoi(std::string(piece));
    if (value > 255) return std::nullopt;
    out[index++] = value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Too few pieces, as in "10.1", are no quad here, although some resolvers would read them as an
  // address.
  if (index != 4) return std::nullopt;
  return out;
}

// Case-insensitive (ASCII) replacement of every occurrence of `needle`.
std::string replace_all_nocase(std::string_view haystack, std::string_view needle, std::string_view with) {
  // An empty needle would be found at every position without advancing, so the loop would not end.
  if (needle.empty()) return std::string(haystack);
  // Matches are found in the lowered copy and cut from the original at the same offsets, which
  // holds as long as lower keeps the byte length. Text outside the matches keeps its case, and
  // inserted text is not searched again.
  const std::string lower_hay = lower(haystack);
  const std::string lower_needle = lower(needle);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto found = lower_hay.find(lower_needle, at);
    if (found == std::string::npos) break;
    out.append(haystack.substr(at, found - at));
    out.append(with);
    at = found + needle.size();
  }
  out.append(haystack.substr(at));
  return out;
}

// ---- the two redaction patterns -----------------------------------------------------------------

constexpr std::string_view kUrlSensitiveParam =
    R"((?i)\b(password|passwd|pass|pwd|passcode|brisle_passcode|ephemeral_code|code|ak|access_key|accesskey|sorvane_access_key|entitlement_token|token|access_token|bearer_token|auth_token|gatewayaccesstoken|gateway_access_token|gatewaypassword|gateway_password|passphrase|secret|loadbalanceinfo|load_balance_info|pcb|alternate_shell|alternate%20shell|alternate\s+shell)(\s*(?:=|:s:|:)\s*)([^&#\r\n]+))";
// Differs from the URL pattern in where a value ends: here also at whitespace or ';', since other
// arguments may follow on the line. In "password:s:abc def" the URL pattern masks "abc def", this
// one "abc". In both, ":s:" is listed before ":" so that the type mark stays with the separator
// instead of being taken as part of the value.
constexpr std::string_view kCliSensitiveParam =
    R"((?i)\b(password|passwd|pass|pwd|passcode|brisle_passcode|ephemeral_code|code|ak|access_key|accesskey|sorvane_access_key|entitlement_token|token|access_token|bearer_token|auth_token|gatewayaccesstoken|gateway_access_token|gatewaypassword|gateway_password|passphrase|secret|loadbalanceinfo|load_balance_info|pcb|alternate_shell)(\s*(?:=|:s:|:)\s*)([^&#;\s]+))";

// Compiled once, shared read-only; none when compilation failed (the masking step is then left
// out). No UTF or UCP flag: \b and \s stay ASCII, and any bytes are matched as they are.
const pcre2_code* compiled(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr);
}

// The function-local static makes the first call compile the pattern, safely even when threads
// race, and keeps the result, a failed one included, for the life of the process.
const pcre2_code* url_pattern() {
  static const pcre2_code* code = compiled(kUrlSensitiveParam);
  return code;
}
const pcre2_code* cli_pattern() {
  static const pcre2_code* code = compiled(kCliSensitiveParam);
  return code;
}

// Keeps the name and the separator (groups 1 and 2) and replaces the value: "token=abc&x=1"
// becomes "token=***&x=1". The compiled pattern is shared, but the match data is written during
// matching, so each call creates and frees its own.
std::string mask_parameters(const pcre2_code* code, const std::string& text) {
  if (!code) return text;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!match) return text;
  constexpr std::string_view kTemplate = "$1$2***";
  // The spare room covers the usual growth, as when a one-character value turns into three stars.
  // If it is not enough, the overflow option makes PCRE2 report the size needed, terminating zero
  // included, in length.
  std::string out(text.size() + 64, '\0');
  PCRE2_SIZE length = out.size();
  const auto run = [&] {
    return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, match, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(kTemplate.data()), kTemplate.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  int rc = run();
  if (rc == PCRE2_ERROR_NOMEMORY) {
    // length now equals the new buffer size, so the second run can use it as its input capacity.
    // The lambda asks for out.data() on each call and therefore sees the reallocated buffer.
    out.assign(length, '\0');
    rc = run();
  }
  pcre2_match_data_free(match);
  if (rc < 0) return text;  // a match limit or the like: the text as it was
  // On success length is the number of bytes written without the terminating zero, so this cuts
  // off the unused tail.
  out.resize(length);
  return out;
}

// Written in lower case because they are compared with a lowered copy of the link. Each ends in
// '/', so its length is also the offset where the peer segment begins.
constexpr std::array<std::string_view, 10> kPeerCodePrefixes{
    "brisle://connect/",     "brisle://assist/",           "quarrin://brisle/connect/", "quarrin://brisle/assist/",
    "quarrin://brisle/pty/", "quarrin://brisle/terminal/", "quarrin://brisle/ssh/",     "quarrin://brisle/sftp/",
    "quarrin://brisle/rdp/", "quarrin://brisle/forward/"};
constexpr std::array<std::string_view, 10> kPeerActionWords{"pty",     "terminal", "ssh",    "sftp",    "rdp",
                                                            "forward", "direct",   "server", "connect", "assist"};

// The peer segment after `prefix_length` bytes, masked unless `keep` says otherwise.
std::string mask_peer_segment(const std::string& text, std::size_t prefix_length, bool general) {
  const std::size_t start = prefix_length;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  const std::string segment = text.substr(start, end - start);
  if (segment.empty()) return text;
  std::string decoded = segment;
  // Decoding serves the comparison alone, so that an escaped device id is still recognized; a kept
  // segment is returned in its original spelling. Bad escapes must not make redaction throw,
  // because it is also used while building error messages, so the raw segment is tested instead.
  try {
    decoded = percent_decode(segment);
  } catch (const ExternalLaunchError&) {
  }
  bool keep = normalize_brisle_device_id(decoded).has_value();
  if (general) {
    const std::string word = lower(decoded);
    keep = keep || std::find(kPeerActionWords.begin(), kPeerActionWords.end(), word) != kPeerActionWords.end();
  }
  if (keep) return text;
  return text.substr(0, start) + "***" + text.substr(end);
}

}  // namespace

// ---- text utilities ------------------------------------------------------------------------------

std::uint16_t validate_port(std::int64_t port) {
  if (port < 1 || port > 65535) throw Error::invalid_port(std::to_string(port) + " (must be 1...65535)");
  return static_cast<std::uint16_t>(port);
}

// Accepts one optional sign and then digits alone, so "+22" gives 22, while "+-22", " 22" and
// "22x" throw with the text as given.
std::uint16_t decimal_port(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error::invalid_port(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw Error::invalid_port(text);
  // The parsed value is not negative, so negating it cannot overflow. A negative port such as
  // "-22" ends in validate_port and gets the message that states the range.
  return validate_port(negative ? -value : value);
}

// Turns "%41b" into "Ab" and leaves '+' as it is, unlike form decoding. Text without a '%' is
// returned at once, unchanged.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape cut off by the end of the text, such as "%4", yields -1 here and is refused
    // together with non-hex digits, so no index passes the end.
    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw Error::malformed_url("Invalid percent-encoding");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the finished text because one character can span several escapes: "%C3%A9" is valid
  // as a pair, though neither byte is on its own.
  if (!text::is_valid_utf8(out)) throw Error::malformed_url("Invalid percent-encoding");
  return out;
}

// Separates the parts without judging the host: "[::1]:22" gives "::1" and 22, "box:22" gives
// "box" and 22, and ":22" gives an empty host that validate_hostname would refuse. Blank input
// gives a default result, not an error.
HostAndPort split_host_and_optional_port(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty()) return {};
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      // The text may be a whole link with a password in it, so it passes through redaction before
      // it enters the message.
      throw Error::malformed_url("Unclosed IPv6 bracket in '" + redact_sensitive_url(text) + "'");
    }
    HostAndPort out{std::string(text.substr(1, close - 1)), std::nullopt};
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return out;
    if (after.front() != ':') throw Error::malformed_url("Unexpected characters after IPv6 address");
    // An empty port after the bracket throws, so "[::1]:" is an error, whereas the unbracketed
    // "box:" below counts as having no port.
    out.port = port_from_text(after.substr(1));
    return out;
  }
  // More than one colon means a bare IPv6 address, whose last group cannot be told from a port;
  // "::1" is therefore returned whole, with no port.
  if (std::count(text.begin(), text.end(), ':') != 1) return {std::string(text), std::nullopt};
  const auto colon = text.find(':');
  HostAndPort out{std::string(text.substr(0, colon)), std::nullopt};
  const std::string_view port = text.substr(colon + 1);
  if (!port.empty()) out.port = port_from_text(port);
  return out;
}

// Works on code points, not bytes: the range U+0080 to U+009F shares its byte values with the
// continuation bytes of ordinary UTF-8 text, so a byte test would refuse many accented letters.
// Bidirectional controls are refused because they can make a value display in another order than
// it is stored. The field name goes into the error, while the offending text is given by its code
// point.
void ensure_no_control_characters(std::string_view value, std::string_view field) {
  for (std::size_t i = 0; i < value.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(value, i, len);
    i += len;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!control && !bidi) continue;
    char code[16];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
    throw Error::unsafe_parameter(field, std::string(control ? "Contains forbidden control character (U+"
                                                             : "Contains forbidden Unicode bidirectional override "
                                                               "character (U+") +
                                             code + ")");
  }
}

std::string redact_sensitive_url(std::string_view input) {
  std::string text(trim(input));
  if (text.empty()) return text;
  // Nothing after this scheme is shown, so none of the finer masking below has to understand its
  // payload.
  if (lower(text).starts_with("jms://")) return "jms://<redacted>";

  // The user information's password: everything after its first ':' but a following fingerprint.
  if (const auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    const std::size_t a = scheme_end + 3;
    std::size_t e = text.find_first_of("/?", a);
    if (e == std::string::npos) e = text.size();
    const auto at = text.rfind('@', e == 0 ? 0 : e - 1);
    if (at != std::string::npos && at >= a && at < e) {
      const std::string user_info = text.substr(a, at - a);
      const auto c = user_info.find(':');
      if (c != std::string::npos) {
        const auto s = user_info.find(';');
        std::string replaced = user_info.substr(0, c) + ":***";
        // For "bob:pw;fingerprint=x" this yields "bob:***;fingerprint=x". When a ';' comes before
        // the first ':', the colon lies inside a parameter, and everything after it is masked with
        // nothing put back.
        if (s == std::string::npos || s > c) {
          const std::string rest = user_info.substr(c + 1);
          if (const auto f = lower(rest).find(";fingerprint="); f != std::string::npos) replaced += rest.substr(f);
        }
        text = text.substr(0, a) + replaced + text.substr(at);
      }
    }
  }

  // Peer one-time codes in peer links; device ids stay.
  const std::string lowered = lower(text);
  bool matched = false;
  for (std::string_view prefix : kPeerCodePrefixes) {
    if (lowered.starts_with(prefix)) {
      text = mask_peer_segment(text, prefix.size(), false);
      matched = true;
      break;
    }
  }
  constexpr std::string_view kGeneralPeer = "quarrin://brisle/";
  // Tried when no longer prefix fitted. The segment here may be a peer or an action word, hence
  // the true flag.
  if (!matched && lowered.starts_with(kGeneralPeer)) text = mask_peer_segment(text, kGeneralPeer.size(), true);

  // Runs last and over the whole text, so codes and passwords given as query parameters are masked
  // too. "ms-rd:" is named separately because such a link need not contain "://".
  const bool url_shaped = text.find("://") != std::string::npos || lower(text).starts_with("ms-rd:");
  return mask_parameters(url_shaped ? url_pattern() : cli_pattern(), text);
}

// ---- target checks -------------------------------------------------------------------------------

std::string validate_hostname(std::string_view host) {
  const std::string_view t = trim(host);
  ensure_no_control_characters(t, "hostname");
  if (t.empty()) throw Error::missing_host("Target hostname is empty");
  if (t.size() > 255) throw Error::unsafe_parameter("hostname", "Hostname exceeds 255 bytes");
  if (t.starts_with('-')) {
    throw Error::unsafe_parameter("hostname",
                                  "Leading '-' in hostname is blocked (CVE-2023-51385 argument injection defense)");
  }
  if (t.find_first_of("[]") != std::string_view::npos) {
    // Four characters is the shortest bracketed address, "[::]". A bracket anywhere else, as in
    // "[::1]:22", is refused, so a port must already have been split off.
    if (!t.starts_with('[') || !t.ends_with(']') || t.size() < 4) {
      throw Error::unsafe_parameter("hostname", "Malformed IPv6 brackets in hostname");
    }
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.starts_with('-') || inner.find_first_of("[]") != std::string_view::npos) {
      throw Error::unsafe_parameter("hostname", "Invalid bracketed IPv6 literal");
    }
    check_ipv6_with_optional_zone(inner);
    return std::string(inner);
  }
  // With no brackets, a colon is valid only within an IPv6 literal; "box:22" reaches inet_pton and
  // fails there.
  if (t.find(':') != std::string_view::npos) {
    check_ipv6_with_optional_zone(t);
    return std::string(t);
  }
  if (t.starts_with('.')) throw Error::unsafe_parameter("hostname", "Leading or all-dot hostname is invalid");
  const bool good =
      std::all_of(t.begin(), t.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
  if (!good) throw Error::unsafe_parameter("hostname", "Hostname contains invalid or non-ASCII characters");
  // A number a resolver reads as an IPv4 address ("0x7f.1", "2130706433", "017700000001") is
  // that address: shown and rated as the dotted quad it names (the loopback badge included).
  if (auto address = textkit::ipv4_number_canonical(t)) return *address;
  return std::string(t);
}

namespace {

// Steps 1 to 4 of both user checks: the trimmed user, or the empty text.
std::string checked_user_base(std::string_view user) {
  const std::string_view t = trim(user);
  if (t.empty()) return {};
  ensure_no_control_characters(t, "username");
  if (t.size() > 255) throw Error::unsafe_parameter("username", "Username exceeds 255 bytes");
  if (t.starts_with('-')) {
    throw Error::unsafe_parameter("username",
                                  "Leading '-' in username is blocked (CVE-2023-51385 argument injection defense)");
  }
  return std::string(t);
}

}  // namespace

std::string validate_username(std::string_view user) {
  std::string t = checked_user_base(user);
  // The empty text passes both tests. Whitespace is searched by code point, so a no-break space is
  // found as well as a plain one; outer whitespace has already been trimmed.
  bool bad = t.find_first_of("`$;|&<>'\"") != std::string::npos;
  for (std::size_t i = 0; !bad && i < t.size();) {
    std::size_t len = 1;
    bad = text::is_unicode_white_space(text::decode_utf8_at(t, i, len));
    i += len;
  }
  if (bad) throw Error::unsafe_parameter("username", "Username contains forbidden shell metacharacter or whitespace");
  return t;
}

// Leaves out the shell character and inner whitespace tests, so a Windows account such as "svc
// backup" passes here and would fail validate_username.
std::string validate_rdp_username(std::string_view user) { return checked_user_base(user); }

// A blank path means no key was given. The checks concern the text alone; the file system is not
// consulted.
std::optional<std::string> validate_private_key_path(const std::optional<std::string>& path) {
  if (blank(path)) return std::nullopt;
  const std::string_view t = trim(*path);
  ensure_no_control_characters(t, "privateKeyPath");
  if (t.size() > 4096) throw Error::unsafe_parameter("privateKeyPath", "Path exceeds 4096 bytes");
  if (t.starts_with('-'))
    throw Error::unsafe_parameter("privateKeyPath", "Leading '-' in privateKeyPath is blocked (CVE-2023-51385)");
  return std::string(t);
}

// Blank and "none" in any case both come back as no jump. Otherwise the trimmed list is returned
// as written, not rebuilt from its checked hops.
std::optional<std::string> validate_jump_spec(const std::optional<std::string>& spec) {
  if (blank(spec)) return std::nullopt;
  const std::string_view t = trim(*spec);
  ensure_no_control_characters(t, "jumpSpec");
  if (text::iequals_ascii(t, "none")) return std::nullopt;
  if (t.starts_with('-'))
    throw Error::unsafe_parameter("jumpSpec", "Leading '-' in jumpSpec is blocked (CVE-2023-51385)");
  std::size_t at = 0;
  for (;;) {
    // For "bob@a:22,[::1]:2222" the first comma is at 8, so the first hop is "bob@a:22" and the
    // next search starts at 9. A trailing comma leaves an empty last hop and is refused like the
    // one in "a,,b".
    const auto comma = t.find(',', at);
    const std::string_view hop =
        trim(t.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (hop.empty()) throw Error::unsafe_parameter("jumpSpec", "Empty ProxyJump hop");
    if (hop.starts_with('-')) {
      throw Error::unsafe_parameter("jumpSpec", "Leading '-' in ProxyJump hop is blocked (CVE-2023-51385)");
    }
    // The last '@' ends the user part, and only what follows is split into host and port. The port
    // check happens inside the split, which throws on a bad one.
    const auto user_end = hop.rfind('@');
    if (user_end != std::string_view::npos) (void)validate_username(hop.substr(0, user_end));
    const auto split =
        split_host_and_optional_port(user_end == std::string_view::npos ? hop : hop.substr(user_end + 1));
    (void)validate_hostname(split.host);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return std::string(t);
}

std::string validate_sorvane_node_id(std::string_view id) {
  const std::string_view t = trim(id);
  ensure_no_control_characters(t, "hub");
  if (t.empty() || t.size() > 64)
    throw Error::unsafe_parameter("hub", "Sorvane node ID must be 1...64 ASCII characters");
  if (t.starts_with('-'))
    throw Error::unsafe_parameter("hub", "Leading '-' in Sorvane node ID is blocked (CVE-2023-51385)");
  if (!std::all_of(t.begin(), t.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; })) {
    throw Error::unsafe_parameter("hub", "Sorvane node ID must match [A-Za-z0-9_-]{1,64}");
  }
  return std::string(t);
}

// No value means the link named no shell, whereas an unknown name throws, so a caller can tell a
// missing choice from a refused one. Matching ignores ASCII case.
std::optional<BrisleShellKind> parse_allowlisted_shell(const std::optional<std::string>& shell) {
  if (blank(shell)) return std::nullopt;
  const std::string_view t = trim(*shell);
  ensure_no_control_characters(t, "shell");
  if (t.starts_with('-'))
    throw Error::unsafe_parameter("shell", "Leading '-' in shell parameter is blocked (CVE-2023-51385)");
  if (auto kind = from_wire<BrisleShellKind>(lower(t))) return kind;
  throw Error::unsafe_parameter("shell", "Unsupported shell '" + std::string(t) +
                                             "' (allowed: auto, pwsh, powershell, cmd, wsl, zsh, bash, fish, sh)");
}

// The spec is const and the normalized results are dropped, so the hostname keeps its given
// spelling. A caller that needs the canonical form has to take it from validate_hostname.
void validate_ssh_spec(const EphemeralSshLaunchSpec& spec) {
  (void)validate_hostname(spec.hostname);
  (void)validate_port(spec.port);
  (void)validate_username(spec.username);
  ensure_no_control_characters(spec.display_name, "displayName");
  check_optional_text(spec.badge_label, "badgeLabel");
  (void)validate_private_key_path(spec.private_key_path);
  (void)validate_jump_spec(spec.jump_spec);
  check_optional_text(spec.initial_sftp_path, "initialSftpPath");
  check_proxy_addr(spec.proxy_addr);
  // The hub node goes into the session's settings as it is: no hidden characters there either.
  check_optional_text(spec.brisle_hub_node_id, "hub");
}

// Changes the spec in place and stops at the first refusal, so after an exception the earlier
// changes remain and the spec should not be used.
void validate_rdp_spec(EphemeralRdpLaunchSpec& spec) {
  RdpConfig& c = spec.rdp_config;
  // These four settings are cleared whatever the spec arrived with, so a launch request cannot set
  // a shared folder, supply trusted certificate hashes or turn off certificate checking.
  c.shared_folder_path.reset();
  c.trusted_cert_sha256.reset();
  c.ignore_cert = false;
  c.trusted_gateway_cert_sha256.reset();
  // Done before the gateway checks below, so a name or port that is dropped here cannot cause a
  // refusal. evaluate_rdp_risk leaves the gateway out for the same two values.
  if (c.gateway_usage_method && (*c.gateway_usage_method == 0 || *c.gateway_usage_method == 4)) {
    c.gateway_hostname.reset();
    c.gateway_port.reset();
  }
  spec.hostname = validate_hostname(spec.hostname);
  (void)validate_port(spec.port);
  spec.username = validate_rdp_username(spec.username);
  ensure_no_control_characters(spec.display_name, "displayName");
  check_optional_text(spec.badge_label, "badgeLabel");
  const std::optional<std::string>& domain = spec.domain ? spec.domain : c.domain;
  if (domain && !domain->empty()) {
    ensure_no_control_characters(*domain, "domain");
    if (starts_with_dash(*domain)) throw Error::unsafe_parameter("domain", "Leading '-' in domain is blocked");
  }
  if (c.gateway_hostname && !c.gateway_hostname->empty()) c.gateway_hostname = validate_hostname(*c.gateway_hostname);
  if (c.gateway_port) (void)validate_port(*c.gateway_port);
  if (c.gateway_username && !c.gateway_username->empty())
    c.gateway_username = validate_rdp_username(*c.gateway_username);
  if (c.gateway_domain && !c.gateway_domain->empty()) {
    ensure_no_control_characters(*c.gateway_domain, "gatewayDomain");
    if (starts_with_dash(*c.gateway_domain)) {
      throw Error::unsafe_parameter("gatewayDomain", "Leading '-' in gatewayDomain is blocked");
    }
  }
  check_optional_text(c.load_balance_info, "loadBalanceInfo");
  check_optional_text(c.pcb, "pcb");
  check_optional_text(c.alternate_shell, "alternateShell");
  check_optional_text(c.shell_working_directory, "shellWorkingDirectory");
  // Passes a view of the secret, and the check reports just the field and the code point, so the
  // token does not get into the error text.
  if (c.gateway_access_token) ensure_no_control_characters(c.gateway_access_token->view(), "gatewayAccessToken");
  check_proxy_addr(spec.proxy_addr);
}

void validate_brisle_spec(const EphemeralBrisleLaunchSpec& spec) {
  ensure_no_control_characters(spec.display_name, "displayName");
  check_optional_text(spec.badge_label, "badgeLabel");
  if (spec.passcode) ensure_no_control_characters(spec.passcode->view(), "passcode");
  // Looks at the address field that belongs to the chosen kind; values in the fields of the other
  // kinds are not examined. The dash tests come before normalization to give the more exact
  // message.
  switch (spec.target_kind) {
    case BrisleTargetKind::DeviceId:
      if (!spec.device_id) throw Error::missing_host("Missing 9-digit Brisle device ID");
      if (starts_with_dash(*spec.device_id)) {
        throw Error::unsafe_parameter("id", "Leading '-' in Brisle device ID is blocked (CVE-2023-51385)");
      }
      if (!normalize_brisle_device_id(*spec.device_id)) {
        throw Error::unsafe_parameter("id", "Brisle device ID must be 9 ASCII digits (starting with 1-9)");
      }
      break;
    case BrisleTargetKind::EphemeralCode:
      if (!spec.ephemeral_code) throw Error::missing_host("Missing 8-character Brisle blind code");
      if (starts_with_dash(spec.ephemeral_code->view())) {
        throw Error::unsafe_parameter("code", "Leading '-' in Brisle blind code is blocked (CVE-2023-51385)");
      }
      if (!normalize_brisle_ephemeral_code(spec.ephemeral_code->view())) {
        throw Error::unsafe_parameter("code", "Brisle blind code must be 8 ASCII alphanumeric characters");
      }
      break;
    case BrisleTargetKind::DirectAddr: {
      if (!spec.direct_addr || spec.direct_addr->empty())
        throw Error::missing_host("Missing Brisle direct endpoint address");
      // Host and port are both covered, since the split below throws on a bad port before the host
      // is checked.
      ensure_no_control_characters(*spec.direct_addr, "addr");
      if (starts_with_dash(*spec.direct_addr)) {
        throw Error::unsafe_parameter("addr", "Leading '-' in Brisle direct address is blocked (CVE-2023-51385)");
      }
      (void)validate_hostname(split_host_and_optional_port(*spec.direct_addr).host);
      break;
    }
  }
}

WindowsUser normalize_windows_username_and_domain(std::string_view raw_username,
                                                  const std::optional<std::string>& explicit_domain) {
  const std::string_view user = trim(raw_username);
  WindowsUser out{std::string(user), std::nullopt};
  std::optional<std::string> split_domain;
  if (const auto slash = user.find('\\'); slash != std::string_view::npos) {
    split_domain = std::string(trim(user.substr(0, slash)));
    out.username = std::string(trim(user.substr(slash + 1)));
  } else if (const auto at = user.rfind('@'); at != std::string_view::npos && at != 0) {
    out.username = std::string(trim(user.substr(0, at)));
    split_domain = std::string(trim(user.substr(at + 1)));
  }
  // An explicit domain wins over the one found in the name, but the name has been shortened either
  // way. An empty split domain, as from "\bob", counts as none.
  if (!blank(explicit_domain)) {
    out.domain = std::string(trim(*explicit_domain));
  } else if (split_domain && !split_domain->empty()) {
    out.domain = std::move(split_domain);
  }
  return out;
}

// Replaces the code in its formatted spelling, as two groups of four with a space, and as the bare
// eight characters, ignoring ASCII case. Without a valid code there is nothing to search for and
// the name is returned unchanged.
std::string redact_blind_code_in_display_name(std::string_view display_name,
                                              const std::optional<SecretString>& ephemeral_code) {
  if (!ephemeral_code || display_name.empty()) return std::string(display_name);
  const auto code = normalize_brisle_ephemeral_code(ephemeral_code->view());
  if (!code) return std::string(display_name);
  // This is a view into code, which must stay alive until the last replacement.
  const std::string_view c = code->view();
  std::string out = replace_all_nocase(display_name, format_brisle_ephemeral_code(c), "***");
  out = replace_all_nocase(out, std::string(c.substr(0, 4)) + " " + std::string(c.substr(4, 4)), "***");
  return replace_all_nocase(out, c, "***");
}

// ---- risk and network ----------------------------------------------------------------------------

namespace {

std::string custom_proxy_reason(ProxyType type, const std::optional<std::string>& address) {
  return "Routes through custom proxy (" + (address ? *address : std::string(wire_name(type))) + ")";
}

}  // namespace

RiskAssessment evaluate_ssh_risk(const EphemeralSshLaunchSpec& spec, bool has_custom_proxy) {
  RiskAssessment out;
  auto medium = [&](std::string reason) {
    out.reasons.push_back(std::move(reason));
    raise_risk(out.risk, ExternalLaunchRisk::Medium);
  };
  if (spec.password && !spec.password->empty()) medium("Contains inline SSH password");
  if (spec.private_key_path && !spec.private_key_path->empty()) {
    medium("Specifies a local private key path (" + *spec.private_key_path + ")");
  }
  // Treats "none" as no jump, as validate_jump_spec does, so the two agree on a spec that was not
  // normalized.
  if (!blank(spec.jump_spec) && !text::iequals_ascii(trim(*spec.jump_spec), "none")) {
    medium("Routes through custom ProxyJump (" + std::string(trim(*spec.jump_spec)) + ")");
  }
  if (has_custom_proxy) medium(custom_proxy_reason(spec.proxy_type, spec.proxy_addr));
  return out;
}

RiskAssessment evaluate_rdp_risk(const EphemeralRdpLaunchSpec& spec, bool has_custom_proxy) {
  RiskAssessment out;
  const RdpConfig& c = spec.rdp_config;
  auto medium = [&](std::string reason) {
    out.reasons.push_back(std::move(reason));
    raise_risk(out.risk, ExternalLaunchRisk::Medium);
  };
  // validate_rdp_spec clears this flag, so the reason appears for a spec that is rated before that
  // check has run.
  if (c.ignore_cert) {
    out.reasons.push_back("Disables TLS certificate verification");
    raise_risk(out.risk, ExternalLaunchRisk::High);
  }
  // The session and gateway passwords share one reason, so having both does not list it twice.
  if ((spec.password && !spec.password->empty()) || (spec.gateway_password && !spec.gateway_password->empty())) {
    medium("Contains inline RDP password");
  }
  if (!blank(c.gateway_hostname) &&
      (!c.gateway_usage_method || (*c.gateway_usage_method != 0 && *c.gateway_usage_method != 4))) {
    medium("Routes through RD Gateway (" + std::string(trim(*c.gateway_hostname)) + ")");
  }
  if (c.gateway_access_token && !c.gateway_access_token->empty()) medium("Contains inline RD Gateway access token");
  if (c.alternate_shell && !c.alternate_shell->empty()) {
    medium("Launches remote Alternate Shell / RemoteApp (" + *c.alternate_shell + ")");
  }
  if (has_custom_proxy) medium(custom_proxy_reason(spec.proxy_type, spec.proxy_addr));
  return out;
}

// Compares case exactly and knows no short or hexadecimal address forms; the host should already
// be lowered and passed through validate_hostname, which turns "0x7f.1" into a dotted quad. Any
// address starting with 127 counts.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  const auto quad = dotted_quad(host);
  return quad && (*quad)[0] == 127;
}

bool is_tailscale_or_cgnat_host(std::string_view host) {
  if (host.ends_with(".ts.net")) return true;
  const auto quad = dotted_quad(host);
  return quad && (*quad)[0] == 100 && (*quad)[1] >= 64 && (*quad)[1] <= 127;
}

std::optional<std::string> resolve_network_badge(std::string_view hostname, std::uint16_t port,
                                                 std::uint16_t default_port, std::optional<std::string> fallback,
                                                 bool loopback_is_bastion) {
  const std::string host = lower(hostname);
  if (is_tailscale_or_cgnat_host(host)) return "Tailscale";
  if (loopback_is_bastion && is_loopback_host(host) && port != default_port) return "Bastion :" + std::to_string(port);
  return fallback;
}

ProxyChoice resolve_proxy_from_query(const std::map<std::string, std::string, std::less<>>& query,
                                     bool default_use_tovan_proxy) {
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = query.find(key);
    return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::optional<std::string> kind = value_of("proxy");
  // Read just when "proxy" is absent. A "proxy" key that is present but blank still wins and leads
  // to the default below.
  if (!kind) kind = value_of("proxy_type");
  if (blank(kind)) {
    if (default_use_tovan_proxy) return {ProxyType::Tovan, std::string(kDefaultTovanProxyAddr), false};
    return {ProxyType::None, std::nullopt, false};
  }
  const std::string typed(trim(*kind));
  const std::string word = lower(typed);
  // Called in the branches that use an address, so for "none" or "direct" a stray proxy_addr is
  // neither read nor checked.
  auto address = [&]() -> std::optional<std::string> {
    const auto given = value_of("proxy_addr");
    if (blank(given)) return std::nullopt;
    std::string a(trim(*given));
    ensure_no_control_characters(a, "proxy_addr");
    if (a.starts_with('-')) throw Error::unsafe_parameter("proxy_addr", "Leading '-' is blocked");
    return a;
  };
  if (word == "tovan") {
    const std::string a = address().value_or(std::string(kDefaultTovanProxyAddr));
    // The last member marks a custom proxy: here it is true when the address differs from the
    // default, so naming the default explicitly does not count as custom.
    return {ProxyType::Tovan, a, a != kDefaultTovanProxyAddr};
  }
  if (word == "socks5" || word == "socks") return {ProxyType::Socks5, address(), true};
  if (word == "http" || word == "https") return {ProxyType::Http, address(), true};
  if (word == "brisle") return {ProxyType::Brisle, address(), true};
  if (word == "none" || word == "direct") return {ProxyType::None, std::nullopt, false};
  throw Error::unsafe_parameter("proxy", "Unsupported proxy type '" + typed + "'");
}

}  // namespace quarrin::app::ExternalLaunchParser
