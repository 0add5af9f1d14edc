#include "quarrin/peer/ids.hpp"

#include <cstdio>

#include "text.hpp"

namespace quarrin::peer {

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace detail {

// Walks UTF-8 text: one code point at a time, a byte that starts no valid sequence on its own.
// Bytes are kept as they were, so what is not removed is the input unchanged.
std::string remove_white_space_and_hyphens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = next_code_point(text, i);
    if (cp != kNotACodePoint && (cp == '-' || is_unicode_white_space(cp))) {
      i += len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::pair<char32_t, std::size_t> next_code_point(std::string_view t, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < t.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) >= 0xA0)) {
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(1) < 0x90) &&
      !(c == 0xF4 && b(1) >= 0x90)) {
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  return {kNotACodePoint, 1};
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = next_code_point(text, begin);
    if (cp == kNotACodePoint || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = next_code_point(text, i);
    i += len;
    if (cp == kNotACodePoint || !is_unicode_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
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
