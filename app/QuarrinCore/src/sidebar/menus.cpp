#include "quarrin/app/sidebar/menus.hpp"

#include <QString>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/peer/peer_host_queries.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::sidebar {

using Kind = CoreConnectionStatus::Kind;

bool is_busy(const CoreConnectionStatus& status) noexcept {
  return status.kind == Kind::Starting || status.kind == Kind::Connecting;
}

CoreStatusLine core_status_line(const LanguageStore& l, const CoreConnectionStatus& status,
                                std::int64_t active_local_sessions, std::int64_t active_connected_sessions,
                                const std::optional<KeyringProblem>& keyring_problem, bool reads_only) {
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
  if (status.kind == Kind::Connected && reads_only) {
    // Reached, but not to work through: "connected" alone would say more than is true.
    line.dot = StatusDot::Amber;
    line.text = l.t("Core Read-Only", "核心只读");
  }
  line.retry_shown = status.kind != Kind::Connected;
  line.retry_enabled = !is_busy(status);
  line.retry_tooltip = is_busy(status) ? l.t("Connecting to quarrin-core...", "正在连接 quarrin-core...")
                                       : l.t("Retry Connecting to quarrin-core", "重试连接 quarrin-core");
  if (status.kind == Kind::Connected && keyring_problem) {
    line.dot = StatusDot::Amber;
    line.retry_shown = true;
    switch (keyring_problem->kind) {
      case KeyringProblem::Kind::NoKeyring:
        line.text = l.t("No keyring", "没有密钥环");
        line.retry_tooltip =
            l.t("No keyring is running, so Quarrin cannot keep passwords or give AI clients its saved MCP token. "
                "Start your desktop's keyring (GNOME Keyring or KWallet), then click to check again.",
                "没有正在运行的密钥环：Quarrin 无法保存密码，也无法把保存的 MCP 令牌交给 AI 客户端。"
                "请启动桌面的密钥环（GNOME Keyring 或 KWallet），然后点击重新检查。");
        break;
      case KeyringProblem::Kind::Locked:
        line.text = l.t("Keyring locked", "密钥环已锁定");
        line.retry_tooltip =
            l.t("Click to unlock the keyring: Quarrin then gives AI clients its saved MCP token and reads saved "
                "passwords without asking.",
                "点击解锁密钥环：之后 Quarrin 会把保存的 MCP 令牌交给 AI 客户端，并直接读取已保存的密码。");
        break;
      case KeyringProblem::Kind::Failed:
        line.text = l.t("Keyring error", "密钥环错误");
        line.retry_tooltip =
            l.t("The keyring did not give Quarrin its MCP token: ", "密钥环未提供 Quarrin 的 MCP 令牌：") +
            keyring_problem->detail + l.t(". Click to ask the keyring again.", "。点击再次询问密钥环。");
        break;
    }
  }
  return line;
}

std::string quick_switcher_key() { return std::string(key_for(WindowCommand::QuickSwitcher).value_or("")); }

std::string quick_switcher_tooltip(const LanguageStore& l) {
  return l.t("Quick Switcher", "快速切换") + key_hint(WindowCommand::QuickSwitcher);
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

namespace {

using A = HostMenuAction;

HostMenuEntry item(A action, std::string label) {
  HostMenuEntry e;
  e.action = action;
  e.label = std::move(label);
  return e;
}
HostMenuEntry with_icon(HostMenuEntry e, std::string icon) {
  e.icon = std::move(icon);
  return e;
}
HostMenuEntry separator() { return {}; }

// The symbols of the peer menus' own entries, where an entry has none yet.
std::string_view symbol_of(A action) {
  switch (action) {
    case A::Connect: return "terminal";
    case A::SplitRight: return "split-right";
    case A::SplitDown: return "split-down";
    case A::OpenRemoteFiles: return "folder-filled";
    case A::TunnelSsh: return "lock-shield";
    case A::TunnelVnc: return "display";
    case A::TunnelRdp: return "desktop";
    case A::PortForwards: return "forwards";
    case A::Probe: return "antenna";
    case A::DisconnectPool: return "peer-off";
    case A::EditHost: return "pencil";
    case A::Duplicate: return "copy";
    case A::OpenPeerTerminal: return "peer-filled";
    default: return {};
  }
}
void add_symbols(std::vector<HostMenuEntry>& menu) {
  for (auto& e : menu)
    if (e.icon.empty()) e.icon = std::string(symbol_of(e.action));
}
HostMenuEntry submenu(std::string label, std::vector<HostMenuEntry> children, std::string icon) {
  HostMenuEntry e = item(A::Submenu, std::move(label));
  e.children = std::move(children);
  e.icon = std::move(icon);
  return e;
}
HostMenuEntry copy_item(std::string label, std::string text) {
  HostMenuEntry e = item(A::CopyText, std::move(label));
  e.argument = std::move(text);
  return e;
}

std::string trim_unicode_spaces(std::string_view s) { return std::string(text::trim(s)); }

HostMenuEntry mcp_item(const LanguageStore& l, const HostItem& host) {
  return with_icon(item(A::ToggleMcp, host.mcp_enabled ? l.t("Disable MCP Opt-In", "关闭 MCP 授权")
                                                       : l.t("Enable MCP Opt-In (\u2726)", "开启 MCP 授权 (\u2726)")),
                   "sparkles");
}

HostMenuEntry delete_item(const LanguageStore& l) {
  HostMenuEntry e = with_icon(item(A::Delete, l.t("Delete Host", "删除主机")), "trash");
  e.destructive = true;
  return e;
}

HostMenuEntry handoff_submenu(const LanguageStore& l) {
  using M = peer::BrisleHandoffMode;
  std::vector<HostMenuEntry> modes;
  auto add = [&](std::string label, M mode, std::string icon) {
    HostMenuEntry e = with_icon(item(A::OpenInBrisleApp, std::move(label)), std::move(icon));
    e.handoff = mode;
    modes.push_back(std::move(e));
  };
  add(l.t("Remote Desktop Control", "远程桌面控制"), M::Control, "desktop");
  add(l.t("View-Only Screen", "仅查看屏幕"), M::View, "eye");
  add(l.t("Remote Terminal", "远程终端"), M::Terminal, "terminal");
  add(l.t("File Transfer", "文件传输"), M::File, "folder");
  add(l.t("Port Forward", "端口转发"), M::Forward, "forwards");
  return submenu(l.t("Open in Brisle App", "在 Brisle 应用中打开"), std::move(modes), "window-detach");
}

HostMenuEntry disconnect_item(const LanguageStore& l, const peer::BrislePoolEntry& entry) {
  HostMenuEntry e =
      item(A::DisconnectPool, l.t("Disconnect P2P Tunnel (", "断开 P2P 隧道 (") + pool_path_text(entry) + ")");
  e.argument = entry.pool_key;
  return e;
}

HostMenuEntry shell_item(const LanguageStore& l, BrisleShellKind shell, BrisleShellKind preferred) {
  std::string title =
      shell == BrisleShellKind::Auto ? l.t("Auto Detect", "自动检测") : std::string(shell_display_title(shell));
  HostMenuEntry e;
  e.action = A::Connect;
  e.shell = shell;
  e.checked = shell == preferred;
  e.label = e.checked ? title + " (" + l.t("Default", "默认") + ")" : title;
  return e;
}

// The id the Copy items use: the stored device id, else the host name; its nine digits when it
// has them, else as it is.
std::string copy_device_id(const HostItem& host, const BrisleHostConfig& config) {
  std::string id = config.device_id ? trim_unicode_spaces(*config.device_id) : std::string();
  if (id.empty()) id = host.hostname;
  if (auto digits = brisle_ui::normalized_9digit_device_id(std::string_view(id))) return *digits;
  return id;
}

HostMenuEntry peer_copy_submenu(const LanguageStore& l, const HostItem& host, const PeerMenuFacts& facts) {
  const BrisleHostConfig config = brisle_config(host);
  std::vector<HostMenuEntry> items;
  if (config.target_kind == BrisleTargetKind::DirectAddr) {
    std::string address = config.direct_addr ? trim_unicode_spaces(*config.direct_addr) : std::string();
    if (address.empty()) address = peer::format_host_port(host.hostname, host.port);
    items.push_back(copy_item(l.t("Direct Address (", "直连地址 (") + address + ")", address));
    if (facts.handoff_url) items.push_back(copy_item(l.t("Brisle Direct Link", "Brisle 直连链接"), *facts.handoff_url));
  } else {
    const std::string id = copy_device_id(host, config);
    items.push_back(
        copy_item(l.t("Device ID (", "设备 ID (") + brisle_ui::formatted_device_id(std::string_view(id)) + ")", id));
    items.push_back(
        copy_item(l.t("Quarrin Launch Link (quarrin://)", "Quarrin 启动链接 (quarrin://)"), "quarrin://brisle/" + id));
    if (facts.handoff_url)
      items.push_back(
          copy_item(l.t("Brisle Remote Link (brisle://)", "Brisle 远程链接 (brisle://)"), *facts.handoff_url));
  }
  const auto fingerprint = brisle_ui::non_empty_string(
      config.pinned_fingerprint ? std::optional<std::string_view>(*config.pinned_fingerprint) : std::nullopt);
  if (fingerprint) {
    items.push_back(separator());
    items.push_back(copy_item(l.t("Ed25519 Fingerprint", "Ed25519 指纹"), *fingerprint));
  }
  return submenu(l.t("Copy", "复制"), std::move(items), "paste");
}

HostMenuEntry proxied_copy_submenu(const LanguageStore& l, const HostItem& host, const PeerMenuFacts& facts) {
  std::vector<HostMenuEntry> items;
  items.push_back(item(A::CopyAddress, is_rdp(host) ? l.t("RDP Address", "RDP 地址") : l.t("SSH Address", "SSH 地址")));
  if (const auto& target = facts.target) {
    items.push_back(separator());
    if (target->target_kind == BrisleTargetKind::DeviceId && target->device_id) {
      items.push_back(copy_item(l.t("Brisle Device ID (", "Brisle 设备 ID (") +
                                    brisle_ui::formatted_device_id(std::string_view(*target->device_id)) + ")",
                                *target->device_id));
    } else if (target->direct_addr && !target->direct_addr->empty()) {
      items.push_back(copy_item(l.t("Brisle Direct Address (", "Brisle 直连地址 (") + *target->direct_addr + ")",
                                *target->direct_addr));
    }
    if (facts.handoff_url)
      items.push_back(
          copy_item(l.t("Brisle Remote Link (brisle://)", "Brisle 远程链接 (brisle://)"), *facts.handoff_url));
  }
  return submenu(l.t("Copy", "复制"), std::move(items), "paste");
}

HostMenuEntry bastion_submenu(const LanguageStore& l, const PeerMenuFacts& facts) {
  std::vector<HostMenuEntry> items;
  for (const auto& child : facts.child_hosts) {
    HostMenuEntry e = item(A::ConnectChild, child.name + " (" + (is_rdp(child) ? "RDP" : "SSH") + " \u00B7 " +
                                                child.hostname + ":" + std::to_string(child.port) + ")");
    e.child = child;
    e.icon = is_rdp(child) ? "desktop" : "terminal";
    items.push_back(std::move(e));
  }
  if (!items.empty()) items.push_back(separator());
  items.push_back(with_icon(
      item(A::NewLanSshViaBastion, l.t("New LAN SSH Host via Bastion...", "通过堡垒机新建局域网 SSH 主机...")),
      "add-circle"));
  items.push_back(with_icon(item(A::NewLanRdpViaBastion, l.t("New LAN Windows RDP Host via Bastion...",
                                                             "通过堡垒机新建局域网 Windows RDP 主机...")),
                            "desktop"));
  std::string title = l.t("P2P Bastion & LAN Hosts", "P2P 堡垒机与局域网主机");
  if (!facts.child_hosts.empty()) title += " (" + std::to_string(facts.child_hosts.size()) + ")";
  return submenu(std::move(title), std::move(items), "route");
}

}  // namespace

std::string pool_path_text(const peer::BrislePoolEntry& entry) {
  std::string text = peer::short_path_label(entry.connection_path, entry.path_badge);
  if (entry.rtt_ms) text += " \u00B7 " + *brisle_ui::format_rtt_ms(std::optional<double>(*entry.rtt_ms));
  return text;
}

std::string probe_reachable_text(const peer::BrisleHostProbeResult& result, const std::string& host_name) {
  std::string text = TL("Reachable: ", "可达：") + (result.peer_name.empty() ? host_name : result.peer_name);
  if (!result.peer_os.empty()) text += " (" + result.peer_os + ")";
  text += " \u00B7 " + peer::short_path_label(result.connection_path, result.path_badge);
  if (result.rtt_ms) text += " \u00B7 " + *brisle_ui::format_rtt_ms(result.rtt_ms);
  return text;
}

std::string hub_node_choice_name(const std::optional<std::string>& hub_node_id,
                                 const std::vector<peer::BrisleP2pNodeConfig>& custom_nodes) {
  const std::string id = hub_node_id ? trim_unicode_spaces(*hub_node_id) : std::string();
  if (id.empty()) return TL("Follow Global", "跟随全局");
  if (id == peer::SorvaneConstants::kBuiltinHubId) return TL("Built-in Sorvane", "内置 Sorvane");
  if (id == peer::SorvaneConstants::kDirectOnlyHubId) return TL("Direct Only", "仅直连");
  for (const auto& node : custom_nodes)
    if (node.id == id) return node.name;
  return id;
}

PeerMenuFacts peer_menu_facts(AppStore& store, const HostItem& host) {
  PeerMenuFacts facts;
  facts.target = store.peer_links().resolve_brisle_host_target(host);
  facts.handoff_url = store.peer_links().build_brisle_handoff_url(host, peer::BrisleHandoffMode::Control, std::nullopt);
  facts.pool_entry = active_brisle_pool_entry(store, host);
  if (is_brisle(host)) facts.child_hosts = child_hosts_routed_through_brisle_bastion(store, host.id);
  facts.effective_hub_display_name = peer::effective_hub_display_name(*store.brisle_p2p_status);
  facts.custom_nodes = peer::custom_nodes(*store.brisle_p2p_status);
  return facts;
}

HostMenuEntry hub_node_submenu(const LanguageStore& l, const HostItem& host, const PeerMenuFacts& facts) {
  const auto stored = brisle_config(host).hub_node_id;
  const std::string current = stored ? trim_unicode_spaces(*stored) : std::string();
  // The current choice shows the check mark in place of its symbol.
  auto choice = [&](std::string label, std::optional<std::string> id, std::string icon) {
    HostMenuEntry e = with_icon(item(A::SetHubNode, std::move(label)), std::move(icon));
    e.checked = id ? current == *id : current.empty();
    e.argument = std::move(id);
    return e;
  };
  std::vector<HostMenuEntry> items;
  items.push_back(
      choice(l.t("Follow Global (", "跟随全局 (") + facts.effective_hub_display_name + ")", std::nullopt, "circle"));
  items.push_back(separator());
  items.push_back(choice(l.t("Built-in Sorvane (Official)", "内置 Sorvane（官方）"),
                         std::string(peer::SorvaneConstants::kBuiltinHubId), "peer"));
  if (!facts.custom_nodes.empty()) {
    items.push_back(separator());
    for (const auto& node : facts.custom_nodes)
      items.push_back(choice(l.t("Self-Hosted: ", "自托管：") + node.name, node.id, "server"));
  }
  items.push_back(separator());
  items.push_back(
      choice(l.t("Direct Only", "仅直连"), std::string(peer::SorvaneConstants::kDirectOnlyHubId), "network"));
  items.push_back(separator());
  items.push_back(
      with_icon(item(A::ManageHubNodes, l.t("Manage Sorvane Nodes...", "管理 Sorvane 节点...")), "settings"));
  return submenu(l.t("Sorvane Node", "Sorvane 节点"), std::move(items), "network");
}

std::vector<HostMenuEntry> peer_desktop_host_menu(const LanguageStore& l, const HostItem& host,
                                                  const PeerMenuFacts& facts) {
  const BrisleHostConfig config = brisle_config(host);
  std::vector<HostMenuEntry> shells;
  shells.push_back(shell_item(l, BrisleShellKind::Auto, config.preferred_shell));
  shells.push_back(separator());
  for (auto shell : peer::kUnixShells) shells.push_back(shell_item(l, shell, config.preferred_shell));
  shells.push_back(separator());
  for (auto shell : peer::kWindowsShells) shells.push_back(shell_item(l, shell, config.preferred_shell));

  std::vector<HostMenuEntry> out;
  out.push_back(item(A::Connect, l.t("Connect Remote Terminal (New Tab)", "连接远程终端（新标签页）")));
  out.push_back(submenu(l.t("Open with Shell", "使用指定 Shell 打开"), std::move(shells), "terminal-filled"));
  out.push_back(item(A::SplitRight, l.t("Open in Split Right", "在右侧分屏中打开")));
  out.push_back(item(A::SplitDown, l.t("Open in Split Down", "在下方分屏中打开")));
  out.push_back(separator());
  out.push_back(item(A::OpenRemoteFiles, l.t("Open Remote Files (CH-5)", "打开远程文件 (CH-5)")));
  out.push_back(item(A::TunnelSsh, l.t("SSH Tunnel Connect (:22)...", "SSH 隧道连接 (:22)...")));
  out.push_back(item(A::TunnelVnc, l.t("Screen Sharing (VNC :5900)...", "屏幕共享 (VNC :5900)...")));
  out.push_back(item(A::TunnelRdp, l.t("Windows Remote Desktop (RDP :3389)...", "Windows 远程桌面 (RDP :3389)...")));
  out.push_back(item(A::PortForwards, l.t("Port Forwards (-L)...", "端口转发 (-L)...")));
  if (facts.handoff_url) out.push_back(handoff_submenu(l));
  out.push_back(bastion_submenu(l, facts));
  out.push_back(separator());
  out.push_back(item(A::Probe, l.t("Probe Connection & Path", "探测连接与路径")));
  if (config.target_kind != BrisleTargetKind::DirectAddr) out.push_back(hub_node_submenu(l, host, facts));
  if (facts.pool_entry) out.push_back(disconnect_item(l, *facts.pool_entry));
  out.push_back(separator());
  out.push_back(item(A::EditHost, l.t("Edit Host...", "编辑主机...")));
  out.push_back(item(A::Duplicate, l.t("Duplicate Host", "复制主机")));
  out.push_back(peer_copy_submenu(l, host, facts));
  out.push_back(mcp_item(l, host));
  out.push_back(separator());
  out.push_back(delete_item(l));
  add_symbols(out);
  return out;
}

std::vector<HostMenuEntry> peer_proxied_host_menu(const LanguageStore& l, const HostItem& host,
                                                  const PeerMenuFacts& facts) {
  const bool rdp = is_rdp(host);
  const bool host_reference = host.proxy_addr && text::ascii_lower(text::trim(*host.proxy_addr)).starts_with("host:");
  std::vector<HostMenuEntry> out;
  out.push_back(with_icon(item(A::Connect, rdp ? l.t("Connect RDP (New Tab)", "连接 RDP（新标签页）")
                                               : l.t("Connect SSH (New Tab)", "连接 SSH（新标签页）")),
                          rdp ? "desktop" : "terminal"));
  out.push_back(item(A::SplitRight, l.t("Open in Split Right", "在右侧分屏中打开")));
  out.push_back(item(A::SplitDown, l.t("Open in Split Down", "在下方分屏中打开")));
  out.push_back(separator());
  if (!rdp) {
    out.push_back(item(A::OpenRemoteFiles, l.t("Open SFTP Panel", "打开 SFTP 面板")));
    out.push_back(item(A::PortForwards, l.t("Port Forwards...", "端口转发...")));
  }
  out.push_back(item(A::OpenPeerTerminal, l.t("Open Brisle Remote Terminal", "打开 Brisle 远程终端")));
  if (facts.handoff_url) out.push_back(handoff_submenu(l));
  out.push_back(item(A::Probe, l.t("Probe Brisle Tunnel (:", "探测 Brisle 隧道 (:") + std::to_string(host.port) + ")"));
  if (!host_reference && facts.target && facts.target->target_kind == BrisleTargetKind::DeviceId)
    out.push_back(hub_node_submenu(l, host, facts));
  if (facts.pool_entry) out.push_back(disconnect_item(l, *facts.pool_entry));
  out.push_back(separator());
  out.push_back(item(A::EditHost, l.t("Edit Host...", "编辑主机...")));
  out.push_back(item(A::Duplicate, l.t("Duplicate Host", "复制主机")));
  out.push_back(proxied_copy_submenu(l, host, facts));
  if (!rdp) out.push_back(mcp_item(l, host));
  out.push_back(separator());
  out.push_back(delete_item(l));
  add_symbols(out);
  return out;
}

std::vector<HostMenuEntry> host_context_menu(const LanguageStore& language, const HostItem& host,
                                             const PeerMenuFacts& facts) {
  switch (host_menu_kind(host)) {
    case HostMenuKind::PeerDesktop: return peer_desktop_host_menu(language, host, facts);
    case HostMenuKind::PeerProxied: return peer_proxied_host_menu(language, host, facts);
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
