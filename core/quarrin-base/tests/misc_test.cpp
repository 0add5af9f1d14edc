/*
 * Exercises small helpers: two-language text, UUIDs, log filter rules, and the text functions for
 * trimming, decimals and UTF-8. The decoding test runs each byte sequence through both
 * decode_utf8_at and utf8_check, so a change to one that is not matched in the other shows up
 * here. The language test depends on nested scopes, each holding until the end of its block.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/uuid.hpp"

namespace {

// A text in both forms keeps both through every join, and a reader's language holds on its own
// thread only: another thread (the window's work meanwhile) reads the application's language.
TEST(PersonText, BothFormsSurviveJoinsAndEachThreadReadsItsOwn) {
  namespace text = quarrin::text;
  using text::both;
  text::PersonLanguageScope window(text::PersonLanguage::SimplifiedChinese);
  // format_both fills each language's pattern separately, and an argument that has two forms gives
  // the matching one: "refused" goes into the English text and its counterpart into the Chinese.
  const text::PersonText joined =
      both("failed: ", "失败：") + "h:22" +
      text::format_both(both(" after {}s ({})", "，{} 秒后（{}）"), 3, both("refused", "被拒绝"));
  EXPECT_EQ(joined.english(), "failed: h:22 after 3s (refused)");
  EXPECT_EQ(joined.chinese(), "失败：h:22，3 秒后（被拒绝）");
  EXPECT_EQ(joined.shown(), joined.chinese());
  const text::PersonText same("a name");  // a text of one form reads the same in both
  EXPECT_EQ(same.chinese(), "a name");
  {
    // This inner scope overrides the window's language on this thread until the block ends; the
    // last check of the test sees Chinese again.
    text::ReadingLanguage agent(text::PersonLanguage::English);
    EXPECT_EQ(joined.shown(), joined.english());
    EXPECT_EQ(text::pt("closed", "已关闭"), "closed");
    std::string elsewhere;
    // The new thread does not inherit the English reading scope, so it gets the window's Chinese.
    // Joining before the check makes it certain that elsewhere has been written.
    std::thread([&] { elsewhere = text::pt("closed", "已关闭"); }).join();
    EXPECT_EQ(elsewhere, "已关闭");
  }
  EXPECT_EQ(text::pt("closed", "已关闭"), "已关闭");
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = quarrin::uuid_v4();
    ASSERT_TRUE(quarrin::is_uuid(u)) << u;
    // Position 14 is the first digit of byte 6: twelve digits and two hyphens come before it.
    // Position 19 is likewise the first digit of byte 8, after sixteen digits and three hyphens.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    // is_uuid also takes upper case, so lower case needs a check of its own.
    EXPECT_EQ(u, [&] {
      auto l = u;
      for (auto& c : l) c = static_cast<char>(std::tolower(c));
      return l;
    }());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(quarrin::is_uuid("not-a-uuid"));
  // Each byte becomes two hex digits, so 32 bytes give 64 characters.
  EXPECT_EQ(quarrin::random_hex(32).size(), 64u);
}

TEST(LogFilter, DirectivesAndDefaults) {
  using quarrin::log::Filter;
  auto d = Filter::defaults();
  EXPECT_EQ(d.level_for("quarrin_daemon::lifecycle"), spdlog::level::info);
  EXPECT_EQ(d.level_for("quarrin_ssh"), spdlog::level::info);
  EXPECT_EQ(d.level_for("libssh"), spdlog::level::warn);
  EXPECT_EQ(d.level_for("quarrin_app::store"), spdlog::level::warn) << "the application's failures are shown";
  EXPECT_EQ(d.level_for("quarrin_daemonx"), spdlog::level::off) << "prefix must end at a path boundary";
  EXPECT_EQ(d.level_for("other"), spdlog::level::off);

  // The bare level covers targets that no named rule matches. Where two rules match, as for
  // quarrin_ssh::auth::keys, the longer path decides, and the spaces after the commas are ignored.
  auto f = Filter::parse("warn, quarrin_ssh=debug, quarrin_ssh::auth=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("quarrin_ssh::auth::keys"), spdlog::level::trace);
  EXPECT_EQ(f->level_for("quarrin_ssh::session"), spdlog::level::debug);
  EXPECT_EQ(f->level_for("anything"), spdlog::level::warn);
  // An unknown level name makes the whole filter fail to parse.
  EXPECT_FALSE(Filter::parse("quarrin_ssh=loud"));
  EXPECT_FALSE(Filter::parse(""));
}

}  // namespace

#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndFoldsAscii) {
  using quarrin::text::trim;
  // The outer characters take one, two or three bytes each, so trim has to step by whole code
  // points from both ends. The space between a and b stays.
  EXPECT_EQ(trim("\u00a0\u3000 a b\t\u2029"), "a b");
  EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff") << "malformed bytes are not white space";
  EXPECT_EQ(trim("  "), "");
  EXPECT_TRUE(quarrin::text::is_blank("\u2003\n"));
  EXPECT_EQ(quarrin::text::trim_ascii(" \t\v\f\r\n/usr/bin/x \n"), "/usr/bin/x");
  // U+00A0 is white space to trim but not to trim_ascii, which looks at single ASCII characters.
  EXPECT_EQ(quarrin::text::trim_ascii("\u00a0x\u00a0"), "\u00a0x\u00a0") << "only ASCII white space";
  EXPECT_EQ(quarrin::text::trim_ascii(" \n "), "");
  // The last two bytes are an upper-case accented letter, which stays as it is because only A to Z
  // are folded.
  EXPECT_EQ(quarrin::text::ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
  EXPECT_EQ(quarrin::text::ascii_upper("production \xc3\xa9"), "PRODUCTION \xc3\xa9");
  EXPECT_TRUE(quarrin::text::iequals_ascii("SSH", "ssh"));
  EXPECT_FALSE(quarrin::text::iequals_ascii("ssh ", "ssh"));
}

}  // namespace

namespace quarrin {
TEST(Text, DecimalWithinItsBound) {
  // One leading plus is dropped, and leading zeros add nothing to the value.
  EXPECT_EQ(text::parse_decimal("+00042"), 42u);
  EXPECT_EQ(text::parse_decimal("18446744073709551615"), UINT64_MAX);
  // One above the 64-bit limit: before the last digit the value is 1844674407370955161, but (max -
  // 6) / 10 is 1844674407370955160, so it is refused before it can wrap.
  EXPECT_EQ(text::parse_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(text::parse_decimal("65536", 65535), std::nullopt);
  EXPECT_EQ(text::parse_decimal("65535", 65535), 65535u);
  // In "++1" only the first plus is removed, and the second then fails as a non-digit.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "0x10", "1e3", "++1"})
    EXPECT_EQ(text::parse_decimal(bad), std::nullopt) << bad;
}

// One decoder: the code point a walk reads, and the invalid subpart the checker and a lossy
// decode step over (one U+FFFD for each), agree for every form.
TEST(Text, DecodingStepsOverMalformedFormsOneByteAtATime) {
  struct Case {
    const char* bytes;
    char32_t code;
    std::size_t length;
    std::size_t error_len;  // what the checker reports: 0 when valid or merely cut short
  };
  // The two lengths can differ: for e2 82 followed by x, decode_utf8_at steps one byte while the
  // checker reports an invalid part of two. With nothing after e2 82 the sequence is merely cut
  // short, and error_len is 0.
  for (const Case& c :
       {Case{"a", U'a', 1, 0}, Case{"\xc3\xa9", 0xE9, 2, 0}, Case{"\xe0\xa0\x80", 0x800, 3, 0},
        Case{"\xed\x9f\xbf", 0xD7FF, 3, 0}, Case{"\xf0\x90\x80\x80", 0x10000, 4, 0},
        Case{"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, 0}, Case{"\xc0\xaf", 0xFFFD, 1, 1}, Case{"\xe0\x80\xaf", 0xFFFD, 1, 1},
        Case{"\xed\xa0\x80", 0xFFFD, 1, 1}, Case{"\xf0\x80\x80\xaf", 0xFFFD, 1, 1},
        Case{"\xf4\x90\x80\x80", 0xFFFD, 1, 1}, Case{"\xe2\x82", 0xFFFD, 1, 0}, Case{"\xe2\x82x", 0xFFFD, 1, 2},
        Case{"\xf0\x9f\x98x", 0xFFFD, 1, 3}, Case{"\x80", 0xFFFD, 1, 1}}) {
    std::size_t length = 0;
    EXPECT_EQ(text::decode_utf8_at(c.bytes, 0, length), c.code) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
    const std::string_view bytes(c.bytes);
    const text::Utf8Check check = text::utf8_check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(check.error_len, c.error_len) << c.bytes;
    // error_len cannot stand for validity, as it is 0 for cut-off input too; valid_up_to reaching
    // the end is the test.
    EXPECT_EQ(check.valid_up_to == bytes.size(), c.code != 0xFFFD) << c.bytes;
    // A lossy decode of the malformed forms writes one U+FFFD for the invalid part.
    if (c.code == 0xFFFD && c.error_len == bytes.size()) {
      // Only a row whose invalid part is its whole text gets here, such as the lone 0x80 with 1
      // byte of 1.
      EXPECT_EQ(text::utf8_lossy(bytes), text::kReplacement) << c.bytes;
    }
  }
}

TEST(Text, ValidUtf8RefusesMalformedForms) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // The lone c3 is a sequence cut short and is refused like the rest, because valid_up_to stays at
  // 0 while the size is 1. In "a\x80" it stops at 1 of 2.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}
}  // namespace quarrin
