#include "quarrin/app/switcher/peer_card.hpp"

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::switcher {

using peer::SorvaneMode;
namespace hub_ids = peer::SorvaneConstants;

namespace {

// An empty override counts as none.
std::optional<std::string_view> chosen(const std::optional<std::string>& hub_override) {
  if (!hub_override || hub_override->empty()) return std::nullopt;
  return std::string_view(*hub_override);
}

const peer::BrisleP2pNodeConfig* custom_node(const std::vector<peer::BrisleP2pNodeConfig>& nodes, std::string_view id) {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

}  // namespace

std::optional<std::string> peer_target_signature(std::string_view text) {
  const auto t = peer::BrisleTargetClassifier().classify(text, false);
  if (!t) return std::nullopt;
  return peer_target_signature(*t);
}

// ---- the hub ----

bool effective_quick_hub_ready(const peer::BrisleP2pStatus& status, const std::optional<std::string>& hub_override) {
  if (status.hub_mode == SorvaneMode::DirectOnly) return false;
  const auto o = chosen(hub_override);
  if (!o) return peer::is_ready_for_cross_network(status);
  if (*o == hub_ids::kBuiltinHubId) return true;
  if (*o == hub_ids::kDirectOnlyHubId) return false;
  return custom_node(peer::custom_nodes(status), *o) != nullptr;
}

std::string effective_quick_hub_label(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                      const std::optional<std::string>& hub_override) {
  const auto o = chosen(hub_override);
  if (!o) return peer::effective_hub_display_name(status);
  if (*o == hub_ids::kBuiltinHubId) return l.t("Built-in Sorvane", "内置 Sorvane");
  if (*o == hub_ids::kDirectOnlyHubId) return l.t("Direct Only", "仅直连");
  const auto nodes = peer::custom_nodes(status);
  if (const auto* n = custom_node(nodes, *o)) return l.t("Self-Hosted: ", "自建：") + n->name;
  return std::string(*o);
}

bool is_direct_only_quick_hub_state(const peer::BrisleP2pStatus& status,
                                    const std::optional<std::string>& hub_override) {
  return status.hub_mode == SorvaneMode::DirectOnly || (hub_override && *hub_override == hub_ids::kDirectOnlyHubId);
}

std::vector<HubMenuEntry> hub_menu(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                   const std::optional<std::string>& hub_override) {
  using A = HubMenuEntry::Action;
  const auto is = [&](std::string_view id) { return hub_override && *hub_override == id; };
  const auto item = [](A action, std::string text, bool checked, std::string_view symbol, std::string id = {}) {
    return HubMenuEntry{action, std::move(text), checked ? "checkmark" : std::string(symbol), checked, std::move(id)};
  };
  std::vector<HubMenuEntry> out;
  out.push_back(item(A::FollowGlobal,
                     l.t("Follow Global (", "跟随全局（") + peer::effective_hub_display_name(status) + l.t(")", "）"),
                     !hub_override, "circle"));
  out.push_back({});
  out.push_back(item(A::Choose, l.t("Built-in Sorvane (Official)", "内置 Sorvane（官方）"), is(hub_ids::kBuiltinHubId),
                     "peer", std::string(hub_ids::kBuiltinHubId)));
  const auto nodes = peer::custom_nodes(status);
  if (!nodes.empty()) {
    out.push_back({});
    for (const auto& n : nodes)
      out.push_back(item(A::Choose, l.t("Self-Hosted: ", "自建：") + n.name, is(n.id), "server", n.id));
  }
  out.push_back({});
  out.push_back(item(A::Choose, l.t("Direct Only", "仅直连"), is(hub_ids::kDirectOnlyHubId), "network",
                     std::string(hub_ids::kDirectOnlyHubId)));
  out.push_back({});
  out.push_back(HubMenuEntry{A::Manage, l.t("Manage Sorvane…", "管理 Sorvane…"), {}, false, {}});
  return out;
}

std::optional<HubBanner> hub_banner(const LanguageStore& l, const peer::BrisleP2pStatus& status,
                                    const std::optional<std::string>& hub_override) {
  if (effective_quick_hub_ready(status, hub_override)) return std::nullopt;
  if (is_direct_only_quick_hub_state(status, hub_override))
    return HubBanner{"network-off",
                     l.t("Direct Only mode disables Sorvane signaling, so 8-char codes / 9-digit IDs cannot connect "
                         "across networks. Switch to Built-in Sorvane for instant zero-config access.",
                         "仅直连模式关闭了 Sorvane 信令，8 位快速码 / 9 位设备 ID 无法跨网络连接。切换到内置 "
                         "Sorvane 即可零配置连接。")};
  return HubBanner{"alert-filled",
                   l.t("Self-Hosted Sorvane mode has no custom node imported yet (security policy forbids silent "
                       "fallback). Switch to Built-in Sorvane or import a self-hosted node.",
                       "自建 Sorvane 模式尚未导入自定义节点（安全策略禁止静默回退）。请切换到内置 Sorvane "
                       "或导入自建节点。")};
}

HubTexts hub_texts(const LanguageStore& l) {
  return {l.t("Override hub for this connection", "仅为本次连接指定中转"), l.t("Switch to Built-in", "切换到内置"),
          l.t("Configure Sorvane…", "配置 Sorvane…")};
}

// ---- card bodies ----

CardBody card_body(const LanguageStore& l, const peer::ClassifiedTarget& target, const PeerInputs& inputs,
                   const std::optional<HostItem>& saved_host, const std::set<std::string>& connected_host_ids) {
  CardBody b;
  if (const auto* c = std::get_if<peer::EphemeralCodeTarget>(&target)) {
    b.kind = CardKind::Code;
    b.title = l.t("8-Char Quick Code", "8 位快速码");
    b.chip = c->formatted;
    b.hint = l.t("2FA Code + Temp Password · ↵ Launch", "快速码 + 临时密码 · ↵ 启动");
    b.fields.push_back({FocusField::QuickPasscode,
                        l.t("Temporary Access Password (Required, 4-64 chars)", "临时访问密码（必填，4-64 个字符）"),
                        true, 0});
    b.pills = true;
    b.mode_controls = true;
    return b;
  }
  if (const auto* d = std::get_if<peer::DeviceIdTarget>(&target)) {
    b.kind = CardKind::Device;
    b.title = l.t("9-Digit Fixed Device ID", "9 位固定设备 ID");
    b.chip = d->formatted;
    const bool ad_hoc = inputs.prefer_ad_hoc_on_saved_device;
    if (saved_host) {
      b.saved = SavedDeviceHeader{
          saved_host->name,
          saved_host->env,
          "(" + d->formatted + ")",
          connected_host_ids.contains(saved_host->id),
          ad_hoc ? l.t("Connect Saved Asset", "连接已保存资产") : l.t("One-Click Connect ↵", "一键连接 ↵"),
          !ad_hoc};
    } else {
      b.save_toggle = l.t("Save to Assets", "保存到资产");
    }
    if (!saved_host || (ad_hoc && inputs.mode != P2pActionMode::Vnc)) {
      b.fields.push_back({FocusField::QuickPasscode,
                          saved_host ? l.t("Unattended Access Passcode (pre-filled from the keyring, editable)",
                                           "无人值守访问密码（已从密钥环填入，可修改）")
                                     : l.t("Unattended Access Passcode", "无人值守访问密码"),
                          true, 0});
      if (!saved_host && inputs.save_to_assets)
        b.fields.push_back(
            {FocusField::SaveHostAlias,
             l.t("Asset Alias (default: Brisle ", "资产别名（默认：Brisle ") + d->formatted + l.t(")", "）"), false,
             210});
    }
    b.pills = true;
    b.mode_controls = !saved_host || ad_hoc;
    return b;
  }
  if (const auto* s = std::get_if<peer::SshOverDeviceTarget>(&target)) {
    b.kind = CardKind::SshOverDevice;
    b.title = "SSH Tunnel -> " + s->username + " @ " + s->formatted_device_id + " (:" + std::to_string(s->port) + ")";
    b.button = l.t("Connect Now ↵", "立即连接 ↵");
    // Only a passcode read from the keyring hides its field; a typed one stays editable.
    if (saved_host && inputs.passcode_from_keyring && !inputs.passcode.empty())
      b.reuse_label = l.t("Reusing passcode from \"", "复用「") + saved_host->name + l.t("\"", "」的访问密码");
    else
      b.fields.push_back({FocusField::QuickPasscode,
                          l.t("Unattended Access Passcode (Optional)", "无人值守访问密码（可选）"), true, 0});
    b.fields.push_back(
        {FocusField::SshPassword,
         l.t("SSH Password (Optional — leave blank for Key/Agent)", "SSH 密码（可选 — 留空使用密钥/代理）"), true, 0});
    return b;
  }
  const auto& direct = std::get<peer::DirectTarget>(target);
  b.kind = CardKind::Direct;
  b.hub_header = false;
  b.title = "LAN Direct -> " + direct.addr;
  b.button = l.t("Direct Terminal ↵", "直连终端 ↵");
  b.shell_picker = true;
  b.fields.push_back({FocusField::QuickPasscode, l.t("Access Passcode (Optional)", "访问密码（可选）"), true, 170});
  return b;
}

// ---- modes ----

std::vector<ModePill> mode_pills(const LanguageStore& l, const PeerInputs& inputs, bool for_saved_host_override) {
  const bool can_light = !for_saved_host_override || inputs.prefer_ad_hoc_on_saved_device;
  const auto pill = [&](P2pActionMode m, std::string icon, std::string title, std::string tooltip) {
    return ModePill{m, std::move(icon), std::move(title), std::move(tooltip), can_light && inputs.mode == m};
  };
  return {pill(P2pActionMode::Pty, "terminal-filled", l.t("Terminal", "终端"),
               l.t("Remote Terminal (Zsh / Fish / PowerShell)", "远程终端（Zsh / Fish / PowerShell）")),
          pill(P2pActionMode::Ssh, "lock-shield-filled", "SSH :22", l.t("SSH Tunnel (:22)", "SSH 隧道（:22）")),
          pill(P2pActionMode::Vnc, "display", l.t("Screen :5900", "屏幕 :5900"),
               l.t("Screen Sharing (VNC :5900)", "屏幕共享（VNC :5900）")),
          pill(P2pActionMode::Rdp, "desktop", "RDP :3389", "Windows RDP (:3389)")};
}

ModeControls mode_controls(const LanguageStore& l, P2pActionMode mode, bool is_device_id, bool has_saved_host) {
  ModeControls c;
  c.mode = mode;
  switch (mode) {
    case P2pActionMode::Pty:
      c.spacing = 8;
      c.shell_picker = true;
      c.button = l.t("Open Terminal ↵", "打开终端 ↵");
      c.button_icon = "terminal-filled";
      break;
    case P2pActionMode::Ssh:
      c.spacing = 6;
      c.fields = {{FocusField::SshUser, l.t("SSH User", "SSH 用户"), "root", false, 96},
                  {FocusField::SshTarget, l.t("Target IP:Port", "目标 IP:端口"), "127.0.0.1:22", false, 145},
                  {FocusField::SshPassword, l.t("SSH Password (Optional)", "SSH 密码（可选）"),
                   l.t("Blank for Key/Agent", "留空使用密钥/代理"), true, 0}};
      c.button = l.t("Tunnel Connect", "隧道连接");
      break;
    case P2pActionMode::Vnc:
      c.spacing = 8;
      if (!is_device_id) {
        c.notice = l.t(
            "Screen Sharing (-L :5900) requires a 9-digit Device ID; 8-char one-time codes support Terminal, SSH, or "
            "RDP.",
            "屏幕共享（-L :5900）需要 9 位设备 ID；8 位一次性快速码支持终端、SSH 或 RDP。");
        c.notice_button = l.t("Use Terminal", "使用终端");
        break;
      }
      c.fields = {{FocusField::VncTarget, l.t("Target Host:Port", "目标主机:端口"), "127.0.0.1:5900", false, 152}};
      c.hint =
          has_saved_host
              ? l.t("Loopback vnc://127.0.0.1 tunnel via saved asset", "经已保存资产建立本机 vnc://127.0.0.1 隧道")
              : l.t("Saves asset & opens loopback vnc://127.0.0.1 tunnel", "保存资产并打开本机 vnc://127.0.0.1 隧道");
      c.button = l.t("Screen Share ↵", "屏幕共享 ↵");
      c.button_icon = "display";
      break;
    case P2pActionMode::Rdp:
      c.spacing = 6;
      c.fields = {{FocusField::RdpUser, l.t("Windows Username", "Windows 用户名"), "Administrator", false, 132},
                  {FocusField::RdpPassword, l.t("Password", "密码"), l.t("Windows Password", "Windows 密码"), true, 0},
                  {FocusField::RdpTarget, l.t("Target", "目标"), "127.0.0.1:3389", false, 138}};
      c.button = l.t("Connect Desktop", "连接桌面");
      break;
  }
  return c;
}

std::string shell_chip_text(BrisleShellKind kind) {
  if (kind == BrisleShellKind::Auto) return "Auto";
  return std::string(protocol::wire_name(kind));
}

}  // namespace quarrin::app::switcher
