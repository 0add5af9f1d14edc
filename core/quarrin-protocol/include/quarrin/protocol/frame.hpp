#pragma once
// Frames of the daemon's application socket: a 12-byte big-endian header
// {magic 'Q' 'N', type, flags, session id u32, payload length u32} and the payload.
// This header is free of I/O; `frame_io.hpp` reads and writes frames on sockets.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/protocol/bytes.hpp"

namespace quarrin::protocol {

inline constexpr std::uint8_t FRAME_MAGIC[2] = {'Q', 'N'};
inline constexpr std::size_t FRAME_HEADER_LEN = 12;
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 4194304;

enum class FrameType : std::uint8_t {
  RpcReq = 0x01,
  RpcResp = 0x02,
  RpcEvent = 0x03,
  PtyInput = 0x10,
  PtyOutput = 0x11,
  PtyResize = 0x12,
};

// The variant name, used as the `frame_type` field of log lines.
std::string_view to_string(FrameType t) noexcept;
std::optional<FrameType> frame_type_from_byte(std::uint8_t b) noexcept;

class FrameError : public std::runtime_error {
 public:
  enum class Kind { BadMagic, UnknownType, PayloadTooLarge, InvalidPtyResize, Io, Json };

  static FrameError bad_magic(std::uint8_t b0, std::uint8_t b1);
  static FrameError unknown_type(std::uint8_t type);
  static FrameError payload_too_large(std::uint64_t length);
  static FrameError invalid_pty_resize(std::size_t length);
  static FrameError io(std::string_view error_text);
  static FrameError json(std::string_view error_text);

  Kind kind() const noexcept { return kind_; }

 private:
  FrameError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct FrameHeader {
  FrameType frame_type{};
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t payload_len = 0;

  std::array<std::uint8_t, FRAME_HEADER_LEN> encode() const noexcept;
  // Checks magic, then type, then length, in that order; throws FrameError.
  static FrameHeader decode(const std::uint8_t (&bytes)[FRAME_HEADER_LEN]);
};

struct Frame {
  FrameType frame_type{};
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  Bytes payload;

  static Frame make(FrameType t, std::uint32_t session_id, Bytes payload) {
    return {t, 0, session_id, std::move(payload)};
  }
  FrameHeader header() const noexcept {
    return {frame_type, flags, session_id, static_cast<std::uint32_t>(payload.size())};
  }
};

// (columns, rows) from a 4-byte resize payload; throws FrameError::InvalidPtyResize otherwise.
std::pair<std::uint16_t, std::uint16_t> decode_pty_resize(std::span<const std::uint8_t> payload);
std::array<std::uint8_t, 4> encode_pty_resize(std::uint16_t cols, std::uint16_t rows) noexcept;

// Incremental decoding of a byte stream, for readers that receive data in arbitrary pieces.
// After an error the stream position is lost and the parser stays failed.
class FrameParser {
 public:
  void feed(std::span<const std::uint8_t> data);
  // The next complete frame, nullopt when more bytes are needed; throws FrameError.
  std::optional<Frame> next();
  std::size_t buffered() const noexcept { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::optional<FrameHeader> header_;
};

}  // namespace quarrin::protocol
