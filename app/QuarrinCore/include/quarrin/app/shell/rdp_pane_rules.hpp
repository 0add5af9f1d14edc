#pragma once
// What an RDP pane shows and allows, as pure functions of the session and host records, so the
// window's pane (rdp_pane.hpp) only draws: which overlay covers the canvas, the settings that
// apply after the pane's overrides, when the canvas may take the keyboard, the address line, the
// connecting overlay's stage sentence and the failure overlay's title, message, tip, buttons and
// layout class. Texts follow the current language (TL). Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/shell/rdp_pane_overrides.hpp"

namespace quarrin::app::rdp_pane {

// ---- composition ---------------------------------------------------------------------------------

enum class Overlay : std::uint8_t { None, Connecting, Failure };
// Hidden tabs and panes without a session record show the canvas alone.
Overlay overlay_for(bool tab_visible, const std::optional<SessionState>& state) noexcept;

// The host's name (also when empty), else the session's host name, else "Windows RDP".
std::string host_display_name(const HostItem* host, const SessionInfo* session);

// "rdp://[domain\]user@hostname[:port]" of the host; without a host the session's address.
std::optional<std::string> formatted_address(const HostItem* host, const SessionInfo* session);

// ---- effective settings --------------------------------------------------------------------------

RdpCanvasScaleMode effective_scale_mode(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept;
RdpKeyboardMapping effective_keyboard_mapping(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept;
// An override can switch clipboard exchange off, never on for a host that has it off.
bool effective_clipboard_sync(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept;

struct FocusBlockers {
  bool quick_switcher = false;
  bool theme_drawer = false;
  bool port_forward_drawer = false;
  bool modal_sheet = false;
  bool pending_cert_prompt = false;  // for any session
};
// In the main window nothing modal may be up, and no certificate question pending anywhere.
bool allow_canvas_auto_focus(const FocusBlockers& b) noexcept;

// The canvas's accessible name and value.
std::string canvas_accessible_name(std::string_view host_display_name);
std::string canvas_accessible_value(bool connected);

// ---- connecting overlay --------------------------------------------------------------------------

// The sentence for the session's stage (compared lower-cased, untrimmed), ending in "…".
std::string stage_label(const SessionInfo& session);
// The trimmed stage detail, unless empty or the same as the sentence shown above it.
std::optional<std::string> stage_detail_line(const SessionInfo& session, std::string_view label);
// "12s", "3m 04s", "1h 02m": the time since the attempt began.
std::string elapsed_text(std::int64_t seconds);

// ---- failure overlay -----------------------------------------------------------------------------

enum class LayoutClass : std::uint8_t { Narrow, Medium, Wide };
// The offered width less 24, held within 240...540 (240 for a width that is not a number).
double failure_card_width(double offered_width) noexcept;
LayoutClass failure_layout_class(double offered_width) noexcept;

struct FailureTexts {
  bool failed = false;  // the error state; any other state counts as ended
  std::string title;
  std::string message;  // never empty
  std::optional<std::string> code;
  std::optional<std::string> tip;
  bool has_long_details = false;
};
FailureTexts failure_texts(const SessionInfo& session);

// From the code (exact, lower-cased) first, then key words of the lower-cased message.
std::optional<std::string> troubleshooting_tip(const SessionInfo& session);

// A saved host on both sides (no unsaved flag, no "__ephemeral_" id).
bool can_edit_host(const HostItem* host, const SessionInfo& session) noexcept;

}  // namespace quarrin::app::rdp_pane
