// The frame header checks and the channel envelope's payload forms.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "quarrin/peer/wire.hpp"
#include "records.hpp"

namespace quarrin::peer {

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(a_ & 0xFFFF));
      return "invalid frame magic: expected 0x4252 ('BR'), got 0x" + std::string(hex);
    }
    case Kind::UnsupportedVersion: return "unsupported protocol version: " + std::to_string(a_);
    case Kind::UnknownChannel: return "unknown channel id: " + std::to_string(a_);
    case Kind::PayloadTooLarge:
      return "frame payload too large: " + std::to_string(a_) + " bytes (max " + std::to_string(b_) + ")";
    case Kind::Truncated: return "truncated frame: needed " + std::to_string(a_) + " bytes, got " + std::to_string(b_);
    case Kind::InvalidDeviceId: return "invalid 9-digit device id: " + text_;
    case Kind::InvalidUri: return "invalid brisle:// URI: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::ViewOnly: return "view-only session forbids input or clipboard writes";
  }
  return "peer protocol error";
}

std::string_view diagnostic_name(ChannelId c) noexcept {
  static constexpr std::string_view kNames[] = {"Control", "Video", "AudioCursor", "Clipboard", "Terminal", "BulkData"};
  auto i = static_cast<std::size_t>(c);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

// ---- frames ----------------------------------------------------------------------------

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }
void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

const std::vector<std::uint8_t>& empty_payload() {
  static const std::vector<std::uint8_t> kEmpty;
  return kEmpty;
}

}  // namespace

WireFrame WireFrame::make(ChannelId channel, std::uint8_t flags, std::uint64_t seq, std::vector<std::uint8_t> payload) {
  WireFrame f;
  f.payload_len = static_cast<std::uint32_t>(payload.size());
  f.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  f.seq = seq;
  f.flags = flags;
  f.channel = channel;
  return f;
}

std::span<const std::uint8_t> WireFrame::bytes() const noexcept {
  return payload ? std::span<const std::uint8_t>(*payload) : std::span<const std::uint8_t>(empty_payload());
}

std::vector<std::uint8_t> WireFrame::encode() const {
  auto body = bytes();
  std::vector<std::uint8_t> out(WIRE_HEADER_LEN + body.size());
  put_be(out.data(), WIRE_MAGIC, 2);
  put_be(out.data() + 2, version, 2);
  out[4] = static_cast<std::uint8_t>(channel);
  out[5] = flags;
  put_be(out.data() + 6, seq, 8);
  put_be(out.data() + 14, payload_len, 4);
  if (!body.empty()) std::memcpy(out.data() + WIRE_HEADER_LEN, body.data(), body.size());
  return out;
}

Result<WireFrameHeader> WireFrame::decode_header(std::span<const std::uint8_t> buf) {
  if (buf.size() < WIRE_HEADER_LEN) return ProtocolError::truncated(WIRE_HEADER_LEN, buf.size());
  const std::uint8_t* p = buf.data();
  if (std::uint16_t magic = be16(p); magic != WIRE_MAGIC) return ProtocolError::invalid_magic(magic);
  if (std::uint16_t version = be16(p + 2); version != WIRE_VERSION) {
    return ProtocolError::unsupported_version(version);
  }
  if (p[4] > static_cast<std::uint8_t>(ChannelId::BulkData)) return ProtocolError::unknown_channel(p[4]);
  std::uint32_t len = be32(p + 14);
  if (len > MAX_FRAME_PAYLOAD) return ProtocolError::payload_too_large(len, MAX_FRAME_PAYLOAD);
  return WireFrameHeader{be64(p + 6), len, WIRE_VERSION, p[5], static_cast<ChannelId>(p[4])};
}

Result<WireFrame> WireFrame::decode(std::span<const std::uint8_t> buf) {
  auto header = decode_header(buf);
  if (!header) return header.error();
  const WireFrameHeader& h = header.value();
  std::uint64_t needed = WIRE_HEADER_LEN + static_cast<std::uint64_t>(h.payload_len);
  if (buf.size() < needed) return ProtocolError::truncated(needed, buf.size());
  auto body = buf.subspan(WIRE_HEADER_LEN, h.payload_len);
  return make(h.channel, h.flags, h.seq, std::vector<std::uint8_t>(body.begin(), body.end()));
}

bool WireFrame::operator==(const WireFrame& o) const noexcept {
  auto a = bytes();
  auto b = o.bytes();
  return seq == o.seq && payload_len == o.payload_len && version == o.version && flags == o.flags &&
         channel == o.channel && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- the channel envelope --------------------------------------------------------------

ChannelId WireMessage::channel() const noexcept {
  static constexpr ChannelId kChannels[] = {ChannelId::Control,     ChannelId::Video,     ChannelId::AudioCursor,
                                            ChannelId::AudioCursor, ChannelId::Clipboard, ChannelId::Terminal,
                                            ChannelId::BulkData,    ChannelId::BulkData};
  return kChannels[value.index()];
}

namespace {

constexpr std::uint8_t kMediaVideo = 1;
constexpr std::uint8_t kMediaAudio = 2;

// kind byte, meta length (u32 big-endian), meta JSON, media bytes: one buffer of its final size.
Result<std::vector<std::uint8_t>> media_payload(std::uint8_t kind, const std::string& meta,
                                                std::span<const std::uint8_t> media) {
  std::uint64_t total = 5 + static_cast<std::uint64_t>(meta.size()) + media.size();
  if (total > MAX_FRAME_PAYLOAD) return ProtocolError::payload_too_large(total, MAX_FRAME_PAYLOAD);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total));
  out[0] = kind;
  put_be(out.data() + 1, meta.size(), 4);
  std::memcpy(out.data() + 5, meta.data(), meta.size());
  if (!media.empty()) std::memcpy(out.data() + 5 + meta.size(), media.data(), media.size());
  return out;
}

}  // namespace

// ---- terminal bytes --------------------------------------------------------------------
//
// A terminal's keystrokes and output are most of what a link carries while someone types, one
// small message each, and both ends write them in one form, the strict writer's:
//   {"ch":"pty","body":{"kind":"input","term_id":"<36 characters>","data":[<bytes>]}}
// That form is written and read here without the value tree. Any other text (members in another
// order, white space, escapes, other messages) goes to the strict reader, which reads this form
// to the same message.

namespace {

constexpr std::string_view kTerminalHead = R"({"ch":"pty","body":{"kind":")";
constexpr std::string_view kTerminalId = R"(","term_id":")";
constexpr std::string_view kTerminalData = R"(","data":[)";
constexpr std::string_view kTerminalTail = "]}}";
constexpr std::size_t kUuidText = 36;

struct TerminalBytes {
  bool input = false;
  const Uuid* term_id = nullptr;
  const std::vector<std::uint8_t>* data = nullptr;
};

std::optional<TerminalBytes> terminal_bytes_of(const WireMessage& m) {
  const auto* pty = std::get_if<PtyMsg>(&m.value);
  if (!pty) return std::nullopt;
  if (const auto* in = std::get_if<PtyMsg::Input>(&pty->value)) return TerminalBytes{true, &in->term_id, &in->data};
  if (const auto* out = std::get_if<PtyMsg::Output>(&pty->value))
    return TerminalBytes{false, &out->term_id, &out->data};
  return std::nullopt;
}

std::size_t decimal_length(std::uint8_t b) { return b >= 100 ? 3 : b >= 10 ? 2 : 1; }

std::size_t terminal_text_length(const TerminalBytes& t) {
  std::size_t n = kTerminalHead.size() + (t.input ? 5 : 6) + kTerminalId.size() + kUuidText + kTerminalData.size() +
                  kTerminalTail.size();
  for (std::uint8_t b : *t.data) n += decimal_length(b) + 1;
  return t.data->empty() ? n : n - 1;  // no comma after the last
}

// The text at `out`, which has room for terminal_text_length(t) bytes.
void write_terminal_text(std::uint8_t* out, const TerminalBytes& t) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  put(kTerminalHead);
  put(t.input ? "input" : "output");
  put(kTerminalId);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = static_cast<std::uint8_t>(kHex[t.term_id->bytes[i] >> 4]);
    *out++ = static_cast<std::uint8_t>(kHex[t.term_id->bytes[i] & 0xF]);
  }
  put(kTerminalData);
  bool first = true;
  for (std::uint8_t b : *t.data) {
    if (!first) *out++ = ',';
    first = false;
    if (b >= 100) *out++ = static_cast<std::uint8_t>('0' + b / 100);
    if (b >= 10) *out++ = static_cast<std::uint8_t>('0' + b / 10 % 10);
    *out++ = static_cast<std::uint8_t>('0' + b % 10);
  }
  put(kTerminalTail);
}

std::vector<std::uint8_t> terminal_text(const TerminalBytes& t) {
  std::vector<std::uint8_t> out(terminal_text_length(t));
  write_terminal_text(out.data(), t);
  return out;
}

// The message of a text in exactly the written form; nothing for any other text.
std::optional<WireMessage> read_terminal_text(std::string_view text) {
  if (!text.starts_with(kTerminalHead)) return std::nullopt;
  text.remove_prefix(kTerminalHead.size());
  const bool input = text.starts_with("input");
  if (!input && !text.starts_with("output")) return std::nullopt;
  text.remove_prefix(input ? 5 : 6);
  if (!text.starts_with(kTerminalId)) return std::nullopt;
  text.remove_prefix(kTerminalId.size());
  // Of 36 characters only the hyphenated form parses, as the strict reader's UUID field takes it.
  std::optional<Uuid> id = text.size() >= kUuidText ? Uuid::parse(text.substr(0, kUuidText)) : std::nullopt;
  if (!id) return std::nullopt;
  text.remove_prefix(kUuidText);
  if (!text.starts_with(kTerminalData)) return std::nullopt;
  text.remove_prefix(kTerminalData.size());
  std::vector<std::uint8_t> data;
  if (!text.starts_with(']')) {
    data.reserve(text.size() / 2);
    for (;;) {
      // A JSON integer 0 to 255: one to three digits, no leading zero.
      std::size_t digits = 0;
      unsigned value = 0;
      while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
        value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
      if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
      data.push_back(static_cast<std::uint8_t>(value));
      text.remove_prefix(digits);
      if (!text.starts_with(',')) break;
      text.remove_prefix(1);
    }
  }
  if (text != kTerminalTail) return std::nullopt;
  if (input) return WireMessage{PtyMsg{PtyMsg::Input{*id, std::move(data)}}};
  return WireMessage{PtyMsg{PtyMsg::Output{*id, std::move(data)}}};
}

}  // namespace

Result<std::vector<std::uint8_t>> WireMessage::encode_frame(std::uint64_t seq) const {
  if (auto t = terminal_bytes_of(*this)) {
    const std::size_t length = terminal_text_length(*t);
    if (length > MAX_FRAME_PAYLOAD) return ProtocolError::payload_too_large(length, MAX_FRAME_PAYLOAD);
    std::vector<std::uint8_t> out(WIRE_HEADER_LEN + length);
    put_be(out.data(), WIRE_MAGIC, 2);
    put_be(out.data() + 2, WIRE_VERSION, 2);
    out[4] = static_cast<std::uint8_t>(ChannelId::Terminal);
    out[5] = 0;
    put_be(out.data() + 6, seq, 8);
    put_be(out.data() + 14, length, 4);
    write_terminal_text(out.data() + WIRE_HEADER_LEN, *t);
    return out;
  }
  auto frame = to_wire_frame(seq);
  if (!frame) return frame.error();
  return frame->encode();
}

Result<WireFrame> WireMessage::to_wire_frame(std::uint64_t seq) const {
  if (auto t = terminal_bytes_of(*this)) {
    std::vector<std::uint8_t> payload = terminal_text(*t);
    if (payload.size() > MAX_FRAME_PAYLOAD) return ProtocolError::payload_too_large(payload.size(), MAX_FRAME_PAYLOAD);
    return WireFrame::make(ChannelId::Terminal, 0, seq, std::move(payload));
  }
  if (const auto* video = std::get_if<VideoMessage>(&value)) {
    auto payload = media_payload(kMediaVideo, to_json(video->meta), video->encoded_bytes);
    if (!payload) return payload.error();
    std::uint8_t flags = FLAG_BINARY_MEDIA | (video->meta.is_keyframe ? FLAG_KEYFRAME : 0);
    return WireFrame::make(ChannelId::Video, flags, seq, std::move(payload).value());
  }
  if (const auto* audio = std::get_if<AudioMessage>(&value)) {
    auto payload = media_payload(kMediaAudio, to_json(audio->meta), audio->opus_bytes);
    if (!payload) return payload.error();
    return WireFrame::make(ChannelId::AudioCursor, FLAG_BINARY_MEDIA, seq, std::move(payload).value());
  }
  std::string text = to_json(*this);
  if (text.size() > MAX_FRAME_PAYLOAD) return ProtocolError::payload_too_large(text.size(), MAX_FRAME_PAYLOAD);
  std::uint8_t flags = std::holds_alternative<ControlMsg>(value) ? FLAG_CONTROL : 0;
  return WireFrame::make(channel(), flags, seq, std::vector<std::uint8_t>(text.begin(), text.end()));
}

Result<WireMessage> WireMessage::from_wire_frame(const WireFrame& frame) {
  return from_payload(frame.flags, frame.bytes());
}

Result<WireMessage> WireMessage::from_payload(std::uint8_t flags, std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!(flags & FLAG_BINARY_MEDIA)) {
    if (auto terminal = read_terminal_text(text)) return std::move(*terminal);
    return from_json<WireMessage>(text);
  }

  if (payload.size() < 5) return ProtocolError::truncated(5, payload.size());
  std::uint64_t meta_len = be32(payload.data() + 1);
  if (payload.size() < 5 + meta_len) return ProtocolError::truncated(5 + meta_len, payload.size());
  std::uint8_t kind = payload[0];
  if (kind != kMediaVideo && kind != kMediaAudio) return ProtocolError::unknown_channel(kind);
  std::string_view meta = text.substr(5, static_cast<std::size_t>(meta_len));
  auto media = payload.subspan(5 + static_cast<std::size_t>(meta_len));
  std::vector<std::uint8_t> bytes(media.begin(), media.end());
  if (kind == kMediaVideo) {
    auto m = from_json<VideoFrameMeta>(meta);
    if (!m) return m.error();
    return WireMessage{VideoMessage{std::move(m).value(), std::move(bytes)}};
  }
  auto m = from_json<AudioFrameMeta>(meta);
  if (!m) return m.error();
  return WireMessage{AudioMessage{std::move(m).value(), std::move(bytes)}};
}

}  // namespace quarrin::peer
