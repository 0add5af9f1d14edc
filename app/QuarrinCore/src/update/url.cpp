/*
 * Splits a URL into its parts without decoding or normalizing them. parse_url peels pieces off a
 * shrinking view in a fixed order: scheme, fragment, query, authority, and what remains is the
 * path. It checks form only, so relative text is accepted and judging the scheme or host is left
 * to the caller.
 */
#include "quarrin/app/update/url.hpp"

#include <cctype>

namespace quarrin::app::update {

// Ignores trailing slashes: "/a/b/" gives "b", "/" gives "/", and an empty path gives an empty
// string.
std::string Url::last_path_component() const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  if (p.size() == 1) return "/";
  return std::string(p.substr(slash + 1));
}

std::optional<Url> parse_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects spaces, control characters and all non-ASCII bytes.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  Url url;
  url.text = std::string(text);
  std::string_view rest = text;

  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view candidate = rest.substr(0, colon);
    // Text before the first colon counts as a scheme if its characters fit, so "host:80" parses as
    // scheme "host" and path "80".
    bool ok = std::isalpha(static_cast<unsigned char>(candidate[0])) != 0;
    for (char c : candidate)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      url.scheme = std::string(candidate);
      rest.remove_prefix(colon + 1);
    }
  }
  // The fragment goes first because a '?' after '#' belongs to it.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' ends the user info, so "a@b@h" has host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const std::size_t colon = info.find(':');
      url.user = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(info.substr(colon + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets of an IPv6 literal are dropped from host.
      host = authority.substr(1, close - 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // "host:" with nothing after the colon is accepted and sets no port.
    if (!port.empty()) {
      int value = 0;
      for (char c : port) {
        // Testing value before it grows keeps long digit runs from overflowing int; the check
        // after the loop catches 65536 to 99999.
        if (c < '0' || c > '9' || value > 65535) return std::nullopt;
        value = value * 10 + (c - '0');
      }
      if (value > 65535) return std::nullopt;
      url.port = value;
    }
    url.host = std::string(host);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace quarrin::app::update
