// Selection, copy, search and restyling across the scrollback and the screen.
#include <gtest/gtest.h>

#include "support.hpp"

namespace quarrin::term {
namespace {

Terminal with_text(const std::string& text, int rows = 4, int cols = 10) {
  Settings s;
  s.rows = rows;
  s.cols = cols;
  Terminal t(s);
  t.feed(text);
  return t;
}

TEST(Selection, ModesAndCopiedText) {
  // Row 0-1: one wrapped line; row 2: a short line with trailing blanks.
  Terminal t = with_text("hello wonderful\r\nfoo(bar)  ");
  const auto top = t.screen_top_line();
  struct Case {
    SelectionMode mode;
    Point from, to;
    std::string want;
  } cases[] = {
      {SelectionMode::Character, {top, 6}, {top + 1, 2}, "wonderf"},     // across the wrap: no line break
      {SelectionMode::Character, {top + 1, 3}, {top + 2, 1}, "ul\nfo"},  // trailing blanks dropped
      {SelectionMode::Word, {top + 1, 1}, {top + 1, 1}, "wonderful"},    // the word goes on across the wrap
      {SelectionMode::Word, {top + 2, 5}, {top + 2, 5}, "bar"},          // separators end a word
      {SelectionMode::Line, {top + 1, 3}, {top + 1, 3}, "hello wonderful\n"},
      {SelectionMode::Block, {top, 1}, {top + 2, 3}, "ell\nrfu\noo("},
  };
  for (const auto& c : cases) {
    t.start_selection(c.from, c.mode);
    t.extend_selection(c.to);
    EXPECT_EQ(t.selected_text(), c.want) << static_cast<int>(c.mode);
  }
  t.clear_selection();
  EXPECT_EQ(t.selected_text(), "");
}

TEST(Selection, FollowsItsTextIntoTheScrollback) {
  Terminal t = with_text("first\r\nsecond");
  t.start_selection({t.screen_top_line(), 0}, SelectionMode::Line);
  t.feed("\r\n\r\n\r\n\r\n");  // "first" scrolls off the screen
  EXPECT_EQ(t.history_size(), 2u);
  EXPECT_EQ(t.selected_text(), "first\n");
}

TEST(Search, FindsAcrossWrapsHistoryAndCase) {
  Terminal t = with_text("Error one\r\nok\r\nan error that wraps around\r\nlast", 3, 10);
  ASSERT_GT(t.history_size(), 0u);
  const Point start{t.first_line(), 0};
  auto first = t.find("error", start);  // case-insensitive: skips the match at the start point itself
  ASSERT_TRUE(first);
  EXPECT_EQ(t.text(*first), "error");
  auto wrapped = t.find("wraps around", start);
  ASSERT_TRUE(wrapped);
  EXPECT_NE(wrapped->start.line, wrapped->end.line);
  EXPECT_EQ(t.text(*wrapped), "wraps around");
  // Past the last match it wraps around to the first; backward goes the other way.
  auto again = t.find("error", first->start);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start, (Point{t.first_line(), 0}));
  auto back = t.find("error", again->start, {.backward = true});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start, first->start);
  EXPECT_FALSE(t.find("ERROR", start, {.case_sensitive = true}));
  EXPECT_FALSE(t.find("", start));
}

TEST(Restyle, MatchesInLineTextMapBackToCells) {
  Terminal t = with_text("ok 日本 fail!", 2, 20);
  std::vector<int> cols;
  const std::string text = t.line_text(t.screen_top_line(), &cols);
  EXPECT_EQ(text, "ok 日本 fail!");
  const auto at = text.find("fail");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(cols[at], 8);  // the wide characters take two columns each
  Snapshot s;
  t.update_snapshot(s);
  t.restyle(t.screen_top_line(), cols[at], cols[at + 3] + 1, Restyle{Color::rgb(255, 0, 0), std::nullopt, true});
  EXPECT_EQ(t.cell(0, 8).fg, Color::rgb(255, 0, 0));
  EXPECT_TRUE(t.cell(0, 11).attrs & attr::kBold);
  EXPECT_EQ(t.cell(0, 12).fg, Color::kDefault);
  t.update_snapshot(s);
  EXPECT_TRUE(s.row_dirty(0));
  EXPECT_EQ(s.row(0)[9].fg, Color::rgb(255, 0, 0));
}

// A colour changed for a new background reaches every kept line: scrollback, screen and the
// other screen; other colours, the palette's included, stay.
TEST(Restyle, RecoloredForegroundsReachScrollbackAndBothScreens) {
  const std::uint32_t pale = Color::rgb(0xF1, 0xFA, 0x8C), dark = Color::rgb(0x6B, 0x70, 0x00);
  Terminal t = with_text(
      "\x1b[38;2;241;250;140mold\x1b[0m\r\n\r\n\r\n\r\n"                               // scrolls into the scrollback
      "\x1b[38;2;241;250;140mnow\x1b[0m \x1b[38;2;1;2;3mkeep\x1b[0m \x1b[33my\x1b[0m"  // on the screen
      "\x1b[?1049h\x1b[H\x1b[38;2;241;250;140malt",                                    // the other screen
      3, 20);
  ASSERT_GE(t.history_size(), 1u);
  Snapshot s;
  t.update_snapshot(s);
  const std::pair<std::uint32_t, std::uint32_t> change[] = {{pale, dark}};
  t.recolor_foregrounds(change);
  EXPECT_EQ(t.line(t.first_line())[0].fg, dark);
  EXPECT_EQ(t.cell(0, 0).fg, dark);  // the alternate screen, shown now
  t.update_snapshot(s);
  EXPECT_TRUE(s.row_dirty(0));
  t.feed("\x1b[?1049l");
  const int row = t.rows() - 1;
  EXPECT_EQ(t.cell(row, 0).fg, dark);
  EXPECT_EQ(t.cell(row, 4).fg, Color::rgb(1, 2, 3));
  EXPECT_EQ(t.cell(row, 9).fg, Color::indexed(3));
}

}  // namespace
}  // namespace quarrin::term
