/*
 * Runs callbacks on one strand, at once or after a delay, so two callbacks of the same queue never
 * overlap. schedule() hands back a job whose flag is read just before the callback would run.
 */
#include "quarrin/app/timed_jobs/asio_delivery_queue.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

class AsioJob final : public DeliveryQueue::Job {
 public:
  // A cancelled timer job still fires (timers are not thread-safe to cancel from anywhere) but
  // does nothing; the flag is all a job needs.
  void cancel() noexcept override { cancelled.store(true, std::memory_order_release); }
  std::atomic<bool> cancelled{false};
};

}  // namespace

AsioDeliveryQueue::AsioDeliveryQueue(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}

std::uint64_t AsioDeliveryQueue::uptime_ns() const {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // The added 1 turns a clock count of 0 into 1.
  return static_cast<std::uint64_t>(ns.count()) + 1;
}

std::shared_ptr<DeliveryQueue::Job> AsioDeliveryQueue::schedule(std::chrono::nanoseconds delay,
                                                                std::function<void()> fn) {
  auto job = std::make_shared<AsioJob>();
  // A zero or negative delay is still posted, so fn does not run inside schedule().
  if (delay.count() <= 0) {
    asio::post(strand_, [job, fn = std::move(fn)] {
      if (!job->cancelled.load(std::memory_order_acquire)) fn();
    });
    return job;
  }
  auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
  // The handler holds the timer itself; without that the timer would die on return, which cancels
  // the wait and skips fn.
  timer->async_wait([job, timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec && !job->cancelled.load(std::memory_order_acquire)) fn();
  });
  return job;
}

}  // namespace quarrin::app
