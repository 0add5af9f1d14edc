/*
 * Translates peer failures into the errors the daemon's callers understand. Both converters first
 * map the kind of failure; a rejected tunnel goes on to a second step that looks at the tunnel
 * code, and there the policy, loopback and refused cases get advice in place of the bare message.
 * Texts are built as English and Chinese pairs through one template filler: the RPC converter
 * renders them to a string at the end, while the SSH converter passes the pair on. The file also
 * holds the check that decides whether remote content can be opened as text.
 */
#include "peer_errors.hpp"

#include <arpa/inet.h>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/daemon/rpc/errors.hpp"

namespace quarrin::daemon {

namespace {

using lanthe::LantheError;
using protocol::RpcError;
using protocol::TovanErrorCode;
using K = LantheError::Kind;
using C = peer::TunnelErrorCode;
using text::PersonText;

// Stands in for the message when a NotConfigured error carries no detail of its own; both
// converters use it.
PersonText hub_missing_text() {
  return text::both(
      "No usable Sorvane hub node is enabled in the current mode: go to Settings > Sorvane and switch to "
      "\"Built-in Sorvane\" or import a self-hosted node link (sorvane://node/import)",
      "当前模式未启用可用的 Sorvane 互联中枢节点，请前往「设置 -> Sorvane 互联中枢」切换至「内置 Sorvane」或导入自建节点链接（"
      "sorvane://node/import）");
}

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched, so it can run on a message in any language.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "{}" in each form of `pattern` replaced by the values in turn, each form by the value's own.
PersonText fill(const PersonText& pattern, std::initializer_list<PersonText> values) {
  // Values are matched by position, so both translations of a pattern must hold their placeholders
  // in the same order.
  const auto form = [&](text::PersonLanguage language) {
    const std::string& p = pattern.in(language);
    std::string out;
    auto it = values.begin();
    for (std::size_t i = 0; i < p.size(); ++i) {
      // With values used up, a further "{}" stays as literal text. Inserted values are not scanned
      // again, so a peer message that itself contains "{}" is printed as it came and doesn't shift
      // the values after it.
      if (p[i] == '{' && i + 1 < p.size() && p[i + 1] == '}' && it != values.end()) {
        out += (it++)->in(language);
        ++i;
      } else {
        out += p[i];
      }
    }
    return out;
  };
  return PersonText(form(text::PersonLanguage::English), form(text::PersonLanguage::SimplifiedChinese));
}

// The peer's own words, in both forms where it gave both.
PersonText detail_of(const LantheError& e) { return PersonText(e.detail(), e.detail_chinese()); }

// Used for PolicyDenied and SessionModeForbidden alike; the peer's own reason goes in the closing
// brackets.
PersonText policy_text(const LantheError& e) {
  return fill(
      text::both("The remote Brisle's security policy refused a TCP tunnel to {}: check the port forwarding policy "
                 "and the trusted device permissions in the remote Brisle's Settings -> Security & Permissions. ({})",
                 "远端 Brisle 安全策略拒绝建立到 {} 的 TCP 隧道，请在远端 Brisle「设置 -> "
                 "安全与权限」中检查端口转发策略与受信任设备权限。（{}）"),
      {format_endpoint(e.host(), e.port()), detail_of(e)});
}

PersonText tunnel_failed_text(std::string_view endpoint, const PersonText& message) {
  return fill(text::both("Brisle tunnel to {} failed: {}", "到 {} 的 Brisle 隧道失败：{}"), {endpoint, message});
}

// The OS hint fits only when the target is the peer itself.
bool targets_the_peer(std::string_view host_in) {
  std::string host = detail::trimmed(host_in);
  // inet_pton takes no brackets, so "[::1]" is reduced to "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host means the peer itself.
  if (host.empty() || ascii_lower(host) == "localhost") return true;
  // Cuts off an IPv6 zone, which inet_pton would reject: "::1%lo" becomes "::1". Without a '%'
  // find returns npos and the whole host is kept.
  host = host.substr(0, host.find('%'));
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

// Returns the text or throws rpc::RpcFailure; there is no partial or replaced output for content
// that is refused.
std::string decode_brisle_utf8_or_binary_error(std::string_view content, bool tail_may_be_cut, std::string_view path) {
  // The window's own reading: these go only to the window's editor.
  auto binary = [&](const PersonText& pattern) -> std::string {
    protocol::RpcError e;
    e.code = -32030;
    e.message = fill(pattern, {path}).shown();
    e.data = protocol::Value{{"error_code", "sftp_error"}, {"is_binary", true}, {"path", std::string(path)}};
    throw rpc::RpcFailure(std::move(e));
  };
  // Has to be tested apart from the UTF-8 check, because a NUL byte is valid UTF-8 and would pass
  // it.
  if (content.find('\0') != std::string_view::npos)
    return binary(
        text::both("The file \"{}\" holds binary data (a NUL byte) and cannot be opened in the text editor; "
                   "download it to view it.",
                   "文件「{}」包含二进制数据（检测到 NUL 字节），无法在文本编辑器中直接打开；请下载到本地查看。"));
  const text::Utf8Check check = text::utf8_check(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (check.valid_up_to == content.size()) return std::string(content);
  // A read cut at its limit may end inside a character: only that unfinished one is dropped.
  if (tail_may_be_cut && check.error_len == 0) return std::string(content.substr(0, check.valid_up_to));
  return binary(
      text::both("The file \"{}\" is not UTF-8 text and cannot be opened in the text editor; download it to "
                 "view it.",
                 "文件「{}」包含非 UTF-8 二进制内容，无法在文本编辑器中直接打开；请下载到本地查看。"));
}

std::string format_endpoint(std::string_view host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (host.empty()) return ":" + p;
  // Brackets keep the colons of an IPv6 address apart from the port: "::1" and "[::1]" with port
  // 22 both give "[::1]:22". The empty host has returned already, so front and back are valid
  // here.
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']'))
    return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

PersonText format_loopback_only_guidance(std::string_view host, std::uint16_t port, const PersonText& message) {
  return fill(
      text::both(
          "The remote Brisle host refused to forward to {}, which is not a loopback address (only 127.0.0.1 / ::1 "
          "are allowed by default). To reach other hosts of its network through it, allow LAN port forwarding in "
          "the remote Brisle's Settings -> Security & Permissions, or change the target to 127.0.0.1. ({})",
          "远端 Brisle 主机已拒绝转发至非回环地址 {}（默认仅允许 127.0.0.1 / ::1 "
          "本机回环端口）。如需通过该节点跳板访问内网其他主机，请在远端 "
          "Brisle「设置 -> 安全与权限」中开启局域网端口转发权限，或将目标地址改为 127.0.0.1。（{}）"),
      {format_endpoint(host, port), message});
}

// Picks advice for a refused connection from the service (RDP, SSH or VNC) and then the peer's
// system. A message that already holds advice comes back trimmed but otherwise unchanged, and a
// port without a known service gets the general failure text.
PersonText enrich_brisle_tunnel_refused_message(std::string_view host, std::uint16_t port, peer::OsKind os,
                                                const PersonText& message, bool rdp) {
  const PersonText m(detail::trimmed(message.english()), detail::trimmed(message.chinese()));
  // A peer that said what to do already is left to say it.
  for (std::string_view given :
       {"系统设置 → 通用 → 共享", "系统设置 -> 通用 -> 共享", "屏幕共享", "远程登录", "远程桌面"}) {
    // Both language forms are searched, and a match in either returns the pair, so the two never
    // end up with different advice.
    if (m.english().find(given) != std::string::npos || m.chinese().find(given) != std::string::npos) return m;
  }
  if (ascii_lower(m.english()).find("remote desktop") != std::string::npos) return m;
  if (!targets_the_peer(host)) os = peer::OsKind::Unknown;
  const std::string trimmed_host = detail::trimmed(host);
  // An empty host on the screen sharing port is shown as the loopback address it stands for; on
  // other ports it appears as, say, ":22".
  const std::string endpoint =
      trimmed_host.empty() && port == 5900 ? std::string("127.0.0.1:5900") : format_endpoint(trimmed_host, port);
  // An empty message adds nothing, not even brackets. Otherwise each language gets its own bracket
  // style, and the result fills the last placeholder of the service texts below.
  const PersonText detail = m.empty() ? PersonText() : text::both(" (", "（") + m + text::both(")", "）");
  // The texts name the peer's own services; where a peer's system is known only by its kind, the
  // words for that system's own facilities are left out.
  const bool windows = os == peer::OsKind::Windows;
  const bool linux = os == peer::OsKind::Linux;
  const bool unix_desktop = os == peer::OsKind::Macos;
  // Tested before the other ports, so the flag decides: an RDP session to port 22 or 3390 still
  // gets RDP advice, and port 3389 gets it without the flag.
  if (rdp || port == 3389) {
    if (windows)
      return fill(
          text::both(
              "The remote Windows host {} refused the RDP connection (a Home edition, or Remote Desktop is off).{}",
              "远端 Windows 主机 {} 拒绝了 RDP 连接（可能为 Windows 家庭版或未开启远程桌面）。{}"),
          {endpoint, detail});
    // This text names the port twice, inside the endpoint and on its own, so it takes three values
    // where the Windows and Linux ones take two.
    if (unix_desktop)
      return fill(
          text::both(
              "The target host {} refused the RDP (:{}) connection: 3389 is the Windows Remote Desktop port, which this system "
              "does not serve by default. Use screen sharing (:5900) or open Brisle's own desktop control instead.{}",
              "目标主机 {} 拒绝了 RDP (:{}) 连接：3389 为 Windows 远程桌面协议端口，该系统默认不提供 RDP 服务。请改用屏幕共享 (:5900) "
              "或在 Brisle 中打开原生桌面控制。{}"),
          {endpoint, std::to_string(port), detail});
    if (linux)
      return fill(
          text::both(
              "The target Linux host {} refused the RDP connection: make sure xrdp or another remote desktop service runs "
              "there, or open Brisle's own desktop control.{}",
              "目标 Linux 主机 {} 拒绝了 RDP 连接：请确认被控端 xrdp / 远程桌面服务已启动，或在 Brisle 中打开原生桌面控制。{}"),
          {endpoint, detail});
    // Reached when the system is unknown or the target isn't the peer; only then does the advice
    // mention the firewall.
    return fill(
        text::both(
            "The target host {} refused the RDP connection: make sure it runs a Remote Desktop (RDP) service and its firewall "
            "lets port {} through.{}",
            "目标主机 {} 拒绝了 RDP 连接：请确认目标主机已开启远程桌面 (RDP) 服务且防火墙放行端口 {}。{}"),
        {endpoint, std::to_string(port), detail});
  }
  if (port == 22) {
    if (windows)
      return fill(
          text::both(
              "The target Windows host {} (SSH) refused the connection: start the OpenSSH Server (sshd) service there, or use "
              "Brisle's own terminal (PowerShell/CMD, no SSH needed).{}",
              "目标 Windows 主机 {} (SSH) 拒绝连接：请在被控 Windows 启动 OpenSSH Server (sshd) 服务；或直接使用 Brisle 原生终端 "
              "(PowerShell/CMD，无需开启 SSH)。{}"),
          {endpoint, detail});
    if (unix_desktop)
      return fill(
          text::both(
              "The target host {} (SSH) refused the connection: start sshd there and try again, or use Brisle's own terminal "
              "(Zsh/Bash/Fish, no SSH needed).{}",
              "目标主机 {} (SSH) 拒绝连接：请在被控端启动 sshd 服务后重试；或直接使用 Brisle 原生终端 (Zsh/Bash/Fish，无需开启 "
              "SSH)。{}"),
          {endpoint, detail});
    if (linux)
      return fill(
          text::both(
              "The target Linux host {} (SSH) refused the connection: make sure sshd runs there, or use Brisle's own terminal "
              "(Bash/Zsh/Fish, no SSH needed).{}",
              "目标 Linux 主机 {} (SSH) 拒绝连接：请确认被控端 sshd 服务已启动；或直接使用 Brisle 原生终端 (Bash/Zsh/Fish，无需开启 SSH)。{}"),
          {endpoint, detail});
    return fill(
        text::both(
            "The target host {} (SSH) refused the connection: make sure it runs an SSH service and its firewall lets port 22 "
            "through.{}",
            "目标主机 {} (SSH) 拒绝连接：请确认目标主机已启动 SSH 服务且防火墙放行端口 22。{}"),
        {endpoint, detail});
  }
  if (port == 5900) {
    if (unix_desktop)
      return fill(
          text::both(
              "The target host {} (screen sharing / VNC) refused the connection: turn screen sharing on there and try again, or "
              "open Brisle's own desktop control.{}",
              "目标主机 {} (屏幕共享 / VNC) 拒绝连接：请在被控端开启屏幕共享后重试，或点击在 Brisle 中打开原生桌面控制。{}"),
          {endpoint, detail});
    // The two systems share one text, as the advice is the same for both.
    if (windows || linux)
      return fill(
          text::both(
              "The target host {} (VNC / screen sharing) refused the connection: make sure a VNC service runs there, or open "
              "Brisle's own desktop control.{}",
              "目标主机 {} (VNC / 屏幕共享) 拒绝连接：请确认被控端 VNC 服务已启动，或点击在 Brisle 中打开原生桌面控制。{}"),
          {endpoint, detail});
    return fill(
        text::both(
            "The target host {} (VNC / screen sharing) refused the connection: make sure it runs a VNC or screen sharing "
            "service and its firewall lets port 5900 through.{}",
            "目标主机 {} (VNC / 屏幕共享) 拒绝连接：请确认目标主机已启动 VNC / 屏幕共享服务且防火墙放行端口 5900。{}"),
        {endpoint, detail});
  }
  // A port such as 8080 says nothing certain about the service behind it, so the text only names
  // the endpoint and the peer's message.
  return tunnel_failed_text(endpoint, message);
}

// RPC errors go to the window alone: its language.
RpcError lanthe_err_to_rpc_with_os(const LantheError& e, bool rdp_flag, peer::OsKind os) {
  const std::string display = e.shown();
  switch (e.kind()) {
    case K::InvalidConfig: return RpcError::from_code(TovanErrorCode::InvalidParams, display);
    case K::NotConfigured:
      // The error's own detail wins; the general hub hint is used only when there is none.
      return RpcError::from_code(TovanErrorCode::ProxyFailed,
                                 e.detail().empty() ? hub_missing_text().shown() : detail_of(e).shown());
    case K::AuthFailed:
    case K::TofuMismatch: return RpcError::from_code(TovanErrorCode::AuthFailed, display);
    case K::Signaling:
    case K::Transport: return RpcError::from_code(TovanErrorCode::ProxyFailed, display);
    case K::Timeout: return RpcError::from_code(TovanErrorCode::Timeout, display);
    case K::Cancelled:
    case K::Pty: return RpcError::from_code(TovanErrorCode::SshConnectFailed, display);
    case K::FileTransfer: return RpcError::from_code(TovanErrorCode::SftpError, display);
    case K::TunnelRejected: break;
  }
  const auto code = e.tunnel_code();
  // Without the caller's flag, port 3389 counts as RDP only when the connection was refused. An
  // unreachable host on 3389 is then ProxyFailed, but RdpTunnelFailed when the flag is set.
  const bool rdp = rdp_flag || (e.port() == 3389 && code == C::ConnectionRefused);
  const auto unreachable = rdp ? TovanErrorCode::RdpTunnelFailed : TovanErrorCode::ProxyFailed;
  // A rejection without a code gives nothing to choose advice by, so the error's own text is used.
  if (!code) return RpcError::from_code(unreachable, display);
  switch (*code) {
    case C::PolicyDenied:
    case C::SessionModeForbidden:
      return RpcError::from_code(TovanErrorCode::BrisleTunnelDenied, policy_text(e).shown());
    case C::LoopbackOnlyRestricted:
      return RpcError::from_code(TovanErrorCode::BrisleTunnelDenied,
                                 format_loopback_only_guidance(e.host(), e.port(), detail_of(e)).shown());
    case C::ConnectionRefused:
      return RpcError::from_code(
          rdp ? TovanErrorCode::RdpPortRefused : TovanErrorCode::ProxyFailed,
          enrich_brisle_tunnel_refused_message(e.host(), e.port(), os, detail_of(e), rdp).shown());
    case C::HostUnreachable: return RpcError::from_code(unreachable, display);
    case C::TimedOut: return RpcError::from_code(TovanErrorCode::Timeout, display);
  }
  // Catches a code value that none of the cases handles, since the switch has no default.
  return RpcError::from_code(unreachable, display);
}

// Follows the same two steps as the RPC converter but returns typed SSH errors that keep both
// languages. A change to the handling of a kind or code usually has to be made in both.
ssh::SshError lanthe_err_to_ssh_with_os(const LantheError& e, bool rdp_flag, peer::OsKind os) {
  using ssh::SshError;
  // The peer stack's text in both forms where it gave both: a person reads theirs, an agent English.
  const PersonText inner = detail_of(e);
  switch (e.kind()) {
    case K::InvalidConfig: return SshError::invalid_config(inner);
    case K::NotConfigured: return SshError::proxy_failed(e.detail().empty() ? hub_missing_text() : inner);
    case K::AuthFailed: return SshError::auth_failed(inner);
    // For this kind the detail holds the fingerprint the peer sent, so it fills the second
    // placeholder and not a general message.
    case K::TofuMismatch:
      return SshError::host_key_rejected(
          fill(text::both("Brisle Ed25519 fingerprint mismatch: pinned {}, the peer sent {}",
                          "Brisle Ed25519 指纹不匹配：已固定 {}，对端返回 {}"),
               {e.pinned(), e.detail()}));
    case K::Signaling:
    case K::Transport: return SshError::proxy_failed(inner);
    case K::Timeout: return SshError::timeout(inner);
    // A fixed text replaces the peer's detail here, unlike the other kinds.
    case K::Cancelled: return SshError::cancelled(text::both("Brisle connection cancelled", "Brisle 连接已取消"));
    case K::FileTransfer: return SshError::sftp(inner);
    case K::Pty: return SshError::peer_refused(inner);
    case K::TunnelRejected: break;
  }
  const auto code = e.tunnel_code();
  const std::string endpoint = format_endpoint(e.host(), e.port());
  if (!code) return SshError::proxy_failed(tunnel_failed_text(endpoint, inner));
  switch (*code) {
    case C::PolicyDenied:
    case C::SessionModeForbidden: return SshError::brisle_tunnel_denied(policy_text(e));
    case C::LoopbackOnlyRestricted:
      return SshError::brisle_tunnel_denied(format_loopback_only_guidance(e.host(), e.port(), inner));
    case C::ConnectionRefused: {
      // Already inside the refused case, so the port alone is enough to infer RDP. The flag picks
      // both the advice and the error type, and the two have to agree.
      const bool rdp = rdp_flag || e.port() == 3389;
      PersonText text = enrich_brisle_tunnel_refused_message(e.host(), e.port(), os, inner, rdp);
      return rdp ? SshError::rdp_port_refused(std::move(text)) : SshError::proxy_failed(std::move(text));
    }
    // RDP makes no difference here: an unreachable host is a proxy failure whatever the flag says.
    case C::HostUnreachable: return SshError::proxy_failed(tunnel_failed_text(endpoint, inner));
    case C::TimedOut: return SshError::timeout(inner);
  }
  return SshError::proxy_failed(tunnel_failed_text(endpoint, inner));
}

}  // namespace quarrin::daemon
