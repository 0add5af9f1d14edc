#pragma once
// What of a device's saved assets may reach another device. Unsaved hosts (and their port
// forwards and deletion records), the per-host permission for AI agents, the RDP fields that
// route or authenticate one connection, the built-in hub and any hub node that is not self-hosted,
// and secret query items of a hub node's WebSocket URL stay where they are. Applying it twice
// gives what applying it once gave.
#include "quarrin/app/records/records.hpp"
#include "quarrin/protocol/models/sync.hpp"

namespace quarrin::app {

using protocol::SyncMergeReport;
using protocol::SyncSnapshot;

// Taken by value: a snapshot moved in is sanitised in place (a large one is not copied).
SyncSnapshot sanitized_for_cross_device_sync(SyncSnapshot snapshot);

// One hub node as it may travel: secret query items dropped from its WebSocket URL, its key
// reference kept (or "brisle-p2p:" and its id) only while it holds an access key, marked
// self-hosted.
protocol::BrisleP2pNodeConfig sanitize_p2p_node(protocol::BrisleP2pNodeConfig node);

// Two hub-node lists merged under deletion records, sorted by id: the newer `updated_at` wins, on
// equal times the greater `server_pubkey_hex` (the local node when those are equal too); a
// deletion removes a local node only when strictly newer than it, a remote node already when as
// new. Only self-hosted nodes take part.
std::vector<protocol::BrisleP2pNodeConfig> merge_brisle_p2p_nodes(
    const std::vector<protocol::BrisleP2pNodeConfig>& local, const std::vector<protocol::BrisleP2pNodeConfig>& remote,
    const std::vector<protocol::SyncTombstone>& tombstones);

}  // namespace quarrin::app
