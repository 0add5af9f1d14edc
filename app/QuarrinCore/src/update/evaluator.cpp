/*
 * Decides what a manifest means for the running program: up to date, coming soon, incompatible,
 * skipped or available. The checks run in a fixed order with early returns: version, asset,
 * status, system version, then the download fields, so a later check can rely on the earlier ones.
 * Malformed input leaves as an UpdateFailure instead of a result kind, and out.info is filled just
 * for the skipped and available results.
 */
#include "quarrin/app/update/evaluator.hpp"

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/security.hpp"

namespace quarrin::app::update {

// The manifest's own notes win; if their text is empty in the chosen language, the asset's notes
// are used, and these are returned even when empty.
std::string UpdateAvailableInfo::localized_release_notes(bool is_chinese) const {
  if (manifest.release_notes) {
    std::string t = manifest.release_notes->text(is_chinese);
    if (!t.empty()) return t;
  }
  if (asset.notes) return asset.notes->text(is_chinese);
  return {};
}

Evaluation evaluate(const UpdateManifest& manifest, const EvaluationInput& in) {
  validate_manifest(manifest);
  const auto current = SemanticVersion::parse(in.current_version);
  if (!current) throw UpdateFailure(UpdateError::invalid_version(in.current_version));
  // Dereferenced without a test, so validate_manifest must stay ahead of this line.
  const SemanticVersion latest = *SemanticVersion::parse(manifest.version);

  Evaluation out;
  out.manifest = manifest;
  out.current_version = *current;
  out.latest_version = latest;

  // Builds break a tie only when both sides have one: 1.4.0 build 7 is older than 1.4.0 build 9,
  // but 1.4.0 without a build counts as up to date.
  const bool newer = *current < latest ||
                     (*current == latest && in.current_build && manifest.build && *in.current_build < *manifest.build);
  if (!newer) {
    out.kind = Evaluation::Kind::UpToDate;
    return out;
  }
  const auto resolved = manifest.resolve_asset(in.preferred_platform_keys);
  if (!resolved) {
    out.kind = Evaluation::Kind::ComingSoon;
    if (!in.preferred_platform_keys.empty()) out.platform_key = in.preferred_platform_keys.front();
    return out;
  }
  const auto& [key, asset] = *resolved;
  out.platform_key = key;
  out.asset = asset;
  const AssetStatus status = asset.status_kind();
  if (status == AssetStatus::ComingSoon || status == AssetStatus::Unknown) {
    out.kind = Evaluation::Kind::ComingSoon;
    return out;
  }
  if (asset.min_os && !asset.min_os->empty()) {
    const auto required = SemanticVersion::parse_os_version(*asset.min_os);
    const auto running = SemanticVersion::parse_os_version(in.current_os_version);
    // A minimum or running version that does not parse blocks nothing.
    if (required && running && *running < *required) {
      out.kind = Evaluation::Kind::IncompatibleSystem;
      out.required_min_os = *asset.min_os;
      out.current_os = in.current_os_version;
      return out;
    }
  }
  // With nothing to download here, a missing hash is accepted, but one that is present must still
  // be well formed.
  if (in.read_only_platform || status != AssetStatus::Available) {
    if (asset.sha256 && !asset.sha256->empty() && !normalized_valid_sha256(asset.sha256))
      throw UpdateFailure(UpdateError::missing_sha256());
  } else {
    if (!asset.url || asset.url->empty()) throw UpdateFailure(UpdateError::missing_download_url());
    const auto url = parse_url(*asset.url);
    if (!url) throw UpdateFailure(UpdateError::missing_download_url());
    validate_download_url(*url, in.feed_url, in.allow_loopback_http);
    if (!normalized_valid_sha256(asset.sha256)) throw UpdateFailure(UpdateError::missing_sha256());
  }
  UpdateAvailableInfo info{manifest, key, asset, *current, latest, false};
  const auto skipped = in.skipped_version ? SemanticVersion::parse(*in.skipped_version) : std::nullopt;
  // A mandatory update ignores the user's skip.
  if (!manifest.mandatory && skipped && *skipped == latest) {
    info.was_previously_skipped = true;
    out.kind = Evaluation::Kind::Skipped;
  } else {
    out.kind = Evaluation::Kind::UpdateAvailable;
  }
  out.info = std::move(info);
  return out;
}

}  // namespace quarrin::app::update
