#pragma once
// Synchronisation between tasks without blocking a thread.
//
// AsyncMutex: a fair (FIFO) mutex for coroutines.
//   AsyncMutex::Guard g = co_await m.lock();   // owns the lock until destroyed or unlock()ed
//   std::optional<AsyncMutex::Guard> g = m.try_lock();
// Unlocking hands the lock straight to the longest waiter, so newcomers cannot overtake it. A
// waiter cancelled before it got the lock does not get it; cancelled after, it is resumed with the
// lock (and releases it when its guard unwinds). The guard may be released on any thread.
//
// Notify: wakes tasks; a wake-up with nobody waiting is kept as one permit.
//   co_await n.notified();   // returns at once if a permit is stored (consuming it), else waits
//   n.notify_one();          // wakes the longest waiter, or stores one permit if none waits
//   n.notify_waiters();      // wakes every task waiting now, and every notified() called before
//                            // this call even if not awaited yet; stores no permit
// notified() takes its snapshot when it is called, so `auto w = n.notified(); check(); co_await w;`
// does not miss a notify_waiters() that comes in between.
//
// Both objects must outlive every task that uses them. All members are thread-safe; waits are
// cancellable and a waiter is resumed on its own executor.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return m_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  void unlock() noexcept;

  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitQueue waiters_;
};

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  awaitable<void> notified();

 private:
  awaitable<void> wait(std::uint64_t generation);

  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;  // notify_waiters() calls so far
  detail::WaitQueue waiters_;
};

}  // namespace quarrin::rt
