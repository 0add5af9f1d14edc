// Sync snapshots between the daemon and the sync manager.
#include "quarrin/app/store/sync_bridge.hpp"

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

SyncBridge::SyncBridge(AppStore& store) : store_(store) {}

// The daemon's answer passes through the sanitizer before it is returned, so the caller does not
// receive the raw snapshot.
asio::awaitable<SyncSnapshot> SyncBridge::export_sync_snapshot(std::string device_id) {
  JsonValue params = JsonValue::object();
  params["device_id"] = std::move(device_id);
  SyncSnapshot exported = co_await store_.transport().call<SyncSnapshot>(std::string(methods::kSyncExportSnapshot),
                                                                         std::move(params), kCallTimeout);
  co_return sanitized_for_cross_device_sync(exported);
}

// Sanitizes in this direction too, before anything is sent. Both refreshes are awaited after the
// merge, so the caller gets the report once they have finished; if the merge call throws, neither
// refresh runs.
asio::awaitable<SyncMergeReport> SyncBridge::apply_sync_snapshot(SyncSnapshot snapshot) {
  const SyncSnapshot sanitized = sanitized_for_cross_device_sync(snapshot);
  SyncMergeReport report = co_await store_.transport().call<SyncMergeReport>(std::string(methods::kSyncApplySnapshot),
                                                                             sanitized, kCallTimeout);
  co_await store_.assets().refresh_assets();
  co_await store_.assets().refresh_brisle_p2p_status(true);
  co_return report;
}

asio::awaitable<std::uint64_t> SyncBridge::prune_sync_tombstones(std::int64_t older_than_ms) {
  JsonValue::object_t params;
  params["older_than_ms"] = older_than_ms;
  JsonValue answer = co_await store_.transport().call_any(std::string(methods::kSyncPruneTombstones), std::move(params),
                                                          kPruneTimeout);
  const JsonValue* pruned = member(answer, "pruned");
  const auto count = pruned ? int_value(*pruned) : std::nullopt;
  // A missing member, one that yields no integer, and a zero or negative count all give 0. Testing
  // the sign before the cast keeps -1 from turning into a huge unsigned number.
  co_return count&&* count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

}  // namespace quarrin::app
