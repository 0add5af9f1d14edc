// The byte-level grammar: UTF-8 across chunks, C1 controls, parameters, strings, and the events
// and answers the engine queues.
#include <gtest/gtest.h>
#include <string>

#include "support.hpp"

namespace quarrin::term {
namespace {

using testing::replies;
using testing::row;

TEST(Parser, Utf8SplitAnywhereIsNeverAReplacement) {
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";  // a é 日 😀 z
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Terminal t;
    t.feed(text.substr(0, cut));
    t.feed(text.substr(cut));
    EXPECT_EQ(row(t, 0), "a\u00e9\u65e5\U0001F600z") << "cut at " << cut;
  }
}

TEST(Parser, InvalidUtf8BecomesOneReplacementPerBadSequence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe6\x97"
       "x",
       "\ufffd"
       "x"},                                   // truncated sequence, next byte kept
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong lead bytes
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.feed(c.in);
    EXPECT_EQ(row(t, 0), c.want) << c.in;
  }
}

TEST(Parser, C1ControlsActAsTheirEscapeForms) {
  Terminal t;
  t.feed(
      "ab\xc2\x9b"
      "5Gx");  // U+009B is CSI
  EXPECT_EQ(row(t, 0), "ab  x");
  t.feed(
      "\xc2\x9d"
      "2;c1 title\xc2\x9c");  // OSC ... ST
  EXPECT_EQ(t.title(), "c1 title");
}

TEST(Parser, CsiParametersAndSubParameters) {
  Terminal t;
  t.feed("\x1b[38:2::1:2:3mA\x1b[38;2;4;5;6mB\x1b[38:5:200mC\x1b[4:3mD\x1b[1;;31mE");
  EXPECT_EQ(t.cell(0, 0).fg, Color::rgb(1, 2, 3));
  EXPECT_EQ(t.cell(0, 1).fg, Color::rgb(4, 5, 6));
  EXPECT_EQ(t.cell(0, 2).fg, Color::indexed(200));
  EXPECT_EQ(t.cell(0, 3).underline(), Underline::Curly);
  EXPECT_EQ(t.cell(0, 4).fg, Color::indexed(1));
  EXPECT_FALSE(t.cell(0, 4).attrs & attr::kBold);  // an empty parameter is 0: reset
  EXPECT_EQ(t.cell(0, 4).underline(), Underline::None);
  // Huge and too many parameters neither crash nor move the cursor off the grid.
  t.feed(
      "\x1b[99999999999;99999999999H\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;35m");
  EXPECT_EQ(t.cursor().row, 23);
  EXPECT_EQ(t.cursor().col, 79);
}

TEST(Parser, StringsEndWithStBelOrC1AndCancelWithCan) {
  Terminal t;
  t.feed(
      "\x1b]2;one\x07"
      "a");
  EXPECT_EQ(t.title(), "one");
  t.feed("\x1b]2;two\x1b\\b");
  EXPECT_EQ(t.title(), "two");
  t.feed(
      "\x1b]2;three\x18"
      "c");  // CAN abandons it
  EXPECT_EQ(t.title(), "two");
  t.feed("\x1bPqsixel-ish data\x1b\\d\x1b_apc\x1b\\e\x1b^pm\x1b\\f");
  EXPECT_EQ(row(t, 0), "abcdef");
}

TEST(Parser, PushAndPopSgrRestoreThePenAround) {
  Terminal t;
  t.feed("\x1b[4;38;5;208;48;2;1;2;3ma\x1b[#{\x1b[0;1;31mb\x1b[#}c\x1b[#}d");  // one pop too many
  for (int col : {0, 2, 3}) {
    EXPECT_EQ(t.cell(0, col).fg, Color::indexed(208)) << col;
    EXPECT_EQ(t.cell(0, col).bg, Color::rgb(1, 2, 3)) << col;
    EXPECT_EQ(t.cell(0, col).underline(), Underline::Single) << col;
    EXPECT_FALSE(t.cell(0, col).attrs & attr::kBold) << col;
  }
  EXPECT_EQ(t.cell(0, 1).fg, Color::indexed(1));
  EXPECT_TRUE(t.cell(0, 1).attrs & attr::kBold);
  // Eleven pushes keep the newest ten: the first pop gives the last push's pen, the tenth the
  // second push's, and an eleventh finds nothing.
  t.feed("\r\n");
  for (int i = 0; i < 11; ++i) t.feed("\x1b[" + std::to_string(31 + i % 7) + "m\x1b[#{");
  t.feed("\x1b[0m");
  for (int i = 0; i < 11; ++i) t.feed("\x1b[#}x");
  EXPECT_EQ(t.cell(1, 0).fg, Color::indexed(4));  // 31 + 10 % 7
  EXPECT_EQ(t.cell(1, 9).fg, Color::indexed(2));
  EXPECT_EQ(t.cell(1, 10).fg, Color::indexed(2));
}

TEST(Parser, SoftResetDropsACutSequenceAndResetsModes) {
  Terminal t;
  t.feed("\x1b[4h\x1b[?1h\x1b[1;31mA\x1bP1$r");  // insert mode, DECCKM, a DCS cut short
  t.soft_reset();
  t.feed("B\xe6\x97");  // and a character cut short
  t.soft_reset();
  t.feed("C");
  EXPECT_EQ(row(t, 0), "ABC");
  EXPECT_EQ(t.cell(0, 1).fg, Color::kDefault);
  EXPECT_FALSE(t.input_modes().cursor_keys_application);
  t.feed("\x1b[HX");  // insert mode is off: X replaces A
  EXPECT_EQ(row(t, 0), "XBC");
}

TEST(Events, AnswersToQueriesAsXtermGivesThem) {
  struct Case {
    std::string query, answer;
  } cases[] = {
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[>q", "\x1bP>|Quarrin 0.8.2\x1b\\"},  // XTVERSION: the version every program reports
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
      {"\x1b[3;7H\x1b[?6n", "\x1b[?3;7;1R"},
      {"\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // origin mode: relative to the region
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?2026$p", "\x1b[?2026;2$y"},
      {"\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[5;20r\x1bP$qr\x1b\\", "\x1bP1$r5;20r\x1b\\"},
      {"\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
      {"\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.feed(c.query);
    EXPECT_EQ(replies(t), c.answer) << c.query.substr(1);
  }
}

TEST(Events, TitleWorkingDirectoryBellAndLinks) {
  Terminal t;
  t.feed("\x1b]0;build: 日本\x07\x07\x1b]7;file://host.example/home/me/my%20dir\x1b\\");
  t.feed("\x1b]8;id=x;https://example.org/a\x1b\\link\x1b]8;;\x1b\\ plain");
  auto events = t.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<TitleEvent>(events[0]).title, "build: 日本");
  EXPECT_TRUE(std::holds_alternative<BellEvent>(events[1]));
  const auto& cwd = std::get<WorkingDirectoryEvent>(events[2]);
  EXPECT_EQ(cwd.host, "host.example");
  EXPECT_EQ(cwd.path, "/home/me/my dir");
  EXPECT_EQ(t.link_uri(t.cell(0, 0).link), "https://example.org/a");
  EXPECT_EQ(t.cell(0, 3).link, t.cell(0, 0).link);
  EXPECT_EQ(t.cell(0, 5).link, 0);
}

TEST(Events, ClipboardWritesFollowThePolicy) {
  using Reason = ClipboardRefusedEvent::Reason;
  const std::string write = "\x1b]52;c;aGVsbG8=\x07";  // "hello"
  {
    Terminal t;  // off by default
    t.feed(write);
    auto e = t.take_events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::get<ClipboardRefusedEvent>(e[0]).reason, Reason::Disabled);
  }
  Terminal t;
  t.set_clipboard_write(true);
  t.set_clipboard_max_bytes(8);
  t.feed(write);
  auto e = t.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<ClipboardWriteEvent>(e[0]).text, "hello");
  EXPECT_EQ(std::get<ClipboardWriteEvent>(e[0]).selection, "c");
  struct Case {
    std::string seq;
    Reason reason;
  } refused[] = {
      {"\x1b]52;c;?\x07", Reason::Read},
      {"\x1b]52;c;aGVsbG8gd29ybGQ=\x07", Reason::TooLarge},  // "hello world" > 8
      {"\x1b]52;c;not base64!\x07", Reason::Malformed},
      {"\x1b]52;c;/w==\x07", Reason::Malformed},  // not UTF-8
      {"\x1b]52;c;" + std::string(20000, 'A') + "\x07", Reason::TooLarge},
  };
  for (const auto& c : refused) {
    t.feed(c.seq);
    auto ev = t.take_events();
    ASSERT_EQ(ev.size(), 1u) << c.seq.substr(0, 20);
    EXPECT_EQ(std::get<ClipboardRefusedEvent>(ev[0]).reason, c.reason) << c.seq.substr(0, 20);
  }
  // Nothing answers a read.
  t.feed("\x1b]52;c;?\x07");
  EXPECT_EQ(replies(t), "");
}

}  // namespace
}  // namespace quarrin::term
