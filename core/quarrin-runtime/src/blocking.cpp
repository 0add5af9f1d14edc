/*
 * Runs blocking work on a pool of threads that grows on demand and lets a coroutine wait for the
 * result. run_blocking() wraps the work in a WaitingJob and passes it to execute(), which queues
 * it and starts or wakes a worker; the worker runs the job outside the lock, and the job then
 * completes the coroutine's wait. The queue, the thread lists and the counters share one mutex. A
 * worker that leaves moves its own thread object to a list that the next execute() or shutdown()
 * joins. Shutdown drops jobs still queued, which cancels their waits, but lets running jobs
 * finish.
 */
#include "quarrin/runtime/blocking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "current.hpp"
#include "quarrin/runtime/detail/wait.hpp"

namespace quarrin::rt {

namespace asio = boost::asio;

namespace {
// Set once by each worker and only compared, never dereferenced, so shutdown() can tell that it
// runs on one of this pool's own threads.
thread_local const void* tls_pool = nullptr;
}

struct BlockingPool::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  void worker(std::list<std::thread>::iterator self) {
    tls_pool = this;
    detail::set_current_runtime(owner);
    detail::set_thread_name(options.thread_name.c_str());
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        const bool timed_out = wakeup.wait_for(lock, options.keep_alive) == std::cv_status::timeout;
        --idle;
        // A job can arrive just as the wait times out, so the queue is checked again and the
        // thread stays to take it.
        if (timed_out && queue.empty()) break;
      }
      if (queue.empty()) break;  // idle too long, or stopping with nothing left
      std::unique_ptr<detail::BlockingJob> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job->run();
      // Destroyed before the lock is retaken, because a job's destructor may run arbitrary code.
      job.reset();
      lock.lock();
    }
    // Leave the thread object to be joined by the next caller of execute() or by shutdown().
    exited.push_back(std::move(*self));
    // Only after the move above: destroying a std::thread that is still joinable terminates the
    // process.
    threads.erase(self);
    if (threads.empty()) all_exited.notify_all();
  }

  Options options;
  Runtime* owner = nullptr;
  mutable std::mutex mu;
  std::condition_variable wakeup;
  std::condition_variable all_exited;
  std::deque<std::unique_ptr<detail::BlockingJob>> queue;
  std::list<std::thread> threads;
  std::vector<std::thread> exited;
  // Threads inside wait_for; a notified one still counts until it holds the mutex again.
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // With a limit of zero execute() would never start a thread and jobs would stay queued.
  if (impl_->options.max_threads == 0) impl_->options.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::set_owner(Runtime* owner) noexcept {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->owner = owner;
}

void BlockingPool::execute(std::unique_ptr<detail::BlockingJob> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) throw std::runtime_error("blocking pool is shut down");
    impl_->queue.push_back(std::move(job));
    finished.swap(impl_->exited);
    // Idle threads each take one queued job; start a thread for the rest.
    if (impl_->queue.size() > impl_->idle && impl_->threads.size() < impl_->options.max_threads) {
      // With one idle thread and one job waiting, a second job gives 2 > 1 and starts a thread.
      // The empty entry comes first so the worker gets an iterator to itself; it cannot use it
      // before this lock is released, when the thread is already assigned.
      auto it = impl_->threads.emplace(impl_->threads.end());
      *it = std::thread([impl = impl_.get(), it] { impl->worker(it); });
    } else {
      // At the thread limit with nobody idle this wakes no one; a busy worker takes the job when
      // it returns to the queue.
      impl_->wakeup.notify_one();
    }
  }
  for (auto& t : finished) t.join();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<detail::BlockingJob>> dropped;
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    impl_->wakeup.notify_all();
    if (tls_pool == impl_.get()) return;  // cannot wait for ourselves
    impl_->all_exited.wait(lock, [&] { return impl_->threads.empty(); });
    finished.swap(impl_->exited);
  }
  dropped.clear();  // outside the lock: their waiters are cancelled
  for (auto& t : finished) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->threads.size();
}

std::size_t BlockingPool::queued_jobs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queue.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle;
}

namespace detail {

namespace {

// The pool's job for one spawn_blocking call: runs the work, then resumes the waiter.
class WaitingJob final : public BlockingJob {
 public:
  WaitingJob(WaitOpPtr op, std::unique_ptr<BlockingJob> work) : op_(std::move(op)), work_(std::move(work)) {}
  // Dropped unrun (pool shut down): the waiter sees operation_aborted.
  ~WaitingJob() override {
    // run() clears work_, so a non-null pointer here means the job never ran.
    if (work_) op_->cancel();
  }
  void run() noexcept override {
    work_->run();
    // The work and what it holds are destroyed before the waiter can resume.
    work_.reset();
    op_->complete();
  }

 private:
  WaitOpPtr op_;
  std::unique_ptr<BlockingJob> work_;
};

}  // namespace

awaitable<void> run_blocking(BlockingPool& pool, std::unique_ptr<BlockingJob> work) {
  auto op = std::make_shared<WaitOp>(nullptr, nullptr);
  auto initiation = [&pool, &op, &work](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    op->bind(WaitHandler(std::move(handler)), ex);
    // If this returns false, the work never reaches the pool and is destroyed with the coroutine.
    if (!op->start_detached(slot)) {
      op->abandon();
      return;
    }
    // On failure (pool shut down) the job is destroyed and cancels the wait.
    try {
      pool.execute(std::make_unique<WaitingJob>(op, std::move(work)));
    } catch (const std::exception&) {
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiation,
                                                                                                 asio::use_awaitable);
}

BlockingPool& current_blocking_pool() {
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("spawn_blocking without a pool called off the runtime's threads");
  return runtime->blocking_pool();
}

}  // namespace detail

}  // namespace quarrin::rt
