#pragma once
// How every record and message family is written, read and shown, from one description per
// type (`Record<T>`, records.hpp): field names in declaration order, member pointers and each
// optional field's convention.
//
// Reading a record: an object (keys in any order, unknown keys skipped even when repeated, a
// known key twice refused, a missing required key refused) or the array of its field values in
// order (only trailing fields with a default may be left off). Values convert strictly: no
// coercion between JSON types, integers whole and in range, floats from any number.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "enum_tables.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/peer/json.hpp"
#include "quarrin/peer/values.hpp"
#include "text.hpp"

namespace quarrin::peer::detail {

using json::Value;
using json::Writer;

// A reading fault and where it happened: field names and array indexes from the outside in.
class ReadError : public json::Error {
 public:
  explicit ReadError(std::string fault, std::vector<std::string> path = {});
  const std::string& fault() const noexcept { return fault_; }
  const std::vector<std::string>& path() const noexcept { return path_; }
  ReadError within(std::string segment) const;

 private:
  std::string fault_;
  std::vector<std::string> path_;
};

// How a value is named in a fault: "string", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map". Strings are never quoted: they may hold tokens.
std::string describe(const Value& v);
[[noreturn]] void fail(std::string fault);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void duplicate_field(std::string_view key);
[[noreturn]] void unknown_variant(std::string_view got, std::span<const std::string_view> expected);
[[noreturn]] void invalid_length(std::size_t got, std::string_view expected);

template <class F>
auto within(std::string_view segment, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ReadError& e) {
    throw e.within(std::string(segment));
  }
}

// Index of `name` in `names`, or unknown_variant.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);
// A tag given as a string or as a one-key object whose value is null ({"view":null}).
std::size_t unit_name_index(const Value& v, std::span<const std::string_view> names, std::string_view expected);

// The nearest float; beyond the float range an infinity.
float to_f32(double d) noexcept;
void debug_float(std::string& out, double d);

// ---- codecs of plain values ------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// Whole numbers only: 1.0, 1e3 and "1" are refused, as is anything outside [min, max].
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static T read(const Value& v) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>()));
    } else {
      return static_cast<T>(
          read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()));
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.integer(static_cast<std::uint64_t>(v));
    } else {
      w.integer(static_cast<std::int64_t>(v));
    }
  }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v) {
    if (!v.is_bool()) invalid_type(v, "a boolean");
    return v.as_bool();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<float> {
  static float read(const Value& v) {
    if (!v.is_number()) invalid_type(v, "f32");
    return to_f32(v.as_double());
  }
  static void write(Writer& w, float v) { w.f32(v); }
  static void debug(std::string& out, float v) { debug_float(out, v); }
};

template <>
struct Codec<double> {
  static double read(const Value& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.as_double();
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static void debug(std::string& out, double v) { debug_float(out, v); }
};

template <>
struct Codec<std::string> {
  static std::string read(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.as_string();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

template <>
struct Codec<Uuid> {
  static Uuid read(const Value& v);
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
  static void debug(std::string& out, const Uuid& v) { out += v.to_string(); }
};

template <>
struct Codec<UtcTime> {
  static UtcTime read(const Value& v);
  static void write(Writer& w, const UtcTime& v) { w.string(v.to_rfc3339()); }
  static void debug(std::string& out, const UtcTime& v) { out += v.to_rfc3339(); }
};

template <>
struct Codec<SocketAddr> {
  static SocketAddr read(const Value& v);
  static void write(Writer& w, const SocketAddr& v) { w.string(v.to_string()); }
  static void debug(std::string& out, const SocketAddr& v) { out += v.to_string(); }
};

template <>
struct Codec<DeviceId> {
  static DeviceId read(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return DeviceId(v.as_string());
  }
  static void write(Writer& w, const DeviceId& v) { w.string(v.str()); }
  static void debug(std::string& out, const DeviceId& v) { out += v.diagnostic(); }
};

template <class E>
concept PlainEnum = requires {
  EnumInfo<E>::json_names;
};

template <PlainEnum E>
struct Codec<E> {
  static E read(const Value& v) {
    static const std::string expected = "enum " + std::string(EnumInfo<E>::type_name);
    return static_cast<E>(unit_name_index(v, EnumInfo<E>::json_names, expected));
  }
  static void write(Writer& w, E v) { w.string(EnumInfo<E>::json_names[static_cast<std::size_t>(v)]); }
  static void debug(std::string& out, E v) { out += EnumDiagnostic<E>::names[static_cast<std::size_t>(v)]; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ")";
  }
};

// Byte strings: arrays of integers 0 to 255.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(const Value& v);
  static void write(Writer& w, const std::vector<std::uint8_t>& v) { w.bytes(v); }
  static void debug(std::string& out, const std::vector<std::uint8_t>& v) {
    out += "<" + std::to_string(v.size()) + " bytes>";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Value& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    auto elements = v.elements();
    std::vector<T> out;
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      try {
        out.push_back(Codec<T>::read(elements[i]));
      } catch (const ReadError& e) {
        throw e.within("[" + std::to_string(i) + "]");
      }
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += "]";
  }
};

// ---- records ---------------------------------------------------------------------------

// Whether and how an optional field is written, whether a reader may miss it, and whether the
// array form may leave it off at the end.
enum class Presence : std::uint8_t {
  Required,         // always written; missing or null refused (null unless the type is optional)
  Null,             // optional, written as null when absent; missing reads as absent
  Omit,             // optional, left out when absent; missing reads as absent; array position needed
  OmitTrailing,     // as Omit, and the array form may leave it off at the end
  DefaultTrailing,  // always written; missing takes the default (null refused); may be left off
};

// How a diagnostic line shows a field: its value, a mask, or only its length.
enum class Shown : std::uint8_t { Value, Masked, Length };

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Presence presence;
  Shown shown;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, Presence presence = Presence::Required,
                            Shown shown = Shown::Value) {
  return {name, member, presence, shown};
}

// Specialised in records.hpp: `name` (the diagnostic name), `fields` (a tuple of `field`s), and
// for a variant of a family `family` and `tag`.
template <class R>
struct Record;

template <class R>
concept HasRecord = requires {
  Record<R>::fields;
};
template <class R>
concept IsVariantRecord = requires {
  Record<R>::tag;
};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<R>::fields);
}

// The array form's fewest elements: up to the last field that may not be left off.
template <class R>
constexpr std::size_t min_array_len() {
  std::size_t n = 0, i = 0;
  std::apply(
      [&](const auto&... f) {
        ((++i, n = (f.presence == Presence::OmitTrailing || f.presence == Presence::DefaultTrailing) ? n : i), ...);
      },
      Record<R>::fields);
  return n;
}

template <class R>
std::string record_label() {
  if constexpr (IsVariantRecord<R>) {
    return "variant " + std::string(Record<R>::family) + "::" + std::string(Record<R>::name);
  } else {
    return "struct " + std::string(Record<R>::name);
  }
}

// Slots of the fields found in an object (skipping `skip_key`) or an array (from `offset`).
std::vector<const Value*> gather_fields(const Value& v, std::span<const std::string_view> names, std::size_t min_len,
                                        std::string_view skip_key, std::size_t offset, const std::string& label);

template <class R, class T>
void read_field(R& r, const Field<R, T>& f, const Value* slot) {
  if (!slot) {
    if (f.presence == Presence::Required) missing_field(f.name);
    return;  // absent optional, or the default of a defaulted field
  }
  r.*(f.member) = within(f.name, [&] { return Codec<T>::read(*slot); });
}

template <class R>
R read_record(const Value& v, std::string_view skip_key = {}, std::size_t offset = 0) {
  static constexpr auto names = field_names<R>();
  static const std::string label = record_label<R>();
  auto slots = gather_fields(v, names, min_array_len<R>(), skip_key, offset, label);
  R r{};
  std::size_t i = 0;
  std::apply([&](const auto&... f) { (read_field(r, f, slots[i++]), ...); }, Record<R>::fields);
  return r;
}

template <class R, class T>
void write_field(Writer& w, const R& r, const Field<R, T>& f) {
  if constexpr (IsOptional<T>::value) {
    if ((f.presence == Presence::Omit || f.presence == Presence::OmitTrailing) && !(r.*(f.member))) return;
  }
  w.key(f.name);
  Codec<T>::write(w, r.*(f.member));
}

template <class R>
void write_fields(Writer& w, const R& r) {
  std::apply([&](const auto&... f) { (write_field(w, r, f), ...); }, Record<R>::fields);
}

template <class R, class T>
void debug_field(std::string& out, const R& r, const Field<R, T>& f, bool& first) {
  if (!first) out += ", ";
  first = false;
  out += f.name;
  out += ": ";
  const T& v = r.*(f.member);
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
      return;
    }
  }
  if (f.shown == Shown::Masked) {
    out += "<redacted>";
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.shown == Shown::Length) {
      out += "<" + std::to_string(v.size()) + " characters>";
      return;
    }
  }
  Codec<T>::debug(out, v);
}

template <class R>
void debug_record(std::string& out, const R& r) {
  out += Record<R>::name;
  if constexpr (field_count<R>() > 0) {
    out += " { ";
    bool first = true;
    std::apply([&](const auto&... f) { (debug_field(out, r, f, first), ...); }, Record<R>::fields);
    out += " }";
  }
}

template <HasRecord R>
requires(!IsVariantRecord<R>) struct Codec<R> {
  static R read(const Value& v) { return read_record<R>(v); }
  static void write(Writer& w, const R& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }
  static void debug(std::string& out, const R& r) { debug_record(out, r); }
};

// ---- families tagged by "kind" ---------------------------------------------------------

template <class Msg>
struct KindTagged;  // specialised with `name` for PtyMsg, FileTransferMsg, ... (records.hpp)

template <class V>
struct VariantTags;
template <class... A>
struct VariantTags<std::variant<A...>> {
  static constexpr std::array<std::string_view, sizeof...(A)> tags{Record<A>::tag...};
  static constexpr std::array<std::string_view, sizeof...(A)> names{Record<A>::name...};
};

template <class Msg, std::size_t... I>
Msg read_tagged_alternative(std::size_t index, const Value& v, std::size_t offset, std::index_sequence<I...>) {
  using V = decltype(Msg::value);
  using Reader = Msg (*)(const Value&, std::size_t);
  static constexpr Reader readers[] = {[](const Value& val, std::size_t off) -> Msg {
    using A = std::variant_alternative_t<I, V>;
    return Msg{V(std::in_place_index<I>, read_record<A>(val, "kind", off))};
  }...};
  return readers[index](v, offset);
}

// The tag string of a "kind" member or of an array's first element.
std::string_view read_kind_tag(const Value& v, std::size_t& offset, std::string_view family);

template <class Msg>
requires requires { KindTagged<Msg>::name; }
struct Codec<Msg> {
  using V = decltype(Msg::value);

  static Msg read(const Value& v) {
    std::size_t offset = 0;
    std::string_view tag = read_kind_tag(v, offset, KindTagged<Msg>::name);
    std::size_t index = within("kind", [&] { return variant_index(tag, VariantTags<V>::tags); });
    return read_tagged_alternative<Msg>(index, v, offset, std::make_index_sequence<std::variant_size_v<V>>());
  }
  static void write(Writer& w, const Msg& m) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          w.begin_object();
          w.key("kind").string(Record<A>::tag);
          write_fields(w, alt);
          w.end_object();
        },
        m.value);
  }
  static void debug(std::string& out, const Msg& m) {
    std::visit([&](const auto& alt) { debug_record(out, alt); }, m.value);
  }
};

}  // namespace quarrin::peer::detail
