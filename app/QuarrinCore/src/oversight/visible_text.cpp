// Hidden characters written out as their codes.
#include "quarrin/app/oversight/visible_text.hpp"

#include <cstdio>

namespace quarrin::app::oversight {

// Reads one UTF-8 character and moves at past it; at must be below text.size(). Malformed input
// gives 0xFFFD and moves on by a single byte, so a caller's loop always advances and picks up
// again at the next readable character.
char32_t next_code_point(std::string_view text, std::size_t& at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  std::size_t length = 0;
  // min is the lowest value that needs this length. The bytes C0 80 decode to 0, below 0x80, and
  // are refused as overlong.
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++at;
    return 0xFFFD;
  }
  // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Surrogates and values above 0x10FFFF fit the bit pattern but are not characters.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return c;
}

// Writes the shortest form and does not check its input, so the caller must pass a valid code
// point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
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

bool is_hidden_code_point(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x115F:
    case 0x1160:
    case 0x3164:
    case 0xFFA0:  // Hangul fillers, drawn blank
    case 0x17B4:
    case 0x17B5:
    case 0xFEFF:  // zero-width no-break space
      return true;
    default: break;
  }
  return (c >= 0x180B && c <= 0x180F) ||    // Mongolian selectors and vowel separator
         (c >= 0x200B && c <= 0x200F) ||    // zero-width characters, LRM, RLM
         (c >= 0x2028 && c <= 0x202E) ||    // separators, embeddings and overrides
         (c >= 0x2060 && c <= 0x206F) ||    // word joiner, invisible operators, isolates
         (c >= 0xFFF9 && c <= 0xFFFB) ||    // interlinear annotation
         (c >= 0x1BCA0 && c <= 0x1BCA3) ||  // shorthand format controls
         (c >= 0x1D173 && c <= 0x1D17A) ||  // musical format controls
         (c >= 0xE0000 && c <= 0xE007F);    // tags
}

std::string reveal_hidden(std::string_view text, RevealOptions options) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    const bool kept = (c == '\n' && options.keep_line_feeds) || (c == '\t' && options.keep_tabs);
    if (kept || !is_hidden_code_point(c)) {
      // A length of one byte tells a broken byte from a real U+FFFD in the text, which takes three
      // and is copied.
      if (c == 0xFFFD && at - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
        append_utf8(out, 0xFFFD);
      else
        out.append(text.substr(start, at - start));
      continue;
    }
    // The longest code has ten characters, plus the closing zero.
    char code[16];
    if (c <= 0xFFFF)
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
    else
      std::snprintf(code, sizeof code, "\\U%08X", static_cast<unsigned>(c));
    out += code;
  }
  return out;
}

}  // namespace quarrin::app::oversight
