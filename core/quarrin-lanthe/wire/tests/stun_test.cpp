#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/lanthe/stun.hpp"

namespace quarrin::lanthe {
namespace {

using Bytes = std::vector<std::uint8_t>;

const StunTransactionId kTxid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 §2.2: a Binding success response with SOFTWARE, XOR-MAPPED-ADDRESS (192.0.2.1:32853),
// MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRfc5769Ipv4 = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                            0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                            0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                            0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                            0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                            0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// RFC 5769 §2.3: the same with the IPv6 address 2001:db8:1234:5678:11:2233:4455:6677.
const Bytes kRfc5769Ipv6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

Bytes header(std::uint16_t type, std::uint16_t length) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length),
               0x21,
               0x12,
               0xa4,
               0x42};
  out.insert(out.end(), kTxid.begin(), kTxid.end());
  return out;
}

Bytes response(std::initializer_list<Bytes> attributes) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes out = header(0x0101, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// MAPPED-ADDRESS 198.51.100.7:4000 and XOR-MAPPED-ADDRESS 192.0.2.1:32853 (the RFC's bytes).
const Bytes kMapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0f, 0xa0, 198, 51, 100, 7};
const Bytes kXorMapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
const Bytes kUnknown = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};

std::string parsed(const Bytes& datagram) {
  try {
    return StunProber::parse_binding_response(datagram, kTxid).to_string();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Stun);
    return e.what();
  }
}

TEST(Stun, RequestIsTheTwentyByteBindingRequest) {
  const auto req = StunProber::build_binding_request(kTxid);
  Bytes want = header(0x0001, 0);
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_EQ(classify_datagram(req), SideChannel::Stun);
}

TEST(Stun, ResponsesAndRefusals) {
  Bytes wrong_txid = kRfc5769Ipv4;
  wrong_txid[19] ^= 1;
  Bytes long_declared = response({kXorMapped});
  long_declared[3] += 4;
  Bytes error_response = response({kXorMapped});
  error_response[1] = 0x11;
  const struct {
    const char* what;
    Bytes datagram;
    std::string result;
  } cases[] = {
      {"RFC 5769 IPv4", kRfc5769Ipv4, "192.0.2.1:32853"},
      {"RFC 5769 IPv6", kRfc5769Ipv6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"mapped before xor-mapped", response({kMapped, kXorMapped}), "192.0.2.1:32853"},
      {"xor-mapped before mapped", response({kXorMapped, kMapped}), "192.0.2.1:32853"},
      {"mapped alone", response({kUnknown, kMapped}), "198.51.100.7:4000"},
      {"unknown attribute alone", response({kUnknown}), "STUN error: STUN response missing XOR-MAPPED-ADDRESS"},
      {"19 bytes", Bytes(kRfc5769Ipv4.begin(), kRfc5769Ipv4.begin() + 19), "STUN error: truncated STUN response"},
      {"binding error response", error_response, "STUN error: invalid STUN Binding Response"},
      {"another transaction", wrong_txid, "STUN error: STUN transaction ID mismatch"},
      {"declared length past the datagram", long_declared, "STUN error: STUN payload length truncated"},
      {"short IPv6 xor-mapped is skipped",
       response({{0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xa1, 0x47, 1, 2, 3, 4}, kMapped}), "198.51.100.7:4000"},
      {"an unusable mapped address forgets the one before",
       response({kMapped, {0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00}}),
       "STUN error: STUN response missing XOR-MAPPED-ADDRESS"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.datagram), c.result) << c.what;
}

TEST(SideChannels, ClassifiesByTheFirstBytes) {
  auto with = [](Bytes head, std::size_t size) {
    head.resize(size, 0xaa);
    return head;
  };
  const Bytes signal = {0x2b, 0x91, 0xc4, 0x07};
  const Bytes punch = {0x2d, 0xa8, 0x5f, 0xe3};
  Bytes stun_ok = response({kXorMapped});
  Bytes stun_top_bits = stun_ok;
  stun_top_bits[0] |= 0x40;
  Bytes stun_long = stun_ok;
  stun_long.push_back(0);
  Bytes greased_short_header = {0x01, 0x11, 0x22, 0x33, 0x21, 0x12, 0xa4, 0x42};  // fixed bit cleared
  greased_short_header.resize(40, 0x55);
  const struct {
    const char* what;
    Bytes datagram;
    SideChannel want;
  } cases[] = {
      {"4-byte signal magic", with(signal, 4), SideChannel::Quic},
      {"5-byte signal", with(signal, 5), SideChannel::Signal},
      {"12-byte punch", with(punch, 12), SideChannel::Quic},
      {"13-byte punch", with(punch, 13), SideChannel::Punch},
      {"STUN response", stun_ok, SideChannel::Stun},
      {"STUN cookie behind a set top bit", stun_top_bits, SideChannel::Quic},
      {"STUN cookie with a length that does not match", stun_long, SideChannel::Quic},
      {"QUIC packet whose bytes happen to hold the cookie", greased_short_header, SideChannel::Quic},
      {"QUIC long header", with({0xc0, 0, 0, 0, 1}, 1200), SideChannel::Quic},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_datagram(c.datagram), c.want) << c.what;
}

TEST(SideChannels, PunchProbesRoundTripAndAnyFlagByteIsTrue) {
  const Bytes padding(20, 9);
  const Bytes probe = build_punch_probe(0x0102030405060708, true, padding);
  ASSERT_EQ(probe.size(), kPunchHeaderLen + kPunchMaxPadding);
  EXPECT_EQ(probe[4], 0x08);  // little-endian value
  EXPECT_EQ(classify_datagram(probe), SideChannel::Punch);
  EXPECT_EQ(read_punch_probe(probe).value, 0x0102030405060708u);
  Bytes seven = build_punch_probe(5, false, {});
  EXPECT_FALSE(read_punch_probe(seven).flag);
  seven[12] = 7;
  EXPECT_TRUE(read_punch_probe(seven).flag);
}

TEST(SideChannels, ConnectionIdsThatWouldReadAsStunAreSpotted) {
  Bytes cid = {1, 2, 3, 0x21, 0x12, 0xa4, 0x42, 8};
  EXPECT_TRUE(cid_mimics_stun(cid));
  cid[4] = 0;
  EXPECT_FALSE(cid_mimics_stun(cid));
}

}  // namespace
}  // namespace quarrin::lanthe
