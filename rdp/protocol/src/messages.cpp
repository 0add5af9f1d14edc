#include "quarrin/rdp/messages.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarrin::rdp {

namespace {

constexpr std::size_t kInitialCapacity = 256;
constexpr std::size_t kJumpAbove = 512 * 1024;

// Room for `extra` more bytes and the terminator, within the frame limit.
bool jb_grow(json_builder* b, std::size_t extra) {
  if (b->failed) return false;
  if (extra > kMaxFramePayload || b->length + extra > kMaxFramePayload) {
    b->failed = true;
    errno = EMSGSIZE;
    return false;
  }
  const std::size_t needed = b->length + extra + 1;
  if (needed <= b->capacity) return true;
  std::size_t cap = b->capacity < kInitialCapacity ? kInitialCapacity : b->capacity;
  while (cap < needed) cap = cap > kJumpAbove ? kMaxFramePayload + 1 : cap * 2;
  return jb_reserve(b, cap);
}

// Sends the finished text as one frame and frees it; errno of a failure is kept.
bool jb_send(json_builder* b, rdp_writer* w, RdpFrameType type) {
  bool ok = false;
  if (b->failed) {
    const int err = errno;
    jb_free(b);
    errno = err;
    return false;
  }
  ok = rdp_writer_send_raw(w, static_cast<std::uint8_t>(type), b->data, b->length);
  const int err = errno;
  jb_free(b);
  errno = err;
  return ok;
}

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Bytes `name` takes as a JSON string literal.
std::size_t escaped_size(const char* name) {
  std::size_t n = 2;
  for (const char* p = text_or_empty(name); *p != '\0'; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\' || ch == '\b' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') {
      n += 2;
    } else if (ch < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace

bool jb_reserve(json_builder* b, std::size_t capacity) {
  if (b == nullptr || b->failed) return false;
  if (capacity > kMaxFramePayload + 1) capacity = kMaxFramePayload + 1;
  if (capacity <= b->capacity) return true;
  auto* grown = static_cast<char*>(std::malloc(capacity));
  if (grown == nullptr) {
    b->failed = true;
    return false;
  }
  if (b->data != nullptr) {
    std::memcpy(grown, b->data, b->length + 1);
    rdp_secure_zero(b->data, b->capacity);
    std::free(b->data);
  } else {
    grown[0] = '\0';
  }
  b->data = grown;
  b->capacity = capacity;
  return true;
}

void jb_free(json_builder* b) {
  if (b == nullptr) return;
  if (b->data != nullptr) {
    rdp_secure_zero(b->data, b->capacity);
    std::free(b->data);
  }
  *b = {};
}

void jb_append_raw(json_builder* b, const char* bytes, std::size_t count) {
  if (b == nullptr || b->failed) return;
  if (!jb_grow(b, count)) return;
  if (count > 0) std::memcpy(b->data + b->length, bytes, count);
  b->length += count;
  b->data[b->length] = '\0';
}

void jb_append_fmt(json_builder* b, const char* format, ...) {
  if (b == nullptr || b->failed) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int measured = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (measured < 0) {
    va_end(again);
    b->failed = true;
    return;
  }
  if (!jb_grow(b, static_cast<std::size_t>(measured))) {
    va_end(again);
    return;
  }
  const int written = std::vsnprintf(b->data + b->length, static_cast<std::size_t>(measured) + 1, format, again);
  va_end(again);
  if (written != measured) {
    b->failed = true;
    b->data[b->length] = '\0';
    return;
  }
  b->length += static_cast<std::size_t>(written);
}

void jb_append_json_string(json_builder* b, const char* text) {
  if (b == nullptr || b->failed) return;
  const char* s = text_or_empty(text);
  jb_append_raw(b, "\"", 1);
  const char* run = s;
  for (const char* p = s;; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    const bool special = ch == '"' || ch == '\\' || (ch < 0x20 && ch != 0);
    if (!special && ch != 0) continue;
    jb_append_raw(b, run, static_cast<std::size_t>(p - run));
    if (ch == 0) break;
    switch (ch) {
      case '"': jb_append_raw(b, "\\\"", 2); break;
      case '\\': jb_append_raw(b, "\\\\", 2); break;
      case '\b': jb_append_raw(b, "\\b", 2); break;
      case '\t': jb_append_raw(b, "\\t", 2); break;
      case '\n': jb_append_raw(b, "\\n", 2); break;
      case '\f': jb_append_raw(b, "\\f", 2); break;
      case '\r': jb_append_raw(b, "\\r", 2); break;
      default: jb_append_fmt(b, "\\u%04x", ch); break;
    }
    run = p + 1;
  }
  jb_append_raw(b, "\"", 1);
}

bool rdp_send_state_changed(rdp_writer* w, const char* state, const char* stage, const char* message,
                            const char* error_code) {
  json_builder b;
  jb_reserve(&b, kInitialCapacity);
  jb_append_raw(&b, "{\"state\":", 9);
  jb_append_json_string(&b, state != nullptr ? state : "error");
  jb_append_raw(&b, ",\"stage\":", 9);
  jb_append_json_string(&b, stage);
  jb_append_raw(&b, ",\"message\":", 11);
  jb_append_json_string(&b, message);
  jb_append_raw(&b, ",\"error_code\":", 14);
  jb_append_json_string(&b, error_code);
  jb_append_raw(&b, "}", 1);
  return jb_send(&b, w, RdpFrameType::stateChanged);
}

bool rdp_send_surface_ready(rdp_writer* w, std::uint32_t generation, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, std::uint64_t slot_size, const char* shm_path) {
  json_builder b;
  jb_append_fmt(&b, "{\"generation\":%u,\"width\":%u,\"height\":%u,\"stride\":%u,\"pixel_format\":\"bgra8888\"",
                generation, width, height, stride);
  jb_append_fmt(&b, ",\"slot_size\":%llu,\"shm_path\":", static_cast<unsigned long long>(slot_size));
  jb_append_json_string(&b, shm_path);
  jb_append_raw(&b, "}", 1);
  return jb_send(&b, w, RdpFrameType::surfaceReady);
}

bool rdp_send_frame_ready(rdp_writer* w, const rdp_frame_ready* record) {
  if (record == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::uint8_t payload[kFrameReadySize];
  rdp_encode_frame_ready(record, payload);
  return rdp_writer_send_raw(w, static_cast<std::uint8_t>(RdpFrameType::frameReady), payload, sizeof payload);
}

std::size_t rdp_utf8_cut(const std::uint8_t* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  if (limit == 0) return 0;
  auto continuation = [&](std::size_t i) { return (text[i] & 0xC0) == 0x80; };
  if (!continuation(limit)) return limit;
  std::size_t start = limit;
  while (start > 0 && limit - start < 3 && continuation(start)) --start;
  const std::uint8_t lead = text[start];
  std::size_t need = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    need = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    need = 3;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    need = 4;
  }
  // A lead byte whose character reaches past the limit: drop the whole character.
  if (need != 0 && start + need > limit) return start;
  return limit;
}

bool rdp_send_clipboard_update(rdp_writer* w, const std::uint8_t* text, std::size_t length) {
  if (text == nullptr && length > 0) {
    errno = EINVAL;
    return false;
  }
  const std::size_t n = text == nullptr ? 0 : rdp_utf8_cut(text, length, kMaxFramePayload);
  return rdp_writer_send_raw(w, static_cast<std::uint8_t>(RdpFrameType::clipboardUpdate), text, n);
}

bool rdp_send_cert_prompt(rdp_writer* w, std::uint64_t req_id, const char* host, std::uint32_t port,
                          const char* common_name, const char* subject, const char* issuer, const char* fingerprint,
                          bool is_changed, const char* old_fingerprint, bool is_gateway) {
  json_builder b;
  jb_append_fmt(&b, "{\"req_id\":%llu,\"host\":", static_cast<unsigned long long>(req_id));
  jb_append_json_string(&b, host);
  jb_append_fmt(&b, ",\"port\":%u,\"common_name\":", port);
  jb_append_json_string(&b, common_name);
  jb_append_raw(&b, ",\"subject\":", 11);
  jb_append_json_string(&b, subject);
  jb_append_raw(&b, ",\"issuer\":", 10);
  jb_append_json_string(&b, issuer);
  jb_append_raw(&b, ",\"fingerprint_sha256\":", 22);
  jb_append_json_string(&b, fingerprint);
  jb_append_fmt(&b, ",\"is_changed\":%s,\"is_gateway\":%s,\"old_fingerprint\":", is_changed ? "true" : "false",
                is_gateway ? "true" : "false");
  if (old_fingerprint != nullptr && old_fingerprint[0] != '\0') {
    jb_append_json_string(&b, old_fingerprint);
  } else {
    jb_append_raw(&b, "null", 4);
  }
  jb_append_raw(&b, "}", 1);
  return jb_send(&b, w, RdpFrameType::certPrompt);
}

bool rdp_send_cursor_update(rdp_writer* w, const char* kind, std::uint32_t width, std::uint32_t height,
                            std::uint32_t hotspot_x, std::uint32_t hotspot_y, const std::uint8_t* pixels,
                            std::size_t pixels_length) {
  char* encoded = nullptr;
  if (pixels_length > 0) {
    encoded = rdp_base64_encode(pixels, pixels_length);
    if (encoded == nullptr) {
      if (errno == 0) errno = ENOMEM;
      return false;
    }
  }
  const char* k = kind != nullptr ? kind : "default";
  json_builder b;
  jb_reserve(&b, kInitialCapacity);
  jb_append_raw(&b, "{\"kind\":", 8);
  jb_append_json_string(&b, k);
  jb_append_fmt(&b, ",\"visible\":%s,\"width\":%u,\"height\":%u,\"hotspot_x\":%u,\"hotspot_y\":%u,\"bgra_base64\":",
                std::strcmp(k, "hidden") == 0 ? "false" : "true", width, height, hotspot_x, hotspot_y);
  if (encoded != nullptr) {
    jb_append_raw(&b, "\"", 1);
    jb_append_raw(&b, encoded, std::strlen(encoded));
    jb_append_raw(&b, "\"", 1);
    std::free(encoded);
  } else {
    jb_append_raw(&b, "null", 4);
  }
  jb_append_raw(&b, "}", 1);
  return jb_send(&b, w, RdpFrameType::cursorUpdate);
}

bool rdp_send_pong(rdp_writer* w, std::uint64_t token) {
  std::uint8_t payload[kPingSize];
  rdp_encode_ping(token, payload);
  return rdp_writer_send_raw(w, static_cast<std::uint8_t>(RdpFrameType::pong), payload, sizeof payload);
}

bool rdp_send_metrics(rdp_writer* w, std::uint32_t width, std::uint32_t height, bool gfx_active, bool clipboard_active,
                      bool disp_active, std::uint64_t frames_total, double fps) {
  if (!std::isfinite(fps)) fps = 0;
  json_builder b;
  jb_append_fmt(&b,
                "{\"fps\":%.2f,\"width\":%u,\"height\":%u,\"gfx_active\":%s,\"clipboard_active\":%s,\"disp_active\":%s,"
                "\"frames_total\":%llu}",
                fps, width, height, gfx_active ? "true" : "false", clipboard_active ? "true" : "false",
                disp_active ? "true" : "false", static_cast<unsigned long long>(frames_total));
  return jb_send(&b, w, RdpFrameType::metrics);
}

bool rdp_send_clipboard_file_list(rdp_writer* w, std::uint64_t offer_id, const rdp_clipboard_file_entry* entries,
                                  std::size_t count) {
  if (entries == nullptr && count > 0) {
    errno = EINVAL;
    return false;
  }
  // Room kept for the closing "]}" within the frame limit.
  constexpr std::size_t kTextLimit = kMaxFramePayload - 16;
  json_builder b;
  jb_append_fmt(&b, "{\"offer_id\":%llu,\"entries\":[", static_cast<unsigned long long>(offer_id));
  for (std::size_t i = 0; i < count && !b.failed; ++i) {
    const rdp_clipboard_file_entry& e = entries[i];
    char head[64], tail[80];
    const int head_len = std::snprintf(head, sizeof head, "%s{\"index\":%u,\"name\":", i == 0 ? "" : ",", e.index);
    const int tail_len = std::snprintf(tail, sizeof tail, ",\"is_dir\":%s,\"size\":%llu}", e.is_dir ? "true" : "false",
                                       static_cast<unsigned long long>(e.size));
    const std::size_t estimate =
        static_cast<std::size_t>(head_len) + static_cast<std::size_t>(tail_len) + escaped_size(e.name);
    if (b.length > kTextLimit - 1 || b.length + estimate > kTextLimit) break;
    jb_append_raw(&b, head, static_cast<std::size_t>(head_len));
    jb_append_json_string(&b, e.name);
    jb_append_raw(&b, tail, static_cast<std::size_t>(tail_len));
  }
  jb_append_raw(&b, "]}", 2);
  return jb_send(&b, w, RdpFrameType::clipboardFileList);
}

bool rdp_send_clipboard_file_ready(rdp_writer* w, std::uint64_t offer_id, std::uint32_t top_index, bool ok,
                                   const char* local_path, const char* error) {
  json_builder b;
  jb_append_fmt(&b, "{\"offer_id\":%llu,\"top_index\":%u,\"ok\":%s,\"local_path\":",
                static_cast<unsigned long long>(offer_id), top_index, ok ? "true" : "false");
  jb_append_json_string(&b, local_path);
  jb_append_raw(&b, ",\"error\":", 9);
  jb_append_json_string(&b, error);
  jb_append_raw(&b, "}", 1);
  return jb_send(&b, w, RdpFrameType::clipboardFileReady);
}

char* rdp_base64_encode(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes == nullptr && length > 0) return nullptr;
  const std::size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  if (groups > (SIZE_MAX - 1) / 4) return nullptr;
  auto* out = static_cast<char*>(std::malloc(groups * 4 + 1));
  if (out == nullptr) return nullptr;
  std::size_t o = 0, i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(bytes[i]) << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (length - i == 1) {
    const std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (length - i == 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(bytes[i]) << 16) | (bytes[i + 1] << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

}  // namespace quarrin::rdp
