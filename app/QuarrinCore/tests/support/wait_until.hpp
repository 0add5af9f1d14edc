#pragma once
// Polls a condition of the application's tests until it holds; the limit only bounds hangs on a
// loaded machine, nothing is timed by it.
#include <chrono>
#include <functional>
#include <thread>

namespace quarrin::app::testing {

inline constexpr std::chrono::seconds kPatience{30};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quarrin::app::testing
