#pragma once
// Waiting for the first of several things: each awaitable runs as a child on the caller's
// executor; when one finishes the others are cancelled, and all have ended on return. Returns
// the index of the one that finished first. An exception other than the cancellation is
// rethrown; cancelling the caller cancels every child and throws operation_aborted.
//
// Children that complete by storing into the caller's state must be written so that a value
// they took is never lost: both may finish in the same turn.
#include <cstddef>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/watch.hpp"

namespace quarrin::daemon::detail {

rt::awaitable<std::size_t> first_of(rt::awaitable<void> a, rt::awaitable<void> b);
rt::awaitable<std::size_t> first_of(rt::awaitable<void> a, rt::awaitable<void> b, rt::awaitable<void> c);

// Returns once the shutdown flag reads true or every sender of it is gone.
rt::awaitable<void> until_shutdown(rt::watch::Receiver<bool> flag);

}  // namespace quarrin::daemon::detail
