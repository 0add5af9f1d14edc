// The settings window's logic offscreen: tabs, the interface language and its persistence, the
// General page's lines and decisions, the Device Sync page's derived values and its passphrase form
// against a sync manager with in-memory services.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/sync_snapshot.hpp"
#include "quarrin/app/settings/settings_pages.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/update/state.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;

// Sets the process-wide language for one test and puts it back.
struct GlobalLanguage {
  // The default initializer runs ahead of the constructor body, so this holds the language that
  // was in force before set_language. The destructor puts back that value and not a fixed one,
  // which lets guards follow one another in a test.
  UiLanguage before = *LanguageStore::shared().language;
  explicit GlobalLanguage(UiLanguage l) { LanguageStore::shared().set_language(l); }
  ~GlobalLanguage() { LanguageStore::shared().set_language(before); }
};

// Raw strings match exactly: every tab survives a round trip through raw_value and
// settings_tab_from_raw, while another case, a trailing blank or an empty string gives no tab.
// settings_tab_title takes no language, so the test has to switch the process-wide one.
TEST(SettingsTabs, RawValuesAreExactAndTitlesFollowTheLanguage) {
  for (AppSettingsTab tab : kAllSettingsTabs) EXPECT_EQ(settings_tab_from_raw(raw_value(tab)), tab);
  EXPECT_EQ(raw_value(AppSettingsTab::DeviceSync), "deviceSync");
  EXPECT_EQ(raw_value(AppSettingsTab::BrisleP2p), "brisleP2p");
  for (std::string_view wrong : {"General", "GENERAL", "devicesync", "", "updates ", "brislep2p"})
    EXPECT_FALSE(settings_tab_from_raw(wrong)) << wrong;

  std::vector<std::string> english;
  {
    // This guard lives in an inner scope so that the language is back in place before the Chinese
    // guard below records its own starting value.
    GlobalLanguage en(UiLanguage::English);
    for (AppSettingsTab tab : kAllSettingsTabs) english.push_back(settings_tab_title(tab));
  }
  // The vector is filled in the order of kAllSettingsTabs, so this also pins Device Sync to the
  // fourth place; a tab inserted ahead of it fails here.
  EXPECT_EQ(english[3], "Device Sync");
  GlobalLanguage zh(UiLanguage::SimplifiedChinese);
  for (std::size_t i = 0; i < kAllSettingsTabs.size(); ++i) {
    const std::string chinese = settings_tab_title(kAllSettingsTabs[i]);
    // This title reads the same in both languages, so the rule that a translation differs from the
    // English text cannot be applied to it.
    if (kAllSettingsTabs[i] == AppSettingsTab::Mcp)
      EXPECT_EQ(chinese, "AI MCP");
    else
      EXPECT_NE(chinese, english[i]);
  }
  // The Chinese guard is still alive here, so it is the Chinese title that must keep this word
  // untranslated at its start.
  EXPECT_TRUE(settings_tab_title(AppSettingsTab::BrisleP2p).starts_with("Sorvane"));
}

TEST(SettingsTabs, UpdateDotOnlyOnUpdatesWhileAReleaseIsInHand) {
  using K = update::UpdateState::Kind;
  // The dot covers the whole run from Available to Installing. It is absent before a release is
  // found and goes away again on Error.
  const std::pair<K, bool> cases[] = {{K::Idle, false},          {K::Checking, false},   {K::UpToDate, false},
                                      {K::Available, true},      {K::Downloading, true}, {K::Verifying, true},
                                      {K::ReadyToInstall, true}, {K::Installing, true},  {K::Error, false}};
  for (const auto& [kind, dot] : cases) {
    update::UpdateState s;
    s.kind = kind;
    EXPECT_EQ(settings_tab_shows_update_dot(AppSettingsTab::Updates, s), dot) << static_cast<int>(kind);
    // General is asked in every state of the table, including those in which Updates has its dot,
    // so the tab itself must be part of the decision.
    EXPECT_FALSE(settings_tab_shows_update_dot(AppSettingsTab::General, s));
  }
}

TEST(InterfaceLanguage, StoredChoiceDecidesOnlyWhenExact) {
  // Of these values only the exact "zh-Hans" selects Chinese. Another case or an underscore form
  // falls to English, just as an empty or absent value does.
  const std::pair<std::optional<std::string>, UiLanguage> cases[] = {
      {std::nullopt, UiLanguage::English}, {"en", UiLanguage::English},    {"", UiLanguage::English},
      {"ZH-HANS", UiLanguage::English},    {"zh_CN", UiLanguage::English}, {"zh-Hans", UiLanguage::SimplifiedChinese}};
  for (const auto& [stored, expected] : cases) {
    auto defaults = std::make_shared<InMemorySettings>();
    if (stored) defaults->set_string(LanguageStore::kSettingsKey, *stored);
    // The count is taken after the seeding write, so only a write made by attach_defaults could
    // raise it.
    const auto writes = defaults->writes();
    LanguageStore store;
    store.attach_defaults(defaults);
    EXPECT_EQ(*store.language, expected) << stored.value_or("<none>");
    EXPECT_EQ(defaults->writes(), writes) << "reading the choice wrote it";
  }
  // A stored "en" wins over a Chinese locale; nothing stored leaves the locale's choice.
  auto en = std::make_shared<InMemorySettings>();
  en->set_string(LanguageStore::kSettingsKey, "en");
  LanguageStore from_locale;
  // The field is set directly, with no defaults attached yet, to stand for a language picked from
  // the locale.
  from_locale.language.set(UiLanguage::SimplifiedChinese);
  from_locale.attach_defaults(en);
  EXPECT_EQ(*from_locale.language, UiLanguage::English);
  LanguageStore untouched;
  untouched.language.set(UiLanguage::SimplifiedChinese);
  untouched.attach_defaults(std::make_shared<InMemorySettings>());
  EXPECT_EQ(*untouched.language, UiLanguage::SimplifiedChinese);
}

TEST(InterfaceLanguage, WritesOnlyChangesAndOnlyTheSharedStoreMovesTL) {
  // The guard fixes the language TL reads at the start, and on the way out it also undoes the
  // switch of the shared store made further down.
  GlobalLanguage en(UiLanguage::English);
  auto defaults = std::make_shared<InMemorySettings>();
  LanguageStore own;
  own.attach_defaults(defaults);
  // The store already holds English, so this is no change and nothing may be written. The switch
  // to Chinese that follows is a change and costs exactly one write.
  own.set_language(UiLanguage::English);
  EXPECT_EQ(defaults->writes(), 0u);
  own.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(defaults->string(LanguageStore::kSettingsKey), "zh-Hans");
  EXPECT_EQ(defaults->writes(), 1u);
  EXPECT_EQ(TL("en", "zh"), "en") << "a store of its own moved the process-wide language";

  // TL reads the shared store, so the same call that gave "en" above gives "zh" after this line.
  LanguageStore::shared().set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(TL("en", "zh"), "zh");
  EXPECT_EQ(LanguageStore::shared().locale(), "zh-Hans");
  EXPECT_EQ(app_language_from_raw("zh-Hans"), AppLanguage::SimplifiedChinese);
  EXPECT_FALSE(app_language_from_raw("zh-hans"));
}

TEST(GeneralPage, LanguageCardsSkipTheCurrentLanguageTheMenuDoesNot) {
  auto queue = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts(queue);
  LanguageStore l;
  // The last argument decides what a pick of the current language does. With true the call returns
  // false and shows no toast; with false it goes through and announces the language again.
  EXPECT_FALSE(choose_language(l, toasts, AppLanguage::English, true));
  EXPECT_FALSE(toasts.toast_message->has_value());
  EXPECT_TRUE(choose_language(l, toasts, AppLanguage::English, false));
  EXPECT_EQ(*toasts.toast_message, "Interface language switched to English");
  // Skipping applies to the current language alone: with the same true, a different language is
  // set and announced.
  EXPECT_TRUE(choose_language(l, toasts, AppLanguage::SimplifiedChinese, true));
  EXPECT_EQ(*l.language, UiLanguage::SimplifiedChinese);
  // The message is in the language just chosen, so its text has to follow the new choice and not
  // the one that was current when the call began.
  EXPECT_EQ(*toasts.toast_message, "界面语言已切换为简体中文");
}

TEST(GeneralPage, SummaryLines) {
  LanguageStore l;
  // Sizes are rounded to whole points with halves going up. 12.5 gives 13 where rounding half to
  // even would give 12, 13.5 gives 14, and 13.49 stays at 13.
  EXPECT_EQ(theme_summary("Deep", "Mono", 12.5), "Deep \u00B7 Mono 13 pt");
  EXPECT_EQ(theme_summary("Deep", "Mono", 13.5), "Deep \u00B7 Mono 14 pt");
  EXPECT_EQ(theme_summary("Deep", "Mono", 13.49), "Deep \u00B7 Mono 13 pt");
  EXPECT_EQ(theme_summary_for_id("quarrin-deep-sea", "Mono", 13), "Quarrin Deep Sea \u00B7 Mono 13 pt");
  // An id that matches no theme is shown as it stands, so the line is never left without a name.
  EXPECT_EQ(theme_summary_for_id("no-such-theme", "Mono", 13), "no-such-theme \u00B7 Mono 13 pt");
  EXPECT_EQ(counts_line(0, 0, l), "0 host(s) \u00B7 0 session(s)");
  EXPECT_EQ(counts_line(1, 1, l), "1 host(s) \u00B7 1 session(s)");
  EXPECT_EQ(sync_line(false, l), "Device Sync: Off");
  EXPECT_EQ(update_line(std::nullopt, true, l), "Automatic updates: On");
  EXPECT_EQ(update_line(std::nullopt, false, l), "Automatic updates: Off");
  // A known version takes the whole line: the automatic setting is on here too, yet it is not
  // mentioned.
  EXPECT_EQ(update_line("9.9.9", true, l), "Update available: v9.9.9");
  EXPECT_EQ(update_button_title(true, l), "Review Update\u2026");
  EXPECT_EQ(update_button_title(false, l), "Software Update\u2026");
}

TEST(GeneralPage, UpdateButtonChecksOnlyWhenNothingRunsOrIsKnown) {
  using K = update::UpdateState::Kind;
  // A check may start from the resting states, from Error and from the two states that offer
  // nothing to install. While a check, download, verification or installation runs, the button
  // must not start another.
  const std::pair<K, bool> cases[] = {
      {K::Idle, true},       {K::UpToDate, true},  {K::ComingSoon, true},   {K::IncompatibleSystem, true},
      {K::Error, true},      {K::Checking, false}, {K::Downloading, false}, {K::Verifying, false},
      {K::Installing, false}};
  for (const auto& [kind, check] : cases) {
    update::UpdateState s;
    s.kind = kind;
    EXPECT_EQ(update_button_starts_check(false, s), check) << static_cast<int>(kind);
    // With the first argument true no state starts a check, not even Idle or Error, which do start
    // one when it is false.
    EXPECT_FALSE(update_button_starts_check(true, s));
  }
}

TEST(DeviceSyncPage, DerivedValues) {
  LanguageStore l;
  const auto up = SyncAvailability::make_available(SyncTransportKind::LocalFolder, "/tmp/x");
  const auto down = SyncAvailability::make_unavailable("No folder chosen");
  const auto synced =
      SyncRuntimeState::synced(SyncClock::time_point(1'700'000'000s), SyncMergeSummary{1, 3, 1, 2, 0, {}});
  // A state with something to report sets the tone itself. The second argument is varied for idle
  // alone, Teal with true and Grey with false; an error asked with false is still Crimson.
  EXPECT_EQ(sync_status_tone(synced, true), SyncTone::Bright);
  EXPECT_EQ(sync_status_tone(SyncRuntimeState::syncing(), true), SyncTone::Bright);
  EXPECT_EQ(sync_status_tone(SyncRuntimeState::unavailable("x"), true), SyncTone::Amber);
  EXPECT_EQ(sync_status_tone(SyncRuntimeState::error("x"), false), SyncTone::Crimson);
  EXPECT_EQ(sync_status_tone(SyncRuntimeState::idle(), true), SyncTone::Teal);
  EXPECT_EQ(sync_status_tone(SyncRuntimeState::idle(), false), SyncTone::Grey);

  // An available transport is shown as its display name followed by its detail. An unavailable one
  // shows the bare reason, without the name.
  EXPECT_EQ(sync_availability_headline(up, SyncTransportKind::LocalFolder),
            display_name(SyncTransportKind::LocalFolder) + ": /tmp/x");
  EXPECT_EQ(sync_availability_headline(down, SyncTransportKind::LocalFolder), "No folder chosen");
  {
    // The transports' reasons in the interface language, the folder in them as given.
    GlobalLanguage zh(UiLanguage::SimplifiedChinese);
    EXPECT_EQ(
        sync_availability_headline(SyncAvailability::make_unavailable(std::string(FolderSyncManager::kNoFolderReason)),
                                   SyncTransportKind::LocalFolder),
        "请选择一个本地同步文件夹以启用本地文件夹同步。");
    // This reason has a variable tail. The fixed wording before the colon is translated, and the
    // system's own "Permission denied" is passed through behind it.
    EXPECT_EQ(sync_availability_headline(
                  SyncAvailability::make_unavailable("Local sync folder is not writable: Permission denied"),
                  SyncTransportKind::LocalFolder),
              "本地同步文件夹不可写：Permission denied");
    // A reason with no translation comes out unchanged even under Chinese, so an unfamiliar text
    // still reaches the user.
    EXPECT_EQ(sync_availability_headline(down, SyncTransportKind::LocalFolder), "No folder chosen");
  }
  // An error outranks an available transport, and on the next line an unavailable transport
  // outranks a state that says synced.
  EXPECT_EQ(sync_availability_tone(SyncRuntimeState::error("boom"), up), SyncTone::Crimson);
  EXPECT_EQ(sync_availability_tone(synced, down), SyncTone::Amber);
  EXPECT_EQ(sync_availability_symbol(synced, up), "cloud-done-filled");
  // The detail line: the error, or an unavailable reason the headline does not already say.
  EXPECT_EQ(sync_availability_detail(SyncRuntimeState::error("boom"), up)->text, "boom");
  EXPECT_FALSE(sync_availability_detail(SyncRuntimeState::unavailable("No folder chosen"), down));
  // This reason differs from the headline's "No folder chosen", so it does get a detail line of
  // its own, in Amber.
  EXPECT_EQ(sync_availability_detail(SyncRuntimeState::unavailable("Folder gone"), down)->tone, SyncTone::Amber);

  FolderSyncSettings s;
  EXPECT_TRUE(should_show_local_folder_controls(s, up));  // the folder is the default
  // Preferring another transport hides the folder controls only while that transport is available
  // and no custom path is set. Either an unavailable transport or a stored path brings them back.
  s.preferred_transport = SyncTransportPreference::UnavailableDatabase;
  EXPECT_FALSE(should_show_local_folder_controls(s, up));
  EXPECT_TRUE(should_show_local_folder_controls(s, down));
  s.custom_folder_path = "/tmp/x";
  EXPECT_TRUE(should_show_local_folder_controls(s, up));

  EXPECT_EQ(last_sync_label(SyncRuntimeState::idle(), l), "Never");
  EXPECT_NE(last_sync_label(synced, l), "Never");
  // The five numbers in the summary add up to 7 and the label reads 6, so not every field of it
  // counts as an item.
  EXPECT_EQ(items_merged(synced), "6");
  EXPECT_FALSE(merged_at_label(synced, l));  // no pass has brought anything
  SyncMergeSummary kept{1, 3, 1, 2, 0, {}};
  // This is 1,000 seconds before the pass itself. An earlier merge has a time of its own to tell,
  // so the label appears.
  kept.merged_at = SyncClock::time_point(1'699'999'000s);
  EXPECT_EQ(*merged_at_label(SyncRuntimeState::synced(SyncClock::time_point(1'700'000'000s), kept), l),
            "merged " + formatters::timestamp_seconds(1'699'999'000));
  // Now the merge time equals the time of the pass. The label is dropped, since it would only
  // repeat the last sync time.
  kept.merged_at = SyncClock::time_point(1'700'000'000s);
  EXPECT_FALSE(merged_at_label(SyncRuntimeState::synced(SyncClock::time_point(1'700'000'000s), kept), l));
  // An error state shows zero items and not an empty text.
  EXPECT_EQ(items_merged(SyncRuntimeState::error("x")), "0");
  EXPECT_FALSE(merge_breakdown(std::nullopt, l));
  protocol::SyncMergeReport report;
  report.folders_applied = 1;
  // A thousand is printed without a separator, as "1000 hosts". Counts of zero keep their place in
  // the line, and the nouns do not change for a count of one.
  report.hosts_applied = 1000;
  report.tombstones_applied = 1;
  EXPECT_EQ(
      *merge_breakdown(report, l),
      "Breakdown: 1 folders \u00B7 1000 hosts \u00B7 0 cmds \u00B7 0 highlights \u00B7 0 tunnels \u00B7 1 deletes");
  const auto badges = sync_scope_badges({2, 1000, 0, 0, 0}, l);
  // This is an assertion and not an expectation because the next line indexes into the list, which
  // would be out of bounds if it were too short.
  ASSERT_EQ(badges.size(), 6u);
  EXPECT_EQ(badges[1].detail, "1000 local \u00B7 mcpEnabled stays device-local");
}

// Each thing a pass left out or held back is one sentence that says why and what to do, in the
// interface language; another device's name is shown with its hidden characters written out.
TEST(DeviceSyncPage, NoticesSayWhatThePassLeftOutAndWhatToDo) {
  LanguageStore l;
  l.set_language(UiLanguage::English);
  using R = SyncRefusedEnvelope::Reason;
  using S = SyncSkippedEnvelope::Reason;
  SyncMergeSummary summary;
  summary.envelopes_refused = {
      {"L", "Laptop\u202E", R::PassphraseDiffers}, {"X", "", R::Unsigned}, {"N", std::string(50, 'n'), R::Unsupported}};
  // 60u << 20 is 60 MiB, well over the 8 MiB named in the notice. The last number of each entry is
  // how many files it stands for, and it opens the sentence: 1 and 4.
  summary.envelopes_not_read = {{"a.json", 60u << 20, S::TooLarge, 1}, {"b.json", 9, S::OverCount, 4}};
  summary.records_refused_future = 1;
  summary.credentials_skipped_locked = 2;
  const auto synced = SyncRuntimeState::synced(SyncClock::time_point(1'700'000'000s), summary);
  protocol::SyncMergeReport report;
  // This adds to records_refused_future in the summary. The notice gives one figure for both, 1 +
  // 1 = 2 records.
  report.future_refused = 1;
  report.auto_enter_withheld = 1;
  // The report and the language store are captured by reference, so a later change of language
  // shows in the next call without building the lambda again.
  auto texts = [&](const SyncRuntimeState& state, bool passphrase) {
    std::vector<std::string> out;
    for (const auto& n : sync_pass_notices(state, report, passphrase, l)) out.push_back(n.text);
    return out;
  };
  // The order is part of the check: refused envelopes in their list order, then unread files,
  // records, quick commands and credentials last. The checks on [0], [3] and back() below depend
  // on it.
  EXPECT_EQ(texts(synced, false),
            (std::vector<std::string>{
                "\u201CLaptop\\u202E\u201D uses another sync passphrase (or its envelope was changed since it was "
                "written): nothing from it was applied. Set the same passphrase on both devices.",
                "\u201CX\u201D has no sync passphrase, so its envelope is not signed: nothing from it was applied. Set "
                "this device's passphrase on it too, or clear the passphrase here.",
                "\u201C" + std::string(40, 'n') +
                    "\u2026\u201D's envelope is signed in a way this version cannot "
                    "check: nothing from it was applied. Update Quarrin on this device.",
                "1 files in the sync folder were not read: each is larger than the 8 MiB an envelope may hold.",
                "4 files in the sync folder were not read: a pass reads 32 envelopes at most.",
                "2 records from other devices were not applied: they are dated more than a day ahead of this "
                "device's clock.",
                "1 quick commands changed on other devices: they now wait for you to press Enter.",
                "2 credentials from other devices were not stored: this device has no sync passphrase. Set the "
                "passphrase your other devices use.",
            }));
  // Index 0 is a refused envelope and index 3 the file that was too large: content turned away is
  // Crimson, a file merely left unread is Amber.
  EXPECT_EQ(sync_pass_notices(synced, report, false, l)[0].tone, SyncTone::Crimson);
  EXPECT_EQ(sync_pass_notices(synced, report, false, l)[3].tone, SyncTone::Amber);
  // With a passphrase held, locked credentials are ones the keyring or the seal refused.
  EXPECT_NE(texts(synced, true).back().find("could not be opened or saved"), std::string::npos);
  // Out of a completed pass only the merge report's part stays, like the breakdown.
  EXPECT_EQ(texts(SyncRuntimeState::error("x"), false).size(), 2u);
  // The states and the report are unchanged; only the wording follows the language, and the device
  // name keeps its escaped form inside the Chinese sentence.
  l.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(
      texts(synced, false)[0],
      "\u201CLaptop\\u202E\u201D 使用了不同的同步口令（或其信封在写入后被改动）：未应用其中任何内容。请在两台设备上设置相同的口令。");
}

// ---- the passphrase form against a sync manager -----------------------------------------------

class NullStore final : public SyncStoreAccess {
 public:
  // The form tests work on the passphrase alone, so this store reports itself as not connected and
  // answers everything else with empty values.
  bool is_connected() const override { return false; }
  std::vector<HostItem> hosts() const override { return {}; }
  std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const override { return {}; }
  boost::asio::awaitable<SyncSnapshot> export_snapshot(std::string) override { co_return SyncSnapshot{}; }
  boost::asio::awaitable<std::optional<SyncMergeReport>> apply_snapshot(SyncSnapshot, std::set<std::string>) override {
    co_return SyncMergeReport{};
  }
  // The callback is dropped, so no change of assets can ever set off a pass during these tests.
  void set_on_assets_mutated(std::function<void()>) override {}
};

// A keyring that refuses to store, as a locked one does.
class RefusingPassphraseStore final : public SyncPassphraseStore {
 public:
  // Reading works and finds nothing; only storing fails. The manager therefore begins without a
  // passphrase, and the flag checked at the end can speak only for the refused save.
  std::optional<SecretString> fetch_passphrase() override { return std::nullopt; }
  // The exception's text matters: it has to reach the form's feedback word for word.
  void save_passphrase(const SecretString&) override { throw std::runtime_error("The keyring is locked."); }
  void delete_passphrase() override {}
};

// The manager is given bare pointers to the loops inside `app`, so it must be destroyed before the
// fixture. A manager held as a local in the test body meets that.
class PassphraseFormTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "settings-test"}};
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts{clock};
  std::ostringstream log;
  // The sink writes to `log` by reference, so `log` is declared first and destroyed after it.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  GlobalLanguage english{UiLanguage::English};

  void SetUp() override {
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks().push_back(sink);
      // At trace level even the most detailed messages reach the sink, which gives the search for
      // the secret in the log its worth.
      l->set_level(spdlog::level::trace);
    });
  }
  void TearDown() override {
    // The loggers outlive the fixture and share ownership of the sink. Left in place, it would go
    // on writing to a stream that no longer exists.
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) { std::erase(l->sinks(), sink); });
  }

  // Each test picks how the passphrase store behaves; the other services are in memory, so no real
  // keyring, settings file or sync folder is touched.
  std::unique_ptr<FolderSyncManager> make(std::shared_ptr<SyncPassphraseStore> passphrases) {
    SyncManagerServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.clock = clock;
    services.store = std::make_shared<NullStore>();
    services.keyring = std::make_shared<InMemorySecretStore>();
    services.defaults = std::make_shared<InMemorySettings>();
    services.transport_override = std::make_shared<InMemorySyncTransport>(
        SyncAvailability::make_available(SyncTransportKind::InMemory, "memory"));
    services.passphrase_store = std::move(passphrases);
    return std::make_unique<FolderSyncManager>(std::move(services));
  }
  void save(SyncPassphraseForm& form, FolderSyncManager& sync) {
    // save is a coroutine, so the main loop is driven here until it finishes, for 30 seconds at
    // most. The form and the manager are passed by reference and stay alive because this call
    // blocks.
    app.main().block_on(form.save(sync, toasts), std::chrono::seconds(30));
  }
};

TEST_F(PassphraseFormTest, RefusalsKeepTheDraftsAndCallNothing) {
  auto sync = make(std::make_shared<InMemorySyncPassphraseStore>());
  SyncPassphraseForm form;
  EXPECT_FALSE(form.can_save());
  // save is called although can_save is false: the form must check the draft itself and not lean
  // on a disabled button.
  save(form, *sync);
  EXPECT_EQ(form.feedback, "Passphrase cannot be empty.");
  form.passphrase = SecretString("one thing");
  form.confirmation = SecretString("another");
  // Two drafts that differ are still savable as far as the button goes; the mismatch is told only
  // when save is tried.
  EXPECT_TRUE(form.can_save());
  save(form, *sync);
  EXPECT_EQ(form.feedback, "Passphrases do not match.");
  EXPECT_TRUE(form.feedback_is_error);
  EXPECT_EQ(form.passphrase.view(), "one thing");
  // The manager's flag shows that the refused drafts never became its passphrase.
  EXPECT_FALSE(*sync->has_e2ee_passphrase);
}

TEST_F(PassphraseFormTest, SaveAndClearFlipTheManagerAndNeverShowTheSecret) {
  auto sync = make(std::make_shared<InMemorySyncPassphraseStore>());
  SyncPassphraseForm form;
  // Blanks are a passphrase: nothing is trimmed.
  form.passphrase = SecretString("   ");
  form.confirmation = SecretString("   ");
  save(form, *sync);
  EXPECT_FALSE(form.feedback_is_error) << *form.feedback;
  EXPECT_TRUE(*sync->has_e2ee_passphrase);

  form.passphrase = SecretString("correct horse battery");
  form.confirmation = SecretString("correct horse battery");
  save(form, *sync);
  // Success empties both drafts, where a refusal keeps them. The secret does not linger in the
  // form once it is stored.
  EXPECT_TRUE(form.passphrase.empty());
  EXPECT_TRUE(form.confirmation.empty());
  EXPECT_EQ(form.feedback, "Passphrase saved securely to the local keyring.");
  EXPECT_EQ(*toasts.toast_message, "Saved E2EE sync passphrase to the local keyring");

  // clear is a plain call and not a coroutine, so its effects can be checked as soon as it
  // returns.
  form.clear(*sync, toasts);
  EXPECT_FALSE(*sync->has_e2ee_passphrase);
  EXPECT_EQ(form.feedback, "Cleared passphrase from memory and the local keyring.");
  // Only a part of the passphrase is searched for, so a shortened copy in the log would be found
  // as well.
  EXPECT_EQ(log.str().find("correct horse"), std::string::npos) << log.str();
}

TEST_F(PassphraseFormTest, KeyringFailureIsShownAndTheDraftsStay) {
  auto sync = make(std::make_shared<RefusingPassphraseStore>());
  SyncPassphraseForm form;
  form.passphrase = SecretString("correct horse battery");
  form.confirmation = SecretString("correct horse battery");
  save(form, *sync);
  EXPECT_TRUE(form.feedback_is_error);
  EXPECT_EQ(form.feedback, "The keyring is locked.");
  EXPECT_EQ(form.passphrase.view(), "correct horse battery");
  // The flag goes up only when storing has succeeded; after a failure the manager must not claim a
  // passphrase the keyring never took.
  EXPECT_FALSE(*sync->has_e2ee_passphrase);
  EXPECT_EQ(log.str().find("correct horse"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace quarrin::app
