#pragma once
// A thread that runs jobs one after another, started on the first job: the library's serial
// queues (a local shell's writer, the daemon socket's read and write sides).
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quarrin::app::detail {

// Linux keeps the first 15 characters.
inline void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

class SerialQueue {
 public:
  explicit SerialQueue(std::string name) : name_(std::move(name)) {}
  ~SerialQueue() { shutdown(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False (and `job` dropped) once shut down.
  bool post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return true;
  }

  // Until every job queued so far, and every job those queued meanwhile, has finished.
  void drain() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait(lock, [this] { return jobs_.empty() && !running_; });
  }

  // True on this queue's thread.
  bool is_current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
  }

  // Refuses new jobs, drops queued ones, waits for the running one.
  void shutdown() {
    std::thread t;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      dropped.swap(jobs_);
      t = std::move(thread_);
      cv_.notify_all();
      idle_cv_.notify_all();
    }
    if (t.joinable()) t.join();
  }

 private:
  void run() {
    set_thread_name(name_);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      running_ = false;
      if (jobs_.empty()) idle_cv_.notify_all();
    }
  }

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace quarrin::app::detail
