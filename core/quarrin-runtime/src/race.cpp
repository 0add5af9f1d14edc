#include "quarrin/runtime/race.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <tuple>
#include <utility>

namespace quarrin::rt {

namespace asio = boost::asio;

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

// How a group of children ended: the order they finished in and each one's exception.
template <std::size_t N>
struct Finish {
  std::array<std::size_t, N> order;
  std::array<std::exception_ptr, N> errors;
};

// parallel_group's result: the completion order, then each child's exception.
template <class Result, std::size_t... I>
Finish<sizeof...(I)> finish_of(Result& result, std::index_sequence<I...>) {
  Finish<sizeof...(I)> out;
  out.order = std::get<0>(result);
  ((out.errors[I] = std::get<I + 1>(result)), ...);
  return out;
}

template <class... Work>
awaitable<Finish<sizeof...(Work)>> run_first(Work... work) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return finish_of(result, std::index_sequence_for<Work...>{});
}

// Whether the caller itself was cancelled, from its cancellation state (reading that does not
// throw, whereas awaiting any further coroutine or operation of a cancelled caller would, and a
// result already taken would be lost).
bool is_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

template <std::size_t N>
std::size_t settle(const Finish<N>& finish, bool cancelled) {
  if (cancelled) throw_aborted();
  for (std::size_t i : finish.order) {
    if (finish.errors[i] && !is_cancellation(finish.errors[i])) std::rethrow_exception(finish.errors[i]);
  }
  return finish.order[0];
}

}  // namespace

awaitable<std::size_t> first_of(awaitable<void> a, awaitable<void> b) {
  const Finish<2> finish = co_await run_first(std::move(a), std::move(b));
  co_return settle(finish, is_cancelled(co_await asio::this_coro::cancellation_state));
}

awaitable<std::size_t> first_of(awaitable<void> a, awaitable<void> b, awaitable<void> c) {
  const Finish<3> finish = co_await run_first(std::move(a), std::move(b), std::move(c));
  co_return settle(finish, is_cancelled(co_await asio::this_coro::cancellation_state));
}

namespace detail {

namespace {

// Index 0 when the work finished, else the stopper that finished first and ended it.
template <std::size_t N>
std::size_t work_or_stopper(const Finish<N>& finish, bool cancelled) {
  const std::exception_ptr& work_error = finish.errors[0];
  // Work that finished keeps its result even if a stopper or our own cancellation came too.
  if (!work_error) return 0;
  if (cancelled) throw_aborted();
  const std::size_t first = finish.order[0];
  if (first != 0) {
    if (finish.errors[first]) std::rethrow_exception(finish.errors[first]);
    if (is_cancellation(work_error)) return first;
  }
  std::rethrow_exception(work_error);
}

}  // namespace

awaitable<bool> run_unless(awaitable<void> work, awaitable<void> stopper) {
  const Finish<2> finish = co_await run_first(std::move(work), std::move(stopper));
  co_return work_or_stopper(finish, is_cancelled(co_await asio::this_coro::cancellation_state)) == 0;
}

awaitable<std::size_t> run_unless(awaitable<void> work, awaitable<void> stopper_1, awaitable<void> stopper_2) {
  const Finish<3> finish = co_await run_first(std::move(work), std::move(stopper_1), std::move(stopper_2));
  co_return work_or_stopper(finish, is_cancelled(co_await asio::this_coro::cancellation_state));
}

}  // namespace detail

}  // namespace quarrin::rt
