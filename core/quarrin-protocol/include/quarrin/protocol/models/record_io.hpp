#pragma once
// The one tool that describes a JSON record, and the machinery behind the records' readers and
// writers. Each record is described once, by a `Desc<R>::fields(io, record)` that lists its keys
// in declaration order; the same list drives every walker over it: the reader (io = Reader), the
// writers (io = Writer over a sorted or an insertion-ordered JSON object), the key list of a
// record (field_keys.hpp), and the daemon's readers of request params (which add the array form
// and aliases), so a record's keys cannot drift between directions.
//
//   io.req(key, field)            required on read; always written
//   io.opt(key, field[, kOmit])   std::optional: missing or null reads as none; written as
//                                 null, or left out with kOmit
//   io.def(key, field, fallback)  the fallback only when the key is missing (null is a type
//                                 error); always written
//   io.def(key, field)            the same with the field's initial value as the fallback
//   io.app_def(key, field, fb)    required in the daemon's profile; the application's
//                                 defaults give `fb` for a missing key; always written
//   io.app_req(key, field, fb)    the daemon's reader gives `fb` for a missing key; required
//                                 with the application's defaults; always written
//   io.secret(key, field)         optional text that never appears in an error; read only
//
// Descriptions that differ further between the profiles read `io.profile()`. A key is its
// name, or Key{name, alias, secret}: `alias` is a second name the key is read from; `secret`
// marks a value that no error of the params readers may quote (the records' reader keeps every
// value of a record with `holds_secrets` out of its errors). For the records' reader a key may
// also be read from a third name (`Key{...}.or_from(name)`) and report itself missing by another
// name than the one written (`.reported_as(name)`); names are tried in order, and where nulls
// read as missing a null one passes the turn to the next.
//
// Include this only from the source files that describe records (it brings in the whole
// JSON library): the models module's own, and those of the application's own records.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/base/json.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol::detail {

using json::Value;
using OrderedValue = nlohmann::ordered_json;

enum class Absent { Null, Omit };
inline constexpr Absent kOmit = Absent::Omit;

struct Key {
  constexpr Key(const char* key) noexcept : name(key) {}
  constexpr Key(std::string_view key) noexcept : name(key) {}
  constexpr Key(std::string_view key, std::string_view also, bool secret_value = false) noexcept
      : name(key), alias(also), secret(secret_value) {}
  constexpr Key or_from(std::string_view third) const noexcept {
    Key k = *this;
    k.second_alias = third;
    return k;
  }
  constexpr Key reported_as(std::string_view shown) const noexcept {
    Key k = *this;
    k.reported = shown;
    return k;
  }

  std::string_view name;
  std::string_view alias{};
  bool secret = false;
  std::string_view second_alias{};
  std::string_view reported{};  // the name of a missing-field error, when it is not `name`
};

// Specialised once per record: `name` is how its reader names it in type errors
// ("struct Host"), `fields` lists its keys; `holds_secrets` marks a record whose every
// type error must be free of the value found.
template <class R>
struct Desc;

template <class T>
concept Described = requires {
  Desc<T>::name;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
T read_value(const Value& v, const Profile& profile);

template <class R>
R read_record(const Value& v, const Profile& profile);

class Reader {
 public:
  Reader(const Value& v, std::string_view name, const Profile& profile) : obj_(v, name), profile_(profile) {}

  const Profile& profile() const noexcept { return profile_; }

  template <class T>
  void req(Key key, T& out) {
    if (const Value* v = present(key)) {
      out = read_value<T>(*v, profile_);
    } else if (!missing_) {
      missing_ = key.reported.empty() ? key.name : key.reported;
    }
  }

  template <class T>
  void opt(Key key, std::optional<T>& out, Absent = Absent::Null) {
    const Value* v = present(key);
    if (v && !v->is_null()) {
      out = read_value<T>(*v, profile_);
    } else {
      out.reset();
    }
  }

  template <class T>
  void def(Key key, T& out) {
    if (const Value* v = present(key)) out = read_value<T>(*v, profile_);
  }

  template <class T, class D>
  void def(Key key, T& out, D&& fallback) {
    if (const Value* v = present(key)) {
      out = read_value<T>(*v, profile_);
    } else {
      out = T(std::forward<D>(fallback));
    }
  }

  template <class T, class D>
  void app_def(Key key, T& out, D&& fallback) {
    if (profile_.application_defaults) {
      def(key, out, std::forward<D>(fallback));
    } else {
      req(key, out);
    }
  }

  template <class T, class D>
  void app_req(Key key, T& out, D&& fallback) {
    if (profile_.application_defaults) {
      req(key, out);
    } else {
      def(key, out, std::forward<D>(fallback));
    }
  }

  void secret(Key key, std::optional<SecretString>& out) {
    const Value* v = present(key);
    if (!v || v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_string()) json::throw_invalid_type(*v, "a string", /*redact=*/true);
    out = SecretString(v->get_ref<const std::string&>());
  }

  // A missing key is reported after every present key has been read, naming the first
  // missing one in declaration order: a value of the wrong type wins over a missing key.
  void finish() const {
    if (missing_) json::throw_missing_field(*missing_);
  }

 protected:
  // The value of the first of the key's names given (and, where nulls read as missing, not null).
  const Value* present(Key key) const {
    for (std::string_view name : {key.name, key.alias, key.second_alias}) {
      if (name.empty()) continue;
      const Value* v = obj_.find(name);
      if (!v || (v->is_null() && profile_.null_as_missing)) continue;
      return v;
    }
    return nullptr;
  }

 private:
  json::ObjectReader obj_;
  const Profile& profile_;
  std::optional<std::string_view> missing_;
};

template <class R>
R read_record(const Value& v, const Profile& profile) {
  // A record that holds secrets never quotes what was given in its place either.
  if constexpr (requires { Desc<R>::holds_secrets; }) {
    if (!v.is_object()) json::throw_invalid_type(v, Desc<R>::name, true);
  }
  Reader io(v, Desc<R>::name, profile);
  R record{};
  Desc<R>::fields(io, record);
  io.finish();
  return record;
}

template <class T>
T read_value(const Value& v, const Profile& profile) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return read_value<typename T::value_type>(v, profile);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) json::throw_invalid_type(v, "a sequence");
    T out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read_value<typename T::value_type>(e, profile));
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return decode_enum<T>(v);
  } else if constexpr (Described<T>) {
    return read_record<T>(v, profile);
  } else if constexpr (std::is_same_v<T, float>) {
    if (!v.is_number()) json::throw_invalid_type(v, "f32");
    // Beyond the range of f32 a number reads as infinity, as a narrowing cast would give.
    double d = v.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  } else {
    return json::Codec<T>::decode(v);
  }
}

// An f32 written as the shortest decimal that reads back as the same f32 (0.1f as 0.1,
// not as the 0.10000000149011612 its widening to f64 would print).
double f32_as_f64(float f);

template <class Json, class T>
Json write_value(const T& v, const Profile& profile);

template <class Json>
class Writer {
 public:
  explicit Writer(const Profile& profile) : profile_(profile), out_(Json::object()) {}

  const Profile& profile() const noexcept { return profile_; }

  template <class T>
  void req(Key key, const T& v) {
    put(key, write_value<Json>(v, profile_));
  }

  template <class T>
  void opt(Key key, const std::optional<T>& v, Absent absent = Absent::Null) {
    if (v) {
      put(key, write_value<Json>(*v, profile_));
    } else if (absent == Absent::Null && !profile_.omit_absent) {
      put(key, Json(nullptr));
    }
  }

  template <class T>
  void def(Key key, const T& v) {
    req(key, v);
  }

  template <class T, class D>
  void def(Key key, const T& v, D&&) {
    req(key, v);
  }

  template <class T, class D>
  void app_def(Key key, const T& v, D&&) {
    req(key, v);
  }

  template <class T, class D>
  void app_req(Key key, const T& v, D&&) {
    req(key, v);
  }

  Json take() { return std::move(out_); }

 protected:
  void put(Key key, Json v) { out_[std::string(key.name)] = std::move(v); }

 private:
  const Profile& profile_;
  Json out_;
};

template <class Json, class R>
Json write_record(const R& record, const Profile& profile) {
  Writer<Json> io(profile);
  Desc<R>::fields(io, record);
  return io.take();
}

template <class Json, class T>
Json write_value(const T& v, const Profile& profile) {
  if constexpr (IsOptional<T>::value) {
    return v ? write_value<Json>(*v, profile) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(write_value<Json>(e, profile));
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(wire_name(v)));
  } else if constexpr (Described<T>) {
    return write_record<Json>(v, profile);
  } else if constexpr (std::is_same_v<T, float>) {
    return Json(f32_as_f64(v));
  } else {
    return Json(v);
  }
}

// Text of a value tree, `indent` spaces per level or compact when negative; invalid UTF-8
// in strings is replaced rather than refused.
template <class Json>
std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// White space in the Unicode sense, removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// ASCII capitals folded; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace quarrin::protocol::detail
