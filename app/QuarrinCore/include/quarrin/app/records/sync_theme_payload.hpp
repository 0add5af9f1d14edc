#pragma once
// The terminal-appearance part of a sync envelope, and one deleted custom theme. The theme store
// fills and merges the payload; its own theme file keeps its deletion records with the tombstone's
// keys ("theme_id", "deleted_at").
//
// Read leniently: a key that is missing or null takes its default and unknown keys are ignored,
// but a present value of the wrong JSON type fails the whole record (json::Error). All seven keys
// of the payload are always written.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app {

struct SyncThemeTombstone {
  std::string theme_id{};
  std::int64_t deleted_at = 0;  // ms since 1970

  friend bool operator==(const SyncThemeTombstone&, const SyncThemeTombstone&) = default;
};

struct SyncThemePayload {
  std::string global_theme_id = "quarrin-deep-sea";
  std::string font_name = "SF Mono";
  double font_size = 13;
  std::int64_t preferences_updated_at = 0;
  std::vector<TerminalTheme> custom_themes{};
  std::map<std::string, std::int64_t> custom_theme_updated_at{};
  std::vector<SyncThemeTombstone> tombstones{};

  friend bool operator==(const SyncThemePayload&, const SyncThemePayload&) = default;
};

JsonValue encode_sync_theme_tombstone(const SyncThemeTombstone& tombstone);
// "theme_id" and "deleted_at" are both required.
SyncThemeTombstone decode_sync_theme_tombstone(const JsonValue& value);

JsonValue encode_sync_theme_payload(const SyncThemePayload& payload);
SyncThemePayload decode_sync_theme_payload(const JsonValue& value);

}  // namespace quarrin::app
