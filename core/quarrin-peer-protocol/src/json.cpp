// The strict JSON kit: nlohmann's lexer and SAX parser underneath (its UTF-8, escape and
// number grammar checks), our own value tree on top (member order, repeated keys, exact
// integers, packed byte arrays, the depth limit).
#include "quarrin/peer/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quarrin::peer::json {

struct Value::BigInteger {
  std::string text;
  double approx;
};

// A byte array as read, and its elements as values once someone asks for them.
struct Value::Packed {
  std::vector<std::uint8_t> bytes;
  mutable std::vector<Value> expanded;
  mutable bool is_expanded = false;
};

Value::Value() noexcept = default;
Value::~Value() = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::integer(std::uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  if (i >= 0) {
    v.v_ = static_cast<std::uint64_t>(i);
  } else {
    v.v_ = i;
  }
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.v_ = d;
  return v;
}
Value Value::big_integer(std::string text, double approx) {
  Value v;
  v.v_ = std::make_unique<BigInteger>(BigInteger{std::move(text), approx});
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.v_ = std::make_unique<std::string>(std::move(s));
  return v;
}
Value Value::array(std::vector<Value> elements) {
  Value v;
  v.v_ = std::make_unique<Array>(std::move(elements));
  return v;
}
Value Value::bytes(std::vector<std::uint8_t> bytes) {
  Value v;
  auto p = std::make_unique<Packed>();
  p->bytes = std::move(bytes);
  v.v_ = std::move(p);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.v_ = std::make_unique<Object>(std::move(members));
  return v;
}

Value::Kind Value::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3: return Kind::Integer;
    case 4:
    case 5: return Kind::Float;
    case 6: return Kind::String;
    case 7:
    case 8: return Kind::Array;
    default: return Kind::Object;
  }
}

bool Value::integer_text() const noexcept { return v_.index() == 2 || v_.index() == 3 || v_.index() == 5; }

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  throw Error("not a boolean");
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

double Value::as_double() const {
  switch (v_.index()) {
    case 2: return static_cast<double>(std::get<2>(v_));
    case 3: return static_cast<double>(std::get<3>(v_));
    case 4: return std::get<4>(v_);
    case 5: return std::get<5>(v_)->approx;
    default: throw Error("not a number");
  }
}

const std::string& Value::as_string() const {
  if (auto* s = std::get_if<std::unique_ptr<std::string>>(&v_)) return **s;
  throw Error("not a string");
}

namespace {
std::string shortest(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string Value::number_text() const {
  switch (v_.index()) {
    case 2: return std::to_string(std::get<2>(v_));
    case 3: return std::to_string(std::get<3>(v_));
    case 4: return shortest(std::get<4>(v_));
    case 5: return std::get<5>(v_)->text;
    default: throw Error("not a number");
  }
}

std::span<const Value> Value::elements() const {
  if (auto* a = std::get_if<std::unique_ptr<Array>>(&v_)) return **a;
  if (auto* p = std::get_if<std::unique_ptr<Packed>>(&v_)) {
    const Packed& packed = **p;
    if (!packed.is_expanded) {
      packed.expanded.reserve(packed.bytes.size());
      for (auto b : packed.bytes) packed.expanded.push_back(Value::integer(static_cast<std::uint64_t>(b)));
      packed.is_expanded = true;
    }
    return packed.expanded;
  }
  throw Error("not an array");
}

std::size_t Value::array_size() const {
  if (auto* a = std::get_if<std::unique_ptr<Array>>(&v_)) return (*a)->size();
  if (auto* p = std::get_if<std::unique_ptr<Packed>>(&v_)) return (*p)->bytes.size();
  throw Error("not an array");
}

const std::vector<std::uint8_t>* Value::packed_bytes() const noexcept {
  if (auto* p = std::get_if<std::unique_ptr<Packed>>(&v_)) return &(*p)->bytes;
  return nullptr;
}

std::span<const Member> Value::members() const {
  if (auto* o = std::get_if<std::unique_ptr<Object>>(&v_)) return **o;
  throw Error("not an object");
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// ---- parsing ---------------------------------------------------------------------------

namespace {

// Builds the tree from nlohmann's SAX events. A container under construction is a frame on a
// stack; an array starts packed and falls back to values at its first non-byte element.
class TreeBuilder {
 public:
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value::boolean(b)); }
  bool number_integer(std::int64_t i) { return put(Value::integer(i)); }
  bool number_unsigned(std::uint64_t u) {
    if (!stack_.empty() && stack_.back().kind == Frame::PackedArray && u <= 255) {
      stack_.back().bytes.push_back(static_cast<std::uint8_t>(u));
      return true;
    }
    return put(Value::integer(u));
  }
  bool number_float(double d, const string_t& text) {
    // The lexer falls back to a float for an integer too long for 64 bits; its text tells.
    if (text.find_first_of(".eE") == string_t::npos) return put(Value::big_integer(text, d));
    return put(Value::floating(d));
  }
  bool string(string_t& s) { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return too_deep();
    push(Frame::ObjectFrame);
    return true;
  }
  bool key(string_t& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(Value::object(std::move(f.members)));
  }
  bool start_array(std::size_t) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return too_deep();
    push(Frame::PackedArray);
    return true;
  }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Frame::PackedArray) return put(Value::bytes(std::move(f.bytes)));
    return put(Value::array(std::move(f.elements)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    if (auto close = error_.find("] "); error_.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      error_.erase(0, close + 2);
    }
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    enum Kind { ObjectFrame, PackedArray, ValueArray } kind = ObjectFrame;
    std::vector<Member> members;
    std::string pending_key;
    std::vector<std::uint8_t> bytes;
    std::vector<Value> elements;
  };

  void push(Frame::Kind kind) {
    stack_.emplace_back();
    stack_.back().kind = kind;
  }

  bool too_deep() {
    error_ = "recursion limit exceeded: nesting deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::ObjectFrame: f.members.push_back(Member{std::move(f.pending_key), std::move(v)}); break;
      case Frame::PackedArray:
        f.elements.reserve(f.bytes.size() + 1);
        for (auto b : f.bytes) f.elements.push_back(Value::integer(static_cast<std::uint64_t>(b)));
        f.bytes = {};
        f.kind = Frame::ValueArray;
        f.elements.push_back(std::move(v));
        break;
      case Frame::ValueArray: f.elements.push_back(std::move(v)); break;
    }
    return true;
  }

  int max_depth_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

Value parse(std::string_view text, int max_depth) {
  // The lexer underneath takes a NUL byte for the end of input; no JSON text holds one raw.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw Error("NUL byte at offset " + std::to_string(nul) + ": not allowed in JSON text");
  }
  TreeBuilder builder(max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

// ---- writing ---------------------------------------------------------------------------

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

namespace {

// The shortest text, with ".0" after a whole number so it reads back as a float, not an integer.
template <class F>
void append_float(std::string& out, F value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf - 2, value);
  if (std::find_if(buf, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) {
    *r.ptr++ = '.';
    *r.ptr++ = '0';
  }
  out.append(buf, r.ptr);
}

}  // namespace

Writer& Writer::f32(float f) {
  if (!std::isfinite(f)) return null();
  before_value();
  append_float(out_, f);
  return *this;
}

Writer& Writer::f64(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  append_float(out_, d);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  before_value();
  out_.reserve(out_.size() + 2 + b.size() * 4);
  out_.push_back('[');
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out_.push_back(',');
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(b[i]));
    out_.append(buf, r.ptr);
  }
  out_.push_back(']');
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::Integer:
      if (auto u = v.as_u64()) return integer(*u);
      return integer(*v.as_i64());
    case Value::Kind::Float:
      if (v.integer_text()) return raw(v.number_text());
      return f64(v.as_double());
    case Value::Kind::String: return string(v.as_string());
    case Value::Kind::Array:
      if (auto* b = v.packed_bytes()) return bytes(*b);
      begin_array();
      for (const auto& e : v.elements()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string write(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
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
      // Valid UTF-8 passes through unchanged; anything else becomes U+FFFD.
      std::size_t n = 0;
      auto cont = [&](std::size_t i) { return p + i < e && (p[i] & 0xC0) == 0x80; };
      if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        n = 2;
      } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && p[1] < 0xA0) &&
                 !(c == 0xED && p[1] >= 0xA0)) {
        n = 3;
      } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && p[1] < 0x90) &&
                 !(c == 0xF4 && p[1] >= 0x90)) {
        n = 4;
      }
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

}  // namespace quarrin::peer::json
