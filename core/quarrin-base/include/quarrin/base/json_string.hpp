#pragma once
// The one JSON string writer of the daemon and the application: a string literal appended to a
// std::string or, for text that holds a secret, straight into a SecretString, so that no buffer
// of its own ever holds the text.
//
//   std::string out;  json::write_string(out, "a\"b");                 // "a\"b"
//   SecretString token;  json::write_string(token, password.view());
//   json::write_string(out, "a/b", {.escape_solidus = true});        // "a\/b"
//
// Escaped: the quotation mark, the reverse solidus, and control characters (as \b \f \n \r \t,
// else \u00XX with lower-case hex); the solidus only when asked. Everything else passes through;
// each byte that does not begin a valid UTF-8 sequence (a stray continuation, a cut sequence, an
// overlong form, a surrogate, past U+10FFFF) becomes U+FFFD, so the text is always valid JSON.
// Header-only and free of any JSON library.
#include <cstddef>
#include <string_view>

#include "quarrin/base/utf8.hpp"

namespace quarrin::json {

struct StringStyle {
  bool escape_solidus = false;  // "/" as "\/", for readers that look for "</"
};

// `Out` is std::string or SecretString: anything with push_back(char) and append(string_view).
template <class Out>
void write_string(Out& out, std::string_view s, StringStyle style = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    const auto* run = p;
    while (p < e && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && !(*p == '/' && style.escape_solidus)) ++p;
    if (p != run) out.append(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    if (p == e) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      // Valid UTF-8 passes through; anything else becomes U+FFFD, one for each byte.
      const std::size_t n = text::utf8_sequence(p, static_cast<std::size_t>(e - p)).len;
      if (n) {
        out.append(std::string_view(reinterpret_cast<const char*>(p), n));
        p += n;
      } else {
        out.append(std::string_view("\xEF\xBF\xBD"));
        ++p;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '/': out.append(std::string_view("\\/")); break;
      case '\b': out.append(std::string_view("\\b")); break;
      case '\f': out.append(std::string_view("\\f")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(std::string_view(esc, sizeof esc));
      }
    }
  }
  out.push_back('"');
}

}  // namespace quarrin::json
