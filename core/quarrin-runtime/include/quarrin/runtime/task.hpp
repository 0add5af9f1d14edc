#pragma once
// Tasks: coroutines running on the runtime on their own, with a handle to abort or await them.
//
//   JoinHandle<T> spawn(executor, awaitable<T>)       start a task
//   JoinHandle<T> spawn(executor, F)                  F() -> awaitable<T>; F lives as long as the task
//   ScopedTask<T> spawn_scoped(executor, ...)         same, aborted when the ScopedTask goes away
//   TaskSet                                           a group aborted together
//
// Every task runs on a strand of its own, made over the pool behind the given executor (when the
// executor is itself a strand, over that strand's inner executor, so a task spawned with
// `co_await this_coro::executor` runs in parallel with its parent, not after it). A task's body
// therefore never runs on two threads at once, and abort() can deliver its cancellation on that
// strand.
//
// Cancellation: abort() posts a terminal cancellation to the task's strand. A task aborted before
// it first ran never starts its body. The operation a running task is suspended in (any wait of
// this toolkit, a timer, a socket operation, a timeout()) completes with operation_aborted, and
// from then on every co_await in the task throws operation_aborted (Asio's throw_if_cancelled, on
// by default), so the task ends at its next suspension point. A task busy computing without
// suspending is not interrupted, and join_for() then waits until it suspends.
//
// Results: co_await handle.join() gives a JoinResult<T>: the value, or "cancelled" when the task
// was aborted (or destroyed with its runtime) before it could finish; an exception thrown by the
// task is rethrown from join() instead. A task that ends with an exception after abort() was
// requested is reported as cancelled; one that still returns a value reports the value. The value
// of a non-void task can be taken once.
//
// Thread safety: JoinHandle, ScopedTask and TaskSet members may be called from any thread (one
// object must not be moved or destroyed while another thread uses it). Dropping a JoinHandle
// detaches the task; it keeps running.

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt {

// Thrown by JoinResult::value() of a cancelled task, and by Runtime::block_on when the runtime
// went away first.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task was cancelled") {}
  using std::runtime_error::runtime_error;
};

// The value of a finished task, or "cancelled".
template <class T>
class [[nodiscard]] JoinResult {
 public:
  explicit JoinResult(T value) : value_(std::move(value)) {}
  static JoinResult cancelled() { return JoinResult(); }

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  bool is_cancelled() const noexcept { return !has_value(); }

  // Throw TaskCancelled when the task was cancelled.
  T& value() & { return check(), *value_; }
  const T& value() const& { return check(), *value_; }
  // By value, so that `for (auto& x : (co_await h.join()).value())` does not dangle.
  T value() && { return check(), std::move(*value_); }
  T& operator*() & { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }

 private:
  JoinResult() = default;
  void check() const {
    if (!value_) throw TaskCancelled();
  }
  std::optional<T> value_;
};

template <>
class [[nodiscard]] JoinResult<void> {
 public:
  static JoinResult done() { return JoinResult(true); }
  static JoinResult cancelled() { return JoinResult(false); }

  bool has_value() const noexcept { return done_; }
  explicit operator bool() const noexcept { return done_; }
  bool is_cancelled() const noexcept { return !done_; }
  void value() const {
    if (!done_) throw TaskCancelled();
  }

 private:
  explicit JoinResult(bool done) : done_(done) {}
  bool done_;
};

namespace detail {

// State shared by a task and its handles.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  enum class Outcome { Running, Value, Failed, Cancelled };

  explicit TaskCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void abort() noexcept;
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Until the task finished. The caller keeps the core alive.
  awaitable<void> wait();
  // Same, at most `limit`; false when the limit passed first.
  awaitable<bool> wait_for(Clock::duration limit);
  // After the task finished: its outcome; `error` for Failed. A Value can be claimed once when
  // `consume` is set; a later claim throws std::logic_error.
  Outcome claim(std::exception_ptr& error, bool consume);

  // Used by the spawn machinery (task.cpp).
  boost::asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }
  void complete(std::exception_ptr error) noexcept;
  void dropped() noexcept;

 private:
  void emit_abort() noexcept;

  mutable std::mutex mu_;
  WaitQueue joiners_;
  boost::asio::cancellation_signal signal_;  // touched only on the task's strand
  boost::asio::any_io_executor strand_;      // released once the task finished
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  Outcome outcome_ = Outcome::Running;
  std::exception_ptr error_;
  bool value_taken_ = false;
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // written on the task's strand before it completes
};

template <>
struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
};

// A strand for a new task over the executor behind `ex`.
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);
// co_spawns `body` on `strand`, reporting to `core`.
void start_task(const boost::asio::any_io_executor& strand, awaitable<void> body, std::shared_ptr<TaskCore> core);

[[noreturn]] void throw_aborted();

template <class T>
awaitable<void> run_task(awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  // Aborted before it first ran: the body does not start at all.
  if (state->abort_requested()) throw_aborted();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    T value = co_await std::move(body);
    state->value.emplace(std::move(value));
  }
}

template <class T>
JoinResult<T> take_result(TaskState<T>& state) {
  std::exception_ptr error;
  switch (state.claim(error, !std::is_void_v<T>)) {
    case TaskCore::Outcome::Failed: std::rethrow_exception(error);
    case TaskCore::Outcome::Value:
      if constexpr (std::is_void_v<T>)
        return JoinResult<void>::done();
      else
        return JoinResult<T>(std::move(*state.value));
    default: return JoinResult<T>::cancelled();
  }
}

template <class T>
awaitable<JoinResult<T>> join_task(std::shared_ptr<TaskState<T>> state) {
  co_await state->wait();
  co_return take_result(*state);
}

template <class T>
awaitable<JoinResult<T>> join_task_for(std::shared_ptr<TaskState<T>> state, Clock::duration limit) {
  const bool finished = co_await state->wait_for(limit);  // not inside the if: GCC 12 miscompiles that
  if (!finished) {
    state->abort();
    co_await state->wait();
  }
  co_return take_result(*state);
}

template <class A>
struct awaitable_traits {
  static constexpr bool is_awaitable = false;
};
template <class T, class E>
struct awaitable_traits<boost::asio::awaitable<T, E>> {
  static constexpr bool is_awaitable = std::is_same_v<E, boost::asio::any_io_executor>;
  using value_type = T;
};

template <class F>
concept AwaitableFactory = std::move_constructible<F> && std::invocable<F&> &&
    awaitable_traits<std::remove_cvref_t<std::invoke_result_t<F&>>>::is_awaitable;

template <class F>
using factory_value_t = typename awaitable_traits<std::remove_cvref_t<std::invoke_result_t<F&>>>::value_type;

// Keeps `make` (a lambda and its captures) alive for as long as the coroutine it made runs.
template <class T, class F>
awaitable<T> invoke_owned(F make) {
  if constexpr (std::is_void_v<T>)
    co_await make();
  else
    co_return co_await make();
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // False for a default-constructed, moved-from or detached handle.
  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // Requests cancellation; returns at once. Idempotent, thread-safe, no-op once finished.
  void abort() const noexcept {
    if (state_) state_->abort();
  }
  bool is_finished() const noexcept { return !state_ || state_->is_finished(); }

  // Waits for the task. Cancelling the caller leaves the task running.
  awaitable<JoinResult<T>> join() const { return detail::join_task<T>(require()); }
  // Waits at most `limit`, then aborts the task and waits for it to end.
  awaitable<JoinResult<T>> join_for(Clock::duration limit) const { return detail::join_task_for<T>(require(), limit); }

  // Lets the task run on without this handle.
  void detach() noexcept { state_.reset(); }

  // The task's shared state; used by TaskSet.
  std::shared_ptr<detail::TaskCore> core() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> require() const {
    if (!state_) throw std::logic_error("JoinHandle has no task");
    return state_;
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, awaitable<T> body) {
  auto strand = detail::task_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  detail::start_task(strand, detail::run_task<T>(std::move(body), state), state);
  return JoinHandle<T>(std::move(state));
}

// `make()` is called on the task's strand when the task starts; `make` itself (e.g. a capturing
// lambda) is kept alive until the task ends, which the lambda-coroutine pitfall needs.
template <detail::AwaitableFactory F>
JoinHandle<detail::factory_value_t<F>> spawn(const boost::asio::any_io_executor& ex, F make) {
  using T = detail::factory_value_t<F>;
  return spawn(ex, detail::invoke_owned<T>(std::move(make)));
}

// A task aborted when this object is destroyed or reassigned: a child that must not outlive its
// owner.
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }

  bool valid() const noexcept { return handle_.valid(); }
  void abort() const noexcept { handle_.abort(); }
  bool is_finished() const noexcept { return handle_.is_finished(); }
  awaitable<JoinResult<T>> join() const { return handle_.join(); }
  awaitable<JoinResult<T>> join_for(Clock::duration limit) const { return handle_.join_for(limit); }
  // Gives up the scope: the task is no longer aborted by this object.
  JoinHandle<T> release() noexcept { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

template <class T>
ScopedTask<T> spawn_scoped(const boost::asio::any_io_executor& ex, awaitable<T> body) {
  return ScopedTask<T>(spawn(ex, std::move(body)));
}

template <detail::AwaitableFactory F>
ScopedTask<detail::factory_value_t<F>> spawn_scoped(const boost::asio::any_io_executor& ex, F make) {
  return ScopedTask<detail::factory_value_t<F>>(spawn(ex, std::move(make)));
}

// A group of tasks that are aborted together: by abort_all(), shutdown() or the destructor.
// Finished tasks leave the set on their own. Thread-safe.
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  template <class T>
  JoinHandle<T> spawn(awaitable<T> body) {
    JoinHandle<T> handle = rt::spawn(ex_, std::move(body));
    add(handle.core());
    return handle;
  }
  template <detail::AwaitableFactory F>
  JoinHandle<detail::factory_value_t<F>> spawn(F make) {
    auto handle = rt::spawn(ex_, std::move(make));
    add(handle.core());
    return handle;
  }

  void abort_all() noexcept;
  // Tasks in the set that have not finished.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Waits until every task in the set at the time of the call has finished.
  awaitable<void> join_all() const;
  // abort_all(), then join_all().
  awaitable<void> shutdown();

 private:
  void add(std::shared_ptr<detail::TaskCore> task);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;
  std::size_t prune_at_ = 16;
};

}  // namespace quarrin::rt
