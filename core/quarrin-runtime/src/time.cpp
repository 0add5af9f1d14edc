#include "quarrin/runtime/time.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <tuple>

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

namespace detail {

namespace {

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

awaitable<bool> run_unless(awaitable<void> work, awaitable<void> stopper) {
  auto ex = co_await asio::this_coro::executor;
  auto result =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stopper), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::array<std::size_t, 2>& order = std::get<0>(result);
  std::exception_ptr work_error = std::get<1>(result);
  std::exception_ptr stop_error = std::get<2>(result);

  // Work that finished keeps its result even if the stopper or our own cancellation came too.
  if (!work_error) co_return true;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (order[0] == 1) {
    if (stop_error) std::rethrow_exception(stop_error);
    if (is_cancellation(work_error)) co_return false;
  }
  std::rethrow_exception(work_error);
}

}  // namespace detail

awaitable<bool> timeout(Clock::duration limit, awaitable<void> work) {
  co_return co_await detail::run_unless(std::move(work), sleep(limit));
}

}  // namespace quarrin::rt
