#pragma once
// The daemon's session list merged into the store's `sessions` without disturbing the sessions
// only the application knows (local shells, RDP sessions, placeholders, failed sessions) and
// without letting an older list undo newer state reports; a pane whose daemon session vanished
// moves to a synthetic failed session. Also the session bookkeeping the other modules share:
// id allocation, state events applied by sequence or buffered until their session is known,
// id remapping in tabs and side tables.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records.hpp"
#include "quarrin/app/split_tree.hpp"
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
