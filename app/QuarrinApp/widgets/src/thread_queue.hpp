#pragma once
// A DeliveryQueue with a thread of its own: a terminal's parse queue (the coalescer delivers
// output there and the emulator runs there) and the font discovery queue.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

class ThreadDeliveryQueue final : public DeliveryQueue {
 public:
  explicit ThreadDeliveryQueue(std::string name);
  // Stops the thread; a job that is running finishes first (unless the queue's own last job
  // destroys it, which leaves the thread to end by itself).
  ~ThreadDeliveryQueue() override;
  ThreadDeliveryQueue(const ThreadDeliveryQueue&) = delete;
  ThreadDeliveryQueue& operator=(const ThreadDeliveryQueue&) = delete;

  std::uint64_t uptime_ns() const override;
  std::shared_ptr<Job> schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Refuses new jobs, drops waiting ones and waits for the running one; idempotent.
  void shutdown();
  bool is_current() const noexcept { return std::this_thread::get_id() == thread_id_; }
  // Until no job is due now and none runs (jobs due later stay). Not from the queue itself.
  void wait_idle();

 private:
  struct QueuedJob;
  struct State;
  void run();

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace quarrin::app
