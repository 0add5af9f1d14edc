// Proxy addresses and the HTTP response helpers: bytes in, values out, no I/O.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/text.hpp"
#include "dial/dial_text.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "quarrin/ssh/text.hpp"
#include "utf8.hpp"

namespace quarrin::ssh {
namespace {

// Turns proxy text from the configuration into a host, port and credentials, and into forms fit to
// be shown. parse_proxy_endpoint does the strict parsing and throws through this helper;
// validate_proxy_config and redact_proxy_addr build on it and return the authority, which excludes
// credentials. Text that cannot be parsed is masked whenever it might hold a secret. The small
// helpers for quoting, Base64 and HTTP header parsing serve the handshakes and keep no state.
[[noreturn]] void invalid(text::PersonText text) { throw SshException(SshError::invalid_config(std::move(text))); }

// An unsigned decimal number fitting 16 bits, one leading '+' allowed.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would accept trailing text after a number, so the digits are checked first. An
  // empty string, a lone "+" and "-1" all fail here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above 65535, such as 65536, comes back as an out-of-range error. Zero is accepted, so
  // callers for which port 0 is invalid must test for it themselves.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

using quarrin::text::ascii_lower;

// Everything after the first "://" (the scheme is ignored), cut at the first '/'.
std::string_view drop_scheme_and_path(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  return text.substr(0, text.find('/'));
}

// One code point at a time, with its bytes (a byte that begins no valid sequence is U+FFFD).
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // The decoder sets len to the number of bytes it used, and the loop header advances by it.
    const char32_t cp = quarrin::text::decode_utf8_at(s, i, len);
    f(cp, s.substr(i, len));
  }
}

using quarrin::text::is_unicode_control;
using quarrin::text::is_unicode_white_space;

}  // namespace

namespace detail {

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  // The input is made valid UTF-8 first, so the bytes copied in the default branch are always well
  // formed.
  for_each_code_point(utf8_lossy(text), [&](char32_t c, std::string_view encoded) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unicode_control(c) || c == 0x2028 || c == 0x2029)
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out += encoded;
    }
  });
  out += '"';
  return out;
}

bool is_plausible_hostname(std::string_view host) {
  if (host.empty()) return false;
  bool ok = true;
  // This is no DNS syntax check: underscores, colons and brackets pass, so IPv6 literals do as
  // well.
  for_each_code_point(utf8_lossy(host), [&](char32_t c, std::string_view) {
    if (is_unicode_control(c) || is_unicode_white_space(c)) ok = false;
  });
  return ok;
}

std::string_view strip_brackets(std::string_view host) noexcept {
  // "[::1]" becomes "::1", and a text made of brackets alone becomes empty. The result is a view
  // into the argument and lives no longer than it.
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host;
}

SecretString base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  SecretString out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
    // and gives 19, 22, 5, 46, or "TWFu". The casts to uint8_t keep bytes above 0x7F from being
    // sign-extended into the other positions.
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // One or two bytes are left over. "M" gives "TQ==" and "Ma" gives "TWE=".
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace detail

ParsedProxyEndpoint parse_proxy_endpoint(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) invalid(text::both("proxy address is empty", "代理地址为空"));
  std::string_view rest = drop_scheme_and_path(text);
  if (rest.empty()) invalid(text::both("invalid proxy address", "代理地址无效"));

  std::optional<std::string_view> credentials;
  std::string_view host_port = rest;
  // The last '@' separates the credentials, so a password may contain a raw '@': "u:a@b@h:1" has
  // the credentials "u:a@b".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    credentials = rest.substr(0, at);
    host_port = rest.substr(at + 1);
    if (host_port.empty()) invalid(text::both("missing host:port in proxy address", "代理地址中缺少 host:port"));
  }

  ParsedProxyEndpoint out;
  if (host_port.starts_with('[')) {
    // In "[::1]:1080" the closing pair is found at index 4, so the host is the three characters
    // from index 1 and the port starts at index 6.
    auto close = host_port.find("]:", 1);
    if (close == std::string_view::npos)
      invalid(text::both("invalid IPv6 proxy address (expected [host]:port)", "IPv6 代理地址无效（应为 [host]:port）"));
    auto port = parse_u16(host_port.substr(close + 2));
    if (!port) invalid(text::both("invalid proxy port (expected 1-65535)", "代理端口无效（应为 1-65535）"));
    out.host = std::string(host_port.substr(1, close - 1));
    if (out.host.empty() || *port == 0) {
      invalid(text::both("invalid IPv6 proxy host or port (expected [host]:1-65535)",
                         "IPv6 代理主机或端口无效（应为 [host]:1-65535）"));
    }
    out.port = *port;
  } else {
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos)
      invalid(text::both("missing port in proxy address (expected host:port)", "代理地址中缺少端口（应为 host:port）"));
    std::string_view host = host_port.substr(0, colon);
    // The split is at the last colon, so another colon left in the host means an IPv6 address
    // without brackets. "::1:1080" is refused because it does not say where the address ends.
    if (host.empty() || host.find(':') != std::string_view::npos)
      invalid(text::both("invalid host in proxy address (expected host:port or [ipv6]:port)",
                         "代理地址中的主机无效（应为 host:port 或 [ipv6]:port）"));
    auto port = parse_u16(host_port.substr(colon + 1));
    if (!port) invalid(text::both("invalid proxy port (expected 1-65535)", "代理端口无效（应为 1-65535）"));
    if (*port == 0) invalid(text::both("invalid proxy port 0 (expected 1-65535)", "代理端口 0 无效（应为 1-65535）"));
    out.host = std::string(host);
    out.port = *port;
  }

  if (credentials) {
    // The split is at the first colon and comes before decoding, so a password may contain colons,
    // while a colon in the username must be written as %3A. Without a colon the password stays
    // unset, which differs from an empty one.
    auto colon = credentials->find(':');
    out.username = percent_decode(credentials->substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string password = percent_decode(credentials->substr(colon + 1));
      out.password = SecretString::take(std::move(password));
    }
  }
  out.authority = std::string(host_port);
  return out;
}

std::string validate_proxy_config(protocol::ProxyType type, std::optional<std::string_view> proxy_addr) {
  // A blank address counts as absent: SOCKS5 and HTTP then fail, while the other two proxy kinds
  // fall back to their defaults.
  if (proxy_addr && trim_space(*proxy_addr).empty()) proxy_addr.reset();
  using protocol::ProxyType;
  switch (type) {
    case ProxyType::None: invalid("validate_proxy_config called with ProxyType::None");
    case ProxyType::Socks5:
      if (!proxy_addr) invalid(text::both("SOCKS5 proxy requires proxy_addr", "SOCKS5 代理需要 proxy_addr"));
      return parse_proxy_endpoint(*proxy_addr).authority;
    case ProxyType::Http:
      if (!proxy_addr) invalid(text::both("HTTP proxy requires proxy_addr", "HTTP 代理需要 proxy_addr"));
      return parse_proxy_endpoint(*proxy_addr).authority;
    case ProxyType::Tovan: return parse_proxy_endpoint(proxy_addr.value_or(kTovanDefaultProxy)).authority;
    // A Brisle reference is not a host:port pair, so it is masked but not parsed.
    case ProxyType::Brisle: return redact_brisle_proxy_ref(proxy_addr ? trim_space(*proxy_addr) : kBrisleDefaultRef);
  }
  invalid("unknown proxy type");
}

std::string redact_proxy_addr(std::string_view text) {
  text = trim_space(text);
  const std::string lower = ascii_lower(text);
  std::string_view l = lower;
  // This test must come before the parser. "code:1234" would otherwise parse as host "code" with
  // port 1234 and be returned with the code readable. The prefixes are compared in lower case, but
  // the original text is passed on.
  if (((l.starts_with("code:") || l.starts_with("host:")) && l.size() > 4) ||
      ((l.starts_with("device:") || l.starts_with("direct:")) && l.size() > 6))
    return redact_brisle_proxy_ref(text);

  try {
    // A parse failure is an expected outcome here, so the exception is swallowed and the cautious
    // fallback below takes over.
    return parse_proxy_endpoint(text).authority;
  } catch (const SshException&) {
  }

  static constexpr std::string_view kMasked = "<redacted-proxy>";
  std::string_view rest = drop_scheme_and_path(text);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view after = rest.substr(at + 1);
    // Without a successful parse, a colon may separate a user name from a password, so any
    // remainder with a colon is masked whole. A bare name such as "proxy.local" is shown.
    if (after.empty() || after.find(':') != std::string_view::npos) return std::string(kMasked);
    return std::string(after);
  }
  if (rest.find(':') != std::string_view::npos) return std::string(kMasked);
  return std::string(rest);
}

std::string redact_brisle_proxy_ref(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) return std::string(kBrisleDefaultRef);
  const std::string lower = ascii_lower(text);
  std::string_view l = lower;
  if (l.starts_with("code:") && l.size() >= 5) return "code:***";
  // These references are shown, but everything from the first '?' on is dropped because parameters
  // may carry secrets: "host:abc?x=1" becomes "host:abc".
  if ((l.starts_with("host:") && l.size() >= 5) ||
      ((l.starts_with("device:") || l.starts_with("direct:")) && l.size() >= 7))
    return std::string(text.substr(0, text.find('?')));

  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Nine digits, with or without spaces and dashes, are shown as plain digits: "123 456 789"
  // becomes "123456789". Other digit counts fall through to the tests below.
  if (std::all_of(text.begin(), text.end(), [&](char c) { return c == ' ' || c == '-' || digit(c); })) {
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), digit);
    if (digits.size() == 9) return digits;
  }
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != ' ' && c != '-'; });
  // Eight letters or digits are treated as a code and masked, so both "ab12-cd34" and "1234-5678"
  // give "code:***".
  if (compact.size() == 8 && std::all_of(compact.begin(), compact.end(),
                                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return "code:***";
  // When a secret parameter appears inside free text, the whole text is replaced by the default
  // reference instead of trying to cut the secret out.
  for (std::string_view secret : {"ak=", "passcode=", "code="})
    if (text.find(secret) != std::string_view::npos) return std::string(kBrisleDefaultRef);
  return std::string(text);
}

std::optional<std::size_t> find_http_header_end(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::optional<std::size_t> end;
  if (auto crlf = s.find("\r\n\r\n"); crlf != std::string_view::npos) end = crlf + 4;
  // Bare line feeds are accepted too, and the earlier end wins. In "a\n\nb\r\n\r\n" the ends are 3
  // and 8, so 3 is returned. The result is the offset just past the blank line, where the
  // tunnelled data begins.
  if (auto lf = s.find("\n\n"); lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
  return end;
}

std::optional<std::uint16_t> parse_http_status_code(std::string_view line) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto next_word = [&](std::string_view& s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !space(s[n])) ++n;
    std::string_view word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
  };
  std::string_view version = next_word(line);
  // "HTTP/1.1 200 OK" gives 200. A first word that does not start with "HTTP/" gives nullopt, and
  // so does a missing or non-numeric second word; the reason phrase is never looked at.
  if (version.size() <= 4 || !version.starts_with("HTTP/")) return std::nullopt;
  return parse_u16(next_word(line));
}

}  // namespace quarrin::ssh
