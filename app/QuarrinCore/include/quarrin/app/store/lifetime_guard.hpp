#pragma once
// Work on the main thread that must not outlive its owner (the store, a window, a view).
//
//   LifetimeGuard guard_{main.get_executor()};     // the owner's last member: closed first
//   guard_.spawn(refresh(), "refresh");             // never resumes once the guard is closed
//   guard_.post([this] { apply(result); });         // from any thread; dropped once closed
//   R r = co_await guard_.call(work());             // from any executor; OwnerGone once closed
//
// Closing (close(), or destruction) marks the guard dead and cancels its tasks. From then on
// nothing queued through the guard runs: a task suspended in a wait is destroyed instead of being
// resumed, so code after its co_await never touches a destroyed owner. The frames of such a task
// are destroyed on the main thread later, from the event loop; destructors of its locals must not
// use the owner.
//
// Threads (the post-only rule). Callbacks that arrive on other threads (the daemon link's reader,
// a local shell's reader, the daemon manager's process threads, a confirmation's worker) hand
// their work to the main thread with post() and return; they never wait for the main thread. The
// main thread may wait for them: the link's, the local shells' and the daemon manager's
// destructors join their threads, which therefore must never block on the main thread.
//
// A task that ends with an exception (other than its cancellation) is logged through the
// project's logger; none is swallowed silently.
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>

#include "quarrin/app/async/once_wait.hpp"

namespace quarrin::app {

// Thrown by LifetimeGuard::call when the guard closed before the work finished.
class OwnerGone : public std::runtime_error {
 public:
  OwnerGone() : std::runtime_error("the owner of this work is gone") {}
};

namespace detail {

struct GuardTask {
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool finished = false;
  bool cancel_requested = false;
};

struct GuardState {
  // Made on the main thread.
  explicit GuardState(boost::asio::any_io_executor ex) : main(std::move(ex)), main_thread(std::this_thread::get_id()) {}
  boost::asio::any_io_executor main;
  std::thread::id main_thread;
  bool alive = true;  // main thread only
  // Whether a post from another thread may still reach `main`. Closing clears it under the lock,
  // so once the guard is closed no thread is inside a post and the main loop may end before a
  // detached thread (a helper's reader) tries again.
  std::mutex post_mu;
  bool posting = true;
  // Running tasks. Their signals hold the executor, which holds this state: closing moves them
  // out to the guard itself, which keeps them until it is destroyed.
  std::list<std::shared_ptr<GuardTask>> tasks;
};

// Runs work on the main executor only while the guard is alive; otherwise the work is destroyed
// unrun, from the main thread's queue.
class GuardedExecutor {
 public:
  explicit GuardedExecutor(std::shared_ptr<GuardState> state, bool never = false) noexcept
      : state_(std::move(state)), never_(never) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(state_->main, boost::asio::execution::context);
  }
  constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  static constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.fork;
  }
  GuardedExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return GuardedExecutor(state_, true);
  }
  GuardedExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return GuardedExecutor(state_, false);
  }
  GuardedExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  GuardedExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    // In place only when alive on the main thread; dead work is never destroyed inside execute()
    // (its caller may be the very coroutine being dropped), but later from the queue.
    if (!never_ && running_in_main() && state_->alive) {  // `alive` belongs to the main thread
      Fn fn(std::forward<F>(f));
      std::move(fn)();
      return;
    }
    auto state = state_;
    boost::asio::require(state_->main, boost::asio::execution::blocking.never)
        .execute([state, fn = Fn(std::forward<F>(f))]() mutable {
          if (state->alive) std::move(fn)();
        });
  }

  bool running_in_main() const noexcept { return std::this_thread::get_id() == state_->main_thread; }

  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.state_ == b.state_ && a.never_ == b.never_;
  }
  friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<GuardState> state_;
  bool never_ = false;
};

// Fails the waiting caller with OwnerGone unless it was settled: the frame holding it was
// destroyed unrun or unresumed because the guard closed.
template <class T>
class SettleOnDrop {
 public:
  explicit SettleOnDrop(typename OnceWait<T>::Resumer r) : r_(std::move(r)) {}
  SettleOnDrop(SettleOnDrop&& o) noexcept : r_(o.r_), armed_(std::exchange(o.armed_, false)) {}
  SettleOnDrop& operator=(SettleOnDrop&&) = delete;
  ~SettleOnDrop() {
    if (armed_) r_.fail(std::make_exception_ptr(OwnerGone()));
  }
  const typename OnceWait<T>::Resumer& take() {
    armed_ = false;
    return r_;
  }

 private:
  typename OnceWait<T>::Resumer r_;
  bool armed_ = true;
};

template <class T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> work, SettleOnDrop<T> settle) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      settle.take().resume();
    } else {
      T value = co_await std::move(work);
      settle.take().resume(std::move(value));
    }
  } catch (...) {
    settle.take().fail(std::current_exception());
  }
}

}  // namespace detail

// Cancels one task of a guard (main thread): a task not yet started never starts, a running one
// gets operation_aborted at its wait. Nothing once it finished.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<detail::GuardTask> task) : task_(std::move(task)) {}
  void cancel() const;
  bool finished() const;

 private:
  std::weak_ptr<detail::GuardTask> task_;
};

// A copy of a guard's reach that may outlive the guard's owner: post and call through it from
// callbacks that must not hold the owner itself. Cheap to copy; any thread.
class GuardHandle {
 public:
  explicit GuardHandle(std::shared_ptr<detail::GuardState> state) : state_(std::move(state)) {}

  // Queues `fn` for the main thread; dropped once the guard is closed.
  void post(std::function<void()> fn) const;

  // Runs `work` on the main thread under the guard and waits for it from any executor. Throws
  // what `work` throws, or OwnerGone when the guard closed first. Cancelling the caller stops its
  // wait only; `work` goes on until it ends or the guard closes.
  template <class T>
  boost::asio::awaitable<T> call(boost::asio::awaitable<T> work) const {
    OnceWait<T> wait;
    start(detail::settle_into<T>(std::move(work), detail::SettleOnDrop<T>(wait.resumer())), "guarded call");
    if constexpr (std::is_void_v<T>)
      co_await wait.wait();
    else
      co_return co_await wait.wait();
  }

  // Starts `work` on the main thread (queued, never in place). `what` names it in the log when it
  // fails.
  TaskHandle start(boost::asio::awaitable<void> work, std::string_view what) const;

 private:
  std::shared_ptr<detail::GuardState> state_;
};

class LifetimeGuard {
 public:
  // `main` is the main thread's executor.
  explicit LifetimeGuard(boost::asio::any_io_executor main);
  ~LifetimeGuard();
  LifetimeGuard(const LifetimeGuard&) = delete;
  LifetimeGuard& operator=(const LifetimeGuard&) = delete;

  // Main thread; idempotent.
  void close() noexcept;
  bool alive() const noexcept { return state_->alive; }

  // The main executor as this guard sees it: work given to it runs only while the guard lives.
  boost::asio::any_io_executor executor() const;
  GuardHandle handle() const { return GuardHandle(state_); }

  // Starts `work` on the main thread; it never resumes once the guard is closed.
  TaskHandle spawn(boost::asio::awaitable<void> work, std::string_view what) const {
    return handle().start(std::move(work), what);
  }
  // Any thread; dropped once the guard is closed.
  void post(std::function<void()> fn) const { handle().post(std::move(fn)); }
  template <class T>
  boost::asio::awaitable<T> call(boost::asio::awaitable<T> work) const {
    return handle().call(std::move(work));
  }

 private:
  std::shared_ptr<detail::GuardState> state_;
  std::list<std::shared_ptr<detail::GuardTask>> closed_tasks_;
};

// One run shared by every caller that asks while it runs (a bootstrap, a status refresh), as a
// task of a guard. Main thread only. Each caller gets the run's outcome; cancel() aborts the run
// (its callers get operation_aborted), closing the guard ends it with OwnerGone.
class GuardedFlight {
 public:
  using Make = std::function<boost::asio::awaitable<void>()>;

  boost::asio::awaitable<void> run(const LifetimeGuard& guard, Make make, std::string_view what);
  bool in_flight() const noexcept { return current_ != nullptr; }
  void cancel() const;

 private:
  struct Flight {
    std::vector<OnceWait<void>::Resumer> waiters;
    TaskHandle task;
  };
  static boost::asio::awaitable<void> fly(std::shared_ptr<Flight> flight, Make make, GuardedFlight* owner);

  std::shared_ptr<Flight> current_;
};

}  // namespace quarrin::app
