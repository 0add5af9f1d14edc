#pragma once
// What the sidebar does to saved hosts, folders and local shells: connect (an RDP host without a
// saved credential goes to the credential prompt), open in a split of the active tab, local shells
// in a tab or a split, the host's remote files, duplicate, the MCP flip, moving a host between
// folders (drops), saving the folder editor, and the two confirmed deletes.
//
// Every action that waits runs as a task of its own and returns at once; the outcome shows through
// the store and a toast. A task keeps copies of what it needs (the host as it was when the row or
// menu was built) and never resumes once this object is gone; the sidebar keeps it while hidden,
// so a delete or a move started before the sidebar was hidden still finishes and reports.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/sidebar/menus.hpp"

namespace quarrin::app {
class AppStore;
class WorkspaceUIState;
class LanguageStore;
class LifetimeGuard;
}  // namespace quarrin::app

namespace quarrin::app::sidebar {

class SidebarViewState;

// The record a move into `folder_id` sends: the host unchanged but for its folder (an RDP host
// closed to AI agents).
UpsertHostInput move_input(const HostItem& host, std::optional<std::string> folder_id);
// A copy of the host in the same folder, named "<name> Copy", with no saved credential and closed
// to AI agents; an RDP copy logs in by password with no key and the modern crypto profile.
UpsertHostInput duplicate_input(const HostItem& host);
// The host unchanged (reference and policy override included) but for its MCP opt-in, flipped.
UpsertHostInput mcp_flip_input(const HostItem& host);

// An RDP host whose keyring reference is absent or empty.
bool is_rdp_without_credential(const HostItem& host) noexcept;

class SidebarActions {
 public:
  static constexpr std::uint16_t kCols = 120;
  static constexpr std::uint16_t kRows = 36;
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

  SidebarActions(AppStore& store, WorkspaceUIState& ui, LanguageStore& language, SidebarViewState& state);
  ~SidebarActions();
  SidebarActions(const SidebarActions&) = delete;
  SidebarActions& operator=(const SidebarActions&) = delete;

  void connect_host(const HostItem& host, std::optional<BrisleShellKind> preferred_shell = std::nullopt);
  void open_host_in_split(const HostItem& host, SplitAxis axis);
  void open_local_terminal();
  void open_local_terminal_in_split(SplitAxis axis);
  void open_host_remote_files(const HostItem& host);
  void duplicate_host(const HostItem& host);
  void toggle_host_mcp(const HostItem& host);

  // Moves a saved host into the folder (none: the top level) and opens that folder; an unknown id
  // or the host's own folder sends nothing.
  void assign_host_to_folder(const std::string& host_id, std::optional<std::string> folder_id);
  // A drop of plain strings on a folder row or on the ungrouped hosts: the first is taken as a
  // host id; false (refused) when there is none.
  bool drop_strings(const std::vector<std::string>& strings, std::optional<std::string> folder_id);

  // The folder editor's Save (or Return): a blank name keeps the editor open; otherwise it closes
  // and the folder is created (sort order 0, it and its parent opened) or renamed in place.
  void save_folder();

  // The confirmations' "Delete": nothing when nothing is pending; otherwise the pending item is
  // cleared at once and deleted, the outcome toasted.
  void confirm_delete_host();
  void confirm_delete_folder();

  // Connects to quarrin-core again (not while a connect is under way) and toasts the outcome.
  void retry_core();
  // Runs a host menu's entry for the host the menu was built for.
  void perform(const HostMenuEntry& entry, const HostItem& host);
  void perform(HostMenuAction action, const HostItem& host);
  // Puts the host's address on the clipboard and toasts it.
  void copy_host_address(const HostItem& host);
  // Puts the text on the clipboard and toasts "Copied <text>".
  void copy_text(const std::string& text);

  // Peer desktops. The hand-off link of the mode goes to the Brisle application (a toast when
  // there is none or nothing takes it); a probe toasts at once and again with its answer; a
  // pooled link's disconnect, a hub node update and a terminal on a proxied host's peer toast
  // their outcome (the terminal only its failure: its tab is the answer).
  void open_in_brisle_app(const HostItem& host, peer::BrisleHandoffMode mode);
  void probe_brisle_host(const HostItem& host);
  void disconnect_brisle_pool(const std::string& pool_key, const HostItem& host);
  void update_host_sorvane_node(const HostItem& host, std::optional<std::string> hub_node_id);
  void open_brisle_terminal_for_proxy_host(const HostItem& host);
  // The clipboard, as the window supplies it; without one nothing is copied.
  std::function<void(const std::string&)> set_clipboard;

  // Asks for the peer-desktop status when the daemon is connected and a peer host exists.
  void refresh_peer_status_if_needed();
  static bool has_any_brisle_host(const std::vector<HostItem>& hosts) noexcept;

  // Tasks started and not yet finished (for tests that wait for the outcome).
  int running_tasks() const noexcept { return *running_; }

 private:
  void toast(const std::string& text, std::chrono::milliseconds duration = kToastDuration);
  // The same with the failure look.
  void toast_failure(const std::string& text, std::chrono::milliseconds duration = kToastDuration);
  template <class Work>
  void run(Work work, const char* what);

  AppStore& store_;
  WorkspaceUIState& ui_;
  LanguageStore& language_;
  SidebarViewState& state_;
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
  std::unique_ptr<LifetimeGuard> guard_;
};

}  // namespace quarrin::app::sidebar
