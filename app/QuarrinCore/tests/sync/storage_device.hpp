#pragma once
// A device's store for the sync tests that need no daemon: its own database, with snapshots taken
// out and merged in through the wire form, as the bridge and the router move them.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/sync/route_notices.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::app::sync_testing {

class StorageStore final : public SyncStoreAccess {
 public:
  explicit StorageStore(const std::filesystem::path& db) : storage(quarrin::storage::Storage::open(db.string())) {}
  quarrin::storage::Storage storage;
  std::vector<std::set<std::string>> delivered;

  bool is_connected() const override { return true; }
  std::vector<HostItem> hosts() const override { return storage.list_hosts(); }
  std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const override {
    std::vector<protocol::BrisleP2pNodeConfig> out;
    for (auto& n : storage.list_brisle_p2p_nodes())
      if (!n.is_builtin) out.push_back(n);
    return out;
  }
  boost::asio::awaitable<SyncSnapshot> export_snapshot(std::string device_id) override {
    co_return sanitized_for_cross_device_sync(
        protocol::decode<SyncSnapshot>(write(storage.export_sync_snapshot(device_id))));
  }
  boost::asio::awaitable<std::optional<SyncMergeReport>> apply_snapshot(SyncSnapshot snapshot,
                                                                        std::set<std::string> refs) override {
    delivered.push_back(refs);
    const JsonValue params = write(sanitized_for_cross_device_sync(snapshot));
    co_return storage.apply_sync_snapshot(protocol::decode<SyncSnapshot>(params), std::move(refs));
  }
  void set_on_assets_mutated(std::function<void()>) override {}
};

// What a device syncing through `folder` runs on: sync on (and credential sync), its settings and
// passphrase in memory, its timers on `clock`.
inline SyncManagerServices folder_sync_services(AppRuntime& app, std::shared_ptr<DeliveryQueue> clock,
                                                std::shared_ptr<SyncStoreAccess> store,
                                                std::shared_ptr<SecretStore> keyring, const std::string& id,
                                                const std::filesystem::path& folder) {
  auto defaults = std::make_shared<InMemorySettings>();
  FolderSyncSettings s = FolderSyncSettings::defaults();
  s.device_id = id;
  s.device_name = "Device " + id;
  s.is_enabled = true;
  s.custom_folder_path = folder.string();
  s.sync_credentials_e2ee = true;
  s.store(*defaults);
  SyncManagerServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.clock = std::move(clock);
  services.store = std::move(store);
  services.keyring = std::move(keyring);
  services.defaults = std::move(defaults);
  services.passphrase_store = std::make_shared<InMemorySyncPassphraseStore>();
  return services;
}

// The window's sheet before a rerouted host's first connect: records what it was asked and answers.
struct RecordingRoutePrompt final : RouteNoticePrompt {
  std::vector<RouteNoticeQuestion> asked;
  bool answer = false;
  boost::asio::awaitable<bool> confirm_route(RouteNoticeQuestion question) override {
    asked.push_back(std::move(question));
    co_return answer;
  }
};

}  // namespace quarrin::app::sync_testing
