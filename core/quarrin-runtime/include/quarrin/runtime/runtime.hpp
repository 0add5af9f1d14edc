#pragma once
// The process's asynchronous runtime: one io_context run by N worker threads, plus a pool of
// threads for blocking work (see blocking.hpp).
//
// Threading rules
// - Everything asynchronous in Quarrin runs as Asio C++20 coroutines (boost::asio::awaitable) on
//   this runtime. Start them with rt::spawn (task.hpp), which gives every task a strand of its
//   own, or with block_on from a thread that is not a worker.
// - Code running on a worker must never block (no libssh, SQLite, file or DNS calls, no waiting
//   on std::mutex held across slow work): hand such work to spawn_blocking.
// - The Runtime must outlive everything made from it: executors, strands, timers, sockets and
//   task handles refer to its io_context (that is Asio's rule for every I/O object).
// - GCC 12 destroys a lambda or brace-initialised aggregate temporary that appears in a co_await
//   expression twice when the awaited operation throws or the coroutine is destroyed while
//   suspended there (clang does not). Name such objects first:
//       auto job = [path] { return read_file(path); };   // not spawn_blocking(rt, [path] {...})
//       co_await spawn_blocking(rt, std::move(job));
//   GCC 12 also miscompiles a co_await written directly in an if condition (`if (!co_await x)`,
//   `if (co_await x) { co_return ...; }`: crash or endless loop); bind the result to a local first.
// - shutdown() stops the workers at once, waits for them and for running blocking jobs, and
//   drops blocking jobs not started yet. Tasks still pending are destroyed with the Runtime; their
//   handles then report them as cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace quarrin::rt {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using any_executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;

class BlockingPool;

namespace detail {
template <class T>
awaitable<void> store_into(awaitable<T> work, std::optional<T>* out) {
  T value = co_await std::move(work);
  out->emplace(std::move(value));
}
}  // namespace detail

class Runtime {
 public:
  struct Options {
    // Worker threads running the io_context; 0 means one per CPU the process may run on, at least 2.
    unsigned worker_threads = 0;
    // Upper bound of the blocking pool; threads are started on demand.
    std::size_t max_blocking_threads = 512;
    // A blocking thread idle this long exits.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // Thread names (at most 15 characters survive): "<name>-<n>" and "<name>-blk".
    std::string thread_name = "quarrin-rt";
    // Work a worker hands on (a task it wakes, an operation it completes) stays on that worker
    // rather than waking an idle one: a hand-off between tasks then costs no wake-up, at the
    // price of less parallelism for work that starts inside the runtime. Work from any other
    // thread (hop threads, the blocking pool, sockets becoming ready) still goes to an idle
    // worker. For a process whose workers mostly pass data along, like the daemon.
    bool keep_work_local = false;
  };

  Runtime();
  explicit Runtime(Options options);
  // Shuts down (see shutdown), then destroys every pending task. Must not run on a worker.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor. Work posted straight to it may run on any worker at the same time;
  // use make_strand() or spawn() for anything with state.
  any_executor executor() const noexcept;
  any_executor get_executor() const noexcept { return executor(); }
  any_executor make_strand() const;
  boost::asio::io_context& context() noexcept;
  BlockingPool& blocking_pool() noexcept;
  std::size_t worker_threads() const noexcept;

  // Runs `main` on a fresh strand and waits for it on the calling thread: for mains and tests.
  // Returns its value or rethrows its exception; throws TaskCancelled (task.hpp) when the
  // runtime is shut down before `main` finished, std::logic_error when called on a worker.
  void block_on(awaitable<void> main);
  template <class T>
  T block_on(awaitable<T> main) {
    std::optional<T> out;
    block_on(detail::store_into(std::move(main), &out));
    return std::move(*out);
  }

  // Stops the workers, joins them, then shuts the blocking pool down (running jobs finish, queued
  // ones are dropped and their waiters destroyed with the tasks). Idempotent; thread-safe. On a
  // worker thread it only stops the runtime; joining is then left to the destructor.
  void shutdown();
  bool is_shut_down() const noexcept;

  // True on one of this runtime's worker threads.
  bool is_worker_thread() const noexcept;
  // The runtime whose worker or blocking thread the caller is on, else null.
  static Runtime* current() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarrin::rt
