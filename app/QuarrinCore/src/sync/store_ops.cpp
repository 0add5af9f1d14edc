// Sync snapshots between the daemon and the sync manager.
#include "quarrin/app/sync/store_ops.hpp"

#include <unordered_set>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/app/store/assets.hpp"
#include "store/host_pages.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

SyncBridge::SyncBridge(AppStore& store) : store_(store) {}

// Offsets count the distinct hosts taken so far, not the pages. With a page size of 3 and 5 hosts
// the calls ask for offsets 0, 3 and 5, and the third brings nothing new and ends the loop.
asio::awaitable<SyncSnapshot> SyncBridge::export_sync_snapshot(std::string device_id) {
  // The first page carries every list and the first hosts; the later ones only hosts, until one
  // brings none not seen yet (an empty page, or a daemon answering the whole snapshot again).
  SyncSnapshot exported;
  std::unordered_set<std::string> seen;
  for (bool first = true;; first = false) {
    JsonValue params = JsonValue::object();
    params["device_id"] = device_id;
    params["offset"] = exported.hosts.size();
    params["limit"] = detail::kHostPage;
    SyncSnapshot page = co_await store_.transport().call<SyncSnapshot>(std::string(methods::kSyncExportSnapshot),
                                                                       std::move(params), kCallTimeout);
    std::vector<protocol::Host> hosts = std::move(page.hosts);
    // The hosts are taken out before the first page becomes the result, so that they enter it only
    // through the loop below, which drops repeated ids.
    page.hosts.clear();
    if (first) exported = std::move(page);
    bool fresh = false;
    for (auto& host : hosts) {
      if (!seen.insert(host.id).second) continue;
      fresh = true;
      exported.hosts.push_back(std::move(host));
    }
    if (!fresh) break;
  }
  co_return sanitized_for_cross_device_sync(std::move(exported));
}

// For callers that treat a snapshot too large for one frame as an error: the empty result of
// apply_sync_snapshot_if_fits becomes an exception here.
asio::awaitable<SyncMergeReport> SyncBridge::apply_sync_snapshot(SyncSnapshot snapshot,
                                                                 std::set<std::string> envelope_secret_refs) {
  std::optional<SyncMergeReport> report =
      co_await apply_sync_snapshot_if_fits(std::move(snapshot), std::move(envelope_secret_refs));
  if (!report)
    throw SyncSnapshotTooLarge("The snapshot does not fit the " + std::to_string(frame_constants::kMaxPayloadLength) +
                               "-byte frame to the daemon");
  co_return *report;
}

// Returns nothing, and sends nothing, when the request would not fit one frame. Otherwise the
// daemon merges the snapshot, and the local assets and peer status are refreshed before the report
// is returned, so a caller that waits for it goes on after both refreshes.
asio::awaitable<std::optional<SyncMergeReport>> SyncBridge::apply_sync_snapshot_if_fits(
    SyncSnapshot snapshot, std::set<std::string> envelope_secret_refs) {
  JsonValue params = write(sanitized_for_cross_device_sync(std::move(snapshot)));
  // The snapshot is written to JSON by now; emptying it avoids holding its contents twice during
  // the call.
  snapshot = {};
  JsonValue refs = JsonValue::array();
  for (const auto& ref : envelope_secret_refs) refs.push_back(ref);
  params["envelope_secret_refs"] = std::move(refs);
  // The request's own members take a few hundred bytes beside the params.
  constexpr std::size_t kRoom = 1024;
  // The size is measured on the serialized text after the refs were added, since they count
  // towards the frame too.
  if (params.dump().size() + kRoom > frame_constants::kMaxPayloadLength) co_return std::nullopt;
  SyncMergeReport report = co_await store_.transport().call<SyncMergeReport>(std::string(methods::kSyncApplySnapshot),
                                                                             std::move(params), kCallTimeout);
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
  // A missing, non-integer, zero or negative count is reported as 0, which also keeps a negative
  // number from turning into a huge unsigned one.
  co_return count&&* count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

}  // namespace quarrin::app
