#pragma once
// The theme store as device sync's theme provider: the one wiring the application installs, so
// what a pass carries is what its tests see. Main thread only.
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/themes/theme_sync_payload.hpp"

namespace quarrin::app {

// `source` must outlive the provider's use: the manager that holds it goes first.
SyncThemeProvider make_sync_theme_provider(ThemeSyncPayloadSource& source);

}  // namespace quarrin::app
