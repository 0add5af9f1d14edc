#pragma once
// Everything the helper tells the application: compact JSON built by the helper's own writer, the
// two binary records and raw clipboard text, each written as one frame. Keys come in a fixed
// order; the application reads them by name.
//
// Each sender returns the error of the send, none when the frame was written: EMSGSIZE
// (std::errc::message_size) when the message would exceed the frame limit, or what the writer
// reported (EPIPE and EBADF have then broken it). Nothing partial is ever written. A missing
// (null) text is written as "".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "quarrin/rdp/frame_io.hpp"

namespace quarrin::rdp {

// The helper's own JSON writer (it links nothing of the daemon, whose writer it would otherwise
// share): compact text of at most kMaxFramePayload bytes in a buffer wiped whenever it moves or
// goes. A write that would pass the limit fails the message: it and every later write do nothing,
// and send() refuses with EMSGSIZE.
class HelperJsonWriter {
 public:
  HelperJsonWriter() = default;
  ~HelperJsonWriter();
  HelperJsonWriter(const HelperJsonWriter&) = delete;
  HelperJsonWriter& operator=(const HelperJsonWriter&) = delete;

  // Bytes as they are (punctuation, keys, numbers already written).
  HelperJsonWriter& raw(std::string_view bytes);
  // A JSON string literal: the quotation mark, the reverse solidus and control characters escaped,
  // every other byte as it is.
  HelperJsonWriter& string(std::string_view text);
  HelperJsonWriter& number(std::uint64_t value);
  HelperJsonWriter& boolean(bool value);
  // With two decimals; anything not finite as 0.00.
  HelperJsonWriter& fixed2(double value);

  bool failed() const noexcept { return failed_; }
  std::string_view text() const noexcept { return {data_ ? data_ : "", length_}; }
  // Sends the text as one frame of `type`.
  std::error_code send(FrameWriter& writer, RdpFrameType type) const;

  // The bytes `text` takes as a JSON string literal.
  static std::size_t string_size(std::string_view text) noexcept;

 private:
  bool grow(std::size_t extra);

  char* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

struct ClipboardFileEntry {
  std::uint32_t index = 0;
  std::string_view name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t descriptors = 1;  // the server's descriptors this entry stands for (a folder's own and its contents')
};

std::error_code send_state_changed(FrameWriter& w, const char* state, const char* stage, const char* message,
                                   const char* error_code);
std::error_code send_surface_ready(FrameWriter& w, std::uint32_t generation, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride, std::uint64_t slot_size, const char* shm_path);
std::error_code send_frame_ready(FrameWriter& w, const rdp_frame_ready& record);
// Text longer than the frame limit is cut at the last whole UTF-8 character within it.
std::error_code send_clipboard_update(FrameWriter& w, const std::uint8_t* text, std::size_t length);
std::error_code send_cert_prompt(FrameWriter& w, std::uint64_t req_id, const char* host, std::uint32_t port,
                                 const char* common_name, const char* subject, const char* issuer,
                                 const char* fingerprint, bool is_changed, const char* old_fingerprint,
                                 bool is_gateway);
std::error_code send_cursor_update(FrameWriter& w, const char* kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t hotspot_x, std::uint32_t hotspot_y, const std::uint8_t* pixels,
                                   std::size_t pixels_length);
std::error_code send_pong(FrameWriter& w, std::uint64_t token);
std::error_code send_metrics(FrameWriter& w, std::uint32_t width, std::uint32_t height, bool gfx_active,
                             bool clipboard_active, bool disp_active, std::uint64_t frames_total, double fps);
// Entries that would not fit are left out; the payload is always whole JSON. When the offer holds
// fewer of the server's descriptors than it listed (`listed`, 0: the entries' own count), that is
// said: "listed" and "offered", the descriptors of the entries written.
std::error_code send_clipboard_file_list(FrameWriter& w, std::uint64_t offer_id,
                                         std::span<const ClipboardFileEntry> entries, std::uint64_t listed = 0);
std::error_code send_clipboard_file_ready(FrameWriter& w, std::uint64_t offer_id, std::uint32_t top_index, bool ok,
                                          const char* local_path, const char* error);

// Standard Base64 with padding; none for missing bytes with a non-zero length.
std::optional<std::string> base64_encode(const std::uint8_t* bytes, std::size_t length);

// The longest prefix of `length` bytes that is at most `limit` bytes and does not end inside a
// UTF-8 character (text that is not UTF-8 is cut at the limit).
std::size_t utf8_cut(const std::uint8_t* text, std::size_t length, std::size_t limit) noexcept;

}  // namespace quarrin::rdp
