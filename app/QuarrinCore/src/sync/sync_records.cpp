// The sync records' JSON forms and the content hash.
#include "quarrin/app/sync/sync_records.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <limits>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::app {

namespace {

using json::Value;

// Reads an optional key and uses the fallback when r.opt yields no value. T is given explicitly at
// the calls because it also picks the type the JSON value is read as: opt_or<std::int64_t>(r,
// "updated_at", 0) reads a 64-bit integer although the literal 0 is an int.
template <class T>
T opt_or(const json::ObjectReader& r, std::string_view key, T fallback) {
  auto v = r.opt<T>(key);
  return v ? std::move(*v) : std::move(fallback);
}

// A required key: absent or null fails.
template <class T>
T required(const json::ObjectReader& r, std::string_view key) {
  const Value* v = r.find(key);
  // The null test comes before r.req, so a key that is present but null reports the same missing
  // field error as an absent one. For {"theme_id": null} the message names `theme_id`.
  if (!v || v->is_null()) throw json::Error("missing field `" + std::string(key) + "`");
  return r.req<T>(key);
}

// Reads a list by passing each element to the given reader, keeping the order of the text. Absent
// and null both give an empty vector, while another kind, such as an object, throws. An element
// its reader refuses throws out of the whole list, so a partly read list is never returned.
template <class R, class Read>
std::vector<R> list_or_empty(const json::ObjectReader& r, std::string_view key, Read read) {
  const Value* v = r.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) throw json::Error("invalid type: " + json::describe_kind(*v) + ", expected a sequence");
  std::vector<R> out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(read(e));
  return out;
}

SyncThemeTombstone read_theme_tombstone(const Value& v) {
  json::ObjectReader r(v, "struct SyncThemeTombstone");
  // A braced list is evaluated from left to right, so when both keys are missing the error names
  // `theme_id`.
  return {required<std::string>(r, "theme_id"), required<std::int64_t>(r, "deleted_at")};
}

SyncThemePayload read_theme_payload(const Value& v) {
  json::ObjectReader r(v, "struct SyncThemePayload");
  SyncThemePayload p;
  p.global_theme_id = opt_or<std::string>(r, "global_theme_id", p.global_theme_id);
  // The name is made canonical whether it came from the text or is the struct's own default, so
  // callers see one spelling either way.
  p.font_name = TerminalTheme::canonical_font_name(opt_or<std::string>(r, "font_name", p.font_name));
  p.font_size = opt_or<double>(r, "font_size", p.font_size);
  // A missing time becomes 0, the value drop_records_after also sets for preferences that must not
  // win a merge.
  p.preferences_updated_at = opt_or<std::int64_t>(r, "preferences_updated_at", 0);
  p.custom_themes = list_or_empty<TerminalTheme>(r, "custom_themes", [](const Value& e) {
    return protocol::decode<TerminalTheme>(e, protocol::Profile::application());
  });
  p.custom_theme_updated_at = opt_or<std::map<std::string, std::int64_t>>(r, "custom_theme_updated_at", {});
  // Both lists fail as a whole on one bad element, but a payload that leaves them out is still
  // readable and yields empty ones.
  p.tombstones = list_or_empty<SyncThemeTombstone>(r, "tombstones", read_theme_tombstone);
  return p;
}

SyncEncryptedCredentialRecord read_credential_record(const Value& v) {
  // Every key is required, null included.
  json::ObjectReader r(v, "struct SyncEncryptedCredentialRecord");
  SyncEncryptedCredentialRecord c;
  c.ref_id = required<std::string>(r, "ref_id");
  c.updated_at = required<std::int64_t>(r, "updated_at");
  c.kdf = required<std::string>(r, "kdf");
  c.iterations = required<std::uint32_t>(r, "iterations");
  c.salt_base64 = required<std::string>(r, "salt_base64");
  c.nonce_base64 = required<std::string>(r, "nonce_base64");
  c.ciphertext_base64 = required<std::string>(r, "ciphertext_base64");
  c.tag_base64 = required<std::string>(r, "tag_base64");
  return c;
}

// The daemon's reader wants every key; a sync record may leave any of them out (or null).
void fill_defaults(Value& v, std::string_view what, std::initializer_list<std::pair<const char*, Value>> defaults) {
  // The kind is checked first because v[key] below would turn a null value into an object and
  // throw nlohmann's own error for other kinds such as arrays.
  if (!v.is_object()) throw json::Error("invalid type: " + json::describe_kind(v) + ", expected " + std::string(what));
  for (const auto& [key, fallback] : defaults) {
    auto it = v.find(key);
    // Null is overwritten as well as absent. With {"hosts": null} the decoder sees an empty array,
    // while a present value of the wrong type is left for the decoder to judge.
    if (it == v.end() || it->is_null()) v[key] = fallback;
  }
}

// Copying form of fill_defaults for callers that hold a const value. It suits small records such
// as the merge report; read_snapshot uses the in-place form instead.
Value with_defaults(const Value& v, std::string_view what,
                    std::initializer_list<std::pair<const char*, Value>> defaults) {
  Value out = v;
  fill_defaults(out, what, defaults);
  return out;
}

// In place: a snapshot of thousands of hosts is not copied to be read.
SyncSnapshot read_snapshot(Value& v) {
  // This changes the caller's JSON, adding keys the text did not have. Anything that depends on
  // the members as written, such as the signed digest in read_envelope, has to be computed before
  // this call.
  fill_defaults(v, "struct SyncSnapshot",
                {{"schema_version", 1u},
                 {"device_id", ""},
                 {"exported_at", 0u},
                 {"folders", Value::array()},
                 {"hosts", Value::array()},
                 {"quick_commands", Value::array()},
                 {"highlight_sets", Value::array()},
                 {"port_forwards", Value::array()},
                 {"brisle_p2p_nodes", Value::array()},
                 {"tombstones", Value::array()}});
  return protocol::decode<SyncSnapshot>(v, protocol::Profile::application());
}

SyncMergeReport read_merge_report(const Value& v) {
  // Only the counters listed here are filled in when absent. A counter added to the report that
  // older texts lack needs an entry here, or the decoder must accept its absence.
  const Value filled = with_defaults(v, "struct SyncMergeReport",
                                     {{"folders_applied", 0u},
                                      {"hosts_applied", 0u},
                                      {"quick_commands_applied", 0u},
                                      {"highlight_sets_applied", 0u},
                                      {"port_forwards_applied", 0u},
                                      {"brisle_p2p_nodes_applied", 0u},
                                      {"tombstones_applied", 0u},
                                      {"conflicts_resolved", 0u},
                                      {"skipped_older", 0u}});
  return protocol::decode<SyncMergeReport>(filled, protocol::Profile::application());
}

constexpr std::string_view kAuthKey = "envelope_auth";
// This label is the first input of the signed digest. Changing it changes the digest of each
// envelope, so a check value made over the old digest no longer matches.
constexpr std::string_view kSignatureLabel = "quarrin-sync-envelope-v1";

// The compact JSON of a value as `dump` writes it (sorted keys, no indentation), hashed as it is
// written rather than held: an envelope may be megabytes.
class DigestOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit DigestOutput(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  void write_character(char c) override {
    buffer_.push_back(c);
    // Single characters are gathered into blocks of 64 * 1024 = 65536 bytes, so punctuation does
    // not cost one digest call per character. The buffer is emptied as soon as it reaches that
    // size.
    if (buffer_.size() >= 64 * 1024) flush();
  }
  void write_characters(const char* s, std::size_t n) override {
    // Buffered characters come before this run in the JSON, so they must reach the digest first.
    // Without the flush, a quote or comma still waiting in the buffer would be hashed after the
    // text that follows it.
    flush();
    update(s, n);
  }
  void flush() {
    update(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  bool ok() const noexcept { return ok_; }

 private:
  void update(const char* s, std::size_t n) {
    // A failed update is remembered instead of thrown, and ok_ never returns to true.
    // sha256_of_json asks once at the end, so a failure in the middle of a large value is still
    // noticed.
    if (n > 0 && EVP_DigestUpdate(ctx_, s, n) != 1) ok_ = false;
  }
  EVP_MD_CTX* ctx_;
  std::string buffer_;
  bool ok_ = true;
};

// SHA-256 of the label, a zero byte and the value's compact JSON.
std::string sha256_of_json(std::string_view label, const Value& v) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const char zero = '\0';
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 || EVP_DigestUpdate(ctx.get(), &zero, 1) != 1)
    throw SyncRecordError("SHA-256 failed");
  // The serializer takes its output as a shared pointer. This second reference stays here so that
  // the flush and the ok() test can follow the dump.
  auto out = std::make_shared<DigestOutput>(ctx.get());
  try {
    nlohmann::detail::serializer<nlohmann::json> writer(out, ' ', nlohmann::json::error_handler_t::strict);
    // The arguments ask for no indentation and no ASCII escaping, the same choices dump() makes
    // for its compact form. Changing them here alters the digest, even for equal values.
    writer.dump(v, false, false, 0);
  } catch (const nlohmann::json::exception& e) {
    throw SyncRecordError(e.what());
  }
  // The tail of the JSON is usually still in the buffer, at the least a closing brace or bracket.
  // It has to be fed in before EVP_DigestFinal_ex, after which the context accepts no more data.
  out->flush();
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  if (!out->ok() || EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr) != 1)
    throw SyncRecordError("SHA-256 failed");
  return digest;
}

// Lenient on purpose: an "envelope_auth" another build shaped differently reads as an empty one
// (no check accepts it), never as an unreadable envelope.
SyncEnvelopeAuth read_auth(const Value& v) {
  SyncEnvelopeAuth a;
  if (!v.is_object()) return a;
  auto text = [&](std::string_view key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.kdf = text("kdf");
  a.salt_base64 = text("salt_base64");
  a.mac = text("mac");
  a.mac_base64 = text("mac_base64");
  // A count is taken when it is a non-negative integer that fits in 32 bits; otherwise the field
  // keeps its initial value. 4294967295 is accepted, while 4294967296, -1 and 1.5 are not. The
  // range is tested on the 64-bit value, since a cast made first would wrap 4294967296 to 0.
  if (auto it = v.find("iterations"); it != v.end() && it->is_number_unsigned() &&
                                      it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    a.iterations = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return a;
}

// Takes the parsed text: its snapshot is read in place.
RemoteSyncEnvelope read_envelope(Value v) {
  RemoteSyncEnvelope e;
  if (v.is_object()) {
    // A null member counts as absent: it stays in the value, e.auth stays unset and no digest is
    // taken.
    if (auto auth = v.find(kAuthKey); auth != v.end() && !auth->is_null()) {
      e.auth = read_auth(*auth);
      // The members as written, unknown ones included: a later build's additions are signed too.
      v.erase(auth);
      e.signed_digest = sha256_of_json(kSignatureLabel, v);
    }
  }
  json::ObjectReader r(v, "struct RemoteSyncEnvelope");
  e.envelope_version = opt_or<std::int64_t>(r, "envelope_version", RemoteSyncEnvelope::kCurrentEnvelopeVersion);
  e.device_id = required<std::string>(r, "device_id");
  e.device_name = opt_or<std::string>(r, "device_name", "");
  e.platform = opt_or<std::string>(r, "platform", "unknown");
  e.updated_at = opt_or<std::int64_t>(r, "updated_at", 0);
  auto snapshot = v.find("snapshot");
  // A null snapshot is refused like a missing one. It is looked up through v and not through the
  // reader because read_snapshot needs a mutable value.
  if (snapshot == v.end() || snapshot->is_null()) throw json::Error("missing field `snapshot`");
  e.snapshot = read_snapshot(*snapshot);
  // The themes stay unset when absent or null, which is different from an empty payload:
  // envelope_value writes the key only when they are set, so that difference survives reading and
  // writing.
  if (const Value* themes = r.find("themes"); themes && !themes->is_null()) e.themes = read_theme_payload(*themes);
  e.encrypted_credentials =
      list_or_empty<SyncEncryptedCredentialRecord>(r, "encrypted_credentials", read_credential_record);
  return e;
}

Value theme_tombstone_value(const SyncThemeTombstone& t) {
  return Value::object({{"theme_id", t.theme_id}, {"deleted_at", t.deleted_at}});
}

// Writes each key that read_theme_payload reads, even when its list is empty. Lists keep the order
// they have in memory, so a caller that needs a stable text sorts them first, as
// content_hash_input does.
Value theme_payload_value(const SyncThemePayload& p) {
  Value themes = Value::array();
  for (const auto& t : p.custom_themes) themes.push_back(encode(t, protocol::Profile::application()));
  Value times = Value::object();
  for (const auto& [id, at] : p.custom_theme_updated_at) times[id] = at;
  Value tombstones = Value::array();
  for (const auto& t : p.tombstones) tombstones.push_back(theme_tombstone_value(t));
  return Value::object({{"global_theme_id", p.global_theme_id},
                        {"font_name", p.font_name},
                        {"font_size", p.font_size},
                        {"preferences_updated_at", p.preferences_updated_at},
                        {"custom_themes", std::move(themes)},
                        {"custom_theme_updated_at", std::move(times)},
                        {"tombstones", std::move(tombstones)}});
}

Value credential_record_value(const SyncEncryptedCredentialRecord& c) {
  return Value::object({{"ref_id", c.ref_id},
                        {"updated_at", c.updated_at},
                        {"kdf", c.kdf},
                        {"iterations", c.iterations},
                        {"salt_base64", c.salt_base64},
                        {"nonce_base64", c.nonce_base64},
                        {"ciphertext_base64", c.ciphertext_base64},
                        {"tag_base64", c.tag_base64}});
}

Value credential_list_value(const std::vector<SyncEncryptedCredentialRecord>& records) {
  Value out = Value::array();
  for (const auto& c : records) out.push_back(credential_record_value(c));
  return out;
}

// Builds the form read_envelope reads back. The lists and the snapshot are written even when
// empty, while "themes" and the authentication member appear only when set, so an unsigned
// envelope carries no such key at all.
Value envelope_value(const RemoteSyncEnvelope& e) {
  Value out = Value::object({{"envelope_version", e.envelope_version},
                             {"device_id", e.device_id},
                             {"device_name", e.device_name},
                             {"platform", e.platform},
                             {"updated_at", e.updated_at},
                             {"snapshot", protocol::encode(e.snapshot, protocol::Profile::application())},
                             {"encrypted_credentials", credential_list_value(e.encrypted_credentials)}});
  if (e.themes) out["themes"] = theme_payload_value(*e.themes);
  if (e.auth) {
    out[std::string(kAuthKey)] = Value::object({{"kdf", e.auth->kdf},
                                                {"iterations", e.auth->iterations},
                                                {"salt_base64", e.auth->salt_base64},
                                                {"mac", e.auth->mac},
                                                {"mac_base64", e.auth->mac_base64}});
  }
  return out;
}

// nlohmann's objects are ordered maps: every object written here has its keys sorted.
std::string dump(const Value& v, bool pretty = false) {
  // An indent of -1 gives one line and 2 gives the pretty form. The strict handler throws on a
  // string that is not valid UTF-8 instead of replacing bytes, so text that was written always
  // holds the strings as they were.
  return v.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Common path of the public readers: parse strictly, then hand the value to the record's reader.
// Parse errors, missing fields and wrong types all leave as SyncRecordError, so callers have one
// exception type to catch. The parsed value is a temporary, which lets read_envelope take it over
// without a copy.
template <class R, class Read>
R read_text(std::string_view text, Read read) {
  try {
    return read(json::parse_strict(text));
  } catch (const std::exception& e) {
    throw SyncRecordError(e.what());
  }
}

template <class T, class Key>
void sort_by(std::vector<T>& items, Key key) {
  // Items with equal keys keep their relative order, so a list holding the same key twice still
  // depends on its input order for those two.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Mixes one more hash into the seed. The shifted copies of the seed make the order of calls count,
// so fields must be combined in the same order for equal records to hash alike.
void hash_combine(std::size_t& seed, std::size_t v) noexcept {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Removes records whose time lies after the limit and returns how many went. The limit itself is
// allowed: with latest 1000, a record at 1000 stays and one at 1001 is dropped. Tombstones are
// measured by deleted_at, the other lists by updated_at.
std::int64_t drop_records_after(SyncSnapshot& s, std::int64_t latest) {
  std::int64_t dropped = 0;
  auto drop = [&](auto& items) {
    dropped +=
        static_cast<std::int64_t>(std::erase_if(items, [&](const auto& item) { return item.updated_at > latest; }));
  };
  drop(s.folders);
  drop(s.hosts);
  drop(s.quick_commands);
  drop(s.highlight_sets);
  drop(s.port_forwards);
  drop(s.brisle_p2p_nodes);
  dropped += static_cast<std::int64_t>(
      std::erase_if(s.tombstones, [&](const SyncTombstone& t) { return t.deleted_at > latest; }));
  // A mode without a time of its own is judged by the snapshot's export time. Mode and time are
  // cleared together, so no time is left behind without its mode, and the pair counts as one
  // dropped record.
  if (s.sorvane_mode && s.sorvane_mode_updated_at.value_or(s.exported_at) > latest) {
    s.sorvane_mode.reset();
    s.sorvane_mode_updated_at.reset();
    ++dropped;
  }
  return dropped;
}

// The steps depend on each other. Themes are judged first, while their times and the preferences
// time are intact; the times map and the preferences time change afterwards. With latest 100,
// preferences at 150 and one theme without an entry, the theme is dropped by the 150 and the
// preferences are reset, giving 2.
std::int64_t drop_records_after(SyncThemePayload& t, std::int64_t latest) {
  std::int64_t dropped = 0;
  dropped += static_cast<std::int64_t>(std::erase_if(t.custom_themes, [&](const TerminalTheme& theme) {
    const auto at = t.custom_theme_updated_at.find(theme.id);
    // A theme without an entry in the map takes the preferences time. Erasing late entries before
    // this test would make a late theme fall back to that time and perhaps stay.
    return (at != t.custom_theme_updated_at.end() ? at->second : t.preferences_updated_at) > latest;
  }));
  // Not added to the count: these entries are the times of themes, and the themes themselves were
  // counted above.
  std::erase_if(t.custom_theme_updated_at, [&](const auto& entry) { return entry.second > latest; });
  dropped += static_cast<std::int64_t>(
      std::erase_if(t.tombstones, [&](const SyncThemeTombstone& x) { return x.deleted_at > latest; }));
  if (t.preferences_updated_at > latest) {
    // Time 0 never wins: the theme and font choices stay as they are here.
    t.preferences_updated_at = 0;
    ++dropped;
  }
  return dropped;
}

// Sums the drops from the snapshot, the themes if present, and the credentials. The envelope's own
// updated_at is neither tested nor changed, and signed_digest is left alone, so it still describes
// the text as received.
std::int64_t drop_records_after(RemoteSyncEnvelope& e, std::int64_t latest) {
  std::int64_t dropped = drop_records_after(e.snapshot, latest);
  if (e.themes) dropped += drop_records_after(*e.themes, latest);
  dropped += static_cast<std::int64_t>(std::erase_if(
      e.encrypted_credentials, [&](const SyncEncryptedCredentialRecord& c) { return c.updated_at > latest; }));
  return dropped;
}

// Checks each host's name and address with the rules for external launches, removes those that
// fail and returns them with a reason. Hosts that pass may have their hostname rewritten, so this
// edits the kept records too. Exceptions other than ExternalLaunchError are passed on to the
// caller.
std::vector<SyncRefusedHost> drop_unsafe_hosts(SyncSnapshot& snapshot) {
  std::vector<SyncRefusedHost> refused;
  std::erase_if(snapshot.hosts, [&](HostItem& h) {
    try {
      ExternalLaunchParser::ensure_no_control_characters(h.name, "displayName");
      std::string checked = ExternalLaunchParser::validate_hostname(h.hostname);
      // An IPv6 literal keeps its brackets as written: only a number a resolver reads as an IPv4
      // address changes, to the dotted quad that shows what it is.
      if (h.protocol != protocol::HostProtocol::Brisle && checked.find(':') == std::string::npos)
        h.hostname = std::move(checked);
      return false;
    } catch (const ExternalLaunchError& e) {
      // The detail is preferred as the reason; the general message stands in when there is none.
      // The name is recorded as it came, which may include the control characters it was refused
      // for.
      refused.push_back({h.name, e.detail().empty() ? std::string(e.what()) : e.detail()});
      return true;
    }
  });
  return refused;
}

// Adds one report to a running total. Counters are summed without a limit, while the three lists
// stop at their caps, so a counter may be larger than its list is long. A new counter in the
// report must be added here, or it is lost when reports are combined.
void accumulate(SyncMergeReport& into, const SyncMergeReport& add) {
  into.folders_applied += add.folders_applied;
  into.hosts_applied += add.hosts_applied;
  into.quick_commands_applied += add.quick_commands_applied;
  into.highlight_sets_applied += add.highlight_sets_applied;
  into.port_forwards_applied += add.port_forwards_applied;
  into.brisle_p2p_nodes_applied += add.brisle_p2p_nodes_applied;
  into.tombstones_applied += add.tombstones_applied;
  into.conflicts_resolved += add.conflicts_resolved;
  into.skipped_older += add.skipped_older;
  into.secrets_withheld += add.secrets_withheld;
  into.auto_enter_withheld += add.auto_enter_withheld;
  into.auto_start_withheld += add.auto_start_withheld;
  into.activations_withheld += add.activations_withheld;
  into.future_refused += add.future_refused;
  into.protections_kept += add.protections_kept;
  into.quick_commands_refused += add.quick_commands_refused;
  into.routes_changed += add.routes_changed;
  into.legacy_crypto_hosts += add.legacy_crypto_hosts;
  into.multi_line_commands += add.multi_line_commands;
  for (const auto& item : add.held) {
    // Earlier items win. If the list is one short of the cap and three more arrive, the first of
    // the three is taken and the other two are left out.
    if (into.held.size() >= SyncMergeReport::kMaxHeldItems) break;
    into.held.push_back(item);
  }
  for (const auto& item : add.noted) {
    if (into.noted.size() >= SyncMergeReport::kMaxHeldItems) break;
    into.noted.push_back(item);
  }
  for (const auto& id : add.rerouted) {
    if (into.rerouted.size() >= SyncMergeReport::kMaxRerouted) break;
    into.rerouted.push_back(id);
  }
}

// Counts changes made to stored records, tombstones included. Conflicts, skipped, withheld and
// refused items are left out, so a merge that only skipped older records gives 0.
std::uint64_t total_applied(const SyncMergeReport& r) noexcept {
  return r.folders_applied + r.hosts_applied + r.quick_commands_applied + r.highlight_sets_applied +
         r.port_forwards_applied + r.brisle_p2p_nodes_applied + r.tombstones_applied;
}

std::size_t hash_value(const SyncTombstone& t) noexcept {
  std::size_t seed = 0;
  // The entity type is hashed by its wire name, so renumbering the enum does not alter the result.
  hash_combine(seed, std::hash<std::string_view>{}(protocol::wire_name(t.entity_type)));
  hash_combine(seed, std::hash<std::string>{}(t.entity_id));
  hash_combine(seed, std::hash<std::int64_t>{}(t.deleted_at));
  return seed;
}

std::size_t hash_value(const SyncThemeTombstone& t) noexcept {
  std::size_t seed = 0;
  hash_combine(seed, std::hash<std::string>{}(t.theme_id));
  hash_combine(seed, std::hash<std::int64_t>{}(t.deleted_at));
  return seed;
}

std::string write_envelope_json(const RemoteSyncEnvelope& envelope, bool pretty) {
  return dump(envelope_value(envelope), pretty);
}
RemoteSyncEnvelope read_envelope_json(std::string_view text) {
  return read_text<RemoteSyncEnvelope>(text, read_envelope);
}
std::string write_theme_payload_json(const SyncThemePayload& payload) { return dump(theme_payload_value(payload)); }
SyncThemePayload read_theme_payload_json(std::string_view text) {
  return read_text<SyncThemePayload>(text, read_theme_payload);
}
std::string write_credential_record_json(const SyncEncryptedCredentialRecord& record) {
  return dump(credential_record_value(record));
}
SyncEncryptedCredentialRecord read_credential_record_json(std::string_view text) {
  return read_text<SyncEncryptedCredentialRecord>(text, read_credential_record);
}
std::string write_merge_report_json(const SyncMergeReport& report) {
  return dump(protocol::encode(report, protocol::Profile::application()));
}
SyncMergeReport read_merge_report_json(std::string_view text) {
  return read_text<SyncMergeReport>(text, read_merge_report);
}

// Digest for an envelope built in memory. The authentication member is removed before hashing, so
// the result is the same before and after e.auth is filled in, and a signer can compute it first
// and attach the result. It uses the same label as read_envelope, so both sides hash the same
// form.
std::string envelope_signed_digest(const RemoteSyncEnvelope& envelope) {
  Value v = envelope_value(envelope);
  v.erase(std::string(kAuthKey));
  return sha256_of_json(kSignatureLabel, v);
}

std::string signed_digest_of(const RemoteSyncEnvelope& envelope) {
  // An envelope read with an authentication member keeps the digest of its original text, which
  // also covers members this build does not know. Rebuilding from the struct would lose those. The
  // kept digest does not follow later edits to the struct.
  return envelope.signed_digest.empty() ? envelope_signed_digest(envelope) : envelope.signed_digest;
}

// Produces one text for equal content whatever order the lists are in. It works on copies: the
// export time is set to 0, so exporting the same data twice gives the same text, and each list is
// sorted by its identifier. A change to the key names or sort order here changes the content
// hashes.
std::string content_hash_input(const SyncSnapshot& snapshot, const std::optional<SyncThemePayload>& themes,
                               const std::vector<SyncEncryptedCredentialRecord>& credentials) {
  SyncSnapshot s = snapshot;
  s.exported_at = 0;
  auto by_id = [](const auto& item) -> const std::string& { return item.id; };
  sort_by(s.folders, by_id);
  sort_by(s.hosts, by_id);
  sort_by(s.quick_commands, by_id);
  sort_by(s.highlight_sets, by_id);
  sort_by(s.port_forwards, by_id);
  sort_by(s.brisle_p2p_nodes, by_id);
  std::stable_sort(s.tombstones.begin(), s.tombstones.end(), [](const SyncTombstone& a, const SyncTombstone& b) {
    const auto ta = protocol::wire_name(a.entity_type), tb = protocol::wire_name(b.entity_type);
    // Tombstones sort by type name and then by id, because the same id may occur under two types.
    // Sorting by id alone would leave such a pair in input order.
    return ta != tb ? ta < tb : a.entity_id < b.entity_id;
  });
  Value input = Value::object({{"snapshot", protocol::encode(s, protocol::Profile::application())}});
  if (themes) {
    SyncThemePayload t = *themes;
    sort_by(t.custom_themes, by_id);
    sort_by(t.tombstones, [](const SyncThemeTombstone& x) -> const std::string& { return x.theme_id; });
    input["themes"] = theme_payload_value(t);
  }
  std::vector<SyncEncryptedCredentialRecord> sorted = credentials;
  sort_by(sorted, [](const SyncEncryptedCredentialRecord& c) -> const std::string& { return c.ref_id; });
  input["encryptedCredentials"] = credential_list_value(sorted);
  try {
    return dump(input);
  } catch (const nlohmann::json::exception&) {
    // A string that is not valid UTF-8 makes the strict dump throw; the caller then gets an empty
    // text instead of an exception.
    return {};
  }
}

// Returns 32 raw bytes and not hex. No label is mixed in, unlike sha256_of_json, so this is the
// plain SHA-256 of the input.
std::string sha256_bytes(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string compute_content_hash(const SyncSnapshot& snapshot, const std::optional<SyncThemePayload>& themes,
                                 const std::vector<SyncEncryptedCredentialRecord>& credentials) {
  return sha256_bytes(content_hash_input(snapshot, themes, credentials));
}

}  // namespace quarrin::app
