// The strict JSON kit: the strict reader of quarrin-base underneath (its grammar, UTF-8, escape,
// number and depth checks), our own value tree on top (member order, repeated keys, exact
// integers, packed byte arrays) and the compact writer.
#include "quarrin/peer/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "quarrin/base/json_reader.hpp"
#include "quarrin/base/json_string.hpp"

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

// Builds the tree from the strict reader's tokens. A container under construction is a frame on
// a stack; an array starts packed and falls back to values at its first non-byte element. The
// frames stay for the next container at their depth, and an object's members are copied out at
// its end into a vector of their exact number: a listing's hundred thousand small objects would
// otherwise each keep the spare room of a grown vector (and leave its smaller steps freed behind
// it), half as much again as the members themselves.
class TreeBuilder {
 public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value::boolean(b)); }
  void unsigned_integer(std::uint64_t u) {
    if (depth_ > 0 && top().kind == Frame::PackedArray && u <= 255) {
      top().bytes.push_back(static_cast<std::uint8_t>(u));
      return;
    }
    put(Value::integer(u));
  }
  void negative_integer(std::int64_t i) { put(Value::integer(i)); }
  // Kept as its text, so a reader refuses it as out of range rather than as a fraction.
  void big_integer(std::string_view text, double nearest) { put(Value::big_integer(std::string(text), nearest)); }
  void floating(double d) { put(Value::floating(d)); }
  void string(std::string&& s) { put(Value::string(std::move(s))); }
  void begin_object() { push(Frame::ObjectFrame); }
  void key(std::string&& k) { top().pending_key = std::move(k); }
  // Repeated keys are kept: the record readers refuse a repeated field and skip a repeated
  // unknown key.
  std::optional<std::string> end_member() { return std::nullopt; }
  void end_object() {
    Frame& f = top();
    std::vector<Member> members(std::make_move_iterator(f.members.begin()), std::make_move_iterator(f.members.end()));
    f.members.clear();
    --depth_;
    put(Value::object(std::move(members)));
  }
  void begin_array() { push(Frame::PackedArray); }
  void end_array() {
    Frame& f = top();
    --depth_;
    if (f.kind == Frame::PackedArray) return put(Value::bytes(std::exchange(f.bytes, {})));
    put(Value::array(std::exchange(f.elements, {})));
  }

  Value take() { return std::move(root_); }

 private:
  struct Frame {
    enum Kind { ObjectFrame, PackedArray, ValueArray } kind = ObjectFrame;
    std::vector<Member> members;
    std::string pending_key;
    std::vector<std::uint8_t> bytes;
    std::vector<Value> elements;
  };

  Frame& top() { return stack_[depth_ - 1]; }

  void push(Frame::Kind kind) {
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.kind = kind;
    f.members.clear();
    f.pending_key.clear();
    f.bytes.clear();
    f.elements.clear();
  }

  void put(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return;
    }
    Frame& f = top();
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
  }

  std::vector<Frame> stack_;  // frames above depth_ are kept for reuse
  std::size_t depth_ = 0;
  Value root_;
};

}  // namespace

Value parse(std::string_view text, int max_depth) {
  TreeBuilder builder;
  try {
    quarrin::json::read_strict(text, builder, max_depth);
  } catch (const quarrin::json::ReadError& e) {
    if (e.kind() == quarrin::json::ReadError::Kind::TooDeep) {
      const std::string_view where = std::string_view(e.what()).substr(e.fault().size());  // " at line ..."
      throw Error("recursion limit exceeded: nesting deeper than " + std::to_string(max_depth) + " levels" +
                  std::string(where));
    }
    throw Error(std::string("syntax error: ") + e.what());
  }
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
  quarrin::json::write_string(out_, k);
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
  quarrin::json::write_string(out_, s);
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

}  // namespace quarrin::peer::json
