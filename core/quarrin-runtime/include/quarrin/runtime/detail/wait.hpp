#pragma once
// The one waiting mechanism behind every primitive of this toolkit.
//
// A coroutine that has to wait creates a WaitOp and awaits `wait(op, check)`. The check runs under
// the primitive's mutex; if it says "ready" the wait completes at once, otherwise the op is queued
// on the primitive's WaitQueue. From then on exactly one party claims the op (an atomic flag):
//   - the primitive, when it wakes the waiter (under its mutex, possibly handing over a value);
//   - the waiter's cancellation slot (abort, timeout, parallel_group), completing it with
//     operation_aborted;
//   - the op's own deadline timer, completing it with status kTimedOut;
//   - shutdown of the waiter's execution context, which drops the handler like Asio drops the
//     handlers of its own pending operations.
// The claimer alone touches the handler and any payload. Completions are always posted to the
// waiter's executor after the primitive's mutex has been released (WakeList), never run inline.
//
// Cancellation signals must be emitted from the waiter's own strand, as Asio requires for every
// operation; tasks started with rt::spawn always run on a strand of their own.

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace quarrin::rt::detail {

using Clock = std::chrono::steady_clock;
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// now + limit, saturating instead of overflowing for huge limits.
inline Clock::time_point deadline_after(Clock::duration limit) noexcept {
  const auto now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

class WaitOp;
class WaitRegistry;
using WaitOpPtr = std::shared_ptr<WaitOp>;

// Ops claimed under a primitive's mutex, completed (posted) when the list goes out of scope.
// Declare it before the lock guard so that it is flushed after the mutex is released.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { flush(); }

  void add(WaitOpPtr op) { ops_.push_back(std::move(op)); }
  void flush() noexcept;

 private:
  boost::container::small_vector<WaitOpPtr, 2> ops_;
};

// FIFO of waiters of one primitive. Every member needs the primitive's mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still queued when the primitive itself goes away are completed with operation_aborted.
  ~WaitQueue();

  // True when some queued waiter can still be claimed.
  bool has_waiters() const noexcept;
  // Unlinks and claims the first waiter that can be claimed; null when there is none.
  WaitOpPtr claim_front() noexcept;
  // Claims the first waiter, sets its status and schedules its completion.
  bool wake_one(WakeList& wake, int status = 0);
  // Same for every waiter; returns how many were woken.
  std::size_t wake_all(WakeList& wake, int status = 0);

 private:
  friend class WaitOp;
  void push_back(WaitOp* op) noexcept;
  // Unlinks `op` and hands back the queue's reference to it.
  WaitOpPtr unlink(WaitOp* op) noexcept;

  // Intrusive: a queued op holds a reference to itself (WaitOp::queued_self_) for the queue.
  WaitOp* head_ = nullptr;
  WaitOp* tail_ = nullptr;
};

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  // Status of a wait that ended on its deadline.
  static constexpr int kTimedOut = -1;

  // `mu` and `queue` belong to the primitive; both null for a wait that is not queued anywhere
  // (a blocking job completes it).
  WaitOp(std::mutex* mu, WaitQueue* queue) noexcept;
  ~WaitOp();
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;

  // Before the wait starts: complete with kTimedOut at `at` unless something else came first.
  void set_deadline(Clock::time_point at) noexcept {
    deadline_ = at;
    has_deadline_ = true;
  }

  // Primitive-defined outcome: written by the claimer (under the primitive's mutex), read by the
  // waiter after it resumed normally.
  int status() const noexcept { return status_; }
  void set_status(int s) noexcept { status_ = s; }
  // Primitive-defined data of the waiter (e.g. the value a blocked sender hands over). Only the
  // claimer may use it, under the primitive's mutex.
  void* payload = nullptr;

  std::mutex* mutex() const noexcept { return mu_; }
  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // --- used by the initiation (waiter's thread) ---
  void bind(WaitHandler handler, const boost::asio::any_io_executor& ex);
  // Under the primitive's mutex: the check said "ready"; the wait completes (posted by `wake`).
  void ready_locked(WakeList& wake);
  // Under the primitive's mutex: queue the op, hook up cancellation and the deadline. False when
  // the execution context is shutting down; the caller then drops the op with abandon() after
  // releasing the mutex.
  bool enqueue_locked(boost::asio::cancellation_slot slot);
  // For a wait with no queue: register it; false as for enqueue_locked.
  bool start_detached(boost::asio::cancellation_slot slot);

  // --- completion paths ---
  // Claim and complete with `status` (a wait with no queue, finished by its job).
  void complete(int status = 0) noexcept;
  // Claim and complete with operation_aborted.
  void cancel() noexcept;
  // Claim and drop the handler without running it (context shutdown).
  void abandon() noexcept;

 private:
  friend class WaitQueue;
  friend class WakeList;
  friend class WaitRegistry;
  struct Deadline;

  void expire() noexcept;
  void unlink() noexcept;
  void finish(boost::system::error_code ec) noexcept;
  bool register_with_service() noexcept;

  std::atomic<bool> claimed_{false};
  int status_ = 0;
  std::mutex* mu_;
  WaitQueue* queue_;
  // Guarded by *mu_.
  WaitOp* q_prev_ = nullptr;
  WaitOp* q_next_ = nullptr;
  WaitOpPtr queued_self_;  // set while linked into the queue

  WaitHandler handler_;
  boost::asio::any_io_executor ex_;  // tracks outstanding work while the wait is pending
  std::shared_ptr<WaitRegistry> registry_;
  bool registered_ = false;  // written by the waiter before anyone else can see the op
  // Guarded by the mutex of the registry stripe this op falls into.
  WaitOp* svc_prev_ = nullptr;
  WaitOp* svc_next_ = nullptr;
  bool in_service_ = false;

  bool has_deadline_ = false;
  Clock::time_point deadline_{};
  std::unique_ptr<Deadline> timer_;
};

template <class Check>
class WaitInitiation {
 public:
  WaitInitiation(WaitOp* op, Check check) : op_(op), check_(std::move(check)) {}

  template <class Handler>
  void operator()(Handler&& handler) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    op_->bind(WaitHandler(std::forward<Handler>(handler)), ex);
    {
      WakeList wake;
      std::unique_lock<std::mutex> lock(*op_->mutex());
      if (check_(wake)) {
        op_->ready_locked(wake);
        return;
      }
      if (op_->enqueue_locked(slot)) return;
    }
    op_->abandon();
  }

 private:
  WaitOp* op_;
  Check check_;
};

// Waits on `op` (kept alive by the caller across the co_await). `check(WakeList&)` runs under the
// primitive's mutex and returns true when the caller need not wait; it may then act (take a value,
// wake others through the WakeList). Throws system_error(operation_aborted) when cancelled.
template <class Check>
boost::asio::awaitable<void> wait(WaitOp& op, Check check) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      WaitInitiation<Check>(&op, std::move(check)), boost::asio::use_awaitable);
}

// As wait(), but a cancelled wait ends without an exception and returns false: for the stopper
// of a race (see detail::sleep_stopper in time.hpp), never for a wait whose caller goes on after it.
template <class Check>
boost::asio::awaitable<bool> wait_quietly(WaitOp& op, Check check) {
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      WaitInitiation<Check>(&op, std::move(check)), token);
  co_return !ec;
}

}  // namespace quarrin::rt::detail
