// Frames of the daemon socket as the application encodes and reassembles them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarrin/app/link/frame_codec.hpp"

namespace quarrin::app {
namespace {

using Buf = std::vector<std::uint8_t>;

// Builds the 12 header bytes by hand, most significant byte first, so the codec is checked against
// an independent layout. Session id 0x01020304 comes out as 01 02 03 04. Nothing is validated
// here, which lets the tests pass a wrong magic, an unknown type or an oversized length.
Buf header(std::uint8_t m0, std::uint8_t m1, std::uint8_t type, std::uint32_t sid, std::uint32_t len) {
  return {m0,
          m1,
          type,
          0,
          static_cast<std::uint8_t>(sid >> 24),
          static_cast<std::uint8_t>(sid >> 16),
          static_cast<std::uint8_t>(sid >> 8),
          static_cast<std::uint8_t>(sid),
          static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

// The length field and the number of fill bytes come from the same argument, so these frames are
// complete: payload_len 3 gives 12 + 3 = 15 bytes.
Buf frame_bytes(FrameType type, std::uint32_t sid, std::size_t payload_len, std::uint8_t fill = 'x') {
  Buf b = header('Q', 'N', static_cast<std::uint8_t>(type), sid, static_cast<std::uint32_t>(payload_len));
  b.insert(b.end(), payload_len, fill);
  return b;
}

// Runs f and hands back a copy of the FrameError it throws, so that a test can compare its kind,
// values and text. An exception of another type is not caught here and fails the test through
// gtest.
template <class F>
FrameError error_of(F&& f) {
  try {
    f();
  } catch (const FrameError& e) {
    return e;
  }
  // Non-fatal, because the ASSERT macros need a function that returns void. The value returned
  // below only satisfies the signature; the test has already failed.
  ADD_FAILURE() << "no FrameError";
  return FrameError::truncated_header(0);
}

TEST(FrameCodec, EncodesHeaderAndPayloadBigEndian) {
  auto f = TovanFrame::pty_output(0x01020304, Bytes::copy_from(std::string_view("hi")));
  Buf expected = header('Q', 'N', 0x11, 0x01020304, 2);
  expected.push_back('h');
  expected.push_back('i');
  EXPECT_EQ(f.encode(), expected);
  EXPECT_EQ(TovanFrame::decode(expected), f);

  auto resize = TovanFrame::pty_resize(7, 80, 24);
  // Each dimension takes two bytes, high byte first: 80 is 0x0050 and 24 is 0x0018.
  EXPECT_EQ(resize.payload, Bytes::copy_from(std::span<const std::uint8_t>(Buf{0x00, 0x50, 0x00, 0x18})));
  EXPECT_EQ(PtyResizePayload::decode(resize.payload.span()), (PtyResizePayload{80, 24}));
  EXPECT_EQ(TovanFrame::rpc_req(Bytes()).session_id, 0u);
  EXPECT_EQ(TovanFrame::rpc_resp(Bytes()).frame_type, FrameType::RpcResp);
  EXPECT_EQ(kAllFrameTypes.size(), 6u);
}

TEST(FrameCodec, ErrorsCarryTheirValuesAndTheDaemonsTexts) {
  struct Case {
    Buf bytes;
    FrameError expected;
    std::string text;
  };
  // The lengths sit one past the limit of 4194304. The five 'Q' bytes also have a wrong second
  // magic byte, yet the expected error is the truncated header, so the size is checked before the
  // magic.
  const Case cases[] = {
      {header(0x51, 0x4F, 0x01, 0, 0), FrameError::invalid_magic(0x51, 0x4F),
       "invalid frame magic: expected 0x51 0x4E, got 0x51 0x4f"},
      {header('Q', 'N', 0x04, 0, 0), FrameError::unknown_frame_type(0x04), "unknown frame type: 0x04"},
      {header('Q', 'N', 0x13, 0, 0), FrameError::unknown_frame_type(0x13), "unknown frame type: 0x13"},
      {header('Q', 'N', 0x01, 0, 4194305), FrameError::payload_too_large(4194305),
       "frame payload too large: 4194305 bytes (max 4194304)"},
      {Buf(5, 'Q'), FrameError::truncated_header(5), "truncated frame header: expected 12 bytes, got 5"},
  };
  for (const auto& c : cases) {
    FrameError e = error_of([&] { FrameHeader::decode(c.bytes); });
    EXPECT_EQ(e, c.expected) << c.text;
    // c.text is a std::string, so this compares characters. Two C strings would compare as
    // pointers, hence EXPECT_STREQ for the literals further down.
    EXPECT_EQ(e.what(), c.text);
  }
  // Magic is checked before the type, the type before the length.
  EXPECT_EQ(error_of([] { FrameHeader::decode(header('X', 'N', 0x99, 0, 0xffffffff)); }).kind(),
            FrameError::Kind::InvalidMagic);
  EXPECT_EQ(error_of([] { FrameHeader::decode(header('Q', 'N', 0x99, 0, 0xffffffff)); }).kind(),
            FrameError::Kind::UnknownFrameType);

  // The header promises 10 payload bytes and 4 follow. The error counts payload only, so it
  // reports 4 and not the 16 bytes passed in.
  Buf short_payload = header('Q', 'N', 0x01, 0, 10);
  short_payload.insert(short_payload.end(), 4, 'a');
  FrameError truncated = error_of([&] { TovanFrame::decode(short_payload); });
  EXPECT_EQ(truncated, FrameError::truncated_payload(10, 4));
  EXPECT_STREQ(truncated.what(), "truncated frame payload: expected 10 bytes, got 4");

  for (std::size_t n : {3u, 5u}) {
    EXPECT_EQ(error_of([&] { PtyResizePayload::decode(Buf(n, 0)); }), FrameError::invalid_resize_payload(n));
  }
  EXPECT_STREQ(FrameError::invalid_resize_payload(3).what(), "invalid PTY resize payload length: expected 4, got 3");

  // The limit holds for outgoing frames too: 5 * 1024 * 1024 is 5242880 bytes.
  TovanFrame big{FrameType::RpcReq, 0, 0, Bytes::copy_from(std::string(5 * 1024 * 1024, 'z'))};
  EXPECT_EQ(error_of([&] { big.encode(); }), FrameError::payload_too_large(5242880));
  // A header encoded alone is refused by its length field, with no payload behind it.
  EXPECT_EQ(error_of([] {
              FrameHeader{FrameType::RpcReq, 0, 0, 4194305}.encode();
            }),
            FrameError::payload_too_large(4194305));
}

TEST(FrameDecoder, ByteAtATimeAndSeveralPerAppend) {
  FrameDecoder d;
  const Buf one = frame_bytes(FrameType::PtyOutput, 9, 3);
  // Stops one byte short of the end: 14 of the 15 bytes go in and none of those appends may yield
  // a frame.
  for (std::size_t i = 0; i + 1 < one.size(); ++i) {
    EXPECT_TRUE(d.append(std::span(&one[i], 1)).empty()) << i;
  }
  auto frames = d.append(std::span(&one.back(), 1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].session_id, 9u);
  EXPECT_EQ(frames[0].payload.view(), "xxx");
  EXPECT_EQ(d.buffered_byte_count(), 0u);

  Buf many = frame_bytes(FrameType::RpcEvent, 1, 0);
  Buf second = frame_bytes(FrameType::RpcResp, 0, 2, 'b');
  Buf third = frame_bytes(FrameType::PtyResize, 2, 4, 'c');
  many.insert(many.end(), second.begin(), second.end());
  many.insert(many.end(), third.begin(), third.end());
  many.push_back('Q');  // the start of a fourth
  // The buffer holds 12 + 14 + 16 + 1 = 43 bytes. Three frames consume 42, and the lone 'Q' stays
  // buffered for a later append.
  frames = d.append(many);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_EQ(frames[1].payload.view(), "bb");
  EXPECT_EQ(frames[2].frame_type, FrameType::PtyResize);
  EXPECT_EQ(d.buffered_byte_count(), 1u);
}

TEST(FrameDecoder, LengthLimitIsCheckedBeforeThePayloadArrives) {
  FrameDecoder ok;
  auto frames = ok.append(frame_bytes(FrameType::PtyOutput, 1, 4194304));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 4194304u);

  FrameDecoder d;
  // Only the 12 header bytes are supplied, so the error must come from the declared length without
  // waiting for payload.
  EXPECT_EQ(error_of([&] { (void)d.append(header('Q', 'N', 0x11, 1, 4194305)); }),
            FrameError::payload_too_large(4194305));
}

TEST(FrameDecoder, HeaderFaultStopsTheDecoderUntilResetAndLosesFramesOfThatAppend) {
  FrameDecoder d;
  EXPECT_TRUE(d.append(Buf{0x51, 0x4F, 0, 0, 0}).empty());  // not 12 bytes yet: no fault
  // 5 + 7 = 12 bytes complete the header, and only now is the magic judged.
  Buf rest(7, 0);
  EXPECT_EQ(error_of([&] { (void)d.append(rest); }), FrameError::invalid_magic(0x51, 0x4F));
  // The frame is well formed, but the decoder repeats the earlier error: after a bad header it has
  // no reliable frame boundary to resume from.
  EXPECT_EQ(error_of([&] { (void)d.append(frame_bytes(FrameType::RpcReq, 0, 1)); }).kind(),
            FrameError::Kind::InvalidMagic);
  EXPECT_EQ(error_of([&] { (void)d.next_frame(); }).kind(), FrameError::Kind::InvalidMagic);
  d.reset();
  EXPECT_EQ(d.append(frame_bytes(FrameType::RpcReq, 0, 1)).size(), 1u);

  // A good frame followed by a bad header in one append: the call throws and returns nothing.
  Buf mixed = frame_bytes(FrameType::RpcReq, 0, 1);
  Buf bad = header('Q', 'N', 0x04, 0, 0);
  mixed.insert(mixed.end(), bad.begin(), bad.end());
  FrameDecoder e;
  EXPECT_EQ(error_of([&] { (void)e.append(mixed); }), FrameError::unknown_frame_type(0x04));
}

TEST(FrameDecoder, CompactsOnlyWhenEnoughIsDead) {
  // 70,000 consumed of 100,000: compacted to the 30,000 live bytes.
  {
    FrameDecoder d;
    Buf bytes = frame_bytes(FrameType::PtyOutput, 1, 70000 - 12);
    // The declared length is within the limit but never arrives in full, so these bytes stay live
    // behind the consumed frame.
    Buf partial = header('Q', 'N', 0x11, 1, 1000000);  // a frame that is still arriving
    bytes.insert(bytes.end(), partial.begin(), partial.end());
    // Pads to an exact total: 70,000 consumed, then a 12-byte header and 29,988 payload bytes.
    bytes.resize(100000, 'y');
    EXPECT_EQ(d.append(bytes).size(), 1u);
    EXPECT_EQ(d.read_offset(), 0u);
    EXPECT_EQ(d.buffer_length(), 30000u);
    // The high-water mark follows the compaction down to the live size instead of keeping the
    // 100,000 peak.
    EXPECT_EQ(d.high_water_bytes(), 30000u);
  }
  // 70,000 consumed of 150,000: less than half is dead, nothing moves.
  {
    FrameDecoder d;
    Buf bytes = frame_bytes(FrameType::PtyOutput, 1, 70000 - 12);
    Buf partial = header('Q', 'N', 0x11, 1, 1000000);
    bytes.insert(bytes.end(), partial.begin(), partial.end());
    bytes.resize(150000, 'y');
    EXPECT_EQ(d.append(bytes).size(), 1u);
    // Half of 150,000 is 75,000, more than the 70,000 dead bytes, so the consumed frame stays in
    // front of the read offset.
    EXPECT_EQ(d.read_offset(), 70000u);
    EXPECT_EQ(d.buffer_length(), 150000u);
  }
}

TEST(FrameDecoder, ReleasesStorageOnlyAfterALargeBurst) {
  FrameDecoder d;
  EXPECT_EQ(d.append(frame_bytes(FrameType::PtyOutput, 1, 200000)).size(), 1u);
  EXPECT_EQ(d.capacity_reclaim_count(), 0u);
  EXPECT_GE(d.buffer_capacity(), 200000u);  // kept for reuse

  // With its header this burst is 300,012 bytes, against 200,012 above. The frame is fully
  // drained, so the storage can be released and the high-water mark starts again from zero.
  EXPECT_EQ(d.append(frame_bytes(FrameType::PtyOutput, 1, 300000)).size(), 1u);
  EXPECT_EQ(d.capacity_reclaim_count(), 1u);
  EXPECT_EQ(d.buffer_capacity(), 0u);
  EXPECT_EQ(d.high_water_bytes(), 0u);

  d.reset();
  EXPECT_EQ(d.capacity_reclaim_count(), 1u);  // a diagnostic counter: never reset
}

}  // namespace
}  // namespace quarrin::app
