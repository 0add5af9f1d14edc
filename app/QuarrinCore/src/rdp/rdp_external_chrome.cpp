// The texts and rules around a popped-out RDP session.
#include "quarrin/app/rdp/rdp_external_chrome.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_control_bar.hpp"

namespace quarrin::app::rdp_external {

namespace {

// The cast matters because std::isspace is undefined for negative values, which bytes of UTF-8
// text can be where char is signed.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Folds absent and blank text into one case, so a caller tests just for a value: "  " gives
// nullopt and " a " gives "a".
std::optional<std::string> clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  return t.empty() ? std::nullopt : std::optional(std::move(t));
}

}  // namespace

PlaceholderTexts placeholder_texts(const std::string& host_name, const std::optional<std::string>& address,
                                   const std::optional<std::string>& route, SessionState state) {
  PlaceholderTexts t;
  t.heading = TL("This connection is currently on an External Window.", "此连接当前位于外部窗口中。");
  t.subheading = TL("Select from the options below.", "请从以下选项中选择。");
  t.host = trimmed(host_name);
  // The fallback has to be in place before the labels further down are built, since they insert
  // the host name into their sentences.
  if (t.host.empty()) t.host = "Windows RDP";
  t.address = clean(address);
  t.route = clean(route);
  // The two states that are still in progress share Amber. There is no default case, so a new
  // session state needs its own label and tone here.
  switch (state) {
    case SessionState::Connecting:
      t.state_label = TL("Connecting", "正在连接");
      t.state_tone = StateTone::Amber;
      break;
    case SessionState::Connected:
      t.state_label = TL("Connected", "已连接");
      t.state_tone = StateTone::Teal;
      break;
    case SessionState::Reconnecting:
      t.state_label = TL("Reconnecting", "正在重连");
      t.state_tone = StateTone::Amber;
      break;
    case SessionState::Disconnected:
      t.state_label = TL("Disconnected", "已断开");
      t.state_tone = StateTone::Slate;
      break;
    case SessionState::Error:
      t.state_label = TL("Error", "错误");
      t.state_tone = StateTone::Crimson;
      break;
  }
  // Refers to the field inside t, so it sees the fallback name too; t.host must not change after
  // this point, or the labels would disagree with it.
  const std::string& h = t.host;
  t.activate_title = TL("Activate Window with the Connection Client", "激活连接所在的窗口");
  t.activate_label = TL("Activate external Remote Desktop window for " + h, "激活 " + h + " 的外部远程桌面窗口");
  t.activate_hint = TL("Brings the external Remote Desktop window to the front", "将外部远程桌面窗口置于最前");
  t.embed_title = TL("Embed Connection back into this Tab", "将连接嵌回此标签页");
  t.embed_label =
      TL("Embed Remote Desktop connection for " + h + " back into this tab", "将 " + h + " 的远程桌面连接嵌回此标签页");
  t.embed_hint = TL("Closes the external window and returns the live session to this tab without disconnecting",
                    "关闭外部窗口并将会话在不断开的情况下返回此标签页");
  t.disconnect_title = TL("Disconnect this Connection", "断开此连接");
  t.disconnect_label = TL("Disconnect Remote Desktop connection for " + h, "断开 " + h + " 的远程桌面连接");
  t.disconnect_hint = TL("Terminates the active Remote Desktop session and closes its external window",
                         "终止当前远程桌面会话并关闭其外部窗口");
  t.close_help = TL("Close Pane", "关闭分屏");
  t.close_label = TL("Close RDP Pane", "关闭 RDP 分屏");
  return t;
}

// Uses the control bar's own rule, so the placeholder and the bar name a route alike.
std::optional<std::string> placeholder_route(const std::optional<RdpTunnelInfo>& tunnel) {
  return rdp_bar::route_label(tunnel);
}

// The switch is at 340 exactly: 339.5 gives 16 and 340 gives 24.
int placeholder_side_padding(double width) noexcept { return width < 340 ? 16 : 24; }

// Clearance counts once it exceeds 24: the 36 used with pane chrome stays 36, and 0 becomes 24.
double placeholder_top_padding(double clearance) noexcept { return std::max(clearance, 24.0); }

double placeholder_clearance(bool show_pane_chrome) noexcept { return show_pane_chrome ? 36 : 0; }

std::optional<HostEnv> placeholder_env(const HostItem* host, const SessionInfo* session) {
  return shown_environment(session, host);
}

// An empty window_session stands for the main window. With session 7 detached, its prompt belongs
// to the external window of 7 and the main window declines it; once 7 is no longer detached the
// answers swap. The same prompt is therefore not shown in both places.
bool shows_cert_prompt(const std::optional<RdpCertPrompt>& prompt, std::optional<std::uint32_t> window_session,
                       const std::set<std::uint32_t>& detached) {
  if (!prompt) return false;
  if (window_session) return prompt->session_id == *window_session && detached.contains(*window_session);
  return !detached.contains(prompt->session_id);
}

// Follows the certificate rule, with one more case: a target without a reconnect session belongs
// to no external window, so the main window shows it.
bool shows_password_prompt(const std::optional<RdpPasswordPromptTarget>& target,
                           std::optional<std::uint32_t> window_session, const std::set<std::uint32_t>& detached) {
  if (!target) return false;
  const auto reconnect = target->reconnect_session_id();
  // Both sides are optionals, and window_session holds a value here, so an empty reconnect id
  // compares unequal.
  if (window_session) return reconnect == window_session && detached.contains(*window_session);
  return !reconnect || !detached.contains(*reconnect);
}

// An empty editor_session yields true for the main window. This decides placement alone and does
// not tell whether an editor is open.
bool shows_host_editor(const std::optional<std::uint32_t>& editor_session, std::optional<std::uint32_t> window_session,
                       const std::set<std::uint32_t>& detached) {
  if (window_session) return editor_session == window_session && detached.contains(*window_session);
  return !editor_session || !detached.contains(*editor_session);
}

// The texts name what a click will do, while the last field reports the present state.
FullScreenButton full_screen_button(bool full_screen) {
  if (full_screen)
    return {"shrink", TL("Exit Full Screen (F11)", "退出全屏（F11）"), TL("Exit Full Screen", "退出全屏"), true};
  return {"enlarge", TL("Enter Full Screen (F11)", "进入全屏（F11）"), TL("Enter Full Screen", "进入全屏"), false};
}

WindowButton pop_out_button() {
  const std::string label = TL("Open in External Window", "在独立窗口中打开");
  return {{}, label, label};
}

// Compact empties the first text alone; the other two keep the action described when the button is
// narrow.
WindowButton embed_back_button(bool compact) {
  return {compact ? std::string() : TL("Embed", "嵌入主窗口"),
          TL("Embed Connection back into Tab", "将连接嵌入回主标签页"),
          TL("Embed Connection back into Tab (Ctrl+Shift+W)", "将连接嵌入回主标签页 (Ctrl+Shift+W)")};
}

// An existing window in the background does not show the message; it must also be the active one.
bool shows_toast(const std::optional<std::string>& message, bool window_exists, bool window_active) noexcept {
  return message.has_value() && window_exists && window_active;
}

}  // namespace quarrin::app::rdp_external
