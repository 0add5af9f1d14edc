/*
 * Turns theme sync payloads and their deletion records into JSON and back. The encoders write out
 * whole records; the decoders go through member_of, so a missing member and an explicit null read
 * alike. In a tombstone both fields are required, while a payload may leave out any field and keep
 * that field's initial value. A member of the wrong type throws, which ends the whole decode
 * rather than giving back a partial record.
 */
#include "quarrin/app/themes/sync_theme_payload.hpp"

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
namespace {

// The member, or none when it is missing or null.
const JsonValue* member_of(const JsonValue& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the object itself, so it holds only while that value lives and stays unchanged.
  return &*it;
}

std::int64_t read_ms(const JsonValue& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A whole number written as a float by a lenient peer ("5.0") still names a millisecond.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  // 5.5 truncates to 5, compares unequal and ends up here, as do strings and booleans.
  json::throw_invalid_type(v, "i64");
}

std::string read_text(const JsonValue& v) {
  if (!v.is_string()) json::throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

}  // namespace

// Also writes the tombstones in the theme store's own archive, so renaming a key here changes the
// saved file as well as the sync payload.
JsonValue encode_sync_theme_tombstone(const SyncThemeTombstone& tombstone) {
  return JsonValue{{"theme_id", tombstone.theme_id}, {"deleted_at", tombstone.deleted_at}};
}

SyncThemeTombstone decode_sync_theme_tombstone(const JsonValue& value) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct SyncThemeTombstone");
  SyncThemeTombstone out;
  const JsonValue* id = member_of(value, "theme_id");
  if (!id) json::throw_missing_field("theme_id");
  out.theme_id = read_text(*id);
  const JsonValue* at = member_of(value, "deleted_at");
  if (!at) json::throw_missing_field("deleted_at");
  out.deleted_at = read_ms(*at);
  return out;
}

JsonValue encode_sync_theme_payload(const SyncThemePayload& payload) {
  JsonValue themes = JsonValue::array();
  for (const auto& theme : payload.custom_themes) themes.push_back(write(theme));
  // Starts as an object so that an empty map is written as {} and not as null.
  JsonValue times = JsonValue::object();
  for (const auto& [id, at] : payload.custom_theme_updated_at) times[id] = at;
  JsonValue tombstones = JsonValue::array();
  for (const auto& t : payload.tombstones) tombstones.push_back(encode_sync_theme_tombstone(t));
  return JsonValue{{"global_theme_id", payload.global_theme_id},
                   {"font_name", payload.font_name},
                   {"font_size", payload.font_size},
                   {"preferences_updated_at", payload.preferences_updated_at},
                   {"custom_themes", std::move(themes)},
                   {"custom_theme_updated_at", std::move(times)},
                   {"tombstones", std::move(tombstones)}};
}

SyncThemePayload decode_sync_theme_payload(const JsonValue& value) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct SyncThemePayload");
  SyncThemePayload out;
  if (const JsonValue* v = member_of(value, "global_theme_id")) out.global_theme_id = read_text(*v);
  if (const JsonValue* v = member_of(value, "font_name"))
    out.font_name = TerminalTheme::canonical_font_name(read_text(*v));
  if (const JsonValue* v = member_of(value, "font_size")) {
    // Whole numbers pass too, so 13 reads as 13.0. The range is not checked here;
    // apply_sync_payload clamps the size.
    if (!v->is_number()) json::throw_invalid_type(*v, "f64");
    out.font_size = v->get<double>();
  }
  if (const JsonValue* v = member_of(value, "preferences_updated_at")) out.preferences_updated_at = read_ms(*v);
  if (const JsonValue* v = member_of(value, "custom_themes")) {
    if (!v->is_array()) json::throw_invalid_type(*v, "a sequence");
    for (const auto& e : *v) out.custom_themes.push_back(read<TerminalTheme>(e));
  }
  if (const JsonValue* v = member_of(value, "custom_theme_updated_at")) {
    if (!v->is_object()) json::throw_invalid_type(*v, "a map");
    for (const auto& [id, at] : v->items()) out.custom_theme_updated_at[id] = read_ms(at);
  }
  if (const JsonValue* v = member_of(value, "tombstones")) {
    if (!v->is_array()) json::throw_invalid_type(*v, "a sequence");
    // Order and repeated ids are kept as sent; apply_sync_payload lets the latest deletion time
    // win.
    for (const auto& e : *v) out.tombstones.push_back(decode_sync_theme_tombstone(e));
  }
  return out;
}

}  // namespace quarrin::app
