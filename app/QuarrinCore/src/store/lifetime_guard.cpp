#include "quarrin/app/store/lifetime_guard.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "quarrin/app/async/failure_log.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OwnerGone&) {
    return true;
  } catch (...) {
    return detail::is_aborted(e);
  }
}

}  // namespace

LifetimeGuard::LifetimeGuard(asio::any_io_executor main)
    : state_(std::make_shared<detail::GuardState>(std::move(main))) {}

LifetimeGuard::~LifetimeGuard() { close(); }

void LifetimeGuard::close() noexcept {
  if (!state_->alive) return;
  {
    std::lock_guard lock(state_->post_mu);
    state_->posting = false;
  }
  // Cancel first, while the executor still runs work: Asio hands a cancellation to a coroutine
  // through its executor. The operations then complete into the queue, and their resumptions,
  // run after the guard is dead, are dropped: the frames are destroyed instead.
  for (auto& task : state_->tasks) {
    if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
  }
  state_->alive = false;
  // Frames dropped from now on are destroyed without reaching their slots again; the signals
  // leave the state, which would otherwise keep itself alive through them.
  closed_tasks_ = std::move(state_->tasks);
  state_->tasks.clear();
}

asio::any_io_executor LifetimeGuard::executor() const { return detail::GuardedExecutor(state_); }

void GuardHandle::post(std::function<void()> fn) const {
  std::lock_guard lock(state_->post_mu);
  if (!state_->posting) return;  // `fn` goes with the caller, on its own thread
  asio::post(state_->main, [state = state_, fn = std::move(fn)] {
    if (state->alive) fn();
  });
}

TaskHandle GuardHandle::start(asio::awaitable<void> work, std::string_view what) const {
  auto task = std::make_shared<detail::GuardTask>();
  asio::post(state_->main, [state = state_, task, work = std::move(work), what = std::string(what)]() mutable {
    if (!state->alive || task->cancel_requested) return;
    // Entries of tasks that finished in an earlier turn: no Asio code of theirs runs any more.
    std::erase_if(state->tasks, [](const auto& t) { return t->finished; });
    state->tasks.push_back(task);
    task->started = true;
    asio::co_spawn(
        detail::GuardedExecutor(state), std::move(work),
        asio::bind_cancellation_slot(task->signal.slot(), [task, what = std::move(what)](std::exception_ptr e) {
          task->finished = true;
          if (!e || is_cancellation(e)) return;
          try {
            std::rethrow_exception(e);
          } catch (...) {
            detail::report_callback_failure(what);
          }
        }));
  });
  return TaskHandle(task);
}

void TaskHandle::cancel() const {
  auto task = task_.lock();
  if (!task || task->finished) return;
  task->cancel_requested = true;
  if (task->started) task->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::finished() const {
  auto task = task_.lock();
  return !task || task->finished;
}

// ---- shared runs ----

asio::awaitable<void> GuardedFlight::run(const LifetimeGuard& guard, Make make, std::string_view what) {
  OnceWait<void> wait;
  if (!current_) {
    auto flight = std::make_shared<Flight>();
    current_ = flight;
    flight->waiters.push_back(wait.resumer());
    flight->task = guard.spawn(fly(flight, std::move(make), this), what);
  } else {
    current_->waiters.push_back(wait.resumer());
  }
  co_await wait.wait();
}

void GuardedFlight::cancel() const {
  if (current_) current_->task.cancel();
}

asio::awaitable<void> GuardedFlight::fly(std::shared_ptr<Flight> flight, Make make, GuardedFlight* owner) {
  // Destroyed unresumed (the guard closed): every caller learns that the owner is gone.
  struct Settle {
    std::shared_ptr<Flight>& flight;
    std::exception_ptr error = std::make_exception_ptr(OwnerGone());
    bool ran = false;
    ~Settle() {
      for (auto& w : flight->waiters) {
        if (ran && !error)
          w.resume();
        else
          w.fail(error);
      }
    }
  } settle{flight};
  try {
    co_await make();
    settle.error = nullptr;
  } catch (...) {
    settle.error = std::current_exception();
  }
  settle.ran = true;
  // Finished: the next run starts afresh (the owner lives, or this frame would not be here).
  if (owner->current_ == flight) owner->current_.reset();
}

}  // namespace quarrin::app
