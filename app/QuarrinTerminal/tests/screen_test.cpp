// Screen behaviour the recorded streams do not pin down: wrapping at the edge, wide and combining
// characters, scrollback, screens, resize with reflow, and the snapshot's damage.
#include <gtest/gtest.h>

#include "support.hpp"

namespace quarrin::term {
namespace {

using testing::row;
using testing::screen_lines;

Terminal small(int rows, int cols, std::size_t scrollback = 100) {
  Settings s;
  s.rows = rows;
  s.cols = cols;
  s.scrollback_lines = scrollback;
  return Terminal(s);
}

TEST(Screen, PendingWrapAtTheLastColumn) {
  Terminal t = small(3, 5);
  t.feed("abcde");
  EXPECT_EQ(t.cursor().col, 4);  // stays on the last column until the next character
  EXPECT_EQ(t.cursor().row, 0);
  t.feed("\r\n");
  EXPECT_EQ(row(t, 1), "");  // a line end right at the edge makes no empty line
  t.feed("12345X");
  EXPECT_EQ(row(t, 1), "12345");
  EXPECT_EQ(row(t, 2), "X");
  EXPECT_TRUE(t.row_wrapped(1));
  EXPECT_FALSE(t.row_wrapped(0));
  t.feed("\x1b[?7l\x1b[3;1Hqwertyuiop");  // no wrapping: the last column takes each in turn
  EXPECT_EQ(row(t, 2), "qwerp");
}

TEST(Screen, WideAndCombiningCharacters) {
  Terminal t = small(3, 5);
  t.feed("ab日");
  EXPECT_TRUE(t.cell(0, 2).wide());
  EXPECT_TRUE(t.cell(0, 3).wide_tail());
  t.feed("本");  // does not fit in the last column: goes to the next line
  EXPECT_EQ(row(t, 0), "ab日");
  EXPECT_EQ(row(t, 1), "本");
  t.feed("\x1b[1;4Hx");  // over the tail: the head goes too
  EXPECT_EQ(row(t, 0), "ab x");
  t.feed("\x1b[3;1He\xcc\x81\xcc\xa3!");
  EXPECT_EQ(row(t, 2), "e\u0301\u0323!");
  EXPECT_EQ(t.codepoints(t.cell(2, 0)), U"e\u0301\u0323");
}

TEST(Screen, ScrollbackKeepsWhatScrollsOffAFullScreenRegionOnly) {
  Terminal t = small(3, 10, 2);
  t.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6");
  EXPECT_EQ(t.history_size(), 2u);  // the ring keeps the newest two
  EXPECT_EQ(t.first_line(), 1);
  EXPECT_EQ(t.line(t.first_line())[0].cp, U'2');
  t.feed("\x1b[1;2r\x1b[2;1H\n\n");  // a partial region scrolls without history
  EXPECT_EQ(t.history_size(), 2u);
  t.feed("\x1b[r\x1b[3J");
  EXPECT_EQ(t.history_size(), 0u);
}

TEST(Screen, AlternateScreenKeepsThePrimaryAndItsCursor) {
  Terminal t = small(3, 10);
  t.feed("shell$ ls\r\nout");
  t.feed("\x1b[?1049h\x1b[H\x1b[31mfull screen\x1b[2;5H");
  EXPECT_TRUE(t.alternate_screen());
  EXPECT_EQ(row(t, 0), "full scree");
  t.feed("\x1b[?1049l");
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"shell$ ls", "out", ""}));
  EXPECT_EQ(t.cursor().row, 1);
  EXPECT_EQ(t.cursor().col, 3);
}

TEST(Screen, InsertDeleteAndErase) {
  Terminal t = small(4, 10);
  t.feed("0123456789\x1b[1;3H\x1b[2@");
  EXPECT_EQ(row(t, 0), "01  234567");
  t.feed("\x1b[3P");
  EXPECT_EQ(row(t, 0), "0134567");
  t.feed("\x1b[4hXY\x1b[4l");
  EXPECT_EQ(row(t, 0), "01XY34567");
  t.feed("\x1b[44m\x1b[1;6H\x1b[K");  // erased cells take the background colour
  EXPECT_EQ(row(t, 0), "01XY3");
  EXPECT_EQ(t.cell(0, 9).bg, Color::indexed(4));
  t.feed("\x1b[0m\x1b[2;1Ha\r\nb\r\nc\x1b[2;1H\x1b[L");
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"01XY3", "", "a", "b"}));
}

TEST(Screen, ResizeRewrapsWrappedLinesAndKeepsTheCursorOnItsText) {
  Terminal t = small(4, 10);
  t.feed("0123456789abcdef\r\nxy");
  t.resize(4, 20);
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"0123456789abcdef", "xy", "", ""}));
  EXPECT_EQ(t.cursor().row, 1);
  EXPECT_EQ(t.cursor().col, 2);
  t.resize(4, 6);
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"012345", "6789ab", "cdef", "xy"}));
  EXPECT_EQ(t.cursor().row, 3);
  t.resize(2, 6);  // shorter: the top goes into the scrollback, the cursor's row stays
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"cdef", "xy"}));
  EXPECT_EQ(t.history_size(), 2u);
  t.resize(4, 10);  // taller again: the scrollback comes back
  EXPECT_EQ(screen_lines(t), (std::vector<std::string>{"0123456789", "abcdef", "xy", ""}));
  EXPECT_EQ(t.history_size(), 0u);
  // Wide characters are not cut in half.
  Terminal w = small(2, 5);
  w.feed("ab日本");
  w.resize(2, 4);
  EXPECT_EQ(screen_lines(w), (std::vector<std::string>{"ab日", "本"}));
  w.resize(3, 3);
  EXPECT_EQ(screen_lines(w), (std::vector<std::string>{"ab", "日", "本"}));
}

TEST(Snapshot, CopiesOnlyRowsThatChanged) {
  Terminal t = small(4, 10);
  Snapshot s;
  t.update_snapshot(s);
  EXPECT_TRUE(s.row_dirty(0) && s.row_dirty(3));
  t.update_snapshot(s);
  EXPECT_FALSE(s.any_dirty());
  t.feed("\x1b[3;1Hhello");
  t.update_snapshot(s);
  EXPECT_TRUE(s.row_dirty(2));
  EXPECT_FALSE(s.row_dirty(1));
  EXPECT_EQ(s.row_text(2), "hello");
  // A second snapshot of the same terminal catches up on everything it missed.
  Snapshot other;
  t.update_snapshot(other);
  EXPECT_EQ(other.row_text(2), "hello");
  // Scrolled back, the viewport shows history.
  t.feed("\x1b[4;1H\n\n\n");
  t.scroll_viewport(2);
  t.update_snapshot(s);
  EXPECT_EQ(s.viewport_offset(), 2);
  EXPECT_EQ(s.row_text(1), "hello");
  EXPECT_EQ(s.cursor().row, -1);
  t.start_selection(t.viewport_point(1, 1), SelectionMode::Character);
  t.extend_selection(t.viewport_point(1, 3));
  t.update_snapshot(s);
  EXPECT_TRUE(s.row_dirty(1));
  EXPECT_FALSE(s.row_dirty(2));
  EXPECT_EQ(s.selection(1), (std::pair<int, int>{1, 4}));
}

}  // namespace
}  // namespace quarrin::term
