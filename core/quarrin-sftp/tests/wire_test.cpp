// The packet codec: requests as a server reads them, and a server's bytes cut and decoded with
// every bound checked before anything is allocated.
#include <gtest/gtest.h>

#include <string>

#include "quarrin/sftp/wire.hpp"

using namespace quarrin::sftp;

namespace {

// Big-endian, as the protocol sends integers: each cast keeps only the low eight bits, so 0x1A
// becomes 00 00 00 1a. The braces build the string from four chars, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string str(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// The length counts the type byte and the body but not itself: packet(1, be32(3)) is 00 00 00 05,
// 01, 00 00 00 03.
std::string packet(std::uint8_t type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size() + 1)) + std::string(1, static_cast<char>(type)) + body;
}

TEST(SftpWire, RequestsAreLaidOutAsTheProtocolSays) {
  EXPECT_EQ(encode_init(), packet(1, be32(3)));
  EXPECT_EQ(encode_read(7, "h1", 0x0102030405060708ull, 4096),
            packet(5, be32(7) + str("h1") + "\x01\x02\x03\x04\x05\x06\x07\x08" + be32(4096)));
  // Only the attributes given are flagged: permissions alone for a mode change.
  Attrs mode;
  mode.permissions = 0644;
  EXPECT_EQ(encode_path_attrs(PacketType::Setstat, 9, "/x", mode),
            packet(9, be32(9) + str("/x") + be32(4) + be32(0644)));
  // 0x1A is write 0x02, create 0x08 and truncate 0x10 together. Empty attributes still take four
  // bytes, a flag word of zero.
  EXPECT_EQ(encode_open(1, "f", open_flags::kWrite | open_flags::kCreat | open_flags::kTrunc, Attrs{}),
            packet(3, be32(1) + str("f") + be32(0x1A) + be32(0)));
  EXPECT_EQ(encode_posix_rename(2, "a", "b"),
            packet(200, be32(2) + str("posix-rename@openssh.com") + str("a") + str("b")));
  // A WRITE of the largest data for a 4-byte handle fills exactly 32768 bytes.
  const std::string data(kWritePacketLen - kWriteOverhead - 4, 'x');
  // The size includes the length prefix. Length 4, type 1, id 4, handle length 4, offset 8 and
  // data length 4 make 25 bytes; with the handle's 4, that leaves 32739 for data.
  EXPECT_EQ(encode_write(1, "hhhh", 0, data).size(), kWritePacketLen);
}

TEST(SftpWire, PacketsComeOutWhateverTheChunking) {
  const std::string stream = packet(102, be32(1) + str("h")) + packet(103, be32(2) + str("payload")) +
                             packet(101, be32(3) + be32(1) + str("eof") + str(""));
  FrameSplitter frames;
  std::vector<RawPacket> got;
  for (char c : stream) {
    // The view covers the loop variable, overwritten on the next pass, so the splitter has to keep
    // its own copy of the byte.
    frames.push(std::string_view(&c, 1));
    while (auto p = frames.next()) got.push_back(std::move(*p));
  }
  // Fatal on a mismatch, because the lines below index all three packets.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 102);
  EXPECT_EQ(reply_id(got[0].body), 1u);
  // A reply's body starts with the four-byte request id, which the decoders do not expect. The
  // string_view lets substr skip it without copying.
  EXPECT_EQ(decode_handle(std::string_view(got[0].body).substr(4)), "h");
  EXPECT_EQ(decode_data(std::string_view(got[1].body).substr(4)), "payload");
  const StatusReply s = decode_status(std::string_view(got[2].body).substr(4));
  EXPECT_EQ(s.code, 1u);
  EXPECT_EQ(s.message, "eof");
  EXPECT_EQ(frames.buffered(), 0u);
}

TEST(SftpWire, LengthsBeyondTheCapFailBeforeAnythingIsHeld) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases{
      {be32(0), "Bad message: empty packet"},
      {be32(kMaxIncomingPacket + 1) + "\x67", "Bad message: packet length 262145 exceeds 262144"},
      // Shell output where a packet should be: "Welc" read as a length.
      {"Welcome to host\n", "Bad message: packet length 1466264675 exceeds 262144"},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, so no bytes of the previous one are read as a length.
    FrameSplitter frames;
    frames.push(c.bytes);
    try {
      (void)frames.next();
      ADD_FAILURE() << c.error;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A packet at the cap is fine, and waits until it is whole.
  FrameSplitter frames;
  // Five bytes of 262148 have arrived, so next() gives nothing instead of throwing.
  frames.push(be32(kMaxIncomingPacket) + "\x67");
  EXPECT_FALSE(frames.next());
}

TEST(SftpWire, RepliesDecodeAndMalformedOnesFail) {
  // Fields follow in fixed order: flags, 64-bit size, permissions, access and modification times,
  // then the extended count and its pairs. Zeros come from a counted string because a literal
  // would end at the first one.
  const std::string attrs =
      be32(attr_flags::kSize | attr_flags::kPermissions | attr_flags::kAcModTime | attr_flags::kExtended) +
      std::string(7, '\0') + "\x2a" + be32(0100644) + be32(1) + be32(1700000000) + be32(1) + str("k") + str("v");
  // The second entry decodes correctly only if the first one's extended pair was consumed exactly.
  const auto names = decode_name(be32(2) + str("a") + str("-rw a") + attrs + str("d") + str("drwx d") + be32(0));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].filename, "a");
  EXPECT_EQ(names[0].attrs.size, 42u);
  EXPECT_EQ(names[0].attrs.permissions, 0100644u);
  EXPECT_EQ(names[0].attrs.mtime, 1700000000u);
  EXPECT_EQ(names[1].attrs, Attrs{});

  // A version reply has no request id and no extension count; pairs run to the end of the body.
  const VersionReply v =
      decode_version(be32(3) + str("posix-rename@openssh.com") + str("1") + str("limits@openssh.com") + str("1"));
  EXPECT_EQ(v.version, 3u);
  ASSERT_EQ(v.extensions.size(), 2u);
  EXPECT_EQ(v.extensions[1], (Extension{"limits@openssh.com", "1"}));

  const std::string q(8, '\0');
  EXPECT_EQ(decode_limits(std::string(7, '\0') + "\x05" + q + q + std::string(7, '\0') + "\x07"),
            (ServerLimits{5, 0, 0, 7}));

  // Each body promises more than it holds, such as a string of 100 bytes with two left.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"absurd name count", be32(0xFFFFFFFF) + str("x")},
      {"string past the end", be32(1) + be32(100) + "ab"},
      {"extended attribute count", be32(1) + str("a") + str("b") + be32(attr_flags::kExtended) + be32(0x7FFFFFFF)},
      {"truncated attributes", be32(1) + str("a") + str("b") + be32(attr_flags::kSize) + "\x01"},
  };
  for (const auto& [what, body] : bad) EXPECT_THROW(decode_name(body), DecodeError) << what;
  EXPECT_THROW(decode_handle(str(std::string(257, 'h'))), DecodeError);
  EXPECT_THROW(decode_limits(q), DecodeError);
  EXPECT_THROW(reply_id("\x01\x02"), DecodeError);
}

TEST(SftpWire, StatusNames) {
  EXPECT_EQ(status_name(2), "No such file");
  EXPECT_EQ(status_name(3), "Permission denied");
  EXPECT_EQ(status_name(8), "Operation unsupported");
  EXPECT_EQ(status_name(42), "Unknown status 42");
}

}  // namespace
