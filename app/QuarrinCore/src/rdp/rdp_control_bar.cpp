/*
 * Turns the state of an RDP session into what its control bar shows: which parts fit the width,
 * the route, size and frame rate, and the texts for keyboard, scaling, clipboard and special keys.
 * The layout is computed first and handed to the telemetry step, which leaves hidden values at
 * their defaults. The functions keep no state between calls, so a new width, mode or language
 * needs a fresh call.
 */
#include "quarrin/app/rdp/rdp_control_bar.hpp"

#include <cmath>
#include <cstdio>

#include "quarrin/app/support/language.hpp"

namespace quarrin::app::rdp_bar {

// An external window raises just the last two limits, each by 40. At width 800 a docked bar is
// wide and an external one is not, while both show metrics and neither shows the route.
Layout layout_for(int w, bool external) noexcept {
  return {.compact = w < 520,
          .show_metrics = w >= 660,
          .wide = w >= (external ? 820 : 780),
          .show_route = w >= (external ? 960 : 920)};
}

// No tunnel gives no label at all, whereas a tunnel with a blank summary still gets a generic
// word.
std::optional<std::string> route_label(const std::optional<RdpTunnelInfo>& tunnel) {
  if (!tunnel) return std::nullopt;
  // A direct route is named in the interface language, whatever word the daemon gave it.
  if (tunnel->direct) return TL("Direct", "直连");
  const std::string& s = tunnel->route_summary;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The two indices close in on the text from both ends: " via a " becomes "via a". A blank
  // summary ends with b equal to e and falls through to the generic label.
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  if (e > b) return s.substr(b, e - b);
  return TL("Tunnel", "隧道");
}

// The slow flag is copied whatever the layout, so a narrow bar still reports a delayed helper.
Telemetry telemetry(const std::optional<RdpTunnelInfo>& tunnel, const std::optional<RdpSessionMetrics>& metrics,
                    bool connected, bool degraded, const Layout& layout) {
  Telemetry t;
  if (layout.show_route) {
    t.route = route_label(tunnel);
    t.route_direct = tunnel && tunnel->direct;
  }
  // Size and frame rate appear together or not at all. A width or height of zero counts as no
  // metrics yet.
  if (layout.show_metrics && connected && metrics && metrics->width > 0 && metrics->height > 0) {
    t.size = std::to_string(metrics->width) + "\u00D7" + std::to_string(metrics->height);
    // NaN needs its own test because comparing it with zero is false, and it would otherwise reach
    // the label.
    const double fps = std::isnan(metrics->fps) || metrics->fps < 0 ? 0.0 : metrics->fps;
    char buf[32];
    // Rounds to whole frames, so 29.6 reads "30 fps". The live flag starts above 0.5, which keeps
    // a rate shown as "0 fps" from counting as live.
    std::snprintf(buf, sizeof buf, "%.0f fps", fps);
    t.fps = buf;
    t.fps_live = fps > 0.5;
    t.gfx = metrics->gfx_active;
  }
  t.slow = degraded;
  return t;
}

std::string slow_label() { return TL("Slow", "缓慢"); }
std::string slow_help() {
  return TL("RDP helper heartbeat response is delayed (>30s)", "RDP 辅助进程心跳响应延迟（>30 秒）");
}

// Super is the local key the remote side's Ctrl shortcuts are typed with in the Super mode.
std::string keyboard_label(RdpKeyboardMapping m, bool wide) {
  if (m == RdpKeyboardMapping::SuperAsControl) return wide ? "Super \u00B7 Super+C\u2192Ctrl" : "Super";
  return wide ? "PC \u00B7 Super=Win" : "PC";
}

// Each text describes the current mode and ends with the mode a click switches to, so a change to
// one mode touches both.
std::string keyboard_help(RdpKeyboardMapping m) {
  if (m == RdpKeyboardMapping::SuperAsControl)
    return TL(
        "Super Keyboard Mode: Tap Super = Win, Super+C/V/X/A/Z/Y/S/F \u2192 Ctrl, Super+Other \u2192 Win+Key, "
        "Control = Ctrl (click to switch to PC)",
        "Super 键盘模式：轻按 Super = Win，Super+C/V/X/A/Z/Y/S/F → Ctrl，Super+其他键 → Win+键，Control = "
        "Ctrl（点击切换至 PC 模式）");
  return TL("PC Keyboard Mode: Tap Super = Win, Super+Key \u2192 Win+Key, Control = Ctrl (click to switch to Super)",
            "PC 键盘模式：轻按 Super = Win，Super+键 → Win+键，Control = Ctrl（点击切换至 Super 模式）");
}

std::string keyboard_toast(RdpKeyboardMapping m) {
  if (m == RdpKeyboardMapping::RawPc)
    return TL("Keyboard: PC (Tap Super = Win, Super+Key \u2192 Win+Key, Control = Ctrl)",
              "键盘映射：PC 模式（轻按 Super = Win，Super+键 → Win+键，Control = Ctrl）");
  return TL("Keyboard: Super (Tap Super = Win, Super+C/V \u2192 Ctrl, Control = Ctrl)",
            "键盘映射：Super 模式（轻按 Super = Win，Super+C/V → Ctrl，Control = Ctrl）");
}

// Without a default case, compilers that check enum switches can point at an enumerator left out.
// A value outside the enum gives an empty name.
std::string scale_mode_name(RdpCanvasScaleMode mode) {
  switch (mode) {
    case RdpCanvasScaleMode::DynamicFit: return TL("Dynamic Fit", "动态适配");
    case RdpCanvasScaleMode::FitWindow: return TL("Fit Window", "适应窗口");
    case RdpCanvasScaleMode::ActualSize: return "1:1";
  }
  return {};
}

std::vector<RdpCanvasScaleMode> scale_modes() {
  return {RdpCanvasScaleMode::DynamicFit, RdpCanvasScaleMode::FitWindow, RdpCanvasScaleMode::ActualSize};
}

// The host setting outranks the session state: with host_allows false the result is HostForbids
// even when effective is true.
ClipboardState clipboard_state(bool host_allows, bool effective) noexcept {
  if (!host_allows) return ClipboardState::HostForbids;
  return effective ? ClipboardState::On : ClipboardState::Off;
}

// The help text tells what a click does, while clipboard_value names the state alone.
std::string clipboard_help(ClipboardState s) {
  switch (s) {
    case ClipboardState::On: return TL("Clipboard Sync On (Click to Pause)", "剪贴板同步已开启（点击暂停）");
    case ClipboardState::Off: return TL("Clipboard Sync Off (Click to Enable)", "剪贴板同步已暂停（点击开启）");
    case ClipboardState::HostForbids:
      return TL("Clipboard sync is disabled in Host Settings (Edit Host to enable)",
                "主机配置中已禁用剪贴板同步（可在「编辑主机」中开启）");
  }
  return {};
}

std::string clipboard_value(ClipboardState s) {
  switch (s) {
    case ClipboardState::On: return TL("On", "开启");
    case ClipboardState::Off: return TL("Paused", "已暂停");
    case ClipboardState::HostForbids: return TL("Disabled by host settings", "主机设置已禁用");
  }
  return {};
}

// The list is built anew on each call, so its labels come from TL at that moment.
std::vector<SpecialKeyItem> special_key_items() {
  return {
      {TL("Win Key (Start Menu)", "Win 键（开始菜单）"), RdpSpecialKeyAction::WinKey},
      {TL("Alt+Tab (Switch Window)", "Alt+Tab（切换窗口）"), RdpSpecialKeyAction::AltTab},
      {TL("Task Manager (Ctrl+Shift+Esc)", "任务管理器 (Ctrl+Shift+Esc)"), RdpSpecialKeyAction::CtrlShiftEsc},
      {TL("Print Screen", "截屏 (Print Screen)"), RdpSpecialKeyAction::PrintScreen},
      {"Ctrl+Alt+Del", RdpSpecialKeyAction::CtrlAltDel},
  };
}

}  // namespace quarrin::app::rdp_bar
