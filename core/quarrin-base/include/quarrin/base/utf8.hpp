#pragma once
// UTF-8 validation with the "maximal subpart" rule: each invalid sequence (1 to 3 bytes) counts
// once, so a lossy decode writes one U+FFFD per invalid sequence rather than one per byte.
// Header-only: the SSH engine's terminal parsers and the SFTP codec use it on hot paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarrin::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Check {
  std::size_t valid_up_to;  // length of the valid prefix
  // Length of the invalid sequence at valid_up_to; 0 when the input is valid to its end or
  // merely ends inside a sequence that could still be completed.
  std::size_t error_len;
};

inline Utf8Check utf8_check(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs dominate terminal output: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return p[i + k] >= 0x80 && p[i + k] <= 0xBF; };
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, 1};
    }
    if (i + 1 >= n) return {i, 0};
    if (p[i + 1] < lo || p[i + 1] > hi) return {i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return {i, 0};
      if (!cont(k)) return {i, k};
    }
    i += width;
  }
  return {n, 0};
}

// Appends `bytes` decoded as UTF-8, each invalid sequence (and an unfinished one at the end)
// replaced by one U+FFFD.
inline void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    Utf8Check c = utf8_check(p, n);
    out.append(reinterpret_cast<const char*>(p), c.valid_up_to);
    if (c.valid_up_to == n) return;
    out += kReplacement;
    std::size_t skip = c.error_len ? c.error_len : n - c.valid_up_to;
    p += c.valid_up_to + skip;
    n -= c.valid_up_to + skip;
  }
}

inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

inline bool is_continuation(char c) noexcept {
  auto b = static_cast<std::uint8_t>(c);
  return b >= 0x80 && b <= 0xBF;
}

// The largest character boundary of `s` at or below `pos` (pos <= s.size()).
inline std::size_t floor_boundary(std::string_view s, std::size_t pos) noexcept {
  while (pos > 0 && pos < s.size() && is_continuation(s[pos])) --pos;
  return pos;
}

// The smallest character boundary of `s` at or above `pos`.
inline std::size_t ceil_boundary(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && is_continuation(s[pos])) ++pos;
  return pos;
}

}  // namespace quarrin::text
