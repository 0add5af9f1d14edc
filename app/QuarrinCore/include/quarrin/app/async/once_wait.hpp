#pragma once
// A wait that is resumed exactly once: by whichever comes first of an answer (resume / fail from
// any thread), its time-limit, or the cancellation of the waiting coroutine. Everything later is
// ignored, and the resumer learns whether it won:
//
//   OnceWait<Reply> w;
//   pending_[id] = w.resumer();                        // the reader thread will answer
//   send(request);
//   Reply r = co_await w.wait_for(30s);                // WaitTimedOut after 30 s
//   ...
//   if (!resumer.resume(reply)) log("late reply dropped");   // the caller had given up
//
// resume() before wait() started is kept and returned at once. resume()/fail() return true only
// when the value reaches the waiter (or is held for a wait still to come); false when the wait was
// already settled: answered before, timed out, cancelled, or its coroutine destroyed. wait() may
// be called once per OnceWait. Thread-safe; Resumer is cheap to copy.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::app {

// Thrown by OnceWait::wait_for when its limit passed first.
class WaitTimedOut : public std::runtime_error {
 public:
  WaitTimedOut() : std::runtime_error("wait timed out") {}
};

namespace detail {

struct OnceWaitBase {
  std::mutex mu;
  rt::detail::WaitQueue queue;
  bool settled = false;  // answered, or the waiter left (time-out, cancel)
  bool queued = false;   // the waiter is (or was) queued
  bool waited = false;   // wait() was called
  std::exception_ptr error;

  // Under no lock. `store` runs under the lock when this call wins.
  template <class Store>
  bool settle(Store&& store) {
    rt::detail::WakeList wake;  // flushed after the lock is released
    std::lock_guard<std::mutex> lock(mu);
    if (settled) return false;
    settled = true;
    // Queued but not claimable: its time-out or cancellation got there first.
    if (queued && !queue.wake_one(wake)) return false;
    store();
    return true;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mu);
    settled = true;
  }

  void begin_wait() {
    std::lock_guard<std::mutex> lock(mu);
    if (waited) throw std::logic_error("OnceWait::wait called twice");
    waited = true;
  }
};

template <class T>
struct OnceWaitState : OnceWaitBase {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <class T>
rt::awaitable<T> once_wait(std::shared_ptr<OnceWaitState<T>> st, std::optional<rt::Clock::duration> limit) {
  auto op = std::make_shared<rt::detail::WaitOp>(&st->mu, &st->queue);
  if (limit) op->set_deadline(rt::detail::deadline_after(*limit));
  auto check = [&st](rt::detail::WakeList&) {
    if (st->settled) return true;
    st->queued = true;
    return false;
  };
  try {
    co_await rt::detail::wait(*op, check);
  } catch (...) {
    st->leave();  // cancelled: a later answer is refused
    throw;
  }
  if (op->status() == rt::detail::WaitOp::kTimedOut) {
    st->leave();
    throw WaitTimedOut();
  }
  std::unique_lock<std::mutex> lock(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) {
    T out = std::move(*st->value);
    co_return out;
  }
}

}  // namespace detail

template <class T>
class OnceWait {
 public:
  class Resumer {
   public:
    // True when this call settled the wait.
    template <class U = T>
    requires(!std::is_void_v<U>) bool resume(U value) const {
      return st_->settle([&] { st_->value.emplace(std::move(value)); });
    }
    template <class U = T>
    requires std::is_void_v<U>
    bool resume() const {
      return st_->settle([&] { st_->value.emplace(true); });
    }
    // The waiter rethrows `error`.
    bool fail(std::exception_ptr error) const {
      return st_->settle([&] { st_->error = std::move(error); });
    }
    bool settled() const {
      std::lock_guard<std::mutex> lock(st_->mu);
      return st_->settled;
    }

   private:
    friend class OnceWait;
    explicit Resumer(std::shared_ptr<detail::OnceWaitState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OnceWaitState<T>> st_;
  };

  OnceWait() : st_(std::make_shared<detail::OnceWaitState<T>>()) {}

  Resumer resumer() const { return Resumer(st_); }

  // Until resumed; throws what fail() gave, or operation_aborted when the caller is cancelled.
  rt::awaitable<T> wait() {
    st_->begin_wait();
    return detail::once_wait<T>(st_, std::nullopt);
  }
  // Same, at most `limit`: then throws WaitTimedOut.
  rt::awaitable<T> wait_for(rt::Clock::duration limit) {
    st_->begin_wait();
    return detail::once_wait<T>(st_, limit);
  }

 private:
  std::shared_ptr<detail::OnceWaitState<T>> st_;
};

}  // namespace quarrin::app
