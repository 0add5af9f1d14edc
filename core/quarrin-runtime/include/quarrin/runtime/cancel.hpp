#pragma once
// CancellationToken: a shared "stop" flag that tasks can poll or wait on, for cancelling work owned
// by something other than one task handle.
//
//   CancellationToken token;
//   auto child = token.child_token();   // cancelled with its parent (not the other way round)
//   co_await token.cancelled();         // returns once cancel() was called
//   token.cancel();                     // idempotent; wakes every waiter, cancels the children
//   auto guard = token.drop_guard();    // cancels the token when `guard` is destroyed
//   std::optional<T> r = co_await run_until_cancelled(token, op());   // nullopt if cancelled first
//
// Copies share one state. Thread-safe; cancelled() is itself cancellable.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::rt {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  awaitable<void> cancelled() const;
  // As cancelled(), for the stopper of a race (run_until_cancelled(), race()): cancelled by the
  // race, it ends without an exception (see detail::sleep_stopper in time.hpp).
  awaitable<void> cancelled_stopper() const;
  CancellationToken child_token() const;

  struct State;

  // Cancels the token when destroyed, unless disarmed.
  class [[nodiscard]] DropGuard {
   public:
    DropGuard(DropGuard&& other) noexcept : st_(std::move(other.st_)) {}
    DropGuard& operator=(DropGuard&&) noexcept;
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard();
    // Keeps the token uncancelled; returns it.
    CancellationToken disarm() noexcept;

   private:
    friend class CancellationToken;
    explicit DropGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };
  DropGuard drop_guard() const { return DropGuard(st_); }

 private:
  friend class DropGuard;
  explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Runs `work` until it finishes or `token` is cancelled; in the latter case `work` is cancelled
// and has finished when this returns nullopt (semantics as for timeout(), time.hpp).
template <class T>
requires(!std::is_void_v<T>) awaitable<std::optional<T>> run_until_cancelled(CancellationToken token,
                                                                             awaitable<T> work) {
  std::optional<T> out;
  co_await detail::run_unless(detail::store_into(std::move(work), &out), token.cancelled_stopper());
  co_return std::move(out);
}

// True when `work` finished before `token` was cancelled.
awaitable<bool> run_until_cancelled(CancellationToken token, awaitable<void> work);

// Runs `work`; when it ends by cancellation (operation_aborted: its task aborted, a timeout or
// token it ran under), runs `cleanup` to its end before the cancellation goes on. Once cancelled
// a coroutine cannot await anything (every co_await throws at once), so state that the aborted
// work must not leave behind (a temporary file, a half-made record) is undone here. The
// cancellation does not reach `cleanup`, which must therefore bound itself in time; what it
// throws is dropped. Afterwards the caller is as cancelled as before: operation_aborted is
// rethrown and its next co_await throws again. `cleanup` is not started when `work` ends
// otherwise.
awaitable<void> cleanup_on_cancel(awaitable<void> work, awaitable<void> cleanup);

template <class T>
requires(!std::is_void_v<T>) awaitable<T> cleanup_on_cancel(awaitable<T> work, awaitable<void> cleanup) {
  std::optional<T> out;
  co_await cleanup_on_cancel(detail::store_into(std::move(work), &out), std::move(cleanup));
  co_return std::move(*out);
}

}  // namespace quarrin::rt
