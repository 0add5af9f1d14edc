// The strict JSON kit: what the reader keeps and refuses, and what the writer produces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarrin/peer/json.hpp"

namespace json = quarrin::peer::json;

namespace {

// Returns the error's message, or the marker "(accepted)" when the text parses, so one helper
// serves both kinds of check. Exceptions of other types are not caught and fail the test.
std::string parse_error(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(accepted)";
}

// nested(2) gives "[[]]"; the depth counts the innermost empty array.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PeerJson, KeepsIntegersExactAndApartFromFloats) {
  // The list mixes the 64-bit limits, the values one step beyond them, and numbers whose form
  // alone decides their kind. The checks below go by index, so new entries belong at the end.
  auto v = json::parse(R"([18446744073709551615, -9223372036854775808, 18446744073709551616,
                           -9223372036854775809, 1.0, 1e3, -0, 0.5, 9007199254740993])");
  auto e = v.elements();
  EXPECT_EQ(e[0].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e[1].as_i64(), std::numeric_limits<std::int64_t>::min());
  // Beyond 64 bits: still an integer text (refused as out of range, not as a fraction).
  EXPECT_TRUE(e[2].integer_text());
  EXPECT_FALSE(e[2].as_u64());
  EXPECT_EQ(e[2].number_text(), "18446744073709551616");
  EXPECT_TRUE(e[3].integer_text());
  EXPECT_EQ(e[3].number_text(), "-9223372036854775809");
  // 1.0, 1e3 and 0.5. The first two have whole values, yet a fraction or an exponent makes the
  // number a Float.
  for (int i : {4, 5, 7}) {
    EXPECT_EQ(e[i].kind(), json::Value::Kind::Float) << i;
    EXPECT_FALSE(e[i].integer_text()) << i;
  }
  // Minus zero without a fraction counts as an integer and reads as unsigned 0.
  EXPECT_EQ(e[6].as_u64(), 0u);
  // Past 2^53: exact, as a double could not hold it.
  EXPECT_EQ(e[8].as_u64(), 9007199254740993u);
}

TEST(PeerJson, KeepsMemberOrderAndRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":{"x":[]},"b":2})");
  auto m = v.members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].value.as_u64(), 2u);
  // find() gives the first of the repeated members; the later one is reachable through members(),
  // where a caller can notice the repeat.
  EXPECT_EQ(v.find("b")->as_u64(), 1u);
  EXPECT_EQ(json::write(v), R"({"b":1,"a":{"x":[]},"b":2})");
}

TEST(PeerJson, PacksByteArraysAndUnpacksOnAnyOtherElement) {
  auto bytes = json::parse("[0,255,7]");
  // A null pointer means the array is not packed, so this must hold before the next line
  // dereferences it.
  ASSERT_NE(bytes.packed_bytes(), nullptr);
  EXPECT_EQ(*bytes.packed_bytes(), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(bytes.elements()[1].as_u64(), 255u);
  EXPECT_EQ(json::write(bytes), "[0,255,7]");

  // Each text starts with an element that fits a byte and then has one that does not: too large,
  // negative, or of another kind. The bytes already gathered must survive the change of form,
  // which the write-back confirms.
  for (const char* mixed : {"[1,2,256]", "[1,-1,2]", "[1,\"a\"]", "[1,[2]]", "[1,1.0]"}) {
    auto v = json::parse(mixed);
    EXPECT_EQ(v.packed_bytes(), nullptr) << mixed;
    EXPECT_EQ(json::write(v), mixed);
  }
}

// The reader reuses a container's frame for the next one at its depth: containers of every kind
// one after another, each read whole and apart from the one before.
TEST(PeerJson, ContainersAfterOneAnotherAtOneDepthKeepTheirOwnContents) {
  for (const char* text : {R"([{"a":1,"b":[1,2]},[3,4],[5,"x"],{},{"c":{"d":[256]}},[],{"e":[[1],[{"f":2}]]}])",
                           R"({"a":[1,{"b":2}],"c":[7],"d":{"e":[]},"f":[{"g":[8,9]},{"h":null}]})"}) {
    EXPECT_EQ(json::write(json::parse(text)), text);
  }
  // Three members followed by one: anything left over from the first object would show up as a
  // wrong size in the second.
  auto v = json::parse(R"([{"a":1,"b":2,"c":3},{"d":4}])");
  ASSERT_EQ(v.elements()[1].members().size(), 1u);
  EXPECT_EQ(v.elements()[1].members()[0].key, "d");
  // The 300 rules out packing for its own array, and that must not carry over to [1,2].
  EXPECT_NE(json::parse(R"([[300],[1,2]])").elements()[1].packed_bytes(), nullptr);
}

TEST(PeerJson, RefusesWhatIsNotExactlyOneValue) {
  using namespace std::literals;
  // The last entry needs the sv suffix: its length of 4 includes the zero byte, where a plain
  // literal would end before it and read as a valid [1]. Others cover a lone surrogate, a raw
  // control character, bytes that are not UTF-8, and numbers too large for a double.
  const std::string_view refused[] = {
      "",        "   ",     "[1] x",       "{} {}",     "[1,]",     "{\"a\":1,}",   "01",     "1.",
      ".5",      "+1",      "NaN",         "Infinity",  "1e400",    "-1e400",       "'a'",    "[1 2]",
      "{1:2}",   "\"\\x\"", "\"\\ud800\"", "\"a\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "/*c*/1", "tru",
      "[1]\0"sv,
  };
  for (auto text : refused) EXPECT_NE(parse_error(text), "(accepted)") << "input: " << text;
  // Only JSON's own white space may surround the value.
  EXPECT_EQ(parse_error(" \t\r\n[1] \n"), "(accepted)");
  // Form feed and vertical tab count as white space in C's isspace but not in JSON.
  EXPECT_NE(parse_error("\f[1]"), "(accepted)");
  EXPECT_NE(parse_error("[1]\v"), "(accepted)");
}

TEST(PeerJson, RefusesNestingDeeperThan127) {
  EXPECT_EQ(parse_error(nested(127)), "(accepted)");
  EXPECT_NE(parse_error(nested(128)).find("recursion limit"), std::string::npos);
  std::string objects;
  // Objects count towards the same limit as arrays: 128 of them around the number 1 go one level
  // too deep.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_NE(parse_error(objects).find("recursion limit"), std::string::npos);
  // Deep input far beyond the limit stops early, without exhausting the stack.
  EXPECT_NE(parse_error(std::string(1 << 20, '[')).find("recursion limit"), std::string::npos);
}

TEST(PeerJson, ErrorsSayWhereTheFaultIs) {
  // The value is absent after the line break, so the position must count that break and not just
  // the characters.
  EXPECT_NE(parse_error("{\"a\":1,\n \"b\":}").find("line 2"), std::string::npos) << parse_error("{\"a\":1,\n \"b\":}");
}

TEST(PeerJson, WritesCompactTextWithMinimalEscapes) {
  std::string out;
  json::Writer w(out);
  // Control characters are escaped, while 0x7f, the slash and valid UTF-8 pass through unchanged.
  // Each invalid byte becomes U+FFFD. The bad string is split into two literals because \xff
  // followed by b would be read as one longer hexadecimal escape.
  w.begin_object()
      .key("s")
      .string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80 /")
      .key("bad")
      .string(
          "a\xff"
          "b\xc0")
      .key("n")
      .null()
      .key("t")
      .boolean(true)
      .key("a")
      .begin_array()
      .integer(std::uint64_t{18446744073709551615u})
      .integer(std::int64_t{-9223372036854775807 - 1})
      .bytes(std::vector<std::uint8_t>{})
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(out,
            "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x98\x80 /\","
            "\"bad\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\",\"n\":null,\"t\":true,"
            "\"a\":[18446744073709551615,-9223372036854775808,[],{}]}");
}

TEST(PeerJson, WritesShortestFloatsThatReadBackAndNullForNonFinite) {
  // The shortest text is chosen for a float, not for its value widened to double: 0.1f gives "0.1"
  // and not 0.10000000149011612. Whole values keep ".0" so that they read back as Float.
  struct Case {
    float f;
    const char* text;
  } f32_cases[] = {
      {0.1f, "0.1"},    {12.0f, "12.0"}, {-0.25f, "-0.25"}, {59.94f, "59.94"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"}};
  for (const auto& c : f32_cases) {
    std::string out;
    json::Writer(out).f32(c.f);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(static_cast<float>(json::parse(out).as_double()), c.f) << out;
  }
  for (double d : {0.1, 1.0 / 3, 1e300, 5e-324, -2.5e-7, -0.0, 1e21}) {
    std::string out;
    json::Writer(out).f64(d);
    auto v = json::parse(out);
    // Equality treats -0.0 and 0.0 as the same, so the sign is not tested here. The kind check
    // below does demand a fraction or exponent, since "-0" would be an integer.
    EXPECT_EQ(v.as_double(), d) << out;
    EXPECT_EQ(v.kind(), json::Value::Kind::Float) << out;
  }
  std::string out;
  json::Writer w(out);
  w.begin_array()
      .f32(std::numeric_limits<float>::infinity())
      .f32(std::nanf(""))
      .f64(-std::numeric_limits<double>::infinity())
      .end_array();
  EXPECT_EQ(out, "[null,null,null]");
}

}  // namespace
