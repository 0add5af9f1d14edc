#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "quarrin/protocol/frame.hpp"

using namespace quarrin::protocol;

namespace {

std::vector<std::uint8_t> header(std::uint8_t m0, std::uint8_t m1, std::uint8_t type, std::uint32_t len,
                                 std::uint8_t flags = 0, std::uint32_t sid = 0) {
  return {m0,
          m1,
          type,
          flags,
          static_cast<std::uint8_t>(sid >> 24),
          static_cast<std::uint8_t>(sid >> 16),
          static_cast<std::uint8_t>(sid >> 8),
          static_cast<std::uint8_t>(sid),
          static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

std::string decode_error(const std::vector<std::uint8_t>& h) {
  std::uint8_t raw[FRAME_HEADER_LEN];
  std::copy(h.begin(), h.end(), raw);
  try {
    FrameHeader::decode(raw);
  } catch (const FrameError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FrameHeader, EncodesBigEndian) {
  FrameHeader h{FrameType::PtyOutput, 0, 0x01020304, 0x00000A0B};
  auto b = h.encode();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), header('Q', 'N', 0x11, 0x0A0B, 0, 0x01020304));
}

TEST(FrameHeader, RefusalsInOrderWithTheirTexts) {
  struct Case {
    std::vector<std::uint8_t> h;
    const char* err;
  } cases[] = {
      {header('Q', 'X', 0x01, 0), "invalid frame magic: expected 0x51 0x4E, got 0x51 0x58"},
      {header(0x00, 0xff, 0x7f, 0xffffffff), "invalid frame magic: expected 0x51 0x4E, got 0x00 0xff"},
      {header('Q', 'N', 0x00, 0), "unknown frame type: 0x00"},
      {header('Q', 'N', 0x04, 0), "unknown frame type: 0x04"},
      {header('Q', 'N', 0x13, 0), "unknown frame type: 0x13"},
      {header('Q', 'N', 0xAB, MAX_FRAME_PAYLOAD + 1), "unknown frame type: 0xab"},
      {header('Q', 'N', 0x01, MAX_FRAME_PAYLOAD + 1), "frame payload too large: 4194305 bytes (max 4194304)"},
      {header('Q', 'N', 0x01, MAX_FRAME_PAYLOAD), "(no error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.h), c.err);
}

TEST(FrameHeader, EveryTypeAndFlagsPassThrough) {
  for (std::uint8_t t : {0x01, 0x02, 0x03, 0x10, 0x11, 0x12}) {
    std::uint8_t raw[FRAME_HEADER_LEN];
    auto h = header('Q', 'N', t, 0, 0xA5, 7);
    std::copy(h.begin(), h.end(), raw);
    auto d = FrameHeader::decode(raw);
    EXPECT_EQ(static_cast<std::uint8_t>(d.frame_type), t);
    EXPECT_EQ(d.flags, 0xA5);
    EXPECT_EQ(d.session_id, 7u);
  }
  EXPECT_EQ(to_string(FrameType::PtyResize), "PtyResize");
}

TEST(PtyResize, DecodesFourBytesOnly) {
  std::vector<std::uint8_t> ok{0x00, 0x50, 0x00, 0x18};
  EXPECT_EQ(decode_pty_resize(ok), std::make_pair(std::uint16_t{80}, std::uint16_t{24}));
  auto enc = encode_pty_resize(132, 43);
  EXPECT_EQ(decode_pty_resize(enc), std::make_pair(std::uint16_t{132}, std::uint16_t{43}));
  for (std::size_t n : {0u, 3u, 5u}) {
    std::vector<std::uint8_t> bad(n, 1);
    try {
      decode_pty_resize(bad);
      FAIL();
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::InvalidPtyResize);
      EXPECT_EQ(std::string(e.what()), "invalid PTY resize payload length: expected 4, got " + std::to_string(n));
    }
  }
}

TEST(FrameParser, ReassemblesArbitrarySplits) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 50; ++i) {
    auto payload = std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i % 26));
    auto h =
        FrameHeader{FrameType::PtyOutput, 0, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(payload.size())}
            .encode();
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  for (std::size_t piece : {1u, 7u, 12u, 1000u}) {
    FrameParser p;
    int got = 0;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      p.feed(std::span(stream).subspan(off, std::min(piece, stream.size() - off)));
      while (auto f = p.next()) {
        EXPECT_EQ(f->session_id, static_cast<std::uint32_t>(got));
        EXPECT_EQ(f->payload.size(), static_cast<std::size_t>(got * 37));
        ++got;
      }
    }
    EXPECT_EQ(got, 50) << "piece " << piece;
    EXPECT_EQ(p.buffered(), 0u);
  }
}

// Frames produced by an independent encoder (Python's struct module) decode as expected.
TEST(FrameParser, ReadsFramesFromAnIndependentEncoder) {
  const char* script =
      "python3 -c \"import struct,sys\n"
      "out=b''\n"
      "for t,sid,p in [(1,0,b'{}'),(0x10,7,b'ls\\\\n'),(0x12,7,struct.pack('>HH',80,24)),(0x11,9,b''),(3,4,b'x'*70000)]:\n"
      "  out+=struct.pack('>2sBBII',b'QN',t,0,sid,len(p))+p\n"
      "sys.stdout.buffer.write(out)\"";
  FILE* f = popen(script, "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) bytes.insert(bytes.end(), buf, buf + n);
  ASSERT_EQ(pclose(f), 0);
  FrameParser p;
  p.feed(bytes);
  std::vector<Frame> frames;
  while (auto fr = p.next()) frames.push_back(*fr);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].frame_type, FrameType::RpcReq);
  EXPECT_EQ(frames[0].payload.view(), "{}");
  EXPECT_EQ(frames[1].frame_type, FrameType::PtyInput);
  EXPECT_EQ(frames[1].session_id, 7u);
  EXPECT_EQ(frames[1].payload.view(), "ls\n");
  EXPECT_EQ(decode_pty_resize(frames[2].payload.span()), std::make_pair(std::uint16_t{80}, std::uint16_t{24}));
  EXPECT_TRUE(frames[3].payload.empty());
  EXPECT_EQ(frames[4].frame_type, FrameType::RpcEvent);
  EXPECT_EQ(frames[4].payload.size(), 70000u);
}

TEST(Bytes, CopiesShareTheBuffer) {
  auto b = Bytes::from_string(std::string(1000, 'z'));
  auto c = b;
  EXPECT_EQ(c.data(), b.data());
  EXPECT_EQ(b.use_count(), 2);
  auto s = b.slice(10, 5);
  EXPECT_EQ(s.view(), "zzzzz");
  EXPECT_EQ(s.data(), b.data() + 10);
  EXPECT_THROW(b.slice(999, 2), std::out_of_range);
}

}  // namespace
