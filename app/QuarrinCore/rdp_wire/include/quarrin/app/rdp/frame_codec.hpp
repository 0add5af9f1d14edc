#pragma once
// The application's end of the RDP helper's frames: the header and frame with their checks, the
// incremental decoder the reader thread feeds with the helper's standard output, and the fixed
// binary payloads. The byte layout itself is quarrin_rdp_wire's (the helper links the same
// definitions); this adds the application's errors, owned buffers and the decoder.
//
//   RdpFrameDecoder decoder;
//   for (RdpFrame& frame : decoder.append(bytes)) dispatch(frame);   // throws RdpFrameError
//   std::vector<std::uint8_t> ping = encode_ping(seq, now_ms);
//
// Plain values without locks, I/O or threads; no Asio or Qt (the fuzz preset links this).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/frame_decoder.hpp"
#include "quarrin/rdp/wire.hpp"

namespace quarrin::app {

using rdp::RdpFrameType;
namespace rdp_mouse_flags = rdp::mouse_flags;
namespace rdp_key_flags = rdp::key_flags;

inline constexpr std::size_t kRdpFrameHeaderLength = rdp::kFrameHeaderSize;
inline constexpr std::uint32_t kRdpMaxPayloadLength = rdp::kMaxFramePayload;

// The type of a listed value; none for 0, 13 to 128 and 139 to 255.
std::optional<RdpFrameType> rdp_frame_type(std::uint8_t value) noexcept;
// "connect", "mouseEvent", ... as the types are named.
std::string_view rdp_frame_type_name(RdpFrameType type) noexcept;

class RdpFrameError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic,          // first, second: the two bytes received
    UnknownFrameType,      // first: the type byte
    PayloadTooLarge,       // first: the length
    InvalidPayloadLength,  // first: expected, second: received
    TruncatedHeader,       // first: bytes received
    TruncatedPayload,      // first: expected payload length, second: payload bytes received
  };

  static RdpFrameError invalid_magic(std::uint8_t first, std::uint8_t second);
  static RdpFrameError unknown_frame_type(std::uint8_t type);
  static RdpFrameError payload_too_large(std::uint64_t length);
  static RdpFrameError invalid_payload_length(std::uint64_t expected, std::uint64_t got);
  static RdpFrameError truncated_header(std::uint64_t got);
  static RdpFrameError truncated_payload(std::uint64_t expected, std::uint64_t got);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  friend bool operator==(const RdpFrameError& a, const RdpFrameError& b) noexcept {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  RdpFrameError(Kind kind, std::uint64_t first, std::uint64_t second, const std::string& text)
      : std::runtime_error(text), kind_(kind), first_(first), second_(second) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

struct RdpFrame;

struct RdpFrameHeader {
  static constexpr std::size_t kLength = kRdpFrameHeaderLength;
  using Frame = RdpFrame;

  RdpFrameType type = RdpFrameType::connect;
  std::uint8_t flags = 0;  // passed through; the application sends 0
  std::uint32_t seq = 0;
  std::uint32_t payload_len = 0;

  // Throws payload_too_large above kRdpMaxPayloadLength.
  std::vector<std::uint8_t> encode() const;
  // From the first 12 bytes (more are ignored): truncated_header, invalid_magic,
  // unknown_frame_type, payload_too_large, checked in that order.
  static RdpFrameHeader decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RdpFrameHeader&, const RdpFrameHeader&) = default;
};

struct RdpFrame {
  RdpFrameType type = RdpFrameType::connect;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> payload{};

  // Header then payload; throws payload_too_large for a payload above 1 MiB.
  std::vector<std::uint8_t> encode() const;
  // One frame from a buffer that starts with one; bytes after it are ignored. Header errors as
  // above, then truncated_payload.
  static RdpFrame decode(std::span<const std::uint8_t> bytes);
  // The frame of a decoded header and its payload (copied).
  static RdpFrame assemble(const RdpFrameHeader& header, std::span<const std::uint8_t> payload);

  friend bool operator==(const RdpFrame&, const RdpFrame&) = default;
};

// ---- fixed payloads: exactly their byte count, big-endian; decode throws invalid_payload_length

struct RdpMouseEventPayload {
  static constexpr std::size_t kByteCount = rdp::kMouseEventSize;
  std::uint16_t flags = 0;  // rdp_mouse_flags
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::int16_t wheel_delta = 0;
  std::uint32_t reserved = 0;

  std::vector<std::uint8_t> encode() const;
  static RdpMouseEventPayload decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RdpMouseEventPayload&, const RdpMouseEventPayload&) = default;
};

struct RdpKeyEventPayload {
  static constexpr std::size_t kByteCount = rdp::kKeyEventSize;
  std::uint16_t scancode = 0;
  std::uint16_t flags = 0;    // rdp_key_flags
  std::uint32_t unicode = 0;  // a code point, the lock states of a synchronisation, else unused

  std::vector<std::uint8_t> encode() const;
  static RdpKeyEventPayload decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RdpKeyEventPayload&, const RdpKeyEventPayload&) = default;
};

struct RdpResizePayload {
  static constexpr std::size_t kByteCount = rdp::kResizeSize;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale_percent = 0;

  std::vector<std::uint8_t> encode() const;
  static RdpResizePayload decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RdpResizePayload&, const RdpResizePayload&) = default;
};

// Also a pong: the ping's 8 bytes echoed.
struct RdpPingPayload {
  static constexpr std::size_t kByteCount = rdp::kPingSize;
  std::uint64_t timestamp_ms = 0;

  std::vector<std::uint8_t> encode() const;
  static RdpPingPayload decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RdpPingPayload&, const RdpPingPayload&) = default;
};

struct RdpFrameReadyPayload {
  static constexpr std::size_t kByteCount = rdp::kFrameReadySize;
  std::uint32_t generation = 0;
  std::uint32_t front_index = 0;
  std::uint64_t frame_seq = 0;
  std::uint32_t dirty_x = 0;
  std::uint32_t dirty_y = 0;
  std::uint32_t dirty_w = 0;
  std::uint32_t dirty_h = 0;

  std::vector<std::uint8_t> encode() const;
  static RdpFrameReadyPayload decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RdpFrameReadyPayload&, const RdpFrameReadyPayload&) = default;
};

// Whole frames in one buffer each, flags 0; byte for byte what RdpFrame::encode gives.
std::vector<std::uint8_t> encode_mouse_event(std::uint32_t seq, const RdpMouseEventPayload& payload);
std::vector<std::uint8_t> encode_key_event(std::uint32_t seq, const RdpKeyEventPayload& payload);
std::vector<std::uint8_t> encode_resize(std::uint32_t seq, const RdpResizePayload& payload);
std::vector<std::uint8_t> encode_ping(std::uint32_t seq, std::uint64_t timestamp_ms);

// ---- the incremental decoder ---------------------------------------------------------------

// Fed the helper's output as it arrives (quarrin/base/frame_decoder.hpp): it never
// resynchronises, a bad header fails every later call the same way until reset().
using RdpFrameDecoder = IncrementalFrameDecoder<RdpFrameHeader>;

}  // namespace quarrin::app
