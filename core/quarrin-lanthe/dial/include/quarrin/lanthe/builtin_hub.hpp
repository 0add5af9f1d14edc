#pragma once
// The built-in hub: a fixed preset from the build's settings, which a signed hub manifest cached
// in the data directory ("bootstrap.v1.json") may replace once it verifies against the one
// trusted root key. The highest manifest sequence seen is kept in "bootstrap.v1.seq" (0600) so
// an older manifest can never roll the choice back. Nothing is cached in memory: every
// resolution reads both files again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/peer/crypto/manifest.hpp"

namespace quarrin::lanthe {

struct BuiltinHubPreset {
  std::string id = "ostrel-builtin";
  std::string display_name;
  std::string region;
  std::string signal_addr;
  std::string relay_addr;
  std::string server_pubkey_hex;
  std::optional<std::string> wss_url;
  std::optional<std::string> blind_slot_realm;
  std::uint32_t priority = 100;
  bool operator==(const BuiltinHubPreset&) const = default;
};

// Deployment settings: the hub host, its pinned key and the manifest root key (tests sign their
// own manifests with a root of their own). This build pins no hub key and trusts no manifest
// root until a deployment sets them: an empty root key verifies nothing.
struct BuiltinHubSettings {
  std::string host = "hub.brisle.internal";
  std::string server_pubkey_hex;
  std::string manifest_root_key_hex;
};

struct ResolvedBuiltinHub {
  BuiltinHubPreset preset;
  LantheServerNode server_node;
  bool manifest_verified = false;
};

inline constexpr std::string_view kManifestFile = "bootstrap.v1.json";
inline constexpr std::string_view kManifestSeqFile = "bootstrap.v1.seq";

// This build's settings (QUARRIN_BUILTIN_HUB_HOST, _KEY and _MANIFEST_ROOT); a blank host keeps the default.
BuiltinHubSettings builtin_hub_settings_of_build();
// True for a server key of 64 hex digits: only with one can a dial go through the built-in hub.
bool has_valid_server_key(std::string_view server_pubkey_hex);

BuiltinHubPreset default_builtin_hub_preset_with(const BuiltinHubSettings& settings);
// 0 when the file is missing, unreadable, longer than 64 bytes or not a decimal u64 ("+" allowed).
std::uint64_t read_persisted_manifest_seq(const std::filesystem::path& dir);
// Never lowers the stored number.
std::error_code persist_highest_seen_manifest_seq(const std::filesystem::path& dir, std::uint64_t seq);
// The highest-priority node (the last of equals), or nothing for an empty list.
std::optional<BuiltinHubPreset> select_builtin_preset_from_manifest(const peer::crypto::HubBootstrapManifest& manifest);
// The preset of a manifest file that verifies with `root_key_hex` at `now_unix`, its seq not below
// the stored one; a higher seq is stored. Nothing for any fault.
std::optional<BuiltinHubPreset> try_load_verified_manifest_preset(const std::filesystem::path& file,
                                                                  std::string_view root_key_hex, std::int64_t now_unix);
ResolvedBuiltinHub resolve_builtin_hub(const BuiltinHubSettings& settings,
                                       const std::optional<std::filesystem::path>& data_dir);

}  // namespace quarrin::lanthe
