#pragma once
// Time: sleeping and bounding an operation in time.
//
//   co_await sleep(250ms);
//   std::optional<T> r = co_await timeout(2s, some_op());   // nullopt when the limit passed
//   bool done = co_await timeout(2s, void_op());            // for awaitable<void>
//
// timeout() runs the operation as a child coroutine on the caller's executor next to a timer.
// When the limit passes first the operation is cancelled (terminal), and timeout() returns only
// after it has finished: nothing of it is left running. Should the operation still produce a value
// after the limit passed (its result was already on its way when the cancellation arrived), that
// value is returned rather than lost. An exception from the operation is rethrown; the
// operation_aborted caused by the limit is not. If the caller itself is cancelled while waiting,
// both are cancelled and timeout() throws operation_aborted.
//
// All of these are cancellable: aborting the task that awaits them ends them promptly.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt {

awaitable<void> sleep(Clock::duration duration);
awaitable<void> sleep_until(Clock::time_point deadline);

namespace detail {
// The timer of a race (timeout(), race()). It ends when the time is up and, unlike sleep(), also
// ends without an exception when the race cancels it: the race knows which side finished first,
// and a race the work wins (nearly every one) would otherwise throw and catch an exception only
// to be ignored, several times on each forwarded connection and keystroke. Only for a stopper:
// code after a co_await of it would run although its task was cancelled.
awaitable<void> sleep_stopper(Clock::duration duration);
awaitable<void> sleep_until_stopper(Clock::time_point deadline);

// Runs `work` and `stopper` side by side; whichever finishes first cancels the other, and both
// have finished on return. True when `work` finished on its own, false when `stopper` finished
// first and `work` ended by that cancellation.
awaitable<bool> run_unless(awaitable<void> work, awaitable<void> stopper);
}  // namespace detail

template <class T>
requires(!std::is_void_v<T>) awaitable<std::optional<T>> timeout(Clock::duration limit, awaitable<T> work) {
  std::optional<T> out;
  co_await detail::run_unless(detail::store_into(std::move(work), &out), detail::sleep_stopper(limit));
  co_return std::move(out);
}

// True when `work` finished within `limit`.
awaitable<bool> timeout(Clock::duration limit, awaitable<void> work);

}  // namespace quarrin::rt
