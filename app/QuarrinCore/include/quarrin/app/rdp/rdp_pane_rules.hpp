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
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"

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
  bool external_window = false;  // the pane is an external window's content
  bool quick_switcher = false;
  bool theme_drawer = false;
  bool port_forward_drawer = false;
  bool modal_sheet = false;
  bool pending_cert_prompt = false;  // for any session
  bool cert_prompt_for_this_session = false;
  bool password_prompt_for_this_session = false;  // a reconnect's password prompt
  bool host_editor_for_this_session = false;      // the host editor on the external window
};
// In the main window nothing modal may be up, and no certificate question pending anywhere; in
// an external window only this session's certificate question, reconnect password prompt or host
// editor keeps the canvas from taking the keyboard. The canvas counts as obstructed whenever it may
// not.
bool allow_canvas_auto_focus(const FocusBlockers& b) noexcept;

// What the canvas's host does about keyboard focus when the pane updates and is visible in a
// shown window, is the focused pane, allows auto-focus and is connected: by what it recorded
// before, the window's focused widget and whether a sheet is attached to the window.
struct CanvasFocusRecord {
  bool was_visible = false, was_focused = false, was_allow_auto_focus = false, was_connected = false;
  std::optional<std::uint32_t> last_focused_session_id;
};
enum class FocusOwner : std::uint8_t { None, TextInput, Other };
enum class FocusDecision : std::uint8_t {
  RecordOnly,                // nothing changed that calls for focus
  Defer,                     // retried after 180 ms, at most 3 times
  Grant,                     // the canvas takes the keyboard (now, or once the window is active)
  GrantRespectingTextInput,  // the same, except that a focused text field keeps the keyboard
};
FocusDecision decide_canvas_focus(const CanvasFocusRecord& record, std::uint32_t session_id, FocusOwner focus_owner,
                                  bool sheet_attached) noexcept;

// The canvas's accessible name and value.
std::string canvas_accessible_name(std::string_view host_display_name);
std::string canvas_accessible_value(bool connected);

// ---- connecting overlay --------------------------------------------------------------------------

// The sentence for the session's stage (compared lower-cased, untrimmed), ending in "…".
std::string stage_label(const SessionInfo& session);
// The trimmed stage detail, unless empty or the same as the sentence shown above it.
std::optional<std::string> stage_detail_line(const SessionInfo& session, std::string_view label);
// "12s", "3600s": whole seconds since the attempt began (0 for a start in the future).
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
