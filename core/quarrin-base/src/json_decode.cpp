#include <charconv>
#include <cmath>

#include "quarrin/base/json.hpp"

namespace quarrin::json {
namespace {

std::string quote_debug(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string describe_kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Value& v, std::string_view expected, bool redact) {
  throw Error("invalid type: " + (redact ? describe_kind(v) : describe(v)) + ", expected " + std::string(expected));
}

void throw_missing_field(std::string_view key) { throw Error("missing field `" + std::string(key) + "`"); }

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return "expected `" + std::string(names[0]) + "`";
    case 2: return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default:
      out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
      }
      return out;
  }
}

void throw_unknown_variant(std::string_view got, std::span<const std::string_view> expected, bool redact) {
  if (redact) throw Error("unknown variant, " + one_of(expected));
  throw Error("unknown variant `" + std::string(got) + "`, " + one_of(expected));
}

ObjectReader::ObjectReader(const Value& v, std::string_view expected) : obj_(&v) {
  if (!v.is_object()) throw_invalid_type(v, expected);
}

const Value* ObjectReader::find(std::string_view key) const {
  const auto& map = obj_->get_ref<const Value::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

SecretString ObjectReader::req_secret(std::string_view key) const {
  const Value* v = find(key);
  if (!v) throw_missing_field(key);
  if (!v->is_string()) throw_invalid_type(*v, "a string", true);
  return SecretString(v->get_ref<const std::string&>());
}

std::optional<SecretString> ObjectReader::opt_secret(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw_invalid_type(*v, "a string", true);
  return SecretString(v->get_ref<const std::string&>());
}

void wipe(Value& v) noexcept {
  switch (v.type()) {
    case Value::value_t::string: secure_wipe(v.get_ref<std::string&>()); break;
    case Value::value_t::array:
      for (auto& e : v.get_ref<Value::array_t&>()) wipe(e);
      break;
    case Value::value_t::object:
      // Keys are field names, not secrets, and stay as they are so the tree remains valid.
      for (auto& [k, e] : v.get_ref<Value::object_t&>()) wipe(e);
      break;
    default: break;
  }
}

}  // namespace quarrin::json
