#pragma once
// Helpers shared by the runtime's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::rt::test {

using namespace std::chrono_literals;

// Generous: CI machines are loaded; these bound hangs, they do not time anything.
inline constexpr auto kPatience = 20s;

// A runtime of four workers, enough to put every primitive under real concurrency.
class RuntimeTest : public ::testing::Test {
 protected:
  static Runtime::Options options() {
    Runtime::Options o;
    o.worker_threads = 4;
    return o;
  }
  Runtime rt{options()};

  template <class T>
  T run(awaitable<T> main) {
    return rt.block_on(std::move(main));
  }
};

// Polls `done` from a plain thread until it holds or kPatience passes.
bool eventually(const std::function<bool()>& done);

// Waits forever (until cancelled).
awaitable<void> forever();

// True when the calling coroutine runs on one of the runtime's workers, inside a strand.
awaitable<bool> on_a_strand();

// Sets a flag when destroyed: shows that a coroutine frame holding it was unwound.
struct SetOnDestroy {
  explicit SetOnDestroy(std::atomic<bool>& f) : flag(&f) {}
  SetOnDestroy(SetOnDestroy&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
  ~SetOnDestroy() {
    if (flag) flag->store(true);
  }
  std::atomic<bool>* flag;
};

}  // namespace quarrin::rt::test
