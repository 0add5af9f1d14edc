#pragma once
// Per-session changes the user makes from an RDP pane's control bar (scale mode, keyboard
// mapping, clipboard sync) for the running session only, leaving the host's saved settings
// alone. An unset field means the host's setting applies; no session keeps an entry with every
// field unset. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

enum class RdpCanvasScaleMode : std::uint8_t { DynamicFit, FitWindow, ActualSize };

struct RdpPaneRuntimeOverrides {
  std::optional<RdpCanvasScaleMode> scale_mode{};
  std::optional<RdpKeyboardMapping> keyboard_mapping{};
  std::optional<bool> clipboard_sync_enabled{};

  bool empty() const noexcept { return !scale_mode && !keyboard_mapping && !clipboard_sync_enabled; }
  friend bool operator==(const RdpPaneRuntimeOverrides&, const RdpPaneRuntimeOverrides&) = default;
};

class RdpPaneOverridesStore {
 public:
  // Announced once for each call that changes the map, never for one that does not.
  Published<std::map<std::uint32_t, RdpPaneRuntimeOverrides>> overrides_by_session;

  RdpPaneRuntimeOverrides overrides(std::uint32_t session_id) const;
  void set_scale_mode(std::optional<RdpCanvasScaleMode> mode, std::uint32_t session_id);
  void set_keyboard_mapping(std::optional<RdpKeyboardMapping> mapping, std::uint32_t session_id);
  void set_clipboard_sync(std::optional<bool> enabled, std::uint32_t session_id);
  // Moves an entry to the session's new id, replacing one there.
  void remap_session_id(std::uint32_t from, std::uint32_t to);
  void prune(const std::set<std::uint32_t>& keeping);
  void remove_all();

 private:
  template <class T>
  void set_field(std::optional<T> RdpPaneRuntimeOverrides::*field, std::optional<T> value, std::uint32_t session_id);
};

}  // namespace quarrin::app
