// The sync manager: lifecycle, scheduling, settings, the passphrase, transport resolution and
// the pass. The credential exchange is credential_exchange.cpp.
#include "quarrin/app/sync/sync_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/sync/store_ops.hpp"
#include "look_alike_names.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/app/records/launch_specs.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;

namespace {

auto sync_logger() { return log::get("quarrin_app::sync"); }

bool is_custom_node(const protocol::BrisleP2pNodeConfig& node) {
  std::string id = node.id;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !node.is_builtin && node.hub_kind == protocol::SorvaneKind::SelfHosted && id != "ostrel-builtin";
}

class AppStoreSyncAccess final : public SyncStoreAccess {
 public:
  explicit AppStoreSyncAccess(AppStore& store) : store_(store) {}
  bool is_connected() const override { return store_.connection_status->is_connected(); }
  std::vector<HostItem> hosts() const override { return *store_.hosts; }
  std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const override {
    std::vector<protocol::BrisleP2pNodeConfig> out;
    for (const auto& node : store_.brisle_p2p_status->nodes)
      if (is_custom_node(node)) out.push_back(node);
    return out;
  }
  awaitable<SyncSnapshot> export_snapshot(std::string device_id) override {
    co_return co_await store_.sync_bridge().export_sync_snapshot(std::move(device_id));
  }
  awaitable<std::optional<SyncMergeReport>> apply_snapshot(SyncSnapshot snapshot,
                                                           std::set<std::string> envelope_secret_refs) override {
    co_return co_await store_.sync_bridge().apply_sync_snapshot_if_fits(std::move(snapshot),
                                                                        std::move(envelope_secret_refs));
  }
  void set_on_assets_mutated(std::function<void()> hook) override { store_.on_assets_mutated = std::move(hook); }

 private:
  AppStore& store_;
};

std::map<std::string, std::int64_t> load_credential_timestamps(SettingsStore& defaults) {
  std::map<std::string, std::int64_t> out;
  auto bytes = defaults.data(FolderSyncManager::kCredentialTimestampsKey);
  if (!bytes) return out;
  try {
    const json::Value v = json::parse_strict(*bytes);
    if (!v.is_object()) return {};
    for (const auto& [key, value] : v.items()) {
      if (!value.is_number_integer()) return {};
      out[key] = value.get<std::int64_t>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<std::string> load_known_devices(SettingsStore& defaults) {
  std::vector<std::string> out;
  auto bytes = defaults.data(FolderSyncManager::kKnownDevicesKey);
  if (!bytes) return out;
  try {
    const json::Value v = json::parse_strict(*bytes);
    if (!v.is_array()) return {};
    for (const auto& id : v) {
      if (!id.is_string()) return {};
      if (out.size() < FolderSyncManager::kMaxKnownDevices) out.push_back(id.get<std::string>());
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

std::shared_ptr<SyncStoreAccess> make_app_store_sync_access(AppStore& store) {
  return std::make_shared<AppStoreSyncAccess>(store);
}

// ---- passphrase stores -----------------------------------------------------------------------------

SyncPassphraseKeyringStore::SyncPassphraseKeyringStore(std::string service, std::string account)
    : item_(std::move(service), std::move(account)) {}

std::optional<SecretString> SyncPassphraseKeyringStore::fetch_passphrase() { return item_.fetch(); }

void SyncPassphraseKeyringStore::save_passphrase(const SecretString& passphrase) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  item_.save(passphrase);
}

void SyncPassphraseKeyringStore::delete_passphrase() { item_.remove(); }

std::optional<SecretString> InMemorySyncPassphraseStore::fetch_passphrase() {
  std::lock_guard lock(mu_);
  return value_;
}

void InMemorySyncPassphraseStore::save_passphrase(const SecretString& passphrase) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  std::lock_guard lock(mu_);
  value_ = passphrase;
}

void InMemorySyncPassphraseStore::delete_passphrase() {
  std::lock_guard lock(mu_);
  value_.reset();
}

// ---- construction and lifecycle ----------------------------------------------------------------

struct FolderSyncManager::Flight {
  std::vector<OnceWait<void>::Resumer> waiters;
};

FolderSyncManager::FolderSyncManager(SyncManagerServices services)
    : services_(std::move(services)), guard_(services_.main->get_executor()) {
  if (services_.passphrase_store) {
    passphrase_store_ = services_.passphrase_store;
  } else if (dynamic_cast<KeyringStore*>(services_.keyring.get())) {
    passphrase_store_ =
        std::make_shared<SyncPassphraseKeyringStore>(std::string(QuarrinConstants::kKeyringSyncService),
                                                     std::string(QuarrinConstants::kKeyringSyncPassphraseAccount));
  }
  settings.set(FolderSyncSettings::load(*services_.defaults));
  local_credential_updated_at_ = load_credential_timestamps(*services_.defaults);
  known_devices_ = load_known_devices(*services_.defaults);
  active_transport_kind.set(services_.transport_override ? services_.transport_override->kind()
                                                         : SyncTransportKind::LocalFolder);
}

FolderSyncManager::~FolderSyncManager() {
  cancel_debounce();
  if (periodic_job_) periodic_job_->cancel();
  if (unsubscribe_) (*unsubscribe_)();
  if (started_) {
    services_.store->set_on_assets_mutated({});
    if (themes_ && themes_->set_on_themes_mutated) themes_->set_on_themes_mutated({});
  }
  guard_.close();
}

void FolderSyncManager::set_theme_provider(std::optional<SyncThemeProvider> provider) {
  if (started_ && themes_ && themes_->set_on_themes_mutated) themes_->set_on_themes_mutated({});
  themes_ = std::move(provider);
  if (started_ && themes_ && themes_->set_on_themes_mutated) {
    std::weak_ptr<int> alive = alive_;
    themes_->set_on_themes_mutated([this, alive] {
      if (!alive.expired() && settings->sync_themes) schedule_debounced_sync();
    });
  }
}

void FolderSyncManager::start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<int> alive = alive_;
  services_.store->set_on_assets_mutated([this, alive] {
    if (!alive.expired()) schedule_debounced_sync();
  });
  if (themes_ && themes_->set_on_themes_mutated) {
    themes_->set_on_themes_mutated([this, alive] {
      if (!alive.expired() && settings->sync_themes) schedule_debounced_sync();
    });
  }
  guard_.spawn(startup_task(), "sync start-up");
  start_periodic_timer();
}

void FolderSyncManager::stop() {
  started_ = false;
  cancel_debounce();
  if (periodic_job_) periodic_job_->cancel();
  periodic_job_.reset();
  if (unsubscribe_) (*unsubscribe_)();
  unsubscribe_.reset();
  services_.store->set_on_assets_mutated({});
  if (themes_ && themes_->set_on_themes_mutated) themes_->set_on_themes_mutated({});
}

awaitable<void> FolderSyncManager::startup_task() {
  if (!started_) co_return;
  // The stored passphrase is read when a pass needs it, not here: the start must not bring up
  // the keyring's unlock prompt before someone who only opens a terminal.
  co_await refresh_availability();
  co_await attach_transport_subscription();
  if (settings->is_enabled) co_await sync_now();
}

awaitable<void> FolderSyncManager::load_stored_passphrase() {
  if (passphrase_loaded_ || !passphrase_store_) co_return;
  passphrase_loaded_ = true;
  try {
    SyncPassphraseStore* store = passphrase_store_.get();
    auto stored = co_await on_background(*services_.background, [store] { return store->fetch_passphrase(); });
    if (stored && !stored->empty() && !active_passphrase_) {
      active_passphrase_ = std::move(*stored);
      has_e2ee_passphrase.set(true);
      forget_envelope_keys();
    }
  } catch (const std::exception& e) {
    sync_logger()->warn("sync passphrase not read from the keyring: {}", e.what());
  }
}

void FolderSyncManager::cancel_debounce() {
  if (debounce_job_) debounce_job_->cancel();
  debounce_job_.reset();
}

void FolderSyncManager::schedule_debounced_sync() {
  if (!settings->is_enabled) return;
  cancel_debounce();
  const double seconds = std::max(debounce_interval_sec, kMinDebounceSec);
  const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  std::weak_ptr<int> alive = alive_;
  debounce_job_ = services_.clock->schedule(wait, [this, alive] {
    if (alive.expired()) return;
    auto run = [](FolderSyncManager* self) -> awaitable<void> {
      if (self->settings->is_enabled) co_await self->sync_now();
    };
    guard_.spawn(run(this), "sync debounce");
  });
}

void FolderSyncManager::start_periodic_timer() {
  if (periodic_job_) periodic_job_->cancel();
  std::weak_ptr<int> alive = alive_;
  periodic_job_ = services_.clock->schedule(kPeriodicInterval, [this, alive] {
    if (alive.expired()) return;
    auto tick = [](FolderSyncManager* self) -> awaitable<void> {
      if (!self->started_) co_return;
      if (self->settings->is_enabled) co_await self->sync_now();
      // The next wait begins once this pass (and its follow-ups) ended.
      if (self->started_) self->start_periodic_timer();
    };
    guard_.spawn(tick(this), "sync period");
  });
}

awaitable<void> FolderSyncManager::sync_now() {
  if (in_flight_) {
    needs_follow_up_ = true;
  } else {
    in_flight_ = std::make_shared<Flight>();
    guard_.spawn(pass_task(in_flight_), "sync pass");
  }
  OnceWait<void> done;
  in_flight_->waiters.push_back(done.resumer());
  co_await done.wait();
}

awaitable<void> FolderSyncManager::pass_task(std::shared_ptr<Flight> flight) {
  needs_follow_up_ = false;
  for (;;) {
    co_await perform_single_sync_pass();
    if (needs_follow_up_ && settings->is_enabled) {
      needs_follow_up_ = false;
      continue;
    }
    break;
  }
  in_flight_.reset();
  for (const auto& waiter : flight->waiters) waiter.resume();
}

awaitable<void> FolderSyncManager::attach_transport_subscription() {
  if (unsubscribe_) (*unsubscribe_)();
  unsubscribe_.reset();
  if (!started_ || !active_transport_) co_return;
  // The transport is held here: a setter's reconfiguration may replace (and free) the active one
  // while the background thread still subscribes to it.
  const std::shared_ptr<SyncEnvelopeTransport> transport = active_transport_;
  const auto* held = &transport;
  const std::uint64_t generation = ++subscription_generation_;
  GuardHandle handle = guard_.handle();
  std::weak_ptr<int> alive = alive_;
  auto on_change = [this, handle, alive] {
    // Any thread: only hop to the main thread.
    handle.post([this, alive] {
      if (!alive.expired() && settings->is_enabled) schedule_debounced_sync();
    });
  };
  const auto* change = &on_change;
  auto cancel =
      co_await on_background(*services_.background, [held, change] { return (*held)->subscribe_to_changes(*change); });
  if (generation == subscription_generation_) {
    if (unsubscribe_) (*unsubscribe_)();
    unsubscribe_ = std::move(cancel);
  } else if (cancel) {
    // A later subscription began while this one was set up: that one is kept, whenever it ends.
    (*cancel)();
  }
}

bool FolderSyncManager::publish_resolution(const Resolution& r, std::uint64_t generation) {
  // A resolution of newer settings ended first (a setter's while a pass resolved): it stays.
  if (generation < published_generation_) return false;
  published_generation_ = generation;
  active_transport_ = r.transport;
  active_transport_kind.set(r.kind);
  availability.set(r.availability);
  return true;
}

awaitable<void> FolderSyncManager::refresh_availability() {
  const std::uint64_t generation = transport_generation_;
  Resolution r = co_await resolve_transport_and_availability();
  if (!publish_resolution(r, generation)) co_return;
  if (settings->is_enabled && !r.availability.available) {
    state.set(SyncRuntimeState::unavailable(r.availability.text));
  } else if (!settings->is_enabled && state->kind == SyncRuntimeState::Kind::Unavailable) {
    state.set(SyncRuntimeState::idle());
  }
}

// ---- settings ------------------------------------------------------------------------------------

void FolderSyncManager::persist_settings() {
  try {
    settings->store(*services_.defaults);
  } catch (const std::exception& e) {
    sync_logger()->warn("sync settings not stored: {}", e.what());
  }
}

void FolderSyncManager::persist_credential_timestamps() {
  json::Value v = json::Value::object();
  for (const auto& [ref, at] : local_credential_updated_at_) v[ref] = at;
  try {
    services_.defaults->set_data(kCredentialTimestampsKey, v.dump());
  } catch (const std::exception&) {
    // Rewritten at the next change.
  }
}

// Counted from the setter that asks for it (see spawn_reconfigure): a check of is_settled()
// right after a setter sees the reconfiguration before its task has begun.
awaitable<void> FolderSyncManager::reconfigure(bool always_sync) {
  std::exception_ptr failure;
  try {
    co_await refresh_availability();
    if (started_) co_await attach_transport_subscription();
    if (always_sync || settings->is_enabled) co_await sync_now();
  } catch (...) {
    failure = std::current_exception();
  }
  --reconfigurations_;
  if (failure) std::rethrow_exception(failure);
}

void FolderSyncManager::spawn_reconfigure(bool always_sync) {
  ++reconfigurations_;
  guard_.spawn(reconfigure(always_sync), "sync reconfigure");
}

void FolderSyncManager::set_enabled(bool enabled) {
  if (settings->is_enabled == enabled) return;
  settings.modify([&](FolderSyncSettings& s) { s.is_enabled = enabled; });
  persist_settings();
  if (!enabled) {
    cancel_debounce();
    state.set(SyncRuntimeState::idle());
  } else {
    spawn_reconfigure(true);
  }
}

void FolderSyncManager::set_preferred_transport(SyncTransportPreference preference) {
  if (settings->preferred_transport == preference) return;
  settings.modify([&](FolderSyncSettings& s) { s.preferred_transport = preference; });
  ++transport_generation_;
  last_pushed_content_hash_.reset();
  persist_settings();
  spawn_reconfigure(false);
}

void FolderSyncManager::set_custom_folder_path(std::optional<std::string> path) {
  std::optional<std::string> normalized;
  if (path) {
    if (auto t = app::trimmed(*path); !t.empty()) normalized = std::move(t);
  }
  if (settings->custom_folder_path == normalized) return;
  settings.modify([&](FolderSyncSettings& s) { s.custom_folder_path = normalized; });
  ++transport_generation_;
  last_pushed_content_hash_.reset();
  persist_settings();
  spawn_reconfigure(false);
}

void FolderSyncManager::set_sync_themes(bool on) {
  if (settings->sync_themes == on) return;
  settings.modify([&](FolderSyncSettings& s) { s.sync_themes = on; });
  last_pushed_content_hash_.reset();
  persist_settings();
  if (settings->is_enabled && on) schedule_debounced_sync();
}

void FolderSyncManager::set_sync_credentials_e2ee(bool on) {
  if (settings->sync_credentials_e2ee == on) return;
  settings.modify([&](FolderSyncSettings& s) { s.sync_credentials_e2ee = on; });
  last_pushed_content_hash_.reset();
  persist_settings();
  if (settings->is_enabled) schedule_debounced_sync();
}

awaitable<void> FolderSyncManager::configure_e2ee_passphrase(SecretString passphrase, bool persist) {
  if (passphrase.empty()) throw SyncCryptoError::empty_passphrase();
  if (passphrase_store_) {
    SyncPassphraseStore* store = passphrase_store_.get();
    const SecretString* words = &passphrase;
    if (persist) {
      co_await on_background(*services_.background, [store, words] { store->save_passphrase(*words); });
    } else {
      try {
        co_await on_background(*services_.background, [store] { store->delete_passphrase(); });
      } catch (const std::exception&) {
        // A stored passphrase that stays is replaced in memory all the same.
      }
    }
  }
  passphrase_loaded_ = true;  // a stored one read later must not replace this one
  active_passphrase_ = std::move(passphrase);
  has_e2ee_passphrase.set(true);
  forget_envelope_keys();
  encrypted_credential_cache_.clear();
  last_pushed_content_hash_.reset();
  if (settings->is_enabled && settings->sync_credentials_e2ee) schedule_debounced_sync();
}

void FolderSyncManager::clear_e2ee_passphrase() {
  active_passphrase_.reset();
  passphrase_loaded_ = true;
  has_e2ee_passphrase.set(false);
  forget_envelope_keys();
  encrypted_credential_cache_.clear();
  last_pushed_content_hash_.reset();
  if (passphrase_store_) {
    auto store = passphrase_store_;
    auto erase = [](rt::Runtime* bg, std::shared_ptr<SyncPassphraseStore> s) -> awaitable<void> {
      try {
        SyncPassphraseStore* raw = s.get();
        co_await on_background(*bg, [raw] { raw->delete_passphrase(); });
      } catch (const std::exception&) {
      }
    };
    guard_.spawn(erase(services_.background, store), "sync passphrase delete");
  }
}

// ---- transport resolution ------------------------------------------------------------------------

std::optional<fs::path> FolderSyncManager::resolved_custom_folder() const {
  if (!settings->custom_folder_path) return std::nullopt;
  std::string path = app::trimmed(*settings->custom_folder_path);
  if (path.empty()) return std::nullopt;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  return fs::path(path);
}

awaitable<FolderSyncManager::Resolution> FolderSyncManager::resolve_transport_and_availability() {
  auto check = [this](std::shared_ptr<SyncEnvelopeTransport> t) -> awaitable<SyncAvailability> {
    SyncEnvelopeTransport* raw = t.get();
    SyncAvailability a = co_await on_background(*services_.background, [raw] { return raw->check_availability(); });
    co_return a;
  };
  // Each check is awaited into a local first: a co_await inside the braces of a returned
  // aggregate is miscompiled by GCC 12.
  if (services_.transport_override) {
    auto t = services_.transport_override;
    SyncAvailability a = co_await check(t);
    co_return Resolution{t, t->kind(), std::move(a)};
  }
  // This system has a folder and no cloud service: every preference (a stored "automatic" or a
  // cloud choice another build wrote included) means the folder.
  const auto path = resolved_custom_folder();
  if (!path)
    co_return Resolution{nullptr, SyncTransportKind::LocalFolder,
                         SyncAvailability::make_unavailable(std::string(kNoFolderReason))};
  std::shared_ptr<SyncEnvelopeTransport> folder = std::make_shared<FolderSyncTransport>(
      std::string(QuarrinConstants::kSyncFolderName), *path, services_.background, settings->device_id);
  SyncAvailability a = co_await check(folder);
  co_return Resolution{folder, SyncTransportKind::LocalFolder, std::move(a)};
}

// ---- the pass ------------------------------------------------------------------------------------

std::int64_t FolderSyncManager::now_ms() const {
  const auto now = services_.now ? services_.now() : SyncClock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

awaitable<void> FolderSyncManager::perform_single_sync_pass() {
  const std::uint64_t generation = transport_generation_;
  Resolution r = co_await resolve_transport_and_availability();
  if (generation != transport_generation_ || !publish_resolution(r, generation)) {
    // The transport settings changed while this pass resolved: the change's own pass (a
    // follow-up of this one, or one of its own) works with what they resolve to, not with the
    // transport left behind.
    sync_logger()->debug("sync pass dropped: the transport settings changed while it resolved");
    co_return;
  }
  if (!settings->is_enabled) {
    state.set(SyncRuntimeState::idle());
  } else if (!r.availability.available || !r.transport) {
    state.set(SyncRuntimeState::unavailable(r.availability.text));
  } else if (!services_.store->is_connected()) {
    state.set(SyncRuntimeState::error(std::string(kNotConnected)));
  } else {
    state.set(SyncRuntimeState::syncing());
    // The pass signs and checks envelopes (and seals credentials) with the passphrase.
    co_await load_stored_passphrase();
    std::exception_ptr failure;
    try {
      co_await exchange_envelopes(r.transport);
    } catch (...) {
      failure = std::current_exception();
    }
    // The failure's own text: a transport's, the daemon's or the store's.
    if (failure) state.set(SyncRuntimeState::error(AppStore::describe(failure)));
  }
  ++passes_;
}

// What one pass counts beside the merge totals.
struct FolderSyncManager::PassTally {
  SyncMergeReport totals{};
  std::int64_t merged = 0, themes_applied = 0, decrypted = 0, skipped = 0, future = 0;
  std::vector<SyncRefusedEnvelope> refused;
  std::vector<SyncSkippedEnvelope> not_read;
  std::vector<SyncRefusedHost> hosts_refused;
  std::int64_t hosts_refused_count = 0;
};

namespace {

SyncRefusedEnvelope::Reason refusal_of(SyncEnvelopeCheck check) {
  switch (check) {
    case SyncEnvelopeCheck::Unsigned: return SyncRefusedEnvelope::Reason::Unsigned;
    case SyncEnvelopeCheck::Unsupported: return SyncRefusedEnvelope::Reason::Unsupported;
    case SyncEnvelopeCheck::Valid:
    case SyncEnvelopeCheck::Mismatch: break;
  }
  return SyncRefusedEnvelope::Reason::PassphraseDiffers;
}

// The references whose secrets an envelope carries (those that ever travel).
std::set<std::string> carried_refs(const std::vector<SyncEncryptedCredentialRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) {
    const std::string t = app::trimmed(r.ref_id);
    if (t.empty() || t == QuarrinConstants::kKeyringMcpTokenAccount ||
        t == QuarrinConstants::kKeyringSyncPassphraseAccount)
      continue;
    out.insert(r.ref_id);
  }
  return out;
}

// A peer's envelope once merged: its data is no longer needed, and a pass holds every envelope it
// read until then.
void release(RemoteSyncEnvelope& e) {
  e.snapshot = {};
  e.themes.reset();
  e.encrypted_credentials = {};
}

}  // namespace

void FolderSyncManager::forget_envelope_keys() {
  ++passphrase_generation_;
  own_envelope_key_.reset();
  peer_envelope_keys_.clear();
  // A file refused under one passphrase (or unsigned while one was set) may be taken under another.
  refused_files_.clear();
}

awaitable<std::optional<SyncEnvelopeCheck>> FolderSyncManager::check_envelope(const RemoteSyncEnvelope* envelope,
                                                                              int* derivations_left) {
  if (!signing()) co_return SyncEnvelopeCheck::Valid;
  if (!envelope->auth) co_return SyncEnvelopeCheck::Unsigned;
  auto parameters = SyncEnvelopeSigning::key_parameters(*envelope->auth);
  if (!parameters) co_return SyncEnvelopeCheck::Unsupported;
  std::shared_ptr<const SyncEnvelopeKey> key;
  if (auto known = peer_envelope_keys_.find(*parameters); known != peer_envelope_keys_.end()) key = known->second;
  if (!key && *derivations_left <= 0) co_return std::nullopt;
  if (!key) {
    --*derivations_left;
    const std::uint64_t generation = passphrase_generation_;
    const SecretString passphrase = *active_passphrase_;
    const auto* words = &passphrase;
    const auto* named = &*parameters;
    // One derivation for each salt another device signs with (it keeps one a run).
    key = co_await on_background(*services_.background, [words, named] {
      return std::make_shared<const SyncEnvelopeKey>(
          SyncEnvelopeSigning::derive(words->view(), named->first, named->second));
    });
    if (generation == passphrase_generation_) {
      // Anyone who can write the folder can name new salts: the keys kept stay few.
      if (peer_envelope_keys_.size() >= 64) peer_envelope_keys_.clear();
      peer_envelope_keys_[*parameters] = key;
    }
  }
  co_return SyncEnvelopeSigning::check(*envelope, *key);
}

awaitable<std::optional<SyncEnvelopeAuth>> FolderSyncManager::sign_envelope(const RemoteSyncEnvelope* envelope) {
  if (!signing()) co_return std::nullopt;
  std::shared_ptr<const SyncEnvelopeKey> key = own_envelope_key_;
  if (!key) {
    const std::uint64_t generation = passphrase_generation_;
    const SecretString passphrase = *active_passphrase_;
    const auto* words = &passphrase;
    key = co_await on_background(*services_.background, [words] {
      return std::make_shared<const SyncEnvelopeKey>(SyncEnvelopeSigning::new_key(words->view()));
    });
    if (generation == passphrase_generation_) own_envelope_key_ = key;
  }
  const auto* held = key.get();
  SyncEnvelopeAuth auth = co_await on_background(
      *services_.background, [envelope, held] { return SyncEnvelopeSigning::sign(*envelope, *held); });
  co_return auth;
}

// Locals live at function scope and failures are thrown, never returned from inside a block, and
// what a background call captures is a pointer to a local: GCC 12 destroys some temporaries and
// block locals of a coroutine twice (arguments of a co_await inside a block among them).
awaitable<void> FolderSyncManager::exchange_envelopes(std::shared_ptr<SyncEnvelopeTransport> transport) {
  auto& bg = *services_.background;
  SyncEnvelopeTransport* raw_transport = transport.get();
  // This device's file and those of the devices already known are read before any stranger's, and
  // files refused before are known by their bytes: a folder filled with small or expensive files
  // cannot keep a real device's envelope, or this device's own, unread.
  SyncFetchPlan plan;
  plan.limits = services_.fetch_limits;
  plan.read_first.push_back(settings->device_id);
  plan.read_first.insert(plan.read_first.end(), known_devices_.begin(), known_devices_.end());
  for (const auto& [digest, refusal] : refused_files_) plan.refused_digests.insert(digest);
  const SyncFetchPlan* asked = &plan;
  SyncFetchResult fetch = co_await on_background(
      bg, [raw_transport, asked] { return raw_transport->fetch_remote_envelopes_within(*asked); });
  plan = {};
  std::vector<RemoteSyncEnvelope>& fetched = fetch.envelopes;
  // Written again only when this device's file is not what it wrote last (gone, changed by
  // someone else, or not written in this run).
  const bool own_present = std::any_of(fetched.begin(), fetched.end(), [&](const RemoteSyncEnvelope& e) {
    return e.device_id == settings->device_id && is_own_last_push(e);
  });

  // In the order read: the known devices' before strangers', so that the pass's few new key
  // derivations go to them first.
  std::vector<RemoteSyncEnvelope*> peers;
  for (auto& e : fetched)
    if (e.device_id != settings->device_id) peers.push_back(&e);
  // Files refused before and read again are other devices' envelopes found, too.
  peer_device_count.set(static_cast<std::int64_t>(peers.size() + fetch.refused_again.size()));

  const std::int64_t latest = now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kClockSkew).count();
  PassTally tally;
  tally.not_read = std::move(fetch.skipped);
  for (const auto& digest : fetch.refused_again)
    if (auto it = refused_files_.find(digest); it != refused_files_.end()) tally.refused.push_back(it->second);
  SyncSnapshot peer_snapshot;
  std::optional<SyncMergeReport> report;
  std::set<std::string> allowed, delivered;
  std::pair<std::int64_t, std::int64_t> counts;
  std::optional<SyncEnvelopeCheck> check;
  std::vector<SyncRefusedHost> unsafe, look_alike;
  // The names a host from another device must not imitate: this device's hosts and those the
  // pass has taken so far.
  std::vector<NamedHost> names_here = named_hosts(services_.store->hosts());
  int derivations_left = kMaxNewEnvelopeKeysPerPass;
  const bool authenticated = signing();
  // Whole envelopes first: one that is not this passphrase's is not looked into at all.
  std::vector<RemoteSyncEnvelope*> accepted;
  for (RemoteSyncEnvelope* peer : peers) {
    check = co_await check_envelope(peer, &derivations_left);
    if (!check) {
      tally.not_read.push_back({peer->device_id, 0, SyncSkippedEnvelope::Reason::NotChecked, 1});
      release(*peer);
    } else if (*check != SyncEnvelopeCheck::Valid) {
      const SyncRefusedEnvelope refusal{peer->device_id, peer->device_name, refusal_of(*check)};
      remember_refusal(*peer, refusal);
      tally.refused.push_back(refusal);
      release(*peer);
    } else {
      accepted.push_back(peer);
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(), [](const RemoteSyncEnvelope* a, const RemoteSyncEnvelope* b) {
    return a->updated_at < b->updated_at;
  });
  for (RemoteSyncEnvelope* peer : accepted) {
    tally.future += drop_records_after(*peer, latest);
    // Moved, not copied: a pass holds every envelope it read, and one may be megabytes.
    peer_snapshot = sanitized_for_cross_device_sync(std::move(peer->snapshot));
    peer->snapshot = {};
    unsafe = drop_unsafe_hosts(peer_snapshot);
    look_alike = drop_look_alike_hosts(peer_snapshot, names_here);
    unsafe.insert(unsafe.end(), std::make_move_iterator(look_alike.begin()), std::make_move_iterator(look_alike.end()));
    look_alike.clear();
    tally.hosts_refused_count += static_cast<std::int64_t>(unsafe.size());
    for (auto& h : unsafe) {
      if (tally.hosts_refused.size() == SyncMergeSummary::kMaxNamedRefusedHosts) break;
      tally.hosts_refused.push_back(std::move(h));
    }
    unsafe.clear();
    allowed = allowed_credential_refs(peer_snapshot);
    // The secrets that came with it, when this device can open them; no other may be newly named.
    delivered.clear();
    if (authenticated && settings->sync_credentials_e2ee) delivered = carried_refs(peer->encrypted_credentials);
    report = co_await services_.store->apply_snapshot(std::move(peer_snapshot), delivered);
    peer_snapshot = {};
    if (!report) {
      const SyncRefusedEnvelope refusal{peer->device_id, peer->device_name,
                                        SyncRefusedEnvelope::Reason::TooLargeToMerge};
      remember_refusal(*peer, refusal);
      tally.refused.push_back(refusal);
      release(*peer);
      continue;
    }
    accumulate(tally.totals, *report);
    if (services_.on_rerouted && !report->rerouted.empty()) services_.on_rerouted(report->rerouted);
    ++tally.merged;
    note_known_device(peer->device_id);
    if (settings->sync_themes && peer->themes && themes_ && themes_->apply_payload)
      tally.themes_applied += themes_->apply_payload(*peer->themes);
    if (settings->sync_credentials_e2ee && !peer->encrypted_credentials.empty()) {
      counts = co_await import_peer_encrypted_credentials(peer->encrypted_credentials, allowed);
      tally.decrypted += counts.first;
      tally.skipped += counts.second;
    }
    release(*peer);
  }
  peer_snapshot = {};

  SyncSnapshot exported = co_await services_.store->export_snapshot(settings->device_id);
  SyncSnapshot snapshot = sanitized_for_cross_device_sync(std::move(exported));
  exported = {};
  if (snapshot.brisle_p2p_nodes.empty()) {
    snapshot.brisle_p2p_nodes = services_.store->custom_nodes();
    snapshot = sanitized_for_cross_device_sync(std::move(snapshot));
  }
  // What an earlier build let in from further ahead travels on from here no more.
  drop_records_after(snapshot, latest);
  std::optional<SyncThemePayload> themes;
  if (settings->sync_themes && themes_ && themes_->export_payload) themes = themes_->export_payload();
  if (themes) drop_records_after(*themes, latest);
  std::vector<SyncEncryptedCredentialRecord> credentials;
  if (settings->sync_credentials_e2ee && signing())
    credentials =
        co_await export_local_encrypted_credentials(snapshot.hosts, snapshot.brisle_p2p_nodes, *active_passphrase_);

  // A new passphrase (or none) clears the hash of the last push, so the envelope is signed anew.
  const std::string hash = compute_content_hash(snapshot, themes, credentials);
  auto envelope = std::make_shared<RemoteSyncEnvelope>();
  if (!(own_present && last_pushed_content_hash_ == hash)) {
    envelope->device_id = settings->device_id;
    envelope->device_name = settings->device_name;
    envelope->platform = std::string(RemoteSyncEnvelope::kPlatform);
    envelope->updated_at = now_ms();
    envelope->snapshot = std::move(snapshot);
    envelope->themes = themes;
    envelope->encrypted_credentials = credentials;
  }
  const bool push = !envelope->device_id.empty();
  co_await sign_if(push, envelope.get());
  co_await push_if(push, raw_transport, envelope.get());
  if (push) {
    last_pushed_content_hash_ = hash;
    last_pushed_auth_ = envelope->auth;
  }

  const auto finished = services_.now ? services_.now() : SyncClock::now();
  SyncMergeSummary summary;
  summary.peer_devices_merged = tally.merged;
  summary.assets_applied = static_cast<std::int64_t>(total_applied(tally.totals));
  summary.themes_applied = tally.themes_applied;
  summary.credentials_decrypted = tally.decrypted;
  summary.credentials_skipped_locked = tally.skipped;
  summary.synced_at = finished;
  summary.envelopes_refused = std::move(tally.refused);
  summary.envelopes_not_read = std::move(tally.not_read);
  summary.records_refused_future = tally.future;
  summary.hosts_refused = std::move(tally.hosts_refused);
  summary.hosts_refused_count = tally.hosts_refused_count;
  const std::uint64_t refused_by_daemon = tally.totals.future_refused;
  // A refused command is news too: the notice names it even when nothing else came.
  const bool brought = summary.assets_applied > 0 || summary.themes_applied > 0 || summary.credentials_decrypted > 0 ||
                       tally.totals.quick_commands_refused > 0;
  if (brought) {
    last_merge_ = LastMerge{tally.totals, summary.assets_applied, summary.themes_applied, summary.credentials_decrypted,
                            finished};
  } else if (last_merge_) {
    tally.totals = last_merge_->report;
    summary.assets_applied = last_merge_->assets;
    summary.themes_applied = last_merge_->themes;
    summary.credentials_decrypted = last_merge_->credentials;
  }
  if (last_merge_) summary.merged_at = last_merge_->at;
  last_merge_report.set(tally.totals);
  sync_logger()->info(
      "sync pass finished: {} other devices, {} assets and {} themes applied, {} credentials stored, {} "
      "credentials skipped, {} envelopes refused, {} envelopes not read, {} records dated ahead, {} host "
      "protections kept, {} quick commands refused, envelope {}",
      summary.peer_devices_merged, brought ? summary.assets_applied : 0, brought ? summary.themes_applied : 0,
      brought ? summary.credentials_decrypted : 0, summary.credentials_skipped_locked, summary.envelopes_refused.size(),
      summary.envelopes_not_read.size(), summary.records_refused_future + static_cast<std::int64_t>(refused_by_daemon),
      tally.totals.protections_kept, tally.totals.quick_commands_refused,
      envelope->device_id.empty() ? "unchanged" : "written");
  state.set(SyncRuntimeState::synced(finished, std::move(summary)));
}

awaitable<void> FolderSyncManager::sign_if(bool needed, RemoteSyncEnvelope* envelope) {
  if (!needed) co_return;
  envelope->auth = co_await sign_envelope(envelope);
}

// Captures only pointers: the callers' locals outlive the wait (see above).
awaitable<void> FolderSyncManager::push_if(bool needed, SyncEnvelopeTransport* transport,
                                           const RemoteSyncEnvelope* envelope) {
  if (!needed) co_return;
  co_await on_background(*services_.background, [transport, envelope] { transport->push_envelope(*envelope); });
}

bool FolderSyncManager::is_own_last_push(const RemoteSyncEnvelope& e) const {
  return last_pushed_content_hash_ && e.device_name == settings->device_name && e.auth == last_pushed_auth_ &&
         compute_content_hash(e.snapshot, e.themes, e.encrypted_credentials) == *last_pushed_content_hash_;
}

void FolderSyncManager::remember_refusal(const RemoteSyncEnvelope& e, const SyncRefusedEnvelope& refusal) {
  if (e.source_digest.empty()) return;
  if (refused_files_.size() >= kMaxRememberedRefusals) refused_files_.clear();
  refused_files_[e.source_digest] = refusal;
}

void FolderSyncManager::note_known_device(const std::string& device_id) {
  if (std::find(known_devices_.begin(), known_devices_.end(), device_id) != known_devices_.end()) return;
  // The first ones known stay: a folder writer without the passphrase cannot push them out.
  if (known_devices_.size() >= kMaxKnownDevices) return;
  known_devices_.push_back(device_id);
  json::Value v = json::Value::array();
  for (const auto& id : known_devices_) v.push_back(id);
  try {
    services_.defaults->set_data(kKnownDevicesKey, v.dump());
  } catch (const std::exception&) {
    // Known for this run; stored again with the next one.
  }
}

std::set<std::string> FolderSyncManager::allowed_credential_refs(const SyncSnapshot& peer) const {
  std::set<std::string> allowed;
  for (const auto& h : peer.hosts)
    if (h.keychain_ref) allowed.insert(*h.keychain_ref);
  for (const auto& h : services_.store->hosts())
    if (h.keychain_ref) allowed.insert(*h.keychain_ref);
  for (const auto& n : peer.brisle_p2p_nodes)
    if (!n.is_builtin && n.hub_kind == protocol::SorvaneKind::SelfHosted && n.has_access_key && n.keychain_ref)
      allowed.insert(*n.keychain_ref);
  for (const auto& n : services_.store->custom_nodes())
    if (n.has_access_key && n.keychain_ref) allowed.insert(*n.keychain_ref);
  return allowed;
}

}  // namespace quarrin::app
