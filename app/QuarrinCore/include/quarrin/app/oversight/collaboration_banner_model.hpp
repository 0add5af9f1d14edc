#pragma once
// The banner on a tab while an AI agent works in one of its sessions, or after the operator
// paused it: whether the tab shows one and for which session, what it says, whether its
// indicator pulses, and the texts of its three actions (pause or resume, take over, Ctrl+C).
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::oversight {

// The session the banner's actions address, when the tab shows a banner at all: one that is
// active or paused, for its own session, else for the tab's focused pane's.
std::optional<std::uint32_t> banner_session(const TerminalTab& tab);

struct BannerLook {
  bool shown_as_paused = false;  // paused and not active
  bool amber = false;            // the indicator: paused (steady amber), else luminous
  bool pulse = false;            // active, not paused, in the selected tab
  std::string title;             // "🤖 MCP Active" / "🤖 MCP Paused"
  std::string client;            // hidden characters written out; "AI Client" without a name
  enum class Status : std::uint8_t { None, Paused, Running, Tool } status = Status::None;
  std::string status_caption;  // "PAUSED" or "Running:"
  std::string status_text;     // the command or "· tool" (hidden characters written out)
  std::string pause_label;     // "⏸ Pause AI" / "▶ Resume"
  bool resume = false;         // the first button resumes
  std::string takeover_label;
  std::string interrupt_label;
};
BannerLook banner_look(const McpBannerState& banner, bool tab_visible, const LanguageStore& language);

// The toasts of the actions (3 s each).
std::string pause_failed_toast(const std::string& error);
std::string takeover_done_toast();
std::string takeover_failed_toast(const std::string& error);
std::string interrupt_done_toast();
std::string interrupt_failed_toast(const std::string& error);

}  // namespace quarrin::app::oversight
