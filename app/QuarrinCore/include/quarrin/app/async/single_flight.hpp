#pragma once
// One operation shared by every caller that asks for it while it runs (a daemon start, a
// bootstrap, a refresh):
//
//   SingleFlight<std::string> starts(app.background_executor());
//   std::string path = co_await starts.run([this] { return start_daemon(); });
//
// The first run() starts `make()` as a task of its own on the executor given at construction;
// run() calls made while it is in flight wait for that same task instead of starting another, and
// every one of them gets its value (a copy) or its exception. Once it has finished, the next run()
// starts afresh.
//
// Cancellation rule: cancelling one waiter only stops that waiter (it throws operation_aborted).
// The shared work goes on while at least one waiter still waits; when the last waiter has gone
// before it finished, it is aborted, and the next run() starts a new one. cancel() aborts the work
// in flight for all: its waiters throw rt::TaskCancelled (unless it still produced its value).
// Destroying the SingleFlight does the same.
//
// Thread-safe; waiters may run on any executors.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::app {

template <class T>
class SingleFlight {
 public:
  explicit SingleFlight(boost::asio::any_io_executor ex) : sh_(std::make_shared<Shared>(std::move(ex))) {}
  ~SingleFlight() { cancel(); }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // `make()` -> awaitable<T>; called only when no work is in flight, and kept alive while it runs.
  template <class F>
  rt::awaitable<T> run(F make) {
    return run_impl(sh_, std::move(make));
  }

  // Aborts the work in flight, if any.
  void cancel() {
    std::shared_ptr<rt::detail::TaskCore> task;
    {
      std::lock_guard<std::mutex> lock(sh_->mu);
      std::shared_ptr<Flight> f = std::move(sh_->current);
      if (!f) return;
      f->aborted = true;
      task = f->task;
    }
    if (task) task->abort();
  }

  bool in_flight() const {
    std::lock_guard<std::mutex> lock(sh_->mu);
    return sh_->current != nullptr;
  }
  // Waiters of the work in flight.
  std::size_t waiters() const {
    std::lock_guard<std::mutex> lock(sh_->mu);
    return sh_->current ? sh_->current->waiters : 0;
  }

 private:
  // Every member is guarded by Shared::mu, except `value` and `error`: written by the task before
  // it reports itself finished, read by waiters after that.
  struct Flight {
    std::shared_ptr<rt::detail::TaskCore> task;  // set once the task was spawned
    std::size_t waiters = 0;
    bool aborted = false;
    bool finished = false;
    rt::detail::WaitQueue finish_waiters;
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Shared {
    explicit Shared(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    mutable std::mutex mu;
    std::shared_ptr<Flight> current;
  };

  // One waiter's share: the last one to leave unfinished work aborts it.
  class Lease {
   public:
    Lease(std::shared_ptr<Shared> sh, std::shared_ptr<Flight> f) : sh_(std::move(sh)), f_(std::move(f)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      std::shared_ptr<rt::detail::TaskCore> task;
      {
        std::lock_guard<std::mutex> lock(sh_->mu);
        if (--f_->waiters != 0 || f_->finished) return;
        if (sh_->current == f_) sh_->current.reset();
        f_->aborted = true;
        task = f_->task;
      }
      if (task) task->abort();
    }

   private:
    std::shared_ptr<Shared> sh_;
    std::shared_ptr<Flight> f_;
  };

  // Reports the flight finished on every way out of its task, also when the task is dropped
  // before it ran (a coroutine's parameters die with its frame; its locals would not exist yet).
  class Finish {
   public:
    Finish(std::shared_ptr<Shared> sh, std::shared_ptr<Flight> f) : sh_(std::move(sh)), f_(std::move(f)) {}
    Finish(Finish&& o) noexcept : sh_(std::move(o.sh_)), f_(std::move(o.f_)) {}
    Finish& operator=(Finish&&) = delete;
    ~Finish() {
      if (!f_) return;
      rt::detail::WakeList wake;  // flushed after the lock is released
      std::lock_guard<std::mutex> lock(sh_->mu);
      f_->finished = true;
      if (sh_->current == f_) sh_->current.reset();
      f_->finish_waiters.wake_all(wake);
    }
    Flight& flight() const noexcept { return *f_; }

   private:
    std::shared_ptr<Shared> sh_;
    std::shared_ptr<Flight> f_;
  };

  template <class F>
  static rt::awaitable<void> fly(Finish finish, F make) {
    Flight& f = finish.flight();
    try {
      T value = co_await make();
      f.value.emplace(std::move(value));
    } catch (...) {
      f.error = std::current_exception();
    }
  }

  template <class F>
  static rt::awaitable<T> run_impl(std::shared_ptr<Shared> sh, F make) {
    std::shared_ptr<Flight> f;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      f = sh->current;
      if (!f) {
        f = std::make_shared<Flight>();
        sh->current = f;
        start = true;
      }
      ++f->waiters;
    }
    Lease lease(sh, f);
    if (start) {
      // Not under the lock: on its own executor's thread the task starts running in place.
      Finish finish(sh, f);
      rt::JoinHandle<void> handle = rt::spawn(sh->ex, fly(std::move(finish), std::move(make)));
      bool abort_now;
      {
        std::lock_guard<std::mutex> lock(sh->mu);
        f->task = handle.core();
        abort_now = f->aborted;
      }
      if (abort_now) handle.abort();
    }
    auto op = std::make_shared<rt::detail::WaitOp>(&sh->mu, &f->finish_waiters);
    auto finished = [&f](rt::detail::WakeList&) { return f->finished; };
    co_await rt::detail::wait(*op, finished);
    if (f->value) co_return T(*f->value);
    bool aborted;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      aborted = f->aborted;
    }
    if (aborted || !f->error) throw rt::TaskCancelled();
    std::rethrow_exception(f->error);
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace quarrin::app
