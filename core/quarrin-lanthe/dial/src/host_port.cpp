#include "quarrin/lanthe/host_port.hpp"

#include <algorithm>

#include "quarrin/base/text.hpp"
#include "quarrin/peer/ids.hpp"

namespace quarrin::lanthe {

namespace {

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (text::is_unicode_white_space(text::decode_utf8_at(s, i, len))) return true;
  return false;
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
  const std::string_view text = text::trim(raw);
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
  // Malformed UTF-8 (an overlong form of a space among it) is no host either.
  if (text.empty() || has_white_space(text) || !text::is_valid_utf8(text))
    return peer::ProtocolError::invalid_uri("invalid host: " + std::string(text));
  return HostPort{std::string(text), default_port};
}

}  // namespace quarrin::lanthe
