/*
 * Suspends coroutines on a steady_timer held in their own frame and bound to their own executor,
 * so no thread blocks while time passes. The plain sleeps let a cancelled wait surface as an
 * exception, whereas the stoppers swallow the error, since timeout races one against the work
 * through run_unless.
 */
#include "quarrin/runtime/time.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarrin::rt {

namespace asio = boost::asio;

awaitable<void> sleep_until(Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> sleep(Clock::duration duration) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// A duration or a deadline, as the timer takes either.
template <class When>
awaitable<void> sleep_quietly(When when) {
  // An awaitable starts lazily, so a relative duration counts from here, when the coroutine first
  // runs, not from the call that created it.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, when);
  boost::system::error_code ignored;  // cancelled by the race: it is over
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}
}  // namespace

awaitable<void> detail::sleep_stopper(Clock::duration duration) { return sleep_quietly(duration); }
awaitable<void> detail::sleep_until_stopper(Clock::time_point deadline) { return sleep_quietly(deadline); }

awaitable<bool> timeout(Clock::duration limit, awaitable<void> work) {
  co_return co_await detail::run_unless(std::move(work), detail::sleep_stopper(limit));
}

}  // namespace quarrin::rt
