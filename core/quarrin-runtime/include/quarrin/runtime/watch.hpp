#pragma once
// Latest-value broadcast: receivers see the newest value and wait for changes (the daemon's
// shutdown flag is one).
//
//   auto [tx, rx] = watch::channel<T>(initial);
//
// Sender (copyable; when the last copy is gone the channel is closed)
//   bool send(T)                  stores the value and wakes every receiver; returns whether any
//                                 receiver exists. The value is stored even when none does, so a
//                                 receiver subscribed later still sees it.
//   T send_replace(T)             same, returning the previous value
//   void send_modify(F)           F(T&) edits the value in place; always counts as a change
//   bool send_if_modified(F)      F(T&) -> bool; a change (and wake-up) only when F returns true
//   T borrow()                    a copy of the current value
//   Receiver<T> subscribe()       a receiver that has seen the current value
//   std::size_t receiver_count(); bool is_closed() (no receivers); awaitable<void> closed()
// Receiver (copyable; a copy starts with the same seen version; the channel's value counts as
//           seen when the receiver was made by channel() or subscribe())
//   T borrow()                    a copy of the current value (does not mark it seen)
//   T borrow_and_update()         same, marking it seen
//   bool has_changed()            a value newer than the last seen one is there
//   void mark_seen(); void mark_changed()
//   awaitable<bool> changed()     waits for a value newer than the last seen one and marks it seen:
//                                 true; false when every sender is gone and the newest value was
//                                 seen already
//   awaitable<std::optional<T>> wait_for(P)   the first value (the current one included) for which
//                                 P(const T&) holds, marked seen; nullopt when every sender is gone
//                                 first
//
// Threading: thread-safe; senders and receivers may live on different strands or threads.
// changed(), wait_for() and closed() are cancellable. Values are copied out under the channel's
// mutex; keep T cheap to copy. P and F run under that mutex for send_* and outside it for wait_for;
// they must not use the channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quarrin/runtime/detail/sender_count.hpp"
#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

using rt::detail::WaitOp;
using rt::detail::WaitQueue;
using rt::detail::WakeList;

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}

  // Under mu.
  void changed_locked(WakeList& wake) {
    ++version;
    changed_waiters.wake_all(wake);
  }

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue changed_waiters;
  WaitQueue closed_waiters;  // Sender::closed(): every receiver gone
};

// One receiver: its channel and the last version it saw (guarded by the channel's mutex). Shared
// with its pending waits, so moving the Receiver while it waits is harmless.
template <class T>
struct Cursor {
  Cursor(std::shared_ptr<State<T>> s, std::uint64_t v) : st(std::move(s)), seen(v) {}
  ~Cursor() {
    WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    if (--st->receivers == 0) st->closed_waiters.wake_all(wake);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  std::shared_ptr<State<T>> st;
  std::uint64_t seen;
};

template <class T>
std::shared_ptr<Cursor<T>> make_cursor(const std::shared_ptr<State<T>>& st, std::optional<std::uint64_t> seen) {
  std::lock_guard<std::mutex> lock(st->mu);
  ++st->receivers;
  return std::make_shared<Cursor<T>>(st, seen.value_or(st->version));
}

template <class T>
awaitable<bool> changed(std::shared_ptr<Cursor<T>> c) {
  State<T>& st = *c->st;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.version != c->seen) {
        c->seen = st.version;
        co_return true;
      }
      if (st.senders == 0) co_return false;
    }
    auto op = std::make_shared<WaitOp>(&st.mu, &st.changed_waiters);
    auto ready = [&](WakeList&) { return st.version != c->seen || st.senders == 0; };
    co_await rt::detail::wait(*op, ready);
  }
}

// The first value for which `pred` holds. Quiet (the stopper of a race): cancelled, it ends with
// nullopt and no exception; otherwise the cancellation throws.
template <bool Quiet, class T, class P>
awaitable<std::optional<T>> wait_until(std::shared_ptr<Cursor<T>> c, P pred) {
  State<T>& st = *c->st;
  for (;;) {
    std::optional<T> value;
    std::uint64_t version;
    bool closed;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      value.emplace(st.value);
      version = st.version;
      closed = st.senders == 0;
    }
    if (pred(static_cast<const T&>(*value))) {
      std::lock_guard<std::mutex> lock(st.mu);
      c->seen = version;
      co_return value;
    }
    if (closed) co_return std::nullopt;
    auto op = std::make_shared<WaitOp>(&st.mu, &st.changed_waiters);
    auto ready = [&](WakeList&) { return st.version != version || st.senders == 0; };
    if constexpr (Quiet) {
      if (!co_await rt::detail::wait_quietly(*op, ready)) co_return std::nullopt;
    } else {
      co_await rt::detail::wait(*op, ready);
    }
  }
}

template <class T>
awaitable<void> closed(std::shared_ptr<State<T>> st) {
  auto op = std::make_shared<WaitOp>(&st->mu, &st->closed_waiters);
  auto ready = [&](WakeList&) { return st->receivers == 0; };
  co_await rt::detail::wait(*op, ready);
}

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) {
    if (other.c_) {
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(other.c_->st->mu);
        seen = other.c_->seen;
      }
      c_ = detail::make_cursor(other.c_->st, seen);
    }
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&&) noexcept = default;

  bool valid() const noexcept { return c_ != nullptr; }

  T borrow() const {
    auto& st = *require()->st;
    std::lock_guard<std::mutex> lock(st.mu);
    return st.value;
  }
  T borrow_and_update() {
    auto& c = *require();
    std::lock_guard<std::mutex> lock(c.st->mu);
    c.seen = c.st->version;
    return c.st->value;
  }
  bool has_changed() const {
    auto& c = *require();
    std::lock_guard<std::mutex> lock(c.st->mu);
    return c.seen != c.st->version;
  }
  void mark_seen() {
    auto& c = *require();
    std::lock_guard<std::mutex> lock(c.st->mu);
    c.seen = c.st->version;
  }
  void mark_changed() {
    auto& c = *require();
    std::lock_guard<std::mutex> lock(c.st->mu);
    c.seen = c.st->version - 1;
  }

  awaitable<bool> changed() { return detail::changed<T>(require()); }

  template <class P>
  awaitable<std::optional<T>> wait_for(P pred) {
    return detail::wait_until<false, T, P>(require(), std::move(pred));
  }
  // As wait_for, for the stopper of a race (rt::first_of): cancelled by the race, it ends with
  // nullopt rather than an exception, which the race would only catch and drop.
  template <class P>
  awaitable<std::optional<T>> wait_for_stopper(P pred) {
    return detail::wait_until<true, T, P>(require(), std::move(pred));
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::Cursor<T>> c) : c_(std::move(c)) {}

  const std::shared_ptr<detail::Cursor<T>>& require() const {
    if (!c_) throw std::logic_error("watch::Receiver is empty");
    return c_;
  }

  std::shared_ptr<detail::Cursor<T>> c_;
};

template <class T>
class Sender : public rt::detail::SenderCount<detail::State<T>, &detail::State<T>::changed_waiters> {
  using Base = rt::detail::SenderCount<detail::State<T>, &detail::State<T>::changed_waiters>;

 public:
  Sender() = default;

  bool send(T value) const {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    std::swap(st.value, value);  // the old value is destroyed after the lock is released
    st.changed_locked(wake);
    return st.receivers > 0;
  }

  T send_replace(T value) const { return send_replace_(std::move(value)); }

  template <class F>
  void send_modify(F&& modify) const {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    modify(st.value);
    st.changed_locked(wake);
  }

  template <class F>
  bool send_if_modified(F&& modify) const {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    if (!modify(st.value)) return false;
    st.changed_locked(wake);
    return true;
  }

  T borrow() const {
    auto& st = *require();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.value;
  }

  Receiver<T> subscribe() const { return Receiver<T>(detail::make_cursor<T>(require(), std::nullopt)); }

  std::size_t receiver_count() const {
    auto& st = *require();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }
  awaitable<void> closed() const { return detail::closed<T>(require()); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : Base(std::move(st)) {}

  const std::shared_ptr<detail::State<T>>& require() const { return this->state("watch::Sender is empty"); }

  T send_replace_(T value) const {
    auto& st = *require();
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st.mu);
    std::swap(st.value, value);
    st.changed_locked(wake);
    return value;
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Receiver<T> rx(detail::make_cursor<T>(st, std::nullopt));
  return {Sender<T>(std::move(st)), std::move(rx)};
}

}  // namespace quarrin::rt::watch
