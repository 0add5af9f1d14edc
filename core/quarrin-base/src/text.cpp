/*
 * Reads, writes and trims UTF-8 text, parses bounded decimals and folds ASCII case. decode_utf8_at
 * is the shared reader: trim and line_break_at take a code point and its byte length from it, then
 * test the code point against fixed ranges. Nothing is kept between calls. Both trims return views
 * rather than copies, so the caller's bytes must outlive the result.
 */
#include "quarrin/base/text.hpp"

#include <cstdint>

#include "quarrin/base/utf8.hpp"

namespace quarrin::text {

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const Utf8Sequence seq = utf8_sequence(s, i);
  // A malformed byte counts as length 1, so a loop that adds len still moves on. A genuine U+FFFD
  // has length 3, which tells it apart from the replacement.
  len = seq.len ? seq.len : 1;
  return seq.len ? seq.code : 0xFFFD;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product could wrap and look small. With max 65535 and
    // value 6553, digit 5 gives 65530 / 10 = 6553 and passes, while digit 6 gives 6552 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_valid_utf8(std::string_view s) noexcept {
  return utf8_check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()).valid_up_to == s.size();
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3; the low six bits, 0x29, give 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t line_break_at(std::string_view s, std::size_t i) noexcept {
  std::size_t len = 0;
  const char32_t c = decode_utf8_at(s, i, len);
  // CR LF yields 1 at the CR, so a caller that wants the pair as one break must look at the next
  // byte itself.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ? len : 0;
}

bool is_unicode_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_white_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    char32_t c = decode_utf8_at(s, start, len);
    // With U+3000 after one letter, end is 4, start goes back to 1, and 1 + 3 meets end. A tail
    // that is not exactly one code point stops the trimming and stays.
    if (start + len != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  // Some other character was found above, so find_last_not_of cannot return npos here.
  return s.substr(begin, s.find_last_not_of(ws) - begin + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up lie outside A to Z, so multi-byte UTF-8 passes through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quarrin::text
