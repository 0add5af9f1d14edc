#pragma once
// What device sync needs of the terminal theme store, and nothing more: the theme part of this
// device's envelope, the merge of another device's part, and a hook run after each local change
// another device should learn about. Main thread only.
#include <functional>

#include "quarrin/app/themes/sync_theme_payload.hpp"

namespace quarrin::app {

class ThemeSyncPayloadSource {
 public:
  virtual ~ThemeSyncPayloadSource() = default;

  // The current themes, their update times, deletion records and the preferences; changes nothing.
  virtual SyncThemePayload export_sync_payload() const = 0;
  // Merges another device's part (last writer wins per theme, per deletion and for the
  // preferences as a whole; ties keep the local state). Returns the number of themes removed,
  // plus the number added or replaced, plus 1 when a preference changed. Never fails; never
  // runs the mutation hook.
  virtual int apply_sync_payload(const SyncThemePayload& payload) = 0;
  // Run synchronously after each local change of the themes or preferences (none: unset).
  virtual void set_on_themes_mutated(std::function<void()> hook) = 0;
};

}  // namespace quarrin::app
