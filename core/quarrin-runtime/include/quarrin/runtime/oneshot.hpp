#pragma once
// A single value from one sender to one receiver (e.g. the answer to a request).
//
//   auto [tx, rx] = oneshot::channel<T>();
//
// Sender (move-only)
//   bool send(T)                       false when the receiver is gone or closed, or a value was
//                                      sent already (the value is dropped)
//   bool is_closed(); awaitable<void> closed()   the receiver is gone or closed
//   destroying a Sender that has not sent closes the channel: the receiver gets nullopt
// Receiver (move-only)
//   awaitable<std::optional<T>> recv() the value, or nullopt when the sender went away without
//                                      sending (or the value was received already)
//   RecvResult<T> try_recv()           Value / Empty / Closed
//   void close()                       later sends fail; a value already sent can still be
//                                      received, otherwise recv() returns nullopt
//
// Threading: thread-safe; both ends may live on different strands or threads. recv() and closed()
// are cancellable; a cancelled recv() leaves a value that arrives later in the channel.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quarrin/runtime/detail/wait.hpp"
#include "quarrin/runtime/recv_result.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt::oneshot {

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
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
  WaitQueue recv_waiters;
  WaitQueue closed_waiters;
};

template <class T>
awaitable<std::optional<T>> recv(std::shared_ptr<State<T>> st) {
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->sender_done) {
      std::optional<T> value = std::move(st->value);
      st->value.reset();
      co_return value;
    }
  }
  auto op = std::make_shared<WaitOp>(&st->mu, &st->recv_waiters);
  auto ready = [&](WakeList&) { return st->sender_done; };
  co_await rt::detail::wait(*op, ready);
  std::lock_guard<std::mutex> lock(st->mu);
  std::optional<T> value = std::move(st->value);
  st->value.reset();
  co_return value;
}

template <class T>
awaitable<void> closed(std::shared_ptr<State<T>> st) {
  auto op = std::make_shared<WaitOp>(&st->mu, &st->closed_waiters);
  auto ready = [&](WakeList&) { return st->receiver_gone; };
  co_await rt::detail::wait(*op, ready);
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  bool valid() const noexcept { return st_ != nullptr; }

  bool send(T value) {
    if (!st_) return false;
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->sender_done || st_->receiver_gone) return false;
    st_->value.emplace(std::move(value));
    st_->sender_done = true;
    st_->recv_waiters.wake_all(wake);
    return true;
  }

  // The receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->receiver_gone;
  }
  awaitable<void> closed() const {
    if (!st_) throw std::logic_error("oneshot::Sender is empty");
    return detail::closed<T>(st_);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::shared_ptr<detail::State<T>> st = std::move(st_);
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->sender_done) {
      st->sender_done = true;
      st->recv_waiters.wake_all(wake);
    }
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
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

  awaitable<std::optional<T>> recv() {
    if (!st_) throw std::logic_error("oneshot::Receiver is empty");
    return detail::recv<T>(st_);
  }

  RecvResult<T> try_recv() {
    if (!st_) throw std::logic_error("oneshot::Receiver is empty");
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->sender_done) return RecvResult<T>::empty();
    if (!st_->value) return RecvResult<T>::closed();
    RecvResult<T> r = RecvResult<T>::value_of(std::move(*st_->value));
    st_->value.reset();
    return r;
  }

  void close() {
    if (!st_) return;
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->receiver_gone) {
      st_->receiver_gone = true;
      st_->closed_waiters.wake_all(wake);
    }
    st_->sender_done = true;  // nothing can be sent any more: recv() ends with what is there
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::shared_ptr<detail::State<T>> st = std::move(st_);
    std::optional<T> dropped;  // destroyed after the lock is released
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    dropped = std::move(st->value);
    st->value.reset();
    if (!st->receiver_gone) {
      st->receiver_gone = true;
      st->closed_waiters.wake_all(wake);
    }
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quarrin::rt::oneshot
