#pragma once
// The application's main thread as an Asio execution context.
//
// Store and view code lives on the Qt main thread. `MainContext` turns that thread's event loop
// into a place Asio can run work: its executor (`MainExecutor`) queues function objects that the
// QCoreApplication event loop runs in order, so
//
//   MainContext main;                                   // on the main thread, after QCoreApplication
//   co_spawn(main.get_executor(), store_coroutine(), detached);
//   rt::spawn(main.get_executor(), store_coroutine());  // the runtime toolkit's tasks work as well
//
// run coroutines on the main thread. Completion handlers of I/O objects living elsewhere (a socket
// on the background runtime's io_context, a channel of the runtime toolkit) resume such a
// coroutine back on the main thread, because the coroutine's executor is associated with them.
//
// Executor semantics are those of io_context's: `post` (blocking.never) always queues;
// `dispatch` (blocking.possibly, the default) runs the function at once when called on the main
// thread. Functions run in the order they were queued. An exception escaping a function is
// logged through the project's logger and the loop carries on (as the runtime's workers do).
//
// Timers and sockets may also be created with the main executor; their I/O is then driven by a
// helper thread that Asio starts for this context, and their handlers run on the main thread.
//
// Lifetime: create the context on the QCoreApplication's thread while the application exists;
// destroy it on that thread before the application. Everything made from it (executors, strands,
// timers, task handles) must be gone or unused by then, as for any io_context. Destruction shuts
// the context's services down (pending waits and timers are abandoned), then destroys queued
// functions without running them; suspended coroutines are destroyed with them. Functions queued
// from other threads during destruction are dropped.
//
// Nested event loops (a modal dialog, QEventLoop::exec in a handler) keep running queued work.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarrin::app {

class MainContext;

namespace detail {

// A queued unit of work for the main thread.
class MainWork {
 public:
  MainWork() = default;
  MainWork(const MainWork&) = delete;
  MainWork& operator=(const MainWork&) = delete;
  virtual ~MainWork() = default;
  virtual void run() = 0;
  MainWork* next = nullptr;  // intrusive queue link, owned by the context
};

template <class F>
class MainWorkFn final : public MainWork {
 public:
  explicit MainWorkFn(F&& fn) : fn_(std::move(fn)) {}
  explicit MainWorkFn(const F& fn) : fn_(fn) {}
  void run() override { std::move(fn_)(); }

 private:
  F fn_;
};

}  // namespace detail

// An Asio standard executor running function objects on the Qt main thread. Cheap to copy.
class MainExecutor {
 public:
  explicit MainExecutor(MainContext& ctx) noexcept : ctx_(&ctx) {}

  MainContext& query(boost::asio::execution::context_t) const noexcept { return *ctx_; }
  constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  static constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.fork;
  }
  MainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return MainExecutor(ctx_, true); }
  MainExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return MainExecutor(ctx_, false);
  }
  MainExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  MainExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const;

  // True on the main thread.
  bool running_in_this_thread() const noexcept;
  MainContext& context() const noexcept { return *ctx_; }

  friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept {
    return a.ctx_ == b.ctx_ && a.never_ == b.never_;
  }
  friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept { return !(a == b); }

 private:
  MainExecutor(MainContext* ctx, bool never) noexcept : ctx_(ctx), never_(never) {}
  MainContext* ctx_;
  bool never_ = false;
};

class MainContext : public boost::asio::execution_context {
 public:
  using executor_type = MainExecutor;

  // Throws std::logic_error without a QCoreApplication or off its thread, or when another
  // MainContext exists.
  MainContext();
  ~MainContext();
  MainContext(const MainContext&) = delete;
  MainContext& operator=(const MainContext&) = delete;

  MainExecutor get_executor() noexcept { return MainExecutor(*this); }
  bool is_main_thread() const noexcept { return std::this_thread::get_id() == thread_; }

  // The context alive in this process, or null.
  static MainContext* current() noexcept;

  // Queues `work` for the main thread (any thread; never runs it inline).
  void post(std::unique_ptr<detail::MainWork> work) noexcept;

  // Runs the event loop (a nested one when called inside a handler) until `main`, spawned on
  // this context, has finished, and returns its result or rethrows its exception. For mains,
  // shutdown sequences and tests; must be called on the main thread. With a limit, a `main` that
  // has not finished by then is cancelled (terminal) and waited for; it then ends with
  // operation_aborted unless it catches that.
  void block_on(boost::asio::awaitable<void> main,
                std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  template <class T>
  T block_on(boost::asio::awaitable<T> main, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    std::optional<T> out;
    block_on(store_into(std::move(main), &out), limit);
    return std::move(*out);
  }

  // Functions queued and not yet run.
  std::size_t pending() const noexcept;

 private:
  template <class T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>* out) {
    T value = co_await std::move(work);
    out->emplace(std::move(value));
  }

  struct Impl;
  friend struct Impl;
  std::thread::id thread_;
  std::unique_ptr<Impl> impl_;
};

inline bool MainExecutor::running_in_this_thread() const noexcept { return ctx_->is_main_thread(); }

template <class F>
void MainExecutor::execute(F&& f) const {
  using Fn = std::decay_t<F>;
  if (!never_ && ctx_->is_main_thread()) {
    // Runs in place, as io_context's executor does inside run(); the copy keeps `f` itself
    // untouched should it throw.
    Fn fn(std::forward<F>(f));
    std::move(fn)();
    return;
  }
  ctx_->post(std::make_unique<detail::MainWorkFn<Fn>>(std::forward<F>(f)));
}

static_assert(boost::asio::execution::is_executor<MainExecutor>::value);

}  // namespace quarrin::app
