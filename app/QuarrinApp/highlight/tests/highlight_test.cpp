// Highlight injection: golden outputs for escape sequences of every kind, overlaps and priorities,
// and the colours the emulator shows before, in and after a match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrin/app/highlight.hpp"
#include "quarrin/terminal/terminal.hpp"

namespace quarrin::app {
namespace {

using term::Color;

// Only the foreground is set here, so a colour text that does not parse leaves the rule without a
// style, and compile_highlight_rules drops it.
HighlightRule rule(std::string pattern, std::optional<std::string> fg, bool enabled = true) {
  HighlightRule r;
  r.pattern = std::move(pattern);
  r.fg = std::move(fg);
  r.enabled = enabled;
  return r;
}

// Runs the whole path from rule to bytes. When highlight::inject returns none the input comes
// back, so a case that expects its own input passes both for a refused chunk and for one without a
// match.
std::string inject(const std::vector<HighlightRule>& rules, const std::string& text) {
  const auto compiled = compile_highlight_rules(rules);
  const auto out = highlight::inject(compiled, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return out ? std::string(out->begin(), out->end()) : text;
}

// Must equal byte for byte what build_sgr makes of "#FF0000" or "#F00" without bold; in the short
// form each digit is multiplied by 17, so F gives 15 * 17 = 255.
const std::string kRed = "\x1b[38;2;255;0;0m";
const std::string kBlue = "\x1b[38;2;0;0;255m";
std::string marked(const std::string& sgr, const std::string& text) {
  return std::string(highlight::kPushSgr) + sgr + text + std::string(highlight::kPopSgr);
}

TEST(HighlightSgr, BuildsFromColourTexts) {
  EXPECT_EQ(build_sgr("#FF0000", std::nullopt, true), "\x1b[1;38;2;255;0;0m");
  // Blanks are trimmed and the '#' may be missing. "abc" gives 10 * 17, 11 * 17 and 12 * 17, that
  // is 170, 187 and 204; in the eight-digit form the last pair, 80, is ignored.
  EXPECT_EQ(build_sgr(" abc ", "#01020380", false), "\x1b[38;2;170;187;204;48;2;1;2;3m");
  // "red" has an accepted length but 'r' is no hex digit; "#12345" has five digits, which is no
  // accepted length.
  EXPECT_EQ(build_sgr("red", "#12345", false), "");
  EXPECT_EQ(build_sgr(std::nullopt, std::nullopt, false), "");
}

TEST(HighlightRules, CompileKeepsIndicesAsPrioritiesAndDropsBadRules) {
  // The first four rules fall out for different reasons: disabled, a pattern that does not
  // compile, no style, an empty pattern. The survivor keeps its list index 4, not its position 0
  // in the result.
  const std::vector<HighlightRule> rules{rule("foo", "#F00", false), rule("(", "#F00"), rule("x", "not a colour"),
                                         rule("", "#F00"), rule("bar", "#F00")};
  const auto compiled = compile_highlight_rules(rules);
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].priority, 4);
}

// The editor's check answers as the terminals compile: what it calls valid is coloured, what
// it refuses never is.
TEST(HighlightRules, PatternCheckAgreesWithTheTerminalsCompile) {
  const struct {
    const char* pattern;
    bool compiles;
  } cases[] = {
      {R"(\b(ERROR|FATAL)\b)", true},
      {R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", true},
      {"(?i)warn", true},
      {"(", false},
      {"[a-", false},
      {"*x", false},
      {"a{2,1}", false},
      {R"(\p{NoSuchProperty})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlight_pattern_compiles(c.pattern), c.compiles) << c.pattern;
    const std::vector<HighlightRule> one{rule(c.pattern, "#F00")};
    // The colour parses in every case, so a count of 0 can only come from the pattern.
    EXPECT_EQ(compile_highlight_rules(one).size(), c.compiles ? 1u : 0u) << c.pattern;
  }
}

struct Golden {
  const char* name;
  std::vector<HighlightRule> rules;
  std::string input;
  std::string expected;
};

TEST(HighlightInjector, Golden) {
  const auto red = [](std::string p) { return rule(std::move(p), "#FF0000"); };
  const auto blue = [](std::string p) { return rule(std::move(p), "#0000FF"); };
  // A literal is split after a hex escape when the next character is itself a hex digit, since
  // "\x9b31" would be read as one escape. Text holding a NUL needs an explicit length, or the
  // string would end there. In the overlap case "abc" yields [1, 3) for blue and [0, 2) for red;
  // sorted by start, red is taken first, and blue is skipped because 1 lies before the taken end
  // 2, although its rule comes first in the list.
  const std::vector<Golden> cases{
      {"the earlier rule wins at the same start, even when shorter",
       {red("foo"), blue("foobar")},
       "foobar",
       marked(kRed, "foo") + "bar"},
      {"the earliest start wins; an overlapping later match is dropped whole",
       {blue("bc"), red("ab")},
       "abc",
       marked(kRed, "ab") + "c"},
      {"matches of several rules in one segment",
       {red("err"), blue("ok")},
       "ok err ok",
       marked(kBlue, "ok") + " " + marked(kRed, "err") + " " + marked(kBlue, "ok")},
      {"a sequence right after a match passes unchanged after the pop",
       {red("error")},
       "error\x1b[32mok",
       marked(kRed, "error") + "\x1b[32mok"},
      {"an empty match highlights nothing", {red("x*")}, "abc", "abc"},
      {"control sequence with sub-parameters and intermediates is one token",
       {red("[0-9]+")},
       "\x1b[38:2::1:2:3m\x1b[2 qv7",
       "\x1b[38:2::1:2:3m\x1b[2 qv" + marked(kRed, "7")},
      {"private markers and parameters above '9'",
       {red("[0-9<=>?]+")},
       "\x1b[>4;2m\x1b[?2026h=",
       "\x1b[>4;2m\x1b[?2026h" + marked(kRed, "=")},
      {"an operating-system command is never matched inside",
       {red("error")},
       "\x1b]2;error\x07\x1b]0;error\x1b\\",
       "\x1b]2;error\x07\x1b]0;error\x1b\\"},
      {"DCS, SOS, PM and APC strings run to ST, not to BEL",
       {red("0")},
       "\x1bP1$r0m\x1b\\\x1bPq#0\x07"
       "0\x1b\\\x1bX0\x1b\\\x1b^0\x1b\\\x1b_0\x1b\\0",
       "\x1bP1$r0m\x1b\\\x1bPq#0\x07"
       "0\x1b\\\x1bX0\x1b\\\x1b^0\x1b\\\x1b_0\x1b\\" +
           marked(kRed, "0")},
      {"escape sequences with intermediates", {red("B")}, "\x1b(B\x1b#8B", "\x1b(B\x1b#8" + marked(kRed, "B")},
      {"C1 forms of CSI, OSC and ST",
       {red("31|t")},
       "\xc2\x9b"
       "31m\xc2\x9d"
       "2;t\xc2\x9ct",
       "\xc2\x9b"
       "31m\xc2\x9d"
       "2;t\xc2\x9c" +
           marked(kRed, "t")},
      {"a sequence cut at the chunk's end hides its rest", {red("1")}, "1\x1b[3", marked(kRed, "1") + "\x1b[3"},
      {"a string cut at the chunk's end hides its rest", {red("x")}, "x\x1b]2;x", marked(kRed, "x") + "\x1b]2;x"},
      {"CAN ends a sequence", {red("m")}, "\x1b[3\x18m", "\x1b[3\x18" + marked(kRed, "m")},
      {"controls between ESC and '[' leave the sequence open",
       {red("[0-9]+")},
       std::string("\x1b\0\n[1;2mx1", 10),
       std::string("\x1b\0\n[1;2mx", 9) + marked(kRed, "1")},
      {"wide characters and combining marks",
       {red("日本")},
       "e\xcc\x81 日本語",
       "e\xcc\x81 " + marked(kRed, "日本") + "語"},
      {"a screen clear anywhere leaves the chunk alone", {red("a")}, "a\x1b[2Ja", "a\x1b[2Ja"},
      {"an alternate-screen switch leaves the chunk alone", {red("a")}, "\x1b[?1049ha", "\x1b[?1049ha"},
      {"invalid UTF-8 leaves the chunk alone", {red("a")}, "a\xff", "a\xff"},
      {"a surrogate in UTF-8 is invalid", {red("a")}, "a\xed\xa0\x80", "a\xed\xa0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject(c.rules, c.input), c.expected) << c.name;

  // One byte over the limit passes unexamined; after pop_back the chunk is exactly kMaxChunkBytes
  // long and is still searched.
  std::string big(highlight::kMaxChunkBytes + 1, 'a');
  EXPECT_EQ(inject({red("a")}, big), big);
  big.pop_back();
  EXPECT_NE(inject({red("a")}, big), big);
}

TEST(HighlightInjector, ARunawayPatternIsCutOffAndOtherRulesStillMatch) {
  // Without a limit, (a+)+b on forty a's backtracks for hours.
  const std::string text = std::string(40, 'a') + " zzz";
  // Both rules search the same segment, but each has its own matcher, step limit and status, so
  // the first running out leaves the second's search untouched.
  EXPECT_EQ(inject({rule("(a+)+b", "#FF0000"), rule("zzz", "#0000FF")}, text),
            std::string(40, 'a') + " " + marked(kBlue, "zzz"));
}

TEST(HighlightInjector, TheHostsAttributesAreInForceAgainAfterAMatch) {
  term::Terminal t;
  // The host sets underline, foreground 5 and background 4. The rule's style changes only the
  // foreground, so the other two must hold through the match as well.
  t.feed(inject({rule("error", "#FF0000")}, "\x1b[4;35;44mpre error post\x1b[0m plain"));
  const auto at = [&](int col) { return t.cell(0, col); };
  for (int col : {0, 4, 10}) {  // "pre", the match, "post"
    EXPECT_EQ(at(col).underline(), term::Underline::Single) << col;
    EXPECT_EQ(at(col).bg, Color::indexed(4)) << col;
  }
  EXPECT_EQ(at(0).fg, Color::indexed(5));
  EXPECT_EQ(at(4).fg, Color::rgb(255, 0, 0));
  // Without the pop after the match, this cell would still be red.
  EXPECT_EQ(at(10).fg, Color::indexed(5));
  EXPECT_EQ(at(16).fg, Color::kDefault);  // the host's own reset still resets
  EXPECT_EQ(at(16).underline(), term::Underline::None);
}

TEST(HighlightInjector, PlainSegmentsLieBetweenTokens) {
  using highlight::Segment;
  // "ab" fills bytes 0 to 2, the four-byte control sequence runs to 6 and "cd" to 8. The OSC
  // reaches the end of the text, and no empty segment is added after it.
  EXPECT_EQ(highlight::plain_segments("ab\x1b[1mcd\x1b]0;t\x07"), (std::vector<Segment>{{0, 2}, {6, 8}}));
  // A lone ESC is an unfinished token that takes the rest of the text.
  EXPECT_EQ(highlight::plain_segments("\x1b"), std::vector<Segment>{});
  EXPECT_EQ(highlight::plain_segments("\xc2\x85x"), (std::vector<Segment>{{2, 3}}));  // NEL, a C1 control
}

}  // namespace
}  // namespace quarrin::app
