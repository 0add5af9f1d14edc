#include "quarrin/runtime/sync.hpp"

#include <cassert>

namespace quarrin::rt {

using detail::WaitOp;
using detail::WakeList;

namespace {
enum : int { kGranted = 1, kNotified = 1 };
}

AsyncMutex::~AsyncMutex() {
  // Destroying a mutex that is locked or waited on is a bug of its owner.
  assert(!locked_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() noexcept {
  WakeList wake;
  std::lock_guard<std::mutex> lock(mu_);
  // Ownership passes straight to the first waiter; the mutex stays locked.
  if (!waiters_.wake_one(wake, kGranted)) locked_ = false;
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  auto op = std::make_shared<WaitOp>(&mu_, &waiters_);
  // Gives the lock back if it was handed to this waiter but the coroutine is destroyed before it
  // resumed (its execution context shut down), so that the mutex does not stay locked forever.
  struct GrantGuard {
    AsyncMutex* m;
    WaitOp* op;
    bool taken = false;
    ~GrantGuard() {
      if (taken) return;
      bool granted;
      {
        std::lock_guard<std::mutex> lock(m->mu_);
        granted = op->status() == kGranted;
      }
      if (granted) m->unlock();
    }
  } grant{this, op.get()};
  auto ready = [this, &op](WakeList&) {
    if (locked_) return false;
    locked_ = true;
    op->set_status(kGranted);
    return true;
  };
  co_await detail::wait(*op, ready);
  grant.taken = true;
  co_return Guard(this);
}

void Notify::notify_one() {
  WakeList wake;
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiters_.wake_one(wake, kNotified)) permit_ = true;
}

void Notify::notify_waiters() {
  WakeList wake;
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  waiters_.wake_all(wake, kNotified);
}

awaitable<void> Notify::notified() {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = generation_;
  }
  return wait(generation);
}

awaitable<void> Notify::wait(std::uint64_t generation) {
  auto op = std::make_shared<WaitOp>(&mu_, &waiters_);
  auto ready = [this, generation](WakeList&) {
    if (permit_) {
      permit_ = false;
      return true;
    }
    return generation_ != generation;
  };
  co_await detail::wait(*op, ready);
}

}  // namespace quarrin::rt
