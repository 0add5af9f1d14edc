#include "quarrin/runtime/time.hpp"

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

awaitable<bool> timeout(Clock::duration limit, awaitable<void> work) {
  co_return co_await detail::run_unless(std::move(work), sleep(limit));
}

}  // namespace quarrin::rt
