/*
 * Makes the watched flag awaitable, discarding the wait's result so endings look alike.
 */
#include "shutdown_flag.hpp"

namespace quarrin::daemon::detail {

rt::awaitable<void> until_shutdown(rt::watch::Receiver<bool> flag) {
  (void)co_await flag.wait_for_stopper([](const bool& raised) { return raised; });
}

}  // namespace quarrin::daemon::detail
