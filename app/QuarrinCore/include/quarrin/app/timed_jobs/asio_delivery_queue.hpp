#pragma once
// A DeliveryQueue on an Asio executor: jobs run on a strand of it (for the main executor: on the
// main thread, in order), delayed jobs on steady timers; the clock is std::chrono::steady_clock.
#include <boost/asio/any_io_executor.hpp>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

class AsioDeliveryQueue final : public DeliveryQueue {
 public:
  explicit AsioDeliveryQueue(const boost::asio::any_io_executor& ex);

  std::uint64_t uptime_ns() const override;
  std::shared_ptr<Job> schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;

 private:
  boost::asio::any_io_executor strand_;
};

}  // namespace quarrin::app
