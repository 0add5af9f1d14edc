// Identifiers, codes, enumerations, UUIDs, date-times, socket addresses and the error texts.
#include <gtest/gtest.h>

#include <array>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/error.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/peer/values.hpp"

namespace quarrin::peer {
namespace {

TEST(PeerDeviceId, DerivesTheGoldenIdentifiersFromKeys) {
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(DeviceId::from_pubkey(zeros).str(), "210592933");
  EXPECT_EQ(DeviceId::from_pubkey(zeros).formatted(), "210 592 933");
  EXPECT_EQ(DeviceId::from_pubkey(counting).str(), "785628869");
  EXPECT_EQ(DeviceId::from_pubkey(counting).diagnostic(), "DeviceId(\"785628869\")");
}

TEST(PeerDeviceId, ParsesTypedIdentifiers) {
  for (const char* ok : {"123 456 789", "123-456-789", "123456789", "  123456789\n",
                         "123\xc2\xa0"
                         "456\xe3\x80\x80"
                         "789"}) {
    auto id = DeviceId::parse(ok);
    ASSERT_TRUE(id) << ok;
    EXPECT_EQ(id->str(), "123456789");
  }
  EXPECT_EQ(DeviceId::parse("012345678")->str(), "012345678");
  for (const char* bad : {"12345678", "1234567890", "12345678a", "123_456_789", "",
                          "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9"}) {
    auto id = DeviceId::parse(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().kind(), ProtocolError::Kind::InvalidDeviceId);
    EXPECT_EQ(id.error().text(), bad) << "the error carries the input as typed";
  }
  EXPECT_EQ(DeviceId::parse("12-345").error().message(), "invalid 9-digit device id: 12-345");
  // What a message carried is kept as it came and shown unchanged.
  EXPECT_EQ(DeviceId("12ab").formatted(), "12ab");
}

TEST(PeerDeviceId, NormalisesOneTimeCodes) {
  EXPECT_EQ(normalize_ephemeral_code("ab12-cd34"), "AB12CD34");
  EXPECT_EQ(normalize_ephemeral_code("AB12 CD34"), "AB12CD34");
  EXPECT_EQ(normalize_ephemeral_code("\tab12\xe2\x80\xa8"
                                     "cd34 "),
            "AB12CD34");
  for (const char* bad : {"AB12CD3", "AB12CD345", "AB12CD3\xc3\xa9", "AB12_CD3", ""}) {
    EXPECT_FALSE(normalize_ephemeral_code(bad)) << bad;
  }
}

TEST(PeerEnums, EveryValueRoundTripsItsJsonName) {
  auto check = [](auto last) {
    using E = decltype(last);
    for (int i = 0; i <= static_cast<int>(last); ++i) {
      auto v = static_cast<E>(i);
      EXPECT_EQ(from_json_name<E>(json_name(v)), v) << json_name(v);
    }
    EXPECT_FALSE(from_json_name<E>(diagnostic_name(static_cast<E>(0))));
  };
  check(SessionMode::Forward);
  check(AuthMode::TrustedPubkeyOnly);
  check(QualityPreset::Ultra120);
  check(KeyframeReason::PathMigration);
  check(ConnectionPath::Offline);
  check(OsKind::Unknown);
  check(TunnelErrorCode::SessionModeForbidden);
  check(NatType::Unknown);
  check(CandidateKind::Relay);
  check(CodecKind::TovanTile);
  check(PixelFormat::Yuv444);
  check(ForwardProto::Udp);
  check(MouseButton::Forward);
  check(KeymapMode::PhysicalRaw);
  EXPECT_EQ(json_name(ConnectionPath::ViaTovanProxy), "via_tovan_proxy");
  EXPECT_EQ(diagnostic_name(ConnectionPath::ViaTovanProxy), "ViaTovanProxy");
  EXPECT_FALSE(from_json_name<OsKind>("Windows"));
  EXPECT_FALSE(from_json_name<SessionMode>("desktop"));
}

TEST(PeerEnums, ReadsTypedSessionModesLeniently) {
  struct Case {
    const char* text;
    std::optional<SessionMode> mode;
  } cases[] = {
      {"  PTY \n", SessionMode::Terminal},
      {"Desktop", SessionMode::Control},
      {"VIEW-ONLY", SessionMode::View},
      {"view_only", SessionMode::View},
      {"files", SessionMode::File},
      {"port_forward", SessionMode::Forward},
      {"\xe3\x80\x80tunnel", SessionMode::Forward},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"controls", std::nullopt},
      {"view only", std::nullopt},
      {"port-forward", std::nullopt},
      {"t\xc3\xa9rminal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_mode_from_str_lossy(c.text), c.mode) << c.text;
}

TEST(PeerValues, UuidTakesFourFormsAndWritesOne) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10B1-426f-9247-bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), canonical);
  }
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e5504410b1-426f-9247-bb680e5fe0c8-",
                          "67e55044_10b1_426f_9247_bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                          "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    std::string why;
    EXPECT_FALSE(Uuid::parse(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  auto a = Uuid::random_v4();
  auto b = Uuid::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

TEST(PeerValues, Rfc3339ReadsOffsetsAndWritesUtcWithTheFewestExactDigits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-01-02T03:04:05+08:00", "2025-01-01T19:04:05Z"},
      {"2025-01-01T19:04:05.0015Z", "2025-01-01T19:04:05.001500Z"},
      {"2025-01-01T19:04:05.25z", "2025-01-01T19:04:05.250Z"},
      {"2025-01-01t19:04:05.000000001-00:30", "2025-01-01T19:34:05.000000001Z"},
      {"2025-01-01T19:04:05.1234567891Z", "2025-01-01T19:04:05.123456789Z"},
      {"2024-02-29T23:59:59.000Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = UtcTime::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->to_rfc3339(), c.out) << c.in;
    EXPECT_EQ(UtcTime::parse_rfc3339(c.out), t) << c.out;
  }
  EXPECT_EQ(UtcTime::parse_rfc3339("1970-01-01T00:00:00Z")->unix_seconds, 0);
  for (const char* bad :
       {"2025-01-02", "2025-01-02T03:04:05", "2025-01-02 03:04:05Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-01-01T24:00:00Z", "2025-01-01T00:00:60Z", "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00+0800",
        "2025-01-01T00:00:00Z ", "0000-01-01T00:00:00+00:01", "25-01-01T00:00:00Z"}) {
    std::string why;
    EXPECT_FALSE(UtcTime::parse_rfc3339(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(PeerValues, SocketAddressesRoundTripTheirRfc5952Texts) {
  for (const char* text :
       {"192.0.2.1:28418", "0.0.0.0:0", "255.255.255.255:65535", "[::1]:22", "[::]:0", "[2001:db8::1]:443",
        "[fe80::1%3]:8080", "[::ffff:203.0.113.7]:443", "[2001:db8:0:1:1:1:1:1]:1", "[2001:0:0:1::1]:1", "[1::]:1"}) {
    auto a = SocketAddr::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
  struct Canonical {
    const char* in;
    const char* out;
  } canonical[] = {
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[0:0:0:0:0:ffff:c000:201]:1", "[::ffff:192.0.2.1]:1"},
      {"[fe80::1%0]:1", "[fe80::1]:1"},
      {"192.0.2.1:080", "192.0.2.1:80"},
  };
  for (const auto& c : canonical) {
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
  }
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:8080")->scope_id, 3u);
  for (const char* bad : {"example.com:443", "192.0.2.1", "::1:22", "2001:db8::1:443", "[::1]", "[::1]22",
                          "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:+1", " 192.0.2.1:1", "192.0.2.1:1 ",
                          "192.0.2.01:1", "192.0.2:1", "192.0.2.1.5:1", "[::1%eth0]:1", "[1.2.3.4]:1", ""}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

TEST(PeerErrors, DisplayTheirFixedTexts) {
  struct Case {
    ProtocolError error;
    const char* text;
  } cases[] = {
      {ProtocolError::invalid_magic(0x1234), "invalid frame magic: expected 0x4252 ('BR'), got 0x1234"},
      {ProtocolError::invalid_magic(1), "invalid frame magic: expected 0x4252 ('BR'), got 0x0001"},
      {ProtocolError::unsupported_version(2), "unsupported protocol version: 2"},
      {ProtocolError::unknown_channel(6), "unknown channel id: 6"},
      {ProtocolError::payload_too_large(16777217, 16777216), "frame payload too large: 16777217 bytes (max 16777216)"},
      {ProtocolError::truncated(18, 17), "truncated frame: needed 18 bytes, got 17"},
      {ProtocolError::invalid_uri("missing host"), "invalid brisle:// URI: missing host"},
      {ProtocolError::serialization("missing field `x`"), "serialization error: missing field `x`"},
      {ProtocolError::view_only(), "view-only session forbids input or clipboard writes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quarrin::peer
