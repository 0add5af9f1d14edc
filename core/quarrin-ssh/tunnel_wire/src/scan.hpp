#pragma once
// Walking the code points of outside text, and the bracket and address forms the checks share.
#include <string_view>

#include "quarrin/base/text.hpp"

namespace quarrin::ssh::wire::scan {

// Some code point of `s` satisfies `pred` (malformed UTF-8 counts as U+FFFD).
template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(s, i, len);
    if (pred(c)) return true;
    i += len;
  }
  return false;
}

// One enclosing pair of square brackets removed ("[" alone stays).
inline std::string_view strip_brackets(std::string_view s) {
  if (s.size() > 1 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

enum class Family { None, V4, V6 };
// The family of an IP literal (no brackets, no zone) and its bytes.
Family parse_ip(std::string_view s, unsigned char (&out)[16]);

}  // namespace quarrin::ssh::wire::scan
