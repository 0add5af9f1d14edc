/*
 * Turns session and host records into what a terminal pane shows: its overlay, the connecting
 * card, the disconnected banner, paste progress and the failure card. Apart from the shared close
 * gate at the end, the functions keep no state and take the current time as an argument. Optional
 * session text is trimmed first, so null and blank count as the same. For a failure,
 * build_failure_presentation picks the card from the error code and message, while
 * failure_diagnostic_text supplies the message itself.
 */
#include "quarrin/app/terminal/pane_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"

namespace quarrin::app::pane {

namespace {

// Compares against six ASCII characters without a locale, so the bytes of a multi-byte UTF-8
// character, which may be negative as char, are never blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string trimmed_or_empty(const std::optional<std::string>& text) { return text ? trim(*text) : std::string(); }

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF. In the C locale only ASCII letters change, so Chinese text in a message still
  // matches after lowering.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

// Plain, case-sensitive substring search: needles meant for a lowered message must be lower case
// themselves.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

bool is_any(const std::string& code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// ---- state, focus, ids -------------------------------------------------------------------------

Overlay overlay_for(bool tab_visible, const std::optional<SessionState>& state) noexcept {
  // A hidden tab, or a session whose state is not known, gets no overlay.
  if (!tab_visible || !state) return Overlay::None;
  switch (*state) {
    case SessionState::Connecting:
    case SessionState::Reconnecting: return Overlay::Connecting;
    case SessionState::Connected: return Overlay::None;
    case SessionState::Disconnected: return Overlay::Disconnected;
    case SessionState::Error: return Overlay::Failure;
  }
  return Overlay::None;
}

bool allow_terminal_auto_focus(const FocusBlockers& blockers, const std::optional<SessionState>& state) noexcept {
  // An open switcher, drawer or sheet keeps the focus whatever the session's state is.
  if (blockers.quick_switcher || blockers.theme_drawer || blockers.modal_sheet) return false;
  if (!state) return true;
  // Disconnected is allowed as well as Connected; in that state disconnected_subtitle asks the
  // person to press ↵. Connecting, Reconnecting and Error leave the focus where it is.
  return *state == SessionState::Connected || *state == SessionState::Disconnected;
}

// The whole input must be CR, LF or CR LF. The three bytes of "ls\r" do not match, nor does an
// empty span.
bool is_lone_return(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() == 1) return bytes[0] == 0x0D || bytes[0] == 0x0A;
  return bytes.size() == 2 && bytes[0] == 0x0D && bytes[1] == 0x0A;
}

// Returns a copy, so the result stays valid when the map changes later. A null session, a local
// session and an unknown host id all give nullopt.
std::optional<HostItem> resolve_host(const SessionInfo* session, const std::map<std::string, HostItem>& hosts) {
  if (!session || session->host_id == local_terminal::kHostId) return std::nullopt;
  auto it = hosts.find(session->host_id);
  if (it == hosts.end()) return std::nullopt;
  return it->second;
}

std::optional<HostEnv> shown_environment(const SessionInfo& session, const HostItem* host) {
  return app::shown_environment(&session, host);
}

FailureHostFace failure_host_face(const SessionInfo& session, const HostItem* host) {
  FailureHostFace face;
  // The host record wins over the name kept in the session, so a renamed host shows its current
  // name.
  face.name = plain_line(host ? host->name : session.host_name);
  face.address = target_address(session, host);
  // target_address can return an empty string when plain_line leaves nothing of the host's text;
  // that becomes "no address" here.
  if (face.address && face.address->empty()) face.address.reset();
  face.env = shown_environment(session, host);
  return face;
}

// ---- connecting card ---------------------------------------------------------------------------

std::string stage_description(const SessionInfo& session, const LanguageStore& l) {
  // Trimmed and lowered, so "SSH_Handshake " still matches its stage. An absent or unrecognised
  // stage falls through to the last return, where only the session state chooses the words.
  const std::string stage = lower(trimmed_or_empty(session.stage));
  if (stage == "resolving") return l.t("Resolving DNS…", "正在解析 DNS…");
  if (stage == "dialing_p2p") return l.t("Connecting via Lanthe P2P...", "正在通过 Lanthe P2P 连接...");
  if (stage == "punching_nat") return l.t("Negotiating NAT hole-punching...", "正在协商 NAT 打洞...");
  if (stage == "dialing_proxy") return l.t("Connecting via proxy…", "正在通过代理连接…");
  if (stage == "dialing_tcp") return l.t("Establishing TCP connection…", "正在建立 TCP 连接…");
  if (stage == "ssh_handshake") return l.t("Performing SSH handshake…", "正在进行 SSH 握手…");
  if (stage == "authenticating") return l.t("Authenticating…", "正在认证…");
  if (stage == "jump_hop") {
    // The daemon's hop text names the hop; it is shown as sent, as plain text.
    std::string detail = plain_message(trimmed_or_empty(session.stage_detail));
    return detail.empty() ? l.t("Connecting via Jump Host…", "正在通过跳板机连接…") : detail;
  }
  if (stage == "opening_shell") return l.t("Opening interactive shell…", "正在打开交互式 Shell…");
  return session.state == SessionState::Reconnecting ? l.t("Reconnecting…", "正在重新连接…")
                                                     : l.t("Connecting…", "正在连接…");
}

std::optional<std::string> stage_detail_line(const SessionInfo& session, const std::string& stage_text) {
  std::string detail = plain_message(trimmed_or_empty(session.stage_detail));
  // In the jump_hop stage, stage_description may already return this very detail, cleaned in the
  // same way. The equality test then keeps the card from showing the line twice.
  if (detail.empty() || detail == stage_text) return std::nullopt;
  return detail;
}

// Tries the host record first and the session's own address last. User "deploy", hostname "web"
// and port 2222 give "deploy@web:2222"; with port 22 the port is left out, and with a blank
// username so is the "@".
std::optional<std::string> target_address(const SessionInfo& session, const HostItem* host) {
  if (host && host->protocol == HostProtocol::Brisle) {
    // A peer desktop is named by its peer, not by an address of ours.
    std::string name = plain_line(trim(host->hostname));
    // A blank peer name ends the search here: the session's address is not used as a fallback for
    // a peer desktop.
    return name.empty() ? std::nullopt : std::optional(name);
  }
  if (host && !trim(host->hostname).empty()) {
    std::string out;
    if (std::string user = trim(host->username); !user.empty()) out = user + "@";
    out += trim(host->hostname);
    if (host->port != 22) out += ":" + std::to_string(host->port);
    // Cleaned after joining, so the username passes through plain_line along with the hostname.
    return plain_line(out);
  }
  // Reached without a host record, or when its hostname is blank.
  std::string addr = plain_line(trimmed_or_empty(session.host_addr));
  if (!addr.empty()) return addr;
  return std::nullopt;
}

// No host or no proxy means no label. A Socks5 host with address "proxy:1080" gives "SOCKS5
// (proxy:1080)"; a blank address leaves just "SOCKS5".
std::optional<std::string> proxy_display_label(const HostItem* host, const LanguageStore& l) {
  if (!host) return std::nullopt;
  std::string label;
  switch (host->proxy_type) {
    case ProxyType::None: return std::nullopt;
    case ProxyType::Socks5: label = "SOCKS5"; break;
    case ProxyType::Http: label = l.t("HTTP Proxy", "HTTP 代理"); break;
    case ProxyType::Tovan: label = l.t("Tovan Proxy", "Tovan 代理"); break;
    case ProxyType::Brisle: label = "Brisle P2P"; break;
  }
  if (std::string addr = trimmed_or_empty(host->proxy_addr); !addr.empty()) label += " (" + plain_line(addr) + ")";
  return label;
}

std::optional<std::string> jump_label(const HostItem* host, const std::map<std::string, HostItem>& hosts,
                                      const LanguageStore& l) {
  if (!host || !host->jump_host_id) return std::nullopt;
  auto it = hosts.find(*host->jump_host_id);
  // A jump host id that is no longer in the map still yields a label, with generic words in place
  // of the name: "Via Jump Host".
  const std::string name = it != hosts.end() ? plain_line(it->second.name) : l.t("Jump Host", "跳板机");
  return l.t("Via ", "经由 ") + name;
}

std::optional<std::string> attempt_badge(const SessionInfo& session, const LanguageStore& l) {
  // The first attempt carries no badge. Attempt 3 with max_attempts 5 reads "Attempt 3/5"; when
  // max_attempts is below 2 the total is left out and it reads "Attempt 3".
  if (session.attempt < 2) return std::nullopt;
  std::string count = std::to_string(session.attempt);
  if (session.max_attempts >= 2) count += "/" + std::to_string(session.max_attempts);
  return l.t("Attempt ", "第 ") + count + l.t("", " 次尝试");
}

// Picks the moment the elapsed timer counts from, or nullopt when the session is not connecting. A
// session created 5 seconds ago starts from its creation, so the timer opens at 5.0s; one created
// 90 seconds ago starts from now.
std::optional<Clock::time_point> connect_clock_start(const SessionInfo* session, Clock::time_point now) {
  if (!session || (session->state != SessionState::Connecting && session->state != SessionState::Reconnecting))
    return std::nullopt;
  // Only a first connection counts from its creation. For a reconnecting session that time belongs
  // to the earlier connection and would inflate the timer.
  if (session->state == SessionState::Connecting && session->created_at_ms > 0) {
    // The value is read as milliseconds since Clock's epoch, so created_at_ms has to be counted
    // from that same epoch.
    const Clock::time_point created{
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(session->created_at_ms))};
    const auto age = now - created;
    // A negative age, as after the clock was set back, and an age of a minute or more both fall
    // through to now.
    if (age >= Clock::duration::zero() && age < std::chrono::seconds(60)) return created;
  }
  return now;
}

std::string elapsed_label(Clock::time_point start, Clock::time_point now) {
  // A start later than now reads "0.0s" instead of a negative time.
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - start).count());
  std::array<char, 32> out{};
  std::snprintf(out.data(), out.size(), "%.1fs", seconds);
  return out.data();
}

// ---- disconnected banner -----------------------------------------------------------------------

std::string disconnected_subtitle(const SessionInfo& session, const LanguageStore& l) {
  // The server's reason (a DISCONNECT's, say) as plain text: it cannot turn the card's own words.
  if (std::string message = plain_message(trimmed_or_empty(session.error_message)); !message.empty())
    return message + l.t(" · Press ↵ to close", " · 按 ↵ 关闭");
  // Reached only without an error message; a message takes precedence even for a cancelled
  // session.
  if (session.stage && *session.stage == "cancelled") return l.t("Cancelled · Press ↵ to close", "已取消 · 按 ↵ 关闭");
  return l.t("Press ↵ to close", "按 ↵ 关闭");
}

bool is_local_session(const SessionInfo& session) noexcept { return is_local(session); }

// ---- a paste on its way ------------------------------------------------------------------------

std::string paste_progress_text(const PasteProgress& paste, const LanguageStore& l,
                                std::chrono::steady_clock::time_point now) {
  // One decimal place: 1,572,864 bytes read "1.5".
  auto mib = [](std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return std::string(buf);
  };
  std::string text = l.t("Sending paste: " + mib(paste.taken) + " of " + mib(paste.total) + " MiB",
                         "正在发送粘贴内容：已发送 " + mib(paste.taken) + " MiB，共 " + mib(paste.total) + " MiB");
  // The second half appears only once the server has left the paste unread for kPasteUnreadShown.
  // The cast drops the fraction, so 12.9 seconds read as 12 s.
  if (paste.unread_since && now - *paste.unread_since >= kPasteUnreadShown) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *paste.unread_since).count();
    text += l.t(" · the server has read nothing for " + std::to_string(seconds) + " s",
                " · 服务器已有 " + std::to_string(seconds) + " 秒未读取");
  }
  return text;
}

// ---- failure card ------------------------------------------------------------------------------

ConnectionFailurePresentation build_failure_presentation(const SessionInfo& session, const HostItem* host,
                                                         const LanguageStore& l) {
  // Codes are compared in upper case and messages in lower case, so the literals below must follow
  // suit. The flags are worked out separately and several may hold at once; the order of the ifs
  // further down settles which card is shown.
  const std::string code = upper(trimmed_or_empty(session.error_code));
  const std::string message = lower(trimmed_or_empty(session.error_message));

  const bool cancelled = code == "CANCELLED" || contains_any(message, {"cancelled", "canceled", "已取消"});
  // The code decides; the message's words only where the code says nothing more than "it failed"
  // (a key-exchange failure names the "server host key algo" it could not agree on).
  const bool key_exchange = code == "KEY_EXCHANGE_FAILED";
  // Gates the message words for host keys. Under SSH_AUTH_FAILED a message with "known_hosts" in
  // it does not raise the host key card; with no code, or with SSH_CONNECT_FAILED, it does.
  const bool specific_code = !code.empty() && !is_any(code, {"SSH_CONNECT_FAILED", "INTERNAL_ERROR"});
  const bool host_key =
      is_any(code, {"HOST_KEY_MISMATCH", "HOST_KEY_CHANGED", "HOST_KEY_REJECTED"}) ||
      (!specific_code &&
       contains_any(message, {"host key verification", "hostkey", "authenticity", "known_hosts", "host key mismatch",
                              "host key changed", "host key was rejected", "主机密钥"}));
  const bool tunnel =
      code == "BRISLE_TUNNEL_DENIED" ||
      contains_any(message, {"brisle_tunnel_denied", "loopbackonlyrestricted", "loopback-only", "loopback only"});
  // Excludes tunnel here instead of relying on the order of the cards, because this flag is copied
  // into the result whichever card is chosen.
  const bool slot = !tunnel && contains_any(message, {"codeslotnotfound", "slot_unavailable", "code_slot",
                                                      "未找到该 8 位码", "未找到对应", "sorvane 节点"});
  // Timeout is tested before auth, proxy and refused, so "proxy dial timed out" shows the timeout
  // card.
  const bool timeout = is_any(code, {"SSH_TIMEOUT", "RPC_TIMEOUT", "TIMEOUT"}) ||
                       contains_any(message, {"timed out", "timeout", "超时"});
  // "auth" is a broad needle that also matches "authenticity", one of the host key words, so the
  // host key card has to be tested first. A key exchange code switches these words off.
  const bool auth = is_any(code, {"SSH_AUTH_FAILED", "AUTH_FAILED"}) ||
                    (!key_exchange && contains_any(message, {"auth", "permission denied", "publickey", "认证"}));
  // The daemon writes its texts in the interface language: the words of both.
  const bool proxy = code == "PROXY_FAILED" || contains_any(message, {"proxy", "代理"});
  // A peer machine that would not open a terminal: its owner's settings, not a server that is down.
  const bool peer_refused =
      contains_any(message, {"the peer refused", "the peer allows this connection only", "对端拒绝", "对端只允许"});
  // "the peer refused" contains "refused" as well, so peer_refused has to be tested before this
  // flag.
  const bool refused = contains_any(message, {"refused", "拒绝连接", "连接被拒绝"});
  const bool keyring = is_any(code, {"KEYCHAIN_ERROR", "KEYCHAIN_UNAVAILABLE"}) ||
                       contains_any(message, {"keychain", "keyring", "密钥环"});
  // Judged by the code alone; no message wording leads to this card.
  const bool core_offline = is_any(code, {"CORE_OFFLINE", "DAEMON_NOT_RUNNING"});
  // This machine's disk, not the server: what the person can free before connecting again.
  const bool disk_full = contains_any(message, {"no space left", "disk is full", "磁盘没有剩余空间", "磁盘已满"});
  // The tip suggests switching to legacy mode, so it applies only while the host is still on the
  // Modern profile. Without a host record the profile is unknown and the tip is left out.
  const bool legacy = host && host->crypto_profile == CryptoProfile::Modern &&
                      (key_exchange || contains_any(message, {"kex", "algorithm", "cipher", "key exchange",
                                                              "no matching", "incompatible"}));

  const std::string legacy_tip = l.t("Tip: Older SSH servers may require Legacy Compatibility mode in Edit Host.",
                                     "提示：较旧的 SSH 服务器可能需要在“编辑主机”中启用旧版兼容模式。");
  ConnectionFailurePresentation p;
  p.is_sorvane_slot_mismatch = slot;
  // Fills p and returns a copy of it. The legacy tip replaces the card's own tip only when the
  // caller permits it and legacy holds; otherwise the card's own tip, possibly none, is used.
  auto row = [&](std::string icon, Accent accent, std::string headline, std::optional<std::string> tip,
                 bool takes_legacy_tip) {
    p.icon_name = std::move(icon);
    p.accent = accent;
    p.headline = std::move(headline);
    p.troubleshooting_tip = takes_legacy_tip && legacy ? std::optional(legacy_tip) : std::move(tip);
    return p;
  };
  // The first match wins, so the order of these ifs is the priority. "connection refused by proxy"
  // without a code sets both proxy and refused, and shows the proxy card because that is tested
  // earlier. Moving a block can change the card for messages that match several flags.
  if (cancelled)
    return row("cancel-filled", Accent::Muted, l.t("Connection Cancelled", "连接已取消"), std::nullopt, false);
  if (disk_full)
    return row("alert-filled", Accent::Amber, l.t("Disk Full", "磁盘已满"),
               l.t("Tip: Free space on the disk that holds Quarrin's data, then connect again.",
                   "提示：请在存放 Quarrin 数据的磁盘上腾出空间，然后重新连接。"),
               false);
  // The last argument is false, so the advice to confirm the server's identity can never give way
  // to the compatibility tip.
  if (host_key)
    return row("guard-filled", Accent::Crimson, l.t("Host Key Verification Failed", "主机密钥验证失败"),
               l.t("Tip: The server's host key is not the one on record, or it was not trusted. Confirm the "
                   "server's identity with its administrator before trusting a new key.",
                   "提示：服务器的主机密钥与记录不符，或未被信任。请先与管理员确认服务器身份，再信任新的密钥。"),
               false);
  if (tunnel)
    return row("guard-filled", Accent::Amber,
               l.t("Brisle Tunnel Restricted (Loopback-Only)", "Brisle 隧道受限（仅限回环）"),
               l.t("Troubleshooting: The remote Brisle peer only allows loopback (127.0.0.1) tunnel access and "
                   "blocked LAN jump-host forwarding (LoopbackOnlyRestricted). Enable 'Allow LAN Tunnel Forwarding "
                   "/ P2P Bastion' in the remote Brisle settings, or set the target address to 127.0.0.1 to connect "
                   "directly to services on the remote machine.",
                   "排查：远端 Brisle 节点只允许回环（127.0.0.1）隧道访问，并阻止了局域网跳板转发"
                   "（LoopbackOnlyRestricted）。请在远端 Brisle 设置中启用“允许局域网隧道转发 / P2P 堡垒机”，"
                   "或将目标地址设为 127.0.0.1 以直接连接远端机器上的服务。"),
               false);
  if (slot)
    return row("route", Accent::Amber,
               l.t("Sorvane Route Mismatch / Code Unavailable", "Sorvane 路由不匹配 / 快速码不可用"),
               l.t("Troubleshooting: Ensure both the remote Brisle peer and this Quarrin client use the same "
                   "Sorvane relay (e.g., both Built-in Sorvane or the same Self-Hosted Sorvane), and confirm the "
                   "8-digit one-time quick code has not expired or been consumed.",
                   "排查：请确认远端 Brisle 节点与本机 Quarrin 使用同一个 Sorvane 中继（例如都使用内置 Sorvane "
                   "或同一个自建 Sorvane），并确认 8 位一次性快速码未过期或已被使用。"),
               false);
  if (timeout)
    return row("clock-alert", Accent::Amber, l.t("Connection Timed Out", "连接超时"),
               l.t("Tip: Verify network reachability, firewall rules, or Proxy / Jump Host settings.",
                   "提示：请检查网络连通性、防火墙规则或代理 / 跳板机设置。"),
               false);
  // The last argument is true: when the message also contains words such as "no matching" and the
  // host is on the Modern profile, the legacy tip takes the place of the credentials tip.
  if (auth)
    return row("key-filled", Accent::Crimson, l.t("Authentication Failed", "认证失败"),
               l.t("Tip: Check username, SSH key, or password credentials in Edit Host.",
                   "提示：请在“编辑主机”中检查用户名、SSH 密钥或密码。"),
               true);
  if (proxy)
    return row("network-off", Accent::Amber, l.t("Proxy Connection Failed", "代理连接失败"),
               l.t("Tip: Verify proxy type, address, and reachability in Edit Host.",
                   "提示：请在“编辑主机”中检查代理类型、地址及连通性。"),
               true);
  if (peer_refused)
    return row("guard-filled", Accent::Amber, l.t("Refused by the Peer", "对端拒绝"),
               l.t("Tip: The peer machine decides what this connection may do; ask its owner to allow terminals.",
                   "提示：此连接能做什么由对端机器决定；请让其所有者允许打开终端。"),
               false);
  if (refused)
    return row("peer-off-filled", Accent::Crimson, l.t("Connection Refused", "连接被拒绝"),
               l.t("Tip: Confirm the SSH daemon is running on the target host and port.",
                   "提示：请确认目标主机的该端口上 SSH 服务正在运行。"),
               true);
  if (keyring)
    return row("unlocked-filled", Accent::Amber, l.t("Keyring Access Failed", "密钥环访问失败"),
               l.t("Tip: Unlock the keyring or re-save the host credential in Edit Host.",
                   "提示：请解锁密钥环，或在“编辑主机”中重新保存主机凭据。"),
               true);
  if (core_offline)
    return row("alert-filled", Accent::Crimson, l.t("Core Engine Unavailable", "核心引擎不可用"),
               l.t("Tip: The local Quarrin core engine is unavailable. Retry or restart the app.",
                   "提示：本地 Quarrin 核心引擎不可用。请重试或重启应用。"),
               true);
  // Nothing matched. A KEY_EXCHANGE_FAILED code with an empty message ends here: a Modern host
  // gets the legacy tip, any other gets no tip.
  return row("alert-filled", Accent::Crimson, l.t("Connection Failed", "连接失败"), std::nullopt, true);
}

std::string failure_diagnostic_text(const SessionInfo& session, const LanguageStore& l) {
  // Works on the original message, not the lowered copy used for matching, so the person sees its
  // real capitalisation.
  std::string text = plain_message(trimmed_or_empty(session.error_message));
  return text.empty() ? l.t("Unable to establish SSH session.", "无法建立 SSH 会话。") : text;
}

// ---- close gate --------------------------------------------------------------------------------

PaneCloseGate& PaneCloseGate::shared() {
  // A function-local static: built on the first call, with initialisation that is thread-safe in
  // C++, and shared by every caller through the reference.
  static PaneCloseGate gate;
  return gate;
}

}  // namespace quarrin::app::pane
