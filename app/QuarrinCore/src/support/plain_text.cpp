// Outside text as the window shows it: hidden characters written out as their codes.
#include "quarrin/app/support/plain_text.hpp"

#include <cstdio>

#include "quarrin/base/text.hpp"

namespace quarrin::app {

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
    std::size_t length = 0;
    const char32_t c = quarrin::text::decode_utf8_at(text, at, length);
    at += length;
    const bool kept = (c == '\n' && options.keep_line_feeds) || (c == '\t' && options.keep_tabs);
    if (kept || !is_hidden_code_point(c)) {
      if (c == 0xFFFD && at - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
        quarrin::text::append_utf8(out, 0xFFFD);
      else
        out.append(text.substr(start, at - start));
      continue;
    }
    char code[16];
    if (c <= 0xFFFF)
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
    else
      std::snprintf(code, sizeof code, "\\U%08X", static_cast<unsigned>(c));
    out += code;
  }
  return out;
}

std::string plain_line(std::string_view text) {
  // Printable ASCII, as nearly every name is, is shown as it is.
  for (const char c : text)
    if (c < 0x20 || c >= 0x7F) return reveal_hidden(text);
  return std::string(text);
}

std::string plain_message(std::string_view text) {
  // A line end or a tab, with the spaces around it, becomes one space.
  std::string joined;
  joined.reserve(text.size());
  bool gap = false;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      while (!joined.empty() && joined.back() == ' ') joined.pop_back();
      gap = true;
      continue;
    }
    if (gap && c == ' ') continue;
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined += c;
  }
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  const std::size_t first = joined.find_first_not_of(' ');
  return plain_line(std::string_view(joined).substr(first == std::string::npos ? joined.size() : first));
}

}  // namespace quarrin::app
