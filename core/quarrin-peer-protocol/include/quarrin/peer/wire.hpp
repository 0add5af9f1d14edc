#pragma once
// The peer link's frame (an 18-byte big-endian header and a payload) and the channel envelope
// that carries exactly one message in each frame.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/peer/control.hpp"
#include "quarrin/peer/error.hpp"
#include "quarrin/peer/media.hpp"
#include "quarrin/peer/services.hpp"

namespace quarrin::peer {

inline constexpr std::uint16_t WIRE_MAGIC = 0x4252;  // 'B','R'
inline constexpr std::uint16_t WIRE_VERSION = 1;
inline constexpr std::size_t WIRE_HEADER_LEN = 18;
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;

inline constexpr std::uint8_t FLAG_KEYFRAME = 0x04;
inline constexpr std::uint8_t FLAG_CONTROL = 0x08;
inline constexpr std::uint8_t FLAG_BINARY_MEDIA = 0x10;

enum class ChannelId : std::uint8_t {
  Control = 0,
  Video = 1,
  AudioCursor = 2,
  Clipboard = 3,
  Terminal = 4,
  BulkData = 5
};
std::string_view diagnostic_name(ChannelId c) noexcept;

struct WireFrameHeader {
  std::uint64_t seq = 0;
  std::uint32_t payload_len = 0;
  std::uint16_t version = WIRE_VERSION;
  std::uint8_t flags = 0;
  ChannelId channel = ChannelId::Control;

  bool operator==(const WireFrameHeader&) const = default;
};

struct WireFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;  // shared between copies; null reads as empty
  std::uint64_t seq = 0;
  std::uint32_t payload_len = 0;  // the length of `payload`, written as stored
  std::uint16_t version = WIRE_VERSION;
  std::uint8_t flags = 0;
  ChannelId channel = ChannelId::Control;

  // A frame that owns `payload`, with `payload_len` set from it.
  static WireFrame make(ChannelId channel, std::uint8_t flags, std::uint64_t seq, std::vector<std::uint8_t> payload);

  std::span<const std::uint8_t> bytes() const noexcept;
  WireFrameHeader header() const noexcept { return {seq, payload_len, version, flags, channel}; }

  // 18 + payload bytes in one buffer; no checks.
  std::vector<std::uint8_t> encode() const;
  // Checks the header (length, magic, version, channel, payload limit, then the payload's
  // length) and copies the payload out; bytes after it are ignored.
  static Result<WireFrame> decode(std::span<const std::uint8_t> buf);
  // The same header checks on the first 18 bytes; needs no payload, allocates nothing.
  static Result<WireFrameHeader> decode_header(std::span<const std::uint8_t> buf);

  // Field by field, payloads by content.
  bool operator==(const WireFrame& o) const noexcept;
};

struct VideoMessage {
  VideoFrameMeta meta;
  std::vector<std::uint8_t> encoded_bytes;
  bool operator==(const VideoMessage&) const = default;
};

struct AudioMessage {
  AudioFrameMeta meta;
  std::vector<std::uint8_t> opus_bytes;
  bool operator==(const AudioMessage&) const = default;
};

struct WireMessage {
  std::variant<ControlMsg, VideoMessage, AudioMessage, CursorPacket, ClipboardMsg, PtyMsg, FileTransferMsg,
               PortForwardMsg>
      value;

  ChannelId channel() const noexcept;
  // JSON {"ch":...,"body":...} for every variant but video and audio, which use the binary media
  // layout (kind byte, u32 metadata length, metadata JSON, media bytes). A payload over
  // MAX_FRAME_PAYLOAD is PayloadTooLarge.
  Result<WireFrame> to_wire_frame(std::uint64_t seq) const;
  // What to_wire_frame(seq)->encode() gives, made in one buffer where it can be.
  Result<std::vector<std::uint8_t>> encode_frame(std::uint64_t seq) const;
  // Reads only the frame's flags and payload: the variant comes from the tag or the media kind
  // byte, whatever the channel. Media bytes are copied out.
  static Result<WireMessage> from_wire_frame(const WireFrame& frame);
  static Result<WireMessage> from_payload(std::uint8_t flags, std::span<const std::uint8_t> payload);

  bool operator==(const WireMessage&) const = default;
};

}  // namespace quarrin::peer
