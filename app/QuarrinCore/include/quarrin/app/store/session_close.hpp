#pragma once
// Ending and checking sessions, by the owner their id range names: the daemon, the RDP manager,
// the local shell manager, or nobody (placeholders and failed sessions live in the store only).
//
// The optimistic close is what every tab, pane and open uses when a session leaves the screen:
// the store forgets the session at once and tells its owner in the background. A daemon session
// being closed stays in the closing set (its state reports are dropped, no discovery brings it
// back into a tab, its output is discarded) until the daemon answered or 3 s passed. A session
// that some pane still shows is never closed.
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace quarrin::app {

class AppStore;

class SessionCloser {
 public:
  static constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(3);
  static constexpr std::chrono::milliseconds kCancelTimeout = std::chrono::seconds(3);
  static constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(8);

  explicit SessionCloser(AppStore& store);

  // Never waits, never fails.
  void cleanup_and_close_session_optimistically(std::uint32_t session_id);
  // Whatever the panes show; returns once the owner closed it. A daemon session's close failure
  // is thrown after every local trace of the session is gone.
  boost::asio::awaitable<void> close_session(std::uint32_t session_id);
  // A connecting session stops: the pane stays and shows "Connection cancelled"; any open or
  // reconnect still waiting on it is void. Never fails.
  boost::asio::awaitable<void> cancel_session(std::uint32_t session_id);
  // Asks the daemon to check its live sessions (after a wake or a network change); those found
  // dead come back as state reports. Nothing when the link is down; never fails.
  boost::asio::awaitable<void> probe_all_sessions();

 private:
  // The store-side traces of a session: unsaved state, attempt, record, sequence, buffered report.
  void forget(std::uint32_t session_id);

  AppStore& store_;
};

}  // namespace quarrin::app
