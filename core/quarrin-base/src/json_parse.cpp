// A strict recursive-descent JSON reader producing nlohmann values.
#include <charconv>
#include <cmath>
#include <cstring>

#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::json {
namespace {

// Messages carry passwords and keys: a value given up half-read is wiped before it is released.
// (A value returned is the caller's to wipe.)
class ScopedFailureWipe {
 public:
  explicit ScopedFailureWipe(Value& v) noexcept : v_(&v) {}
  ~ScopedFailureWipe() {
    if (v_) wipe(*v_);
  }
  ScopedFailureWipe(const ScopedFailureWipe&) = delete;
  ScopedFailureWipe& operator=(const ScopedFailureWipe&) = delete;
  void keep() noexcept { v_ = nullptr; }

 private:
  Value* v_;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  Value run() {
    skip_ws();
    Value v = value(0);
    ScopedFailureWipe guard(v);
    skip_ws();
    if (p_ != end_) fail("trailing characters");
    guard.keep();
    return v;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;

  [[noreturn]] void fail(std::string_view what) const { fail_at(what, p_); }

  [[noreturn]] void fail_at(std::string_view what, const char* at) const {
    // Lines and columns are counted in bytes from 1; at the end of input the column is that of
    // the last byte, as a reader that ran out of input would report it.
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
    throw Error(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Value value(int depth) {
    if (p_ == end_) fail("EOF while parsing a value");
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        ++p_;
        return Value(string());
      }
      case 't': literal("true"); return Value(true);
      case 'f': literal("false"); return Value(false);
      case 'n': literal("null"); return Value(nullptr);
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

  Value number() {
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
        unsigned d = static_cast<unsigned>(*p_ - '0');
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
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral && !overflow) {
      if (!negative) return Value(mag);
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Value(mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag));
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
    return Value(d);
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
      int h = hexval(*p_);
      if (h < 0) fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) { text::append_utf8(out, cp); }

  // Length of the valid UTF-8 sequence starting at p, or 0.
  std::size_t utf8_len(const unsigned char* s) const {
    const auto* e = reinterpret_cast<const unsigned char*>(end_);
    unsigned char c = s[0];
    auto cont = [&](std::size_t i) { return s + i < e && (s[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
      if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && s[1] < 0x90) return 0;
      if (c == 0xF4 && s[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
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
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_));
        if (n == 0) fail("invalid unicode code point");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) fail("EOF while parsing a string");
      char e = *p_++;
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
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: --p_; fail("invalid escape");
      }
    }
  }

  Value array(int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    ++p_;  // [
    Value arr = Value::array();
    ScopedFailureWipe guard(arr);
    auto& vec = arr.get_ref<Value::array_t&>();
    skip_ws();
    if (p_ == end_) fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      guard.keep();
      return arr;
    }
    for (;;) {
      vec.push_back(value(depth));
      skip_ws();
      if (p_ == end_) fail("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        guard.keep();
        return arr;
      }
      if (*p_ != ',') fail("expected `,` or `]`");
      ++p_;
      skip_ws();
      if (p_ == end_) fail("EOF while parsing a value");
      if (*p_ == ']') fail("trailing comma");
    }
  }

  Value object(int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    ++p_;  // {
    Value obj = Value::object();
    ScopedFailureWipe guard(obj);
    auto& map = obj.get_ref<Value::object_t&>();
    skip_ws();
    if (p_ == end_) fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      guard.keep();
      return obj;
    }
    for (;;) {
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != '"') fail("key must be a string");
      const char* key_at = p_;
      ++p_;
      std::string key = string();
      skip_ws();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != ':') fail("expected `:`");
      ++p_;
      skip_ws();
      Value v = value(depth);
      // Looked up first: emplace would build the duplicate's node and free it unwiped.
      if (map.find(key) != map.end()) {
        wipe(v);
        fail_at("duplicate field `" + key + "`", key_at);
      }
      map.emplace(std::move(key), std::move(v));
      skip_ws();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        guard.keep();
        return obj;
      }
      if (*p_ != ',') fail("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') fail("trailing comma");
    }
  }
};

}  // namespace

Value parse_strict(std::string_view text) { return Parser(text).run(); }

void dump_to(const Value& v, std::string& out) {
  // Straight into `out`: a text of its own would be one more unwiped copy of what the value holds.
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             nlohmann::json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    const auto* run = p;
    while (p < e && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == e) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      // Valid UTF-8 passes through; anything else becomes U+FFFD, as the dumper does.
      std::size_t n = 0;
      auto cont = [&](std::size_t i) { return p + i < e && (p[i] & 0xC0) == 0x80; };
      if (c >= 0xC2 && c <= 0xDF && cont(1))
        n = 2;
      else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && p[1] < 0xA0) &&
               !(c == 0xED && p[1] >= 0xA0))
        n = 3;
      else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && p[1] < 0x90) &&
               !(c == 0xF4 && p[1] >= 0x90))
        n = 4;
      if (n) {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out += "\xEF\xBF\xBD";
        ++p;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace quarrin::json
