#pragma once
// The updater's fixed values and the semantic versions it parses, prints and orders. Plain C++,
// no Asio or Qt: the manifest parser builds on it and is fuzzed.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app::update {

// Every fixed value of the updater. The download host, the feed URL and the hosts of release
// pages are build settings (CMake cache variables), so a fork can point at its own servers.
struct UpdateConstants {
  static std::string_view default_feed_url();            // https://<download host>/quarrin/latest.json
  static std::string_view fallback_download_page_url();  // https://<download host>/quarrin/
  static std::string_view official_download_host();
  static constexpr std::string_view kFeedUrlEnvKey = "QUARRIN_UPDATE_URL";
  static constexpr std::string_view kExpectedProduct = "quarrin";
  static constexpr std::string_view kExpectedBundleId = "dev.quarrin.Quarrin";
  static constexpr std::int64_t kSupportedSchemaVersion = 1;
  static constexpr std::int64_t kMaxManifestBytes = 524288;
  static constexpr std::int64_t kMaxDownloadBytes = 1500000000;
  static constexpr double kManifestTimeoutSec = 15;
  static constexpr double kDownloadRequestTimeoutSec = 45;
  static constexpr double kDownloadTimeoutSec = 300;
  static constexpr double kDeferredStartupCheckDelaySec = 12;
  static constexpr int kMaxRedirectHops = 5;
  static constexpr double kProgressEmitMinIntervalSec = 0.1;
  static constexpr std::array<std::int64_t, 5> kSupportedIntervalHours{6, 12, 24, 72, 168};
  static constexpr std::int64_t kDefaultCheckIntervalHours = 24;

  // The preference keys: the bundle identifier, ".updater." and the entry's name. The two cache
  // keys are stems: entries live under the stem, "." and a suffix of the feed URL.
  struct DefaultsKey {
    static constexpr std::string_view kAutoCheckUpdates = "dev.quarrin.Quarrin.updater.autoCheckUpdates";
    static constexpr std::string_view kCheckIntervalHours = "dev.quarrin.Quarrin.updater.checkIntervalHours";
    static constexpr std::string_view kSkippedVersion = "dev.quarrin.Quarrin.updater.skippedVersion";
    static constexpr std::string_view kLastCheckAt = "dev.quarrin.Quarrin.updater.lastCheckAt";
    static constexpr std::string_view kCachedETag = "dev.quarrin.Quarrin.updater.cachedETag";
    static constexpr std::string_view kCachedManifestData = "dev.quarrin.Quarrin.updater.cachedManifestData";
    static constexpr std::string_view kCachedFeedUrl = "dev.quarrin.Quarrin.updater.cachedFeedURL";
  };
};

// Removes Unicode white space and line breaks from both ends (UTF-8).
std::string trim(std::string_view text);
// ASCII lower case; the texts compared this way (schemes, hosts, statuses, digests) are ASCII
// once they are valid, and a non-ASCII one never equals an expected ASCII value either way.
std::string lowercase(std::string_view text);

class SemanticVersion {
 public:
  SemanticVersion() = default;
  // Negative numbers are stored as 0.
  SemanticVersion(std::int64_t major, std::int64_t minor, std::int64_t patch, std::vector<std::string> prerelease = {},
                  std::optional<std::string> build_metadata = {});

  static std::optional<SemanticVersion> parse(std::string_view text);
  // A running system's version: one to three dot-separated numbers, leading zeros allowed.
  static std::optional<SemanticVersion> parse_os_version(std::string_view text);

  std::int64_t major() const noexcept { return major_; }
  std::int64_t minor() const noexcept { return minor_; }
  std::int64_t patch() const noexcept { return patch_; }
  const std::vector<std::string>& prerelease() const noexcept { return prerelease_; }
  const std::optional<std::string>& build_metadata() const noexcept { return build_; }
  bool is_prerelease() const noexcept { return !prerelease_.empty(); }

  std::string description() const;

  // Build metadata never takes part in equality or order.
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
  friend bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
  friend bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }
  std::size_t hash() const noexcept;

 private:
  std::int64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> prerelease_;
  std::optional<std::string> build_;
};

// Pieces of the version grammar, exposed for their tables.
std::optional<std::int64_t> parse_non_negative_decimal(std::string_view piece, bool allow_leading_zeros);
bool is_valid_identifier_list(std::string_view text);

// The running system's version for manifests' minimum-system field: the C library's version
// (glibc "2.36" gives "2.36.0"), always three numbers.
std::string current_os_version_string();

// This build's platform keys, most preferred first: "linux-x86_64" or "linux-arm64".
std::vector<std::string> current_platform_keys();

// A copy of the program that runs from under /usr came from a distribution package: updates are
// reported there, never downloaded.
bool is_read_only_distribution_platform(std::string_view executable_path);

}  // namespace quarrin::app::update
