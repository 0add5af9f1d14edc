// The RD Gateway front's request checks and its header reading without over-reading.
#include <gtest/gtest.h>

#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::wire {
namespace {

// Views the text as bytes without copying it, taking the length from the view, so bytes such as
// 0xFF reach the parser unchanged.
ConnectVerdict verify(std::string_view header, std::string_view host, std::uint16_t port) {
  return parse_and_verify_gateway_connect_header({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()},
                                                 host, port);
}

TEST(ConnectFront, RequestsAgainstTheGateway) {
  using K = ConnectVerdict::Kind;
  // One header and the gateway it is checked against. A mismatch is a well-formed request for
  // another target, while Malformed covers requests refused for their form.
  struct Case {
    std::string header, host;
    std::uint16_t port;
    K kind;
    // Empty when accepted, the authority the client asked for on a mismatch, and the exact message
    // when malformed.
    std::string detail;
  } cases[] = {
      {"CONNECT gw.example:443 HTTP/1.1\r\nHost: gw.example:443\r\n\r\n", "GW.EXAMPLE", 443, K::Accepted, ""},
      {"CONNECT gw.example:444 HTTP/1.1\r\n\r\n", "gw.example", 443, K::Mismatch, "gw.example:444"},
      {"CONNECT [::1]:3391 HTTP/1.0\r\n\r\n", "[::1]", 3391, K::Accepted, ""},
      {"CONNECT [0:0:0:0:0:0:0:1]:3391 HTTP/1.0\r\n\r\n", "::1", 3391, K::Accepted, ""},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", "localhost", 443, K::Mismatch, "127.0.0.1:443"},
      {"CONNECT host:0443 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "host", 443, K::Accepted, ""},
      {"GET / HTTP/1.1\r\n\r\n", "h", 1, K::Malformed, "only HTTP CONNECT method is permitted"},
      {"connect h:1 HTTP/1.1\r\n\r\n", "h", 1, K::Malformed, "only HTTP CONNECT method is permitted"},
      {"CONNECT host:443 HTTP/2\r\n\r\n", "host", 443, K::Malformed, "unsupported HTTP version for CONNECT"},
      {"CONNECT  host:443 HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "malformed HTTP CONNECT request line tokens"},
      {"CONNECT host:443 HTTP/1.1 x\r\n\r\n", "host", 443, K::Malformed, "malformed HTTP CONNECT request line tokens"},
      {"CONNECT\thost:443 HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "invalid HTTP CONNECT request line"},
      {"\r\n\r\n", "host", 443, K::Malformed, "invalid HTTP CONNECT request line"},
      {"CONNECT host:70000 HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "out-of-range port in CONNECT authority"},
      {"CONNECT host: HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "invalid port in CONNECT authority"},
      {"CONNECT host:0 HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "port 0 is not permitted in CONNECT authority"},
      {"CONNECT u@host:443 HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "invalid characters in CONNECT authority"},
      {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", "::1", 443, K::Malformed, "invalid host in CONNECT authority"},
      {"CONNECT [::1:443 HTTP/1.1\r\n\r\n", "::1", 443, K::Malformed, "invalid bracketed IPv6 CONNECT authority"},
      {"CONNECT [zz]:443 HTTP/1.1\r\n\r\n", "::1", 443, K::Malformed, "invalid IPv6 literal in CONNECT authority"},
      {"CONNECT h]:443 HTTP/1.1\r\n\r\n", "h", 443, K::Malformed, "unexpected bracket in CONNECT authority"},
      {"CONNECT host HTTP/1.1\r\n\r\n", "host", 443, K::Malformed, "missing port in CONNECT authority"},
      {"CONNECT h:1 HTTP/1.1\r\nContent-Length: 00\r\n\r\n", "h", 1, K::Malformed,
       "non-zero Content-Length is not allowed on HTTP CONNECT"},
      {"CONNECT h:1 HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "h", 1, K::Malformed,
       "Transfer-Encoding is not allowed on HTTP CONNECT"},
      {"CONNECT h:1 HTTP/1.1\r\nHost : h\r\n\r\n", "h", 1, K::Malformed, "invalid HTTP CONNECT header field name"},
      {"CONNECT h:1 HTTP/1.1\r\nNoColon\r\n\r\n", "h", 1, K::Malformed, "HTTP CONNECT header field missing colon"},
      {"CONNECT h:1 HTTP/1.1\r\nA: b\nc\r\n\r\n", "h", 1, K::Malformed, "malformed HTTP CONNECT header field"},
      {"CONNECT h:1 HTTP/1.1\r\nA: \xff\r\n\r\n", "h", 1, K::Malformed, "HTTP CONNECT header is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Kind and detail are compared separately, so a header refused for the wrong reason fails the
    // test as well.
    ConnectVerdict v = verify(c.header, c.host, c.port);
    EXPECT_EQ(v.kind, c.kind) << c.header;
    EXPECT_EQ(v.detail, c.detail) << c.header;
  }
}

// Feeds the scanner peeks of at most 4096 bytes of `sent`, consuming what it says.
struct Scan {
  // The step that ended the scan, or the latest one if the input ran out first.
  ConnectHeaderScanner::Step last;
  std::size_t consumed = 0;
};
// Stops at a malformed peek, at the end of the header or at the end of the input. A step that asks
// for another peek has to consume at least one byte, otherwise this loop would see the same window
// again and not end.
Scan scan_all(const std::string& sent) {
  ConnectHeaderScanner scanner;
  Scan s;
  while (s.consumed < sent.size()) {
    // The window starts at the first unconsumed byte, so bytes the scanner saw but did not take
    // are offered again, as with a socket peek.
    const std::size_t n = std::min(kConnectPeekWindow, sent.size() - s.consumed);
    s.last = scanner.scan({reinterpret_cast<const std::uint8_t*>(sent.data() + s.consumed), n});
    // Returns before adding to the count, so consumed leaves out the peek that was refused.
    if (s.last.kind == ConnectHeaderScanner::Step::Kind::Malformed) return s;
    s.consumed += s.last.consume;
    if (s.last.kind == ConnectHeaderScanner::Step::Kind::ConsumeHeader) return s;
  }
  return s;
}

// Tests both sides of the size limit, then a control byte, then a terminator that arrives in two
// parts.
TEST(ConnectFront, HeaderLimitsAndTheBytesAfterIt) {
  using K = ConnectHeaderScanner::Step::Kind;
  // This is 32 bytes long, so the exact header gets 8192 - 32 - 4 = 8156 bytes of padding, the 4
  // being the final CR LF CR LF.
  const std::string start = "CONNECT gw:443 HTTP/1.1\r\nX-Pad: ";
  const std::string exact = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 8192u);
  // The input is 8195 bytes, of which the scanner may take 8192.
  Scan fits = scan_all(exact + "\x16\x03\x01");  // TLS bytes right behind the header
  EXPECT_EQ(fits.last.kind, K::ConsumeHeader);
  EXPECT_EQ(fits.consumed, 8192u);  // the TLS bytes stay for the gateway

  // One more padding byte puts the last byte of the terminator at position 8193, just past the
  // limit.
  const std::string over = start + std::string(8193 - start.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(scan_all(over).last.reason, "HTTP CONNECT header exceeded 8 KiB limit");
  // With 8192 bytes and no terminator no valid header can follow, so the scanner has to refuse at
  // once and not wait for more input.
  Scan endless = scan_all(std::string(8192, 'a'));
  EXPECT_EQ(endless.last.kind, K::Malformed);
  EXPECT_EQ(endless.last.reason, "HTTP CONNECT header exceeded 8 KiB limit");
  // The length 9 is given because a string built from the bare literal would end before the zero
  // byte that this case is about.
  EXPECT_EQ(scan_all(std::string("CONNECT \0", 9)).last.reason, "non-HTTP control bytes in CONNECT request");

  // A terminator split across two peeks is found.
  ConnectHeaderScanner split;
  // The first part is 23 bytes and ends in the middle of the terminator; the second begins with
  // the one byte that completes it.
  const std::string a = "CONNECT g:1 HTTP/1.1\r\n\r", b = "\nrest";
  EXPECT_EQ(split.scan({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}).kind, K::ConsumeAndPeekAgain);
  auto step = split.scan({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  EXPECT_EQ(step.kind, K::ConsumeHeader);
  // Only the newline is taken from the second peek, which leaves "rest" unread for whoever reads
  // the stream next.
  EXPECT_EQ(step.consume, 1u);
  // The scanner joins what it consumed over both peeks: 23 + 1 = 24 bytes.
  EXPECT_EQ(split.header().size(), a.size() + 1);
}

}  // namespace
}  // namespace quarrin::ssh::wire
