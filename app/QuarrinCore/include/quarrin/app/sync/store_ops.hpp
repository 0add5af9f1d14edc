#pragma once
// The daemon's side of multi-device sync: this device's snapshot out, another device's snapshot
// in, old deletion records pruned. Every snapshot is sanitised on the way out and again on the
// way in, whatever its origin; after an apply the store reloads its assets so every view shows
// the merged state. Failures are thrown as received.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/sync_snapshot.hpp"

namespace quarrin::app {

class AppStore;

// A snapshot whose merge request would not fit the daemon link's frame: not sent.
class SyncSnapshotTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SyncBridge {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kPruneTimeout = std::chrono::seconds(15);

  explicit SyncBridge(AppStore& store);

  boost::asio::awaitable<SyncSnapshot> export_sync_snapshot(std::string device_id);
  // A failing asset reload after the daemon merged is thrown (a later refresh shows the merge).
  // `envelope_secret_refs`: the secret references whose secrets came in the snapshot's envelope,
  // the only ones its records may newly point at. Throws SyncSnapshotTooLarge, sending nothing,
  // for a snapshot over the frame limit.
  boost::asio::awaitable<SyncMergeReport> apply_sync_snapshot(SyncSnapshot snapshot,
                                                              std::set<std::string> envelope_secret_refs = {});
  // The same, with none in place of the throw.
  boost::asio::awaitable<std::optional<SyncMergeReport>> apply_sync_snapshot_if_fits(
      SyncSnapshot snapshot, std::set<std::string> envelope_secret_refs);
  // How many deletion records older than the time went; 0 for an answer without a count.
  boost::asio::awaitable<std::uint64_t> prune_sync_tombstones(std::int64_t older_than_ms);

 private:
  AppStore& store_;
};

}  // namespace quarrin::app
