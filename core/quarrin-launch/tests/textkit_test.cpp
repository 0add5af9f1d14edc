// The side-neutral text helpers: IP literals, UTF-8 repair, UTF-16, Base64, and shell words
// checked against a real bash.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "quarrin/launch/textkit.hpp"
#include "support.hpp"

namespace quarrin::textkit {
namespace {

// Bad literals are streamed after each check, so a failure inside a loop names the entry, and
// EXPECT lets the remaining entries run.
TEST(Textkit, IpLiterals) {
  EXPECT_TRUE(parse_ipv4("192.0.2.10"));
  EXPECT_TRUE(parse_ipv4("0.0.0.0"));
  // Near misses, such as an octet above 255, a leading zero, a trailing space (nothing is trimmed)
  // and "1..2.3", which has the right number of dots but an empty part.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
  for (const char* good : {"::1", "fe80::1", "::ffff:10.0.0.1", "2001:db8::8:800:200c:417a", "::"}) {
    EXPECT_TRUE(parse_ipv6(good)) << good;
  }
  EXPECT_FALSE(parse_ipv6("[::1]"));
  // The explicit length 5 keeps the NUL and the x inside the view. Built from the literal alone it
  // would stop at "::1", which is accepted above.
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0x", 5)));
  EXPECT_FALSE(parse_ipv6("1:2"));

  EXPECT_TRUE(is_ipv6_with_optional_zone("fe80::1%en0"));
  EXPECT_TRUE(is_ipv6_with_optional_zone("fe80::1%eth0.1_a-b"));
  EXPECT_FALSE(is_ipv6_with_optional_zone("fe80::1%"));
  EXPECT_FALSE(is_ipv6_with_optional_zone("fe80::1%en 0"));
  EXPECT_FALSE(is_ipv6_with_optional_zone("fe80::1%é"));
  EXPECT_FALSE(is_ipv6_with_optional_zone("[::1]"));
}

TEST(Textkit, Utf8RepairAndFaults) {
  EXPECT_EQ(utf8_lossy("ok ü"), "ok ü");
  // Each maximal ill-formed subpart becomes one U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  // The two bytes are the start of a three-byte character cut short, so together they form one
  // subpart and yield one replacement.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");
  // A0 may not follow ED, so ED stands alone and A0 and 80 are stray continuation bytes, which
  // makes three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is no UTF-8
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");

  EXPECT_FALSE(find_utf8_fault("plain ü"));
  EXPECT_EQ(describe(*find_utf8_fault("ab\xFF")), "invalid utf-8 sequence of 1 bytes from index 2");
  // The same two bytes E2 82 get different reports: a following z proves the sequence wrong, while
  // at the end of input, as in the next check, it is merely incomplete. Indexes count bytes from
  // 0.
  EXPECT_EQ(describe(*find_utf8_fault("a\xE2\x82z")), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(describe(*find_utf8_fault("a\xE2\x82")), "incomplete utf-8 byte sequence from index 1");
}

TEST(Textkit, Utf16BothByteOrders) {
  const std::string le("h\0\xE9\0=\xD8\x00\xDE", 8);  // "hé" and U+1F600 as a surrogate pair
  SecretString out;
  EXPECT_FALSE(decode_utf16(le, true, out));
  EXPECT_EQ(out.view(), "h\xC3\xA9\xF0\x9F\x98\x80");
  SecretString be;
  // A false result means no fault. The units here are 0068 and 0000, and the zero unit must come
  // out as a NUL byte instead of ending the text.
  EXPECT_FALSE(decode_utf16(std::string("\0h\0\0", 4), false, be));
  EXPECT_EQ(be.view(), std::string("h\0", 2));

  SecretString sink;
  auto odd = decode_utf16("abc", true, sink);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, Utf16Fault::Kind::OddLength);
  // Little-endian units D800 and 0078: a high surrogate followed by an ordinary x. The last check
  // of this test covers the reverse, a low surrogate with nothing before it.
  auto lone = decode_utf16(std::string("\x00\xD8x\x00", 4), true, sink);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->kind, Utf16Fault::Kind::UnpairedSurrogate);
  EXPECT_EQ(lone->unit, 0xD800);
  EXPECT_TRUE(decode_utf16(std::string("\x00\xDC", 2), true, sink));
}

TEST(Textkit, Base64) {
  // Folds a fault into the returned text, so success and failure can both be compared as plain
  // strings.
  const auto decode = [](std::string_view in, Base64Alphabet a) -> std::string {
    SecretString out;
    if (auto fault = base64_decode(in, a, out)) return "error: " + *fault;
    return std::string(out.view());
  };
  EXPECT_EQ(decode("eyJhIjoxfQ", Base64Alphabet::Standard), "{\"a\":1}");
  // The symbols stand for 62, 63 and 60, so 18 bits give the bytes FB FF and two spare zero bits.
  EXPECT_EQ(decode("-_8", Base64Alphabet::UrlSafe), "\xFB\xFF");
  EXPECT_EQ(decode("-_8", Base64Alphabet::Standard), "error: Invalid symbol 45, offset 0.");
  EXPECT_EQ(decode("+/8", Base64Alphabet::Standard), "\xFB\xFF");
  // Padding is not accepted: "=" is reported as symbol 61 like other foreign characters.
  EXPECT_EQ(decode("QQ==", Base64Alphabet::Standard), "error: Invalid symbol 61, offset 2.");
  // Five symbols leave one over after a group of four, and its 6 bits cannot fill a byte.
  EXPECT_EQ(decode("QUJDR", Base64Alphabet::Standard), "error: Invalid input length.");
  // Two symbols carry 12 bits for one byte, and the 4 left over must be zero. R is 17 (010001) and
  // leaves 0001, whereas Q is 16 and would pass.
  EXPECT_EQ(decode("QR", Base64Alphabet::Standard), "error: Invalid last symbol 82, offset 1.");
  EXPECT_EQ(decode("", Base64Alphabet::Standard), "");
}

// The NUL-separated output of a command line run by bash.
std::vector<std::string> bash_words(const std::string& line) {
  // In a UTF-8 locale, where bash reads $'\u202E' back as the character.
  const auto run = quarrin::launch::test::run_command("LC_ALL=C.UTF-8 /bin/bash -c " + shell_quote_token(line));
  // Also fails when the pipe could not be opened, since the status then stays -1.
  EXPECT_EQ(run.status, 0) << line;
  const std::string& out = run.output;
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A word is stored only at its NUL, so adjacent NULs keep an empty word and unterminated text
    // at the end is dropped.
    if (out[i] == '\0') {
      words.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

TEST(Textkit, ShellWordsRoundTripThroughBash) {
  EXPECT_EQ(shell_quote_token("user1@server:/srv/data-1.txt"), "user1@server:/srv/data-1.txt");
  EXPECT_EQ(shell_quote_token("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again.
  EXPECT_EQ(shell_quote_token("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote_token(""), "''");
  EXPECT_EQ(shell_quote_token("ü"), "'ü'");
  EXPECT_EQ(shell_quote_token("$HOME"), "'$HOME'");
  EXPECT_EQ(format_display_command("/usr/bin/ssh", std::vector<std::string>{"-p", "2222", "server", "ls -la"}),
            "/usr/bin/ssh -p 2222 server 'ls -la'");
  // Characters that draw nothing (a right-to-left override reversing what follows, a zero-width
  // space) are shown as escapes, never hidden in a confirmation.
  EXPECT_EQ(shell_quote_token("evil\u202Egpj.sh"), "$'evil\\u202Egpj.sh'");
  // Inside $'...' a backslash is an escape character, so the quote and the backslash of the input
  // need one each.
  EXPECT_EQ(shell_quote_token("a\u200Bb'\\c"), "$'a\\u200Bb\\'\\\\c'");
  EXPECT_EQ(show_hidden_format("Prod\u2066 DB\u2069"), "Prod<U+2066> DB<U+2069>");
  EXPECT_EQ(show_hidden_format("plain é"), "plain é");

  const std::vector<std::string> words{"plain",     "",          "two words", "it's", "\"double\"", "$HOME",
                                       "`id`",      "$(id)",     "a;b|c&d",   "*",    "~",          "back\\slash",
                                       "new\nline", "tab\there", "ü ß 例",    "-n",   "!event",     "''",
                                       "'\\''",     "#comment",  "{a,b}",     "x=1",  "rm\u202E",   "a\u200Bb'\\c"};
  // printf receives a backslash and a zero, and writes a NUL after each word. It reuses the format
  // until the arguments run out, so one format serves the whole list.
  std::vector<std::string> printf_args{"%s\\0"};
  printf_args.insert(printf_args.end(), words.begin(), words.end());
  // Two shells read this line: the one popen starts, then bash. Comparing whole vectors also
  // catches words that were split, joined or lost.
  EXPECT_EQ(bash_words(format_display_command("printf", printf_args)), words);
}

TEST(Textkit, LettersAndDigitsInTheUnicodeSense) {
  // Numbers count beyond the decimal digits: a Roman numeral and a superscript two are included.
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'例', U'٣', U'Ⅻ', U'²'}) EXPECT_TRUE(is_alphanumeric(c)) << int(c);
  for (char32_t c : {U'-', U'.', U' ', U'_', U'$', U'€', U'\u200B'}) EXPECT_FALSE(is_alphanumeric(c)) << int(c);
}

}  // namespace
}  // namespace quarrin::textkit
