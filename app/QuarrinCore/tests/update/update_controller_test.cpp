// The update controller on a virtual clock with a feed answered by hand, and the texts of the
// pill and the Updates page.
#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/update/install_flow.hpp"
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/update/session_snapshot.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/update/update_views.hpp"

using namespace quarrin::app::update;
using quarrin::app::InMemorySettings;
using quarrin::app::LanguageStore;
using quarrin::app::UiLanguage;
using UpdateState = quarrin::app::update::UpdateState;
using UpdateController = quarrin::app::update::UpdateController;
using UpdateAvailableInfo = quarrin::app::update::UpdateAvailableInfo;

namespace {

using Key = UpdateConstants::DefaultsKey;

// Stands in for the network, the timers and the clock. Nothing finishes by itself: a test calls
// answer, a stored done or progress callback, or advance. Cancelled entries stay in their vectors
// with their callbacks intact, which lets a test deliver a late answer after a cancel and check
// that the controller ignores it.
class FakeServices final : public UpdateServices {
 public:
  struct Request {
    std::string feed;
    std::optional<std::string> etag;
    FetchDone done;
    // Cancelling only sets this flag; the done callback can still be called.
    bool cancelled = false;
  };
  std::vector<Request> requests;
  struct Timer {
    double at;
    std::function<void()> fn;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Timer>> timers;
  // An arbitrary start in Unix seconds. It is far from zero because a stored last check of "0"
  // reads as never checked.
  double clock = 1'700'000'000;

  Cancel fetch_manifest(const Url& feed, const std::optional<std::string>& etag, const std::string&,
                        FetchDone done) override {
    requests.push_back({feed.text, etag, std::move(done)});
    const std::size_t i = requests.size() - 1;
    // The closure keeps the index, not a reference, because a later push_back can reallocate the
    // vector and leave a reference dangling.
    return [this, i] { requests[i].cancelled = true; };
  }
  struct Download {
    DownloadRequest request;
    DownloadProgress progress;
    DownloadDone done;
    bool cancelled = false;
  };
  std::vector<Download> downloads;
  Cancel download(DownloadRequest request, DownloadProgress progress, DownloadDone done) override {
    downloads.push_back({std::move(request), std::move(progress), std::move(done)});
    const std::size_t i = downloads.size() - 1;
    return [this, i] { downloads[i].cancelled = true; };
  }
  Cancel after(double seconds, std::function<void()> fn) override {
    // The timer is shared between the vector and the cancel closure, so cancelling still works
    // after the vector has grown. Its deadline is absolute: a delay of 12 set at clock T is due at
    // T + 12.
    auto t = std::make_shared<Timer>(Timer{clock + seconds, std::move(fn)});
    timers.push_back(t);
    return [t] { t->cancelled = true; };
  }
  double now() override { return clock; }

  void advance(double seconds) {
    // The clock jumps to its final value before any callback runs, so a timer due at 12 sees 12.1
    // when the steps were 11.9 and 0.2.
    clock += seconds;
    // The size is read again on each pass and elements are reached by index because a callback may
    // call after() and append. A timer added that way is looked at in the same pass and runs if it
    // is already due.
    for (std::size_t i = 0; i < timers.size(); ++i) {
      auto t = timers[i];
      if (!t->cancelled && t->fn && t->at <= clock) {
        // The function is moved out and the slot emptied before the call, so a timer runs once
        // even if its callback calls advance again.
        auto fn = std::move(t->fn);
        t->fn = nullptr;
        fn();
      }
    }
  }
  void answer(std::variant<ManifestFetchResult, UpdateError> a) {
    // A failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_FALSE(requests.empty());
    // The callback is copied because it may start another request while it runs, as the repeat
    // after an unusable 304 does. That push_back can reallocate the vector and would destroy the
    // function being executed. The last request is the one answered, cancelled or not.
    auto done = requests.back().done;
    done(std::move(a));
  }
};

// The digest is 64 filler characters of the right length. That is enough because the tests using
// this manifest never download its asset; those that do take theirs from Package::manifest.
std::string manifest_json(const std::string& version, const std::string& product = "quarrin") {
  return R"({"schema_version":1,"product":")" + product + R"(","version":")" + version +
         R"(","download_page_url":"https://quarrin.dev/releases","platforms":{"linux-x86_64":{"url":"https://)" +
         std::string(UpdateConstants::official_download_host()) + R"(/q.tar.zst","sha256":")" + std::string(64, 'a') +
         R"("}}})";
}

// Raw bytes and decoded manifest are both filled in, as a real fetch would deliver them; the bytes
// are what a later 304 falls back on. A foreign product still decodes, and the mismatch appears
// only when the controller judges the result.
ManifestFetchResult fetched(const std::string& version, std::optional<std::string> etag = "\"e1\"",
                            const std::string& product = "quarrin") {
  ManifestFetchResult r;
  r.raw_data = manifest_json(version, product);
  r.manifest = decode_manifest(r.raw_data);
  r.etag = std::move(etag);
  return r;
}

// With no argument the 304 carries no ETag; with one, the controller is expected to store the new
// value.
ManifestFetchResult not_modified(std::optional<std::string> etag = std::nullopt) {
  return {ManifestFetchResult::Kind::NotModified, std::nullopt, {}, std::move(etag)};
}

class UpdateControllerTest : public ::testing::Test {
 protected:
  // Controllers made by one test share the same services and settings, so a second call plays the
  // next launch of the app. The keys and read_only members are read here, so a test has to set
  // them before calling make.
  std::unique_ptr<UpdateController> make(std::map<std::string, std::string> env = {}) {
    UpdateControllerOptions o;
    o.current_version = "1.0.0";
    o.preferred_platform_keys = {"linux-x86_64"};
    o.environment = std::move(env);
    o.os_version = [] { return std::string("2.36.0"); };
    o.trusted_keys = keys;
    o.read_only_platform = read_only;
    return std::make_unique<UpdateController>(services, defaults, std::move(o));
  }
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  InMemorySettings defaults;
  // Left empty, no signature is demanded and a download is judged by its digest alone. Holding a
  // list, it makes a valid signature from one of those keys necessary.
  std::optional<std::vector<std::string>> keys{};
  bool read_only = false;  // a copy installed by the distribution (under /usr)
};

using K = UpdateState::Kind;

}  // namespace

// Loading and setting treat bad intervals differently: a stored value that is not a positive
// number falls back to 24, while the setter raises 0 to 1 and writes that back.
TEST_F(UpdateControllerTest, SettingsLoadWithDefaultsAndClamp) {
  auto c = make();
  EXPECT_TRUE(c->auto_check_updates());
  EXPECT_EQ(c->check_interval_hours(), 24);
  EXPECT_FALSE(*c->last_check_at);
  EXPECT_FALSE(*c->skipped_version);
  EXPECT_EQ(c->update_state->kind, K::Idle);
  EXPECT_TRUE(c->is_due_for_background_check(services->clock));
  EXPECT_EQ(c->primary_platform_key(), "linux-x86_64");

  for (const auto& [stored, loaded] :
       std::vector<std::pair<std::string, std::int64_t>>{{"0", 24}, {"-5", 24}, {"5", 5}, {"x", 24}}) {
    defaults.set_string(Key::kCheckIntervalHours, stored);
    // A new controller is made for each stored text because loading at construction is what is
    // being tested.
    EXPECT_EQ(make()->check_interval_hours(), loaded) << stored;
  }
  c->set_check_interval_hours(0);
  EXPECT_EQ(c->check_interval_hours(), 1);
  EXPECT_EQ(defaults.string(Key::kCheckIntervalHours), "1");
  c->set_check_interval_hours(72);
  EXPECT_EQ(defaults.string(Key::kCheckIntervalHours), "72");
  c->set_auto_check_updates(false);
  EXPECT_EQ(defaults.boolean(Key::kAutoCheckUpdates), false);
  EXPECT_FALSE(make()->auto_check_updates());
  // No check has ever run here, which alone would make one due, so the false comes from the switch
  // being off.
  EXPECT_FALSE(c->is_due_for_background_check(services->clock));

  // The stored "false" has to go first, or the due checks below would fail because of the switch
  // and not because of the time.
  defaults.remove(Key::kAutoCheckUpdates);
  defaults.set_string(Key::kCheckIntervalHours, "5");
  // A stored zero means never checked, not a check in 1970.
  defaults.set_string(Key::kLastCheckAt, "0");
  EXPECT_FALSE(*make()->last_check_at);
  // A last check in the future: nothing is due until the interval has passed after it.
  defaults.set_string(Key::kLastCheckAt, std::to_string(services->clock + 3600));
  auto later = make();
  // The last check lies 1 hour ahead and the interval is 5 hours, so the next one is due 6 hours
  // from now. At +5 hours only 4 have passed since it; at +6 exactly 5 have, and the limit itself
  // counts as due.
  EXPECT_FALSE(later->is_due_for_background_check(services->clock + 3600 * 5));
  EXPECT_TRUE(later->is_due_for_background_check(services->clock + 3600 * 6));
}

TEST_F(UpdateControllerTest, FeedUrlResolutionAndPerFeedCache) {
  using C = UpdateController;
  // The explicit text wins over the environment variable, which wins over the built-in feed. Texts
  // are trimmed first, and one that is blank after trimming counts as not given.
  EXPECT_EQ(C::resolve_feed_url_string("  https://o/f  ", {{"QUARRIN_UPDATE_URL", "https://e/f"}}), "https://o/f");
  EXPECT_EQ(C::resolve_feed_url_string("   ", {{"QUARRIN_UPDATE_URL", " https://e/f "}}), "https://e/f");
  EXPECT_EQ(C::resolve_feed_url_string(std::nullopt, {{"QUARRIN_UPDATE_URL", "  "}}),
            UpdateConstants::default_feed_url());
  // The suffix has a fixed length whatever the URL's length, and it is joined to a settings key to
  // keep the feeds' caches apart.
  EXPECT_EQ(C::feed_cache_key_suffix("https://e/f").size(), 32u);
  EXPECT_NE(C::feed_cache_key_suffix("https://e/f"), C::feed_cache_key_suffix("https://e/g"));

  // Each feed keeps its own ETag: switching the variable switches the ETag sent.
  auto a = make({{"QUARRIN_UPDATE_URL", "https://a.example/f"}});
  a->check_for_updates(true);
  // Version 0.9.0 is older than the running 1.0.0, so no offer gets in the way; the answer matters
  // here for its ETag.
  services->answer(fetched("0.9.0", "\"a\""));
  auto b = make({{"QUARRIN_UPDATE_URL", "https://b.example/f"}});
  // Both controllers use one settings store, so the missing ETag shows that the separation comes
  // from the feed's key.
  EXPECT_FALSE(*b->cached_etag);
  b->check_for_updates(true);
  EXPECT_FALSE(services->requests.back().etag);
  services->answer(fetched("0.9.0", "\"b\""));
  auto a2 = make({{"QUARRIN_UPDATE_URL", "https://a.example/f"}});
  EXPECT_EQ(*a2->cached_etag, "\"a\"");
  a2->check_for_updates(true);
  EXPECT_EQ(services->requests.back().etag, "\"a\"");
  // This setting holds a single URL, that of the last feed that answered. The request of a2 is
  // still open, so it names b's feed.
  EXPECT_EQ(defaults.string(Key::kCachedFeedUrl), "https://b.example/f");
}

TEST_F(UpdateControllerTest, DeferredCheckRunsOnceWhenDueAndStaysSilent) {
  auto c = make();
  c->schedule_deferred_background_check(12);
  c->schedule_deferred_background_check(12);  // the second replaces the first
  // The two steps stop just before and just after the 12-second deadline. A single request at 12.1
  // seconds also shows that the first timer was cancelled when the second was set.
  services->advance(11.9);
  EXPECT_TRUE(services->requests.empty());
  services->advance(0.2);
  ASSERT_EQ(services->requests.size(), 1u);
  EXPECT_EQ(c->update_state->kind, K::Idle);  // a background check never shows checking
  services->answer(fetched("9.9.9"));
  EXPECT_EQ(c->update_state->kind, K::Available);
  EXPECT_EQ(c->update_state->info->latest_version.description(), "9.9.9");
  EXPECT_EQ(c->state->kind, quarrin::app::UpdateState::Kind::Available);  // the seam follows
  EXPECT_EQ(c->state->info->latest_version, "9.9.9");
  // The time recorded is that of the check, 12.1 seconds after the start, not the time it was
  // scheduled.
  EXPECT_EQ(*c->last_check_at, services->clock);
  EXPECT_EQ(defaults.string(Key::kLastCheckAt).has_value(), true);

  // Within the interval the next launch's check makes no request; with checks off, no timer.
  auto next = make();
  next->schedule_deferred_background_check(12);
  // The 12-second delay runs out, but the last check is 13 seconds old against an interval of 24
  // hours, so the count stays at the one request made before.
  services->advance(13);
  EXPECT_EQ(services->requests.size(), 1u);
  next->set_auto_check_updates(false);
  // Fired and cancelled timers stay in the vector, so a size that does not grow proves that no new
  // timer was set.
  const auto timers = services->timers.size();
  next->schedule_deferred_background_check(12);
  EXPECT_EQ(services->timers.size(), timers);
}

TEST_F(UpdateControllerTest, BackgroundOutcomesAreQuietUserOutcomesAreShown) {
  auto c = make();
  // Background: up to date, coming soon and failures leave nothing to see.
  c->check_for_updates(false);
  services->answer(fetched("0.5.0"));
  EXPECT_EQ(c->update_state->kind, K::Idle);
  const auto good_at = *c->last_check_at;
  // The clock is moved directly so that the failure gets a time different from the last good
  // check; no timer needs to run.
  services->clock += 60;
  c->check_for_updates(false);
  services->answer(UpdateError::network({NetworkFailure::Kind::TimedOut}));
  EXPECT_EQ(c->update_state->kind, K::Idle);
  // ... but the page's last-check line can tell: the failure's time is kept beside the last good one.
  EXPECT_EQ(*c->last_check_at, good_at);
  EXPECT_EQ(*c->last_failed_check_at, services->clock);

  // User: checking, then the outcome.
  c->check_for_updates(true);
  EXPECT_EQ(c->update_state->kind, K::Checking);
  services->answer(fetched("0.5.0"));
  EXPECT_EQ(c->update_state->kind, K::UpToDate);
  EXPECT_EQ(c->update_state->current_version, "1.0.0");
  // A successful check clears the time of the earlier failure, so the page stops reporting it.
  EXPECT_FALSE(*c->last_failed_check_at);

  c->check_for_updates(true);
  // The third argument is the product, so this answer has a newer version and a valid form but
  // belongs to another product. It must end as an error and not as an offer.
  services->answer(fetched("9.9.9", "\"e2\"", "other"));
  ASSERT_EQ(c->update_state->kind, K::Error);
  EXPECT_EQ(c->update_state->error->message(false), "Update manifest product mismatch (expected quarrin, got other).");
  // The page offered is the cached manifest's own (that manifest was cached before it failed).
  EXPECT_EQ(c->update_state->download_page_url, "https://quarrin.dev/releases");
  // A background check after an error shows no error of its own and clears nothing it should not.
  c->check_for_updates(false);
  services->answer(UpdateError::http_status(500));
  EXPECT_EQ(c->update_state->kind, K::Error);
}

TEST_F(UpdateControllerTest, ASecondCallJoinsTheRunningCheck) {
  auto c = make();
  int ended = 0;
  // Both callers pass a completion. The count of 2 at the end shows that a joined call is told of
  // the end too, though one request served both.
  c->check_for_updates(false, [&] { ++ended; });
  EXPECT_EQ(c->update_state->kind, K::Idle);
  c->check_for_updates(true, [&] { ++ended; });
  EXPECT_EQ(c->update_state->kind, K::Checking);  // the user sees it at once
  EXPECT_EQ(services->requests.size(), 1u);       // and no second request goes out
  // The request was started by the background call. Had the user's call not raised it to a user
  // check, this older version would have left the state at Idle instead of UpToDate.
  services->answer(fetched("0.5.0"));
  EXPECT_EQ(c->update_state->kind, K::UpToDate);  // reported like a user check
  EXPECT_EQ(ended, 2);

  // Joining a background check from `available` leaves `available` until the end.
  c->check_for_updates(true);
  services->answer(fetched("9.9.9"));
  c->check_for_updates(false);
  // From Idle a joining user call switches to Checking, but an offer already on screen is not
  // replaced. A user check started afresh from Available does show Checking, as the cancelling
  // test relies on.
  c->check_for_updates(true);
  EXPECT_EQ(c->update_state->kind, K::Available);
  services->answer(fetched("9.9.9"));
  EXPECT_EQ(c->update_state->kind, K::Available);
}

TEST_F(UpdateControllerTest, NotModifiedReusesTheCachedManifest) {
  auto c = make();
  c->check_for_updates(true);
  services->answer(fetched("9.9.9", "\"e1\""));
  const auto feed_url = defaults.string(Key::kCachedFeedUrl);
  // Time moves on so that the equality with last_check_at below can hold only if the 304 itself
  // counted as a successful check.
  services->advance(60);
  c->check_for_updates(true);
  EXPECT_EQ(services->requests.back().etag, "\"e1\"");
  // A 304 may bring a new ETag. It replaces the stored one while the manifest and its feed URL
  // stay as they were.
  services->answer(not_modified("\"e2\""));
  EXPECT_EQ(c->update_state->kind, K::Available);
  EXPECT_EQ(*c->last_check_at, services->clock);
  EXPECT_EQ(*c->cached_etag, "\"e2\"");
  EXPECT_EQ(defaults.string(Key::kCachedFeedUrl), feed_url);

  // Without cached bytes: the ETag is dropped and asked once more in full; a second 304 fails.
  auto fresh_defaults = std::make_unique<InMemorySettings>();
  // The options are filled in by hand because make() would use the fixture's settings, which
  // already hold a cached manifest from the first half.
  UpdateControllerOptions o;
  o.current_version = "1.0.0";
  o.preferred_platform_keys = {"linux-x86_64"};
  // The key is built as the controller builds it: base key, a dot, and the suffix of the feed URL.
  // The default feed applies because no environment is given. Storing an ETag without manifest
  // bytes creates the inconsistent cache under test.
  const std::string etag_key =
      std::string(Key::kCachedETag) + "." +
      UpdateController::feed_cache_key_suffix(std::string(UpdateConstants::default_feed_url()));
  fresh_defaults->set_string(etag_key, "\"old\"");
  UpdateController d(services, *fresh_defaults, o);
  d.check_for_updates(true);
  EXPECT_EQ(services->requests.back().etag, "\"old\"");
  const auto before = services->requests.size();
  services->answer(not_modified());
  // The repeat goes out from inside the answer's callback, so it is already in the list when
  // answer returns.
  ASSERT_EQ(services->requests.size(), before + 1);
  EXPECT_FALSE(services->requests.back().etag);
  EXPECT_FALSE(fresh_defaults->string(etag_key));
  // One repeat is the limit: a server that keeps answering 304 leads to an error and not to an
  // endless loop of requests.
  services->answer(not_modified());
  ASSERT_EQ(d.update_state->kind, K::Error);
  EXPECT_EQ(*d.update_state->error, UpdateError::malformed_manifest("Unexpected 304 without cached manifest."));
}

TEST_F(UpdateControllerTest, CancellingPutsTheEarlierStateBack) {
  auto c = make();
  c->check_for_updates(true);
  // This first check exists to create an offer, so that cancelling has a state other than Idle to
  // return to.
  services->answer(fetched("9.9.9"));
  c->check_for_updates(true);
  EXPECT_EQ(c->update_state->kind, K::Checking);
  c->cancel_all_operations();
  EXPECT_TRUE(services->requests.back().cancelled);
  EXPECT_EQ(c->update_state->kind, K::Available);
  // The cancelled request is still the last in the list, so answer reaches its old callback.
  // Without a guard, this late end could overwrite the restored offer.
  services->answer(UpdateError::cancelled());  // the late answer of the cancelled request changes nothing
  EXPECT_EQ(c->update_state->kind, K::Available);
  EXPECT_FALSE(c->check_running());

  // An invalid feed URL text: a user check shows the error at once, without a request.
  auto bad = make({{"QUARRIN_UPDATE_URL", "not a url"}});
  const auto n = services->requests.size();
  // The same bad address is silent in the background, where the state stays Idle, and is reported
  // when the user asks. Neither call may reach the network.
  bad->check_for_updates(false);
  EXPECT_EQ(bad->update_state->kind, K::Idle);
  bad->check_for_updates(true);
  EXPECT_EQ(bad->update_state->kind, K::Error);
  EXPECT_EQ(*bad->update_state->error, UpdateError::invalid_feed_url("not a url"));
  EXPECT_EQ(services->requests.size(), n);
}

TEST_F(UpdateControllerTest, ClearingASkippedVersionJudgesTheCacheAgain) {
  // The skip is stored before make() because the controller reads its settings when it is built.
  defaults.set_string(Key::kSkippedVersion, "9.9.9");
  auto c = make();
  c->check_for_updates(false);
  services->answer(fetched("9.9.9"));
  EXPECT_EQ(c->update_state->kind, K::Idle);  // skipped: quiet in the background
  c->check_for_updates(true);
  // The 304 can lead to an offer only because the silent background check cached its manifest
  // although the version was skipped.
  services->answer(not_modified());
  ASSERT_EQ(c->update_state->kind, K::Available);
  EXPECT_TRUE(c->update_state->info->was_previously_skipped);
  c->clear_skipped_version();
  EXPECT_FALSE(defaults.string(Key::kSkippedVersion));
  // The state is still Available with the same release, but its info has been worked out again
  // without the skip, so the mark is gone and no request was needed.
  EXPECT_FALSE(c->update_state->info->was_previously_skipped);
}

namespace {

// A downloaded package in a temporary folder and the manifest offering it, signed or not.
struct Package {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quarrin-ctl-" + std::to_string(::getpid()));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Package() {
    // sodium_init returns 1 when the library is already initialised, which happens from the second
    // package on, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    std::filesystem::create_directories(dir);
  }
  ~Package() { std::filesystem::remove_all(dir); }
  std::string public_hex() const {
    // Two hex digits per byte and a terminating zero: 32 key bytes need 65 characters.
    // sodium_bin2hex returns the buffer, which is copied into the returned string before it goes
    // out of scope.
    char out[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    return sodium_bin2hex(out, sizeof out, pk, sizeof pk);
  }
  std::string sign(const std::string& sha) const {
    // What is signed is a message built from the digest, not the file's bytes. The signature
    // therefore vouches for a file only together with a check that the file has this digest.
    const std::string m = package_signature_message(sha);
    unsigned char sig[crypto_sign_BYTES];
    // The length output is null because a detached signature has the fixed size crypto_sign_BYTES.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    char out[crypto_sign_BYTES * 2 + 1];
    return sodium_bin2hex(out, sizeof out, sig, sizeof sig);
  }
  DownloadedAsset file(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that is flushed and closed at the end of this statement. With a
    // named stream the digest below could be computed before the bytes had reached the file.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return {dir / name, static_cast<std::int64_t>(bytes.size()), compute_file_sha256(dir / name)};
  }
  // Describes a 2.0.0 release whose size of 5 fits the text "hello" the tests write. The digest is
  // written with a space in front, and the download request is later expected to hold it without
  // one. A missing signature becomes an empty string, so the field is present either way.
  static ManifestFetchResult manifest(const std::string& sha, const std::optional<std::string>& sig,
                                      bool mandatory = false) {
    ManifestFetchResult r;
    r.raw_data = R"({"schema_version":1,"product":"quarrin","version":"2.0.0","mandatory":)" +
                 std::string(mandatory ? "true" : "false") + R"(,"platforms":{"linux-x86_64":{"url":"https://)" +
                 std::string(UpdateConstants::official_download_host()) + R"(/q.tar.zst","size":5,"sha256":" )" + sha +
                 R"(","ed25519_sig":")" + sig.value_or("") + R"("}}})";
    r.manifest = decode_manifest(r.raw_data);
    r.etag = "\"e2\"";
    return r;
  }
};

}  // namespace

TEST_F(UpdateControllerTest, DownloadVerifiesDigestAndSignatureAndStages) {
  Package pkg;
  // The trusted key has to be in place before make(), or the controller would accept the download
  // by its digest alone and the signature would go untested.
  keys = std::vector<std::string>{pkg.public_hex()};
  auto c = make();
  const auto good = pkg.file("good.tar.zst", "hello");
  c->check_for_updates(true);
  services->answer(Package::manifest(good.sha256, pkg.sign(good.sha256)));
  ASSERT_EQ(c->update_state->kind, K::Available);

  c->download_available_update();
  ASSERT_EQ(c->update_state->kind, K::Downloading);
  // The total comes from the manifest's size, before the download has reported any progress.
  EXPECT_EQ(c->update_state->total_bytes, 5);
  ASSERT_EQ(services->downloads.size(), 1u);
  EXPECT_EQ(services->downloads[0].request.expected_sha256, good.sha256);
  c->download_available_update();  // refused while one runs
  EXPECT_EQ(services->downloads.size(), 1u);
  services->downloads[0].progress(3, 5);
  EXPECT_EQ(c->update_state->bytes_received, 3);
  // The finished download points to a real file on disk, because the controller deletes it later
  // and the test looks for it.
  services->downloads[0].done(good);
  ASSERT_EQ(c->update_state->kind, K::ReadyToInstall);
  EXPECT_EQ(c->update_state->downloaded_file, good.file);
  EXPECT_EQ(c->update_state->verified_sha256, good.sha256);
  EXPECT_TRUE(c->update_state->signature_verified);
  EXPECT_EQ(c->staged_files().count(good.file), 1u);
  // The first download is over, so its callback must not pull the state back to Downloading.
  services->downloads[0].progress(5, 5);  // late: changes nothing
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);

  // A later check of the same release keeps the verified download.
  c->check_for_updates(true);
  // The 304 makes the controller judge the cached manifest again. It finds the release it has
  // already staged, so it does not fall back to a plain offer that would need a second download.
  services->answer(not_modified());
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);
  EXPECT_EQ(c->update_state->downloaded_file, good.file);

  // Skipping deletes the staged package, persists the trimmed version and goes idle.
  c->skip_version(" \n ");
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);
  c->skip_version(" 2.0.0\n");
  EXPECT_EQ(defaults.string(Key::kSkippedVersion), "2.0.0");
  EXPECT_EQ(c->update_state->kind, K::Idle);
  EXPECT_FALSE(std::filesystem::exists(good.file));
  // Resetting judges the cached manifest again, without a request.
  const auto n = services->requests.size();
  c->clear_skipped_version();
  // The offer comes back as Available and not as ReadyToInstall because skipping deleted the
  // package.
  EXPECT_EQ(c->update_state->kind, K::Available);
  EXPECT_EQ(services->requests.size(), n);
}

TEST_F(UpdateControllerTest, RefusedDownloadsAreDeletedAndKeepTheRelease) {
  Package pkg;
  keys = std::vector<std::string>{pkg.public_hex()};
  auto c = make();
  // The digest of "hello" is the one promised in each manifest below; the cases differ in the
  // signature or in the bytes delivered.
  const std::string sha = compute_file_sha256((pkg.file("x", "hello")).file);
  struct Case {
    std::string what;
    std::optional<std::string> sig;
    std::string bytes;
    UpdateError::Kind error;
  };
  // A second key pair gives a signature that is well formed and covers the right digest but comes
  // from a key outside the trusted list. It shares pkg's folder, so it must live as long as the
  // loop.
  Package stranger;
  const std::vector<Case> cases = {
      {"digest differs", pkg.sign(sha), "hellO", UpdateError::Kind::Sha256Mismatch},
      {"no signature", std::nullopt, "hello", UpdateError::Kind::InstallFailed},
      {"another key", stranger.sign(sha), "hello", UpdateError::Kind::InstallFailed},
  };
  // One controller goes through all the cases, so from the second on the check starts from the
  // error left by the one before and must still reach a fresh offer.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c->check_for_updates(true);
    services->answer(Package::manifest(sha, k.sig));
    ASSERT_EQ(c->update_state->kind, K::Available);
    c->download_available_update();
    // The file is written again in each round because the refused one was deleted. "hellO" has the
    // same 5 bytes as "hello" in number, so its length cannot give the difference away; the digest
    // has to.
    const auto file = pkg.file("d", k.bytes);
    services->downloads.back().done(file);
    ASSERT_EQ(c->update_state->kind, K::Error);
    EXPECT_EQ(c->update_state->error->kind, k.error);
    if (k.error == UpdateError::Kind::InstallFailed) {
      EXPECT_EQ(c->update_state->error->message(false),
                "Update installation failed: Update package signature is missing or invalid.");
    }
    ASSERT_TRUE(c->update_state->info) << "the error keeps the release for a retry";
    EXPECT_FALSE(std::filesystem::exists(file.file));
    // A refused file must not stay in the staged set, which would otherwise name a file that is
    // gone.
    EXPECT_TRUE(c->staged_files().empty());
  }
  // A retry from the error state starts from its release.
  c->download_available_update();
  EXPECT_EQ(c->update_state->kind, K::Downloading);
}

TEST_F(UpdateControllerTest, CancelReturnsToTheOfferAndDropsTheFile) {
  Package pkg;
  auto c = make();  // a development copy: digest only
  const auto good = pkg.file("good", "hello");
  c->check_for_updates(true);
  // No signature is offered and none is demanded, since keys is left empty in this test.
  services->answer(Package::manifest(good.sha256, std::nullopt));
  c->download_available_update();
  c->cancel_download();
  EXPECT_EQ(c->update_state->kind, K::Available);
  EXPECT_TRUE(services->downloads[0].cancelled);
  // A new download starts; the cancelled one's late end leaves it alone and its file goes.
  c->download_available_update();
  ASSERT_EQ(services->downloads.size(), 2u);
  services->downloads[0].progress(1, 5);
  // The file is complete and its digest is right, but it belongs to the cancelled download.
  // Accepting it would end the second download's state; keeping it would leave a stray file
  // behind.
  services->downloads[0].done(good);
  EXPECT_EQ(c->update_state->kind, K::Downloading);
  EXPECT_EQ(c->update_state->bytes_received, 0);
  EXPECT_FALSE(std::filesystem::exists(good.file));
  // A download that ends as cancelled returns to the offer and is not shown as an error.
  services->downloads[1].done(UpdateError::cancelled());
  EXPECT_EQ(c->update_state->kind, K::Available);
  // Without a signature check the ready state still needs the digest.
  c->download_available_update();
  // The bytes are written under a new name because the first file was deleted above; the same
  // content gives the digest the manifest expects.
  services->downloads.back().done(pkg.file("again", "hello"));
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);

  // The install hand-off.
  const auto info = *c->update_state->info;
  const auto file = c->update_state->downloaded_file;
  c->mark_installing(info);
  EXPECT_EQ(c->update_state->kind, K::Installing);
  c->restore_ready_to_install(info, file, good.sha256);
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);
  // No release is passed, so the controller falls back on the one its current state holds. After
  // the skip below the state is Idle and holds none, so the same call gives an error without a
  // release and with the fallback page.
  c->mark_install_error(UpdateError::install_failed("boom"), std::nullopt);
  EXPECT_EQ(c->update_state->kind, K::Error);
  EXPECT_EQ(c->update_state->info, info);
  c->skip_version("2.0.0");
  c->mark_install_error(UpdateError::install_failed("boom"), std::nullopt);
  EXPECT_FALSE(c->update_state->info);
  EXPECT_EQ(c->update_state->download_page_url, UpdateConstants::fallback_download_page_url());
}

TEST_F(UpdateControllerTest, DownloadIsRefusedWithoutAnOffer) {
  auto c = make();
  c->download_available_update();
  EXPECT_TRUE(services->downloads.empty());
  EXPECT_EQ(c->update_state->kind, K::Idle);
  // An error without a release offers nothing to download either.
  c->mark_install_error(UpdateError::install_failed("x"), std::nullopt);
  c->download_available_update();
  EXPECT_TRUE(services->downloads.empty());

  // A copy the distribution installed is told of the release but never downloads it.
  Package pkg;
  keys = std::vector<std::string>{pkg.public_hex()};
  // The package is correctly signed and its key is trusted, so the refusal can only come from this
  // flag, which make() passes on.
  read_only = true;
  auto usr = make();
  const auto good = pkg.file("good.tar.zst", "hello");
  usr->check_for_updates(true);
  services->answer(Package::manifest(good.sha256, pkg.sign(good.sha256)));
  ASSERT_EQ(usr->update_state->kind, K::Available);
  usr->download_available_update();
  EXPECT_TRUE(services->downloads.empty());
  EXPECT_EQ(usr->update_state->kind, K::Available);
}

TEST(ActiveSessionSnapshot, CountsLiveWorkFromTheStoreState) {
  using quarrin::protocol::HostEnv;
  using quarrin::protocol::HostProtocol;
  using quarrin::protocol::SessionInfo;
  using quarrin::protocol::SessionState;
  using quarrin::protocol::SftpTransferProgress;
  // Builds a session with just the four fields the counting looks at: host, protocol, environment
  // and state.
  const auto session = [](std::string host, HostProtocol p, HostEnv env, SessionState st) {
    SessionInfo s;
    s.host_id = std::move(host);
    s.protocol = p;
    s.host_env = env;
    s.state = st;
    return s;
  };
  EXPECT_EQ(snapshot_of({}, {}, 0), ActiveSessionSnapshot{});
  EXPECT_EQ(snapshot_of({}, {}, 0).summary(false), "");
  // The expected counts work out as 1 and 2 for SSH, with Brisle counted as SSH and connecting as
  // live, 4 for RDP, and 5 and 0x80000001 for local terminals. Entry 5 is marked Prod but adds
  // nothing to the production counts.
  std::map<std::uint32_t, SessionInfo> sessions = {
      {1, session("h1", HostProtocol::Ssh, HostEnv::Prod, SessionState::Connected)},
      {2, session("h2", HostProtocol::Brisle, HostEnv::Dev, SessionState::Connecting)},
      {3, session("h3", HostProtocol::Ssh, HostEnv::Prod, SessionState::Disconnected)},  // not live
      {4, session("h4", HostProtocol::Rdp, HostEnv::Prod, SessionState::Reconnecting)},
      {5, session("__quarrin_local__", HostProtocol::Ssh, HostEnv::Prod, SessionState::Connected)},
      {0x80000001u, session("any", HostProtocol::Ssh, HostEnv::Dev, SessionState::Connected)},
      {0xA0000001u, session("h5", HostProtocol::Ssh, HostEnv::Dev, SessionState::Error)},
  };
  std::vector<SftpTransferProgress> transfers(3);
  transfers[1].completed = true;
  // The error is present though its text is empty, and presence decides. Of the three transfers
  // only the untouched first one is left in progress.
  transfers[2].error = "";  // failed: not in progress
  const auto snap = snapshot_of(sessions, transfers, 2);
  // The arguments are SSH, RDP, SFTP, tunnels, local terminals, production SSH and production RDP.
  // The total adds the first five, 2 + 1 + 1 + 2 + 2 = 8; the last two are shares of the first two
  // and are not added again.
  EXPECT_EQ(snap, ActiveSessionSnapshot::make(2, 1, 1, 2, 2, 1, 1));
  EXPECT_EQ(snap.total_active_count(), 8);
  EXPECT_EQ(snap.production_session_count(), 2);
  EXPECT_EQ(snap.summary(false),
            "2 active SSH session(s) (1 PROD), 1 active RDP session(s) (1 PROD), 2 active port forward tunnel(s), "
            "1 in-progress SFTP transfer(s), 2 local terminal session(s)");
  // A local terminal counts as active but not as remote work.
  EXPECT_EQ(ActiveSessionSnapshot::make(0, 0, 0, 0, 1, 0, 0).has_active_remote_work(), false);
  // Negative counts are raised to zero, so they cannot lower the total.
  EXPECT_EQ(ActiveSessionSnapshot::make(-5, 0, 0, 0, 0, 0, 0).ssh, 0);
}

TEST_F(UpdateControllerTest, InstallFlowGuardsLiveSessionsAndHandlesEachEnd) {
  Package pkg;
  auto c = make();
  const auto good = pkg.file("good", "hello");
  c->check_for_updates(true);
  services->answer(Package::manifest(good.sha256, std::nullopt));
  c->download_available_update();
  services->downloads.back().done(good);
  ASSERT_EQ(c->update_state->kind, K::ReadyToInstall);

  LanguageStore l;
  // The snapshot hook reads this variable by reference, so assigning to it changes what the flow
  // sees on its next request.
  ActiveSessionSnapshot live;
  std::vector<InstallRequest> runs;
  // Holds the installer's completion, so the test decides when and how an installation ends. The
  // fake installer itself changes nothing on disk.
  InstallFlowHooks::InstallDone finish;
  int relaunched = 0;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::string> toasts;
  InstallFlowHooks hooks;
  hooks.snapshot = [&] { return live; };
  // Only the process id comes from here; the flow adds the package, its digest and the version
  // from the ready state.
  hooks.base_request = [] {
    InstallRequest r;
    r.running_pid = 42;
    return r;
  };
  hooks.run_installer = [&](InstallRequest r, InstallFlowHooks::InstallDone done) {
    runs.push_back(std::move(r));
    finish = std::move(done);
  };
  hooks.relaunch = [&] { ++relaunched; };
  // Keeps the file manager's answer open, which allows the flow to be examined between showing the
  // package and learning whether that worked.
  std::function<void(bool)> reveal_done;
  hooks.reveal = [&](const std::filesystem::path& p, std::function<void(bool)> done) {
    revealed.push_back(p);
    reveal_done = std::move(done);
  };
  hooks.toast = [&](const std::string& t, double) { toasts.push_back(t); };
  // The hooks refer to the locals above, which are declared before the flow and so outlive it.
  InstallFlow flow(*c, l, hooks);

  // One local terminal is enough to ask first; nothing starts.
  live = ActiveSessionSnapshot::make(0, 0, 0, 0, 1, 0, 0);
  // A value returned means that the user must confirm first. Here it is set by a local terminal
  // alone, although that does not count as remote work.
  ASSERT_TRUE(flow.request_install());
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);
  const auto plain = session_alert(ActiveSessionSnapshot::make(1, 0, 0, 0, 0, 0, 0), l);
  EXPECT_EQ(plain.title, "Active Sessions Will Be Disconnected");
  EXPECT_EQ(plain.message,
            "You currently have 1 active item(s): 1 active SSH session(s).\n\nInstalling the update will quit Quarrin "
            "and disconnect these sessions before relaunching.");
  // The sixth argument marks the SSH session as production, which changes the closing sentence of
  // the message to the stronger wording.
  EXPECT_TRUE(session_alert(ActiveSessionSnapshot::make(1, 0, 0, 0, 0, 1, 0), l)
                  .message.ends_with("disconnect all active SSH, RDP, SFTP, and port-forwarding sessions."));

  // Nothing live: installs at once with the verified file.
  live = {};
  EXPECT_FALSE(flow.request_install());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(c->update_state->kind, K::Installing);
  EXPECT_EQ(runs[0].package, good.file);
  EXPECT_EQ(runs[0].expected_sha256, good.sha256);
  EXPECT_EQ(runs[0].manifest_version, "2.0.0");
  EXPECT_EQ(runs[0].running_pid, 42);
  // The state is Installing by now, so a second start is refused and the installer cannot run
  // twice on one package.
  EXPECT_FALSE(flow.execute_install_now()) << "only from the ready state";

  // The package shown instead: toast, reason, and ready again with the same file.
  InstallOutcome shown{InstallOutcome::Kind::RevealPackage, FallbackReason::ReadOnlyDestination, good.file};
  finish(shown);
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{good.file});
  // The note names the package at once; the toast waits for the file manager's answer.
  ASSERT_TRUE(*flow.fallback_note);
  EXPECT_EQ(flow.fallback_note->value().reason, FallbackReason::ReadOnlyDestination);
  // The first star reads the observable value, the second the optional inside it.
  EXPECT_EQ(fallback_text(**flow.fallback_note, l),
            "The installation folder is not writable by this user, so the update was not installed. The verified "
            "update package is at " +
                good.file.string() + ". Opening it in the file manager…");
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(c->update_state->kind, K::ReadyToInstall);
  EXPECT_EQ(c->update_state->downloaded_file, good.file);
  ASSERT_TRUE(reveal_done);
  reveal_done(false);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_TRUE(toasts[0].ends_with(good.file.string() + ". No file manager opened it.")) << toasts[0];
  // The field is empty while the answer is pending and then holds true or false, so a failure can
  // be told from a wait.
  EXPECT_EQ(flow.fallback_note->value().shown, std::optional<bool>(false));
  // The note stores the reason and the path, not finished text, so the same note reads in the new
  // language at once.
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_TRUE(fallback_text(**flow.fallback_note, l).ends_with("。没有文件管理器打开它。"));
  FallbackNote opened{FallbackReason::DevelopmentMode, "/x/p.tar.zst", true};
  EXPECT_TRUE(fallback_text(opened, l).ends_with("位于 /x/p.tar.zst。已在文件管理器中显示。"));
  l.language.set(UiLanguage::English);
  EXPECT_EQ(fallback_text(opened, l),
            "Running in development mode (not from an installed Quarrin), so the update was not installed. The "
            "verified update package is at /x/p.tar.zst. It has been shown in the file manager.");

  // An installer error goes to the controller with the release.
  ASSERT_TRUE(flow.execute_install_now());
  // Starting again removes the old note, so a reason from the last attempt does not stand beside a
  // running installation.
  EXPECT_FALSE(*flow.fallback_note);
  // No package has been shown since, so this is still the callback of the first attempt.
  reveal_done(true);  // a late answer about an earlier package changes nothing
  EXPECT_FALSE(*flow.fallback_note);
  EXPECT_EQ(toasts.size(), 1u);
  finish(UpdateError::sha256_mismatch(std::string(64, 'a'), std::string(64, 'b')));
  EXPECT_EQ(c->update_state->kind, K::Error);
  EXPECT_TRUE(c->update_state->info);

  // A scheduled relaunch quits.
  c->restore_ready_to_install(*c->update_state->info, good.file, good.sha256);
  ASSERT_TRUE(flow.execute_install_now());
  finish(InstallOutcome{InstallOutcome::Kind::RelaunchScheduled});
  EXPECT_EQ(relaunched, 1);
}

TEST(UpdateViews, DetailCardAndFooters) {
  LanguageStore l;
  UpdateAvailableInfo info;
  info.current_version = SemanticVersion(1, 0, 0);
  info.latest_version = SemanticVersion(2, 0, 0);
  info.manifest.version = "2.0.0";
  // Padded on purpose: the card trims the text and keeps only its date part.
  info.manifest.published_at = "  2025-03-04T10:00:00Z ";
  info.manifest.download_page_url = "https://quarrin.dev/releases";
  // Upper case on purpose: the card shows the first 12 digits in lower case.
  info.asset.sha256 = std::string(64, 'A');
  info.asset.url = "https://example.invalid/q.tar.zst";
  // A size of zero counts as unknown, and the card leaves it out instead of showing 0 bytes.
  info.asset.size = 0;

  auto card = detail_card_model(info, std::nullopt, l);
  EXPECT_EQ(card.from_version, "v1.0.0");
  EXPECT_FALSE(card.size);
  EXPECT_EQ(card.digest_label, "SHA-256: aaaaaaaaaaaa…");
  EXPECT_FALSE(card.digest_verified);
  EXPECT_EQ(card.format, "ZST");
  EXPECT_EQ(card.published_on, "2025-03-04");
  EXPECT_TRUE(card.notes.empty());
  info.asset.size = 1'500'000;
  // A verified digest takes the place of the manifest's, so the label shows b's and not a's. The
  // size uses decimal units: 1,500,000 bytes are 1.5 MB.
  card = detail_card_model(info, std::string(64, 'b'), l);
  EXPECT_EQ(card.size, "1.5 MB");
  EXPECT_EQ(card.digest_label, "SHA-256 Verified · bbbbbbbbbbbb…");
  EXPECT_EQ(card.digest_tooltip, "Click to copy full SHA-256: " + std::string(64, 'b'));
  EXPECT_FALSE(should_scroll_release_notes("1\n2\n3\n4\n5"));
  EXPECT_TRUE(should_scroll_release_notes("1\n2\n3\n4\n5\n6"));
  // A CRLF counts as one line break. Counted as two, these five lines would pass the limit of five
  // and scroll.
  EXPECT_FALSE(should_scroll_release_notes("1\r\n2\r\n3\r\n4\r\n5"));
  EXPECT_FALSE(should_scroll_release_notes(std::string(260, 'x')));
  // Length counts apart from lines: 260 characters on one line still fit, 261 scroll.
  EXPECT_TRUE(should_scroll_release_notes(std::string(261, 'x')));

  UpdateState s = UpdateState::available(info);
  auto f = footer_model(s, {}, l);
  ASSERT_EQ(f.actions.size(), 2u);
  EXPECT_EQ(f.actions[0].second, "Download & Update");
  EXPECT_EQ(f.link->second, "https://quarrin.dev/releases");
  // The offer has two actions, and a mandatory release loses the one for skipping.
  s.info->manifest.mandatory = true;
  EXPECT_EQ(footer_model(s, {}, l).actions.size(), 1u) << "a mandatory release cannot be skipped";

  s.kind = K::Downloading;
  struct Case {
    std::int64_t received;
    std::optional<std::int64_t> total;
    std::string text;
  };
  // Percentages round half up and stop at 100: 199 of 200 is 99.5 and gives 100, 1 of 200 is 0.5
  // and gives 1, 1 of 8 is 12.5 and gives 13, and 300 of 200 is capped. A total that is missing or
  // zero gives no percentage, which also avoids a division by zero.
  for (const auto& c : std::vector<Case>{{199, 200, "Downloading… 199 bytes / 200 bytes (100%)"},
                                         {1, 200, "Downloading… 1 bytes / 200 bytes (1%)"},
                                         {1, 8, "Downloading… 1 bytes / 8 bytes (13%)"},
                                         {300, 200, "Downloading… 300 bytes / 200 bytes (100%)"},
                                         {5, std::nullopt, "Downloading… 5 bytes"},
                                         {5, 0, "Downloading… 5 bytes"}}) {
    s.bytes_received = c.received;
    s.total_bytes = c.total;
    f = footer_model(s, {}, l);
    EXPECT_EQ(f.text, c.text);
    // Without a known share there is no bar to fill, so the footer shows itself as busy instead.
    EXPECT_EQ(f.busy, !f.fraction);
    EXPECT_EQ(f.actions.front().first, FooterAction::Cancel);
  }
  s.kind = K::ReadyToInstall;
  EXPECT_FALSE(footer_model(s, {}, l).banner);
  // Checked by digest only (no trusted key): the footer says the signature was not checked.
  EXPECT_TRUE(footer_model(s, {}, l).text.starts_with("Release signature not checked")) << footer_model(s, {}, l).text;
  s.signature_verified = true;
  EXPECT_EQ(footer_model(s, {}, l).text, "");
  f = footer_model(s, ActiveSessionSnapshot::make(0, 0, 0, 2, 0, 0, 0), l);
  EXPECT_EQ(*f.banner,
            "Active sessions detected: 2 active port forward tunnel(s). You will be asked to confirm before quitting.");
  EXPECT_FALSE(f.banner_production);
  // One session marked as production is enough to set this flag; the tunnels above set the banner
  // but not the flag.
  EXPECT_TRUE(footer_model(s, ActiveSessionSnapshot::make(1, 0, 0, 0, 0, 1, 0), l).banner_production);
  EXPECT_EQ(f.actions.front().second, "Install & Relaunch");
}

TEST(UpdateViews, PillFollowsTheState) {
  LanguageStore l;
  UpdateState s;
  EXPECT_FALSE(pill_model(s, l));
  // These states belong to the Updates page; the pill stays hidden, even for an error.
  for (auto k : {K::Checking, K::UpToDate, K::ComingSoon, K::IncompatibleSystem, K::Error}) {
    s.kind = k;
    EXPECT_FALSE(pill_model(s, l));
  }
  UpdateAvailableInfo info;
  info.latest_version = *SemanticVersion::parse("9.9.9");
  s = UpdateState::available(info);
  EXPECT_EQ(pill_model(s, l)->label, "v9.9.9");
  EXPECT_EQ(pill_model(s, l)->tooltip, "Quarrin v9.9.9 is available — click to review and update");
  s.kind = K::Downloading;
  // The same rounding as in the footer: 99.9 gives 100, 33.3 gives 33, 0.5 gives 1, and 5000 of
  // 1000 is capped. With no usable total the label is a word instead of a number.
  const std::tuple<std::int64_t, std::optional<std::int64_t>, const char*> progress[] = {
      {999, 1000, "100%"},  {1, 3, "33%"}, {1, 200, "1%"}, {5000, 1000, "100%"}, {5, std::nullopt, "Downloading"},
      {5, 0, "Downloading"}};
  for (const auto& [got, total, label] : progress) {
    s.bytes_received = got;
    s.total_bytes = total;
    EXPECT_EQ(pill_model(s, l)->label, label);
  }
  s.kind = K::ReadyToInstall;
  EXPECT_EQ(pill_model(s, l)->label, "Restart to Update");
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(pill_model(s, l)->label, "重启以更新");
  s.kind = K::Downloading;
  s.total_bytes = 3;
  s.bytes_received = 1;
  EXPECT_EQ(pill_model(s, l)->label, "33%");
}

TEST(UpdateViews, PageTexts) {
  LanguageStore l;
  // Only 6, 24, 72 and 168 hours have wording of their own. Other values go into a general pattern
  // that does not adapt to the singular, hence "Every 1 Hours".
  const std::pair<std::int64_t, const char*> intervals[] = {{6, "Every 6 Hours"},   {24, "Daily (24 Hours)"},
                                                            {72, "Every 3 Days"},   {168, "Weekly (7 Days)"},
                                                            {48, "Every 48 Hours"}, {1, "Every 1 Hours"}};
  for (const auto& [h, text] : intervals) EXPECT_EQ(interval_label(h, l), text);
  EXPECT_EQ(last_checked_description(std::nullopt, l), "Last checked: Never");
  // The moment is 14 November 2023, 22:13 UTC, which is already the 15th further east. Stopping
  // after "Nov 1" lets the test pass in either time zone.
  EXPECT_TRUE(last_checked_description(1'700'000'000.0, l).starts_with("Last checked: Nov 1"));
  // A failed check after the last good one (or with none) is said; an older failure is not.
  EXPECT_TRUE(last_checked_description(std::nullopt, 1'700'000'000.0, l).starts_with("Last check failed: Nov 1"));
  EXPECT_TRUE(last_checked_description(std::nullopt, 1'700'000'000.0, l).ends_with(" · never checked successfully"));
  EXPECT_TRUE(last_checked_description(1'600'000'000.0, 1'700'000'000.0, l).find(" · last successful: Sep 13, 2020") !=
              std::string::npos);
  EXPECT_TRUE(last_checked_description(1'700'000'000.0, 1'600'000'000.0, l).starts_with("Last checked: Nov 1"));
  EXPECT_TRUE(page_texts(l).security_note.find("HTTPS") != std::string::npos);
  EXPECT_TRUE(page_texts(l, false).security_note.starts_with("This feed is plain HTTP"));
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_TRUE(last_checked_description(1'700'000'000.0, l).starts_with("上次检查：2023年11月1"));
  EXPECT_TRUE(last_checked_description(std::nullopt, 1'700'000'000.0, l).starts_with("上次检查失败：2023年11月1"));
  l.language.set(UiLanguage::English);

  EXPECT_EQ(check_button_model(UpdateState::checking()).spinning, true);
  EXPECT_EQ(check_button_model(UpdateState::checking()).enabled, false);
  UpdateState downloading{K::Downloading};
  // A running download blocks a new check, but the button does not spin, because it is not a check
  // that is running.
  EXPECT_FALSE(check_button_model(downloading).enabled);
  EXPECT_FALSE(check_button_model(downloading).spinning);
  EXPECT_TRUE(check_button_model(UpdateState::failed(UpdateError::cancelled(), std::nullopt, std::nullopt)).enabled);

  using B = StatusCardModel::Block;
  EXPECT_EQ(status_card_model(UpdateState::idle(), {}, l).block, B::None);
  // An empty skipped version counts as none, so no card appears for it.
  EXPECT_EQ(status_card_model(UpdateState::idle(), {std::string()}, l).block, B::None);
  const auto skipped = status_card_model(UpdateState::idle(), {std::string("2.0.0")}, l);
  EXPECT_EQ(skipped.body, "Skipped version v2.0.0. Click \"Check for Updates Now\" to review it again.");
  EXPECT_EQ(skipped.actions.at(0).first, CardAction::Reset);

  UpdateState up{K::UpToDate};
  up.current_version = "1.0.0";
  // The feed's version is older than the running one. This still reads as up to date, and the body
  // names the running version, not the feed's.
  up.latest_version = "0.9.0";
  EXPECT_EQ(status_card_model(up, {}, l).title, "Quarrin is Up to Date");
  EXPECT_EQ(status_card_model(up, {}, l).body, "You are running the latest release (v1.0.0).");

  UpdateState soon{K::ComingSoon};
  // The download page is plain HTTP while the homepage is HTTPS, so the missing link below shows
  // that the second is not used in place of the first. The notes exist in English only, for the
  // language fallback.
  soon.manifest = decode_manifest(
      R"({"schema_version":1,"product":"quarrin","version":"3.0.0","download_page_url":"http://quarrin.dev/x","homepage_url":"https://quarrin.dev/","release_notes":{"en":"Notes"}})");
  const auto soon_card = status_card_model(soon, {std::nullopt, "unknown"}, l);
  EXPECT_EQ(soon_card.body, "The unknown installer for v3.0.0 is not published yet. Check back soon.");
  EXPECT_FALSE(soon_card.link);  // the download page fails and the homepage is not tried
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(status_card_model(soon, {}, l).notes, "Notes");  // English notes shown in Chinese
  l.language.set(UiLanguage::English);

  UpdateState old{K::IncompatibleSystem};
  old.manifest = soon.manifest;
  // The title repeats this text as given, "2.38", without padding it to three parts.
  old.required_min_os = "2.38";
  old.current_os = "2.36.0";
  EXPECT_EQ(status_card_model(old, {}, l).title, "glibc 2.38+ Required for v3.0.0");
  EXPECT_EQ(status_card_model(old, {}, l).body,
            "This system runs glibc 2.36.0. Upgrade the system to install this release.");

  const auto failed =
      status_card_model(UpdateState::failed(UpdateError::http_status(404), std::nullopt, std::nullopt), {}, l);
  EXPECT_EQ(failed.title, "Update Check / Download Failed");
  EXPECT_EQ(failed.actions.size(), 1u);
  EXPECT_EQ(failed.actions[0].first, CardAction::Retry);
  ASSERT_TRUE(failed.link);  // no page given: the fallback page
  EXPECT_EQ(failed.link->second, UpdateConstants::fallback_download_page_url());
  UpdateAvailableInfo info;
  info.latest_version = *SemanticVersion::parse("9.9.9");
  // A page is given here but not accepted, so the card has no link at all. The fallback page is
  // used only when no page was given, as in the case above. With a release known, a second action
  // joins the retry.
  const auto failed_release =
      status_card_model(UpdateState::failed(UpdateError::cancelled(), info, "https://evil.example/"), {}, l);
  EXPECT_EQ(failed_release.title, "Failed to Download / Install v9.9.9");
  EXPECT_EQ(failed_release.actions.size(), 2u);
  EXPECT_FALSE(failed_release.link);
}
