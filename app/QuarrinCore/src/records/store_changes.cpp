/*
 * Turns JSON about changes to the record store into typed values, and keeps the compact host list
 * that goes with them. The two readers differ in strictness: read_store_changed_outside puts
 * blanks or zeros where members are missing or of the wrong type, while read_store_kept refuses
 * the whole event when a required value is malformed. A kept record is updated by read_store_kept
 * and written back by store_kept_json. Its hosts text is a run of 18-character entries, a layout
 * that read_store_kept checks and kept_hosts_with edits.
 */
#include "quarrin/app/records/store_changes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

namespace quarrin::app {

namespace {

// A missing member and one that is not a string both come back as empty text; optional_text_of
// keeps that case apart from a string that is really empty.
std::string text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  const std::string* s = m ? string_value(*m) : nullptr;
  return s ? *s : std::string();
}

std::optional<std::string> optional_text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  const std::string* s = m ? string_value(*m) : nullptr;
  return s ? std::optional(*s) : std::nullopt;
}

// Gives 0 for a missing member and for any number not stored as an integer, such as 1.5. Where 0
// must stay distinct from absent, the callers use optional_integer_of.
std::int64_t integer_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && m->is_number_integer() ? m->get<std::int64_t>() : 0;
}

template <class F>
void each(const JsonValue& v, std::string_view key, F&& f) {
  const JsonValue* list = member(v, key);
  if (!list || !list->is_array()) return;
  // Items that are not objects are skipped and the rest keep their order, so f can read members
  // without checking the type again.
  for (const auto& item : *list)
    if (item.is_object()) f(item);
}

std::optional<std::int64_t> optional_integer_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && m->is_number_integer() ? std::optional(m->get<std::int64_t>()) : std::nullopt;
}

// A negative count becomes 0 before the cast; cast directly, -1 would turn into the largest 64-bit
// value.
std::uint64_t count_of(const JsonValue& v, std::string_view key) {
  const std::int64_t n = integer_of(v, key);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::vector<StoreChangedOutside::Host> hosts_of(const JsonValue& v) {
  std::vector<StoreChangedOutside::Host> out;
  each(v, "hosts", [&](const JsonValue& h) {
    StoreChangedOutside::Host host{text_of(h, "id"), text_of(h, "name"), {}, integer_of(h, "at_ms")};
    each(h, "fields", [&](const JsonValue& f) {
      host.fields.push_back({text_of(f, "field"), text_of(f, "found"), text_of(f, "kept")});
    });
    out.push_back(std::move(host));
  });
  return out;
}

StoreChangedOutside::Start start_of(const JsonValue& v) {
  StoreChangedOutside::Start out;
  out.comparison = text_of(v, "comparison");
  out.not_compared = optional_text_of(v, "not_compared");
  if (const JsonValue* cut = member(v, "log_cut"); cut && cut->is_object())
    out.log_cut = StoreChangedOutside::Start::LogCut{count_of(*cut, "changes_lost"), count_of(*cut, "changes_in_file"),
                                                     optional_text_of(*cut, "kept_as")};
  out.hosts = hosts_of(v);
  out.more_hosts = count_of(v, "more_hosts");
  out.audit_lost_after = optional_integer_of(v, "audit_lost_after");
  out.audit_lost_through = optional_integer_of(v, "audit_lost_through");
  out.audit_changed_at = optional_integer_of(v, "audit_changed_at");
  // An empty string leaves out.store as it was, unlike the fields read through optional_text_of,
  // which would hold the empty text.
  if (const std::string store = text_of(v, "store"); !store.empty()) out.store = store;
  out.earlier_audit_id = integer_of(v, "earlier_audit_id");
  out.earlier_hosts = count_of(v, "earlier_hosts");
  if (const JsonValue* missing = member(v, "record_missing"); missing && missing->is_boolean())
    out.record_missing = missing->get<bool>();
  return out;
}

// Accepts lower-case digits only, and returns true for empty text, so callers test the length
// themselves.
bool is_hex(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Only a value that is not an object is refused. Anything wrong deeper down yields blank fields or
// skipped items, and the rest is still reported.
std::optional<StoreChangedOutside> read_store_changed_outside(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  StoreChangedOutside out;
  out.hosts = hosts_of(v);
  out.more_hosts = count_of(v, "more_hosts");
  out.audit_changed_after = optional_integer_of(v, "audit_changed_after");
  each(v, "file", [&](const JsonValue& f) {
    out.file.push_back(
        {text_of(f, "change"), integer_of(f, "at_ms"), optional_text_of(f, "kept_as"), optional_text_of(f, "error")});
  });
  if (const JsonValue* start = member(v, "start"); start && start->is_object()) out.start = start_of(*start);
  return out;
}

// Works on a copy of kept, so a refused event leaves the caller's record untouched. The id and
// seal are required; store_id and hosts keep their previous values when the event omits them.
std::optional<StoreKeptRecord> read_store_kept(const JsonValue& event, const StoreKeptRecord& kept) {
  if (!event.is_object()) return std::nullopt;
  StoreKeptRecord out = kept;
  const std::optional<std::int64_t> id = optional_integer_of(event, "audit_id");
  const std::optional<std::string> seal = optional_text_of(event, "audit_seal");
  // The seal is either empty or exactly 64 lower-case hex characters.
  if (!id || *id < 0 || !seal || !(seal->empty() || (seal->size() == 64 && is_hex(*seal)))) return std::nullopt;
  out.audit_id = *id;
  out.audit_seal = *seal;
  if (auto store = optional_text_of(event, "store_id")) out.store_id = std::move(*store);
  if (const JsonValue* hosts = member(event, "hosts")) {
    const std::string* text = string_value(*hosts);
    // Each entry is 18 characters, 16 of digest and 2 of protection. Empty text passes and clears
    // the list, while 20 characters are refused because 20 % 18 is 2.
    if (!text || text->size() % 18 != 0 || !is_hex(*text)) return std::nullopt;
    out.hosts = *text;
  }
  return out;
}

JsonValue store_kept_json(const StoreKeptRecord& kept) {
  JsonValue out = JsonValue::object();
  out["store_id"] = kept.store_id;
  out["audit_id"] = kept.audit_id;
  out["audit_seal"] = kept.audit_seal;
  out["hosts"] = kept.hosts;
  return out;
}

// Returns the list with one host's entry replaced, added or, when env is absent, removed. The
// input string is not changed.
std::string kept_hosts_with(const std::string& hosts, const std::string& id, std::optional<std::string> env,
                            bool mcp_enabled, std::optional<std::string> policy) {
  // As quarrin-core writes it: the first 8 bytes of the id's SHA-256, then its protection's byte.
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(id.data(), id.size(), sum, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest;
  for (int i = 0; i < 8; ++i) {
    digest += kHex[sum[i] >> 4];
    digest += kHex[sum[i] & 15];
  }
  // The map gives one entry per digest and sorts them, so the result does not depend on the order
  // in which hosts were edited.
  std::map<std::string, std::string> entries;
  for (std::size_t at = 0; at + 18 <= hosts.size(); at += 18) entries[hosts.substr(at, 16)] = hosts.substr(at + 16, 2);
  if (!env) {
    entries.erase(digest);
  } else {
    static const std::map<std::string, unsigned> kEnv{{"local", 0}, {"dev", 1}, {"stg", 2}, {"prod", 3}};
    static const std::map<std::string, unsigned> kPolicy{{"standard", 1}, {"strict_approve", 2}, {"readonly_only", 3}};
    const auto e = kEnv.find(*env);
    // Bits 0-1 hold the environment, bit 2 the MCP flag and bits 3-4 the policy. With "prod", MCP
    // enabled and "readonly_only" that is 3 | 4 | 24 = 31, written as "1f".
    unsigned byte = e == kEnv.end() ? 3u : e->second;  // an environment it does not know: the highest
    if (mcp_enabled) byte |= 4;
    if (policy) {
      const auto p = kPolicy.find(*policy);
      if (p != kPolicy.end()) byte |= p->second << 3;
    }
    entries[digest] = std::string{kHex[byte >> 4], kHex[byte & 15]};
  }
  std::string out;
  out.reserve(entries.size() * 18);
  for (const auto& [d, b] : entries) out += d + b;
  return out;
}

}  // namespace quarrin::app
