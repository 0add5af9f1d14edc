#pragma once
// The values the store keeps for its views and never persists: tabs with their pane tree, SFTP
// panel and AI banner; the state of the link to the daemon; the approvals waiting for the
// operator; the security alerts. Plain values, compared field by field.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

using WallClock = std::chrono::system_clock;

// Where the rows a panel holds lie in their folder's listing. A folder larger than a panel holds
// is never held whole: its rows are a window of the listing, moved as the person scrolls.
struct SftpListingWindow {
  std::uint64_t first = 0;              // names of the listing before the first row held
  bool more = false;                    // names follow the last row held
  std::optional<std::string> cursor{};  // where the daemon reads on; none with more: by offset
  // The folder outgrew the window: the rows are in the order the server lists them, each page
  // sorted within itself, not sorted as a whole.
  bool listing_order = false;

  friend bool operator==(const SftpListingWindow&, const SftpListingWindow&) = default;
};

struct SftpPanelState {
  bool is_visible = false;
  std::string current_path = ".";
  std::vector<SftpEntry> entries{};
  bool is_loading = false;
  bool follow_terminal_cwd = true;
  std::optional<std::string> error_message{};
  SftpListingWindow window{};  // where `entries` lie in the folder's listing
  // The folder each other session of a split tab was on when the panel left it for another pane's
  // session, so that coming back to that pane finds the panel where it was.
  std::map<std::uint32_t, std::string> folders{};

  // The form every new tab starts with: hidden, at the session's directory (or "."), following it.
  static SftpPanelState fresh(const std::optional<std::string>& cwd);

  friend bool operator==(const SftpPanelState&, const SftpPanelState&) = default;
};

// Shown on a tab while an AI agent works in (or is paused in) one of its sessions.
struct McpBannerState {
  std::uint32_t session_id = 0;  // 0: belongs to no session in particular
  bool active = false;
  bool paused = false;
  std::optional<std::string> client_name{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> command{};

  friend bool operator==(const McpBannerState&, const McpBannerState&) = default;
};

struct TerminalTab {
  Uuid id{};
  std::string title{};
  bool has_custom_title = false;
  bool is_pinned = false;
  SplitNode root_node = SplitNode::single(Uuid{});
  Uuid active_pane_id{};
  SftpPanelState sftp_panel{};
  std::optional<McpBannerState> mcp_banner{};

  // A new tab of one pane showing `session_id`, selected pane that one.
  static TerminalTab single(std::string title, std::optional<std::uint32_t> session_id,
                            const std::optional<std::string>& cwd, std::optional<McpBannerState> banner = std::nullopt);

  // The session of the focused pane.
  std::optional<std::uint32_t> active_session_id() const { return root_node.session_id(active_pane_id); }
  std::vector<std::uint32_t> all_session_ids() const { return root_node.all_session_ids(); }
  bool shows(std::uint32_t session_id) const;

  friend bool operator==(const TerminalTab&, const TerminalTab&) = default;
};

struct CoreConnectionStatus {
  enum class Kind : std::uint8_t { Error, Disconnected, Starting, Connecting, Connected };
  Kind kind = Kind::Disconnected;
  std::string error{};  // the failure's description (Error only)

  static CoreConnectionStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }
  static CoreConnectionStatus disconnected() { return {Kind::Disconnected, {}}; }
  static CoreConnectionStatus starting() { return {Kind::Starting, {}}; }
  static CoreConnectionStatus connecting() { return {Kind::Connecting, {}}; }
  static CoreConnectionStatus connected() { return {Kind::Connected, {}}; }

  bool is_connected() const noexcept { return kind == Kind::Connected; }

  friend bool operator==(const CoreConnectionStatus&, const CoreConnectionStatus&) = default;
};

struct PendingCommandApproval {
  CommandApprovalRequest request{};
  WallClock::time_point received_at{};

  const std::string& id() const noexcept { return request.request_id; }
  friend bool operator==(const PendingCommandApproval&, const PendingCommandApproval&) = default;
};

struct PendingDiffApproval {
  SftpDiffApprovalRequest request{};
  WallClock::time_point received_at{};

  const std::string& id() const noexcept { return request.request_id; }
  friend bool operator==(const PendingDiffApproval&, const PendingDiffApproval&) = default;
};

struct SecurityAlertItem {
  Uuid id{};
  WallClock::time_point received_at{};
  PolicyAlertEvent alert{};

  friend bool operator==(const SecurityAlertItem&, const SecurityAlertItem&) = default;
};

}  // namespace quarrin::app
