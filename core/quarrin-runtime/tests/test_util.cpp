/*
 * Defines the tests' waits, one polling on a plain thread and one suspending a coroutine, and a
 * check for running inside a strand.
 */
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quarrin::rt::test {

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

awaitable<void> forever() { co_await sleep(std::chrono::hours(24 * 365)); }

awaitable<bool> on_a_strand() {
  auto ex = co_await boost::asio::this_coro::executor;
  // target() gives null unless the executor holds exactly this strand type, so other executors
  // yield false.
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    co_return s->running_in_this_thread();
  co_return false;
}

}  // namespace quarrin::rt::test
