// The server side of a SOCKS5 exchange up to the CONNECT request (RFC 1928).
#include <arpa/inet.h>

#include <fmt/format.h>

#include "quarrin/base/text.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "utf8.hpp"

namespace quarrin::ssh::wire {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressTypeNotSupported = 0x08;

// Builds the two-byte answer to a greeting: the version, then the chosen method. 05 00 accepts no
// authentication, 05 FF refuses all the client offered.
std::string method_answer(std::uint8_t method) { return std::string{char(kVersion), char(method)}; }

}  // namespace

std::string Socks5Handshake::reply(std::uint8_t code) {
  std::string r(10, '\0');
  r[0] = char(kVersion);
  r[1] = char(code);
  r[3] = 0x01;
  return r;
}

// Ends the exchange: with the state Failed and nothing wanted, later calls of feed do nothing.
// Returns the bytes to send, which are empty when no reply code is given, so such a failure writes
// nothing to the client.
std::string Socks5Handshake::fail(std::string message, std::optional<std::uint8_t> reply_code) {
  state_ = State::Failed;
  wanted_ = 0;
  error_ = std::move(message);
  return reply_code ? reply(*reply_code) : std::string();
}

std::string Socks5Handshake::feed(std::span<const std::uint8_t> b) {
  // A piece of any other size than wanted is ignored and leaves the step unchanged. This is also
  // what keeps the fixed indexes below in range, since each step is entered with the size it
  // reads.
  if (state_ != State::Reading || b.size() != wanted_) return {};
  switch (step_) {
    case Step::Greeting:
      if (b[0] != kVersion) return fail(fmt::format("unsupported SOCKS version: {}", b[0]));
      if (b[1] == 0) {
        // The refusal is kept in a variable because fail, called without a reply code, returns an
        // empty string. At this stage the client expects the two-byte method answer, not the
        // ten-byte reply.
        std::string answer = method_answer(kNoAcceptableMethod);
        fail("SOCKS5 client offered zero authentication methods");
        return answer;
      }
      // The count is 1 to 255 here, as zero was refused above.
      expect(Step::Methods, b[1]);
      return {};
    case Step::Methods:
      // The place of no-auth in the client's list does not matter: an offer of 2, 0 is still
      // answered with 05 00.
      for (std::uint8_t m : b) {
        if (m == kNoAuth) {
          expect(Step::Request, 4);
          return method_answer(kNoAuth);
        }
      }
      {
        std::string answer = method_answer(kNoAcceptableMethod);
        fail("SOCKS5 client does not support no-auth method");
        return answer;
      }
    case Step::Request:
      if (b[0] != kVersion) return fail("invalid SOCKS5 request version");
      if (b[1] != kConnect)
        return fail(fmt::format("unsupported SOCKS5 command: 0x{:02x}", b[1]), kCommandNotSupported);
      // The reserved byte b[2] is not checked. The address type alone decides how many bytes are
      // asked for next.
      switch (b[3]) {
        case 0x01: expect(Step::Ipv4, 4); return {};
        case 0x04: expect(Step::Ipv6, 16); return {};
        case 0x03: expect(Step::NameLength, 1); return {};
        default: return fail(fmt::format("unsupported SOCKS5 address type: 0x{:02x}", b[3]), kAddressTypeNotSupported);
      }
    case Step::Ipv4: {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, b.data(), text, sizeof text);
      host_ = text;
      expect(Step::Port, 2);
      return {};
    }
    case Step::Ipv6: {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
      host_ = text;
      expect(Step::Port, 2);
      return {};
    }
    case Step::NameLength:
      if (b[0] == 0) return fail("SOCKS5 CONNECT domain cannot be empty", kSocksHostUnreachable);
      expect(Step::Name, b[0]);
      return {};
    case Step::Name: {
      // The whole name has to be valid UTF-8. C3 28 stops at the first byte, and the exchange ends
      // without a reply.
      if (detail::utf8_check(b.data(), b.size()).valid_up_to != b.size())
        return fail("invalid UTF-8 domain in SOCKS5 CONNECT");
      std::string name(reinterpret_cast<const char*>(b.data()), b.size());
      if (text::is_blank(name)) return fail("SOCKS5 CONNECT domain cannot be blank", kSocksHostUnreachable);
      // Only the blank test looks past spaces; the host is stored exactly as the client sent it.
      host_ = std::move(name);
      expect(Step::Port, 2);
      return {};
    }
    case Step::Port:
      // The port arrives high byte first: 1F 90 becomes 0x1F00 | 0x90, which is 8080.
      port_ = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      if (port_ == 0) return fail("SOCKS5 target port cannot be 0", kSocksGeneralFailure);
      // No bytes are returned on success. The caller still owes the client a CONNECT reply, which
      // it can build with reply once it knows the outcome.
      state_ = State::Done;
      wanted_ = 0;
      return {};
  }
  return {};
}

}  // namespace quarrin::ssh::wire
