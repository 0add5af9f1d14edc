#pragma once
// The Qt main thread as a DeliveryQueue (quarrin/app/delivery_queue.hpp): delayed work of the views
// (resize debounce, renderer configuration and release) goes through one, so tests drive the same
// code on a ManualDeliveryQueue's virtual clock.
#include <QObject>
#include <memory>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

class QtMainQueue final : public DeliveryQueue {
 public:
  // Create on the main thread while a QCoreApplication exists.
  QtMainQueue();
  ~QtMainQueue() override;

  std::uint64_t uptime_ns() const override;
  // Any thread; delays are rounded up to whole milliseconds.
  std::shared_ptr<Job> schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // The process's main-thread queue.
  static std::shared_ptr<QtMainQueue> shared();

 private:
  QObject* context_;
};

// At most one pending job of one kind (a debounce, a configuration): scheduling replaces the
// pending one, and a job that fires after a newer schedule or a cancel does nothing. Any thread;
// the lock is held only to swap the pending job.
class WorkItemBox {
 public:
  WorkItemBox();
  ~WorkItemBox();
  WorkItemBox(const WorkItemBox&) = delete;
  WorkItemBox& operator=(const WorkItemBox&) = delete;

  void schedule(std::chrono::nanoseconds delay, DeliveryQueue& queue, std::function<void()> fn);
  void schedule_async(DeliveryQueue& queue, std::function<void()> fn) {
    schedule(std::chrono::nanoseconds(0), queue, std::move(fn));
  }
  void cancel();
  bool pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarrin::app
