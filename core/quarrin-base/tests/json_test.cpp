/*
 * Pins down the strict JSON parser, the typed decoding on top of it, and the writer. Tables pair
 * an input with the exact text expected, so a reworded error message fails here. parse_error and
 * decode_error turn a thrown qj::Error into its text, or into "(no error)" when nothing is thrown.
 * Decoding takes two steps, parse_strict and then an ObjectReader over the value it returns, and
 * decode_error reports a failure from either.
 */
#include <gtest/gtest.h>

#include "quarrin/base/json.hpp"

namespace qj = quarrin::json;

namespace {

std::string parse_error(std::string_view text) {
  try {
    qj::parse_strict(text);
  } catch (const qj::Error& e) {
    // Only qj::Error is caught, so an exception of another type escapes to the test and fails it.
    return e.what();
  }
  return "(no error)";
}

TEST(JsonStrict, AcceptsValuesAndKeepsNumberKinds) {
  // Each 64-bit limit stands next to the first integer beyond it: 18446744073709551615 stays
  // unsigned and the next one turns into a float, and the same holds below -9223372036854775808.
  auto v = qj::parse_strict(R"( {"a": [1, -2, 3.0, 1e3, 18446744073709551615, 18446744073709551616,
                                  -9223372036854775808, -9223372036854775809, 0, -0, 0.5],
                                  "s": "x\u00e9\ud83d\ude00\n\"", "t": true, "n": null, "o": {}} )");
  const auto& a = v["a"];
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[5].is_number_float()) << "integers beyond 64 bits become floats";
  EXPECT_EQ(a[6].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_unsigned());
  EXPECT_TRUE(a[9].is_number_integer());
  EXPECT_EQ(v["s"].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80\n\"");
  EXPECT_EQ(qj::dump(v["o"]), "{}");
}

// A refused character is reported at its own column, counted from 1: the closing bracket of [1,]
// is column 4. When the input ends too early, the column is the number of characters read, so
// "tru" gives 3 and no input gives 0. A duplicate key and a number out of range are reported where
// they start.
TEST(JsonStrict, RefusesWithPositionedTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.err) << "input: " << c.in;
}

TEST(JsonStrict, DuplicateKeysAreRefusedAtAnyDepth) {
  EXPECT_NE(parse_error(R"({"p":{"x":1,"x":2}})").find("duplicate field `x`"), std::string::npos);
  // The same name on two different levels is no duplicate, since keys are compared within one
  // object.
  EXPECT_NO_THROW(qj::parse_strict(R"({"x":{"x":1}})"));
}

TEST(JsonStrict, NestingIsBounded) {
  // Exactly kMaxDepth levels pass and one more is refused. The brackets are balanced in both
  // texts, so depth alone makes the difference.
  std::string deep(qj::kMaxDepth, '[');
  deep += std::string(qj::kMaxDepth, ']');
  EXPECT_NO_THROW(qj::parse_strict(deep));
  std::string deeper(qj::kMaxDepth + 1, '[');
  deeper += std::string(qj::kMaxDepth + 1, ']');
  EXPECT_NE(parse_error(deeper).find("recursion limit exceeded"), std::string::npos);
  // Far deeper input must fail cleanly rather than exhaust the stack.
  EXPECT_NE(parse_error(std::string(100000, '[')).find("recursion limit exceeded"), std::string::npos);
}

struct Sample {
  std::uint16_t port;
  std::string name;
  std::optional<std::string> note;
  bool enabled;
};

Sample decode_sample(const qj::Value& v) {
  qj::ObjectReader r(v, "struct Sample");
  // A braced list is evaluated from left to right, so with several bad fields the error for port
  // is the one thrown. req needs the key, opt gives an empty optional for a missing key or a null,
  // and def falls back only when the key is missing.
  return Sample{r.req<std::uint16_t>("port"), r.req<std::string>("name"), r.opt<std::string>("note"),
                r.def<bool>("enabled", true)};
}

std::string decode_error(std::string_view text) {
  try {
    decode_sample(qj::parse_strict(text));
  } catch (const qj::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonDecode, FieldRules) {
  // The key "extra" belongs to no field and is passed over without an error.
  auto s = decode_sample(qj::parse_strict(R"({"port":22,"name":"a","note":null,"extra":1})"));
  EXPECT_EQ(s.port, 22);
  EXPECT_FALSE(s.note);
  EXPECT_TRUE(s.enabled) << "missing key takes the default";

  // The number rows show that nothing is converted to fit: 70000 is above the u16 limit of 65535,
  // 22.0 is refused although it is whole, and "22" stays a string. A null for enabled is an error
  // and does not select the default.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"name":"a"})", "missing field `port`"},
      {R"({"port":70000,"name":"a"})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":-1,"name":"a"})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":22.0,"name":"a"})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"port":"22","name":"a"})", "invalid type: string \"22\", expected u16"},
      {R"({"port":22,"name":null})", "invalid type: null, expected a string"},
      {R"({"port":22,"name":"a","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"port":22,"name":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {R"([22,"a"])", "invalid type: sequence, expected struct Sample"},
      {R"({"port":22,"name":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"port":22,"name":{"k":1}})", "invalid type: map, expected a string"},
      {R"({"port":true,"name":"a"})", "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.err) << "input: " << c.in;
}

TEST(JsonDecode, SecretsNeverAppearInErrors) {
  // The password has the wrong type on purpose. An ordinary field quotes the offending value, as
  // in integer `5` above, but the error from req_secret must name the type alone.
  auto v = qj::parse_strict(R"({"password":12345678,"word":["hunter2"]})");
  qj::ObjectReader r(v, "struct S");
  try {
    r.req_secret("password");
    // Reached only if nothing was thrown; FAIL then leaves the test at once.
    FAIL();
  } catch (const qj::Error& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer, expected a string");
  }
  EXPECT_EQ(r.opt_secret("absent"), std::nullopt);
}

enum class Color { Red, Green, Blue };

TEST(JsonDecode, EnumVariantTexts) {
  // The order must follow Color, because a name's index becomes the enumerator: "blue" at index 2
  // gives Color::Blue.
  static constexpr std::string_view names[] = {"red", "green", "blue"};
  EXPECT_EQ(qj::decode_enum<Color>(qj::Value("blue"), names), Color::Blue);
  try {
    // Names match by exact case, so "Blue" is unknown.
    qj::decode_enum<Color>(qj::Value("Blue"), names);
    FAIL();
  } catch (const qj::Error& e) {
    EXPECT_STREQ(e.what(), "unknown variant `Blue`, expected one of `red`, `green`, `blue`");
  }
  static constexpr std::string_view two[] = {"a", "b"};
  // The wording depends on how many names there are: one stands alone, two are joined by "or", and
  // the three above are listed after "one of".
  EXPECT_EQ(qj::one_of(two), "expected `a` or `b`");
  EXPECT_EQ(qj::one_of(std::span(two).first(1)), "expected `a`");
}

TEST(JsonDump, CompactAndTolerantOfBadUtf8) {
  // The key b is given first but comes out second, so the output does not depend on insertion
  // order.
  qj::Value v = {{"b", 1}, {"a", "x\ny"}};
  EXPECT_EQ(qj::dump(v), R"({"a":"x\ny","b":1})");
  EXPECT_NO_THROW(qj::dump(qj::Value(std::string("\xff"))));
}

TEST(JsonString, OneWriterForPlainAndWipingText) {
  struct Case {
    std::string in;
    std::string out;
    bool solidus = false;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\" b\\", R"("q\" b\\")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)"
                                 "\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each byte that begins no valid sequence is one U+FFFD: a stray byte, an overlong form,
      // a cut sequence, a surrogate.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"</a>", R"("</a>")"},
      {"</a>", R"("<\/a>")", true},
  };
  for (const auto& c : cases) {
    std::string plain;
    qj::write_string(plain, c.in, {.escape_solidus = c.solidus});
    EXPECT_EQ(plain, c.out) << c.in;
    quarrin::SecretString secret;
    // The same input goes into a SecretString and must give the same bytes, so the two kinds of
    // target cannot drift apart.
    qj::write_string(secret, c.in, {.escape_solidus = c.solidus});
    EXPECT_EQ(secret.view(), c.out) << c.in;
    // The strict parser refuses raw control characters and malformed UTF-8, so a successful parse
    // shows that neither got through the writer.
    EXPECT_NO_THROW(qj::parse_strict(plain)) << "always valid JSON: " << plain;
  }
}

TEST(JsonWipe, ClearsStringValues) {
  auto v = qj::parse_strict(R"({"pw":"secret","list":["a"]})");
  // wipe goes down into nested values: it reaches the string inside the array as well as the one
  // held directly. Both can still be read as strings afterwards.
  qj::wipe(v);
  EXPECT_EQ(v["pw"].get<std::string>(), "");
  EXPECT_EQ(v["list"][0].get<std::string>(), "");
}

}  // namespace
