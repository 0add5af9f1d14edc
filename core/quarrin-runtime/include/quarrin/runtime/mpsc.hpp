#pragma once
// Multi-producer, single-consumer queue.
//
//   auto [tx, rx] = mpsc::channel<T>(capacity);   // bounded
//   auto [tx, rx] = mpsc::unbounded<T>();
//
// Sender (copyable; the channel closes for the receiver when the last copy is gone)
//   awaitable<bool> send(T)                          waits for room; false when the receiver is gone
//                                                    or closed (the value is dropped)
//   SendResult try_send(T)                           Ok / Full / Closed; never waits
//   awaitable<SendResult> send_timeout(T, duration)  Ok / Timeout / Closed
//   bool is_closed(); awaitable<void> closed()       receiver gone or closed
// Receiver (move-only)
//   awaitable<std::optional<T>> recv()               nullopt once every sender is gone (or close()
//                                                    was called) and the queue is drained
//   awaitable<RecvResult<T>> recv_timeout(duration)  Value / Closed, or Empty when the limit passed
//                                                    first (a timer only while it waits: cheaper
//                                                    than racing recv() against a sleep)
//   RecvResult<T> try_recv()                         Value / Empty / Closed
//   void close()                                     senders fail from now on; queued values can
//                                                    still be received
//
// Order: values of one sender arrive in the order it sent them. Senders that wait for room are
// admitted first-come first-served; while any sender waits, try_send reports Full rather than
// overtaking it. A blocked send that is cancelled or times out has not sent its value.
//
// Threading: every member is thread-safe; senders and the receiver may live on different strands
// or threads. Waits are cancellable (abort, timeout); a waiter is resumed on its own executor,
// never inline from another thread. A Receiver is meant to be used by one task at a time.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "quarrin/runtime/detail/sender_count.hpp"
#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/recv_result.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt::mpsc {

enum class SendResult { Ok, Full, Closed, Timeout };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

using rt::detail::WaitOp;
using rt::detail::WaitOpPtr;
using rt::detail::WaitQueue;
using rt::detail::WakeList;

enum : int { kSent = 1, kClosed = 2 };

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  bool room() const noexcept { return queue.size() < capacity; }
  bool can_push() const noexcept { return room() && !send_waiters.has_waiters(); }

  void push_locked(T&& value, WakeList& wake) {
    queue.push_back(std::move(value));
    recv_waiters.wake_one(wake);
  }

  // A value left the queue: hand its place to the longest-waiting sender.
  void admit_waiting_sender(WakeList& wake) {
    if (!room()) return;
    if (WaitOpPtr op = send_waiters.claim_front()) {
      queue.push_back(std::move(*static_cast<T*>(op->payload)));
      op->set_status(kSent);
      wake.add(std::move(op));
    }
  }

  void close_locked(WakeList& wake) {
    closed = true;
    send_waiters.wake_all(wake, kClosed);
    closed_waiters.wake_all(wake);
  }

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // receiver closed or gone
  WaitQueue recv_waiters;
  WaitQueue send_waiters;
  WaitQueue closed_waiters;
};

template <class T>
awaitable<SendResult> send(std::shared_ptr<State<T>> st, T value, std::optional<Clock::time_point> deadline) {
  {
    WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->closed) co_return SendResult::Closed;
    if (st->can_push()) {
      st->push_locked(std::move(value), wake);
      co_return SendResult::Ok;
    }
  }
  auto op = std::make_shared<WaitOp>(&st->mu, &st->send_waiters);
  op->payload = &value;
  if (deadline) op->set_deadline(*deadline);
  auto ready = [&](WakeList& wake) {
    if (st->closed) {
      op->set_status(kClosed);
      return true;
    }
    if (st->can_push()) {
      st->push_locked(std::move(value), wake);
      op->set_status(kSent);
      return true;
    }
    return false;
  };
  co_await rt::detail::wait(*op, ready);
  switch (op->status()) {
    case kSent: co_return SendResult::Ok;
    case kClosed: co_return SendResult::Closed;
    default: co_return SendResult::Timeout;
  }
}

template <class T>
awaitable<void> closed(std::shared_ptr<State<T>> st) {
  auto op = std::make_shared<WaitOp>(&st->mu, &st->closed_waiters);
  auto ready = [&](WakeList&) { return st->closed; };
  co_await rt::detail::wait(*op, ready);
}

// Out is std::optional<T> (recv) or RecvResult<T> (recv_timeout): one coroutine either way.
template <class T, class Out>
awaitable<Out> recv(std::shared_ptr<State<T>> st, std::optional<Clock::time_point> deadline) {
  constexpr bool kResult = std::is_same_v<Out, RecvResult<T>>;
  auto take_locked = [&](WakeList& wake) {
    Out r = [&] {
      if constexpr (kResult) {
        return RecvResult<T>::value_of(std::move(st->queue.front()));
      } else {
        return Out(std::move(st->queue.front()));
      }
    }();
    st->queue.pop_front();
    st->admit_waiting_sender(wake);
    return r;
  };
  for (;;) {
    {
      WakeList wake;
      std::lock_guard<std::mutex> lock(st->mu);
      if (!st->queue.empty()) co_return take_locked(wake);
      if (st->senders == 0 || st->closed) {
        if constexpr (kResult) {
          co_return RecvResult<T>::closed();
        } else {
          co_return std::nullopt;
        }
      }
    }
    auto op = std::make_shared<WaitOp>(&st->mu, &st->recv_waiters);
    if (deadline) op->set_deadline(*deadline);
    auto ready = [&](WakeList&) { return !st->queue.empty() || st->senders == 0 || st->closed; };
    co_await rt::detail::wait(*op, ready);
    if constexpr (kResult) {
      if (op->status() == WaitOp::kTimedOut) {
        // A value that came with the deadline is still taken.
        WakeList wake;
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->queue.empty()) co_return RecvResult<T>::empty();
        co_return take_locked(wake);
      }
    }
  }
}

}  // namespace detail

template <class T>
class Sender : public rt::detail::SenderCount<detail::State<T>, &detail::State<T>::recv_waiters> {
  using Base = rt::detail::SenderCount<detail::State<T>, &detail::State<T>::recv_waiters>;

 public:
  Sender() = default;

  awaitable<bool> send(T value) const { return send_ok(detail::send<T>(require(), std::move(value), std::nullopt)); }

  SendResult try_send(T value) const {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.closed) return SendResult::Closed;
    if (!st.can_push()) return SendResult::Full;
    st.push_locked(std::move(value), wake);
    return SendResult::Ok;
  }

  awaitable<SendResult> send_timeout(T value, Clock::duration limit) const {
    return detail::send<T>(require(), std::move(value), rt::detail::deadline_after(limit));
  }

  // The receiver is gone or closed: sends fail.
  bool is_closed() const {
    auto& st = *require();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.closed;
  }
  awaitable<void> closed() const { return detail::closed<T>(require()); }

  std::size_t capacity() const { return require()->capacity; }
  bool same_channel(const Sender& other) const noexcept { return this->channel() == other.channel(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : Base(std::move(st)) {}

  static awaitable<bool> send_ok(awaitable<SendResult> op) { co_return co_await std::move(op) == SendResult::Ok; }

  const std::shared_ptr<detail::State<T>>& require() const { return this->state("mpsc::Sender is empty"); }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  bool valid() const noexcept { return st_ != nullptr; }

  awaitable<std::optional<T>> recv() { return detail::recv<T, std::optional<T>>(require(), std::nullopt); }
  awaitable<RecvResult<T>> recv_timeout(Clock::duration limit) {
    return detail::recv<T, RecvResult<T>>(require(), rt::detail::deadline_after(limit));
  }

  RecvResult<T> try_recv() {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.queue.empty()) {
      RecvResult<T> r = RecvResult<T>::value_of(std::move(st.queue.front()));
      st.queue.pop_front();
      st.admit_waiting_sender(wake);
      return r;
    }
    if (st.senders == 0 || st.closed) return RecvResult<T>::closed();
    return RecvResult<T>::empty();
  }

  void close() {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.closed) st.close_locked(wake);
  }

  // Values waiting in the queue.
  std::size_t size() const {
    auto& st = *require();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  const std::shared_ptr<detail::State<T>>& require() const {
    if (!st_) throw std::logic_error("mpsc::Receiver is empty");
    return st_;
  }

  void release() noexcept {
    if (!st_) return;
    std::shared_ptr<detail::State<T>> st = std::move(st_);
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->closed) st->close_locked(wake);
    dropped.swap(st->queue);
  }

  std::shared_ptr<detail::State<T>> st_;
};

// A channel holding at most `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc::channel capacity must be at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel without a bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quarrin::rt::mpsc
