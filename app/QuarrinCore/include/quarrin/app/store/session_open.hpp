#pragma once
// Opening sessions into tabs and panes: saved hosts through the daemon, local shells, and SSH
// targets without a saved host (whose spec and secrets the store keeps in memory per session).
//
// Every daemon open shows a placeholder (a pending id, state connecting) in its pane at once and
// registers a connect attempt for it; after the wait the answer is settled only while the attempt
// still owns the id and some pane still shows it. Otherwise the answer is void: a daemon session
// it opened is closed again at once, so nothing stays open unseen. Failures of the daemon route
// come back as a failed session in the pane (never thrown, never in last_error); only the input's
// own faults throw (starting a local shell, an unsafe unsaved target).
//
//   SessionInfo s = co_await store.opening().open_session({.host_id = host.id});
//   SessionInfo l = store.opening().open_local_session(true, std::nullopt, std::nullopt, 120, 36);
//   SessionInfo e = co_await store.opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 120, 36);
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

struct OpenSessionRequest {
  std::string host_id{};  // a saved host, or local_terminal::kHostId for a local shell
  bool in_new_tab = true;
  std::optional<Uuid> target_tab_id{};   // with in_new_tab false: this tab, else the active one
  std::optional<Uuid> target_pane_id{};  // in that tab: this pane, else its active pane
  std::optional<Uuid> insert_after_tab_id{};
  std::uint16_t cols = 120;
  std::uint16_t rows = 36;
  std::optional<BrisleShellKind> preferred_shell_override{};  // peer-desktop hosts only
  bool open_sftp_panel = false;
  // RDP hosts only: what the operator typed in place of the stored credentials.
  std::optional<SecretString> password_override{};
  std::optional<std::string> username_override{};
  std::optional<std::string> domain_override{};
};

class SessionOpener {
 public:
  static constexpr std::chrono::milliseconds kOpenTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kOpenEphemeralTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kQuickConnectTimeout = std::chrono::seconds(15);
  static constexpr std::uint16_t kDefaultCols = 120;
  static constexpr std::uint16_t kDefaultRows = 36;

  explicit SessionOpener(AppStore& store);

  // A saved host into a new tab or a pane (its previous session closed once the new one is in
  // place), an RDP host (saved or unsaved) through the RDP client, or a local shell for the local
  // host id. Returns what the pane finally shows.
  boost::asio::awaitable<SessionInfo> open_session(OpenSessionRequest request);

  // The host's remote files: a pane already showing a live session of the host (connecting,
  // connected or reconnecting) is selected with its tab's SFTP panel shown, and that session is
  // returned; otherwise the host opens in a new tab (120 by 36) with the panel open.
  boost::asio::awaitable<SessionInfo> open_host_files(std::string host_id);

  // A local shell (the user's login shell) in a new tab, or in the active tab's active pane.
  SessionInfo open_local_session(bool in_new_tab, std::optional<std::string> working_directory,
                                 std::optional<Uuid> insert_after_tab_id, std::uint16_t cols, std::uint16_t rows);
  // Starts a local shell (on `reuse` when given, as a reconnect does) and stores its record; shows
  // nothing. Its end marks only that shell's record disconnected. Throws LocalPtyError.
  SessionInfo spawn_local_session_info(std::optional<std::uint32_t> reuse, std::optional<std::string> working_directory,
                                       std::uint16_t cols, std::uint16_t rows);
  // A program from an outside launch in a local pseudo-terminal, run with its arguments directly (no
  // shell in between), in a new tab or in the active tab's active pane. With hold-on-exit its end
  // prints a grey notice and keeps the pane until Return. Throws LocalPtyError before anything
  // changes.
  SessionInfo open_local_command_session(const LocalCommandLaunchSpec& spec, bool in_new_tab, std::uint16_t cols,
                                         std::uint16_t rows);
  // "\r\n\e[90m[Process exited with code N — press Return to close]\e[0m\r\n"
  static std::string exit_notice(int code);
  // Announced on the main thread when a program started by open_local_command_session ends by
  // itself (not closed by the user): its session id, its session uuid and its exit status (128
  // and the signal for one that was killed; none when it is not known).
  Signal<std::uint32_t, std::string, std::optional<int>> local_command_exited;
  // Where a new tab goes: right after the named tab, after the pinned run when that tab is
  // pinned, at the end when none is named or found.
  std::size_t tab_insertion_index(std::optional<Uuid> after_tab_id) const;

  // An SSH target without a saved host: validated (its fault thrown before anything changes),
  // shown as a placeholder, opened with its secrets inline; the spec without its secrets and the
  // secrets apart are kept for reconnect, split, duplicate and saving as a host.
  boost::asio::awaitable<SessionInfo> open_ephemeral_ssh_session(EphemeralSshLaunchSpec spec, bool in_new_tab,
                                                                 std::optional<Uuid> insert_after_tab_id,
                                                                 std::uint16_t cols, std::uint16_t rows);

  // A peer-desktop terminal without a saved host, placed as the SSH one is (into `target_tab_id`'s
  // pane `target_pane_id`, else its active pane, else the active tab's; a new tab when asked or
  // when there is no tab). The passcode is kept apart from the spec, in memory only, and sent
  // inline; nothing reaches the keyring. Throws only the spec's own fault.
  boost::asio::awaitable<SessionInfo> open_ephemeral_brisle_pty_session(
      EphemeralBrisleLaunchSpec spec, bool in_new_tab, std::optional<Uuid> target_tab_id = std::nullopt,
      std::optional<Uuid> target_pane_id = std::nullopt, std::optional<Uuid> insert_after_tab_id = std::nullopt,
      std::uint16_t cols = kDefaultCols, std::uint16_t rows = kDefaultRows);

  // The params of "sessions.open_ephemeral". A one-piece jump chain naming a saved SSH host (by id,
  // or by name in any letter case) goes as "jump_host_id"; others as inline hops.
  JsonValue build_ephemeral_ssh_open_params(const EphemeralSshLaunchSpec& spec,
                                            const std::optional<CredentialSecret>& secret, std::string_view badge,
                                            std::uint16_t cols, std::uint16_t rows) const;
  // The params of "brisle.quick_connect" for a peer-desktop terminal.
  JsonValue build_brisle_quick_connect_params(const EphemeralBrisleLaunchSpec& spec,
                                              const std::optional<CredentialSecret>& secret, std::string_view badge,
                                              std::uint16_t cols, std::uint16_t rows) const;
  // "brisle.quick_connect", and "sessions.open_ephemeral" with the same params when the daemon
  // does not know the first method; every other failure is thrown.
  boost::asio::awaitable<SessionInfo> call_brisle_quick_connect_or_ephemeral_open(JsonValue params);

  // The placeholder record of a daemon open of `host_id` (a saved host, or its id alone).
  SessionInfo make_placeholder(std::uint32_t pending_id, const std::string& host_id) const;

 private:
  friend class SessionSplitter;

  // The local shell's end, on the main thread: only the shell with that uuid is marked.
  void on_local_exit(std::uint32_t session_id, const std::string& session_uuid);
  void on_local_command_exit(std::uint32_t session_id, const std::string& session_uuid, bool hold,
                             std::optional<int> status);
  // A tab (by id) and pane the session goes into; none for a new tab.
  struct Target {
    std::size_t tab_index;
    Uuid pane_id;
  };
  std::optional<Target> existing_pane_target(const OpenSessionRequest& request) const;
  // Points the pane at `session_id` and retitles its tab (a lone or active pane, no title of the
  // user's own); returns what the pane showed before.
  std::optional<std::uint32_t> point_pane(const Target& target, std::uint32_t session_id, const std::string& title);
  // Selects the tab, then closes what its pane showed before (never the new session itself).
  void finish_placement(const Target& target, std::optional<std::uint32_t> previous, std::uint32_t session_id);
  void insert_new_tab(TerminalTab tab, std::optional<Uuid> after_tab_id);

  boost::asio::awaitable<SessionInfo> open_daemon_session(OpenSessionRequest request);

  AppStore& store_;
};

}  // namespace quarrin::app
