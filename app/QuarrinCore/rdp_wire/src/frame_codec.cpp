/*
 * Translates between RDP message structs and the binary frames that carry them: a fixed-length
 * header followed by a payload. Outgoing messages go either through a payload's encode() into
 * RdpFrame, or through the encode_* functions, which build the whole frame in one call. Incoming
 * bytes go through RdpFrame::decode, which validates the header first and then copies out the
 * payload for the matching payload decoder. Refused input or an oversized payload surfaces as an
 * RdpFrameError that carries the offending numbers beside its text. Nothing is kept between calls,
 * so sequence numbers are up to the caller.
 */
#include "quarrin/app/rdp/frame_codec.hpp"

#include <cstdio>

namespace quarrin::app {

namespace {

std::string hex2(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Builds a complete frame with flags 0. It does no size check of its own because its callers pass
// small fixed-size bodies; a variable-length payload belongs in RdpFrame::encode, which enforces
// the limit.
std::vector<std::uint8_t> frame_of(RdpFrameType type, std::uint32_t seq, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kRdpFrameHeaderLength + payload.size());
  rdp::rdp_encode_header(static_cast<std::uint8_t>(type), 0, seq, static_cast<std::uint32_t>(payload.size()),
                         out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + kRdpFrameHeaderLength);
  return out;
}

// The match is exact, so extra bytes are refused as well as missing ones. Payload decoders call
// this before handing the pointer to the wire library, and they use the filled struct afterwards
// without a further check.
void need_size(std::span<const std::uint8_t> bytes, std::size_t size) {
  if (bytes.size() != size) throw RdpFrameError::invalid_payload_length(size, bytes.size());
}

}  // namespace

// Two ranges are valid, 1 to 13 and 129 to 138; 14 or 128 gives nullopt. A new type has to widen a
// range here and gain a case in rdp_frame_type_name, or decoding will refuse it.
std::optional<RdpFrameType> rdp_frame_type(std::uint8_t value) noexcept {
  if ((value >= 1 && value <= 13) || (value >= 129 && value <= 138)) return static_cast<RdpFrameType>(value);
  return std::nullopt;
}

std::string_view rdp_frame_type_name(RdpFrameType type) noexcept {
  // There is no default case, which lets a compiler warn when an enumerator has no name. A value
  // cast in from outside the enum drops through to "unknown". The returned views point at string
  // literals and so stay valid.
  switch (type) {
    case RdpFrameType::connect: return "connect";
    case RdpFrameType::disconnect: return "disconnect";
    case RdpFrameType::mouseEvent: return "mouseEvent";
    case RdpFrameType::keyEvent: return "keyEvent";
    case RdpFrameType::resize: return "resize";
    case RdpFrameType::clipboardText: return "clipboardText";
    case RdpFrameType::certDecision: return "certDecision";
    case RdpFrameType::ping: return "ping";
    case RdpFrameType::specialKey: return "specialKey";
    case RdpFrameType::clipboardFiles: return "clipboardFiles";
    case RdpFrameType::clipboardFileFetch: return "clipboardFileFetch";
    case RdpFrameType::clipboardFileCancel: return "clipboardFileCancel";
    case RdpFrameType::keyWindow: return "keyWindow";
    case RdpFrameType::stateChanged: return "stateChanged";
    case RdpFrameType::surfaceReady: return "surfaceReady";
    case RdpFrameType::frameReady: return "frameReady";
    case RdpFrameType::clipboardUpdate: return "clipboardUpdate";
    case RdpFrameType::certPrompt: return "certPrompt";
    case RdpFrameType::cursorUpdate: return "cursorUpdate";
    case RdpFrameType::pong: return "pong";
    case RdpFrameType::metrics: return "metrics";
    case RdpFrameType::clipboardFileList: return "clipboardFileList";
    case RdpFrameType::clipboardFileReady: return "clipboardFileReady";
  }
  return "unknown";
}

// ---- errors ----

RdpFrameError RdpFrameError::invalid_magic(std::uint8_t first, std::uint8_t second) {
  // The two numeric slots keep the raw bytes, so a handler can inspect them without parsing the
  // message.
  return {Kind::InvalidMagic, first, second,
          "invalid RDP frame magic: expected 0x51 0x44, got " + hex2(first) + " " + hex2(second)};
}
RdpFrameError RdpFrameError::unknown_frame_type(std::uint8_t type) {
  return {Kind::UnknownFrameType, type, 0, "unknown RDP frame type: " + hex2(type)};
}
RdpFrameError RdpFrameError::payload_too_large(std::uint64_t length) {
  return {Kind::PayloadTooLarge, length, 0,
          "RDP frame payload too large: " + std::to_string(length) + " bytes (max " +
              std::to_string(kRdpMaxPayloadLength) + ")"};
}
RdpFrameError RdpFrameError::invalid_payload_length(std::uint64_t expected, std::uint64_t got) {
  // Expected comes first and the actual size second, the same order as in truncated_payload.
  return {Kind::InvalidPayloadLength, expected, got,
          "invalid RDP payload length: expected " + std::to_string(expected) + " bytes, got " + std::to_string(got)};
}
RdpFrameError RdpFrameError::truncated_header(std::uint64_t got) {
  // Only the received size is stored, since the expected one is a constant.
  return {Kind::TruncatedHeader, got, 0,
          "truncated RDP frame header: expected " + std::to_string(kRdpFrameHeaderLength) + " bytes, got " +
              std::to_string(got)};
}
RdpFrameError RdpFrameError::truncated_payload(std::uint64_t expected, std::uint64_t got) {
  return {Kind::TruncatedPayload, expected, got,
          "truncated RDP frame payload: expected " + std::to_string(expected) + " bytes, got " + std::to_string(got)};
}

// ---- header and frame ----

std::vector<std::uint8_t> RdpFrameHeader::encode() const {
  // Refusing here keeps encode() from writing a length that decode() would reject. The field is
  // taken as given, because a bare header has no payload to compare it with.
  if (payload_len > kRdpMaxPayloadLength) throw RdpFrameError::payload_too_large(payload_len);
  std::vector<std::uint8_t> out(kRdpFrameHeaderLength);
  rdp::rdp_encode_header(static_cast<std::uint8_t>(type), flags, seq, payload_len, out.data());
  return out;
}

RdpFrameHeader RdpFrameHeader::decode(std::span<const std::uint8_t> bytes) {
  // This must come before the indexing below, which reads up to byte 11. Longer input is fine: the
  // rest is simply not looked at.
  if (bytes.size() < kRdpFrameHeaderLength) throw RdpFrameError::truncated_header(bytes.size());
  if (bytes[0] != rdp::kFrameMagic0 || bytes[1] != rdp::kFrameMagic1)
    throw RdpFrameError::invalid_magic(bytes[0], bytes[1]);
  const auto type = rdp_frame_type(bytes[2]);
  if (!type) throw RdpFrameError::unknown_frame_type(bytes[2]);
  // The length is big-endian at bytes 8 to 11: 00 00 01 2c gives 256 + 44 = 300. Widening each
  // byte before the shift keeps the arithmetic unsigned even when the top byte is 0x80 or more.
  const std::uint32_t length = (static_cast<std::uint32_t>(bytes[8]) << 24) |
                               (static_cast<std::uint32_t>(bytes[9]) << 16) |
                               (static_cast<std::uint32_t>(bytes[10]) << 8) | bytes[11];
  // Checked before a caller can size or slice anything by this number.
  if (length > kRdpMaxPayloadLength) throw RdpFrameError::payload_too_large(length);
  rdp::rdp_frame_header h;
  rdp::rdp_decode_header(bytes.data(), &h);
  // The type comes from the validated optional; the other fields come from the wire library's
  // decoder.
  return RdpFrameHeader{*type, h.flags, h.seq, h.length};
}

std::vector<std::uint8_t> RdpFrame::encode() const {
  // The comparison uses the full size, before the cast to 32 bits below. After narrowing, a
  // payload of 4294967301 bytes would pass for one of 5.
  if (payload.size() > kRdpMaxPayloadLength) throw RdpFrameError::payload_too_large(payload.size());
  std::vector<std::uint8_t> out(kRdpFrameHeaderLength + payload.size());
  rdp::rdp_encode_header(static_cast<std::uint8_t>(type), flags, seq, static_cast<std::uint32_t>(payload.size()),
                         out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + kRdpFrameHeaderLength);
  return out;
}

RdpFrame RdpFrame::decode(std::span<const std::uint8_t> bytes) {
  const RdpFrameHeader h = RdpFrameHeader::decode(bytes);
  // The header decode has already proved that the header is present, so the subtraction in the
  // error cannot wrap. Bytes after the payload are ignored; a caller reading a stream must advance
  // by header length plus payload length itself.
  if (bytes.size() < kRdpFrameHeaderLength + h.payload_len)
    throw RdpFrameError::truncated_payload(h.payload_len, bytes.size() - kRdpFrameHeaderLength);
  return assemble(h, bytes.subspan(kRdpFrameHeaderLength, h.payload_len));
}

RdpFrame RdpFrame::assemble(const RdpFrameHeader& h, std::span<const std::uint8_t> payload) {
  // Copies the payload, so the frame does not depend on the input buffer. h.payload_len is not
  // carried over; a later encode() takes the length from the vector.
  return RdpFrame{h.type, h.flags, h.seq, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// ---- fixed payloads ----

std::vector<std::uint8_t> RdpMouseEventPayload::encode() const {
  std::vector<std::uint8_t> out(kByteCount);
  // The wire structs are filled by position, so the order here must follow their declaration. The
  // same holds for the other payloads below.
  const rdp::rdp_mouse_event e{flags, x, y, wheel_delta, reserved};
  rdp::rdp_encode_mouse_event(&e, out.data());
  return out;
}
RdpMouseEventPayload RdpMouseEventPayload::decode(std::span<const std::uint8_t> bytes) {
  need_size(bytes, kByteCount);
  rdp::rdp_mouse_event e;
  rdp::rdp_decode_mouse_event(bytes.data(), bytes.size(), &e);
  return {e.flags, e.x, e.y, e.wheel_delta, e.reserved};
}

std::vector<std::uint8_t> RdpKeyEventPayload::encode() const {
  std::vector<std::uint8_t> out(kByteCount);
  const rdp::rdp_key_event e{scancode, flags, unicode};
  rdp::rdp_encode_key_event(&e, out.data());
  return out;
}
RdpKeyEventPayload RdpKeyEventPayload::decode(std::span<const std::uint8_t> bytes) {
  need_size(bytes, kByteCount);
  rdp::rdp_key_event e;
  rdp::rdp_decode_key_event(bytes.data(), bytes.size(), &e);
  // The wire struct's code is this payload's unicode, in the same third position as in encode().
  return {e.scancode, e.flags, e.code};
}

std::vector<std::uint8_t> RdpResizePayload::encode() const {
  std::vector<std::uint8_t> out(kByteCount);
  const rdp::rdp_resize_request r{width, height, scale_percent};
  rdp::rdp_encode_resize(&r, out.data());
  return out;
}
RdpResizePayload RdpResizePayload::decode(std::span<const std::uint8_t> bytes) {
  need_size(bytes, kByteCount);
  rdp::rdp_resize_request r;
  rdp::rdp_decode_resize(bytes.data(), bytes.size(), &r);
  return {r.width, r.height, r.scale_percent};
}

std::vector<std::uint8_t> RdpPingPayload::encode() const {
  std::vector<std::uint8_t> out(kByteCount);
  rdp::rdp_encode_ping(timestamp_ms, out.data());
  return out;
}
RdpPingPayload RdpPingPayload::decode(std::span<const std::uint8_t> bytes) {
  need_size(bytes, kByteCount);
  std::uint64_t token = 0;
  rdp::rdp_decode_ping(bytes.data(), bytes.size(), &token);
  return {token};
}

std::vector<std::uint8_t> RdpFrameReadyPayload::encode() const {
  std::vector<std::uint8_t> out(kByteCount);
  const rdp::rdp_frame_ready r{generation, front_index, frame_seq, dirty_x, dirty_y, dirty_w, dirty_h};
  rdp::rdp_encode_frame_ready(&r, out.data());
  return out;
}
RdpFrameReadyPayload RdpFrameReadyPayload::decode(std::span<const std::uint8_t> bytes) {
  need_size(bytes, kByteCount);
  rdp::rdp_frame_ready r;
  rdp::rdp_decode_frame_ready(bytes.data(), bytes.size(), &r);
  // Field names differ between the two sides: slot becomes front_index, sequence becomes
  // frame_seq, and x, y, width and height become the dirty rectangle.
  return {r.generation, r.slot, r.sequence, r.x, r.y, r.width, r.height};
}

std::vector<std::uint8_t> encode_mouse_event(std::uint32_t seq, const RdpMouseEventPayload& payload) {
  // The body is built on the stack, so the only buffer allocated here is the finished frame. Going
  // through encode() and RdpFrame would need a vector for the payload too. The array converts to a
  // span of exactly kByteCount bytes, which becomes the header's length.
  std::uint8_t body[RdpMouseEventPayload::kByteCount];
  const rdp::rdp_mouse_event e{payload.flags, payload.x, payload.y, payload.wheel_delta, payload.reserved};
  rdp::rdp_encode_mouse_event(&e, body);
  return frame_of(RdpFrameType::mouseEvent, seq, body);
}
std::vector<std::uint8_t> encode_key_event(std::uint32_t seq, const RdpKeyEventPayload& payload) {
  std::uint8_t body[RdpKeyEventPayload::kByteCount];
  const rdp::rdp_key_event e{payload.scancode, payload.flags, payload.unicode};
  rdp::rdp_encode_key_event(&e, body);
  return frame_of(RdpFrameType::keyEvent, seq, body);
}
std::vector<std::uint8_t> encode_resize(std::uint32_t seq, const RdpResizePayload& payload) {
  std::uint8_t body[RdpResizePayload::kByteCount];
  const rdp::rdp_resize_request r{payload.width, payload.height, payload.scale_percent};
  rdp::rdp_encode_resize(&r, body);
  return frame_of(RdpFrameType::resize, seq, body);
}
std::vector<std::uint8_t> encode_ping(std::uint32_t seq, std::uint64_t timestamp_ms) {
  std::uint8_t body[RdpPingPayload::kByteCount];
  rdp::rdp_encode_ping(timestamp_ms, body);
  return frame_of(RdpFrameType::ping, seq, body);
}

}  // namespace quarrin::app
