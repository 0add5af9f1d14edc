#pragma once
// Multi-producer, multi-consumer broadcast over a ring of fixed capacity: every receiver sees
// every value sent after it subscribed, unless it falls more than `capacity` values behind.
//
//   auto [tx, rx] = broadcast::channel<T>(capacity);
//
// Sender (copyable; the channel closes when the last copy is gone)
//   std::size_t send(T)          the number of receivers that will see the value; 0 when there is
//                                none (the value is then dropped). Never waits: a full ring
//                                overwrites its oldest value.
//   Receiver<T> subscribe()      a receiver that sees values sent from now on
//   std::size_t receiver_count()
// Receiver (move-only)
//   awaitable<RecvResult<T>> recv()   Value; Lagged (lagged() values were overwritten before this
//                                     receiver got them; the next recv continues with the oldest
//                                     value still held); Closed (every sender is gone and this
//                                     receiver has drained everything)
//   RecvResult<T> try_recv()          the same, or Empty
//   Receiver<T> resubscribe()         a new receiver positioned at the newest end
//
// Values are copied to each receiver (T is meant to be a cheap shared handle); a slot's value is
// released as soon as every receiver that was subscribed when it was sent has taken it.
//
// Threading: thread-safe; senders and receivers may live on different strands or threads. recv()
// is cancellable and loses nothing when cancelled. A Receiver is meant to be used by one task at
// a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quarrin/runtime/detail/sender_count.hpp"
#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/recv_result.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

using rt::detail::WaitOp;
using rt::detail::WaitQueue;
using rt::detail::WakeList;

template <class T>
struct Slot {
  std::optional<T> value;
  std::size_t remaining = 0;  // receivers that have yet to take the value
};

template <class T>
struct State {
  explicit State(std::size_t capacity) : slots(capacity) {}

  std::uint64_t oldest() const noexcept { return tail > slots.size() ? tail - slots.size() : 0; }
  Slot<T>& slot(std::uint64_t seq) noexcept { return slots[seq % slots.size()]; }

  std::mutex mu;
  std::vector<Slot<T>> slots;
  std::uint64_t tail = 0;  // sequence number the next value gets
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;
};

// One receiver's position. Held by the Receiver and by its pending recv(), so moving the Receiver
// while it waits is harmless. `next` is guarded by the channel's mutex.
template <class T>
struct Cursor {
  Cursor(std::shared_ptr<State<T>> s, std::uint64_t n) : st(std::move(s)), next(n) {}
  ~Cursor() {
    std::vector<T> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(st->mu);
    --st->receivers;
    // Values this receiver will never take no longer wait for it.
    for (std::uint64_t seq = std::max(next, st->oldest()); seq < st->tail; ++seq) {
      Slot<T>& s = st->slot(seq);
      if (s.remaining > 0 && --s.remaining == 0 && s.value) {
        dropped.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Under the channel's mutex.
  RecvResult<T> take_locked() {
    const std::uint64_t oldest = st->oldest();
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return RecvResult<T>::lagged_by(missed);
    }
    if (next < st->tail) {
      Slot<T>& s = st->slot(next++);
      if (--s.remaining == 0) {
        RecvResult<T> r = RecvResult<T>::value_of(std::move(*s.value));
        s.value.reset();
        return r;
      }
      return RecvResult<T>::value_of(*s.value);
    }
    if (st->senders == 0) return RecvResult<T>::closed();
    return RecvResult<T>::empty();
  }

  std::shared_ptr<State<T>> st;
  std::uint64_t next;
};

template <class T>
std::shared_ptr<Cursor<T>> subscribe(const std::shared_ptr<State<T>>& st) {
  std::lock_guard<std::mutex> lock(st->mu);
  ++st->receivers;
  return std::make_shared<Cursor<T>>(st, st->tail);
}

template <class T>
awaitable<RecvResult<T>> recv(std::shared_ptr<Cursor<T>> c) {
  State<T>& st = *c->st;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      RecvResult<T> r = c->take_locked();
      if (!r.is_empty()) co_return r;
    }
    auto op = std::make_shared<WaitOp>(&st.mu, &st.waiters);
    auto ready = [&](WakeList&) { return c->next != st.tail || st.senders == 0; };
    co_await rt::detail::wait(*op, ready);
  }
}

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool valid() const noexcept { return c_ != nullptr; }

  awaitable<RecvResult<T>> recv() { return detail::recv<T>(require()); }

  RecvResult<T> try_recv() {
    auto& c = *require();
    std::lock_guard<std::mutex> lock(c.st->mu);
    return c.take_locked();
  }

  Receiver resubscribe() const { return Receiver(detail::subscribe(require()->st)); }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Cursor<T>> c) : c_(std::move(c)) {}

  const std::shared_ptr<detail::Cursor<T>>& require() const {
    if (!c_) throw std::logic_error("broadcast::Receiver is empty");
    return c_;
  }

  std::shared_ptr<detail::Cursor<T>> c_;
};

template <class T>
class Sender : public rt::detail::SenderCount<detail::State<T>, &detail::State<T>::waiters> {
  using Base = rt::detail::SenderCount<detail::State<T>, &detail::State<T>::waiters>;

 public:
  Sender() = default;

  std::size_t send(T value) const {
    auto& st = *require();
    std::optional<T> overwritten;  // destroyed after the lock is released
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.receivers == 0) return 0;
    detail::Slot<T>& s = st.slot(st.tail++);
    overwritten = std::move(s.value);
    s.value.emplace(std::move(value));
    s.remaining = st.receivers;
    st.waiters.wake_all(wake);
    return st.receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(detail::subscribe(require())); }

  std::size_t receiver_count() const {
    auto& st = *require();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : Base(std::move(st)) {}

  const std::shared_ptr<detail::State<T>>& require() const { return this->state("broadcast::Sender is empty"); }
};

// A channel holding the last `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast::channel capacity must be at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity);
  Receiver<T> rx(detail::subscribe(st));
  return {Sender<T>(std::move(st)), std::move(rx)};
}

}  // namespace quarrin::rt::broadcast
