#include "quarrin/app/highlight.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace quarrin::app {

class HighlightRegex {
 public:
  explicit HighlightRegex(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
  // A pattern is shared; every use takes a matcher of its own.
  std::unique_ptr<icu::RegexMatcher> matcher() const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(status));
    if (U_FAILURE(status)) return nullptr;
    return m;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// #RGB, #RRGGBB or #RRGGBBAA (blanks around it and the '#' optional); the alpha is not used.
std::optional<std::array<int, 3>> parse_rgb(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 3 && text.size() != 6 && text.size() != 8) return std::nullopt;
  for (char c : text)
    if (hex_digit(c) < 0) return std::nullopt;
  std::array<int, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (text.size() == 3) {
      const int d = hex_digit(text[i]);
      rgb[i] = d * 17;
    } else {
      rgb[i] = hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]);
    }
  }
  return rgb;
}

void append_rgb(std::string& parts, const char* lead, const std::array<int, 3>& rgb) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%s;2;%d;%d;%d", lead, rgb[0], rgb[1], rgb[2]);
  if (!parts.empty()) parts += ';';
  parts.append(buf, static_cast<std::size_t>(n));
}

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const auto* s = bytes.data();
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// A C1 control in UTF-8 (U+0080 to U+009F) at i: the engine acts on these as on their ESC forms.
bool c1_at(std::string_view t, std::size_t i) noexcept {
  return i + 1 < t.size() && static_cast<unsigned char>(t[i]) == 0xC2 && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(t[i + 1]) <= 0x9F;
}
bool cancels(unsigned char c) noexcept { return c == 0x18 || c == 0x1A; }

// The end of a control sequence whose parameters start at j: at its final byte; before an ESC or
// a C1 control that starts something new; after CAN or SUB; at the end of the text when it is
// unfinished. Parameter, intermediate, control and other bytes in between belong to it, as the
// emulator's parser takes them.
std::size_t end_of_control_sequence(std::string_view t, std::size_t j, unsigned char lowest_final) noexcept {
  for (; j < t.size(); ++j) {
    const auto c = static_cast<unsigned char>(t[j]);
    if (c == 0x1B || c1_at(t, j)) return j;
    if (cancels(c)) return j + 1;
    if (c >= lowest_final && c <= 0x7E) return j + 1;
  }
  return t.size();
}

// The end of a string (OSC, DCS, SOS, PM, APC) whose body starts at j: after ST (ESC \ or C1 ST),
// after BEL for an OSC, after CAN or SUB, before any other ESC or C1 control.
std::size_t end_of_string(std::string_view t, std::size_t j, bool osc) noexcept {
  for (; j < t.size(); ++j) {
    const auto c = static_cast<unsigned char>(t[j]);
    if (c == 0x07 && osc) return j + 1;
    if (cancels(c)) return j + 1;
    if (c == 0x1B) {
      if (j + 1 == t.size()) return t.size();
      return t[j + 1] == '\\' ? j + 2 : j;
    }
    if (c1_at(t, j)) return static_cast<unsigned char>(t[j + 1]) == 0x9C ? j + 2 : j;
  }
  return t.size();
}

// The end of the token starting at i (an ESC or a C1 control), or i when none starts there.
std::size_t end_of_token(std::string_view t, std::size_t i) noexcept {
  unsigned char kind;
  std::size_t body;
  if (static_cast<unsigned char>(t[i]) == 0x1B) {
    // Controls and other code points between ESC and the byte that says what follows leave the
    // parser where it is (it executes or ignores them).
    std::size_t j = i + 1;
    for (; j < t.size(); ++j) {
      const auto c = static_cast<unsigned char>(t[j]);
      if (c == 0x1B || c1_at(t, j)) return j;
      if (cancels(c)) return j + 1;
      if (c >= 0x20 && c < 0x7F) break;
    }
    if (j == t.size()) return t.size();
    kind = static_cast<unsigned char>(t[j]);
    body = j + 1;
    switch (kind) {
      case '[':
      case ']':
      case 'P':
      case 'X':
      case '^':
      case '_': break;
      default: return end_of_control_sequence(t, j, 0x30);  // intermediates, then the final byte
    }
  } else if (c1_at(t, i)) {
    const auto c1 = static_cast<unsigned char>(t[i + 1]);
    body = i + 2;
    switch (c1) {
      case 0x9B: kind = '['; break;
      case 0x9D: kind = ']'; break;
      case 0x90: kind = 'P'; break;
      case 0x98:
      case 0x9E:
      case 0x9F: kind = 'X'; break;
      default: return i + 2;  // a control of its own
    }
  } else {
    return i;
  }
  if (kind == '[') return end_of_control_sequence(t, body, 0x40);
  return end_of_string(t, body, kind == ']');
}

bool switches_or_clears_screen(std::string_view t) noexcept {
  return t.find("\x1b[?1049") != std::string_view::npos || t.find("\x1b[?47") != std::string_view::npos ||
         t.find("\x1b[2J") != std::string_view::npos;
}

struct Candidate {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  int priority = 0;
  const std::string* prefix = nullptr;
};

struct UTextCloser {
  void operator()(UText* ut) const noexcept { utext_close(ut); }
};

}  // namespace

std::string build_sgr(const std::optional<std::string>& fg_hex, const std::optional<std::string>& bg_hex, bool bold) {
  std::string parts;
  if (bold) parts = "1";
  if (fg_hex)
    if (auto rgb = parse_rgb(*fg_hex)) append_rgb(parts, "38", *rgb);
  if (bg_hex)
    if (auto rgb = parse_rgb(*bg_hex)) append_rgb(parts, "48", *rgb);
  if (parts.empty()) return {};
  return "\x1b[" + parts + "m";
}

namespace {

// The one way a rule's pattern is compiled, so the editor's check and the terminals agree.
std::unique_ptr<icu::RegexPattern> compile_pattern(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))), 0, where,
      status));
  if (U_FAILURE(status)) return nullptr;
  return pattern;
}

}  // namespace

bool highlight_pattern_compiles(std::string_view pattern) {
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return compile_pattern(pattern) != nullptr;
}

std::vector<CompiledHighlightRule> compile_highlight_rules(std::span<const HighlightRule> rules) {
  std::vector<CompiledHighlightRule> out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const HighlightRule& rule = rules[i];
    if (!rule.enabled || rule.pattern.empty()) continue;
    std::unique_ptr<icu::RegexPattern> pattern = compile_pattern(rule.pattern);
    if (!pattern) continue;
    std::string prefix = build_sgr(rule.fg, rule.bg, rule.bold);
    if (prefix.empty()) continue;
    out.push_back({std::make_shared<const HighlightRegex>(std::move(pattern)), std::move(prefix), static_cast<int>(i)});
  }
  return out;
}

namespace highlight {

std::vector<Segment> plain_segments(std::string_view t) {
  std::vector<Segment> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t end = end_of_token(t, i);
    if (end == i) {
      ++i;
      continue;
    }
    if (i > start) out.push_back({start, i});
    i = start = end;
  }
  if (start < t.size()) out.push_back({start, t.size()});
  return out;
}

std::optional<std::vector<std::uint8_t>> inject(std::span<const CompiledHighlightRule> rules,
                                                std::span<const std::uint8_t> chunk) {
  if (rules.empty() || chunk.empty() || chunk.size() > kMaxChunkBytes) return std::nullopt;
  if (!valid_utf8(chunk)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (switches_or_clears_screen(text)) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
  matchers.reserve(rules.size());
  for (const auto& rule : rules) {
    auto m = rule.regex ? rule.regex->matcher() : nullptr;
    if (m) {
      UErrorCode s = U_ZERO_ERROR;
      m->reset(ut.get());
      m->setTimeLimit(kMatchStepLimit, s);
    }
    matchers.push_back(std::move(m));
  }

  std::string out;
  std::size_t copied = 0;  // text before this offset is in `out`
  std::vector<Candidate> candidates;
  bool changed = false;
  for (const Segment& seg : plain_segments(text)) {
    candidates.clear();
    for (std::size_t r = 0; r < rules.size(); ++r) {
      icu::RegexMatcher* m = matchers[r].get();
      if (!m) continue;
      UErrorCode s = U_ZERO_ERROR;
      m->region(static_cast<std::int64_t>(seg.begin), static_cast<std::int64_t>(seg.end), s);
      if (U_FAILURE(s)) continue;
      // A match that runs out of time ends this rule's search in the segment, keeping what it found.
      while (m->find(s) && U_SUCCESS(s)) {
        const std::int64_t b = m->start64(s);
        const std::int64_t e = m->end64(s);
        if (U_FAILURE(s)) break;
        if (e > b) candidates.push_back({b, e, rules[r].priority, &rules[r].prefix_sgr});
      }
    }
    if (candidates.empty()) continue;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.begin != b.begin) return a.begin < b.begin;
      if (a.priority != b.priority) return a.priority < b.priority;
      return a.end - a.begin > b.end - b.begin;
    });
    if (!changed) out.reserve(text.size() + 64);
    changed = true;
    std::int64_t taken_end = -1;
    for (const Candidate& c : candidates) {
      if (c.begin < taken_end) continue;
      out.append(text.substr(copied, static_cast<std::size_t>(c.begin) - copied));
      out += kPushSgr;
      out += *c.prefix;
      out.append(text.substr(static_cast<std::size_t>(c.begin), static_cast<std::size_t>(c.end - c.begin)));
      out += kPopSgr;
      copied = static_cast<std::size_t>(c.end);
      taken_end = c.end;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace highlight
}  // namespace quarrin::app
