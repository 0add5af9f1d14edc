/*
 * Turns requests, responses and raw bytes into complete frames while leaving few stray copies of
 * their text. JSON is built in one string whose space is reserved from an upper bound worked out
 * beforehand; frame_of then copies it behind a header and wipes the string. The returned vector
 * still holds the text, and wiping that is up to the caller.
 */
#include "link/wiped_frames.hpp"

#include <cstring>

#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app::detail {

namespace {

// Room for a number, and for true, false and null, which are shorter.
constexpr std::size_t kNumberBound = 40;

std::size_t string_bound(std::size_t n) noexcept { return 6 * n + 2; }

std::size_t id_bound(const std::optional<RpcId>& id) noexcept {
  if (!id) return 4;
  return id->is_number() ? kNumberBound : string_bound(id->string().size());
}

// Consumes the payload: it is wiped both when the frame is built and when it is too large. The
// length is capped at UINT32_MAX so that it fits the header field before the size check below.
std::vector<std::uint8_t> frame_of(FrameType type, std::string& payload) {
  const auto header =
      FrameHeader{type, 0, 0, static_cast<std::uint32_t>(std::min<std::size_t>(payload.size(), UINT32_MAX))};
  if (payload.size() > frame_constants::kMaxPayloadLength) {
    secure_wipe(payload);
    throw FrameError::payload_too_large(payload.size());
  }
  std::vector<std::uint8_t> out(frame_constants::kHeaderLength + payload.size());
  const auto h = header.encode();
  std::memcpy(out.data(), h.data(), h.size());
  std::memcpy(out.data() + h.size(), payload.data(), payload.size());
  secure_wipe(payload);
  return out;
}

}  // namespace

// An upper limit, not the exact size. {"a":"b"} gives 2 + 8 + 2 + 8 = 20 for 9 characters; the
// inner 2 is for the colon and a comma.
std::size_t json_text_bound(const JsonValue& v) noexcept {
  switch (v.type()) {
    case JsonValue::value_t::string: return string_bound(v.get_ref<const std::string&>().size());
    case JsonValue::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v) n += json_text_bound(e) + 1;
      return n;
    }
    case JsonValue::value_t::object: {
      std::size_t n = 2;
      for (const auto& [k, e] : v.items()) n += string_bound(k.size()) + 2 + json_text_bound(e);
      return n;
    }
    default: return kNumberBound;
  }
}

void append_json(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::string: json::write_string(out, v.get_ref<const std::string&>()); return;
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        json::write_string(out, k);
        out.push_back(':');
        append_json(out, e);
      }
      out.push_back('}');
      return;
    }
    default:
      out += v.dump();  // numbers, booleans, null: no secret, a few bytes
      return;
  }
}

std::vector<std::uint8_t> encode_request_frame(const RpcRequest& r) {
  std::string out;
  // The bound must not be too small: a string that grows moves to new memory and frees the old
  // block with its text unwiped. The 64 covers the fixed keys and punctuation, 38 characters here.
  out.reserve(64 + string_bound(r.jsonrpc.size()) + id_bound(r.id) + string_bound(r.method.size()) +
              (r.params ? json_text_bound(*r.params) : 0));
  out += "{\"jsonrpc\":";
  json::write_string(out, r.jsonrpc);
  if (r.id) {
    out += ",\"id\":";
    r.id->write(out);
  }
  out += ",\"method\":";
  json::write_string(out, r.method);
  if (r.params) {
    out += ",\"params\":";
    append_json(out, *r.params);
  }
  out += '}';
  return frame_of(FrameType::RpcReq, out);
}

// Unlike a request, a response without an id still writes one, as null. The bound takes in every
// member written below, so a new member needs its share added.
std::vector<std::uint8_t> encode_response_frame(const RpcResponse& r) {
  std::size_t bound = 64 + string_bound(r.jsonrpc.size()) + id_bound(r.id);
  if (r.result) bound += json_text_bound(*r.result);
  if (r.error)
    bound += 64 + string_bound(r.error->message.size()) + (r.error->data ? json_text_bound(*r.error->data) : 0);
  std::string out;
  out.reserve(bound);
  out += "{\"jsonrpc\":";
  json::write_string(out, r.jsonrpc);
  out += ",\"id\":";
  if (r.id)
    r.id->write(out);
  else
    out += "null";
  if (r.result) {
    out += ",\"result\":";
    append_json(out, *r.result);
  }
  if (r.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(r.error->code);
    out += ",\"message\":";
    json::write_string(out, r.error->message);
    if (r.error->data) {
      out += ",\"data\":";
      append_json(out, *r.error->data);
    }
    out += '}';
  }
  out += '}';
  return frame_of(FrameType::RpcResp, out);
}

// The payload goes straight into the frame with no string in between. An empty one is allowed and
// skips the copy, as its pointer may be null.
std::vector<std::uint8_t> encode_raw_frame(FrameType type, std::uint32_t session_id,
                                           std::span<const std::uint8_t> payload) {
  if (payload.size() > frame_constants::kMaxPayloadLength) throw FrameError::payload_too_large(payload.size());
  const auto h = FrameHeader{type, 0, session_id, static_cast<std::uint32_t>(payload.size())}.encode();
  std::vector<std::uint8_t> out(frame_constants::kHeaderLength + payload.size());
  std::memcpy(out.data(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(out.data() + h.size(), payload.data(), payload.size());
  return out;
}

}  // namespace quarrin::app::detail
