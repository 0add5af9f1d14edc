/*
 * Builds the starting value of a terminal tab and of its SFTP panel. A new tab gets a single pane,
 * already active, and can later be asked whether one of its panes holds a given session.
 */
#include "quarrin/app/store/store_records.hpp"

#include <algorithm>

namespace quarrin::app {

SftpPanelState SftpPanelState::fresh(const std::optional<std::string>& cwd) {
  SftpPanelState p;
  // Only a missing cwd becomes "."; an empty string is kept as it is.
  p.current_path = cwd ? *cwd : ".";
  return p;
}

TerminalTab TerminalTab::single(std::string title, std::optional<std::uint32_t> session_id,
                                const std::optional<std::string>& cwd, std::optional<McpBannerState> banner) {
  TerminalTab tab;
  tab.id = Uuid::random();
  tab.title = std::move(title);
  tab.active_pane_id = Uuid::random();
  // The root node reuses the id made just above, so the active pane exists in the tree from the
  // start.
  tab.root_node = SplitNode::single(tab.active_pane_id, session_id);
  tab.sftp_panel = SftpPanelState::fresh(cwd);
  tab.mcp_banner = std::move(banner);
  return tab;
}

bool TerminalTab::shows(std::uint32_t session_id) const {
  const auto ids = all_session_ids();
  return std::find(ids.begin(), ids.end(), session_id) != ids.end();
}

}  // namespace quarrin::app
