#pragma once
// What a popped-out RDP session shows around its two panes: the placeholder in the main window's
// pane (its texts, state label and layout numbers), which window presents each of the session's
// prompts, and the external window's full-screen button and toast. Pure functions; the views
// (window/rdp_external_placeholder.cpp, window/rdp_external_window.cpp) only draw them. Texts
// follow the current language (TL).
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"

namespace quarrin::app::rdp_external {

// ---- the placeholder ------------------------------------------------------------------------------

enum class StateTone { Amber, Teal, Slate, Crimson };
struct PlaceholderTexts {
  std::string heading;  // "This connection is currently on an External Window."
  std::string subheading;
  std::string host;  // trimmed, else "Windows RDP"
  std::optional<std::string> address;
  std::optional<std::string> route;
  std::string state_label;
  StateTone state_tone = StateTone::Slate;
  std::string activate_title, activate_label, activate_hint;
  std::string embed_title, embed_label, embed_hint;
  std::string disconnect_title, disconnect_label, disconnect_hint;
  std::string close_help, close_label;
};
// For the pane's host name, address (may be absent), route (may be absent) and session state.
PlaceholderTexts placeholder_texts(const std::string& host_name, const std::optional<std::string>& address,
                                   const std::optional<std::string>& route, SessionState state);
// The route line from the session's tunnel: its summary trimmed, else "Direct" or "Tunnel" by its
// flag; none without a tunnel record.
std::optional<std::string> placeholder_route(const std::optional<RdpTunnelInfo>& tunnel);
// 16 below a width of 340, else 24.
int placeholder_side_padding(double width) noexcept;
// At least 24 and at least the clearance.
double placeholder_top_padding(double clearance) noexcept;
// 36 when the pane shows its chrome (its close button sits there), else 0.
double placeholder_clearance(bool show_pane_chrome) noexcept;
// The saved host's environment, else the session's, else none.
std::optional<HostEnv> placeholder_env(const HostItem* host, const SessionInfo* session);

// ---- which window presents a prompt ---------------------------------------------------------------

// `window_session`: the session of the external window asking, none for the main window.
// A prompt goes to the external window of its session while that session is detached, else to the
// main window; a password target other than a reconnect always to the main window.
bool shows_cert_prompt(const std::optional<RdpCertPrompt>& prompt, std::optional<std::uint32_t> window_session,
                       const std::set<std::uint32_t>& detached);
bool shows_password_prompt(const std::optional<RdpPasswordPromptTarget>& target,
                           std::optional<std::uint32_t> window_session, const std::set<std::uint32_t>& detached);
bool shows_host_editor(const std::optional<std::uint32_t>& external_host_editor_session,
                       std::optional<std::uint32_t> window_session, const std::set<std::uint32_t>& detached);

// ---- the external window's chrome -----------------------------------------------------------------

struct FullScreenButton {
  std::string symbol;  // the icon's name
  std::string help;    // "Exit Full Screen (F11)" / "Enter Full Screen (F11)"
  std::string label;   // "Exit Full Screen" / "Enter Full Screen"
  bool lit = false;
};
FullScreenButton full_screen_button(bool full_screen);
// The bar's button that puts a pane into a window of its own (in a tab), and the one that puts it
// back (in its window): the text beside the symbol (none for the pop-out, which is a symbol only;
// none either for a compact bar's embed-back), the name a screen reader reads and the help.
struct WindowButton {
  std::string text;
  std::string label;
  std::string help;
};
WindowButton pop_out_button();
WindowButton embed_back_button(bool compact);
// The external window repeats the application's toast only while it is the active window.
bool shows_toast(const std::optional<std::string>& message, bool window_exists, bool window_active) noexcept;

}  // namespace quarrin::app::rdp_external
