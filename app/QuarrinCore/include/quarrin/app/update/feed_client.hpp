#pragma once
// The transport of self-update: the conditional manifest request and the package download, with
// every URL (feed, package, each redirect) checked, bodies capped, redirects counted and followed
// by hand, and a package hashed as it streams to a private file that never outlives a failure.
// Blocking: call from a background thread; `cancel` stops a transfer from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quarrin/app/update/manifest.hpp"
#include "quarrin/app/update/url.hpp"
#include "quarrin/app/update/version.hpp"

namespace quarrin::app::update {

struct ManifestFetchResult {
  enum class Kind : std::uint8_t { Fetched, NotModified };
  Kind kind = Kind::Fetched;
  std::optional<UpdateManifest> manifest{};  // Fetched
  std::string raw_data{};                    // Fetched: the body as received
  std::optional<std::string> etag{};
  friend bool operator==(const ManifestFetchResult&, const ManifestFetchResult&) = default;
};

struct DownloadedAsset {
  std::filesystem::path file;
  std::int64_t bytes_downloaded = 0;
  std::string sha256;
  friend bool operator==(const DownloadedAsset&, const DownloadedAsset&) = default;
};

struct FeedClientOptions {
  bool allow_loopback_http = true;
  std::int64_t max_manifest_bytes = UpdateConstants::kMaxManifestBytes;
  std::int64_t max_download_bytes = UpdateConstants::kMaxDownloadBytes;
  int max_redirect_hops = UpdateConstants::kMaxRedirectHops;
  double manifest_timeout_sec = UpdateConstants::kManifestTimeoutSec;
  std::optional<std::filesystem::path> extra_ca_file{};  // tests' own CA
};

class FeedClient {
 public:
  explicit FeedClient(FeedClientOptions options = {}) : options_(std::move(options)) {}
  const FeedClientOptions& options() const noexcept { return options_; }

  // Throws UpdateFailure.
  ManifestFetchResult fetch_manifest(const Url& feed, const std::optional<std::string>& etag,
                                     const std::string& current_version,
                                     const std::atomic<bool>* cancel = nullptr) const;

  using Progress = std::function<void(std::int64_t received, std::optional<std::int64_t> total)>;
  // Into `directory` (created 0700 when missing), as "<random>-<sanitised name>"; throws
  // UpdateFailure, and no file stays behind a failure.
  DownloadedAsset download_asset(const Url& package, const Url& feed, const std::string& expected_sha256,
                                 std::optional<std::int64_t> expected_size, const std::filesystem::path& directory,
                                 const std::optional<std::string>& suggested_filename,
                                 const std::string& current_version, const Progress& on_progress = {},
                                 const std::atomic<bool>* cancel = nullptr) const;

  static std::string user_agent(const std::string& version);
  static std::string sanitized_filename(const std::string& name);

 private:
  FeedClientOptions options_;
};

}  // namespace quarrin::app::update
