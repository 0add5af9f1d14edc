#pragma once
// Blocking work (libssh, SQLite, files, DNS, anything that may sleep) runs on a pool of plain
// threads, never on the runtime's workers.
//
//   awaitable<R> spawn_blocking(Runtime&, F)       F() -> R runs on the runtime's blocking pool
//   awaitable<R> spawn_blocking(BlockingPool&, F)
//   awaitable<R> spawn_blocking(F)                 on Runtime::current()'s pool
//
// The awaiting coroutine resumes on its own executor with F's result, or F's exception rethrown.
// Cancelling the awaiting coroutine (abort, timeout) resumes it at once with operation_aborted;
// F itself cannot be interrupted: it runs to its end and its result is dropped.
//
// The pool starts threads on demand up to a limit and lets idle ones exit after a keep-alive.
// When all threads are busy, jobs queue in FIFO order.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quarrin/runtime/runtime.hpp"

namespace quarrin::rt {

namespace detail {
// A unit of blocking work. run() must not throw; a job destroyed without having run cancels
// whatever waits for it.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};
}  // namespace detail

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::string thread_name = "quarrin-blk";
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  // shutdown(), then waits for the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; throws std::runtime_error after shutdown (the job is then destroyed unrun).
  void execute(std::unique_ptr<detail::BlockingJob> job);
  // Refuses new jobs, drops queued ones, waits for running ones to finish. Idempotent. Called on
  // one of the pool's own threads it does not wait.
  void shutdown();

  std::size_t thread_count() const;
  std::size_t idle_threads() const;
  // Jobs waiting for a thread.
  std::size_t queued_jobs() const;

 private:
  friend class Runtime;
  void set_owner(Runtime* owner) noexcept;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;

  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>)
      return;
    else
      return std::move(*value);
  }
};

// Runs `fn` into `out` on the pool thread; `fn` is destroyed there too.
template <class F, class R>
class BlockingCall final {
 public:
  BlockingCall(F fn, std::shared_ptr<BlockingOutcome<R>> out) : fn_(std::move(fn)), out_(std::move(out)) {}
  void operator()() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn_);
        out_->value.emplace(true);
      } else {
        out_->value.emplace(std::invoke(fn_));
      }
    } catch (...) {
      out_->error = std::current_exception();
    }
  }

 private:
  F fn_;
  std::shared_ptr<BlockingOutcome<R>> out_;
};

template <class Call>
class BlockingCallJob final : public BlockingJob {
 public:
  explicit BlockingCallJob(Call call) : call_(std::move(call)) {}
  void run() noexcept override { call_(); }

 private:
  Call call_;
};

// Runs `work` on `pool` and resumes the caller on its executor when it is done.
awaitable<void> run_blocking(BlockingPool& pool, std::unique_ptr<BlockingJob> work);
BlockingPool& current_blocking_pool();

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> spawn_blocking(BlockingPool& pool, F fn) {
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  co_await detail::run_blocking(pool, std::make_unique<detail::BlockingCallJob<detail::BlockingCall<F, R>>>(
                                          detail::BlockingCall<F, R>(std::move(fn), out)));
  co_return out->take();
}

template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> spawn_blocking(Runtime& runtime, F fn) {
  return spawn_blocking<F, R>(runtime.blocking_pool(), std::move(fn));
}

// Uses the pool of Runtime::current(); throws std::logic_error off the runtime's threads.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> spawn_blocking(F fn) {
  return spawn_blocking<F, R>(detail::current_blocking_pool(), std::move(fn));
}

}  // namespace quarrin::rt
