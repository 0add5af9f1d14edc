#include "quarrin/app/peer/peer_texts.hpp"

#include <regex>

#include "quarrin/app/support/language.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::peer {

std::string mode_display_title(SorvaneMode mode) {
  switch (mode) {
    case SorvaneMode::BuiltIn: return TL("Built-in Sorvane (Official)", "内置 Sorvane（官方）");
    case SorvaneMode::SelfHosted: return TL("Self-Hosted Sorvane", "自建 Sorvane");
    case SorvaneMode::DirectOnly: return TL("Direct Only", "仅直连");
  }
  return {};
}

std::string mode_short_title(SorvaneMode mode) {
  switch (mode) {
    case SorvaneMode::BuiltIn: return TL("Built-in Sorvane", "内置 Sorvane");
    case SorvaneMode::SelfHosted: return TL("Self-Hosted Sorvane", "自建 Sorvane");
    case SorvaneMode::DirectOnly: return TL("Direct Only", "仅直连");
  }
  return {};
}

std::string quick_action_title(BrisleQuickAction action) {
  switch (action) {
    case BrisleQuickAction::Pty:
      return TL("Remote Terminal (Zsh / Fish / PowerShell)", "远程终端（Zsh / Fish / PowerShell）");
    case BrisleQuickAction::Ssh: return TL("SSH Tunnel (:22)", "SSH 隧道（:22）");
    case BrisleQuickAction::Rdp: return "Windows RDP (:3389)";
  }
  return {};
}

std::string effective_hub_display_name(const BrisleP2pStatus& status) {
  switch (status.hub_mode) {
    case SorvaneMode::BuiltIn:
      if (status.effective_node) return status.effective_node->name;
      if (status.builtin_node) return status.builtin_node->name;
      return TL("Built-in Sorvane", "内置 Sorvane");
    case SorvaneMode::SelfHosted: {
      const auto& node = status.effective_node ? status.effective_node : status.active_node;
      if (node && !node->name.empty()) return TL("Self-Hosted: ", "自建：") + node->name;
      return TL("Self-Hosted Sorvane (Not Configured)", "自建 Sorvane（未配置）");
    }
    case SorvaneMode::DirectOnly: return TL("Direct Only", "仅直连");
  }
  return {};
}

std::string short_path_label(std::string_view connection_path, std::string_view fallback_badge) {
  const std::string p = text::ascii_lower(text::trim(connection_path));
  if (p == "lan_direct") return "LAN";
  if (p == "ipv6_direct") return "IPv6";
  if (p == "p2p_direct" || p == "p2p" || p == "p2p_udp") return "P2P";
  if (p == "direct_url" || p == "direct") return TL("Direct", "直连");
  if (p == "relay_quic" || p == "relay_udp" || p == "relay") return TL("Relay", "中继");
  if (p == "relay_tcp443" || p == "wss_443" || p == "tcp443") return "TLS-443";
  if (p == "via_tovan_proxy") return TL("Tovan Proxy", "Tovan 代理");
  if (p == "offline") return TL("Offline", "离线");
  static const std::regex kTrailingRtt(R"(\s+\d+(?:\.\d+)?\s*ms$)");
  const std::string badge = std::regex_replace(std::string(fallback_badge), kTrailingRtt, "");
  const std::string_view label = text::trim(badge);
  return label.empty() ? std::string("P2P") : std::string(label);
}

}  // namespace quarrin::app::peer
