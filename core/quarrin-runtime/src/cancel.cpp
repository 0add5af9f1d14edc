#include "quarrin/runtime/cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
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
// Quiet: the stopper of a race, which ends without an exception when the race cancels it.
template <bool Quiet>
awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> st) {
  auto op = std::make_shared<WaitOp>(&st->mu, &st->waiters);
  auto ready = [&](WakeList&) { return st->cancelled; };
  if constexpr (Quiet) {
    (void)co_await detail::wait_quietly(*op, ready);
  } else {
    co_await detail::wait(*op, ready);
  }
}
}  // namespace

awaitable<void> CancellationToken::cancelled() const { return wait_cancelled<false>(st_); }
awaitable<void> CancellationToken::cancelled_stopper() const { return wait_cancelled<true>(st_); }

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

CancellationToken CancellationToken::DropGuard::disarm() noexcept { return CancellationToken(std::move(st_)); }

awaitable<bool> run_until_cancelled(CancellationToken token, awaitable<void> work) {
  co_return co_await detail::run_unless(std::move(work), token.cancelled_stopper());
}

awaitable<void> cleanup_on_cancel(awaitable<void> work, awaitable<void> cleanup) {
  namespace asio = boost::asio;
  std::exception_ptr aborted;
  try {
    co_await std::move(work);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = std::current_exception();
  }
  // The awaits below must not throw for the cancellation already delivered; a cancellation is
  // delivered once, so none arrives while they wait. The clean-up runs as a coroutine of its own,
  // whose state knows nothing of this one's cancellation.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  try {
    co_await asio::co_spawn(ex, std::move(cleanup), asio::use_awaitable);
  } catch (const std::exception&) {
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::rethrow_exception(aborted);
}

}  // namespace quarrin::rt
