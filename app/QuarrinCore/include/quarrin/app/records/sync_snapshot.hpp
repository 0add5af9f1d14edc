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

SyncSnapshot sanitized_for_cross_device_sync(const SyncSnapshot& snapshot);

}  // namespace quarrin::app
