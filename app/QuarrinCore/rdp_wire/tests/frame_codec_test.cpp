/*
 * Checks the RDP frame codec byte by byte: the 12-byte header, whole frames, the fixed-size
 * payloads and the streaming decoder. The helpers header and frame write the wire form by hand, so
 * encode and decode are measured against independent bytes and not just against each other.
 * error_of turns an expected throw into a value, which lets a test compare a refusal's kind and
 * numbers. The decoder tests then feed frames in pieces or in one run and watch the buffer
 * counters, because what stays buffered after a call is part of the contract.
 */
#include "quarrin/app/rdp/frame_codec.hpp"

#include <gtest/gtest.h>

namespace quarrin::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = RdpFrameError::Kind;

// Lays out the two magic bytes, type and flags, then seq and length as big-endian 32-bit values: a
// length of 1048577 (0x00100001) ends as 00 10 00 01. The length is whatever the caller states,
// with no payload behind it, which is how tests get oversized and incomplete frames.
Bytes header(std::uint8_t type, std::uint32_t length, std::uint8_t flags = 0, std::uint32_t seq = 7) {
  return {0x51,
          0x44,
          type,
          flags,
          static_cast<std::uint8_t>(seq >> 24),
          static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Bytes frame(std::uint8_t type, const Bytes& payload, std::uint32_t seq = 7) {
  // The stated length is the payload's real size, so 3 payload bytes give a 15-byte frame.
  Bytes out = header(type, static_cast<std::uint32_t>(payload.size()), 0, seq);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Just RdpFrameError is caught; another exception type passes through and fails the test. If
// nothing is thrown, the failure is recorded and the returned error carries 9999, a count no case
// expects, so the caller's comparison fails too.
template <class F>
RdpFrameError error_of(F&& f) {
  try {
    f();
  } catch (const RdpFrameError& e) {
    return e;
  }
  ADD_FAILURE() << "no RdpFrameError";
  return RdpFrameError::truncated_header(9999);
}

TEST(RdpFrameHeader, DecodeChecksInOrder) {
  struct Case {
    Bytes bytes;
    Kind kind;
    std::uint64_t first, second;
    std::string text;
  };
  Bytes bad_magic = header(0x81, 0);
  bad_magic[1] = 0x58;
  // Eleven bytes of 0x51 also have a wrong second magic byte, yet the answer is a truncated
  // header: size is checked before magic. For a magic error, first and second are the two bytes
  // found; in the other rows first is the size, type or length, and second stays 0.
  const std::vector<Case> cases = {
      {{}, Kind::TruncatedHeader, 0, 0, "truncated RDP frame header: expected 12 bytes, got 0"},
      {Bytes(11, 0x51), Kind::TruncatedHeader, 11, 0, "truncated RDP frame header: expected 12 bytes, got 11"},
      {bad_magic, Kind::InvalidMagic, 0x51, 0x58, "invalid RDP frame magic: expected 0x51 0x44, got 0x51 0x58"},
      {header(0x00, 0), Kind::UnknownFrameType, 0, 0, "unknown RDP frame type: 0x00"},
      {header(0x0E, 0), Kind::UnknownFrameType, 0x0E, 0, "unknown RDP frame type: 0x0e"},
      {header(0x80, 0), Kind::UnknownFrameType, 0x80, 0, "unknown RDP frame type: 0x80"},
      {header(0x8B, 0), Kind::UnknownFrameType, 0x8B, 0, "unknown RDP frame type: 0x8b"},
      {header(0x81, 1048577), Kind::PayloadTooLarge, 1048577, 0,
       "RDP frame payload too large: 1048577 bytes (max 1048576)"},
  };
  for (const auto& c : cases) {
    const RdpFrameError e = error_of([&] { RdpFrameHeader::decode(c.bytes); });
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.first(), c.first) << c.text;
    EXPECT_EQ(e.second(), c.second) << c.text;
    EXPECT_STREQ(e.what(), c.text.c_str());
  }
  // The edges of the type ranges and of the length decode; flags and seq pass through.
  for (std::uint8_t t : {0x01, 0x0D, 0x81, 0x8A}) EXPECT_NO_THROW(RdpFrameHeader::decode(header(t, 0)));
  // 1048576 is the largest accepted length, one below the refused 1048577. The flags and seq have
  // their high bits set, so a narrowed decode would show up here.
  const RdpFrameHeader h = RdpFrameHeader::decode(header(0x83, 1048576, 0xA5, 0xFFFFFFFE));
  EXPECT_EQ(h, (RdpFrameHeader{RdpFrameType::frameReady, 0xA5, 0xFFFFFFFE, 1048576}));
  EXPECT_EQ(h.encode(), header(0x83, 1048576, 0xA5, 0xFFFFFFFE));
}

TEST(RdpFrame, EncodeAndDecodeWholeFrames) {
  const Bytes wire = frame(0x84, {1, 2, 3});
  Bytes trailing = wire;
  // Bytes after the frame are ignored: decode takes the length from the header and leaves the
  // rest.
  trailing.insert(trailing.end(), 5, 0xEE);
  EXPECT_EQ(RdpFrame::decode(trailing), (RdpFrame{RdpFrameType::clipboardUpdate, 0, 7, {1, 2, 3}}));
  EXPECT_EQ(RdpFrame::decode(wire).encode(), wire);

  const Bytes big = frame(0x84, Bytes(40, 1));
  // big is 12 + 40 = 52 bytes. Without the last 3 there are 49, of which 37 are payload, hence the
  // error's 40 and 37.
  const auto short_by_3 = std::span<const std::uint8_t>(big).first(big.size() - 3);
  const RdpFrameError e = error_of([&] { RdpFrame::decode(short_by_3); });
  EXPECT_EQ(e, RdpFrameError::truncated_payload(40, 37));

  // Encoding keeps the same payload limit as decoding. At exactly 1048576 bytes it succeeds and
  // adds the 12-byte header, giving 1048588.
  RdpFrame huge{RdpFrameType::clipboardText, 0, 1, Bytes(1048577)};
  EXPECT_EQ(error_of([&] { huge.encode(); }), RdpFrameError::payload_too_large(1048577));
  huge.payload.resize(1048576);
  EXPECT_EQ(huge.encode().size(), 1048588u);
}

TEST(RdpFrame, FixedPayloadsAndTheirFrames) {
  const RdpMouseEventPayload mouse{rdp_mouse_flags::kWheel, 10, 20, -120, 0};
  const Bytes m = mouse.encode();
  // -120 in 16-bit two's complement is 0xFF88, stored high byte first. Decoding has to restore the
  // sign; read as unsigned, the same bytes would give 65416.
  EXPECT_EQ(m[6], 0xFF);
  EXPECT_EQ(m[7], 0x88);
  EXPECT_EQ(RdpMouseEventPayload::decode(m).wheel_delta, -120);
  EXPECT_EQ(encode_mouse_event(9, mouse), (RdpFrame{RdpFrameType::mouseEvent, 0, 9, m}.encode()));
  EXPECT_EQ(encode_mouse_event(9, mouse).size(), 24u);

  const RdpKeyEventPayload key{0x1E, rdp_key_flags::kDown, 0};
  EXPECT_EQ(encode_key_event(3, key), (RdpFrame{RdpFrameType::keyEvent, 0, 3, key.encode()}.encode()));
  const RdpResizePayload resize{1920, 1080, 200};
  EXPECT_EQ(encode_resize(4, resize), (RdpFrame{RdpFrameType::resize, 0, 4, resize.encode()}.encode()));
  EXPECT_EQ(encode_ping(5, 0x0102030405060708ull),
            (RdpFrame{RdpFrameType::ping, 0, 5, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}.encode()));

  // The third value is 2^32, so the round trip holds only if that field keeps more than 32 bits.
  const RdpFrameReadyPayload ready{2, 1, 0x100000000ull, 3, 4, 5, 6};
  EXPECT_EQ(RdpFrameReadyPayload::decode(ready.encode()), ready);

  // Each decoder takes exactly its size.
  struct Size {
    std::function<void(const Bytes&)> decode;
    std::size_t size;
  };
  const std::vector<Size> sizes = {
      {[](const Bytes& b) { RdpMouseEventPayload::decode(b); }, 12},
      {[](const Bytes& b) { RdpKeyEventPayload::decode(b); }, 8},
      {[](const Bytes& b) { RdpResizePayload::decode(b); }, 12},
      {[](const Bytes& b) { RdpPingPayload::decode(b); }, 8},
      {[](const Bytes& b) { RdpFrameReadyPayload::decode(b); }, 32},
  };
  for (const auto& s : sizes) {
    for (std::size_t n : {s.size - 1, s.size + 1}) {
      // One byte short and one byte long are both refused, so surplus bytes inside a payload are
      // an error, unlike bytes that follow a whole frame.
      EXPECT_EQ(error_of([&] { s.decode(Bytes(n)); }), RdpFrameError::invalid_payload_length(s.size, n));
    }
    // A zero-filled payload of the right size decodes, so these decoders do not reject zero
    // fields.
    EXPECT_NO_THROW(s.decode(Bytes(s.size)));
  }
  EXPECT_STREQ(RdpFrameError::invalid_payload_length(12, 11).what(),
               "invalid RDP payload length: expected 12 bytes, got 11");
}

TEST(RdpFrameDecoder, ReturnsFramesOnceTheyAreComplete) {
  RdpFrameDecoder d;
  // 11 bytes are not yet a header.
  const Bytes one = frame(0x87, {1, 2, 3, 4, 5, 6, 7, 8}, 1);
  EXPECT_TRUE(d.append(std::span(one).first(11)).empty());
  // Byte by byte: exactly one frame, from the call that adds the last byte.
  std::size_t got = 0;
  // The frame is 20 bytes long and 11 are already buffered, so i runs from 11 to 19 and the frame
  // comes out at i = 19.
  for (std::size_t i = 11; i < one.size(); ++i) {
    const auto frames = d.append(std::span(one).subspan(i, 1));
    got += frames.size();
    EXPECT_EQ(frames.size(), i + 1 == one.size() ? 1u : 0u);
  }
  EXPECT_EQ(got, 1u);
  // A disconnect (length 0) comes back as soon as its 12 bytes are in; three frames in one call.
  Bytes three = frame(0x02, {}, 10);
  for (std::uint32_t seq : {11u, 12u}) {
    const Bytes f = frame(0x84, {static_cast<std::uint8_t>(seq)}, seq);
    three.insert(three.end(), f.begin(), f.end());
  }
  // 12 + 13 + 13 = 38 bytes go in at once; the frames come back in stream order and nothing is
  // left over.
  const auto frames = d.append(three);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_EQ(frames[1].seq, 11u);
  EXPECT_EQ(frames[2].payload, Bytes{12});
  EXPECT_EQ(d.buffered_byte_count(), 0u);
}

TEST(RdpFrameDecoder, FailuresStickAndDropTheCallsFrames) {
  RdpFrameDecoder d;
  Bytes stream = frame(0x84, {1});
  Bytes bad = header(0x81, 1048577);  // refused before its payload has arrived
  stream.insert(stream.end(), bad.begin(), bad.end());
  // The first 13 bytes are a complete frame, but append throws instead of returning it. Those
  // bytes still count as consumed, so 12 of the 25 remain: the refused header.
  EXPECT_EQ(error_of([&] { d.append(stream); }), RdpFrameError::payload_too_large(1048577));
  EXPECT_EQ(d.buffered_byte_count(), 12u);
  // Asking again without new input raises the same error and consumes nothing; reset is what makes
  // the decoder usable again.
  EXPECT_EQ(error_of([&] { d.next_frame(); }), RdpFrameError::payload_too_large(1048577));
  EXPECT_EQ(d.buffered_byte_count(), 12u);
  d.reset();
  EXPECT_EQ(d.buffered_byte_count(), 0u);
  EXPECT_EQ(d.append(frame(0x02, {})).size(), 1u);
}

// Frames of a given total size (header included) with a type whose payload is not read.
Bytes filler(std::size_t total) { return frame(0x84, Bytes(total - kRdpFrameHeaderLength, 0x41)); }

TEST(RdpFrameDecoder, CompactsOnlyPastBothThresholds) {
  struct Case {
    std::size_t consumed, buffer;
    bool compacts;
  };
  // 60000 of 100000 is more than half of the buffer and still stays in place, so the consumed
  // share alone does not trigger compaction. 65536 of 131072 is exactly half and does. In the
  // first case 70000 bytes are dropped and 30000 move to the front.
  for (const Case c : {Case{70000, 100000, true}, Case{60000, 100000, false}, Case{65536, 131072, true}}) {
    RdpFrameDecoder d;
    Bytes stream = filler(c.consumed);
    // The stated length is the largest one allowed, so the header is accepted, while at most 65536
    // bytes follow it: the frame can never complete.
    const Bytes tail = header(0x84, 1048576);  // an incomplete frame keeps the rest buffered
    stream.insert(stream.end(), tail.begin(), tail.end());
    stream.resize(c.buffer, 0x41);
    EXPECT_EQ(d.append(stream).size(), 1u);
    if (c.compacts) {
      EXPECT_EQ(d.read_offset(), 0u) << c.consumed;
      EXPECT_EQ(d.buffer_length(), c.buffer - c.consumed);
      EXPECT_EQ(d.high_water_bytes(), c.buffer - c.consumed);
    } else {
      EXPECT_EQ(d.read_offset(), c.consumed);
      EXPECT_EQ(d.buffer_length(), c.buffer);
    }
  }
}

TEST(RdpFrameDecoder, ReleasesStorageOnlyAfterLargeBuffers) {
  // The boundary is exact: a 262144-byte frame keeps the storage and one byte more releases it.
  // The high-water mark is back at 0 either way, since the frame was fully consumed.
  for (const auto& [size, reclaims] : {std::pair<std::size_t, std::size_t>{262145, 1}, {262144, 0}}) {
    RdpFrameDecoder d;
    EXPECT_EQ(d.append(filler(size)).size(), 1u);
    EXPECT_EQ(d.capacity_reclaim_count(), reclaims) << size;
    EXPECT_EQ(d.high_water_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quarrin::app
