#pragma once
// The strict JSON reader every strict value tree is built on: one RFC 8259 value with JSON's own
// white space around it and nothing else, valid UTF-8 and escapes in strings, numbers of JSON's
// grammar, at most `max_depth` nested arrays and objects. It builds nothing itself: it hands each
// token to a handler, which makes its own tree and may refuse an object's member.
//
//   struct Handler {
//     void null();  void boolean(bool);
//     void unsigned_integer(std::uint64_t);  // written without fraction or exponent, 0 to 2^64-1
//     void negative_integer(std::int64_t);   // likewise, -2^63 to -1 (and "-0" as 0)
//     void big_integer(std::string_view text, double nearest);  // an integer text beyond 64 bits
//     void floating(double);                 // with a fraction or an exponent
//     void string(std::string&&);
//     void begin_array();  void end_array();
//     void begin_object();  void end_object();
//     void key(std::string&&);                // then the member's value, then:
//     std::optional<std::string> end_member();  // a fault refuses the member, at its key
//   };
//   quarrin::json::read_strict(text, handler, 128);
//
// A fault throws `ReadError` naming it and where it is ("expected value at line 1 column 7"; lines
// and columns count bytes from 1). A string's buffer is sized once from its length in the text and
// wiped when the read fails inside it, so a half-read secret leaves no copy behind; what the
// handler holds is its own to wipe. Header-only: each tree instantiates it with its own handler.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quarrin/base/secret.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::json {

// Any failure to read JSON text or to decode a value into a record.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text the strict reader refuses; what() is "<fault> at line L column C".
class ReadError : public Error {
 public:
  enum class Kind : std::uint8_t { Syntax, TooDeep, Refused };
  ReadError(Kind kind, std::string fault, std::size_t line, std::size_t column)
      : Error(fault + " at line " + std::to_string(line) + " column " + std::to_string(column)),
        kind_(kind),
        fault_(std::move(fault)) {}

  // Syntax: not JSON; TooDeep: nested beyond the limit; Refused: a member the handler refused.
  Kind kind() const noexcept { return kind_; }
  // The fault without its position.
  const std::string& fault() const noexcept { return fault_; }

 private:
  Kind kind_;
  std::string fault_;
};

namespace detail {

template <class Handler>
class StrictReader {
 public:
  StrictReader(std::string_view text, Handler& handler, int max_depth)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), h_(handler), max_depth_(max_depth) {}

  void run() {
    skip_ws();
    value(0);
    skip_ws();
    if (p_ != end_) fail("trailing characters");
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  Handler& h_;
  const int max_depth_;

  [[noreturn]] void fail(std::string what, ReadError::Kind kind = ReadError::Kind::Syntax) const {
    fail_at(std::move(what), p_, kind);
  }

  [[noreturn]] void fail_at(std::string what, const char* at, ReadError::Kind kind = ReadError::Kind::Syntax) const {
    // At the end of input the column is that of the last byte, as a reader that ran out of input
    // would report it.
    if (at > end_) at = end_;
    std::size_t line = 1, col = 0;
    for (const char* c = begin_; c < at; ++c) {
      if (*c == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (at < end_ && *at != '\n') ++col;
    throw ReadError(kind, std::move(what), line, col);
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void value(int depth) {
    if (p_ == end_) fail("EOF while parsing a value");
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        ++p_;
        std::string s = string();
        return h_.string(std::move(s));
      }
      case 't': literal("true"); return h_.boolean(true);
      case 'f': literal("false"); return h_.boolean(false);
      case 'n': literal("null"); return h_.null();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        fail("expected value");
    }
  }

  void literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ != c) fail("expected ident");
      ++p_;
    }
  }

  void digits() {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }

  void number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) fail("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') fail("invalid number");
    bool integral = true;
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<unsigned>(*p_ - '0');
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++p_;
      }
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') fail("invalid number");
      digits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') fail("invalid number");
      digits();
    }
    if (integral && !overflow) {
      if (!negative) return h_.unsigned_integer(mag);
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return h_.negative_integer(mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                                    : -static_cast<std::int64_t>(mag));
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow to zero is a number; overflow to infinity is not.
      if (std::isinf(d) || d == 0.0) {
        bool tiny = false;
        for (const char* c = start; c < p_; ++c) {
          if (*c == 'e' || *c == 'E') {
            tiny = c + 1 < p_ && c[1] == '-';
            break;
          }
        }
        if (!tiny) fail_at("number out of range", start);
        d = negative ? -0.0 : 0.0;
      }
    } else if (ec != std::errc() || ptr != p_) {
      fail_at("invalid number", start);
    }
    if (!std::isfinite(d)) fail_at("number out of range", start);
    if (integral) return h_.big_integer(std::string_view(start, static_cast<std::size_t>(p_ - start)), d);
    h_.floating(d);
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) fail("EOF while parsing a string");
      const int h = hexval(*p_);
      if (h < 0) fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return v;
  }

  // Length of the valid UTF-8 sequence starting at s, or 0.
  std::size_t utf8_len(const unsigned char* s) const {
    return text::utf8_sequence(s, static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(end_) - s)).len;
  }

  // The decoded length of a string is at most its length in the text: reserving that up front
  // means the buffer never moves, so no copy of a secret is left behind in freed memory.
  std::size_t raw_string_length() const {
    const char* q = p_;
    while (q != end_ && *q != '"') q += (*q == '\\' && q + 1 != end_) ? 2 : 1;
    return static_cast<std::size_t>(q - p_);
  }

  // Called after the opening quote.
  std::string string() {
    std::string out;
    out.reserve(raw_string_length());
    try {
      read_string(out);
    } catch (...) {
      secure_wipe(out);
      throw;
    }
    return out;
  }

  void read_string(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_));
        if (n == 0) fail("invalid unicode code point");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) fail("EOF while parsing a string");
      const char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= end_ || p_[0] != '\\' || p_[1] != 'u') {
              if (p_ == end_ || (p_ + 1 == end_ && *p_ == '\\')) fail("EOF while parsing a string");
              fail("unexpected end of hex escape");
            }
            p_ += 2;
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default: --p_; fail("invalid escape");
      }
    }
  }

  void array(int depth) {
    if (depth > max_depth_) fail("recursion limit exceeded", ReadError::Kind::TooDeep);
    ++p_;  // [
    h_.begin_array();
    skip_ws();
    if (p_ == end_) fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return h_.end_array();
    }
    for (;;) {
      value(depth);
      skip_ws();
      if (p_ == end_) fail("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        return h_.end_array();
      }
      if (*p_ != ',') fail("expected `,` or `]`");
      ++p_;
      skip_ws();
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ == ']') fail("trailing comma");
    }
  }

  void object(int depth) {
    if (depth > max_depth_) fail("recursion limit exceeded", ReadError::Kind::TooDeep);
    ++p_;  // {
    h_.begin_object();
    skip_ws();
    if (p_ == end_) fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      return h_.end_object();
    }
    for (;;) {
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != '"') fail("key must be a string");
      const char* key_at = p_;
      ++p_;
      h_.key(string());
      skip_ws();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != ':') fail("expected `:`");
      ++p_;
      skip_ws();
      value(depth);
      if (std::optional<std::string> fault = h_.end_member())
        fail_at(std::move(*fault), key_at, ReadError::Kind::Refused);
      skip_ws();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        return h_.end_object();
      }
      if (*p_ != ',') fail("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') fail("trailing comma");
    }
  }
};

}  // namespace detail

// Reads exactly one JSON value from `text` into `handler`; throws ReadError.
template <class Handler>
void read_strict(std::string_view text, Handler& handler, int max_depth) {
  detail::StrictReader<Handler>(text, handler, max_depth).run();
}

}  // namespace quarrin::json
