#include "quarrin/app/sidebar/menus.hpp"

#include <QString>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"

namespace quarrin::app::sidebar {

using Kind = CoreConnectionStatus::Kind;

bool is_busy(const CoreConnectionStatus& status) noexcept {
  return status.kind == Kind::Starting || status.kind == Kind::Connecting;
}

CoreStatusLine core_status_line(const LanguageStore& l, const CoreConnectionStatus& status,
                                std::int64_t active_local_sessions, std::int64_t active_connected_sessions,
                                const std::optional<std::string>& keyring_problem) {
  CoreStatusLine line;
  auto counted = [](std::string word, std::int64_t n, std::string unit) {
    return n >= 1 ? word + " \u00B7 " + std::to_string(n) + unit : word;
  };
  switch (status.kind) {
    case Kind::Disconnected:
      line.dot = StatusDot::Gray;
      line.text = counted(l.t("Core Offline", "核心离线"), active_local_sessions, l.t(" Local", " 本地"));
      break;
    case Kind::Starting:
      line.dot = StatusDot::Amber;
      line.text = l.t("Starting Core...", "正在启动核心...");
      break;
    case Kind::Connecting:
      line.dot = StatusDot::Amber;
      line.text = l.t("Connecting...", "正在连接...");
      break;
    case Kind::Connected:
      line.dot = StatusDot::Luminous;
      line.text = active_connected_sessions >= 1
                      ? counted(l.t("Core Ready", "核心就绪"), active_connected_sessions, l.t(" Live", " 活动"))
                      : l.t("Core Connected", "核心已连接");
      break;
    case Kind::Error:
      line.dot = StatusDot::Crimson;
      line.text = counted(l.t("Core Error", "核心错误"), active_local_sessions, l.t(" Local", " 本地"));
      break;
  }
  line.retry_shown = status.kind != Kind::Connected;
  line.retry_enabled = !is_busy(status);
  line.retry_tooltip = is_busy(status) ? l.t("Connecting to quarrin-core...", "正在连接 quarrin-core...")
                                       : l.t("Retry Connecting to quarrin-core", "重试连接 quarrin-core");
  if (status.kind == Kind::Connected && keyring_problem) {
    line.dot = StatusDot::Amber;
    line.text = l.t("Keyring Locked", "钥匙串未解锁");
    line.retry_shown = true;
    line.retry_tooltip = *keyring_problem;
  }
  return line;
}

std::string quick_switcher_key() { return std::string(key_for(ShellCommand::QuickSwitcher).value_or("")); }

std::string quick_switcher_tooltip(const LanguageStore& l) {
  return l.t("Quick Switcher", "快速切换") + key_hint(ShellCommand::QuickSwitcher);
}

HostMenuKind host_menu_kind(const HostItem& host) noexcept {
  if (host.protocol == HostProtocol::Brisle) return HostMenuKind::PeerDesktop;
  if (host.proxy_type != ProxyType::Brisle) return HostMenuKind::Default;
  return HostMenuKind::PeerProxied;
}

std::vector<HostMenuEntry> default_host_menu(const LanguageStore& l, const HostItem& host) {
  using A = HostMenuAction;
  const bool rdp = is_rdp(host);
  std::vector<HostMenuEntry> out;
  out.push_back({A::Connect, l.t("Connect (New Tab)", "连接（新标签页）")});
  out.push_back({A::SplitRight, l.t("Open in Split Right", "在右侧分屏中打开")});
  out.push_back({A::SplitDown, l.t("Open in Split Down", "在下方分屏中打开")});
  out.push_back({A::Separator, {}});
  if (!rdp) out.push_back({A::PortForwards, l.t("Port Forwards...", "端口转发...")});
  out.push_back({A::EditHost, l.t("Edit Host...", "编辑主机...")});
  out.push_back({A::Duplicate, l.t("Duplicate Host", "复制主机")});
  out.push_back({A::CopyAddress, rdp ? l.t("Copy RDP Address", "复制 RDP 地址") : l.t("Copy Address", "复制地址")});
  if (!rdp)
    out.push_back({A::ToggleMcp, host.mcp_enabled ? l.t("Disable MCP Opt-In", "关闭 MCP 授权")
                                                  : l.t("Enable MCP Opt-In (\u2726)", "开启 MCP 授权 (\u2726)")});
  out.push_back({A::Separator, {}});
  out.push_back({A::Delete, l.t("Delete Host", "删除主机"), true});
  return out;
}

std::vector<HostMenuEntry> host_context_menu(const LanguageStore& language, const HostItem& host) {
  switch (host_menu_kind(host)) {
    case HostMenuKind::PeerDesktop:  // the peer-desktop host menu, until the peer integration lands
    case HostMenuKind::PeerProxied:  // the peer-proxied host menu, likewise
    case HostMenuKind::Default: break;
  }
  return default_host_menu(language, host);
}

std::string copy_host_address(const HostItem& host) {
  if (is_rdp(host)) {
    std::string user;
    if (!host.username.empty()) {
      const auto domain = rdp_config(host).domain;
      const std::string trimmed = domain ? QString::fromStdString(*domain).trimmed().toStdString() : std::string();
      user = (trimmed.empty() ? std::string() : trimmed + "\\") + host.username + "@";
    }
    return "rdp://" + user + host.hostname +
           (host.port != rdp_session::kDefaultPort ? ":" + std::to_string(host.port) : std::string());
  }
  return (host.username.empty() ? std::string() : host.username + "@") + host.hostname +
         (host.port != 22 ? ":" + std::to_string(host.port) : std::string());
}

FooterMarks footer_marks(const std::optional<McpServerStatus>& mcp, std::size_t alert_count) noexcept {
  return {mcp && mcp->running, static_cast<std::int64_t>(alert_count)};
}

}  // namespace quarrin::app::sidebar
