#pragma once
// The sender side every multi-sender channel shares: copies of a sender count as senders of its
// channel, and when the last one goes the waiters on `Waiters` (the receivers) are woken so that
// they see the channel closed. The channel's State has `mu`, `senders` (starting at 1 for the
// first sender) and the queue.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "quarrin/runtime/detail/wait.hpp"

namespace quarrin::rt::detail {

template <class State, WaitQueue State::*Waiters>
class SenderCount {
 public:
  SenderCount() = default;
  explicit SenderCount(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
  SenderCount(const SenderCount& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard<std::mutex> lock(st_->mu);
      ++st_->senders;
    }
  }
  SenderCount(SenderCount&&) noexcept = default;
  SenderCount& operator=(const SenderCount& other) {
    if (this != &other) SenderCount(other).swap(*this);
    return *this;
  }
  SenderCount& operator=(SenderCount&& other) noexcept {
    if (this != &other) SenderCount(std::move(other)).swap(*this);
    return *this;
  }
  ~SenderCount() { release(); }
  void swap(SenderCount& other) noexcept { st_.swap(other.st_); }

  bool valid() const noexcept { return st_ != nullptr; }
  // Drops this handle now (as its destructor would).
  void reset() noexcept { release(); }

 protected:
  // The channel; `empty` is the logic_error's text for a sender that has none.
  const std::shared_ptr<State>& state(const char* empty) const {
    if (!st_) throw std::logic_error(empty);
    return st_;
  }
  const std::shared_ptr<State>& channel() const noexcept { return st_; }

 private:
  void release() noexcept {
    if (!st_) return;
    std::shared_ptr<State> st = std::move(st_);
    WakeList wake;
    std::lock_guard<std::mutex> lock(st->mu);
    if (--st->senders == 0) ((*st).*Waiters).wake_all(wake);
  }

  std::shared_ptr<State> st_;
};

}  // namespace quarrin::rt::detail
