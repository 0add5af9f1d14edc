// What `export -p` printed, read back as the shell that printed it reads it: one entry a line
// (`declare -x`, `export`, `typeset -x`, with options), a name, and its value as one shell word.
#include "quarrin/policy/exports.hpp"

#include <cstdint>
#include <string>

namespace quarrin::policy {
namespace export_reading {
namespace {

// Counted in bytes on the value as read back: outside raw mode the quotes are already gone, so
// 'abc' counts as three and is passed over.
constexpr std::size_t kMinValue = 4;
constexpr std::string_view kTag = "[REDACTED:SECRET]";
constexpr std::string_view kKind = "ENV_SECRET";

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
// The -1 for anything but a hex digit is what stops the digit loops in ansi_c.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes: 0xE9 gives 0xC3 0xA9. From 0x110000 up nothing is
// appended.
void put_utf8(std::uint32_t cp, SecretString& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// '?' needs its own case, since the mask would turn it into 0x1F, not DEL. The mask makes 'A' and
// 'a' both 0x01.
char control_of(char c) { return c == '?' ? '\x7f' : static_cast<char>(c & 0x1F); }

// A $'...' text from `i` (past the opening quote) to its closing quote: bash's and zsh's escapes.
std::size_t ansi_c(std::string_view t, std::size_t i, SecretString& out) {
  while (i < t.size() && t[i] != '\'') {
    // A backslash that ends the text has nothing to escape and is kept as itself.
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out.push_back(t[i++]);
      continue;
    }
    const char e = t[i + 1];
    // Steps over the backslash and the escape letter, so each case below finds its operand at `i`.
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e':
      case 'E': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // At most two digits: \x414 is 'A' followed by a plain '4'. With no digit the escape adds
        // nothing.
        int v = 0, n = 0;
        while (n < 2 && i < t.size() && hex_value(t[i]) >= 0) v = v * 16 + hex_value(t[i++]), ++n;
        if (n) out.push_back(static_cast<char>(v));
        break;
      }
      case 'u':
      case 'U': {
        std::uint32_t v = 0;
        int n = 0;
        // Eight hex digits are the most that `v` holds without overflowing.
        const int most = e == 'u' ? 4 : 8;
        while (n < most && i < t.size() && hex_value(t[i]) >= 0) v = v * 16 + hex_value(t[i++]), ++n;
        if (n) put_utf8(v, out);
        break;
      }
      case 'c':  // \cX: the control character of X
        if (i < t.size()) out.push_back(static_cast<char>(t[i++] & 0x1F));
        break;
      case 'C':  // zsh's \C-X, \C-? for DEL
        if (i + 1 < t.size() && t[i] == '-') {
          out.push_back(control_of(t[i + 1]));
          i += 2;
        }
        break;
      case 'M':  // zsh's \M-X (X with its high bit set), \M-\C-X
        if (i + 1 < t.size() && t[i] == '-') {
          // Tried before the plain form, which would take the backslash of \C- for X. With `i` at
          // the first '-', X is four further on: \M-\C-A gives 0x01 | 0x80 = 0x81.
          if (i + 4 < t.size() && t.substr(i + 1, 3) == "\\C-") {
            out.push_back(static_cast<char>(control_of(t[i + 4]) | 0x80));
            i += 5;
          } else {
            out.push_back(static_cast<char>(t[i + 1] | 0x80));
            i += 2;
          }
        }
        break;
      default:
        if (e >= '0' && e <= '7') {
          // `e` is already the first digit, hence n = 1: \101 runs 1, 8, 65 and gives 'A'.
          int v = e - '0', n = 1;
          while (n < 3 && i < t.size() && t[i] >= '0' && t[i] <= '7') v = v * 8 + (t[i++] - '0'), ++n;
          out.push_back(static_cast<char>(v));
        } else {
          out.push_back(e);  // \\ \' \" \? and the rest stand for themselves
        }
    }
  }
  return i < t.size() ? i + 1 : i;
}

// One shell word from `i`: quotes of every kind, backslashes; it ends at an unquoted blank or line
// feed. Returns where it ended.
std::size_t word(std::string_view t, std::size_t i, SecretString& out) {
  // Blanks and line feeds end the word only here, between its pieces; the branches below consume
  // those inside quotes. Adjoining pieces join: a'b c'"d" gives "ab cd".
  while (i < t.size() && !blank(t[i]) && t[i] != '\n') {
    const char c = t[i];
    if (c == '\'') {
      const std::size_t close = t.find('\'', i + 1);
      // A quote never closed takes the rest of the text.
      const std::size_t end = close == std::string_view::npos ? t.size() : close;
      out.append(t.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? t.size() : close + 1;
    } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
      i = ansi_c(t, i + 2, out);
    } else if (c == '"') {
      ++i;
      while (i < t.size() && t[i] != '"') {
        // Within double quotes a backslash escapes only these characters; before any other, both
        // it and the character stay. Before a line feed both go, which joins the lines.
        if (t[i] == '\\' && i + 1 < t.size() && std::string_view("$`\"\\\n").find(t[i + 1]) != std::string_view::npos) {
          if (t[i + 1] != '\n') out.push_back(t[i + 1]);
          i += 2;
        } else {
          out.push_back(t[i++]);
        }
      }
      if (i < t.size()) ++i;
    } else if (c == '\\' && i + 1 < t.size()) {
      if (t[i + 1] != '\n') out.push_back(t[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return i;
}

}  // namespace
}  // namespace export_reading

// Goes through the text entry by entry, with `i` at the start of a line and `p` moving along it.
// Lines that are not an assignment are skipped. Results keep the order of the text, and a name set
// twice can be reported twice.
std::vector<FoundSecret> exported_secrets(std::string_view t, bool raw_values) {
  using namespace export_reading;
  std::vector<FoundSecret> out;
  std::size_t i = 0;
  const auto next_line = [&](std::size_t from) {
    const std::size_t nl = t.find('\n', from);
    return nl == std::string_view::npos ? t.size() : nl + 1;
  };
  while (i < t.size()) {
    // The command word and its options.
    std::size_t p = i;
    // Also skips the blanks after the word but never a line feed, so `p` stays on the entry's
    // line.
    const auto take_word = [&]() {
      const std::size_t s = p;
      while (p < t.size() && !blank(t[p]) && t[p] != '\n') ++p;
      const std::string_view w = t.substr(s, p - s);
      while (p < t.size() && blank(t[p])) ++p;
      return w;
    };
    const std::string_view command = take_word();
    // An indented line gives an empty word here and is skipped.
    if (command != "declare" && command != "export" && command != "typeset" && command != "readonly") {
      i = next_line(i);
      continue;
    }
    while (p < t.size() && t[p] == '-') (void)take_word();
    const std::size_t name_at = p;
    if (p >= t.size() || !name_start(t[p])) {
      i = next_line(p);
      continue;
    }
    while (p < t.size() && name_char(t[p])) ++p;
    const std::string_view name = t.substr(name_at, p - name_at);
    // A name with no '=' after it, as when exported but unset, has no value to judge.
    if (p >= t.size() || t[p] != '=') {
      i = next_line(p);
      continue;
    }
    ++p;
    SecretString value;
    if (raw_values) {
      // As it is, to the line that begins the next entry.
      std::size_t end = p;
      for (;;) {
        const std::size_t nl = t.find('\n', end);
        if (nl == std::string_view::npos) {
          end = t.size();
          break;
        }
        // Unquoted values may span lines, so a line feed ends one only before a new entry or the
        // end of the text. In "export A=one\ntwo\nexport B=x", A is "one\ntwo".
        const std::string_view after = t.substr(nl + 1);
        if (after.starts_with("export ") || after.starts_with("readonly ") || after.empty()) {
          end = nl;
          break;
        }
        end = nl + 1;
      }
      value.append(t.substr(p, end - p));
      p = end;
    } else {
      p = word(t, p, value);
    }
    // Judged before the move below empties `value`.
    if (value.size() >= kMinValue && is_secret_setting(name, value.view())) {
      out.push_back(FoundSecret{std::move(value), std::string(kTag), std::string(kKind)});
    }
    // Goes on from where the value ended, not from the entry's first line: the inner lines of a
    // value with line feeds would otherwise be read as entries.
    i = next_line(p);
  }
  return out;
}

}  // namespace quarrin::policy
