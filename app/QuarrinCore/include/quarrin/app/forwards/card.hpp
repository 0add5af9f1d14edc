#pragma once
// One port-forward rule's card without its widgets: its state, texts, traffic and the quick
// action it offers, and what its copy buttons copy. Plain functions of their inputs, tested
// without a display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class LanguageStore;

namespace forward_drawer {

// ---- a rule's card ------------------------------------------------------------------------------

enum class CardState : std::uint8_t { Stopped, Starting, Active, Reconnecting, Failed };
enum class QuickAction : std::uint8_t { None, Vnc, Open, CopyRdp, CopySsh };

struct CardLook {
  CardState state = CardState::Stopped;
  bool switch_on = false;
  std::string title{};
  std::string kind_chip{};  // "-L", "-R", "-D"
  std::string host_name{};  // or "Unknown Host"
  bool auto_chip = false;
  std::string auto_tooltip{};
  std::string listen_text{};
  std::string target_text{};
  std::optional<std::string> error_row{};  // failed with a message
  std::string summary{};                   // the state's words; empty while active
  std::string summary_tooltip{};
  // While active.
  std::uint32_t connections = 0;
  std::string connections_text{};  // "1 conn"
  std::string sent_text{};         // "↑1.2 MB"
  std::string received_text{};     // "↓3 kB"
  QuickAction quick = QuickAction::None;
  std::string quick_label{};
  std::string quick_tooltip{};
  std::vector<std::string> quick_menu{};  // the pill's menu items, before "Copy Address"
  bool copy_address = true;
};
// The port a client connects to: the bound one when the status has it, else the saved one.
std::uint16_t local_port(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);
CardLook card_look(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status,
                   const std::optional<HostItem>& host, const LanguageStore& l);
// "ssh -p 2222 127.0.0.1".
std::string ssh_command(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);
// What "Copy Address" copies for the rule's kind.
std::string copy_endpoint_text(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status);

// The daemon's words for a forward that could not start, as a person reads them: a local port that
// another program holds is named as such, in the interface language; any other message is kept.
std::string failure_text(std::string_view message, const LanguageStore& l);

}  // namespace forward_drawer
}  // namespace quarrin::app
