#pragma once
// A serial queue with cancellable delayed jobs and the monotonic clock it runs by: where terminal
// output is delivered. Injected, so that pacing can be driven by a real event loop
// (AsioDeliveryQueue, asio_delivery_queue.hpp) or step by step on a virtual clock
// (ManualDeliveryQueue, below).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarrin::app {

class DeliveryQueue {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    // The job will not run (unless it already started). Any thread.
    virtual void cancel() noexcept = 0;
  };

  virtual ~DeliveryQueue() = default;
  // Monotonic time in nanoseconds; never 0.
  virtual std::uint64_t uptime_ns() const = 0;
  // Runs `fn` on the queue once `delay` has passed (zero: as soon as possible). Jobs never run
  // inside schedule(), never two at a time, and jobs due at the same time run in the order they
  // were scheduled. Any thread.
  virtual std::shared_ptr<Job> schedule(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// Virtual time, advanced by hand; jobs run only inside run_due(), on the caller's thread.
class ManualDeliveryQueue final : public DeliveryQueue {
 public:
  explicit ManualDeliveryQueue(std::uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}

  std::uint64_t uptime_ns() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  std::shared_ptr<Job> schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto job = std::make_shared<ManualJob>();
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t due = now_ + static_cast<std::uint64_t>(delay.count() > 0 ? delay.count() : 0);
    jobs_.emplace(std::make_pair(due, seq_++), Entry{job, std::move(fn)});
    return job;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += static_cast<std::uint64_t>(by.count());
  }

  // Runs every job due now, including jobs those schedule for now; returns how many ran.
  std::size_t run_due() {
    std::size_t ran = 0;
    for (;;) {
      Entry e;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = jobs_.begin();
        if (it == jobs_.end() || it->first.first > now_) return ran;
        e = std::move(it->second);
        jobs_.erase(it);
      }
      if (e.job->cancelled) continue;
      e.fn();
      ++ran;
    }
  }

  // Moves the clock to the next job's time (when there is one) and runs what is due.
  std::size_t run_next() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = jobs_.begin();
      while (it != jobs_.end() && it->second.job->cancelled) it = jobs_.erase(it);
      if (it == jobs_.end()) return 0;
      if (it->first.first > now_) now_ = it->first.first;
    }
    return run_due();
  }

  // Time of the earliest job not cancelled.
  std::optional<std::uint64_t> next_due() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, e] : jobs_)
      if (!e.job->cancelled) return key.first;
    return std::nullopt;
  }

 private:
  struct ManualJob final : Job {
    void cancel() noexcept override { cancelled = true; }
    std::atomic<bool> cancelled{false};
  };
  struct Entry {
    std::shared_ptr<ManualJob> job;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  std::uint64_t now_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> jobs_;
};

}  // namespace quarrin::app
