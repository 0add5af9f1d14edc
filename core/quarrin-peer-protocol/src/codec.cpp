#include <charconv>
#include <cmath>
#include <limits>

#include "codec_impl.hpp"

namespace quarrin::peer::detail {

namespace {

std::string render(const std::string& fault, const std::vector<std::string>& path) {
  if (path.empty()) return fault;
  std::string where;
  for (const auto& seg : path) {
    if (!where.empty() && seg.front() != '[') where.push_back('.');
    where += seg;
  }
  return fault + " at `" + where + "`";
}

}  // namespace

ReadError::ReadError(std::string fault, std::vector<std::string> path)
    : json::Error(render(fault, path)), fault_(std::move(fault)), path_(std::move(path)) {}

ReadError ReadError::within(std::string segment) const {
  std::vector<std::string> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(segment));
  path.insert(path.end(), path_.begin(), path_.end());
  return ReadError(fault_, std::move(path));
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer: return "integer `" + v.number_text() + "`";
    case Value::Kind::Float: {
      if (v.integer_text()) return "integer `" + v.number_text() + "`";
      std::string t = v.number_text();
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

void fail(std::string fault) { throw ReadError(std::move(fault)); }

void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }

void duplicate_field(std::string_view key) { fail("duplicate field `" + std::string(key) + "`"); }

void unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  // A tag is a protocol word; whatever else a peer put there is shown cut short and escaped,
  // so a fault stays one short line.
  constexpr std::size_t kShown = 64;
  std::string_view shown = got;
  if (shown.size() > kShown) {
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(got[cut]) & 0xC0) == 0x80) --cut;
    shown = got.substr(0, cut);
  }
  std::string quoted;
  append_debug_string(quoted, shown);
  std::string text = "unknown variant `" + quoted.substr(1, quoted.size() - 2) + "`";
  if (shown.size() < got.size()) text += " (cut)";
  text += ", expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) text += ", ";
    text += "`" + std::string(expected[i]) + "`";
  }
  fail(std::move(text));
}

void invalid_length(std::size_t got, std::string_view expected) {
  fail("invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}

std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  unknown_variant(name, names);
}

std::size_t unit_name_index(const Value& v, std::span<const std::string_view> names, std::string_view expected) {
  if (v.is_string()) return variant_index(v.as_string(), names);
  if (v.is_object()) {
    auto members = v.members();
    if (members.size() != 1) fail("invalid value: map, expected map with a single key");
    std::size_t index = variant_index(members[0].key, names);
    if (!members[0].value.is_null()) {
      within(members[0].key, [&] { invalid_type(members[0].value, "unit variant"); });
    }
    return index;
  }
  invalid_type(v, expected);
}

float to_f32(double d) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two rounds to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

void debug_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (!v.integer_text()) invalid_type(v, name);
  if (auto u = v.as_u64(); u && *u <= max) return *u;
  fail("invalid value: integer `" + v.number_text() + "`, expected " + std::string(name));
}

std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (!v.integer_text()) invalid_type(v, name);
  if (auto i = v.as_i64(); i && *i >= min && *i <= max) return *i;
  fail("invalid value: integer `" + v.number_text() + "`, expected " + std::string(name));
}

Uuid Codec<Uuid>::read(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a formatted UUID string");
  std::string why;
  auto u = Uuid::parse(v.as_string(), &why);
  if (!u) fail("UUID parsing failed: " + why);
  return *u;
}

UtcTime Codec<UtcTime>::read(const Value& v) {
  if (!v.is_string()) invalid_type(v, "an RFC 3339 formatted date and time string");
  std::string why;
  auto t = UtcTime::parse_rfc3339(v.as_string(), &why);
  if (!t) fail(why);
  return *t;
}

SocketAddr Codec<SocketAddr>::read(const Value& v) {
  if (!v.is_string()) invalid_type(v, "socket address");
  auto a = SocketAddr::parse(v.as_string());
  if (!a) fail("invalid socket address syntax");
  return *a;
}

std::vector<std::uint8_t> Codec<std::vector<std::uint8_t>>::read(const Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  if (const auto* packed = v.packed_bytes()) return *packed;
  auto elements = v.elements();
  std::vector<std::uint8_t> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    try {
      out.push_back(Codec<std::uint8_t>::read(elements[i]));
    } catch (const ReadError& e) {
      throw e.within("[" + std::to_string(i) + "]");
    }
  }
  return out;
}

std::vector<const Value*> gather_fields(const Value& v, std::span<const std::string_view> names, std::size_t min_len,
                                        std::string_view skip_key, std::size_t offset, const std::string& label) {
  std::vector<const Value*> slots(names.size(), nullptr);
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != m.key) continue;
        if (slots[i]) duplicate_field(names[i]);
        slots[i] = &m.value;
        break;
      }
    }
    return slots;
  }
  if (!v.is_array()) invalid_type(v, label);
  auto elements = v.elements();
  std::size_t count = elements.size() - offset;
  if (count < min_len || count > names.size()) {
    std::string expected = label + " with ";
    if (min_len == names.size()) {
      expected += std::to_string(names.size());
    } else {
      expected += std::to_string(min_len) + " to " + std::to_string(names.size());
    }
    invalid_length(count, expected + " elements");
  }
  for (std::size_t i = 0; i < count; ++i) slots[i] = &elements[offset + i];
  return slots;
}

std::string_view read_kind_tag(const Value& v, std::size_t& offset, std::string_view family) {
  if (v.is_object()) {
    const Value* kind = nullptr;
    for (const auto& m : v.members()) {
      if (m.key != "kind") continue;
      if (kind) duplicate_field("kind");
      kind = &m.value;
    }
    if (!kind) missing_field("kind");
    if (!kind->is_string()) within("kind", [&] { invalid_type(*kind, "a variant tag"); });
    offset = 0;
    return kind->as_string();
  }
  if (v.is_array()) {
    auto elements = v.elements();
    if (elements.empty()) invalid_length(0, "a variant tag followed by the variant's fields");
    if (!elements[0].is_string()) within("[0]", [&] { invalid_type(elements[0], "a variant tag"); });
    offset = 1;
    return elements[0].as_string();
  }
  invalid_type(v, "internally tagged enum " + std::string(family));
}

}  // namespace quarrin::peer::detail
