#include "quarrin/runtime/cancel.hpp"

#include <mutex>
#include <vector>

#include "quarrin/runtime/detail/wait.hpp"

namespace quarrin::rt {

using detail::WaitOp;
using detail::WakeList;

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  detail::WaitQueue waiters;
  std::vector<std::weak_ptr<State>> children;

  static void cancel(const std::shared_ptr<State>& st) {
    std::vector<std::weak_ptr<State>> children;
    {
      WakeList wake;
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->cancelled) return;
      st->cancelled = true;
      st->waiters.wake_all(wake);
      children.swap(st->children);
    }
    for (auto& weak : children)
      if (auto child = weak.lock()) cancel(child);
  }
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { State::cancel(st_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->cancelled;
}

namespace {
awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> st) {
  auto op = std::make_shared<WaitOp>(&st->mu, &st->waiters);
  auto ready = [&](WakeList&) { return st->cancelled; };
  co_await detail::wait(*op, ready);
}
}  // namespace

awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(st_); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->cancelled) {
      // Forget children that are gone, so a long-lived parent does not accumulate them.
      std::erase_if(st_->children, [](const auto& w) { return w.expired(); });
      st_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancelled = true;
  return CancellationToken(std::move(child));
}

CancellationToken::DropGuard& CancellationToken::DropGuard::operator=(DropGuard&& other) noexcept {
  if (this != &other) {
    if (st_) State::cancel(st_);
    st_ = std::move(other.st_);
  }
  return *this;
}

CancellationToken::DropGuard::~DropGuard() {
  if (st_) State::cancel(st_);
}

CancellationToken CancellationToken::DropGuard::disarm() noexcept {
  return CancellationToken(std::move(st_));
}

awaitable<bool> run_until_cancelled(CancellationToken token, awaitable<void> work) {
  co_return co_await detail::run_unless(std::move(work), token.cancelled());
}

}  // namespace quarrin::rt
