#include "quarrin/lanthe/host_port.hpp"

#include <algorithm>

#include "quarrin/peer/ids.hpp"

namespace quarrin::lanthe {

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); a broken sequence reads as its first byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
  if (extra > 0 && i + extra >= s.size()) extra = 0;
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return c;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (peer::is_unicode_white_space(next_code_point(s, i))) return true;
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading and trailing white space, a code point at a time.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!peer::is_unicode_white_space(next_code_point(s, j))) break;
    start = j;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    std::size_t j = back;
    if (!peer::is_unicode_white_space(next_code_point(s, j))) break;
    end = back;
  }
  return s.substr(start, end - start);
}

peer::Result<std::uint16_t> read_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return peer::ProtocolError::invalid_uri("invalid port: " + std::string(text));
  const unsigned long value = std::stoul(std::string(digits));
  if (value > 65535) return peer::ProtocolError::invalid_uri("invalid port: " + std::string(text));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

peer::Result<HostPort> parse_host_port(std::string_view raw, std::uint16_t default_port) {
  const std::string_view text = trim_unicode(raw);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return peer::ProtocolError::invalid_uri("unclosed IPv6 bracket: " + std::string(text));
    if (close == 1) return peer::ProtocolError::invalid_uri("empty IPv6 address");
    std::string host(text.substr(1, close - 1));
    if (close + 1 == text.size()) return HostPort{std::move(host), default_port};
    if (text[close + 1] != ':') return peer::ProtocolError::invalid_uri("expected :port after ]: " + std::string(text));
    auto port = read_port(text.substr(close + 2));
    if (!port) return port.error();
    return HostPort{std::move(host), port.value()};
  }
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) return HostPort{std::string(text), default_port};
  if (colons == 1) {
    const auto at = text.find(':');
    if (at == 0) return peer::ProtocolError::invalid_uri("missing host in " + std::string(text));
    auto port = read_port(text.substr(at + 1));
    if (!port) return port.error();
    return HostPort{std::string(text.substr(0, at)), port.value()};
  }
  if (text.empty() || has_white_space(text))
    return peer::ProtocolError::invalid_uri("invalid host: " + std::string(text));
  return HostPort{std::string(text), default_port};
}

}  // namespace quarrin::lanthe
