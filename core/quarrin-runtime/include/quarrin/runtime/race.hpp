#pragma once
// Racing: the one way this code base waits for the first of several operations.
//
//   std::size_t i = co_await first_of(a(), b());          // index of the one that finished first
//   Raced<T> r = co_await race(op(), deadline, token);    // op bounded by a deadline and a token
//
// Every operation runs as a child on the caller's executor; when one finishes the others are
// cancelled, and all have ended on return. timeout() (time.hpp) and run_until_cancelled()
// (cancel.hpp) are races of one operation against a timer or a token.
//
// first_of: an exception other than the cancellation is rethrown (the earliest to finish first);
// cancelling the caller cancels every child and throws operation_aborted. Children that complete
// by storing into the caller's state must be written so that a value they took is never lost: two
// may finish in the same turn, so look at what was stored, not only at the index.
//
// race, timeout and run_until_cancelled: a value the work produced is returned even when the
// deadline, the token or the caller's cancellation came in the same turn. Exceptions of the work
// propagate.

#include <cstddef>
#include <optional>
#include <utility>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::rt {

awaitable<std::size_t> first_of(awaitable<void> a, awaitable<void> b);
awaitable<std::size_t> first_of(awaitable<void> a, awaitable<void> b, awaitable<void> c);

namespace detail {
// Like run_unless (time.hpp) with two stoppers: 0 when `work` finished, else 1 or 2, the stopper
// that finished first and ended the work.
awaitable<std::size_t> run_unless(awaitable<void> work, awaitable<void> stopper_1, awaitable<void> stopper_2);
}  // namespace detail

enum class RaceEnd { Done, TimedOut, Cancelled };

template <class T>
struct Raced {
  RaceEnd end = RaceEnd::Done;
  std::optional<T> value;  // set when `end` is Done
};

// Runs `work` until it finishes, `deadline` passes or `cancel` fires.
template <class T>
awaitable<Raced<T>> race(awaitable<T> work, Clock::time_point deadline, CancellationToken cancel) {
  Raced<T> out;
  const std::size_t stopped =
      co_await detail::run_unless(detail::store_into(std::move(work), &out.value),
                                  detail::sleep_until_stopper(deadline), cancel.cancelled_stopper());
  if (stopped == 1) out.end = RaceEnd::TimedOut;
  if (stopped == 2) out.end = RaceEnd::Cancelled;
  co_return out;
}

}  // namespace quarrin::rt
