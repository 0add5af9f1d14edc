#pragma once
// The store's end at termination, bounded: quitting never waits on a daemon that does not answer.
//
//   co_await run_bounded_store_shutdown(store);   // at most 2.5 s, whatever the daemon does
//   ... event loop ends ...
//   final_daemon_stop(store);                     // at most 0.3 s more
//
// The store's shutdown (approvals refused, shells closed, "core.shutdown", the daemon it started
// stopped) races the limit; when the limit passes first, the link is cut, which fails every call
// the shutdown still waits on, and the daemon is stopped with 0.2 s of grace.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quarrin::app {

class AppStore;

inline constexpr std::chrono::milliseconds kStoreShutdownLimit{2500};
inline constexpr std::chrono::milliseconds kForcedDaemonStopGrace = std::chrono::milliseconds(200);
inline constexpr std::chrono::milliseconds kFinalDaemonStopGrace = std::chrono::milliseconds(300);

boost::asio::awaitable<void> run_bounded_store_shutdown(AppStore& store,
                                                        std::chrono::milliseconds limit = kStoreShutdownLimit);
// Disconnects and stops a daemon this application started; blocks for at most its grace.
void final_daemon_stop(AppStore& store);

}  // namespace quarrin::app
