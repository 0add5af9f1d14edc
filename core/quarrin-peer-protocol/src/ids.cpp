#include "quarrin/peer/ids.hpp"

#include <cstdio>

#include "quarrin/base/text.hpp"
#include "text.hpp"

namespace quarrin::peer {

namespace detail {

// Walks UTF-8 text one code point at a time; a byte that starts no valid sequence stands alone
// and is kept. Bytes are kept as they were, so what is not removed is the input unchanged.
std::string remove_white_space_and_hyphens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t cp = text::decode_utf8_at(text, i, len);
    if (cp == '-' || text::is_unicode_white_space(cp)) continue;
    out.append(text.substr(i, len));
  }
  return out;
}

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace detail

DeviceId DeviceId::from_pubkey(std::span<const std::uint8_t, 32> key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (auto byte : key) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  std::uint64_t id = hash % 900000000ULL + 100000000ULL;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(id));
  return DeviceId(buf);
}

Result<DeviceId> DeviceId::parse(std::string_view text) {
  std::string kept = detail::remove_white_space_and_hyphens(text);
  bool ok = kept.size() == 9;
  for (char c : kept) ok = ok && c >= '0' && c <= '9';
  if (!ok) return ProtocolError::invalid_device_id(std::string(text));
  return DeviceId(std::move(kept));
}

std::string DeviceId::formatted() const {
  bool digits = text_.size() == 9;
  for (char c : text_) digits = digits && c >= '0' && c <= '9';
  if (!digits) return text_;
  return text_.substr(0, 3) + " " + text_.substr(3, 3) + " " + text_.substr(6, 3);
}

std::string DeviceId::diagnostic() const {
  std::string out = "DeviceId(";
  detail::append_debug_string(out, text_);
  out.push_back(')');
  return out;
}

std::optional<std::string> normalize_ephemeral_code(std::string_view text) {
  std::string kept = detail::remove_white_space_and_hyphens(text);
  if (kept.size() != 8) return std::nullopt;
  for (char& c : kept) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return kept;
}

}  // namespace quarrin::peer
