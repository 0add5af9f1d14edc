/*
 * Turns update manifest JSON into an UpdateManifest and back, and answers questions about its
 * per-platform assets. Decoding parses the text, reads top-level fields through typed helpers,
 * then builds one asset per platform entry; a structural or type error goes through reject and
 * ends as an UpdateFailure, so no partial manifest is returned. Asset text is normalised on
 * construction, and later lookups of format, digest prefix or platform work on the stored fields.
 * Encoding writes only the primary key names, so aliases accepted on input do not reappear.
 */
#include "quarrin/app/update/manifest.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/app/update/url.hpp"
#include "quarrin/app/update/version.hpp"

namespace quarrin::app::update {

namespace {

using json = nlohmann::json;

// Never returns, which is why callers can dereference an optional or pointer right after a failed
// check has called it.
[[noreturn]] void reject(const std::string& why) { throw UpdateFailure(UpdateError::malformed_manifest(why)); }

// A key that is missing or null reads as absent.
const json* present(const json& object, const char* key) {
  // The returned pointer refers into the object itself, so it is usable only while that object
  // lives and is not modified.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> opt_string(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::nullopt;
  // Absent and wrongly typed are different outcomes: the first gives an empty optional, the second
  // rejects the whole manifest.
  if (!v->is_string()) reject(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}

std::string req_string(const json& object, const char* key) {
  auto v = opt_string(object, key);
  if (!v) reject(std::string("\"") + key + "\" is missing");
  return *v;
}

std::optional<std::int64_t> as_int64(const json& v) {
  // The library counts unsigned values as integers too, and parses non-negative literals as
  // unsigned, so this branch is in practice for negatives such as -3, while 42 takes the next one.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Values above INT64_MAX would not survive the cast and yield nothing, as do floating-point
    // numbers such as 3.0.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> opt_int(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::nullopt;
  const auto n = as_int64(*v);
  if (!n) reject(std::string("\"") + key + "\" is not an integer");
  return n;
}

// "build": an integer, or a text holding a decimal integer with an optional sign; else absent.
std::optional<std::int64_t> lenient_build(const json& object) {
  const json* v = present(object, "build");
  if (!v) return std::nullopt;
  // Unlike opt_int, a number that does not fit or a value of another type leaves the build absent
  // instead of rejecting the manifest.
  if (auto n = as_int64(*v)) return n;
  if (!v->is_string()) return std::nullopt;
  const std::string text = trim(v->get<std::string>());
  std::string_view s = text;
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand: " +15 " is
  // trimmed to "+15" and then read as 15.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this test "+-5" would be read as -5 once its plus is gone.
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed, so "12b" gives nothing even though 12 was parsed; a number
  // too large for 64 bits fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<LocalizedReleaseNotes> opt_notes(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::nullopt;
  // A plain string serves both languages, so the language choice in text() has no effect on it.
  if (v->is_string()) return LocalizedReleaseNotes{v->get<std::string>(), v->get<std::string>()};
  if (!v->is_object()) reject(std::string("\"") + key + "\" is neither a text nor an object");
  return LocalizedReleaseNotes{opt_string(*v, "zh"), opt_string(*v, "en")};
}

std::optional<std::string> with_alias(const json& object, const char* key, const char* alias) {
  // The primary key wins whenever it is present, even if it holds an empty string; the alias is
  // consulted only when the primary is missing or null. A primary of the wrong type rejects,
  // whatever the alias holds.
  if (present(object, key)) return opt_string(object, key);
  return opt_string(object, alias);
}

std::optional<std::string> trimmed(std::optional<std::string> s) {
  if (s) *s = trim(*s);
  return s;
}
std::optional<std::string> trimmed_lower(std::optional<std::string> s) {
  if (s) *s = lowercase(trim(*s));
  return s;
}

UpdateAsset decode_asset(const json& v, const std::string& key) {
  if (!v.is_object()) reject("platform \"" + key + "\" is not an object");
  auto url = with_alias(v, "url", "download_url");
  auto status = opt_string(v, "status");
  // An explicit status is kept as given. Without one, an entry with a non-empty url counts as
  // available, and an entry with no url or an empty one as coming soon.
  if (!status) status = (url && !url->empty()) ? "available" : "coming_soon";
  std::optional<std::int64_t> size = present(v, "size") ? opt_int(v, "size") : opt_int(v, "size_bytes");
  auto min_os = with_alias(v, "min_os", "min_os_version");
  auto store = with_alias(v, "store_url", "external_url");
  auto sha = opt_string(v, "sha256");
  auto format = opt_string(v, "format");
  auto filename = opt_string(v, "filename");
  auto notes = opt_notes(v, "notes");
  UpdateAsset asset = UpdateAsset::make(*status, url, sha, size, format, filename, min_os, store, notes);
  // make() has no signature parameter, so the signature is set and normalised here; code that
  // builds an asset through make() alone leaves this field for itself to fill.
  asset.ed25519_sig = trimmed_lower(opt_string(v, "ed25519_sig"));
  return asset;
}

json notes_json(const LocalizedReleaseNotes& n) {
  json o = json::object();
  if (n.zh) o["zh"] = *n.zh;
  if (n.en) o["en"] = *n.en;
  return o;
}

std::string extension_of(std::string_view name) {
  // Only the last dot counts: "app.tar.gz" gives "gz". A name without a dot, or ending in one,
  // gives an empty string, which inferred_format treats as no answer.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace

std::string LocalizedReleaseNotes::text(bool is_chinese) const {
  const auto& preferred = is_chinese ? zh : en;
  const auto& other = is_chinese ? en : zh;
  if (preferred) {
    // A translation that is blank after trimming counts as missing, so the other language is used.
    // The result is empty when neither has text.
    std::string t = trim(*preferred);
    if (!t.empty()) return t;
  }
  if (other) return trim(*other);
  return {};
}

// Ignores case and surrounding whitespace, and maps unrecognised text to Unknown instead of
// failing, so a manifest with a new status still decodes.
AssetStatus asset_status_from_text(std::string_view text) {
  const std::string s = lowercase(trim(text));
  if (s == "available") return AssetStatus::Available;
  if (s == "coming_soon" || s == "comingsoon") return AssetStatus::ComingSoon;
  if (s == "app_store" || s == "appstore") return AssetStatus::AppStore;
  if (s == "testflight" || s == "test_flight") return AssetStatus::TestFlight;
  if (s == "external") return AssetStatus::External;
  return AssetStatus::Unknown;
}

// Gives one canonical spelling per status, so "comingsoon" becomes "coming_soon" after a round
// trip through the enum. Unknown does not retain the text it came from.
std::string_view raw_value(AssetStatus status) {
  switch (status) {
    case AssetStatus::Available: return "available";
    case AssetStatus::ComingSoon: return "coming_soon";
    case AssetStatus::AppStore: return "app_store";
    case AssetStatus::TestFlight: return "testflight";
    case AssetStatus::External: return "external";
    case AssetStatus::Unknown: break;
  }
  return "unknown";
}

UpdateAsset UpdateAsset::make(std::string status, std::optional<std::string> url, std::optional<std::string> sha256,
                              std::optional<std::int64_t> size, std::optional<std::string> format,
                              std::optional<std::string> filename, std::optional<std::string> min_os,
                              std::optional<std::string> store_url, std::optional<LocalizedReleaseNotes> notes) {
  UpdateAsset a;
  // Status stays as text here, so encode_manifest can write back even a value the enum does not
  // know.
  a.status = lowercase(trim(status));
  a.url = trimmed(std::move(url));
  a.sha256 = trimmed_lower(std::move(sha256));
  a.size = size;
  a.format = trimmed_lower(std::move(format));
  a.filename = trimmed(std::move(filename));
  a.min_os = trimmed(std::move(min_os));
  a.store_url = trimmed(std::move(store_url));
  a.notes = std::move(notes);
  return a;
}

// Sources are tried in order: the declared format, the extension in the url's last path component,
// then the filename's. A blank result, or a url that does not parse, moves on to the next source.
std::optional<std::string> UpdateAsset::inferred_format() const {
  if (format) {
    std::string f = lowercase(trim(*format));
    if (!f.empty()) return f;
  }
  if (url) {
    if (auto parsed = parse_url(*url)) {
      std::string ext = lowercase(trim(extension_of(parsed->last_path_component())));
      if (!ext.empty()) return ext;
    }
  }
  if (filename) {
    std::string ext = lowercase(extension_of(*filename));
    if (!ext.empty()) return ext;
  }
  return std::nullopt;
}

// Yields the first 12 characters of the digest, and nothing when normalized_valid_sha256 returns
// no digest.
std::optional<std::string> UpdateAsset::sha256_short_prefix() const {
  auto digest = normalized_valid_sha256(sha256);
  if (!digest) return std::nullopt;
  return digest->substr(0, 12);
}

std::optional<std::pair<std::string, UpdateAsset>> UpdateManifest::resolve_asset(
    const std::vector<std::string>& preferred) const {
  // Exact matches are tried for the entire preference list before any case-insensitive one. With
  // preferences "MacOS", "linux" and platforms "macos", "linux", the result is "linux", although
  // "MacOS" comes first and would match when folded.
  for (const auto& key : preferred)
    if (auto it = platforms.find(key); it != platforms.end()) return *it;
  // Holds pointers into platforms, valid for this call only; the caller receives a copy of the
  // entry, with the key spelled as in the manifest.
  std::map<std::string, const std::pair<const std::string, UpdateAsset>*> folded;
  for (const auto& entry : platforms) folded.emplace(lowercase(entry.first), &entry);  // keeps the first in order
  for (const auto& key : preferred)
    if (auto it = folded.find(lowercase(key)); it != folded.end()) return *it->second;
  return std::nullopt;
}

UpdateManifest decode_manifest(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Translates the library's parse error, so callers see the same failure type as for a bad
    // field.
    reject(e.what());
  }
  if (!doc.is_object()) reject("the document is not a JSON object");
  UpdateManifest m;
  const auto schema = opt_int(doc, "schema_version");
  if (!schema) reject("\"schema_version\" is missing");
  m.schema_version = *schema;
  m.product = req_string(doc, "product");
  // When display_name or channel is absent, the value the new UpdateManifest started with stays in
  // place.
  if (auto v = opt_string(doc, "display_name")) m.display_name = *v;
  if (auto v = opt_string(doc, "channel")) m.channel = *v;
  m.version = req_string(doc, "version");
  m.build = lenient_build(doc);
  m.published_at = opt_string(doc, "published_at");
  m.release_notes = opt_notes(doc, "release_notes");
  m.homepage_url = opt_string(doc, "homepage_url");
  m.download_page_url = opt_string(doc, "download_page_url");
  if (const json* v = present(doc, "mandatory")) {
    if (!v->is_boolean()) reject("\"mandatory\" is not a boolean");
    m.mandatory = v->get<bool>();
  }
  if (const json* v = present(doc, "platforms")) {
    if (!v->is_object()) reject("\"platforms\" is not an object");
    // One malformed platform entry rejects the entire manifest, including entries for other
    // platforms.
    for (const auto& [key, asset] : v->items()) m.platforms.insert_or_assign(key, decode_asset(asset, key));
  }
  return m;
}

std::string encode_manifest(const UpdateManifest& m) {
  json doc = json::object();
  doc["schema_version"] = m.schema_version;
  doc["product"] = m.product;
  doc["display_name"] = m.display_name;
  doc["channel"] = m.channel;
  doc["version"] = m.version;
  doc["mandatory"] = m.mandatory;
  // Absent optionals are left out instead of written as null; the decoder reads both the same way.
  if (m.build) doc["build"] = *m.build;
  if (m.published_at) doc["published_at"] = *m.published_at;
  if (m.release_notes) doc["release_notes"] = notes_json(*m.release_notes);
  if (m.homepage_url) doc["homepage_url"] = *m.homepage_url;
  if (m.download_page_url) doc["download_page_url"] = *m.download_page_url;
  json platforms = json::object();
  for (const auto& [key, a] : m.platforms) {
    json o = json::object();
    o["status"] = a.status;
    if (a.url) o["url"] = *a.url;
    if (a.sha256) o["sha256"] = *a.sha256;
    if (a.size) o["size"] = *a.size;
    if (a.format) o["format"] = *a.format;
    if (a.filename) o["filename"] = *a.filename;
    if (a.min_os) o["min_os"] = *a.min_os;
    if (a.store_url) o["store_url"] = *a.store_url;
    if (a.notes) o["notes"] = notes_json(*a.notes);
    if (a.ed25519_sig) o["ed25519_sig"] = *a.ed25519_sig;
    platforms[key] = std::move(o);
  }
  // Written even when there are no platforms, as an empty object.
  doc["platforms"] = std::move(platforms);
  return doc.dump();
}

}  // namespace quarrin::app::update
