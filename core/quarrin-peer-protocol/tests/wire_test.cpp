// The frame's header checks and byte layout, and the channel envelope over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/wire.hpp"
#include "samples.hpp"

namespace quarrin::peer {
namespace {

// The view carries its own length, so no terminating NUL is copied: "{}" gives exactly the two
// bytes 0x7B 0x7D.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A header with the given fields, followed by `extra` payload bytes.
std::vector<std::uint8_t> header(std::uint16_t magic, std::uint16_t version, std::uint8_t channel, std::uint32_t len,
                                 std::size_t extra = 0) {
  // The first 18 bytes are all overwritten below, so 0xAA survives only in the extra payload
  // bytes. The length field comes from `len`, not from `extra`, so a test can declare more payload
  // than the buffer holds.
  std::vector<std::uint8_t> b(WIRE_HEADER_LEN + extra, 0xAA);
  b[0] = magic >> 8;
  b[1] = magic & 0xFF;
  b[2] = version >> 8;
  b[3] = version & 0xFF;
  b[4] = channel;
  b[5] = 0xFF;
  // Eight different bytes make a wrong byte order or offset visible: read big-endian they give
  // 0x0102030405060708, which a test below expects.
  for (int i = 0; i < 8; ++i) b[6 + i] = static_cast<std::uint8_t>(i + 1);
  // The shifts run 24, 16, 8, 0, so the most significant byte comes first: a length of 16777216 is
  // written as 01 00 00 00.
  for (int i = 0; i < 4; ++i) b[14 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return b;
}

TEST(PeerFrame, EncodesAndDecodesTheGoldenFrame) {
  // Layout by offset, integers big-endian: magic 0x4252 at 0, version 1 at 2, channel 0 at 4,
  // flags 0x08 at 5, sequence 1 at 6 to 13, payload length 2 at 14 to 17, then the payload "{}".
  // The bytes are spelled out so that a change made to encoder and decoder alike still fails here.
  const std::vector<std::uint8_t> golden = {0x42, 0x52, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D};
  auto frame = WireFrame::make(ChannelId::Control, FLAG_CONTROL, 1, bytes_of("{}"));
  EXPECT_EQ(frame.encode(), golden);
  auto decoded = WireFrame::decode(golden);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded.value(), frame);
  EXPECT_EQ(decoded->version, 1);

  // Trailing bytes are ignored; an empty payload is 18 bytes; any flags pass unchanged.
  auto longer = golden;
  // The declared length, not the buffer's end, bounds the payload: 23 bytes go in, 18 + 2 are
  // used, and the result equals the frame decoded from 20.
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(WireFrame::decode(longer).value(), frame);
  auto empty = WireFrame::make(ChannelId::BulkData, 0xFF, ~0ull, {});
  EXPECT_EQ(empty.encode().size(), WIRE_HEADER_LEN);
  EXPECT_EQ(WireFrame::decode(empty.encode()).value(), empty);
}

TEST(PeerFrame, ChecksTheHeaderInOrder) {
  // Most of these buffers are wrong in more than one way, so the expected error fixes the order of
  // the checks: size, magic, version, channel, length. The 17 bytes of 0x42 also have a wrong
  // magic but must report truncation, and the header with magic 1 also has a bad version and
  // channel. Reordering the checks in the decoder would change which error a peer sees.
  struct Case {
    std::vector<std::uint8_t> buf;
    ProtocolError error;
  } cases[] = {
      {{}, ProtocolError::truncated(18, 0)},
      {std::vector<std::uint8_t>(17, 0x42), ProtocolError::truncated(18, 17)},
      {header(0x0001, 2, 9, 0), ProtocolError::invalid_magic(1)},
      {header(0x4252, 0, 9, 0), ProtocolError::unsupported_version(0)},
      {header(0x4252, 2, 9, 0), ProtocolError::unsupported_version(2)},
      {header(0x4252, 1, 6, 1u << 30), ProtocolError::unknown_channel(6)},
      {header(0x4252, 1, 255, 0), ProtocolError::unknown_channel(255)},
      {header(0x4252, 1, 5, 16777217), ProtocolError::payload_too_large(16777217, 16777216)},
  };
  for (const auto& c : cases) {
    auto h = WireFrame::decode_header(c.buf);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), c.error) << h.error().message();
    // The full decoder must give the same error as the header check. This matters most for the
    // last case: no payload follows that header, yet the answer is "too large" and not
    // "truncated", so the limit is applied before any payload is waited for.
    EXPECT_EQ(WireFrame::decode(c.buf).error(), c.error);
  }
}

TEST(PeerFrame, HeaderAloneNeedsNoPayload) {
  // Declares 10 payload bytes but holds 5, so the header reads while the full decode needs 18 + 10
  // = 28 bytes and finds 23. A reader can thus learn the payload length before the payload has
  // arrived.
  auto buf = header(0x4252, 1, 5, 10, 5);
  auto h = WireFrame::decode_header(buf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_len, 10u);
  EXPECT_EQ(h->channel, ChannelId::BulkData);
  EXPECT_EQ(h->flags, 0xFF);
  EXPECT_EQ(h->seq, 0x0102030405060708u);
  EXPECT_EQ(WireFrame::decode(buf).error(), ProtocolError::truncated(28, 23));
  // The largest payload passes the header checks.
  EXPECT_TRUE(WireFrame::decode_header(header(0x4252, 1, 5, 16777216)));
}

TEST(PeerEnvelope, ChoosesChannelAndFlagsPerVariant) {
  // Audio shares a channel with cursor packets, and file messages share one with port forwarding,
  // so the channel alone does not tell which variant a frame holds. The media flag marks the
  // binary layout, and the keyframe flag is added for the video sample built with `true` but not
  // for the one built with `false`.
  struct Case {
    WireMessage msg;
    ChannelId channel;
    std::uint8_t flags;
  } cases[] = {
      {{ControlMsg{ControlMsg::Ping{1, 2}}}, ChannelId::Control, FLAG_CONTROL},
      {{samples::video(true, 1)}, ChannelId::Video, FLAG_BINARY_MEDIA | FLAG_KEYFRAME},
      {{samples::video(false, 1)}, ChannelId::Video, FLAG_BINARY_MEDIA},
      {{samples::audio()}, ChannelId::AudioCursor, FLAG_BINARY_MEDIA},
      {{samples::cursor_packets()[0]}, ChannelId::AudioCursor, 0},
      {{samples::clipboard_messages()[0]}, ChannelId::Clipboard, 0},
      {{samples::pty_messages()[0]}, ChannelId::Terminal, 0},
      {{samples::file_messages()[0]}, ChannelId::BulkData, 0},
      {{samples::port_forward_messages()[0]}, ChannelId::BulkData, 0},
  };
  for (const auto& c : cases) {
    auto f = c.msg.to_wire_frame(42);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channel, c.channel);
    EXPECT_EQ(c.msg.channel(), c.channel);
    EXPECT_EQ(f->flags, c.flags);
    EXPECT_EQ(f->seq, 42u);
    EXPECT_EQ(f->payload_len, f->bytes().size());
  }
}

TEST(PeerEnvelope, EveryVariantSurvivesTheWireByteForByte) {
  std::uint64_t seq = 0;
  for (const auto& msg : samples::wire_messages()) {
    // The counter has already moved on when the message read back is framed again, which is why
    // that step uses `seq - 1`: the first message gets 0 both times. With any other number the two
    // byte strings would differ in the header.
    auto frame = msg.to_wire_frame(seq++);
    ASSERT_TRUE(frame) << diagnostic(msg);
    auto wire = frame->encode();
    auto decoded = WireFrame::decode(wire);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.value(), frame.value());
    // Equality of messages alone would miss a field that is written differently the second time,
    // so the loop checks both the value and the re-encoded bytes.
    auto back = WireMessage::from_wire_frame(decoded.value());
    ASSERT_TRUE(back) << back.error().message() << "\n" << diagnostic(msg);
    EXPECT_EQ(back.value(), msg) << diagnostic(msg) << "\n" << diagnostic(back.value());
    // And the frame of what came back is the same bytes.
    EXPECT_EQ(back->to_wire_frame(seq - 1)->encode(), wire);
  }
}

TEST(PeerEnvelope, MediaUsesTheBinaryLayout) {
  // Metadata of exactly 200 bytes of JSON: rectangles, then extra digits in two u64 fields.
  auto msg = samples::video(true, 3);
  msg.meta.frame_id = 0;
  msg.meta.capture_ts_us = 0;
  msg.meta.dirty_rects.clear();
  while (to_json(msg.meta).size() + 35 <= 200) msg.meta.dirty_rects.push_back({0, 0, 0, 0});
  // Gives a number of n + 1 digits, so putting it where a single 0 stood lengthens the JSON by n
  // characters.
  auto pow10 = [](std::size_t n) {
    std::uint64_t v = 1;
    while (n--) v *= 10;
    return v;
  };
  // The loop above stops once the text is longer than 165 bytes, so at most 34 characters are left
  // to fill. The subtraction is unsigned and relies on one more rectangle taking no more than 35
  // characters.
  std::size_t missing = 200 - to_json(msg.meta).size();
  // 10^19 is the largest power of ten a u64 holds, hence the cap at 19; the rest goes to the other
  // field. With 25 missing, this field becomes 10^19 (19 more digits) and `frame_id` becomes 10^6
  // (6 more).
  msg.meta.capture_ts_us = pow10(std::min<std::size_t>(missing, 19));
  msg.meta.frame_id = missing > 19 ? pow10(missing - 19) : 0;
  const std::string meta = to_json(msg.meta);
  ASSERT_EQ(meta.size(), 200u) << meta;
  auto frame = WireMessage{msg}.to_wire_frame(1).value();
  auto p = frame.bytes();
  // One kind byte, four length bytes, 200 of metadata and 3 of media make 208.
  ASSERT_EQ(p.size(), 208u);
  // Kind 1 is video, and 0xC8 in the last length byte is 200, the metadata's size without the
  // five-byte prefix.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 5), (std::vector<std::uint8_t>{1, 0, 0, 0, 0xC8}));
  EXPECT_EQ(std::string(p.begin() + 5, p.begin() + 205), meta);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 205, p.end()), msg.encoded_bytes);

  auto audio = WireMessage{samples::audio()}.to_wire_frame(1).value();
  EXPECT_EQ(audio.bytes()[0], 2);
}

TEST(PeerEnvelope, RefusesBrokenMediaPayloads) {
  auto meta = bytes_of(to_json(samples::audio().meta));
  // `meta_len` is passed apart from the bytes, so a case can claim a length that its content does
  // not have.
  auto media = [&](std::uint8_t kind, std::uint32_t meta_len, std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> p = {kind, static_cast<std::uint8_t>(meta_len >> 24),
                                   static_cast<std::uint8_t>(meta_len >> 16), static_cast<std::uint8_t>(meta_len >> 8),
                                   static_cast<std::uint8_t>(meta_len)};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  struct Case {
    std::vector<std::uint8_t> payload;
    ProtocolError::Kind kind;
    std::string text;
  } cases[] = {
      {{1, 0, 0, 0}, ProtocolError::Kind::Truncated, "truncated frame: needed 5 bytes, got 4"},
      {media(1, 100, std::vector<std::uint8_t>(45, ' ')), ProtocolError::Kind::Truncated,
       "truncated frame: needed 105 bytes, got 50"},
      {media(3, 2, bytes_of("{}")), ProtocolError::Kind::UnknownChannel, "unknown channel id: 3"},
      {media(2, 0, {}), ProtocolError::Kind::Serialization, ""},
      {media(2, static_cast<std::uint32_t>(meta.size()) + 1,
             [&] {
               // The extra byte is counted in the metadata length passed above, so it lies inside
               // the JSON and breaks it. Without that + 1 it would be read as the first media byte
               // and the payload would be accepted.
               auto m = meta;
               m.push_back('x');
               return m;
             }()),
       ProtocolError::Kind::Serialization, ""},
      {media(1, static_cast<std::uint32_t>(meta.size()), meta), ProtocolError::Kind::Serialization, ""},
  };
  for (const auto& c : cases) {
    // The media flag selects the binary layout; the tests that pass 0 here get the JSON envelope
    // instead.
    auto r = WireMessage::from_payload(FLAG_BINARY_MEDIA, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // White space after the metadata inside its length reads; media bytes may be empty.
  auto padded = meta;
  padded.insert(padded.end(), {' ', '\n', '\t', '\r'});
  auto ok = WireMessage::from_payload(FLAG_BINARY_MEDIA, media(2, static_cast<std::uint32_t>(padded.size()), padded));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<AudioMessage>(ok->value).meta, samples::audio().meta);
  EXPECT_TRUE(std::get<AudioMessage>(ok->value).opus_bytes.empty());
}

TEST(PeerEnvelope, ReadsTheJsonEnvelopeByItsRules) {
  const std::string body = R"({"kind":"resize","term_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":80,"rows":24})";
  const auto expected =
      WireMessage{PtyMsg{PtyMsg::Resize{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), 80, 24}}};
  // The accepted forms are an object with its fields in either order, an object with unknown
  // fields (even one that nests its own "ch"), and a two-element array of tag and body with white
  // space around it.
  for (const std::string& text :
       {R"({"ch":"pty","body":)" + body + "}", R"({"body":)" + body + R"(,"ch":"pty"})",
        R"({"ch":"pty","x":{"ch":1},"body":)" + body + R"(,"extra":[1,2]})", R"( ["pty",)" + body + "] \n"}) {
    auto m = WireMessage::from_payload(0, bytes_of(text));
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    EXPECT_EQ(m.value(), expected);
  }
  // `fault` is searched for as a part of the message, so the position or context around it may
  // change freely. The list shows that unknown fields are tolerated but repeated known ones are
  // not, that tags are case-sensitive, and that a video body must be an object although the
  // envelope itself may be an array.
  struct Refused {
    std::string text;
    std::string fault;
  } refused[] = {
      {R"({"ch":"pty","ch":"pty","body":)" + body + "}", "duplicate field `ch`"},
      {R"({"ch":"pty","body":)" + body + ",\"body\":" + body + "}", "duplicate field `body`"},
      {R"({"ch":"pty"})", "missing field `body`"},
      {R"({"body":)" + body + "}", "missing field `ch`"},
      {R"({"ch":"terminal","body":)" + body + "}", "unknown variant `terminal`"},
      {R"({"ch":"PTY","body":)" + body + "}", "unknown variant `PTY`"},
      {R"({"ch":{"pty":null},"body":)" + body + "}", "invalid type: map"},
      {R"(["pty"])", "invalid length 1"},
      {R"(["pty",)" + body + ",1]", "invalid length 3"},
      {R"("pty")", "invalid type: string"},
      {"null", "invalid type: null"},
      {R"({"ch":"pty","body":)" + body + "} x", "syntax error"},
      {R"({"ch":"video","body":[{},[]]})", "invalid type: sequence, expected struct Video"},
      {R"({"ch":"video","body":{"meta":)" + to_json(samples::video(false, 0).meta) + R"(,"encoded_bytes":[256]}})",
       "invalid value: integer `256`, expected u8 at `body.encoded_bytes[0]`"},
  };
  for (const auto& r : refused) {
    auto m = WireMessage::from_payload(0, bytes_of(r.text));
    ASSERT_FALSE(m) << r.text;
    EXPECT_EQ(m.error().kind(), ProtocolError::Kind::Serialization);
    EXPECT_NE(m.error().message().find(r.fault), std::string::npos) << r.text << "\n" << m.error().message();
  }
}

TEST(PeerEnvelope, TheVariantComesFromTheTagNotTheChannel) {
  // A JSON video message in a frame without the media flag reads as video.
  auto video = samples::video(false, 0);
  std::string text = R"({"ch":"video","body":{"encoded_bytes":[1,2,3],"meta":)" + to_json(video.meta) + "}}";
  auto frame = WireFrame::make(ChannelId::Control, FLAG_CONTROL, 0, bytes_of(text));
  auto m = WireMessage::from_wire_frame(frame);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<VideoMessage>(m->value).encoded_bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  // A pty message on channel 5 is a pty message.
  auto pty = WireMessage{samples::pty_messages()[0]}.to_wire_frame(0).value();
  // Only the channel is changed; the flags stay 0, so the payload is still read as JSON and its
  // tag decides.
  pty.channel = ChannelId::BulkData;
  EXPECT_TRUE(std::holds_alternative<PtyMsg>(WireMessage::from_wire_frame(pty)->value));
}

TEST(PeerEnvelope, RefusesPayloadsOverTheFrameLimitAndTakesOnesAtIt) {
  // Builds an audio message whose payload is exactly `payload` bytes: the media fills what the
  // five-byte prefix and the metadata leave. `payload` must be at least that sum, or the unsigned
  // subtraction wraps.
  auto make = [](std::size_t payload) {
    auto audio = samples::audio();
    std::size_t meta = to_json(audio.meta).size();
    audio.opus_bytes.assign(payload - 5 - meta, 0x5A);
    return WireMessage{audio};
  };
  auto at = make(MAX_FRAME_PAYLOAD).to_wire_frame(0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->payload_len, MAX_FRAME_PAYLOAD);
  auto over = make(MAX_FRAME_PAYLOAD + 1).to_wire_frame(0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProtocolError::payload_too_large(16777217, 16777216));

  // A JSON message over the limit too: 4,194,304 bytes take more than 16 MiB as text.
  PtyMsg big{PtyMsg::Output{samples::uuid(1), std::vector<std::uint8_t>(4 * 1024 * 1024, 200)}};
  // Each byte 200 is written as three digits and a comma, so the array's content alone is 4 ×
  // 4,194,304 - 1 = 16,777,215 characters, one below the limit, and the envelope around it goes
  // past it.
  auto json_over = WireMessage{big}.to_wire_frame(0);
  ASSERT_FALSE(json_over);
  EXPECT_EQ(json_over.error().kind(), ProtocolError::Kind::PayloadTooLarge);
  EXPECT_EQ(json_over.error().maximum(), MAX_FRAME_PAYLOAD);
}

// Keystrokes and output take a shorter road on both ways; it must give what the strict writer and
// reader give, byte for byte and refusal for refusal.
TEST(PeerEnvelope, TerminalBytesReadAndWriteAsTheStrictCodecDoes) {
  const Uuid id = samples::uuid(7);
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  // The values sit where the decimal width changes (9 to 10, 99 to 100) and at both ends of a
  // byte; the empty list checks that no comma or digit is written.
  for (const auto& data : std::vector<std::vector<std::uint8_t>>{{}, {0}, {255}, {9, 10, 99, 100}, every}) {
    for (const WireMessage& m :
         {WireMessage{PtyMsg{PtyMsg::Input{id, data}}}, WireMessage{PtyMsg{PtyMsg::Output{id, data}}}}) {
      auto frame = m.to_wire_frame(42);
      ASSERT_TRUE(frame);
      const std::string text = to_json(m);
      EXPECT_EQ(frame->bytes().size(), text.size());
      EXPECT_TRUE(std::equal(text.begin(), text.end(), frame->bytes().begin()));
      EXPECT_EQ(frame->channel, ChannelId::Terminal);
      EXPECT_EQ(frame->flags, 0);
      // Encoding straight to bytes must match building the frame first and then encoding it,
      // header included.
      auto encoded = m.encode_frame(42);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(encoded.value(), frame->encode());
      auto back = WireMessage::from_payload(0, bytes_of(text));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back.value(), m);
    }
  }
  // Texts near the written form: each reads (or is refused) exactly as the strict reader has it.
  const std::string uuid = id.to_string();
  std::string upper = uuid;
  // The parameter is an unsigned char because `toupper` is undefined for negative values other
  // than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Ends just inside the opening quote of the id, so each text below supplies the id, the closing
  // quote and the rest.
  const std::string head = R"({"ch":"pty","body":{"kind":"output","term_id":")";
  // No outcome is written down for these texts; the strict reader is the reference. They vary one
  // detail each, such as a leading zero, a trailing comma, a value over 255, an escaped id
  // character, a kind that merely starts with "input", or another field order.
  for (const std::string& text :
       {head + uuid + R"(","data":[1,2,3]}})", head + upper + R"(","data":[1]}})", head + uuid + R"(","data":[01]}})",
        head + uuid + R"(","data":[256]}})", head + uuid + R"(","data":[1,]}})", head + uuid + R"(","data":[-1]}})",
        head + uuid + R"(","data":[1000]}})", head + uuid + R"(","data":[1 ]}})", head + uuid + R"(","data":[1]}} )",
        head + uuid + R"(","data":[1]}}x)", head + uuid + R"(","data":[1],"x":0}})",
        head + uuid + R"(","data":[1]},"x":0})", head + uuid.substr(1) + R"(","data":[1]}})",
        head + R"(\u0036)" + uuid.substr(1) + R"(","data":[1]}})", head + uuid + R"(","data":[1.0]}})",
        R"({"ch":"pty","body":{"kind":"input","term_id":")" + uuid + R"(","data":[7]}})",
        R"({"ch":"pty","body":{"kind":"resize","term_id":")" + uuid + R"(","cols":80,"rows":24}})",
        R"({"ch":"pty","body":{"kind":"inputs","term_id":")" + uuid + R"(","data":[7]}})",
        R"({"ch":"pty","body":{"term_id":")" + uuid + R"(","kind":"input","data":[7]}})"}) {
    auto fast = WireMessage::from_payload(0, bytes_of(text));
    auto strict = from_json<WireMessage>(text);
    // Must stop the test on a mismatch, since the branches below take the strict result's value or
    // error on the strength of the fast one.
    ASSERT_EQ(fast.ok(), strict.ok()) << text;
    if (fast) {
      EXPECT_EQ(fast.value(), strict.value()) << text;
    } else {
      // The error text must match too, so a caller cannot tell from a refusal which reader
      // produced it.
      EXPECT_EQ(fast.error().message(), strict.error().message()) << text;
    }
  }
}

}  // namespace
}  // namespace quarrin::peer
