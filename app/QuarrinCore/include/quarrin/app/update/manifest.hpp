#pragma once
// The update manifest: the feed's JSON document naming the newest version and, per platform key,
// its package or why there is none. Plain C++ (the JSON library stays in the source file), fuzzed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::app::update {

struct LocalizedReleaseNotes {
  std::optional<std::string> zh{}, en{};

  // The chosen language's text, trimmed, when it has any; else the other language's, trimmed.
  std::string text(bool is_chinese) const;
  friend bool operator==(const LocalizedReleaseNotes&, const LocalizedReleaseNotes&) = default;
};

enum class AssetStatus : std::uint8_t { Available, ComingSoon, AppStore, TestFlight, External, Unknown };

// Lenient: trimmed and lower-cased, with the spellings publishers use; anything else is Unknown.
AssetStatus asset_status_from_text(std::string_view text);
std::string_view raw_value(AssetStatus status);

struct UpdateAsset {
  std::string status{};  // trimmed, lower case
  std::optional<std::string> url{}, sha256{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> format{}, filename{}, min_os{}, store_url{};
  std::optional<LocalizedReleaseNotes> notes{};
  // The release key's Ed25519 signature of the package digest (128 hex digits, lower case).
  std::optional<std::string> ed25519_sig{};

  // Normalises the texts as decoding does; no default status.
  static UpdateAsset make(std::string status, std::optional<std::string> url, std::optional<std::string> sha256,
                          std::optional<std::int64_t> size, std::optional<std::string> format,
                          std::optional<std::string> filename, std::optional<std::string> min_os,
                          std::optional<std::string> store_url, std::optional<LocalizedReleaseNotes> notes);

  AssetStatus status_kind() const { return asset_status_from_text(status); }
  // The package format: the stated one, else the URL's extension, else the file name's.
  std::optional<std::string> inferred_format() const;
  // The first 12 digits of a valid digest.
  std::optional<std::string> sha256_short_prefix() const;
  friend bool operator==(const UpdateAsset&, const UpdateAsset&) = default;
};

struct UpdateManifest {
  std::int64_t schema_version = 0;
  std::string product{};
  std::string display_name = "Quarrin";
  std::string channel = "stable";
  std::string version{};
  std::optional<std::int64_t> build{};
  std::optional<std::string> published_at{};
  std::optional<LocalizedReleaseNotes> release_notes{};
  std::optional<std::string> homepage_url{}, download_page_url{};
  bool mandatory = false;
  // Sorted by key, so that a manifest always resolves the same way.
  std::map<std::string, UpdateAsset> platforms{};

  // The asset for the preferred keys: an exact key first (any of them), then a key that differs
  // only in letter case; among manifest keys that differ only in case the first in sorted order.
  std::optional<std::pair<std::string, UpdateAsset>> resolve_asset(const std::vector<std::string>& preferred) const;
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Decodes a feed document; throws UpdateFailure (malformedManifest with what was wrong) for
// anything that is not one. Schema, product and version are the validator's to judge.
UpdateManifest decode_manifest(std::string_view json);
// The document form (aliases never written, notes always as an object).
std::string encode_manifest(const UpdateManifest& manifest);

}  // namespace quarrin::app::update
