/*
 * Converts RDP control payloads between structs and JSON objects, and decides which remote
 * clipboard filenames are acceptable. Each to_json overload builds an object and passes it to
 * dump(), while each read_rdp_payload specialization parses the bytes, pulls out members through
 * small typed helpers and throws RdpPayloadError at the first mismatch. Unknown members are
 * ignored. The key strings are spelled out separately on the writing and reading sides, so a
 * rename has to be made in both.
 */
#include "quarrin/app/rdp/payloads.hpp"

#include <array>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "quarrin/base/utf8.hpp"
#include "quarrin/rdp/wire.hpp"

namespace quarrin::app {

namespace {

using nlohmann::json;

// The position in this table is the enum value: wire_name indexes with it and
// rdp_special_key_action casts the index back. Reordering one without the other would silently
// swap keys.
constexpr std::array<std::string_view, 5> kActionNames{"ctrl_alt_del", "win_key", "alt_tab", "ctrl_shift_esc",
                                                       "print_screen"};

// Being noreturn lets as_unsigned end in a call to it without a return statement.
[[noreturn]] void fail(std::string_view why) { throw RdpPayloadError("malformed RDP payload: " + std::string(why)); }

json parse_object(std::span<const std::uint8_t> payload) {
  // The final false turns off the parser's exceptions, so bad syntax or an empty payload yields a
  // discarded value, reported below as an RdpPayloadError.
  json value = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded()) fail("not JSON");
  if (!value.is_object()) fail("not an object");
  return value;
}

// The scalar of the well-formed UTF-8 sequence at `i`, which moves past it; none for any other
// bytes (a stray continuation, an overlong form, a surrogate, a cut sequence).
std::optional<char32_t> scalar_at(std::string_view s, std::size_t& i) {
  const text::Utf8Sequence seq = text::utf8_sequence(s, i);
  if (seq.len == 0) return std::nullopt;
  // The index moves only on success, so a loop over a text must stop when it gets none.
  i += seq.len;
  return seq.code;
}

// The member, or null when it is missing or null.
const json* member(const json& object, const char* key) {
  // The pointer leads into the object and is good only while that object lives. An explicit null
  // counts as absent, so {"stage": null} reads like {}.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) fail(std::string("missing \"") + key + "\"");
  return *v;
}

// Accepts only JSON integers that fit Int. For a 32-bit field 4294967295 passes, while 4294967296,
// -1, 5.0 and "5" all end in fail(). Numbers too large for 64 bits are parsed as floating point,
// so they are refused too.
template <class Int>
Int as_unsigned(const json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<Int>::max()) return static_cast<Int>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and fit
    // a 64-bit field.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<Int>::max()) return static_cast<Int>(n);
  }
  fail(std::string("\"") + key + "\" is not an integer in range");
}

std::string as_string(const json& v, const char* key) {
  if (!v.is_string()) fail(std::string("\"") + key + "\" is not a string");
  return v.get<std::string>();
}

bool as_bool(const json& v, const char* key) {
  if (!v.is_boolean()) fail(std::string("\"") + key + "\" is not a boolean");
  return v.get<bool>();
}

// Absence is tolerated but a wrong type is not: a missing "stage" gives nullopt, while "stage": 3
// throws.
std::optional<std::string> optional_string(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  return as_string(*v, key);
}

std::string dump(const json& value) {
  // Invalid UTF-8 in a text is replaced rather than thrown: writing never fails.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view wire_name(RdpSpecialKeyAction action) noexcept {
  // The index is not checked, so the action must be one of the table's five values.
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<RdpSpecialKeyAction> rdp_special_key_action(std::string_view name) noexcept {
  // The match is exact and case-sensitive: "alt_tab" gives index 2, "Alt_Tab" gives nothing.
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<RdpSpecialKeyAction>(i);
  }
  return std::nullopt;
}

// Accepts or refuses but never repairs: the result is the name unchanged, or nothing. "a.txt"
// comes back as it is, whereas "a/b.txt", "c:x" and ".." give nullopt.
std::optional<std::string> RdpClipboardFileEntry::sanitize_remote_clipboard_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // There is no increment here because scalar_at advances i by a whole sequence. Working on code
  // points lets the two wire-library tests judge non-ASCII characters, and malformed UTF-8 refuses
  // the whole name.
  for (std::size_t i = 0; i < name.size();) {
    const auto c = scalar_at(name, i);
    if (!c || *c == '/' || *c == ':' || *c == '\\' || rdp::rdp_remote_name_refuses(*c) ||
        rdp::rdp_remote_name_hides(*c))
      return std::nullopt;
  }
  return std::string(name);
}

RdpClipboardFileListPayload RdpClipboardFileListPayload::sanitized() const {
  // The counts are copied as they are and do not shrink with the entries.
  RdpClipboardFileListPayload out{offer_id, {}, listed, offered};
  for (const auto& e : entries) {
    // Survivors keep their own index field, so dropping the middle of 0, 1, 2 leaves 0 and 2. Look
    // entries up by that field, not by position in the vector.
    if (RdpClipboardFileEntry::sanitize_remote_clipboard_filename(e.name)) out.entries.push_back(e);
  }
  return out;
}

// ---- writing ----

std::string to_json(const RdpCertDecisionPayload& p) {
  return dump(json{{"req_id", p.req_id}, {"accept", p.accept}, {"remember", p.remember}});
}
std::string to_json(const RdpSpecialKeyPayload& p) { return dump(json{{"action", wire_name(p.action)}}); }
std::string to_json(const RdpClipboardFilesPayload& p) { return dump(json{{"paths", p.paths}}); }
std::string to_json(const RdpClipboardFileFetchPayload& p) {
  return dump(json{{"offer_id", p.offer_id}, {"top_index", p.top_index}, {"dest_dir", p.dest_dir}});
}
std::string to_json(const RdpClipboardFileCancelPayload& p) { return dump(json{{"offer_id", p.offer_id}}); }
std::string to_json(const RdpStateChangedPayload& p) {
  json v{{"state", p.state}};
  // Unset optionals are left out instead of being written as null. One that holds an empty string
  // is still written, so the two states stay distinct for the reader.
  if (p.stage) v["stage"] = *p.stage;
  if (p.message) v["message"] = *p.message;
  if (p.error_code) v["error_code"] = *p.error_code;
  return dump(v);
}
std::string to_json(const RdpSurfaceReadyPayload& p) {
  json v{{"generation", p.generation}, {"width", p.width},         {"height", p.height},
         {"stride", p.stride},         {"slot_size", p.slot_size}, {"shm_path", p.shm_path}};
  if (p.pixel_format) v["pixel_format"] = *p.pixel_format;
  if (p.slot_count) v["slot_count"] = *p.slot_count;
  return dump(v);
}
std::string to_json(const RdpClipboardFileListPayload& p) {
  json entries = json::array();
  for (const auto& e : p.entries)
    entries.push_back(json{{"index", e.index}, {"name", e.name}, {"is_dir", e.is_dir}, {"size", e.size}});
  json v{{"offer_id", p.offer_id}, {"entries", std::move(entries)}};
  // The counts go out only when fewer entries were offered than listed. With listed 12 and offered
  // 10 both appear; with 10 and 10 neither does, and the reader leaves both fields at their
  // defaults.
  if (p.listed > p.offered) {
    v["listed"] = p.listed;
    v["offered"] = p.offered;
  }
  return dump(v);
}
std::string to_json(const RdpClipboardFileReadyPayload& p) {
  // Both texts are written even when empty; the reader also takes a missing one as empty.
  return dump(json{{"offer_id", p.offer_id},
                   {"top_index", p.top_index},
                   {"ok", p.ok},
                   {"local_path", p.local_path},
                   {"error", p.error}});
}

// ---- reading ----

template <>
RdpCertDecisionPayload read_rdp_payload<RdpCertDecisionPayload>(std::span<const std::uint8_t> payload) {
  // The parsed value needs a name, since required() returns references into it. Braced
  // initializers run left to right, so the first bad member in this order is the one reported.
  const json o = parse_object(payload);
  return {as_unsigned<std::uint64_t>(required(o, "req_id"), "req_id"), as_bool(required(o, "accept"), "accept"),
          as_bool(required(o, "remember"), "remember")};
}

template <>
RdpSpecialKeyPayload read_rdp_payload<RdpSpecialKeyPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  const auto action = rdp_special_key_action(as_string(required(o, "action"), "action"));
  // An unrecognised name rejects the message; there is no fallback action.
  if (!action) fail("unknown special key");
  return {*action};
}

template <>
RdpClipboardFilesPayload read_rdp_payload<RdpClipboardFilesPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  const json& paths = required(o, "paths");
  if (!paths.is_array()) fail("\"paths\" is not an array");
  RdpClipboardFilesPayload out;
  // One element that is not a string fails the entire payload. An empty array is accepted.
  for (const auto& p : paths) out.paths.push_back(as_string(p, "paths"));
  return out;
}

template <>
RdpClipboardFileFetchPayload read_rdp_payload<RdpClipboardFileFetchPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  return {as_unsigned<std::uint64_t>(required(o, "offer_id"), "offer_id"),
          as_unsigned<std::uint32_t>(required(o, "top_index"), "top_index"),
          as_string(required(o, "dest_dir"), "dest_dir")};
}

template <>
RdpClipboardFileCancelPayload read_rdp_payload<RdpClipboardFileCancelPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  return {as_unsigned<std::uint64_t>(required(o, "offer_id"), "offer_id")};
}

template <>
RdpStateChangedPayload read_rdp_payload<RdpStateChangedPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  return {as_string(required(o, "state"), "state"), optional_string(o, "stage"), optional_string(o, "message"),
          optional_string(o, "error_code")};
}

template <>
RdpSurfaceReadyPayload read_rdp_payload<RdpSurfaceReadyPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  RdpSurfaceReadyPayload p;
  // Only type and 32-bit range are checked for these numbers. A width of 0 passes, and stride is
  // not compared with width.
  p.generation = as_unsigned<std::uint32_t>(required(o, "generation"), "generation");
  p.width = as_unsigned<std::uint32_t>(required(o, "width"), "width");
  p.height = as_unsigned<std::uint32_t>(required(o, "height"), "height");
  p.stride = as_unsigned<std::uint32_t>(required(o, "stride"), "stride");
  p.pixel_format = optional_string(o, "pixel_format");
  p.slot_size = as_unsigned<std::uint64_t>(required(o, "slot_size"), "slot_size");
  p.shm_path = as_string(required(o, "shm_path"), "shm_path");
  // Going through member() makes null the same as absent, which leaves slot_count unset.
  if (const json* n = member(o, "slot_count")) p.slot_count = as_unsigned<std::uint32_t>(*n, "slot_count");
  return p;
}

template <>
RdpClipboardFileListPayload read_rdp_payload<RdpClipboardFileListPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  RdpClipboardFileListPayload p;
  p.offer_id = as_unsigned<std::uint64_t>(required(o, "offer_id"), "offer_id");
  const json& entries = required(o, "entries");
  if (!entries.is_array()) fail("\"entries\" is not an array");
  for (const auto& e : entries) {
    if (!e.is_object()) fail("an entry is not an object");
    // A bad entry discards the whole list. Names are taken as sent; the filename rules apply only
    // once sanitized() is called.
    p.entries.push_back({as_unsigned<std::uint32_t>(required(e, "index"), "index"),
                         as_string(required(e, "name"), "name"), as_bool(required(e, "is_dir"), "is_dir"),
                         as_unsigned<std::uint64_t>(required(e, "size"), "size")});
  }
  // contains() is true for an explicit null, so "listed": null throws here, unlike the optional
  // members elsewhere. The two counts are read independently, and either may be absent.
  if (o.contains("listed")) p.listed = as_unsigned<std::uint64_t>(o.at("listed"), "listed");
  if (o.contains("offered")) p.offered = as_unsigned<std::uint64_t>(o.at("offered"), "offered");
  return p;
}

template <>
RdpClipboardFileReadyPayload read_rdp_payload<RdpClipboardFileReadyPayload>(std::span<const std::uint8_t> payload) {
  const json o = parse_object(payload);
  return {as_unsigned<std::uint64_t>(required(o, "offer_id"), "offer_id"),
          as_unsigned<std::uint32_t>(required(o, "top_index"), "top_index"), as_bool(required(o, "ok"), "ok"),
          optional_string(o, "local_path").value_or(""), optional_string(o, "error").value_or("")};
}

}  // namespace quarrin::app
