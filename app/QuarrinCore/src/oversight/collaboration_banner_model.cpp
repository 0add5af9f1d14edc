// The AI collaboration banner's rules and texts.
#include "quarrin/app/oversight/collaboration_banner_model.hpp"

#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::oversight {

// Works out what the collaboration banner of a terminal tab shows and which session its buttons
// act on. banner_session yields a session only while the banner is active or paused, and
// banner_look turns the same state into texts and flags. Both read the state and change nothing;
// the toast functions word the outcome of the banner's actions.
std::optional<std::uint32_t> banner_session(const TerminalTab& tab) {
  if (!tab.mcp_banner || !(tab.mcp_banner->active || tab.mcp_banner->paused)) return std::nullopt;
  // Session id 0 means that the banner names none, so the tab's active session is used.
  if (tab.mcp_banner->session_id != 0) return tab.mcp_banner->session_id;
  return tab.active_session_id();
}

BannerLook banner_look(const McpBannerState& b, bool tab_visible, const LanguageStore& l) {
  BannerLook look;
  // Active and paused can both be set: the title then still says active, while the colour, caption
  // and button follow the pause. The pulse stops in that case too.
  look.shown_as_paused = b.paused && !b.active;
  look.amber = b.paused;
  look.pulse = tab_visible && b.active && !b.paused;
  look.title = look.shown_as_paused ? l.t("\U0001F916 MCP Paused", "\U0001F916 MCP 已暂停")
                                    : l.t("\U0001F916 MCP Active", "\U0001F916 MCP 运行中");
  // An empty name is treated like a missing one, so the banner always names someone.
  look.client =
      b.client_name && !b.client_name->empty() ? reveal_hidden(*b.client_name) : l.t("AI Client", "AI 客户端");
  // The order sets the priority: a pause hides a running command, and a command hides the tool
  // name. With none of them, the status keeps its default.
  if (b.paused) {
    look.status = BannerLook::Status::Paused;
    look.status_caption = l.t("PAUSED", "已暂停");
  } else if (b.command && !b.command->empty()) {
    look.status = BannerLook::Status::Running;
    look.status_caption = l.t("Running:", "正在运行：");
    look.status_text = reveal_hidden(*b.command);
  } else if (b.tool_name && !b.tool_name->empty()) {
    look.status = BannerLook::Status::Tool;
    look.status_text = "\u00B7 " + reveal_hidden(*b.tool_name);
  }
  look.resume = b.paused;
  look.pause_label = b.paused ? "\u25B6 " + l.t("Resume", "恢复") : "\u23F8 " + l.t("Pause AI", "暂停 AI");
  look.takeover_label = "\u270B " + l.t("Takeover", "接管");
  look.interrupt_label = "\u26D4 Ctrl+C";
  return look;
}

std::string pause_failed_toast(const std::string& error) {
  return TL("Failed to update AI pause state: ", "更新 AI 暂停状态失败：") + error;
}
std::string takeover_done_toast() { return TL("Took over session control from AI", "已从 AI 接管会话控制"); }
std::string takeover_failed_toast(const std::string& error) { return TL("Takeover failed: ", "接管失败：") + error; }
std::string interrupt_done_toast() { return TL("Sent SIGINT (Ctrl+C)", "已发送 SIGINT (Ctrl+C)"); }
std::string interrupt_failed_toast(const std::string& error) { return TL("Interrupt failed: ", "中断失败：") + error; }

}  // namespace quarrin::app::oversight
