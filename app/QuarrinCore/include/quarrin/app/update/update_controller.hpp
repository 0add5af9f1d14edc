#pragma once
// The update controller: the settings of automatic checks, the checks themselves (one at a time,
// a second call joins the running one) and the one update state every update view follows. Main
// thread only; the feed is reached through UpdateServices, which brings every answer back to the
// main thread, so nothing but the state change runs here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/app/update/controller_base.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/evaluator.hpp"
#include "quarrin/app/update/feed_client.hpp"
#include "quarrin/app/update/state.hpp"

namespace quarrin::app {
class SettingsStore;
}

namespace quarrin::app::update {

// What the controller needs of the outside: the feed, a timer and the clock. The application's
// runs the feed client on the background runtime; tests answer by hand on a virtual clock.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  using Cancel = std::function<void()>;
  using FetchDone = std::function<void(std::variant<ManifestFetchResult, UpdateError>)>;
  // One manifest request; `done` runs later on the main thread, exactly once (after a cancel,
  // with `cancelled`).
  virtual Cancel fetch_manifest(const Url& feed, const std::optional<std::string>& etag, const std::string& version,
                                FetchDone done) = 0;
  struct DownloadRequest {
    Url package, feed;
    std::string expected_sha256;
    std::optional<std::int64_t> expected_size{};
    std::filesystem::path directory;
    std::optional<std::string> filename{};
    std::string version;
  };
  using DownloadProgress = std::function<void(std::int64_t received, std::optional<std::int64_t> total)>;
  using DownloadDone = std::function<void(std::variant<DownloadedAsset, UpdateError>)>;
  // One package download; `progress` and `done` run on the main thread, `done` exactly once
  // (after a cancel, with `cancelled` or, when it had already finished, the file).
  virtual Cancel download(DownloadRequest request, DownloadProgress progress, DownloadDone done) = 0;
  // Runs `fn` on the main thread after `seconds`, unless cancelled first.
  virtual Cancel after(double seconds, std::function<void()> fn) = 0;
  // Seconds since 1970.
  virtual double now() = 0;
};

struct UpdateControllerOptions {
  std::string current_version;
  std::optional<std::int64_t> current_build{};
  std::vector<std::string> preferred_platform_keys{};
  bool read_only_platform = false;
  std::optional<std::string> feed_url_override{};
  std::map<std::string, std::string> environment{};
  std::function<std::string()> os_version = current_os_version_string;
  bool allow_loopback_http = true;
  // The release keys of the running installation (for a development copy the build's own, when it
  // has any); none: downloads are checked by digest only, and the page says the signature was not.
  std::optional<std::vector<std::string>> trusted_keys{};
  // Where packages are stored (the private cache folder in the application).
  std::filesystem::path download_directory{};
};

class InstallFlow;

class UpdateController final : public app::UpdateController {
 public:
  UpdateController(std::shared_ptr<UpdateServices> services, SettingsStore& defaults, UpdateControllerOptions options);
  ~UpdateController() override;

  // The full state; the seam's `state` follows it in summary for the tray and the menus.
  Published<UpdateState> update_state{};
  Published<std::optional<double>> last_check_at{};  // seconds since 1970
  // When the newest check failed (background ones too); none once a check obtains a manifest.
  Published<std::optional<double>> last_failed_check_at{};
  Published<std::optional<std::string>> skipped_version{};
  Published<std::optional<std::string>> cached_etag{};

  bool auto_check_updates() const noexcept { return auto_check_; }
  void set_auto_check_updates(bool on);
  std::int64_t check_interval_hours() const noexcept { return interval_hours_; }
  // Clamped to at least 1 and stored.
  void set_check_interval_hours(std::int64_t hours);
  // Announced after either setting changes.
  Signal<> settings_changed;

  const std::string& current_version() const noexcept { return options_.current_version; }
  std::string primary_platform_key() const;
  std::string feed_url_string() const;
  bool is_due_for_background_check(double now) const;

  // The one start-up check after `delay_seconds`, when automatic checks are on and it is due.
  void schedule_deferred_background_check(double delay_seconds);
  void cancel_deferred_check();
  // Starts a check or joins the running one; `on_end` runs when that check has ended.
  void check_for_updates(bool user_initiated, std::function<void()> on_end);
  void check_for_updates(bool user_initiated) override { check_for_updates(user_initiated, {}); }
  void cancel_all_operations();
  // Forgets the skipped version and judges the cached manifest again (silently, like a user check).
  void clear_skipped_version();
  bool check_running() const noexcept { return active_.has_value(); }

  // Persists the skip of a version (trimmed; blank does nothing), deletes staged packages, idle.
  void skip_version(const std::string& version);
  // Downloads the available update (or retries the release of an error state), then checks its
  // digest and signature; refused on a read-only platform or while a download runs.
  void download_available_update();
  void cancel_download();
  bool download_running() const noexcept { return download_.has_value(); }
  void cleanup_staged_files();
  const std::set<std::filesystem::path>& staged_files() const noexcept { return staged_; }
  bool verifies_signatures() const noexcept { return options_.trusted_keys.has_value(); }
  // The install flow's hand-off.
  void mark_installing(const UpdateAvailableInfo& info);
  void mark_install_error(const UpdateError& error, std::optional<UpdateAvailableInfo> release);
  void restore_ready_to_install(const UpdateAvailableInfo& info, const std::filesystem::path& file,
                                const std::string& verified_sha256);
  // The application's install flow, which the Updates page drives; none in tests of the controller.
  InstallFlow* install_flow = nullptr;

  // The cached manifest of a feed (none when missing or no longer decodable).
  std::optional<UpdateManifest> load_cached_manifest(const std::string& feed_text) const;
  static std::string resolve_feed_url_string(const std::optional<std::string>& override_text,
                                             const std::map<std::string, std::string>& environment);
  static std::string feed_cache_key_suffix(const std::string& feed_text);
  static std::optional<std::string> resolved_fallback_download_page(const std::optional<UpdateManifest>& manifest);

 private:
  struct ActiveCheck {
    std::uint64_t generation = 0;
    Url feed;
    std::string feed_text;
    UpdateState previous;
    UpdateServices::Cancel cancel;
    std::vector<std::function<void()>> waiters;
    bool second_request = false;
  };

  struct ActiveDownload {
    std::uint64_t id = 0;
    UpdateServices::Cancel cancel;
  };
  void on_download_done(std::uint64_t id, const UpdateAvailableInfo& info, const std::optional<std::string>& page,
                        const std::string& expected, std::variant<DownloadedAsset, UpdateError> result);

  void set_state(UpdateState s);
  void request(const std::optional<std::string>& etag);
  void on_answer(std::uint64_t generation, std::variant<ManifestFetchResult, UpdateError> answer);
  void proceed(const UpdateManifest& manifest);
  void fail_check(const UpdateError& error);
  void end_check();
  void apply_evaluation(const Evaluation& evaluation, bool user_initiated, const UpdateState& previous);
  bool state_is_transferring() const;

  std::shared_ptr<UpdateServices> services_;
  SettingsStore& defaults_;
  UpdateControllerOptions options_;
  bool auto_check_ = true;
  std::int64_t interval_hours_ = UpdateConstants::kDefaultCheckIntervalHours;
  UpdateServices::Cancel deferred_;
  std::optional<ActiveCheck> active_;
  bool active_user_initiated_ = false;
  std::uint64_t generation_ = 0;
  std::optional<ActiveDownload> download_;
  std::uint64_t download_generation_ = 0;
  std::set<std::filesystem::path> staged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app::update
