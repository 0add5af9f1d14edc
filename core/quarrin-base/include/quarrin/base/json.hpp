#pragma once
// Strict JSON for every boundary of the system.
//
// `parse_strict` reads RFC 8259 JSON into a `nlohmann::json` value with the strict reader
// (json_reader.hpp), and is stricter than the library's own parser in the ways the wire formats
// rely on:
//   - a key given twice in one object is refused ("duplicate field `k`");
//   - integers and floats stay apart: a non-negative integer that fits u64 is unsigned, a
//     negative one that fits i64 is signed, everything else (fraction, exponent, or an integer
//     too large for 64 bits) is a float;
//   - strings must be valid UTF-8, escapes must form valid code points;
//   - nesting is limited to 128 levels.
// Error texts name the fault and its position ("expected value at line 1 column 7").
//
// The decoding helpers below turn values into typed records with the texts callers rely on:
// "missing field `x`", "invalid type: string \"a\", expected u16", "unknown variant `x`,
// expected one of `a`, `b`". A default applies only when a key is missing, never to a present
// null; an optional reads null and missing alike as absent.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/base/json_reader.hpp"
#include "quarrin/base/json_string.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::json {

using Value = nlohmann::json;

constexpr int kMaxDepth = 128;

Value parse_strict(std::string_view text);
inline Value parse_strict(std::span<const std::uint8_t> bytes) {
  return parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Overwrites every string value in the tree before it is released: for parsed
// messages that carried secrets.
void wipe(Value& v) noexcept;

// Wipes a value when the scope ends, however it ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(Value& v) noexcept : v_(v) {}
  ~ScopedWipe() { wipe(v_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  Value& v_;
};

// Compact text; invalid UTF-8 inside strings is replaced rather than throwing.
std::string dump(const Value& v);
void dump_to(const Value& v, std::string& out);
// (A string literal on its own: write_string, json_string.hpp.)

// ---- decoding --------------------------------------------------------------------------

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map": how a value is named in "invalid type" texts.
std::string describe(const Value& v);
// As `describe`, but never quotes the value itself (secret-bearing fields).
std::string describe_kind(const Value& v);

[[noreturn]] void throw_invalid_type(const Value& v, std::string_view expected, bool redact = false);
[[noreturn]] void throw_missing_field(std::string_view key);
[[noreturn]] void throw_unknown_variant(std::string_view got, std::span<const std::string_view> expected,
                                        bool redact = false);
// "expected one of `a`, `b`" as the variant and field lists word it.
std::string one_of(std::span<const std::string_view> names);

// Decoding of plain types; records add their own `Codec` specialisations.
template <class T, class Enable = void>
struct Codec;

template <class T>
T decode(const Value& v) {
  return Codec<T>::decode(v);
}

namespace detail {
template <class Int>
Int decode_int(const Value& v, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      throw Error("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(type_name));
    }
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      throw Error("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(type_name));
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        throw Error("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(type_name));
      }
      return static_cast<Int>(i);
    }
  }
  throw_invalid_type(v, type_name);
}
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Value& v) { return detail::decode_int<T>(v, detail::int_name<T>()); }
  static Value encode(T t) { return Value(t); }
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
  static Value encode(bool b) { return Value(b); }
};

template <>
struct Codec<double> {
  static double decode(const Value& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
  static Value encode(double d) { return Value(d); }
};

template <>
struct Codec<std::string> {
  static std::string decode(const Value& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
  }
  static Value encode(const std::string& s) { return Value(s); }
};

template <>
struct Codec<Value> {
  static Value decode(const Value& v) { return v; }
  static Value encode(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> decode(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::decode(v);
  }
  static Value encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Value& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::decode(e));
    return out;
  }
  static Value encode(const std::vector<T>& vec) {
    Value arr = Value::array();
    for (const auto& e : vec) arr.push_back(Codec<T>::encode(e));
    return arr;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Codec<T>::decode(it.value()));
    return out;
  }
  static Value encode(const std::map<std::string, T>& m) {
    Value obj = Value::object();
    for (const auto& [k, e] : m) obj[k] = Codec<T>::encode(e);
    return obj;
  }
};

// Reads the members of one JSON object. Keys it is not asked for are ignored.
class ObjectReader {
 public:
  // Fails with "invalid type: <value>, expected <expected>" unless `v` is an object;
  // `expected` is how the record names itself, e.g. "struct Host".
  ObjectReader(const Value& v, std::string_view expected);

  const Value* find(std::string_view key) const;

  // Required: missing fails with "missing field `key`"; null reads as null (so a
  // required non-optional field given as null fails with "invalid type: null, ...").
  template <class T>
  T req(std::string_view key) const {
    const Value* v = find(key);
    if (!v) throw_missing_field(key);
    return Codec<T>::decode(*v);
  }
  // Optional: missing or null is absent.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return Codec<T>::decode(*v);
  }
  // Defaulted: missing takes the default; a present null is a type error.
  template <class T>
  T def(std::string_view key, T fallback) const {
    const Value* v = find(key);
    if (!v) return fallback;
    return Codec<T>::decode(*v);
  }
  // Required text whose value must never appear in an error (a password, a key).
  // A type error names only the kind of value found.
  SecretString req_secret(std::string_view key) const;
  std::optional<SecretString> opt_secret(std::string_view key) const;

  const Value& value() const { return *obj_; }

 private:
  const Value* obj_;
};

// Enumerations with fixed wire strings. `Names` lists the wire strings in variant order.
template <class E>
E decode_enum(const Value& v, std::span<const std::string_view> names, std::string_view expected = "a string") {
  if (!v.is_string()) throw_invalid_type(v, expected);
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  throw_unknown_variant(s, names);
}

}  // namespace quarrin::json
