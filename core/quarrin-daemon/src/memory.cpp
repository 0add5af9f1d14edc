/*
 * Folds a burst of trim requests into one: the first sets a process-wide flag and starts a delayed
 * task, and callers that find the flag set return at once.
 */
#include "memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::daemon {

namespace {

constexpr auto kTrimDelay = std::chrono::milliseconds(200);
std::atomic<bool> trim_pending{false};

rt::awaitable<void> trim_later() {
  co_await rt::sleep(kTrimDelay);
  // Cleared before the trim, so a request made while it runs schedules another and isn't lost.
  trim_pending.store(false);
  ::malloc_trim(0);
}

}  // namespace

void give_memory_back(const rt::any_executor& ex) {
  if (trim_pending.exchange(true)) return;
  rt::spawn(ex, trim_later()).detach();
}

}  // namespace quarrin::daemon
