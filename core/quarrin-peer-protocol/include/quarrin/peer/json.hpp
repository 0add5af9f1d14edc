#pragma once
// Strict JSON for the peer protocol and for every record that must tell a strict reading from a
// lenient one.
//
// `parse` reads exactly one RFC 8259 value (white space around it, nothing else) into a `Value`:
//   - an object keeps its members in the order written, repeated keys included, so a record
//     reader can refuse a repeated field while skipping a repeated unknown key;
//   - a number written without fraction or exponent is an integer, kept exact over the whole
//     range from -2^63 to 2^64-1; `1.0` and `1e3` are floats; an integer text beyond 64 bits is
//     remembered as such (`integer_text`), so it is refused as out of range, not as a fraction;
//   - strings must be valid UTF-8 with valid escapes;
//   - nesting deeper than `kMaxDepth` arrays or objects is refused.
// An array of small integers (0 to 255) is held packed, one byte each, so a byte string of
// several megabytes costs its own size, not sixteen times it.
//
// `Writer` produces compact text (no white space between tokens): strings escape only the
// quotation mark, the reverse solidus and control characters; floats are the shortest text that
// reads back to the same value (a whole number with ".0", so it stays a float); a non-finite float
// is written as null.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarrin::peer::json {

// A text that is no JSON, or a value that does not read as the record asked for.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 127;

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

  Value() noexcept;
  ~Value();
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  static Value boolean(bool b);
  static Value integer(std::uint64_t u);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  // An integer text too long for 64 bits; `approx` is its nearest double.
  static Value big_integer(std::string text, double approx);
  static Value string(std::string s);
  static Value array(std::vector<Value> elements);
  static Value bytes(std::vector<std::uint8_t> bytes);
  static Value object(std::vector<Member> members);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  // Integer or Float.
  bool is_number() const noexcept { return kind() == Kind::Integer || kind() == Kind::Float; }
  // Written without fraction or exponent: every Integer, and a Float that is an integer text
  // beyond the 64-bit range.
  bool integer_text() const noexcept;

  bool as_bool() const;
  // The integer when it is one and lies in the type's range.
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number, as the nearest double.
  double as_double() const;
  const std::string& as_string() const;
  // The digits of an integer (also beyond 64 bits), or the shortest text of a float.
  std::string number_text() const;

  // Elements of an array (a packed byte array is unpacked on first use).
  std::span<const Value> elements() const;
  std::size_t array_size() const;
  // The bytes of an array held packed, else null: the fast path of byte-string readers.
  const std::vector<std::uint8_t>* packed_bytes() const noexcept;

  // Members of an object, in the order written.
  std::span<const Member> members() const;
  // The first member named `key`, or null.
  const Value* find(std::string_view key) const;

 private:
  struct BigInteger;
  struct Packed;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::unique_ptr<BigInteger>,
               std::unique_ptr<std::string>, std::unique_ptr<Array>, std::unique_ptr<Packed>, std::unique_ptr<Object>>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

// Reads exactly one JSON value from `text`; throws `Error` naming the fault and its position.
Value parse(std::string_view text, int max_depth = kMaxDepth);
inline Value parse(std::span<const std::uint8_t> bytes, int max_depth = kMaxDepth) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_depth);
}

// Compact JSON text, appended to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::uint64_t u);
  Writer& integer(std::int64_t i);
  // Shortest text that reads back to the same 32-bit or 64-bit value; null when not finite.
  Writer& f32(float f);
  Writer& f64(double d);
  // Invalid UTF-8 is written as U+FFFD.
  Writer& string(std::string_view s);
  // An array of integers 0 to 255, one per byte.
  Writer& bytes(std::span<const std::uint8_t> b);
  // A value already written as JSON text by another writer.
  Writer& raw(std::string_view json_text);
  Writer& value(const Value& v);

  std::string& out() noexcept { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// The compact text of a value.
std::string write(const Value& v);

}  // namespace quarrin::peer::json
