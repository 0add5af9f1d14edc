#pragma once
// The quick switcher's peer card: what a typed peer target is called and shows, and its change key
// (the signature the switcher state compares between keystrokes). The classifier is the
// peer room's; the switcher passes false for eight letters without a digit (more likely a word).
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::switcher {

// "device:123456789", "code:ABCD1234", "ssh:root@123456789:22", "direct:10.0.0.5:28418"; none when
// the text names no peer.
std::optional<std::string> peer_target_signature(std::string_view text);

struct PeerCard {
  std::string kind_label;    // "Device ID", "One-time code", "SSH through a device", "Direct address"
  std::string value;         // "123 456 789", "ABCD-1234", "root@123 456 789:2222", "10.0.0.5:28418"
  std::string action_label;  // what Return does
  bool asks_passcode = false;
};
std::optional<PeerCard> peer_card(const LanguageStore& l, std::string_view text);

}  // namespace quarrin::app::switcher
