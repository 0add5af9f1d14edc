#pragma once
// What one manifest means for the running program: nothing newer, an update, a skipped update, a
// release without a package for this machine yet, or one that needs a newer system. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/app/update/manifest.hpp"
#include "quarrin/app/update/url.hpp"
#include "quarrin/app/update/version.hpp"

namespace quarrin::app::update {

struct UpdateAvailableInfo {
  UpdateManifest manifest{};
  std::string platform_key{};  // spelled as in the manifest
  UpdateAsset asset{};
  SemanticVersion current_version{};
  SemanticVersion latest_version{};
  bool was_previously_skipped = false;

  std::optional<std::string> sha256_short_prefix() const { return asset.sha256_short_prefix(); }
  // The manifest's notes in that language, else the asset's, else empty.
  std::string localized_release_notes(bool is_chinese) const;
  friend bool operator==(const UpdateAvailableInfo&, const UpdateAvailableInfo&) = default;
};

struct Evaluation {
  enum class Kind : std::uint8_t { UpToDate, UpdateAvailable, ComingSoon, Skipped, IncompatibleSystem };
  Kind kind = Kind::UpToDate;
  UpdateManifest manifest{};
  std::optional<std::string> platform_key{};
  std::optional<UpdateAsset> asset{};
  SemanticVersion current_version{}, latest_version{};
  std::optional<UpdateAvailableInfo> info{};    // UpdateAvailable, Skipped
  std::string required_min_os{}, current_os{};  // IncompatibleSystem, as written
  friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

struct EvaluationInput {
  std::string current_version{};
  std::optional<std::int64_t> current_build{};
  std::string current_os_version{};
  std::vector<std::string> preferred_platform_keys{};
  std::optional<std::string> skipped_version{};
  Url feed_url{};
  bool read_only_platform = false;
  bool allow_loopback_http = false;
};

// Throws UpdateFailure: the manifest's checks, then the running version, then (for a newer,
// offerable release only) its download URL and digest.
Evaluation evaluate(const UpdateManifest& manifest, const EvaluationInput& input);

}  // namespace quarrin::app::update
