/*
 * Runs two or three awaitables as one parallel group and reduces the group's result to a single
 * index or exception. Both overloads of the race only launch and collect; the shared template then
 * decides the outcome from the completion order and the exception slots. A separate coroutine
 * turns a watched flag into an awaitable that can be one of the racers.
 */
#include "race.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <tuple>

namespace quarrin::daemon::detail {

namespace asio = boost::asio;

namespace {

// The pointer must not be null, since rethrowing a null one is undefined; the caller tests it
// first.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <std::size_t N>
rt::awaitable<std::size_t> settle(const std::array<std::size_t, N>& order, std::array<std::exception_ptr, N> errors) {
  auto state = co_await asio::this_coro::cancellation_state;
  // Checked before the children's errors, so a cancelled caller gets operation_aborted even if a
  // child also finished or failed.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  for (std::size_t i : order) {
    // With order {1, 0}, child 1 won; if child 0 was merely cancelled the result is 1, but if it
    // failed otherwise while stopping, that error is thrown instead.
    if (errors[i] && !is_cancellation(errors[i])) std::rethrow_exception(errors[i]);
  }
  co_return order[0];
}

}  // namespace

rt::awaitable<std::size_t> first_of(rt::awaitable<void> a, rt::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(b), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Slot 0 holds the completion order; the exceptions follow in argument order, so errors[i]
  // belongs to child i.
  std::array<std::exception_ptr, 2> errors{std::get<1>(result), std::get<2>(result)};
  co_return co_await settle<2>(std::get<0>(result), errors);
}

rt::awaitable<std::size_t> first_of(rt::awaitable<void> a, rt::awaitable<void> b, rt::awaitable<void> c) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(b), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(c), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::array<std::exception_ptr, 3> errors{std::get<1>(result), std::get<2>(result), std::get<3>(result)};
  co_return co_await settle<3>(std::get<0>(result), errors);
}

rt::awaitable<void> until_shutdown(rt::watch::Receiver<bool> flag) {
  (void)co_await flag.wait_for([](const bool& raised) { return raised; });
}

}  // namespace quarrin::daemon::detail
