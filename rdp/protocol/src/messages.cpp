#include "quarrin/rdp/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "quarrin/base/utf8.hpp"

namespace quarrin::rdp {

namespace {

constexpr std::size_t kInitialCapacity = 256;
constexpr std::size_t kJumpAbove = 512 * 1024;

std::string_view text_of(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

}  // namespace

// ---- HelperJsonWriter -------------------------------------------------------------------------------

HelperJsonWriter::~HelperJsonWriter() {
  secure_zero(data_, capacity_);
  delete[] data_;
}

// Room for `extra` more bytes within the frame limit; the buffer it leaves is wiped.
bool HelperJsonWriter::grow(std::size_t extra) {
  if (failed_) return false;
  if (extra > kMaxFramePayload || length_ + extra > kMaxFramePayload) {
    failed_ = true;
    return false;
  }
  const std::size_t needed = length_ + extra;
  if (needed <= capacity_) return true;
  std::size_t cap = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_;
  while (cap < needed) cap = cap > kJumpAbove ? kMaxFramePayload : cap * 2;
  char* grown = new (std::nothrow) char[cap];
  if (grown == nullptr) {
    failed_ = true;
    return false;
  }
  if (data_ != nullptr) {
    std::memcpy(grown, data_, length_);
    secure_zero(data_, capacity_);
    delete[] data_;
  }
  data_ = grown;
  capacity_ = cap;
  return true;
}

HelperJsonWriter& HelperJsonWriter::raw(std::string_view bytes) {
  if (!grow(bytes.size())) return *this;
  if (!bytes.empty()) std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
  return *this;
}

HelperJsonWriter& HelperJsonWriter::string(std::string_view text) {
  raw("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch != '"' && ch != '\\' && ch >= 0x20) continue;
    raw(text.substr(run, i - run));
    switch (ch) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\t': raw("\\t"); break;
      case '\n': raw("\\n"); break;
      case '\f': raw("\\f"); break;
      case '\r': raw("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 0xF]};
        raw(std::string_view(esc, sizeof esc));
      }
    }
    run = i + 1;
  }
  raw(text.substr(run));
  return raw("\"");
}

HelperJsonWriter& HelperJsonWriter::number(std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

HelperJsonWriter& HelperJsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

HelperJsonWriter& HelperJsonWriter::fixed2(double value) {
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    failed_ = true;
    return *this;
  }
  return raw(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::error_code HelperJsonWriter::send(FrameWriter& writer, RdpFrameType type) const {
  if (failed_) return std::make_error_code(std::errc::message_size);
  return writer.send(static_cast<std::uint8_t>(type), data_, length_);
}

std::size_t HelperJsonWriter::string_size(std::string_view text) noexcept {
  std::size_t n = 2;
  for (const char c : text) {
    const auto ch = static_cast<unsigned char>(c);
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

// ---- The messages -----------------------------------------------------------------------------------

std::error_code send_state_changed(FrameWriter& w, const char* state, const char* stage, const char* message,
                                   const char* error_code) {
  HelperJsonWriter b;
  b.raw("{\"state\":").string(state != nullptr ? state : "error");
  b.raw(",\"stage\":").string(text_of(stage));
  b.raw(",\"message\":").string(text_of(message));
  b.raw(",\"error_code\":").string(text_of(error_code)).raw("}");
  return b.send(w, RdpFrameType::stateChanged);
}

std::error_code send_surface_ready(FrameWriter& w, std::uint32_t generation, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride, std::uint64_t slot_size, const char* shm_path) {
  HelperJsonWriter b;
  b.raw("{\"generation\":").number(generation).raw(",\"width\":").number(width).raw(",\"height\":").number(height);
  b.raw(",\"stride\":").number(stride).raw(",\"pixel_format\":\"bgra8888\"");
  b.raw(",\"slot_size\":").number(slot_size).raw(",\"shm_path\":").string(text_of(shm_path)).raw("}");
  return b.send(w, RdpFrameType::surfaceReady);
}

std::error_code send_frame_ready(FrameWriter& w, const rdp_frame_ready& record) {
  std::uint8_t payload[kFrameReadySize];
  rdp_encode_frame_ready(&record, payload);
  return w.send(static_cast<std::uint8_t>(RdpFrameType::frameReady), payload, sizeof payload);
}

std::size_t utf8_cut(const std::uint8_t* text, std::size_t length, std::size_t limit) noexcept {
  if (length <= limit) return length;
  // The character nearest before the limit: one that reaches past it is dropped whole.
  for (std::size_t start = limit; start > 0 && limit - start < 3;) {
    --start;
    const quarrin::text::Utf8Sequence seq = quarrin::text::utf8_sequence(text + start, length - start);
    if (seq.len != 0) return start + seq.len > limit ? start : limit;
  }
  return limit;
}

std::error_code send_clipboard_update(FrameWriter& w, const std::uint8_t* text, std::size_t length) {
  if (text == nullptr && length > 0) return std::make_error_code(std::errc::invalid_argument);
  const std::size_t n = text == nullptr ? 0 : utf8_cut(text, length, kMaxFramePayload);
  return w.send(static_cast<std::uint8_t>(RdpFrameType::clipboardUpdate), text, n);
}

std::error_code send_cert_prompt(FrameWriter& w, std::uint64_t req_id, const char* host, std::uint32_t port,
                                 const char* common_name, const char* subject, const char* issuer,
                                 const char* fingerprint, bool is_changed, const char* old_fingerprint,
                                 bool is_gateway) {
  HelperJsonWriter b;
  b.raw("{\"req_id\":").number(req_id).raw(",\"host\":").string(text_of(host));
  b.raw(",\"port\":").number(port).raw(",\"common_name\":").string(text_of(common_name));
  b.raw(",\"subject\":").string(text_of(subject));
  b.raw(",\"issuer\":").string(text_of(issuer));
  b.raw(",\"fingerprint_sha256\":").string(text_of(fingerprint));
  b.raw(",\"is_changed\":").boolean(is_changed).raw(",\"is_gateway\":").boolean(is_gateway);
  b.raw(",\"old_fingerprint\":");
  if (old_fingerprint != nullptr && old_fingerprint[0] != '\0') {
    b.string(old_fingerprint);
  } else {
    b.raw("null");
  }
  b.raw("}");
  return b.send(w, RdpFrameType::certPrompt);
}

std::error_code send_cursor_update(FrameWriter& w, const char* kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t hotspot_x, std::uint32_t hotspot_y, const std::uint8_t* pixels,
                                   std::size_t pixels_length) {
  std::optional<std::string> encoded;
  if (pixels_length > 0) {
    encoded = base64_encode(pixels, pixels_length);
    if (!encoded) return std::make_error_code(std::errc::invalid_argument);
  }
  const std::string_view k = kind != nullptr ? std::string_view(kind) : std::string_view("default");
  HelperJsonWriter b;
  b.raw("{\"kind\":").string(k).raw(",\"visible\":").boolean(k != "hidden");
  b.raw(",\"width\":").number(width).raw(",\"height\":").number(height);
  b.raw(",\"hotspot_x\":").number(hotspot_x).raw(",\"hotspot_y\":").number(hotspot_y).raw(",\"bgra_base64\":");
  if (encoded) {
    b.raw("\"").raw(*encoded).raw("\"");
  } else {
    b.raw("null");
  }
  b.raw("}");
  return b.send(w, RdpFrameType::cursorUpdate);
}

std::error_code send_pong(FrameWriter& w, std::uint64_t token) {
  std::uint8_t payload[kPingSize];
  rdp_encode_ping(token, payload);
  return w.send(static_cast<std::uint8_t>(RdpFrameType::pong), payload, sizeof payload);
}

std::error_code send_metrics(FrameWriter& w, std::uint32_t width, std::uint32_t height, bool gfx_active,
                             bool clipboard_active, bool disp_active, std::uint64_t frames_total, double fps) {
  HelperJsonWriter b;
  b.raw("{\"fps\":").fixed2(fps).raw(",\"width\":").number(width).raw(",\"height\":").number(height);
  b.raw(",\"gfx_active\":").boolean(gfx_active).raw(",\"clipboard_active\":").boolean(clipboard_active);
  b.raw(",\"disp_active\":").boolean(disp_active).raw(",\"frames_total\":").number(frames_total).raw("}");
  return b.send(w, RdpFrameType::metrics);
}

std::error_code send_clipboard_file_list(FrameWriter& w, std::uint64_t offer_id,
                                         std::span<const ClipboardFileEntry> entries, std::uint64_t listed) {
  // Room kept for the counts and the closing "]}" within the frame limit.
  constexpr std::size_t kTextLimit = kMaxFramePayload - 80;
  std::uint64_t all = 0, offered = 0;
  for (const auto& e : entries) all += e.descriptors;
  if (listed == 0) listed = all;
  HelperJsonWriter b;
  b.raw("{\"offer_id\":").number(offer_id).raw(",\"entries\":[");
  for (std::size_t i = 0; i < entries.size() && !b.failed(); ++i) {
    const ClipboardFileEntry& e = entries[i];
    HelperJsonWriter head, tail;
    head.raw(i == 0 ? "" : ",").raw("{\"index\":").number(e.index).raw(",\"name\":");
    tail.raw(",\"is_dir\":").boolean(e.is_dir).raw(",\"size\":").number(e.size).raw("}");
    const std::size_t estimate = head.text().size() + tail.text().size() + HelperJsonWriter::string_size(e.name);
    const std::size_t length = b.text().size();
    if (length > kTextLimit - 1 || length + estimate > kTextLimit) break;
    b.raw(head.text()).string(e.name).raw(tail.text());
    offered += e.descriptors;
  }
  b.raw("]");
  if (offered < listed) b.raw(",\"listed\":").number(listed).raw(",\"offered\":").number(offered);
  b.raw("}");
  return b.send(w, RdpFrameType::clipboardFileList);
}

std::error_code send_clipboard_file_ready(FrameWriter& w, std::uint64_t offer_id, std::uint32_t top_index, bool ok,
                                          const char* local_path, const char* error) {
  HelperJsonWriter b;
  b.raw("{\"offer_id\":").number(offer_id).raw(",\"top_index\":").number(top_index);
  b.raw(",\"ok\":").boolean(ok).raw(",\"local_path\":").string(text_of(local_path));
  b.raw(",\"error\":").string(text_of(error)).raw("}");
  return b.send(w, RdpFrameType::clipboardFileReady);
}

std::optional<std::string> base64_encode(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes == nullptr && length > 0) return std::nullopt;
  std::string out;
  out.reserve((length / 3 + (length % 3 != 0 ? 1 : 0)) * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(bytes[i]) << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (length - i == 1) {
    const std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(bytes[i]) << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace quarrin::rdp
