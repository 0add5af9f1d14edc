#pragma once
// The application's one owner of multi-device sync. It keeps the sync settings and publishes the
// status the sync settings page and the toolbar read, and it decides when a pass runs: 1.2 s after
// the last local change (never less than 0.05 s), every 90 s, on a transport's change notice,
// after a settings change and on syncNow(). At most one pass runs; requests made during a pass
// give exactly one follow-up pass.
//
// A pass resolves the transport (the folder the user chose: this system has no cloud service),
// fetches the envelopes within its limits, applies the other devices' ones oldest first (assets
// through the daemon, themes through the theme provider, sealed credentials into the keyring),
// exports this device's snapshot, seals its credentials and pushes its envelope unless the
// content is what it pushed last.
//
// The folder is a place others may write. A pass reads this device's own file and those of the
// devices already known before any stranger's, writes its own again only when it is not what it
// wrote last, and remembers a refused file by its bytes, so that a folder full of small or costly
// files neither hides a real device nor keeps two devices waking each other. With a sync
// passphrase set, every envelope is signed with it as a whole and one whose signature does not
// check is not applied at all (a signature naming an iteration count far from this build's is not
// checked, and a pass derives a few new keys at most); whatever the passphrase, nothing dated over
// a day ahead is applied, a host whose name or address the launch path refuses is left out, a
// record may newly point only at the secrets that came in its own envelope (the daemon's merge
// holds back the rest), and what a pass left unread, refused or held back is in its summary and
// merge report for the page to say.
//
// Threads: everything here runs on the main thread; transports, sealing and keyring work run on
// the background runtime's blocking pool and are awaited. Timers run on an injected
// DeliveryQueue (the main thread in the program, a virtual clock in tests).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/sync/sync_crypto.hpp"
#include "quarrin/app/sync/sync_records.hpp"
#include "quarrin/app/sync/sync_settings.hpp"
#include "quarrin/app/sync/sync_transport.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::rt {
class Runtime;
}

namespace quarrin::app {

class AppStore;
class MainContext;
class SettingsStore;

// What a pass needs of the application store.
class SyncStoreAccess {
 public:
  virtual ~SyncStoreAccess() = default;
  virtual bool is_connected() const = 0;
  virtual std::vector<HostItem> hosts() const = 0;
  // The self-hosted hub nodes the store's peer status lists.
  virtual std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const = 0;
  // Sanitised on the way out and in; failures thrown as received.
  virtual boost::asio::awaitable<SyncSnapshot> export_snapshot(std::string device_id) = 0;
  // `envelope_secret_refs`: the references whose secrets came in the snapshot's envelope. None
  // when the snapshot is too large to send to the daemon.
  virtual boost::asio::awaitable<std::optional<SyncMergeReport>> apply_snapshot(
      SyncSnapshot snapshot, std::set<std::string> envelope_secret_refs) = 0;
  // The single callback run after each saved-asset change the daemon confirmed; empty clears it.
  virtual void set_on_assets_mutated(std::function<void()> hook) = 0;
};

std::shared_ptr<SyncStoreAccess> make_app_store_sync_access(AppStore& store);

// The terminal theme store as the pass sees it. Without one, envelopes carry no "themes" and
// peers' themes are skipped.
struct SyncThemeProvider {
  std::function<SyncThemePayload()> export_payload;
  // How many changes the peer's payload made here.
  std::function<std::int64_t(const SyncThemePayload&)> apply_payload;
  // Installs the callback run after each local theme change (an empty function clears it).
  std::function<void(std::function<void()>)> set_on_themes_mutated;
};

// Where the sync passphrase is kept on this device. Blocking; any thread.
class SyncPassphraseStore {
 public:
  virtual ~SyncPassphraseStore() = default;
  virtual std::optional<SecretString> fetch_passphrase() = 0;
  // An empty passphrase fails with SyncCryptoError::empty_passphrase.
  virtual void save_passphrase(const SecretString& passphrase) = 0;
  virtual void delete_passphrase() = 0;
};

// The keyring item: service "dev.quarrin.Quarrin.sync", account "icloud_e2ee_passphrase".
class SyncPassphraseKeyringStore final : public SyncPassphraseStore {
 public:
  SyncPassphraseKeyringStore(std::string service, std::string account);
  std::optional<SecretString> fetch_passphrase() override;
  void save_passphrase(const SecretString& passphrase) override;
  void delete_passphrase() override;

 private:
  KeyringItem item_;
};

class InMemorySyncPassphraseStore final : public SyncPassphraseStore {
 public:
  std::optional<SecretString> fetch_passphrase() override;
  void save_passphrase(const SecretString& passphrase) override;
  void delete_passphrase() override;

 private:
  std::mutex mu_;
  std::optional<SecretString> value_;
};

struct SyncManagerServices {
  MainContext* main = nullptr;
  rt::Runtime* background = nullptr;
  std::shared_ptr<DeliveryQueue> clock;  // timers: the main thread's queue, or a virtual clock
  std::shared_ptr<SyncStoreAccess> store;
  std::shared_ptr<SecretStore> keyring;
  std::shared_ptr<SettingsStore> defaults;
  std::shared_ptr<SyncEnvelopeTransport> transport_override;
  // None: a keyring store when `keyring` is the secret service, else the passphrase lives in
  // memory only.
  std::shared_ptr<SyncPassphraseStore> passphrase_store;
  // Wall-clock time for envelopes and credential times; none: the system clock.
  std::function<SyncClock::time_point()> now;
  // How much a pass reads of the transport.
  SyncFetchLimits fetch_limits{};
  // Takes the hosts each merge rerouted, so that the window names their new way at their first
  // connect (route_notices.hpp); none: nobody is told.
  std::function<void(const std::vector<std::string>& host_ids)> on_rerouted;
};

class FolderSyncManager {
 public:
  static constexpr std::chrono::seconds kPeriodicInterval{90};
  static constexpr double kDefaultDebounceSec = 1.2;
  static constexpr double kMinDebounceSec = 0.05;
  static constexpr std::string_view kCredentialTimestampsKey = "quarrin.icloud_sync.cred_timestamps.v1";
  // The devices whose envelopes were applied here (checked with the passphrase when one is set):
  // a pass reads their files before strangers'. As many as a pass reads beside this device's own;
  // the first ones known stay.
  static constexpr std::string_view kKnownDevicesKey = "quarrin.folder_sync.known_devices.v1";
  static constexpr std::size_t kMaxKnownDevices = SyncFetchLimits{}.max_envelopes - 1;
  // New envelope keys a pass derives at most: whoever can write the folder can name new salts, and
  // each costs a full key derivation. An envelope past them is checked by a later pass.
  static constexpr int kMaxNewEnvelopeKeysPerPass = 4;
  // Refused files remembered by their bytes, so that an unchanged one is not checked again.
  static constexpr std::size_t kMaxRememberedRefusals = 1024;
  static constexpr std::string_view kNoFolderReason = "Choose a local sync folder to enable Local Folder sync.";
  static constexpr std::string_view kNotConnected = "Core engine is not connected";
  // How far ahead of this device's clock another device's may run.
  static constexpr std::chrono::hours kClockSkew{24};

  // Loads the settings and credential times; nothing runs until start(). The stored passphrase is
  // read by start()'s first task, off the main thread (a locked keyring never holds the window).
  explicit FolderSyncManager(SyncManagerServices services);
  ~FolderSyncManager();
  FolderSyncManager(const FolderSyncManager&) = delete;
  FolderSyncManager& operator=(const FolderSyncManager&) = delete;

  // ---- published -------------------------------------------------------------------------------
  Published<FolderSyncSettings> settings;
  Published<SyncRuntimeState> state;
  Published<SyncAvailability> availability{SyncAvailability::make_unavailable("Not checked")};
  Published<bool> has_e2ee_passphrase{false};
  // Reads the passphrase stored in the keyring, once per run (a pass that needs it, or the sync
  // page, which shows whether one is set); a failure is logged and not retried.
  boost::asio::awaitable<void> load_stored_passphrase();
  Published<std::optional<SyncMergeReport>> last_merge_report;
  Published<SyncTransportKind> active_transport_kind{SyncTransportKind::LocalFolder};
  Published<std::int64_t> peer_device_count{0};

  // Seconds; the wait used is never below 0.05 s.
  double debounce_interval_sec = kDefaultDebounceSec;

  void set_theme_provider(std::optional<SyncThemeProvider> provider);

  // ---- lifecycle and scheduling ----------------------------------------------------------------
  void start();
  void stop();
  bool is_started() const noexcept { return started_; }
  // Runs a pass now, or joins the one running and asks for one more; returns once the pass task
  // it joined has ended.
  boost::asio::awaitable<void> sync_now();
  void schedule_debounced_sync();
  boost::asio::awaitable<void> refresh_availability();

  // ---- settings ----------------------------------------------------------------------------------
  void set_enabled(bool enabled);
  void set_preferred_transport(SyncTransportPreference preference);
  void set_custom_folder_path(std::optional<std::string> path);
  void set_sync_themes(bool on);
  void set_sync_credentials_e2ee(bool on);

  // Throws SyncCryptoError (empty) or the keyring's error (then nothing changes).
  boost::asio::awaitable<void> configure_e2ee_passphrase(SecretString passphrase, bool persist_in_local_keyring);
  void clear_e2ee_passphrase();

  // ---- the pass and its parts (public for tests and the settings page) -------------------------
  struct Resolution {
    std::shared_ptr<SyncEnvelopeTransport> transport;
    SyncTransportKind kind = SyncTransportKind::LocalFolder;
    SyncAvailability availability;
  };
  boost::asio::awaitable<Resolution> resolve_transport_and_availability();
  // Makes `r` the active transport and availability unless what is published came from newer
  // transport settings; `generation` is the settings' generation when the resolution began.
  bool publish_resolution(const Resolution& r, std::uint64_t generation);
  std::optional<std::filesystem::path> resolved_custom_folder() const;

  boost::asio::awaitable<std::vector<SyncEncryptedCredentialRecord>> export_local_encrypted_credentials(
      std::vector<HostItem> hosts, std::vector<protocol::BrisleP2pNodeConfig> nodes, SecretString passphrase);
  // (decrypted, skipped because locked or unreadable)
  boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> import_peer_encrypted_credentials(
      std::vector<SyncEncryptedCredentialRecord> records, std::set<std::string> allowed_refs);

  const std::optional<std::string>& last_pushed_content_hash() const noexcept { return last_pushed_content_hash_; }
  const std::map<std::string, std::int64_t>& local_credential_updated_at() const noexcept {
    return local_credential_updated_at_;
  }
  // Passes that have ended so far (not one dropped because the transport settings changed).
  std::uint64_t pass_count() const noexcept { return passes_; }
  // No setter's reconfiguration and no pass is running.
  bool is_settled() const noexcept { return reconfigurations_ == 0 && !in_flight_; }

  struct CachedCredential {
    std::string fingerprint;
    SyncEncryptedCredentialRecord record;
    std::shared_ptr<const SyncSealingKey> key;
  };

 private:
  struct Flight;
  struct PassTally;

  boost::asio::awaitable<void> startup_task();
  boost::asio::awaitable<void> pass_task(std::shared_ptr<Flight> flight);
  boost::asio::awaitable<void> perform_single_sync_pass();
  boost::asio::awaitable<void> exchange_envelopes(std::shared_ptr<SyncEnvelopeTransport> transport);
  std::set<std::string> allowed_credential_refs(const SyncSnapshot& peer) const;
  // What checking a peer's signature under the passphrase held now finds (Valid without one);
  // none when its key is new and `derivations_left` is spent (else one is taken from it).
  boost::asio::awaitable<std::optional<SyncEnvelopeCheck>> check_envelope(const RemoteSyncEnvelope* envelope,
                                                                          int* derivations_left);
  // Whether the envelope is the one this device pushed last, as it pushed it.
  bool is_own_last_push(const RemoteSyncEnvelope& envelope) const;
  void remember_refusal(const RemoteSyncEnvelope& envelope, const SyncRefusedEnvelope& refusal);
  void note_known_device(const std::string& device_id);
  // This device's signature for the envelope, under the passphrase held now; none without one.
  boost::asio::awaitable<std::optional<SyncEnvelopeAuth>> sign_envelope(const RemoteSyncEnvelope* envelope);
  bool signing() const noexcept { return active_passphrase_ && !active_passphrase_->empty(); }
  void forget_envelope_keys();
  boost::asio::awaitable<void> push_if(bool needed, SyncEnvelopeTransport* transport,
                                       const RemoteSyncEnvelope* envelope);
  boost::asio::awaitable<void> sign_if(bool needed, RemoteSyncEnvelope* envelope);
  boost::asio::awaitable<void> attach_transport_subscription();
  boost::asio::awaitable<void> reconfigure(bool always_sync);
  void spawn_reconfigure(bool always_sync);
  void start_periodic_timer();
  void cancel_debounce();
  void persist_settings();
  void persist_credential_timestamps();
  std::int64_t now_ms() const;

  SyncManagerServices services_;
  std::shared_ptr<SyncPassphraseStore> passphrase_store_;
  std::shared_ptr<SyncEnvelopeTransport> active_transport_;
  std::optional<SyncThemeProvider> themes_;
  bool started_ = false;
  bool passphrase_loaded_ = false;
  bool needs_follow_up_ = false;
  std::uint64_t passes_ = 0;
  std::optional<SecretString> active_passphrase_;
  std::map<std::string, std::int64_t> local_credential_updated_at_;
  std::map<std::string, CachedCredential> encrypted_credential_cache_;
  std::optional<std::string> last_pushed_content_hash_;
  std::optional<SyncEnvelopeAuth> last_pushed_auth_;
  std::vector<std::string> known_devices_;  // first known first
  // Files refused under the passphrase held, by the SHA-256 of their bytes; forgotten with it.
  std::map<std::string, SyncRefusedEnvelope> refused_files_;
  // Envelope keys for the passphrase held: this device's own (its salt drawn once a run), and the
  // ones other devices' signatures name, by salt and count. Kept in memory only; a change of
  // passphrase forgets them, and a key derived for an older passphrase is never kept.
  std::shared_ptr<const SyncEnvelopeKey> own_envelope_key_;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const SyncEnvelopeKey>> peer_envelope_keys_;
  std::uint64_t passphrase_generation_ = 0;
  // The figures of the last pass that brought anything: a pass that brings nothing (the one a
  // return to the window or the period starts) shows these, not its zeros.
  struct LastMerge {
    SyncMergeReport report;
    std::int64_t assets = 0, themes = 0, credentials = 0;
    SyncClock::time_point at;
  };
  std::optional<LastMerge> last_merge_;
  std::shared_ptr<DeliveryQueue::Job> debounce_job_;
  std::shared_ptr<DeliveryQueue::Job> periodic_job_;
  std::optional<SyncEnvelopeTransport::Cancel> unsubscribe_;
  // Counts subscriptions begun: one set up while a later one began is cancelled, not kept.
  std::uint64_t subscription_generation_ = 0;
  // Counts changes of the preferred transport and the folder; a resolution of older ones never
  // replaces what newer ones resolved to, and a pass that resolved older ones does nothing.
  std::uint64_t transport_generation_ = 0;
  int reconfigurations_ = 0;  // asked for and not yet ended
  std::uint64_t published_generation_ = 0;
  std::shared_ptr<Flight> in_flight_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // Last: closed first, so no task resumes into a manager being taken apart.
  LifetimeGuard guard_;
};

}  // namespace quarrin::app
