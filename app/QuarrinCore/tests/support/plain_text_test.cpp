// Outside text as the window shows it: names on one line, sentences inside the window's own words.
#include <gtest/gtest.h>

#include <string>

#include "quarrin/app/support/plain_text.hpp"

namespace quarrin::app {
namespace {

// Nothing a server, a file name or a peer wrote may turn the text around it or reach a screen
// reader as a control byte: every bidirectional control of the list is written out.
TEST(PlainText, NamesAndSentencesHoldNoHiddenCharacter) {
  struct Case {
    std::string in, line, message;
  };
  const Case cases[] = {
      {"report.txt", "report.txt", "report.txt"},
      {"\u202Egpj.exe", "\\u202Egpj.exe", "\\u202Egpj.exe"},  // right-to-left override
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a\\u202Ab\\u202Bc\\u202Cd\\u202De", "a\\u202Ab\\u202Bc\\u202Cd\\u202De"},
      {"x\u2066y\u2067z\u2068w\u2069", "x\\u2066y\\u2067z\\u2068w\\u2069", "x\\u2066y\\u2067z\\u2068w\\u2069"},
      {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C", "\\u200E\\u200F\\u061C"},
      {"bye\x1b]0;owned\x07", "bye\\u001B]0;owned\\u0007", "bye\\u001B]0;owned\\u0007"},
      // A name keeps its line ends visible; a sentence's become spaces.
      {"two\r\nlines\tend\n", "two\\u000D\\u000Alines\\u0009end\\u000A", "two lines end"},
      {"  spaced  \n  out  ", "  spaced  \\u000A  out  ", "spaced out"},
      {"名前 اسم é", "名前 اسم é", "名前 اسم é"},  // either direction, as it is
      {"bad \xff", "bad \uFFFD", "bad \uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_line(c.in), c.line) << c.in;
    EXPECT_EQ(plain_message(c.in), c.message) << c.in;
    EXPECT_EQ(plain_line(plain_line(c.in)), plain_line(c.in)) << "shown once or twice alike";
  }
}

}  // namespace
}  // namespace quarrin::app
