#pragma once
// One stage of a connect: its work raced against the connect's deadline and cancellation token.
// Brings in Asio.
#include <optional>
#include <utility>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::ssh::detail {

enum class RaceEnd { Done, TimedOut, Cancelled };

template <class T>
struct Raced {
  RaceEnd end = RaceEnd::Done;
  std::optional<T> value;  // set when `end` is Done
};

// Runs `work` until it finishes, `deadline` passes or `cancel` fires; the work has ended (by
// cancellation if need be) when this returns. Exceptions of the work propagate.
template <class T>
rt::awaitable<Raced<T>> race(rt::awaitable<T> work, rt::Clock::time_point deadline, rt::CancellationToken cancel) {
  auto left = deadline - rt::Clock::now();
  if (left < rt::Clock::duration::zero()) left = rt::Clock::duration::zero();
  auto bounded = rt::timeout(left, std::move(work));
  std::optional<std::optional<T>> r = co_await rt::run_until_cancelled(std::move(cancel), std::move(bounded));
  Raced<T> out;
  if (!r) {
    out.end = RaceEnd::Cancelled;
  } else if (!*r) {
    out.end = RaceEnd::TimedOut;
  } else {
    out.value = std::move(**r);
  }
  co_return out;
}

}  // namespace quarrin::ssh::detail
