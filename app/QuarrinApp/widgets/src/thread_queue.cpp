/*
 * Runs delayed jobs one at a time on a thread of its own, ordered by due time. schedule() files a
 * job under the state's mutex and wakes run(), which sleeps until the earliest entry is due and
 * calls it with the mutex released. Cancelling only sets a flag that run() reads just before the
 * call, so a cancelled job stays in the map until due. shutdown() empties the map, then joins the
 * thread.
 */
#include "thread_queue.hpp"

#include <pthread.h>

#include <atomic>

namespace quarrin::app {

struct ThreadDeliveryQueue::QueuedJob final : Job {
  void cancel() noexcept override { cancelled.store(true, std::memory_order_release); }
  std::atomic<bool> cancelled{false};
};

struct ThreadDeliveryQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  bool stopped = false;
  bool running = false;
  std::uint64_t seq = 0;
  // Keyed by due time, then sequence number: two jobs due at 500 with numbers 3 and 4 both fit and
  // run in that order.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::shared_ptr<QueuedJob>, std::function<void()>>> jobs;
};

namespace {

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) +
         1;
}

}  // namespace

ThreadDeliveryQueue::ThreadDeliveryQueue(std::string name) : state_(std::make_shared<State>()) {
  thread_ = std::thread([this, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
  thread_id_ = thread_.get_id();
}

ThreadDeliveryQueue::~ThreadDeliveryQueue() { shutdown(); }

std::uint64_t ThreadDeliveryQueue::uptime_ns() const { return now_ns(); }

std::shared_ptr<DeliveryQueue::Job> ThreadDeliveryQueue::schedule(std::chrono::nanoseconds delay,
                                                                  std::function<void()> fn) {
  auto job = std::make_shared<QueuedJob>();
  // A negative delay counts as zero; cast to unsigned it would become a huge one.
  const std::uint64_t due = now_ns() + static_cast<std::uint64_t>(delay.count() > 0 ? delay.count() : 0);
  std::lock_guard<std::mutex> lock(state_->mu);
  // After shutdown the caller still gets a job object, but its function never runs.
  if (state_->stopped) return job;
  state_->jobs.emplace(std::make_pair(due, state_->seq++), std::make_pair(job, std::move(fn)));
  state_->cv.notify_all();
  return job;
}

void ThreadDeliveryQueue::run() {
  // The state outlives the queue object when the last job destroys the queue.
  const std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->stopped) break;
    if (s->jobs.empty()) {
      s->idle_cv.notify_all();
      s->cv.wait(lock);
      continue;
    }
    const auto it = s->jobs.begin();
    const std::uint64_t now = now_ns();
    if (it->first.first > now) {
      s->idle_cv.notify_all();
      s->cv.wait_for(lock, std::chrono::nanoseconds(it->first.first - now));
      continue;
    }
    auto [job, fn] = std::move(it->second);
    s->jobs.erase(it);
    if (job->cancelled.load(std::memory_order_acquire)) continue;
    s->running = true;
    // Unlocked so that the job itself can call schedule() or shutdown() without deadlock.
    lock.unlock();
    fn();
    fn = nullptr;  // what the job held goes before the next one runs
    lock.lock();
    s->running = false;
  }
  s->running = false;
  s->idle_cv.notify_all();
}

void ThreadDeliveryQueue::shutdown() {
  // Dropped functions are destroyed after the lock is released, as their captures' destructors may
  // call back into this queue.
  decltype(state_->jobs) dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->jobs);
    state_->cv.notify_all();
  }
  dropped.clear();
  if (!thread_.joinable()) return;
  // A thread cannot join itself.
  if (is_current())
    thread_.detach();
  else
    thread_.join();
}

void ThreadDeliveryQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle_cv.wait(lock, [&] {
    if (state_->stopped) return !state_->running;
    if (state_->running) return false;
    return state_->jobs.empty() || state_->jobs.begin()->first.first > now_ns();
  });
}

}  // namespace quarrin::app
