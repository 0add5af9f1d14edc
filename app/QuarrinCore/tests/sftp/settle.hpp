#pragma once
// Letting the main loop run for a while, for what must not happen.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "quarrin/runtime/time.hpp"
#include "store_support.hpp"

namespace quarrin::app::testing {

inline void settle(AppRuntime& app, std::chrono::milliseconds d) {
  run_main(app, [d]() -> boost::asio::awaitable<void> { co_await rt::sleep(d); }());
}

}  // namespace quarrin::app::testing
