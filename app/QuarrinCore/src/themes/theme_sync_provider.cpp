/*
 * Exposes a payload source as three callbacks for export, apply and change hook; each captures it
 * by reference, so it must outlive the provider.
 */
#include "quarrin/app/themes/theme_sync_provider.hpp"

namespace quarrin::app {

SyncThemeProvider make_sync_theme_provider(ThemeSyncPayloadSource& source) {
  return SyncThemeProvider{
      [&source] { return source.export_sync_payload(); },
      [&source](const SyncThemePayload& payload) { return std::int64_t{source.apply_sync_payload(payload)}; },
      [&source](std::function<void()> hook) { source.set_on_themes_mutated(std::move(hook)); }};
}

}  // namespace quarrin::app
