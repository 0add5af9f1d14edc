// What the host editor's RDP and peer-desktop sections decide without widgets.
#include "quarrin/app/host_editor/host_editor_sections.hpp"

#include <algorithm>
#include <cstdlib>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/support/language.hpp"
#include "editor_text.hpp"

namespace quarrin::app::host_editor {

namespace {

using field_text::is_space;
using field_text::trim_view;

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0, seen = 0;
  while (at < text.size() && seen < count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++seen;
  }
  return std::string(text.substr(0, at));
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

}  // namespace

// ---- peer-desktop target ------------------------------------------------------------------------

std::optional<std::string> regrouped_device_id(std::string_view typed) {
  const auto id = brisle_ui::normalized_9digit_device_id(typed);
  if (!id) return std::nullopt;
  std::string grouped = brisle_ui::formatted_device_id(*id);
  if (grouped == typed) return std::nullopt;
  return grouped;
}

std::optional<std::string> device_id_warning(std::string_view text, const LanguageStore& l) {
  if (trim_view(text).empty() || brisle_ui::normalized_9digit_device_id(text)) return std::nullopt;
  return l.t("Enter a valid 9-digit Brisle Device ID", "请输入有效的 9 位 Brisle 设备 ID");
}

std::optional<std::string> direct_address_warning(std::string_view text, const LanguageStore& l) {
  if (trim_view(text).empty() || brisle_ui::validate_direct_endpoint(text, kBrisleDefaultPort)) return std::nullopt;
  return l.t("Enter a valid direct address (e.g. 192.168.1.50:28418, port 1\u201365535)",
             "请输入有效的直连地址（例如 192.168.1.50:28418，端口 1\u201365535）");
}

std::optional<std::string> fingerprint_warning(std::string_view text, const LanguageStore& l) {
  if (brisle_ui::is_valid_optional_hex64_fingerprint(text)) return std::nullopt;
  return l.t("Fingerprint must be 64 hex characters (0-9, a-f), or blank for automatic first-connect TOFU pinning",
             "指纹必须为 64 位十六进制字符（0-9、a-f），或留空以在首次连接时自动 TOFU 固定");
}

bool shows_hub_notice(const Fields& f, const BrisleP2pStatus& status) {
  return f.brisle_target_kind == BrisleTargetKind::DeviceId && f.brisle_hub_node_id.empty() &&
         !peer::is_ready_for_cross_network(status);
}

std::vector<std::optional<BrisleShellKind>> shell_menu() {
  std::vector<std::optional<BrisleShellKind>> out{BrisleShellKind::Auto, std::nullopt};
  out.insert(out.end(), peer::kUnixShells.begin(), peer::kUnixShells.end());
  out.push_back(std::nullopt);
  out.insert(out.end(), peer::kWindowsShells.begin(), peer::kWindowsShells.end());
  return out;
}

std::string shell_title(BrisleShellKind shell, const LanguageStore& l) {
  if (shell == BrisleShellKind::Auto) return l.t("Auto Detect", "自动检测");
  return std::string(shell_display_title(shell));
}

std::string bastion_hint(HostProtocol protocol, const LanguageStore& l) {
  const std::string port = protocol == HostProtocol::Rdp ? "RDP (:3389)" : "SSH (:22)";
  return l.t("Set Hostname / IP above to 127.0.0.1 to connect directly to " + port +
                 " on that peer, or use a LAN IP (e.g. 192.168.x.x) to jump through it to intranet NAS / Linux "
                 "servers.",
             "将上方的主机名 / IP 设为 127.0.0.1 可直连该对端的 " + port +
                 "，或填写局域网 IP（例如 192.168.x.x）经由它跳转到内网 NAS / Linux 服务器。");
}

// ---- hub node picker ----------------------------------------------------------------------------

bool is_orphaned_sorvane_node_id(const Fields& f, const BrisleP2pStatus& status) {
  const std::string_view id = trim_view(f.brisle_hub_node_id);
  if (id.empty() || id == peer::SorvaneConstants::kBuiltinHubId || id == peer::SorvaneConstants::kDirectOnlyHubId)
    return false;
  const auto nodes = peer::custom_nodes(status);
  return std::none_of(nodes.begin(), nodes.end(), [&](const BrisleP2pNodeConfig& n) { return n.id == id; });
}

bool is_direct_only_on_device_id_target(const Fields& f) {
  if (f.brisle_hub_node_id != peer::SorvaneConstants::kDirectOnlyHubId) return false;
  if (f.host_protocol == HostProtocol::Brisle) return f.brisle_target_kind == BrisleTargetKind::DeviceId;
  return f.proxy_type == ProxyType::Brisle;
}

std::vector<HubNodeEntry> hub_node_entries(const Fields& f, const BrisleP2pStatus& status, const LanguageStore& l) {
  std::vector<HubNodeEntry> out;
  const std::string global = peer::effective_hub_display_name(status);
  out.push_back({l.t("Follow Global (" + global + ")", "跟随全局（" + global + "）"), ""});
  out.push_back(
      {l.t("Built-in Sorvane (Official)", "内置 Sorvane（官方）"), std::string(peer::SorvaneConstants::kBuiltinHubId)});
  if (is_orphaned_sorvane_node_id(f, status)) {
    const std::string head = first_characters(f.brisle_hub_node_id, 8);
    out.push_back(
        {l.t("\u26A0 Deleted Self-Hosted Node (" + head + "\u2026)", "\u26A0 已删除的自建节点（" + head + "\u2026）"),
         f.brisle_hub_node_id, true});
  }
  bool first = true;
  for (const auto& node : peer::custom_nodes(status)) {
    out.push_back({l.t("Self-Hosted: ", "自建：") + node.name + " (" + node.signal_addr + ")", node.id, first});
    first = false;
  }
  out.push_back({l.t("Direct Only", "仅直连"), std::string(peer::SorvaneConstants::kDirectOnlyHubId), true});
  return out;
}

std::optional<std::string> hub_node_warning(const Fields& f, const BrisleP2pStatus& status, const LanguageStore& l) {
  if (is_orphaned_sorvane_node_id(f, status))
    return l.t(
        "This host references a deleted self-hosted Sorvane node (fail-closed: will not silently fall back to "
        "Built-in). Please select another Sorvane node or Follow Global.",
        "此主机引用了已删除的自建 Sorvane 节点（失败即关闭：不会静默回退到内置节点）。请选择其他 Sorvane 节点或跟随全局。");
  if (is_direct_only_on_device_id_target(f))
    return l.t(
        "Direct Only disables Sorvane signaling; 9-digit Device ID connections will fail unless a LAN direct "
        "endpoint is configured and reachable.",
        "仅直连会停用 Sorvane 信令；除非已配置且可达局域网直连端点，否则 9 位设备 ID 连接将失败。");
  return std::nullopt;
}

// ---- RDP display and session --------------------------------------------------------------------

std::string ResolutionPreset::id() const { return decimal(width) + "x" + decimal(height); }

std::vector<ResolutionPreset> available_resolution_presets(const ResolutionPreset& current) {
  std::vector<ResolutionPreset> out(kStandardPresets.begin(), kStandardPresets.end());
  if (std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
  return out;
}

std::string preset_label(const ResolutionPreset& preset, const LanguageStore& l) {
  std::string text = decimal(preset.width) + " \u00D7 " + decimal(preset.height);
  if (std::find(kStandardPresets.begin(), kStandardPresets.end(), preset) == kStandardPresets.end())
    text += l.t(" (Custom)", "（自定义）");
  return text;
}

std::vector<std::int64_t> available_scale_percents(std::int64_t current) {
  std::vector<std::int64_t> out(kStandardScalePercents.begin(), kStandardScalePercents.end());
  if (std::find(out.begin(), out.end(), current) == out.end()) {
    out.push_back(current);
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::string scale_label(std::int64_t percent) { return decimal(percent) + "%"; }

std::string resolution_mode_label(RdpResolutionMode mode, const LanguageStore& l) {
  switch (mode) {
    case RdpResolutionMode::DynamicFit: return l.t("Dynamic Fit", "动态适配");
    case RdpResolutionMode::Fixed: return l.t("Fixed Resolution", "固定分辨率");
    case RdpResolutionMode::NativeHiDpi: return l.t("Native HiDPI", "原生高分屏");
  }
  return {};
}

std::string security_mode_label(RdpSecurityMode mode, const LanguageStore& l) {
  switch (mode) {
    case RdpSecurityMode::Auto: return l.t("Auto (NLA preferred)", "自动（优先 NLA）");
    case RdpSecurityMode::Nla: return "NLA (CredSSP)";
    case RdpSecurityMode::Tls: return "TLS";
    case RdpSecurityMode::Rdp: return l.t("Standard RDP", "标准 RDP");
  }
  return {};
}

// The RDP key translation: the Super key stands where the remote side's Win key and, in the
// Super mode, its Ctrl shortcuts are typed.
std::string keyboard_mapping_label(RdpKeyboardMapping mapping, const LanguageStore& l) {
  if (mapping == RdpKeyboardMapping::RawPc)
    return l.t("PC Mode (Super \u2192 Win, Control \u2192 Ctrl)", "PC 模式（Super \u2192 Win，Control \u2192 Ctrl）");
  return l.t("Super Mode (Super+C/V \u2192 Ctrl, Super \u2192 Win)",
             "Super 模式（Super+C/V \u2192 Ctrl，Super \u2192 Win）");
}

std::string keyboard_mapping_note(RdpKeyboardMapping mapping, const LanguageStore& l) {
  if (mapping == RdpKeyboardMapping::RawPc)
    return l.t(
        "Tap Super alone opens Windows Start Menu; all non-reserved Super+Key shortcuts map to Win+Key; Control "
        "stays Windows Ctrl.",
        "单独轻按 Super 打开 Windows 开始菜单；所有非保留的 Super+键 快捷键映射为 Win+键；Control 仍为 Windows Ctrl。");
  return l.t(
      "Tap Super alone opens Windows Start Menu; Super+C/V/X/A/Z/Y/S/F map to Ctrl; Super+R/E/L/Arrows map to "
      "Win+Key; Control stays Windows Ctrl.",
      "单独轻按 Super 打开 Windows 开始菜单；Super+C/V/X/A/Z/Y/S/F 映射为 Ctrl；Super+R/E/L/方向键 映射为 "
      "Win+键；Control 仍为 Windows Ctrl。");
}

GatewayLabel gateway_label(const Fields& f) {
  GatewayLabel out;
  if (!trim_view(f.rdp_gateway_hostname).empty()) out.host = f.rdp_gateway_hostname;
  out.sealed = f.rdp_trusted_gateway_cert_sha256 && !f.rdp_trusted_gateway_cert_sha256->empty();
  return out;
}

std::optional<std::string> shared_folder_start(std::string_view typed) {
  std::string path(trim_view(typed));
  if (path.empty()) return std::nullopt;
  if (path.front() == '~' && (path.size() == 1 || path[1] == '/'))
    if (const char* home = std::getenv("HOME")) path = std::string(home) + path.substr(1);
  return path;
}

}  // namespace quarrin::app::host_editor
