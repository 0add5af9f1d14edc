#pragma once
// Everything the helper tells the application: compact JSON built by a bounded builder, the two
// binary records and raw clipboard text, each written as one frame. Keys come in a fixed order;
// the application reads them by name.
//
// Each sender returns true when the frame was written, else false with errno: EMSGSIZE when the
// message would exceed the frame limit, or what the writer reported (EPIPE and EBADF have then
// marked it broken). Nothing partial is ever written.
#include <cstddef>
#include <cstdint>

#include "quarrin/rdp/frame_io.hpp"

namespace quarrin::rdp {

// Builds JSON text of at most kMaxFramePayload bytes, always zero-terminated. Once failed, every
// append does nothing and the message is not sent.
struct json_builder {
  char* data = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  bool failed = false;
};

bool jb_reserve(json_builder* b, std::size_t capacity);
void jb_free(json_builder* b);
void jb_append_raw(json_builder* b, const char* bytes, std::size_t count);
void jb_append_fmt(json_builder* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A JSON string literal; a missing text is written as "". The text ends at its first zero byte.
void jb_append_json_string(json_builder* b, const char* text);

struct rdp_clipboard_file_entry {
  std::uint32_t index = 0;
  const char* name = nullptr;
  bool is_dir = false;
  std::uint64_t size = 0;
};

bool rdp_send_state_changed(rdp_writer* w, const char* state, const char* stage, const char* message,
                            const char* error_code);
bool rdp_send_surface_ready(rdp_writer* w, std::uint32_t generation, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, std::uint64_t slot_size, const char* shm_path);
bool rdp_send_frame_ready(rdp_writer* w, const rdp_frame_ready* record);
// Text longer than the frame limit is cut at the last whole UTF-8 character within it.
bool rdp_send_clipboard_update(rdp_writer* w, const std::uint8_t* text, std::size_t length);
bool rdp_send_cert_prompt(rdp_writer* w, std::uint64_t req_id, const char* host, std::uint32_t port,
                          const char* common_name, const char* subject, const char* issuer, const char* fingerprint,
                          bool is_changed, const char* old_fingerprint, bool is_gateway);
bool rdp_send_cursor_update(rdp_writer* w, const char* kind, std::uint32_t width, std::uint32_t height,
                            std::uint32_t hotspot_x, std::uint32_t hotspot_y, const std::uint8_t* pixels,
                            std::size_t pixels_length);
bool rdp_send_pong(rdp_writer* w, std::uint64_t token);
bool rdp_send_metrics(rdp_writer* w, std::uint32_t width, std::uint32_t height, bool gfx_active, bool clipboard_active,
                      bool disp_active, std::uint64_t frames_total, double fps);
// Entries that would not fit are left out; the payload is always whole JSON.
bool rdp_send_clipboard_file_list(rdp_writer* w, std::uint64_t offer_id, const rdp_clipboard_file_entry* entries,
                                  std::size_t count);
bool rdp_send_clipboard_file_ready(rdp_writer* w, std::uint64_t offer_id, std::uint32_t top_index, bool ok,
                                   const char* local_path, const char* error);

// Standard Base64 with padding; null for missing bytes with a non-zero length, an overflowing
// size or a failed allocation. The caller frees it with free().
char* rdp_base64_encode(const std::uint8_t* bytes, std::size_t length);

// The longest prefix of `length` bytes that is at most `limit` bytes and does not end inside a
// UTF-8 character (text that is not UTF-8 is cut at the limit).
std::size_t rdp_utf8_cut(const std::uint8_t* text, std::size_t length, std::size_t limit);

}  // namespace quarrin::rdp
