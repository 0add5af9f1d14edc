/*
 * Gives typed access to JSON values, compares and hashes them, and builds and reads the RPC
 * messages made from them. The accessors report a wrong type as an empty result or null pointer,
 * so callers can probe untrusted shapes without exceptions; read_event() throws instead.
 * same_value() and value_hash() form a pair for hashed containers and must change together.
 * Pointers handed out by the accessors point into the value passed in.
 */
#include "quarrin/app/records/rpc.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace quarrin::app {

// No conversion takes place: 0, 1 and "true" are not booleans here.
std::optional<bool> bool_value(const JsonValue& v) noexcept {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::int64_t> int_value(const JsonValue& v) noexcept {
  // The unsigned case goes first because is_number_integer() is also true for unsigned values.
  // Without the limit check 9223372036854775808 would wrap to a negative number; here it gives no
  // value. A float such as 3.0 gives none either.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Integers are accepted too, and beyond 2^53 they may lose their lowest digits.
std::optional<double> double_value(const JsonValue& v) noexcept {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

const std::string* string_value(const JsonValue& v) noexcept {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// A key whose value is JSON null returns a pointer to that null, so nullptr means the key is
// absent or v is not an object.
const JsonValue* member(const JsonValue& v, std::string_view key) noexcept {
  if (!v.is_object()) return nullptr;
  const auto& map = v.get_ref<const JsonValue::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const JsonValue* element(const JsonValue& v, std::int64_t index) noexcept {
  // The array test comes first because size() also answers for objects and scalars. Testing for a
  // negative index before the cast keeps -1 from being treated as a huge unsigned number.
  if (!v.is_array() || index < 0 || static_cast<std::uint64_t>(index) >= v.size()) return nullptr;
  return &v[static_cast<std::size_t>(index)];
}

namespace {

// Integers of either signedness are one kind; floats are another.
bool is_integer(const JsonValue& v) noexcept { return v.is_number_integer(); }

bool same_integer(const JsonValue& a, const JsonValue& b) noexcept {
  auto sa = int_value(a), sb = int_value(b);
  if (sa && sb) return *sa == *sb;
  if (sa || sb) return false;  // one fits i64, the other is beyond it
  // Both values lie above the signed maximum here, so comparing them as unsigned is exact.
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// Depends on the order of the calls, so that [1,2] and [2,1] normally hash differently.
std::size_t mix(std::size_t seed, std::size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

bool same_value(const JsonValue& a, const JsonValue& b) noexcept {
  // Handled ahead of the type comparison because a signed 5 and an unsigned 5 have different types
  // yet must be equal. An integer never equals a float here, so 1 and 1.0 differ, although the
  // library's own comparison treats them as equal.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && same_integer(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case JsonValue::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough; b need not be
      // walked as well.
      if (a.size() != b.size()) return false;
      const auto& bm = b.get_ref<const JsonValue::object_t&>();
      for (const auto& [key, value] : a.get_ref<const JsonValue::object_t&>()) {
        auto it = bm.find(key);
        if (it == bm.end() || !same_value(value, it->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Values that same_value() calls equal must hash alike. Integers therefore go through int_value()
// whatever their signedness, and the differing seeds keep kinds apart, such as an empty array (5)
// from an empty object (6).
std::size_t value_hash(const JsonValue& v) noexcept {
  switch (v.type()) {
    case JsonValue::value_t::null: return 0x6e756c6cU;
    case JsonValue::value_t::boolean: return v.get<bool>() ? 0x74U : 0x66U;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
      if (auto i = int_value(v)) return mix(1, std::hash<std::int64_t>{}(*i));
      return mix(2, std::hash<std::uint64_t>{}(v.get<std::uint64_t>()));
    case JsonValue::value_t::number_float: {
      double d = v.get<double>();
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      return mix(3, std::hash<double>{}(d));
    }
    case JsonValue::value_t::string: return mix(4, std::hash<std::string>{}(v.get_ref<const std::string&>()));
    case JsonValue::value_t::array: {
      std::size_t h = 5;
      for (const auto& e : v) h = mix(h, value_hash(e));
      return h;
    }
    case JsonValue::value_t::object: {
      // Keys come sorted, so equal maps hash alike.
      std::size_t h = 6;
      for (const auto& [key, value] : v.get_ref<const JsonValue::object_t&>()) {
        h = mix(mix(h, std::hash<std::string>{}(key)), value_hash(value));
      }
      return h;
    }
    default: return 7;
  }
}

// The empty id is what makes this a notification in JSON-RPC: the receiver sends no response to
// it.
RpcRequest notification(std::string method, std::optional<JsonValue> params) {
  return RpcRequest{std::string(kJsonRpcVersion), std::nullopt, std::move(method), std::move(params)};
}

RpcResponse error_answer(const RpcRequest& request, TovanErrorCode kind, std::string message) {
  return RpcResponse::err(request.id, RpcError::from_code(kind, std::move(message)));
}

RpcResponse error_answer(const RpcRequest& request, TovanErrorCode kind, std::string english, std::string chinese) {
  RpcError error = RpcError::from_code(kind, std::move(english));
  // Data that from_code() supplied as an object keeps its entries and gains one more. Anything
  // else is replaced by an object, since a named member cannot be added to it.
  if (!error.data || !error.data->is_object()) error.data = JsonValue::object();
  (*error.data)["chinese"] = std::move(chinese);
  return RpcResponse::err(request.id, std::move(error));
}

JsonValue id_params(const std::string& id) {
  JsonValue p = JsonValue::object();
  p["id"] = id;
  return p;
}

// Sets the data as given, bypassing from_code() and whatever data that would attach.
RpcError rpc_error_with_data(TovanErrorCode kind, std::string message, JsonValue data) {
  return RpcError{protocol::rpc_code(kind), std::move(message), std::move(data)};
}

std::string describe(const RpcError& error) {
  return "RPC Error (" + std::to_string(error.code) + "): " + error.message;
}

RpcEvent read_event(const JsonValue& v) {
  json::ObjectReader r(v, "struct RpcEvent");
  RpcEvent event;
  // Both members are required and an absent one throws. The payload stays raw JSON, to be decoded
  // by whoever knows the event.
  event.event = r.req<std::string>("event");
  event.payload = r.req<JsonValue>("payload");
  return event;
}

RpcEvent read_event(std::span<const std::uint8_t> bytes) { return read_event(json::parse_strict(bytes)); }

}  // namespace quarrin::app
