#pragma once
// The daemon's shutdown flag as something to race against (rt::first_of, quarrin/runtime/race.hpp).
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/watch.hpp"

namespace quarrin::daemon::detail {

// Returns once the shutdown flag reads true or every sender of it is gone; also, without an
// exception, when the race it is in cancels it (it is only ever raced against).
rt::awaitable<void> until_shutdown(rt::watch::Receiver<bool> flag);

}  // namespace quarrin::daemon::detail
