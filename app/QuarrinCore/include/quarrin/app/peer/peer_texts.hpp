#pragma once
// The peer-desktop texts the windows show, in the interface language of the moment (English or
// Simplified Chinese, chosen on every call).
#include <string>
#include <string_view>

#include "quarrin/app/records/peer_models.hpp"

namespace quarrin::app::peer {

std::string mode_display_title(SorvaneMode mode);  // "Built-in Sorvane (Official)"
std::string mode_short_title(SorvaneMode mode);    // "Built-in Sorvane"
std::string quick_action_title(BrisleQuickAction action);
// The hub in use: the node's name, "Self-Hosted: <name>", "Self-Hosted Sorvane (Not Configured)"
// or "Direct Only".
std::string effective_hub_display_name(const BrisleP2pStatus& status);
// "LAN", "IPv6", "P2P", "Direct", "Relay", "TLS-443", "Tovan Proxy", "Offline"; an unknown path
// shows its badge without a trailing round-trip time ("P2P" when nothing is left).
std::string short_path_label(std::string_view connection_path, std::string_view fallback_badge);

}  // namespace quarrin::app::peer
