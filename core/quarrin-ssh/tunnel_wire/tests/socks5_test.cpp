// The SOCKS5 server exchange: what is written back, when it stops, and what it asks for.
#include <gtest/gtest.h>

#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::wire {
namespace {

// The outcome of one run. All answers are joined in written, so a refused request shows the
// two-byte method answer followed directly by the ten-byte reply.
struct Exchange {
  std::string written;
  Socks5Handshake hs;
  std::size_t left = 0;  // input bytes not asked for
};

// Feeds `input` the way the engine reads: exactly what is wanted, while it wants something.
Exchange run(const std::string& input) {
  Exchange r;
  std::size_t at = 0;
  // Also stops when the input is shorter than the next piece, which leaves the exchange in
  // Reading, as for a client that has not sent the rest yet.
  while (r.hs.reading() && at + r.hs.wanted() <= input.size()) {
    const std::size_t n = r.hs.wanted();
    r.written += r.hs.feed({reinterpret_cast<const std::uint8_t*>(input.data() + at), n});
    at += n;
  }
  r.left = input.size() - at;
  return r;
}

// Takes integers so that zero bytes and values above 0x7F can be listed; a string literal would
// need explicit lengths for them.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// Each row feeds one client input and checks the bytes written, the final state and the error. The
// row 5, 2, 2, 0 ends after the method choice, so it is still Reading and has no error.
TEST(Socks5, Negotiation) {
  struct Case {
    std::string input, written, error;
    Socks5Handshake::State state;
  } cases[] = {
      {bytes({5, 0}), bytes({5, 0xFF}), "SOCKS5 client offered zero authentication methods",
       Socks5Handshake::State::Failed},
      {bytes({5, 1, 2}), bytes({5, 0xFF}), "SOCKS5 client does not support no-auth method",
       Socks5Handshake::State::Failed},
      {bytes({4, 1, 0}), "", "unsupported SOCKS version: 4", Socks5Handshake::State::Failed},
      {bytes({5, 2, 2, 0}), bytes({5, 0}), "", Socks5Handshake::State::Reading},
      {bytes({5, 1, 0, 5, 2, 0, 1}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "unsupported SOCKS5 command: 0x02",
       Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 4, 1, 0, 1}), bytes({5, 0}), "invalid SOCKS5 request version", Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 5, 1, 0, 9}), bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}),
       "unsupported SOCKS5 address type: 0x09", Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 5, 1, 0, 3, 0}), bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
       "SOCKS5 CONNECT domain cannot be empty", Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 5, 1, 0, 3, 3, ' ', ' ', ' '}), bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
       "SOCKS5 CONNECT domain cannot be blank", Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xC3, 0x28}), bytes({5, 0}), "invalid UTF-8 domain in SOCKS5 CONNECT",
       Socks5Handshake::State::Failed},
      {bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
       "SOCKS5 target port cannot be 0", Socks5Handshake::State::Failed},
  };
  for (const auto& c : cases) {
    Exchange r = run(c.input);
    EXPECT_EQ(r.written, c.written) << c.error;
    EXPECT_EQ(r.hs.state(), c.state) << c.error;
    EXPECT_EQ(r.hs.error(), c.error);
  }
}

TEST(Socks5, TargetsOfEachAddressTypeAndNothingReadBeyond) {
  // The request takes 2 + 1 + 4 + 4 + 2 = 13 bytes, and 1F 90 is port 8080. The 11 bytes of text
  // behind it must not be asked for.
  Exchange v4 = run(bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 5, 0x1F, 0x90}) + "early bytes");
  EXPECT_EQ(v4.hs.state(), Socks5Handshake::State::Done);
  EXPECT_EQ(v4.hs.host(), "10.0.0.5");
  EXPECT_EQ(v4.hs.port(), 8080);
  EXPECT_EQ(v4.left, 11u);  // the client's early data stays for the relay

  // Fifteen zero bytes and a 1 form the 16-byte address, which is printed in its short form; 0, 80
  // is the port.
  std::string v6_req = bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80});
  Exchange v6 = run(v6_req);
  EXPECT_EQ(v6.hs.host(), "::1");
  EXPECT_EQ(v6.hs.port(), 80);

  // The length byte 5 counts the leading space too.
  Exchange name = run(bytes({5, 1, 0, 5, 1, 0, 3, 5}) + " Ex.a" + bytes({0, 80}));
  EXPECT_EQ(name.hs.host(), " Ex.a");  // as received: not trimmed, not folded
  EXPECT_EQ(Socks5Handshake::reply(kSocksSucceeded), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quarrin::ssh::wire
