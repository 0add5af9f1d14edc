#pragma once
// The daemon's session list merged into the store's `sessions` without disturbing the sessions
// only the application knows (local shells, RDP sessions, placeholders, failed sessions) and
// without letting an older list undo newer state reports; a pane whose daemon session vanished
// moves to a synthetic failed session. Also the session bookkeeping the other modules share:
// id allocation, state events applied by sequence or buffered until their session is known,
// id remapping in tabs and side tables.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class AppStore;

class SessionSync {
 public:
  static constexpr std::size_t kMaxEarlyStateEvents = 64;

  explicit SessionSync(AppStore& store);

  // "sessions.list" merged in (its failure is thrown, nothing changed).
  boost::asio::awaitable<void> refresh_sessions();
  // Gives a session that no tab shows a tab of its own (selected), or puts `banner` on every tab
  // that shows it. Nothing for a session the store does not know.
  void ensure_tab_for_session(std::uint32_t session_id, std::optional<McpBannerState> banner);
  // A session first heard of through an event: the list refreshed, and a tab when an AI drives it.
  boost::asio::awaitable<void> sync_discovered_session(std::uint32_t session_id,
                                                       std::optional<McpBannerState> pending_banner);

  std::uint32_t allocate_pending_session_id();
  std::uint32_t allocate_failed_session_id();
  // The session whose current connect attempt is `attempt`; none once it was superseded.
  std::optional<std::uint32_t> active_session_id_for_attempt(const Uuid& attempt) const;

  // Applied unless its sequence is non-zero and below the last applied one.
  void apply_state_event(const SessionStateChangedEvent& event);
  // Kept until the session is known: one per session, at most 64 sessions (oldest out).
  void buffer_early_state_event(const SessionStateChangedEvent& event);
  // An error report's message becomes last_error, unless it is a cancellation or already shown.
  void show_error_message(const SessionStateChangedEvent& event);
  std::optional<SessionStateChangedEvent> remove_pending_early_state_event(std::uint32_t session_id);

  // The daemon's own record of a session (its answer to an open, a reconnect or a cancel),
  // stored unless an equal or newer state report of the same session already stands.
  void apply_authoritative_session_snapshot(SessionInfo snapshot);
  // The record shown in place of an open that failed before any daemon session existed.
  SessionInfo make_synthetic_failed_session(const std::string& host_id, const std::exception_ptr& error);
  // Name, environment and address from the host the session names (saved or in memory).
  void refresh_host_metadata(SessionInfo& info) const;
  // The directory a terminal reports (a path or a file:// URL) into the session and into the
  // file panels that follow it.
  void update_session_cwd(std::uint32_t session_id, std::string_view cwd);

  // The connect attempt still owns the id.
  bool is_current(std::uint32_t session_id, const Uuid& attempt) const;
  // Some pane of some tab shows the id.
  bool is_shown(std::uint32_t session_id) const;
  // A placeholder (pending id) replaced by the daemon's session everywhere: attempts, closing
  // marks, unsaved state (when `unsaved`), output, the views' per-session state, panes (with
  // `title` for single-pane tabs), then the answer stored by sequence.
  void rebind_to_session(std::uint32_t from, const SessionInfo& answer, std::optional<std::string> title, bool unsaved);
  // The same for a failed open: the pane moves to `failed`, which is stored under its own id.
  void rebind_to_failed(std::uint32_t from, SessionInfo failed, std::optional<std::string> title, bool unsaved);

  SessionInfo applying_promoted_host_if_needed(SessionInfo info) const;
  void replace_session_id_in_tabs(std::uint32_t old_id, std::uint32_t new_id, std::optional<std::string> title);
  void remap_ephemeral_session_state(std::uint32_t from, std::uint32_t to);
  void cleanup_ephemeral_session_state(std::uint32_t session_id);
  void prune_orphaned_session_side_tables();

  // Sessions only the application knows, which survive every refresh unchanged.
  static bool is_application_side(std::uint32_t key, const SessionInfo& info) noexcept;

 private:
  SessionInfo failed_session_for(const SessionInfo& old, std::uint32_t failed_id) const;
  AppStore& store_;
};

}  // namespace quarrin::app
