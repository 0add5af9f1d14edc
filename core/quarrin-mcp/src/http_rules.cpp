// The rules the HTTP transport applies to request headers: loopback hosts, origins, bearer
// tokens, lengths.
#include "quarrin/mcp/http_rules.hpp"

#include <array>
#include <cstdint>

#include "quarrin/base/text.hpp"

namespace quarrin::mcp {

// Accepts a loopback name alone or with a port from 1 to 65535. "LOCALHOST:8080" passes;
// "localhost.example", "localhost:" and "localhost:0" do not.
bool is_valid_loopback_host(std::string_view text) {
  const std::string host = text::ascii_lower(text::trim(text));
  if (host.empty()) return false;
  static constexpr std::array<std::string_view, 3> kNames{"[::1]", "127.0.0.1", "localhost"};
  for (std::string_view name : kNames) {
    if (!std::string_view(host).starts_with(name)) continue;
    std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty()) return true;
    // Whatever follows the name must begin with a colon, which is what stops a longer host name
    // that merely starts with a loopback one.
    if (rest.front() != ':' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    std::uint32_t port = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit also prevents overflow: the value before a step is at most 65535,
      // so it never exceeds 655359.
      if (port > 65535) return false;
    }
    return port != 0;
  }
  return false;
}

// Used both for the configured origins and for the request's header, so the two compare equal
// despite case or trailing slashes. Text made only of slashes becomes empty, which callers treat
// as no origin.
std::string normalize_origin(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return text::ascii_lower(s);
}

// "Bearer abc" gives "abc", with the scheme matched in any case; "Bearer" alone gives nothing. The
// result is a view into `value` and must not outlive it. Trailing blanks are kept as part of the
// token.
std::optional<std::string_view> extract_bearer_token(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  std::size_t end = 0;
  while (end < value.size() && !blank(value[end])) ++end;
  if (end == value.size()) return std::nullopt;
  if (end != 6 || !text::iequals_ascii(value.substr(0, 6), "bearer")) return std::nullopt;
  value.remove_prefix(end);
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

// Walks the longer of the two lengths and gathers the differences instead of returning at the
// first one. For "ab" and "abc" it makes three steps with 0 standing in for the missing byte, and
// the unequal sizes alone already make the result false.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  // volatile keeps the compiler from ending the walk at the first difference.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    acc = static_cast<unsigned char>(acc | (x ^ y));
  }
  return (diff | acc) == 0;
}

// Tabs are allowed besides the printable range, and an empty value passes, so callers that need
// text must test for it themselves.
bool is_visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_content_length(std::string_view s) noexcept { return text::parse_decimal(s); }

}  // namespace quarrin::mcp
