#pragma once
// The project's one UTF-8 decoder (`utf8_sequence`) and what is built on it: validation with the
// "maximal subpart" rule (each invalid sequence of 1 to 3 bytes counts once, so a lossy decode
// writes one U+FFFD per invalid sequence rather than one per byte) and character boundaries.
// `text.hpp` decodes a code point at a time and trims by the same rule. Header-only: the SSH
// engine's terminal parsers and the SFTP codec use it on hot paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarrin::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at the front of p[0..n) (n >= 1), by the one rule every decoder of the
// project follows: no overlong form, no surrogate, nothing past U+10FFFF.
struct Utf8Sequence {
  char32_t code;     // the code point when `len` is not 0
  std::uint8_t len;  // 1 to 4 for a valid sequence; 0 otherwise
  // Invalid: the length of the maximal invalid subpart (1 to 3); 0 when the bytes merely end
  // inside a sequence that could still be completed.
  std::uint8_t error_len;
};

inline Utf8Sequence utf8_sequence(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t b = p[0];
  if (b < 0x80) return {b, 1, 0};
  std::uint8_t width;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t code;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    code = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    code = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  if (n < 2) return {0, 0, 0};
  if (p[1] < lo || p[1] > hi) return {0, 0, 1};
  code = (code << 6) | (p[1] & 0x3F);
  for (std::uint8_t k = 2; k < width; ++k) {
    if (k >= n) return {0, 0, 0};
    if (p[k] < 0x80 || p[k] > 0xBF) return {0, 0, k};
    code = (code << 6) | (p[k] & 0x3F);
  }
  return {code, width, 0};
}

inline Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) noexcept {
  return utf8_sequence(reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i);
}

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
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence(p + i, n - i);
    if (seq.len == 0) return {i, seq.error_len};
    i += seq.len;
  }
  return {n, 0};
}

// Appends `bytes` decoded as UTF-8, each invalid sequence (and an unfinished one at the end)
// replaced by one U+FFFD. `Out` is std::string or SecretString: anything with append(string_view).
template <class Out>
void append_utf8_lossy(Out& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    Utf8Check c = utf8_check(p, n);
    out.append(std::string_view(reinterpret_cast<const char*>(p), c.valid_up_to));
    if (c.valid_up_to == n) return;
    out.append(kReplacement);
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
