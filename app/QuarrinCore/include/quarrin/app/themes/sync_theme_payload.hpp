#pragma once
// The JSON forms of the terminal-appearance part of a sync envelope and of one deleted custom
// theme. The theme store fills and merges the payload; its own theme file keeps its deletion
// records with the tombstone's keys ("theme_id", "deleted_at").
//
// Read leniently: a key that is missing or null takes its default and unknown keys are ignored,
// but a present value of the wrong JSON type fails the whole record (json::Error). All seven keys
// of the payload are always written.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/app/sync/sync_records.hpp"

namespace quarrin::app {

// The records themselves are device sync's (sync_records.hpp); these are their JSON forms as the
// theme store's own file writes and reads them.

JsonValue encode_sync_theme_tombstone(const SyncThemeTombstone& tombstone);
// "theme_id" and "deleted_at" are both required.
SyncThemeTombstone decode_sync_theme_tombstone(const JsonValue& value);

JsonValue encode_sync_theme_payload(const SyncThemePayload& payload);
SyncThemePayload decode_sync_theme_payload(const JsonValue& value);

}  // namespace quarrin::app
