/*
 * Drives updates from manifest check to a package ready to install, publishing each step through
 * set_state. A check fetches the manifest, or reuses the cached copy when the server reports no
 * change, evaluates it and turns the result into a state. A download moves from Downloading
 * through Verifying to ReadyToInstall, or to an error that keeps the offer. One check and one
 * download are tracked at a time, and numbers captured by their callbacks let late answers be
 * recognised and dropped. Settings, ETags and manifests persist in defaults_, the last two under
 * keys derived from the feed URL.
 */
#include "quarrin/app/update/update_controller.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/base/log.hpp"

namespace quarrin::app::update {

namespace {

using Key = UpdateConstants::DefaultsKey;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_app::updater");
  return l;
}

std::optional<std::int64_t> parse_int(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be the number: " 24 " gives 24, but "24h" stops at the h and is
  // refused, as is a value out of range.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // stod throws on text that is no number or is out of range, which becomes nullopt here. It does
  // accept "inf" and "nan", hence the isfinite test.
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    if (used != text->size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The feed is part of the key, so an ETag received from one feed is never sent to another after
// the feed URL changes.
std::string etag_key(const std::string& feed) {
  return std::string(Key::kCachedETag) + "." + UpdateController::feed_cache_key_suffix(feed);
}
std::string manifest_key(const std::string& feed) {
  return std::string(Key::kCachedManifestData) + "." + UpdateController::feed_cache_key_suffix(feed);
}

}  // namespace

UpdateController::UpdateController(std::shared_ptr<UpdateServices> services, SettingsStore& defaults,
                                   UpdateControllerOptions options)
    : services_(std::move(services)), defaults_(defaults), options_(std::move(options)) {
  if (auto v = defaults_.boolean(Key::kAutoCheckUpdates)) auto_check_ = *v;
  // A stored value that does not parse or is not positive leaves the built-in interval in place.
  if (auto v = parse_int(defaults_.string(Key::kCheckIntervalHours)); v && *v > 0) interval_hours_ = *v;
  skipped_version.set(defaults_.string(Key::kSkippedVersion));
  if (auto v = parse_double(defaults_.string(Key::kLastCheckAt)); v && *v > 0) last_check_at.set(*v);
  cached_etag.set(defaults_.string(etag_key(feed_url_string())));
}

// Cancels the timer, the check and the download. Callbacks hold only a weak_ptr to alive_, so one
// that arrives after destruction sees it expired and returns before touching this object.
UpdateController::~UpdateController() {
  *alive_ = false;
  if (deferred_) deferred_();
  if (active_ && active_->cancel) active_->cancel();
  if (download_ && download_->cancel) download_->cancel();
}

// Switching this off leaves a pending timer running; its callback reads the setting again and then
// does nothing.
void UpdateController::set_auto_check_updates(bool on) {
  auto_check_ = on;
  defaults_.set_boolean(Key::kAutoCheckUpdates, on);
  settings_changed.notify();
}

void UpdateController::set_check_interval_hours(std::int64_t hours) {
  // At least one hour: 0 or -5 is stored as 1, which also satisfies the constructor's test for a
  // positive value.
  interval_hours_ = std::max<std::int64_t>(1, hours);
  defaults_.set_string(Key::kCheckIntervalHours, std::to_string(interval_hours_));
  settings_changed.notify();
}

std::string UpdateController::primary_platform_key() const {
  return options_.preferred_platform_keys.empty() ? "unknown" : options_.preferred_platform_keys.front();
}

std::string UpdateController::feed_url_string() const {
  return resolve_feed_url_string(options_.feed_url_override, options_.environment);
}

// The override wins over the environment variable, which wins over the default. A blank value
// counts as unset, so an override of spaces falls through to the environment.
std::string UpdateController::resolve_feed_url_string(const std::optional<std::string>& override_text,
                                                      const std::map<std::string, std::string>& environment) {
  if (override_text) {
    std::string t = trim(*override_text);
    if (!t.empty()) return t;
  }
  if (auto it = environment.find(std::string(UpdateConstants::kFeedUrlEnvKey)); it != environment.end()) {
    std::string t = trim(it->second);
    if (!t.empty()) return t;
  }
  return std::string(UpdateConstants::default_feed_url());
}

std::string UpdateController::feed_cache_key_suffix(const std::string& feed_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(feed_text.data(), feed_text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Half of the 32-byte digest is used, giving a 32-character suffix however long the URL is.
  // Changing this would orphan the ETags and manifests already stored.
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Prefers the manifest's download page, then its homepage, and takes each only if it passes the
// external page check. The built-in page ends the chain, so a value is always returned.
std::optional<std::string> UpdateController::resolved_fallback_download_page(const std::optional<UpdateManifest>& m) {
  if (m) {
    if (auto u = validate_external_page_url(m->download_page_url)) return u->text;
    if (auto u = validate_external_page_url(m->homepage_url)) return u->text;
  }
  return std::string(UpdateConstants::fallback_download_page_url());
}

std::optional<UpdateManifest> UpdateController::load_cached_manifest(const std::string& feed_text) const {
  const auto bytes = defaults_.data(manifest_key(feed_text));
  if (!bytes) return std::nullopt;
  // Stored bytes that no longer decode are treated like an absent manifest, which makes on_answer
  // ask the server in full.
  try {
    return decode_manifest(*bytes);
  } catch (const UpdateFailure&) {
    return std::nullopt;
  }
}

bool UpdateController::is_due_for_background_check(double now) const {
  if (!auto_check_) return false;
  if (!*last_check_at) return true;
  // Both times are in seconds: with an interval of 24 hours, a check is due 86400 seconds after
  // the last one. A clock set back gives a negative difference, so the check waits.
  return now - **last_check_at >= static_cast<double>(interval_hours_) * 3600.0;
}

// Publishes a state twice: in full through update_state and as a short summary through state.
void UpdateController::set_state(UpdateState s) {
  app::UpdateState summary;
  summary.kind = s.kind;
  if (const auto* info = s.available_info())
    summary.info = app::UpdateAvailableInfo{info->latest_version.description()};
  summary.bytes_received = s.bytes_received;
  summary.total_bytes = s.total_bytes;
  // The summary is complete before s is moved away. The full state is set first, so an observer of
  // the summary already finds the matching details.
  update_state.set(std::move(s));
  state.set(std::move(summary));
}

// While this holds, check results must not replace the displayed state, or the progress of a
// download or installation would be lost.
bool UpdateController::state_is_transferring() const {
  const auto k = update_state->kind;
  return k == UpdateState::Kind::Downloading || k == UpdateState::Kind::Verifying || k == UpdateState::Kind::Installing;
}

void UpdateController::schedule_deferred_background_check(double delay_seconds) {
  // Any earlier timer goes first, so at most one is pending. It is dropped even when automatic
  // checks are off.
  cancel_deferred_check();
  if (!auto_check_) return;
  // A negative, infinite or NaN delay becomes 0.
  const double delay = std::isfinite(delay_seconds) && delay_seconds > 0 ? delay_seconds : 0;
  std::weak_ptr<bool> alive = alive_;
  deferred_ = services_->after(delay, [this, alive] {
    if (alive.expired()) return;
    // Both conditions are evaluated when the timer fires, since the setting may have changed or a
    // manual check may have run during the delay.
    if (auto_check_ && is_due_for_background_check(services_->now())) check_for_updates(false, {});
  });
}

void UpdateController::cancel_deferred_check() {
  if (deferred_) deferred_();
  deferred_ = nullptr;
}

void UpdateController::check_for_updates(bool user_initiated, std::function<void()> on_end) {
  using K = UpdateState::Kind;
  const K kind = update_state->kind;
  // A background check must not disturb a transfer or a package waiting to be installed. The
  // caller's on_end still runs, so nobody waits for a check that never starts.
  if (state_is_transferring() || (kind == K::ReadyToInstall && !user_initiated)) {
    if (on_end) on_end();
    return;
  }
  // A second caller joins the running check instead of starting another. If the user asks during a
  // background check, that check is promoted, and its result or error is then shown as for a
  // manual one.
  if (active_) {
    if (user_initiated && !active_user_initiated_) {
      active_user_initiated_ = true;
      if (kind == K::UpToDate || kind == K::ComingSoon || kind == K::IncompatibleSystem || kind == K::Error ||
          kind == K::Idle || kind == K::Checking)
        set_state(UpdateState::checking());
    }
    if (on_end) active_->waiters.push_back(std::move(on_end));
    return;
  }
  const std::string feed_text = feed_url_string();
  const auto feed = parse_url(feed_text);
  if (!feed) {
    // A background check with an unusable feed URL ends without changing the displayed state.
    if (user_initiated)
      set_state(UpdateState::failed(UpdateError::invalid_feed_url(feed_text), std::nullopt,
                                    std::string(UpdateConstants::fallback_download_page_url())));
    if (on_end) on_end();
    return;
  }
  ActiveCheck check;
  check.generation = ++generation_;
  check.feed = *feed;
  check.feed_text = feed_text;
  // Saved before the checking state is shown, so that a cancelled check can put the former state
  // back.
  check.previous = *update_state;
  if (on_end) check.waiters.push_back(std::move(on_end));
  active_ = std::move(check);
  active_user_initiated_ = user_initiated;
  if (user_initiated) set_state(UpdateState::checking());
  // Read again for the feed now in force, which may differ from the one used when cached_etag was
  // last set.
  const auto stored = defaults_.string(etag_key(feed_text));
  cached_etag.set(stored);
  request(stored);
}

// Needs active_ to be filled, because the feed and the generation are taken from it.
void UpdateController::request(const std::optional<std::string>& etag) {
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t generation = active_->generation;
  active_->cancel =
      services_->fetch_manifest(active_->feed, etag, options_.current_version,
                                [this, alive, generation](std::variant<ManifestFetchResult, UpdateError> answer) {
                                  if (alive.expired()) return;
                                  on_answer(generation, std::move(answer));
                                });
}

void UpdateController::on_answer(std::uint64_t generation, std::variant<ManifestFetchResult, UpdateError> answer) {
  // An answer counts only for the check that asked for it. One that arrives after that check has
  // ended, or while a later one runs, is dropped.
  if (!active_ || active_->generation != generation) return;
  if (auto* error = std::get_if<UpdateError>(&answer)) return fail_check(*error);
  auto& result = std::get<ManifestFetchResult>(answer);
  const std::string& feed = active_->feed_text;
  if (result.kind == ManifestFetchResult::Kind::Fetched) {
    cached_etag.set(result.etag);
    // ETag and manifest must stay a pair. When the new answer has no ETag the old one is removed;
    // otherwise the next request could be told "not changed" about a manifest that has been
    // replaced.
    if (result.etag)
      defaults_.set_string(etag_key(feed), *result.etag);
    else
      defaults_.remove(etag_key(feed));
    defaults_.set_data(manifest_key(feed), result.raw_data);
    defaults_.set_string(Key::kCachedFeedUrl, feed);
    return proceed(*result.manifest);
  }
  // The server reported no change. It may still send an ETag, which is kept, while an absent one
  // leaves the stored value alone.
  if (result.etag) {
    cached_etag.set(result.etag);
    defaults_.set_string(etag_key(feed), *result.etag);
  }
  if (auto cached = load_cached_manifest(feed)) return proceed(*cached);
  // Allows one repetition only, so a server that keeps answering 304 to a request without an ETag
  // cannot cause an endless loop.
  if (active_->second_request)
    return fail_check(UpdateError::malformed_manifest("Unexpected 304 without cached manifest."));
  // The server says nothing changed but the bytes it refers to are gone: ask again in full.
  cached_etag.set(std::nullopt);
  defaults_.remove(etag_key(feed));
  active_->second_request = true;
  request(std::nullopt);
}

void UpdateController::proceed(const UpdateManifest& manifest) {
  const double now = services_->now();
  // The time is recorded before evaluation, so a manifest that arrives but cannot be evaluated
  // still postpones the next background check. A failed fetch does not come here and leaves the
  // old time.
  last_check_at.set(now);
  last_failed_check_at.set(std::nullopt);
  char text[64];
  // to_chars writes the shortest text that reads back as the same double, and this fits easily in
  // 64 characters.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, now);
  defaults_.set_string(Key::kLastCheckAt, std::string(text, ec == std::errc() ? end : text));
  Evaluation evaluation;
  try {
    EvaluationInput in;
    in.current_version = options_.current_version;
    in.current_build = options_.current_build;
    // An os_version function in the options takes the place of the system query.
    in.current_os_version = options_.os_version ? options_.os_version() : current_os_version_string();
    in.preferred_platform_keys = options_.preferred_platform_keys;
    in.skipped_version = *skipped_version;
    in.feed_url = active_->feed;
    in.read_only_platform = options_.read_only_platform;
    in.allow_loopback_http = options_.allow_loopback_http;
    evaluation = evaluate(manifest, in);
  } catch (const UpdateFailure& f) {
    return fail_check(f.error());
  }
  // Must come before end_check, which destroys active_ and with it the previous state passed here
  // by reference.
  apply_evaluation(evaluation, active_user_initiated_, active_->previous);
  end_check();
}

void UpdateController::fail_check(const UpdateError& error) {
  // Cancelling is no failure: nothing is logged, no failure time is recorded, and the former state
  // returns unless a transfer is being shown.
  if (error.kind == UpdateError::Kind::Cancelled) {
    if (!state_is_transferring()) set_state(active_->previous);
    return end_check();
  }
  logger()->error("Update check failed: {}", error.message(false));
  last_failed_check_at.set(services_->now());
  // The failure is recorded, but the running transfer keeps the display.
  if (state_is_transferring()) return end_check();
  if (active_user_initiated_) {
    // The page offered with the error comes from the last cached manifest when there is one,
    // otherwise it is the built-in page.
    set_state(UpdateState::failed(error, std::nullopt,
                                  resolved_fallback_download_page(load_cached_manifest(active_->feed_text))));
  } else if (update_state->kind == UpdateState::Kind::Checking) {
    set_state(active_->previous);
  }
  end_check();
}

void UpdateController::end_check() {
  // The waiters are moved out and active_ is cleared before any of them runs, so a waiter may
  // start a new check at once instead of joining the finished one.
  auto waiters = std::move(active_->waiters);
  active_.reset();
  active_user_initiated_ = false;
  for (auto& w : waiters)
    if (w) w();
}

void UpdateController::apply_evaluation(const Evaluation& e, bool user, const UpdateState& previous) {
  if (state_is_transferring()) return;
  using EK = Evaluation::Kind;
  // Lets a repeated check keep a package that is already downloaded. The file must still exist,
  // and version, build and digest must all match; if one differs, the plain offer is shown and the
  // package has to be downloaded again.
  const auto restored = [&](const UpdateAvailableInfo& next) -> std::optional<UpdateState> {
    if (previous.kind != UpdateState::Kind::ReadyToInstall || !previous.info) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(previous.downloaded_file, ec)) return std::nullopt;
    if (!(next.latest_version == previous.info->latest_version)) return std::nullopt;
    if (next.manifest.build != previous.info->manifest.build) return std::nullopt;
    const auto digest = normalized_valid_sha256(next.asset.sha256);
    if (!digest || !constant_time_equal(*digest, previous.verified_sha256)) return std::nullopt;
    UpdateState s = previous;
    // The newly fetched details replace the old ones, while file path and verified digest stay.
    s.info = next;
    return s;
  };
  switch (e.kind) {
    case EK::UpToDate: {
      // Here and for the other results without an offer, a background check goes quietly to idle,
      // while a user who asked sees the reason.
      if (!user) return set_state(UpdateState::idle());
      UpdateState s{UpdateState::Kind::UpToDate};
      s.current_version = e.current_version.description();
      s.latest_version = e.latest_version.description();
      s.manifest = e.manifest;
      return set_state(std::move(s));
    }
    case EK::UpdateAvailable:
    case EK::Skipped: {
      // A skipped version stays hidden from background checks, but a manual check offers it like
      // any other update.
      if (e.kind == EK::Skipped && !user) return set_state(UpdateState::idle());
      if (auto kept = restored(*e.info)) return set_state(std::move(*kept));
      return set_state(UpdateState::available(*e.info));
    }
    case EK::ComingSoon: {
      if (!user) return set_state(UpdateState::idle());
      UpdateState s{UpdateState::Kind::ComingSoon};
      s.manifest = e.manifest;
      s.platform_key = e.platform_key;
      s.asset = e.asset;
      return set_state(std::move(s));
    }
    case EK::IncompatibleSystem: {
      if (!user) return set_state(UpdateState::idle());
      UpdateState s{UpdateState::Kind::IncompatibleSystem};
      s.manifest = e.manifest;
      s.platform_key = e.platform_key;
      s.required_min_os = e.required_min_os;
      s.current_os = e.current_os;
      return set_state(std::move(s));
    }
  }
}

void UpdateController::clear_skipped_version() {
  skipped_version.set(std::nullopt);
  defaults_.remove(Key::kSkippedVersion);
  using K = UpdateState::Kind;
  const K kind = update_state->kind;
  // Other kinds, such as a running check, a transfer or a ready package, keep their state. The
  // skip itself has already been removed.
  if (!(kind == K::UpToDate || kind == K::Available || kind == K::ComingSoon || kind == K::IncompatibleSystem ||
        kind == K::Error || kind == K::Idle))
    return;
  const std::string feed_text = feed_url_string();
  const auto feed = parse_url(feed_text);
  const auto manifest = load_cached_manifest(feed_text);
  if (!feed || !manifest) return;
  try {
    // Evaluates the cached manifest again without a network request. skipped_version is left
    // unset, so the version just released from skipping can be offered at once.
    EvaluationInput in;
    in.current_version = options_.current_version;
    in.current_build = options_.current_build;
    in.current_os_version = options_.os_version ? options_.os_version() : current_os_version_string();
    in.preferred_platform_keys = options_.preferred_platform_keys;
    in.feed_url = *feed;
    in.read_only_platform = options_.read_only_platform;
    in.allow_loopback_http = options_.allow_loopback_http;
    // Passing true shows the result as if the user had asked for a check.
    apply_evaluation(evaluate(*manifest, in), true, *update_state);
  } catch (const UpdateFailure&) {
    // A cached manifest that no longer evaluates changes nothing.
  }
}

void UpdateController::cancel_all_operations() {
  // The timer goes first, so it cannot start a new check after the others have been stopped.
  cancel_deferred_check();
  // The download's own end (cancelled) then puts the offer back.
  if (download_ && download_->cancel) download_->cancel();
  ++generation_;
  if (active_) {
    if (active_->cancel) active_->cancel();
    // The request's own answer is dropped (its generation is gone); the check ends here.
    fail_check(UpdateError::cancelled());
  }
}

// Blank input changes nothing. Otherwise the skip is stored for later runs, and packages already
// staged are deleted, since the idle state no longer refers to them.
void UpdateController::skip_version(const std::string& version) {
  const std::string v = trim(version);
  if (v.empty()) return;
  skipped_version.set(v);
  defaults_.set_string(Key::kSkippedVersion, v);
  cleanup_staged_files();
  set_state(UpdateState::idle());
}

void UpdateController::cleanup_staged_files() {
  for (const auto& f : staged_) {
    std::error_code ec;
    // With an error code, remove does not throw, so a file that is already gone or locked does not
    // stop the rest.
    std::filesystem::remove(f, ec);
  }
  staged_.clear();
}

void UpdateController::download_available_update() {
  using K = UpdateState::Kind;
  if (options_.read_only_platform || download_) return;
  const UpdateState& now = *update_state;
  // Taken as a copy, because now refers into update_state and the set_state calls below overwrite
  // it.
  std::optional<UpdateAvailableInfo> taken;
  if (now.kind == K::Available && now.info) taken = now.info;
  // A failed download or installation keeps its release, so calling this method again retries it.
  if (now.kind == K::Error && now.info) taken = now.info;
  if (!taken) return;
  const UpdateAvailableInfo info = *taken;
  const auto page = resolved_fallback_download_page(info.manifest);
  const std::string feed_text = feed_url_string();
  const auto feed = parse_url(feed_text);
  if (!feed) return set_state(UpdateState::failed(UpdateError::invalid_feed_url(feed_text), info, page));
  const auto package = info.asset.url ? parse_url(*info.asset.url) : std::nullopt;
  if (!package) return set_state(UpdateState::failed(UpdateError::missing_download_url(), info, page));
  const auto expected = normalized_valid_sha256(info.asset.sha256);
  // Without a valid digest the download never starts. From here on expected is in lower case.
  if (!expected) return set_state(UpdateState::failed(UpdateError::missing_sha256(), info, page));

  UpdateState downloading{K::Downloading};
  downloading.info = info;
  downloading.total_bytes = info.asset.size;
  set_state(std::move(downloading));

  const std::uint64_t id = ++download_generation_;
  // Set before the service is called, so that callbacks running inside that call already find a
  // matching id.
  download_ = ActiveDownload{id, nullptr};
  UpdateServices::DownloadRequest request{*package,
                                          *feed,
                                          *expected,
                                          info.asset.size,
                                          options_.download_directory,
                                          info.asset.filename,
                                          options_.current_version};
  std::weak_ptr<bool> alive = alive_;
  auto cancel = services_->download(
      std::move(request),
      [this, alive, id, info](std::int64_t received, std::optional<std::int64_t> total) {
        if (alive.expired() || !download_ || download_->id != id) return;
        // A late progress report must not turn a verifying or finished download back into a
        // running one.
        if (update_state->kind != K::Downloading) return;
        UpdateState s{K::Downloading};
        s.info = info;
        s.bytes_received = received;
        s.total_bytes = total;
        set_state(std::move(s));
      },
      [this, alive, id, info, page, expected = *expected](std::variant<DownloadedAsset, UpdateError> result) {
        // No controller is left to take over the file, so it is deleted here instead of staying on
        // disk.
        if (alive.expired()) {
          if (auto* file = std::get_if<DownloadedAsset>(&result)) {
            std::error_code ec;
            std::filesystem::remove(file->file, ec);
          }
          return;
        }
        on_download_done(id, info, page, expected, std::move(result));
      });
  // The services may have answered already (a refusal before any transfer).
  if (download_ && download_->id == id) download_->cancel = std::move(cancel);
}

void UpdateController::on_download_done(std::uint64_t id, const UpdateAvailableInfo& info,
                                        const std::optional<std::string>& page, const std::string& expected,
                                        std::variant<DownloadedAsset, UpdateError> result) {
  using K = UpdateState::Kind;
  const auto drop_file = [&] {
    if (auto* file = std::get_if<DownloadedAsset>(&result)) {
      std::error_code ec;
      std::filesystem::remove(file->file, ec);
    }
  };
  if (!download_ || download_->id != id) {
    // An attempt cancelled by the user: its file goes, and a download started since stays as it is.
    return drop_file();
  }
  // Cleared before any state is published, because download_available_update refuses to start
  // while download_ is set and an observer may want to retry at once.
  download_.reset();
  if (auto* error = std::get_if<UpdateError>(&result)) {
    // Cancelling brings the offer back without an error.
    if (error->kind == UpdateError::Kind::Cancelled) return set_state(UpdateState::available(info));
    logger()->error("Update download failed: {}", error->message(false));
    return set_state(UpdateState::failed(*error, info, page));
  }
  const auto& file = std::get<DownloadedAsset>(result);
  UpdateState verifying{K::Verifying};
  verifying.info = info;
  set_state(std::move(verifying));
  // Compares the reported digest with the normalised one from the manifest; the file is not read
  // again. The reported digest has to be lower-case hex to match.
  if (!constant_time_equal(file.sha256, expected)) {
    // Removes the file only; result keeps its fields, so file.sha256 can still be used in the
    // error.
    drop_file();
    return set_state(UpdateState::failed(UpdateError::sha256_mismatch(expected, file.sha256), info, page));
  }
  // A signature is demanded only when the options carry trusted keys. With keys present, a missing
  // signature is treated like an invalid one.
  if (options_.trusted_keys && !verify_package_signature(file.sha256, info.asset.ed25519_sig, *options_.trusted_keys)) {
    drop_file();
    logger()->error("Update package signature is missing or invalid; the download was deleted");
    return set_state(UpdateState::failed(
        UpdateError::install_failed(signature_invalid_text(false), signature_invalid_text(true)), info, page));
  }
  // Remembered so that cleanup_staged_files can delete the package if the user skips this version.
  staged_.insert(file.file);
  UpdateState ready{K::ReadyToInstall};
  ready.info = info;
  ready.downloaded_file = file.file;
  ready.verified_sha256 = file.sha256;
  // True means that keys were configured and the signature check above passed; without keys it is
  // false.
  ready.signature_verified = options_.trusted_keys.has_value();
  set_state(std::move(ready));
}

// Unlike cancel_all_operations, this forgets the attempt at once, so a new download may start
// immediately. When the old attempt answers later, on_download_done finds no matching id and
// deletes its file.
void UpdateController::cancel_download() {
  if (download_ && download_->cancel) download_->cancel();
  download_.reset();
  if (update_state->kind == UpdateState::Kind::Downloading && update_state->info)
    set_state(UpdateState::available(*update_state->info));
}

// From here until another state is set, checks return early, because Installing counts as
// transferring.
void UpdateController::mark_installing(const UpdateAvailableInfo& info) {
  UpdateState s{UpdateState::Kind::Installing};
  s.info = info;
  set_state(std::move(s));
}

void UpdateController::mark_install_error(const UpdateError& error, std::optional<UpdateAvailableInfo> release) {
  // If the caller names no release, the one in the current state is used when that state is
  // actionable, which keeps a retry possible.
  if (!release) {
    if (const auto* info = update_state->available_info()) release = *info;
  }
  // Computed before release is moved into the new state below.
  const auto page = resolved_fallback_download_page(release ? std::optional(release->manifest) : std::nullopt);
  set_state(UpdateState::failed(error, std::move(release), page));
}

// Nothing is hashed here, so the caller must pass the file and digest that belonged together in
// the earlier ready state. apply_evaluation later compares this digest with new manifests.
void UpdateController::restore_ready_to_install(const UpdateAvailableInfo& info, const std::filesystem::path& file,
                                                const std::string& verified_sha256) {
  UpdateState s{UpdateState::Kind::ReadyToInstall};
  s.info = info;
  s.downloaded_file = file;
  s.verified_sha256 = verified_sha256;
  s.signature_verified = options_.trusted_keys.has_value();
  set_state(std::move(s));
}

}  // namespace quarrin::app::update
