#pragma once
// The application's side of the daemon socket's frames: a 12-byte big-endian header
// {magic 'Q' 'N', type, flags, session id, payload length} and the payload.
//
// The layout, the limits, the frame types and the texts of the header errors are the daemon's
// own (quarrin/protocol/frame.hpp): both ends check a header in the same order (magic, type,
// length) and describe a fault in the same words. What the application adds: the two truncation
// errors of its one-shot decoders, errors that carry the values they describe, frames that refuse
// to encode an oversized payload, and `FrameDecoder`, which turns arbitrary socket reads into
// whole frames.
//
// No I/O, no threads, no JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrin/base/frame_decoder.hpp"
#include "quarrin/protocol/bytes.hpp"
#include "quarrin/protocol/frame.hpp"

namespace quarrin::app {

namespace frame_constants {
inline constexpr std::array<std::uint8_t, 2> kMagic = {protocol::FRAME_MAGIC[0], protocol::FRAME_MAGIC[1]};
inline constexpr std::size_t kHeaderLength = protocol::FRAME_HEADER_LEN;
inline constexpr std::uint32_t kMaxPayloadLength = protocol::MAX_FRAME_PAYLOAD;
}  // namespace frame_constants

using protocol::Bytes;
using protocol::FrameType;

// Every frame type, in wire order of the table: request, response, event, PTY input, output,
// resize.
inline constexpr std::array<FrameType, 6> kAllFrameTypes = {FrameType::RpcReq,    FrameType::RpcResp,
                                                            FrameType::RpcEvent,  FrameType::PtyInput,
                                                            FrameType::PtyOutput, FrameType::PtyResize};
using protocol::frame_type_from_byte;

class FrameError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic,          // values: the two bytes found
    UnknownFrameType,      // value: the type byte
    PayloadTooLarge,       // value: the length
    InvalidResizePayload,  // value: the length received
    TruncatedHeader,       // value: the bytes available
    TruncatedPayload,      // values: the length expected, the bytes available after the header
  };

  static FrameError invalid_magic(std::uint8_t first, std::uint8_t second);
  static FrameError unknown_frame_type(std::uint8_t type);
  static FrameError payload_too_large(std::uint64_t length);
  static FrameError invalid_resize_payload(std::size_t length);
  static FrameError truncated_header(std::size_t available);
  static FrameError truncated_payload(std::size_t expected, std::size_t available);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t first_value() const noexcept { return a_; }
  std::uint64_t second_value() const noexcept { return b_; }

  friend bool operator==(const FrameError& x, const FrameError& y) noexcept {
    return x.kind_ == y.kind_ && x.a_ == y.a_ && x.b_ == y.b_;
  }

 private:
  FrameError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b = 0)
      : std::runtime_error(std::move(text)), kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
};

struct TovanFrame;

struct FrameHeader {
  static constexpr std::size_t kLength = frame_constants::kHeaderLength;
  using Frame = TovanFrame;

  FrameType frame_type{};
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t payload_len = 0;

  // Throws payload_too_large beyond the limit.
  std::array<std::uint8_t, frame_constants::kHeaderLength> encode() const;
  // From the first 12 bytes (later ones are ignored). Checks, stopping at the first fault: at
  // least 12 bytes, the magic, the type, the length.
  static FrameHeader decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct PtyResizePayload {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  std::array<std::uint8_t, 4> encode() const noexcept;
  // Exactly 4 bytes, else invalid_resize_payload.
  static PtyResizePayload decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const PtyResizePayload&, const PtyResizePayload&) = default;
};

// One whole frame. The payload is a buffer of its own (never a view into a receive buffer).
struct TovanFrame {
  FrameType frame_type{};
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  Bytes payload;

  static TovanFrame rpc_req(Bytes payload) { return {FrameType::RpcReq, 0, 0, std::move(payload)}; }
  static TovanFrame rpc_resp(Bytes payload) { return {FrameType::RpcResp, 0, 0, std::move(payload)}; }
  static TovanFrame rpc_event(std::uint32_t session_id, Bytes payload) {
    return {FrameType::RpcEvent, 0, session_id, std::move(payload)};
  }
  static TovanFrame pty_input(std::uint32_t session_id, Bytes data) {
    return {FrameType::PtyInput, 0, session_id, std::move(data)};
  }
  static TovanFrame pty_output(std::uint32_t session_id, Bytes data) {
    return {FrameType::PtyOutput, 0, session_id, std::move(data)};
  }
  static TovanFrame pty_resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows);

  // Header and payload in one buffer; throws payload_too_large beyond the limit.
  std::vector<std::uint8_t> encode() const;
  // One frame from the start of `bytes` (later bytes are ignored); throws the header's errors,
  // or truncated_payload when the payload is short.
  static TovanFrame decode(std::span<const std::uint8_t> bytes);
  // The frame of a decoded header and its payload (copied).
  static TovanFrame assemble(const FrameHeader& header, std::span<const std::uint8_t> payload);

  friend bool operator==(const TovanFrame&, const TovanFrame&) = default;
};

// Reassembles frames from a byte stream read in arbitrary pieces (quarrin/base/frame_decoder.hpp):
// a header fault (bad magic, unknown type, oversized length) stops it until reset().
using FrameDecoder = IncrementalFrameDecoder<FrameHeader>;

}  // namespace quarrin::app
