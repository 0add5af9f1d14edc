#pragma once
// The RDP control bar's decisions and texts as pure functions: which parts fit the bar's width,
// the telemetry chip (route, desktop size, frame rate, "GFX", the "Slow" warning), the keyboard
// mapping's label and help, the scaling modes' names, the clipboard toggle's states and the
// toasts. The bar itself (window/rdp_pane.cpp) only draws them. Texts follow the current
// language (TL). Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"

namespace quarrin::app::rdp_bar {

inline constexpr int kHeight = 30;

struct Layout {
  bool compact = false;       // below 520: icon-only chips and menus, no environment badge
  bool show_metrics = false;  // from 660
  bool wide = false;          // from 780 in a tab, 820 in an external window: Ctrl+Alt+Del button, long labels
  bool show_route = false;    // from 920 in a tab, 960 in an external window
  friend bool operator==(const Layout&, const Layout&) = default;
};
Layout layout_for(int width, bool external_window) noexcept;

// The route chip's text: the tunnel's summary trimmed, else "Direct" or "Tunnel"; none without a
// tunnel record.
std::optional<std::string> route_label(const std::optional<RdpTunnelInfo>& tunnel);

struct Telemetry {
  std::optional<std::string> route{};
  bool route_direct = false;
  std::optional<std::string> size{};  // "1920×1080"
  std::string fps{};                  // "30 fps"
  bool fps_live = false;              // more than half a frame a second
  bool gfx = false;
  bool slow = false;  // the helper stopped answering its heartbeat
};
Telemetry telemetry(const std::optional<RdpTunnelInfo>& tunnel, const std::optional<RdpSessionMetrics>& metrics,
                    bool connected, bool degraded, const Layout& layout);
std::string slow_label();
std::string slow_help();

std::string keyboard_label(RdpKeyboardMapping mapping, bool wide);
std::string keyboard_help(RdpKeyboardMapping mapping);
std::string keyboard_toast(RdpKeyboardMapping mapping);

std::string scale_mode_name(RdpCanvasScaleMode mode);
std::vector<RdpCanvasScaleMode> scale_modes();

enum class ClipboardState : std::uint8_t { On, Off, HostForbids };
ClipboardState clipboard_state(bool host_allows, bool effective_sync) noexcept;
std::string clipboard_help(ClipboardState state);
std::string clipboard_value(ClipboardState state);

struct SpecialKeyItem {
  std::string text;
  RdpSpecialKeyAction action;
};
// The special-keys menu, in order (Ctrl+Alt+Del last, after a divider).
std::vector<SpecialKeyItem> special_key_items();

}  // namespace quarrin::app::rdp_bar
