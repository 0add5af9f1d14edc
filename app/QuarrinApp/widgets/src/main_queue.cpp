/*
 * Runs functions on a Qt thread after a delay, and keeps at most one such job current per box. The
 * queue posts to a context object, whose thread's event loop runs the work. A box numbers its
 * requests under a mutex, and a job whose number is out of date does nothing. User functions run
 * outside the lock.
 */
#include "quarrin/app/widgets/main_queue.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <mutex>

namespace quarrin::app {

namespace {

class MainJob final : public DeliveryQueue::Job {
 public:
  // Only sets a flag, read just before the function would run; a function already started is not
  // interrupted.
  void cancel() noexcept override { cancelled.store(true, std::memory_order_release); }
  std::atomic<bool> cancelled{false};
};

}  // namespace

// The object belongs to the thread that creates it, and jobs run there, so the first call of
// shared() decides the thread.
QtMainQueue::QtMainQueue() : context_(new QObject) {}

// Lets the context be deleted by its own thread's event loop, whichever thread drops the queue.
QtMainQueue::~QtMainQueue() { context_->deleteLater(); }

std::shared_ptr<QtMainQueue> QtMainQueue::shared() {
  static const std::shared_ptr<QtMainQueue> queue = std::make_shared<QtMainQueue>();
  return queue;
}

std::uint64_t QtMainQueue::uptime_ns() const {
  // The added 1 keeps the result above zero even for a clock reading of zero.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) +
         1;
}

std::shared_ptr<DeliveryQueue::Job> QtMainQueue::schedule(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto job = std::make_shared<MainJob>();
  auto run = [job, fn = std::move(fn)] {
    if (!job->cancelled.load(std::memory_order_acquire)) fn();
  };
  // Rounds up so that a job is not asked for early: 1 ns gives 1 ms and 1,500,000 ns gives 2 ms.
  // Negative delays count as zero.
  const auto ms = static_cast<int>((std::max<std::int64_t>(delay.count(), 0) + 999'999) / 1'000'000);
  if (ms == 0) {
    // Queued even when called on the target thread, so the function does not run inside
    // schedule().
    QMetaObject::invokeMethod(context_, std::move(run), Qt::QueuedConnection);
    return job;
  }
  // Timers start on the thread they belong to.
  QMetaObject::invokeMethod(
      context_, [ctx = context_, ms, run = std::move(run)]() mutable { QTimer::singleShot(ms, ctx, std::move(run)); },
      Qt::QueuedConnection);
  return job;
}

struct WorkItemBox::State {
  mutable std::mutex mu;
  std::shared_ptr<DeliveryQueue::Job> item;
  std::uint64_t generation = 0;
};

WorkItemBox::WorkItemBox() : state_(std::make_shared<State>()) {}

WorkItemBox::~WorkItemBox() { cancel(); }

void WorkItemBox::schedule(std::chrono::nanoseconds delay, DeliveryQueue& queue, std::function<void()> fn) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    generation = ++state_->generation;
  }
  // The job holds the state weakly, so it neither keeps it alive nor touches it after the box is
  // gone.
  std::weak_ptr<State> weak = state_;
  auto job = queue.schedule(delay, [weak, generation, fn = std::move(fn)] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // A later schedule or cancel has raised the number. Otherwise the item is dropped before the
      // function runs, which may therefore schedule into the same box again.
      if (s->generation != generation) return;
      s->item.reset();
    }
    fn();
  });
  std::shared_ptr<DeliveryQueue::Job> previous;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->generation != generation) {
      job->cancel();  // superseded while it was being queued
      return;
    }
    previous = std::exchange(state_->item, std::move(job));
  }
  if (previous) previous->cancel();
}

void WorkItemBox::cancel() {
  std::shared_ptr<DeliveryQueue::Job> taken;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    taken = std::move(state_->item);
    // Raised even with no item stored, to catch a schedule between its two locked steps: it took
    // 5, finds 6 and cancels its own job.
    ++state_->generation;
  }
  if (taken) taken->cancel();
}

bool WorkItemBox::pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->item != nullptr;
}

}  // namespace quarrin::app
