#pragma once
// The application's async model: Asio C++20 coroutines, as in the daemon, on two places to run.
//
//   AppRuntime app;                              // on the main thread, after QCoreApplication
//   app.main_executor()                          the Qt main thread (store and view code)
//   app.background()                             the runtime toolkit's Runtime: an io_context with
//                                                worker threads (sockets, timers) and a blocking
//                                                pool (keyring, files, processes)
//
// A coroutine stays on the executor it was spawned on; work elsewhere is awaited:
//
//   R r = co_await on_background(app.background(), [=] { return keyring.fetch(ref); });
//   R r = co_await on_main([=] { return store.snapshot(); });   // from a background coroutine
//   T t = co_await run_on(app.background_executor(), socket_reader(...));
//
// each resuming the caller on its own executor. Tasks, cancellation and groups are the runtime
// toolkit's (quarrin/runtime/task.hpp, cancel.hpp) and work with the main executor as given:
// rt::spawn(app.main_executor(), ...) runs a task on the main thread, and a task's children kept
// in ScopedTask or TaskSet objects inside its coroutine are aborted when the task is aborted (its
// next co_await throws operation_aborted and unwinding destroys them).
// Shared in-flight work: single_flight.hpp. Waits resumed exactly once: once_wait.hpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "quarrin/app/async/main_context.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::app {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// The main-thread context and the background runtime, destroyed in the safe order (the runtime
// first: its pending hand-overs to the main thread are then dropped by a context still alive).
class AppRuntime {
 public:
  AppRuntime() : AppRuntime(rt::Runtime::Options{.worker_threads = 2, .thread_name = "quarrin-app"}) {}
  explicit AppRuntime(rt::Runtime::Options background) : background_(std::move(background)) {}

  MainContext& main() noexcept { return main_; }
  boost::asio::any_io_executor main_executor() noexcept { return main_.get_executor(); }
  rt::Runtime& background() noexcept { return background_; }
  boost::asio::any_io_executor background_executor() const noexcept { return background_.executor(); }

 private:
  MainContext main_;
  rt::Runtime background_;
};

namespace detail {

template <class F, class R>
awaitable<R> call_here(F fn) {
  if constexpr (std::is_void_v<R>)
    std::invoke(fn);
  else
    co_return std::invoke(fn);
}

}  // namespace detail

// Runs `work` as a coroutine on `ex` and waits for it; the caller resumes on its own executor with
// the result or the exception. Cancelling the caller cancels `work` (terminal).
template <class T>
awaitable<T> run_on(boost::asio::any_io_executor ex, awaitable<T> work) {
  return boost::asio::co_spawn(std::move(ex), std::move(work), boost::asio::use_awaitable);
}

// Calls `fn` on the main thread and resumes the caller on its own executor with its result or
// exception; on the main thread already it is called in place. `fn` should be quick: it holds up
// the event loop.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> on_main(MainContext& main, F fn) {
  if (main.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      co_return;
    } else {
      co_return std::invoke(fn);
    }
  }
  if constexpr (std::is_void_v<R>)
    co_await run_on<R>(main.get_executor(), detail::call_here<F, R>(std::move(fn)));
  else
    co_return co_await run_on<R>(main.get_executor(), detail::call_here<F, R>(std::move(fn)));
}

// Same, with MainContext::current(); throws std::logic_error when there is none.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> on_main(F fn) {
  MainContext* main = MainContext::current();
  if (!main) throw std::logic_error("on_main: no MainContext");
  return on_main<F, R>(*main, std::move(fn));
}

// Calls `fn` (blocking work) on the background runtime's blocking pool; the caller resumes on its
// own executor. Cancelling the caller resumes it at once; `fn` runs to its end regardless.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> on_background(rt::Runtime& background, F fn) {
  return rt::spawn_blocking<F, R>(background, std::move(fn));
}

}  // namespace quarrin::app
