/*
 * Turns host, session and focus state into what an RDP pane shows and does: overlay, address,
 * effective settings, focus decisions, progress and failure texts. The functions keep no state of
 * their own; they work from their arguments, and the wording goes through TL. Stage and tip
 * matching use lower-cased copies, while server messages pass through plain_message before
 * display. failure_texts draws the failure side together: it tries refused_desktop_text first,
 * then the session's own message, then a fixed sentence, and adds the tip from
 * troubleshooting_tip.
 */
#include "quarrin/app/rdp/rdp_pane_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"

namespace quarrin::app::rdp_pane {

namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// come through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). Sixty Chinese characters of
// three bytes each count as 60, not 180.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::string_view kEphemeralPrefix = "__ephemeral_";

}  // namespace

Overlay overlay_for(bool tab_visible, const std::optional<SessionState>& state) noexcept {
  if (!tab_visible || !state) return Overlay::None;
  switch (*state) {
    case SessionState::Connecting:
    case SessionState::Reconnecting: return Overlay::Connecting;
    case SessionState::Connected: return Overlay::None;
    case SessionState::Disconnected:
    case SessionState::Error: return Overlay::Failure;
  }
  // Reached only by a value outside the listed states. With no default label in the switch,
  // compilers can warn when a new state is added without a case.
  return Overlay::None;
}

std::string host_display_name(const HostItem* host, const SessionInfo* session) {
  if (host) return plain_line(host->name);
  if (session) return plain_line(session->host_name);
  return "Windows RDP";
}

std::optional<std::string> formatted_address(const HostItem* host, const SessionInfo* session) {
  // Without a host record only the session's address is known, so the result carries no scheme,
  // user or port.
  if (!host) return session && session->host_addr ? std::optional(plain_line(*session->host_addr)) : std::nullopt;
  const RdpConfig config = rdp_config(*host);
  const std::string domain = trimmed(config.domain.value_or(""));
  std::string user;
  // The domain is shown only together with a username. Domain CORP, user ada, host pc1 and port
  // 3390 give CORP\ada@pc1:3390 after the scheme; with port 3389 the port part is dropped.
  if (!host->username.empty()) user = (domain.empty() ? host->username : domain + "\\" + host->username) + "@";
  const std::string port = host->port == 3389 ? "" : ":" + std::to_string(host->port);
  return plain_line("rdp://" + user + host->hostname + port);
}

// The pane's override wins. Otherwise a fixed resolution is scaled to the window, and other
// resolution modes use DynamicFit.
RdpCanvasScaleMode effective_scale_mode(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept {
  if (o.scale_mode) return *o.scale_mode;
  return c.resolution_mode == RdpResolutionMode::Fixed ? RdpCanvasScaleMode::FitWindow : RdpCanvasScaleMode::DynamicFit;
}

RdpKeyboardMapping effective_keyboard_mapping(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept {
  return o.keyboard_mapping.value_or(c.keyboard_mapping);
}

bool effective_clipboard_sync(const RdpPaneRuntimeOverrides& o, const RdpConfig& c) noexcept {
  // The host's setting is the upper limit: an override can switch sync off for a pane, but cannot
  // switch it on when the configuration has the clipboard disabled.
  return c.enable_clipboard && o.clipboard_sync_enabled.value_or(true);
}

bool allow_canvas_auto_focus(const FocusBlockers& b) noexcept {
  // An external window is held back only by prompts or an editor for its own session. The drawers,
  // switcher and sheets tested below do not affect it.
  if (b.external_window)
    return !(b.cert_prompt_for_this_session || b.password_prompt_for_this_session || b.host_editor_for_this_session);
  return !(b.quick_switcher || b.theme_drawer || b.port_forward_drawer || b.modal_sheet || b.pending_cert_prompt);
}

FocusDecision decide_canvas_focus(const CanvasFocusRecord& r, std::uint32_t session_id, FocusOwner focus_owner,
                                  bool sheet) noexcept {
  const bool same = r.last_focused_session_id == session_id;
  if (focus_owner != FocusOwner::TextInput) {
    // All five must hold for the pane to count as unchanged; a different session in the same pane
    // is enough to ask for focus again. This is tested before the sheet, so an unchanged pane
    // gives RecordOnly even while a sheet is up.
    const bool unchanged = r.was_visible && same && r.was_focused && r.was_allow_auto_focus && r.was_connected;
    if (unchanged) return FocusDecision::RecordOnly;
    return sheet ? FocusDecision::Defer : FocusDecision::Grant;
  }
  // A text field has the keyboard: it keeps it unless this pane newly asks for focus.
  if (r.was_visible && same && r.was_focused) {
    if (!r.was_allow_auto_focus) return FocusDecision::Defer;
    if (r.was_connected) return FocusDecision::RecordOnly;
    // The pane was focused but not yet connected. Here, as in the last return, the grant is the
    // variant that respects text input, never the plain Grant used when no text field has the
    // keyboard.
    return sheet ? FocusDecision::Defer : FocusDecision::GrantRespectingTextInput;
  }
  return sheet || !r.was_allow_auto_focus ? FocusDecision::Defer : FocusDecision::GrantRespectingTextInput;
}

std::string canvas_accessible_name(std::string_view host) {
  return TL("Remote Desktop Canvas for " + std::string(host), std::string(host) + " 的远程桌面画布");
}

std::string canvas_accessible_value(bool connected) {
  return connected ? TL("Connected", "已连接") : TL("Disconnected", "已断开");
}

std::string stage_label(const SessionInfo& s) {
  const std::string stage = lower(s.stage.value_or(""));
  if (stage == "tunnel") return TL("Opening RDP network tunnel…", "正在建立 RDP 网络隧道…");
  if (stage == "auth") return TL("Loading credentials & initializing helper…", "正在加载凭据并初始化助手…");
  if (stage == "tcp") return TL("Connecting to Remote Desktop server…", "正在连接远程桌面服务器…");
  if (stage == "tls" || stage == "nla" || stage == "handshaking")
    return TL("Performing TLS / NLA handshake…", "正在进行 TLS / NLA 握手…");
  if (stage == "cert_verify") return TL("Awaiting server certificate verification…", "等待确认服务器证书…");
  if (stage == "ready") return TL("Starting Windows desktop surface…", "正在启动 Windows 桌面视图…");
  // A missing or unrecognised stage ends here, where the session state alone chooses the wording.
  return s.state == SessionState::Reconnecting ? TL("Reconnecting to Windows RDP…", "正在重连 Windows RDP…")
                                               : TL("Connecting to Windows RDP…", "正在连接 Windows RDP…");
}

std::optional<std::string> stage_detail_line(const SessionInfo& s, std::string_view label) {
  if (!s.stage_detail) return std::nullopt;
  std::string d = plain_message(*s.stage_detail);
  // The comparison is made after cleaning, against the label already on display, so the same
  // sentence is not shown twice.
  if (d.empty() || d == label) return std::nullopt;
  return d;
}

std::string elapsed_text(std::int64_t seconds) {
  // Seconds only, in both languages: an hour reads 3600s.
  return std::to_string(std::max<std::int64_t>(0, seconds)) + "s";
}

double failure_card_width(double offered) noexcept {
  const double w = offered - 24;
  // NaN needs its own test: it fails every comparison, so it would slip past the lower bound and
  // come out of std::min as NaN. The result therefore stays within 240 to 540.
  if (std::isnan(w) || w < 240) return 240;
  return std::min(w, 540.0);
}

LayoutClass failure_layout_class(double offered) noexcept {
  // Classes follow the clamped card width, not the offered one. An offer of 500 gives a 476 card
  // and Wide, 400 gives 376 and Medium, and 300 gives 276 and Narrow.
  const double w = failure_card_width(offered);
  if (w >= 460) return LayoutClass::Wide;
  if (w >= 340) return LayoutClass::Medium;
  return LayoutClass::Narrow;
}

// The first match wins, so order matters: exact codes come before the broad message searches, and
// certificate words before sign-in words. A message holding both "tls" and "auth" gets the
// certificate tip.
std::optional<std::string> troubleshooting_tip(const SessionInfo& s) {
  const std::string code = lower(s.error_code.value_or(""));
  const std::string msg = lower(s.error_message.value_or(""));
  if (code == "brisle_tunnel_denied" || contains(msg, "brisle_tunnel_denied") ||
      contains(msg, "loopbackonlyrestricted") || contains(msg, "loopback-only") || contains(msg, "loopback only"))
    return TL(
        "Troubleshooting: The remote Brisle peer currently enforces LoopbackOnlyRestricted policy, allowing only "
        "127.0.0.1 loopback connections and blocking LAN jump-host forwarding. Enable 'Allow LAN Tunnel Forwarding / "
        "P2P Bastion' in remote Brisle settings, or set the RDP target address to 127.0.0.1 to connect directly to "
        "the peer's desktop.",
        "排查指引：对端 Brisle 客户端当前处于 LoopbackOnlyRestricted 安全策略，仅允许访问其本机回环地址 "
        "(127.0.0.1)，拒绝局域网跳板转发。请在被控端 Brisle 设置中开启「允许局域网隧道转发 / P2P "
        "跳板机权限」，或将 RDP 目标地址改为 127.0.0.1 直连被控机本机桌面。");
  // There is no build script to point at here: the helper is built with the rest (scripts/run).
  if (code == "rdp_helper_missing")
    return TL("Tip: Build the bundled quarrin-rdp helper (run scripts/run) so Quarrin can launch native RDP sessions.",
              "提示：请编译内置的 quarrin-rdp 助手（运行 scripts/run）以启动原生 RDP 会话。");
  if (code == "rdp_tunnel_failed")
    return TL("Tip: Verify your SSH Jump Host, Tovan/SOCKS5/HTTP proxy settings, and that quarrin-core is connected.",
              "提示：请检查 SSH 跳板机、Tovan/SOCKS5/HTTP 代理配置，并确认 quarrin-core 已连接。");
  if (code == "keychain_unavailable")
    return TL("Tip: Unlock the desktop keyring or re-enter the Windows password in Edit Host.",
              "提示：请解锁桌面密钥环，或在「编辑主机」中重新输入 Windows 密码。");
  if (contains(msg, "cert") || contains(msg, "tls"))
    return TL(
        "Tip: Verify the server TLS certificate or clear the saved fingerprint in Edit Host if the server cert was "
        "rotated.",
        "提示：请核对服务器 TLS 证书；若服务器已轮换证书，请在「编辑主机」中清除已保存的指纹。");
  if (contains(msg, "logon") || contains(msg, "auth") || contains(msg, "credssp") || contains(msg, "nla"))
    return TL(
        "Tip: Verify username, Windows domain, password, or try switching Security Mode (Auto / NLA / TLS) in Edit "
        "Host.",
        "提示：请核对用户名、Windows 域与密码，或尝试在「编辑主机」中切换安全模式（自动 / NLA / TLS）。");
  return std::nullopt;
}

namespace {

// The helper ends a session whose server asked for a desktop of a size it cannot show, naming
// the size in its English message: the sentence around the size is the person's language.
std::optional<std::string> refused_desktop_text(const SessionInfo& s) {
  if (s.error_code != "RDP_DESKTOP_SIZE_REFUSED") return std::nullopt;
  const std::string message = s.error_message.value_or("");
  unsigned width = 0, height = 0;
  // The scan starts at the found phrase because sscanf matches only from the start of its input.
  // Both numbers must be read, otherwise the caller falls back to the ordinary failure texts. "
  // desktop of 9000 x 5000 pixels" yields 9000 and 5000.
  const std::size_t at = message.find(" desktop of ");
  if (at == std::string::npos || std::sscanf(message.c_str() + at, " desktop of %u x %u pixels", &width, &height) != 2)
    return std::nullopt;
  const std::string size = std::to_string(width) + " \u00d7 " + std::to_string(height);
  return TL("The server asked for a desktop of " + size + " pixels, which Quarrin cannot show. The session was ended.",
            "服务器要求 " + size + " 像素的桌面，Quarrin 无法显示，会话已结束。");
}

}  // namespace

FailureTexts failure_texts(const SessionInfo& s) {
  FailureTexts t;
  t.failed = s.state == SessionState::Error;
  const auto refused = refused_desktop_text(s);
  t.title = refused    ? TL("RDP Session Ended", "RDP 会话已结束")
            : t.failed ? TL("RDP Connection Failed", "RDP 连接失败")
                       : TL("Remote Desktop Disconnected", "远程桌面已断开");
  // The server's or the helper's words as plain text, one paragraph.
  t.message = refused ? *refused : plain_message(s.error_message.value_or(""));
  // Also catches a message that was present but became empty once cleaned.
  if (t.message.empty())
    t.message = t.failed
                    ? TL("Unable to establish a Windows Remote Desktop connection.", "无法建立 Windows 远程桌面连接。")
                    : TL("The Remote Desktop session has ended.", "远程桌面会话已结束。");
  if (s.error_code && !s.error_code->empty()) t.code = s.error_code;
  t.tip = troubleshooting_tip(s);
  // The line break is looked for in the raw message, since t.message has already been made one
  // paragraph. Outer blanks are trimmed first, so a trailing newline alone does not count. Exactly
  // 160 code points is still short.
  t.has_long_details =
      code_points(t.message) > 160 || contains(trimmed(s.error_message.value_or("")), "\n") || t.tip.has_value();
  return t;
}

// Any one sign of a temporary session is enough to refuse: the session's flag, or the prefix on
// either the host's id or the session's host id.
bool can_edit_host(const HostItem* host, const SessionInfo& s) noexcept {
  return host && !s.is_ephemeral && !host->id.starts_with(kEphemeralPrefix) && !s.host_id.starts_with(kEphemeralPrefix);
}

}  // namespace quarrin::app::rdp_pane
