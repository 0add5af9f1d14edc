// The RD Gateway front's HTTP CONNECT request: reading exactly its header and accepting nothing
// but a well-formed CONNECT to the one gateway the tunnel was opened for, so the loopback port
// cannot be turned into a way to any other address behind the bastion or proxy.
#include <algorithm>
#include <cstring>

#include "quarrin/base/text.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "scan.hpp"
#include "utf8.hpp"

namespace quarrin::ssh::wire {
namespace {

using scan::any_code_point;
using scan::Family;
using scan::parse_ip;
using scan::strip_brackets;

// Takes a gateway client's request from raw peeked bytes to a verdict in two stages.
// ConnectHeaderScanner::scan is called once per peek and gathers bytes in header_, the one piece
// of state here, until the blank line is found, telling the caller how much to consume each time.
// The finished header then goes to parse_and_verify_gateway_connect_header, which checks encoding,
// request line, fields and authority in that order and stops at the first failure. The target is
// compared last, so Mismatch is reported for well-formed requests and Malformed for the rest.
constexpr std::string_view kTerminator = "\r\n\r\n";

ConnectVerdict malformed(std::string reason) { return {ConnectVerdict::Kind::Malformed, std::move(reason)}; }

bool http_text_byte(std::uint8_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// Yields at least one element, even for empty input, so the caller can take lines.front() without
// a check. The views point into the header bytes and live no longer than they do.
std::vector<std::string_view> split_crlf(std::string_view s) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t at = s.find("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, at));
    s.remove_prefix(at + 2);
  }
}

std::string_view trim_spaces_tabs(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Gives the reason for refusal, or none when the field is acceptable.
std::optional<std::string> check_field(std::string_view line) {
  for (unsigned char c : line) {
    // CR LF pairs are gone after split_crlf, so a CR or LF still found here stood alone.
    if (c == '\r' || c == '\n' || c == 0x7F || (c < 0x20 && c != '\t')) return "malformed HTTP CONNECT header field";
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "HTTP CONNECT header field missing colon";
  const std::string_view name = line.substr(0, colon);
  // A space is not a token character, so "Host : x" and a folded line such as " a:b" both fail
  // here.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_http_tchar(std::uint8_t(c)); }))
    return "invalid HTTP CONNECT header field name";
  if (text::iequals_ascii(name, "transfer-encoding")) return "Transfer-Encoding is not allowed on HTTP CONNECT";
  // Compared as text, not as a number: "0" passes with blanks around it, while "00" and an empty
  // value are refused.
  if (text::iequals_ascii(name, "content-length") && trim_spaces_tabs(line.substr(colon + 1)) != "0")
    return "non-zero Content-Length is not allowed on HTTP CONNECT";
  return std::nullopt;
}

}  // namespace

bool is_http_tchar(std::uint8_t c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

ConnectHeaderScanner::Step ConnectHeaderScanner::scan(std::span<const std::uint8_t> peeked) {
  // The terminator may straddle the consumed bytes and this peek.
  const std::size_t carried = std::min<std::size_t>(3, header_.size());
  // The terminator has four bytes, so at most three of them can have been consumed by earlier
  // peeks; prepending those three is enough to find a split one.
  std::string window(header_.end() - static_cast<std::ptrdiff_t>(carried), header_.end());
  window.append(reinterpret_cast<const char*>(peeked.data()), peeked.size());
  const std::size_t at = window.find(kTerminator);
  if (at != std::string::npos) {
    // Counts bytes of this peek alone. If header_ ends in CR LF CR and the peek is LF followed by
    // "ABC", then at = 0 and carried = 3, so used = 0 + 4 - 3 = 1 and "ABC" stays in the socket
    // for the relay.
    const std::size_t used = at + kTerminator.size() - carried;
    if (header_.size() + used > kConnectHeaderLimit)
      return {Step::Kind::Malformed, 0, "HTTP CONNECT header exceeded 8 KiB limit"};
    header_.insert(header_.end(), peeked.begin(), peeked.begin() + static_cast<std::ptrdiff_t>(used));
    return {Step::Kind::ConsumeHeader, used, {}};
  }
  // Stops a client speaking another protocol before the limit is reached. A peek that completes
  // the header skips this test; the request line and field checks refuse control characters there.
  if (!std::all_of(peeked.begin(), peeked.end(), http_text_byte))
    return {Step::Kind::Malformed, 0, "non-HTTP control bytes in CONNECT request"};
  // Without a terminator at least one more byte must follow, so 8191 bytes can still end within
  // the limit of 8192 and 8192 cannot.
  if (header_.size() + peeked.size() > kConnectHeaderLimit - 1)
    return {Step::Kind::Malformed, 0, "HTTP CONNECT header exceeded 8 KiB limit"};
  // The caller must consume exactly this many bytes, or the next peek would add them to header_
  // twice.
  header_.insert(header_.end(), peeked.begin(), peeked.end());
  return {Step::Kind::ConsumeAndPeekAgain, peeked.size(), {}};
}

ConnectVerdict parse_and_verify_gateway_connect_header(std::span<const std::uint8_t> header,
                                                       std::string_view expected_host, std::uint16_t expected_port) {
  if (detail::utf8_check(header.data(), header.size()).valid_up_to != header.size())
    return malformed("HTTP CONNECT header is not valid UTF-8");
  std::string_view all(reinterpret_cast<const char*>(header.data()), header.size());
  // Left in place, the terminator would split into empty trailing lines, which check_field refuses
  // for having no colon.
  if (all.ends_with(kTerminator)) all.remove_suffix(kTerminator.size());
  const std::vector<std::string_view> lines = split_crlf(all);
  const std::string_view request = lines.front();
  const bool bad_line =
      request.empty() || any_code_point(request, [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
  if (bad_line) return malformed("invalid HTTP CONNECT request line");

  std::vector<std::string_view> tokens;
  // Splits at each single space, so two spaces in a row make an empty token, which the check below
  // refuses.
  for (std::string_view rest = request;;) {
    const std::size_t sp = rest.find(' ');
    tokens.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (tokens.size() != 3 || std::any_of(tokens.begin(), tokens.end(), [](auto t) { return t.empty(); }))
    return malformed("malformed HTTP CONNECT request line tokens");
  if (tokens[0] != "CONNECT") return malformed("only HTTP CONNECT method is permitted");
  if (tokens[2] != "HTTP/1.1" && tokens[2] != "HTTP/1.0") return malformed("unsupported HTTP version for CONNECT");
  // Fields are checked before the target, so a bad field gives Malformed even when the target is
  // also a different one.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto why = check_field(lines[i])) return malformed(std::move(*why));
  }
  auto authority = parse_connect_authority(tokens[1]);
  if (auto* why = std::get_if<std::string>(&authority)) return malformed(std::move(*why));
  const auto& target = std::get<ConnectAuthority>(authority);
  if (connect_target_matches(target.host, target.port, expected_host, expected_port))
    return {ConnectVerdict::Kind::Accepted, {}};
  return {ConnectVerdict::Kind::Mismatch, format_target_addr(target.host, target.port)};
}

std::variant<std::uint16_t, std::string> parse_connect_port(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string("invalid port in CONNECT authority");
  std::uint32_t value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value below 655360 at its highest, so a long run of digits
    // cannot wrap the 32-bit number. Leading zeros are accepted: "00443" gives 443.
    if (value > 65535) return std::string("out-of-range port in CONNECT authority");
  }
  if (value == 0) return std::string("port 0 is not permitted in CONNECT authority");
  return static_cast<std::uint16_t>(value);
}

std::variant<ConnectAuthority, std::string> parse_connect_authority(std::string_view a) {
  const bool bad_chars = any_code_point(a, [](char32_t c) {
    return text::is_unicode_white_space(c) || text::is_unicode_control(c) || c == U'#' || c == U'/' || c == U'?' ||
           c == U'@';
  });
  if (bad_chars) return std::string("invalid characters in CONNECT authority");
  ConnectAuthority out;
  std::string_view port_text;
  if (a.starts_with('[')) {
    // For "[::1]:443" close is 4, the literal is the three characters from index 1, and the port
    // text starts at index 6.
    const std::size_t close = a.find("]:", 1);
    if (close == std::string_view::npos) return std::string("invalid bracketed IPv6 CONNECT authority");
    const std::string_view literal = a.substr(1, close - 1);
    unsigned char bytes[16];
    // An IPv4 address or a name in brackets is refused as well, since the family must be V6.
    if (literal.empty() || literal.find_first_of("[]") != std::string_view::npos ||
        parse_ip(literal, bytes) != Family::V6)
      return std::string("invalid IPv6 literal in CONNECT authority");
    out.host = std::string(literal);
    port_text = a.substr(close + 2);
  } else {
    if (a.find_first_of("[]") != std::string_view::npos) return std::string("unexpected bracket in CONNECT authority");
    // Splitting at the last colon leaves any earlier one in the host, where it is refused:
    // "::1:443" gives host "::1" and fails, so IPv6 has to come in brackets.
    const std::size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::string("missing port in CONNECT authority");
    const std::string_view host = a.substr(0, colon);
    if (host.empty() || host.find(':') != std::string_view::npos)
      return std::string("invalid host in CONNECT authority");
    out.host = std::string(host);
    port_text = a.substr(colon + 1);
  }
  auto port = parse_connect_port(port_text);
  if (auto* why = std::get_if<std::string>(&port)) return std::move(*why);
  out.port = std::get<std::uint16_t>(port);
  return out;
}

bool connect_target_matches(std::string_view requested_host, std::uint16_t requested_port,
                            std::string_view expected_host, std::uint16_t expected_port) {
  if (requested_port != expected_port) return false;
  const std::string_view a = strip_brackets(text::trim(requested_host));
  const std::string_view b = strip_brackets(text::trim(expected_host));
  unsigned char ab[16], bb[16];
  const Family fa = parse_ip(a, ab), fb = parse_ip(b, bb);
  if (fa != Family::None && fb != Family::None) return fa == fb && std::memcmp(ab, bb, sizeof ab) == 0;
  // Names match without regard to ASCII case. Nothing is resolved, so a name and an address do not
  // match even if they lead to the same machine.
  if (fa == Family::None && fb == Family::None) return text::iequals_ascii(a, b);
  return false;
}

}  // namespace quarrin::ssh::wire
