#include "quarrin/app/link/frame_codec.hpp"

#include <cstring>

namespace quarrin::app {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The four header and resize texts are the daemon's (one wording for both ends of the socket).
FrameError FrameError::invalid_magic(std::uint8_t first, std::uint8_t second) {
  return {Kind::InvalidMagic, protocol::FrameError::bad_magic(first, second).what(), first, second};
}
FrameError FrameError::unknown_frame_type(std::uint8_t type) {
  return {Kind::UnknownFrameType, protocol::FrameError::unknown_type(type).what(), type};
}
FrameError FrameError::payload_too_large(std::uint64_t length) {
  return {Kind::PayloadTooLarge, protocol::FrameError::payload_too_large(length).what(), length};
}
FrameError FrameError::invalid_resize_payload(std::size_t length) {
  return {Kind::InvalidResizePayload, protocol::FrameError::invalid_pty_resize(length).what(), length};
}
FrameError FrameError::truncated_header(std::size_t available) {
  return {Kind::TruncatedHeader,
          "truncated frame header: expected " + std::to_string(frame_constants::kHeaderLength) + " bytes, got " +
              std::to_string(available),
          available};
}
FrameError FrameError::truncated_payload(std::size_t expected, std::size_t available) {
  return {Kind::TruncatedPayload,
          "truncated frame payload: expected " + std::to_string(expected) + " bytes, got " + std::to_string(available),
          expected, available};
}

std::array<std::uint8_t, frame_constants::kHeaderLength> FrameHeader::encode() const {
  if (payload_len > frame_constants::kMaxPayloadLength) throw FrameError::payload_too_large(payload_len);
  return protocol::FrameHeader{frame_type, flags, session_id, payload_len}.encode();
}

FrameHeader FrameHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < frame_constants::kHeaderLength) throw FrameError::truncated_header(bytes.size());
  const std::uint8_t* b = bytes.data();
  // The daemon's reader checks in this order too: magic, type, length.
  if (b[0] != frame_constants::kMagic[0] || b[1] != frame_constants::kMagic[1])
    throw FrameError::invalid_magic(b[0], b[1]);
  const auto type = frame_type_from_byte(b[2]);
  if (!type) throw FrameError::unknown_frame_type(b[2]);
  const std::uint32_t length = be32(b + 8);
  if (length > frame_constants::kMaxPayloadLength) throw FrameError::payload_too_large(length);
  return FrameHeader{*type, b[3], be32(b + 4), length};
}

std::array<std::uint8_t, 4> PtyResizePayload::encode() const noexcept {
  return protocol::encode_pty_resize(cols, rows);
}

PtyResizePayload PtyResizePayload::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) throw FrameError::invalid_resize_payload(bytes.size());
  auto [cols, rows] = protocol::decode_pty_resize(bytes);
  return {cols, rows};
}

TovanFrame TovanFrame::pty_resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) {
  const auto payload = PtyResizePayload{cols, rows}.encode();
  return {FrameType::PtyResize, 0, session_id, Bytes::copy_from(std::span<const std::uint8_t>(payload))};
}

std::vector<std::uint8_t> TovanFrame::encode() const {
  if (payload.size() > frame_constants::kMaxPayloadLength) throw FrameError::payload_too_large(payload.size());
  const auto header = FrameHeader{frame_type, flags, session_id, static_cast<std::uint32_t>(payload.size())}.encode();
  std::vector<std::uint8_t> out(frame_constants::kHeaderLength + payload.size());
  std::memcpy(out.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(out.data() + header.size(), payload.data(), payload.size());
  return out;
}

TovanFrame TovanFrame::decode(std::span<const std::uint8_t> bytes) {
  const FrameHeader h = FrameHeader::decode(bytes);
  const std::size_t after_header = bytes.size() - frame_constants::kHeaderLength;
  if (after_header < h.payload_len) throw FrameError::truncated_payload(h.payload_len, after_header);
  return assemble(h, bytes.subspan(frame_constants::kHeaderLength, h.payload_len));
}

TovanFrame TovanFrame::assemble(const FrameHeader& h, std::span<const std::uint8_t> payload) {
  return {h.frame_type, h.flags, h.session_id, Bytes::copy_from(payload)};
}

}  // namespace quarrin::app
