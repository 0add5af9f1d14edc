#include "quarrin/runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "current.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::rt {

namespace asio = boost::asio;

namespace {
thread_local Runtime* tls_runtime = nullptr;
thread_local const Runtime* tls_worker_of = nullptr;

// The CPUs this process may run on, which is what a worker can use: a process confined to a few
// (taskset, a container's cpuset) ran a worker per CPU of the machine, and the extra workers only
// woke and slept in turn on the same cores.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}
}  // namespace

namespace detail {
void set_current_runtime(Runtime* runtime) noexcept { tls_runtime = runtime; }

void set_thread_name(const char* name) noexcept {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}
}  // namespace detail

namespace {
// One block_on call: finished by its task, or by shutdown() when the task can no longer run.
struct BlockOn {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    error = std::move(e);
    cv.notify_all();
  }
};
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        // Asio's hint of one thread keeps handlers a worker posts on that worker and stops it
        // from waking another whenever more than one handler is queued; every lock stays in
        // place, so more threads may run the context all the same.
        io(std::in_place, options.keep_work_local ? 1 : static_cast<int>(options.worker_threads)),
        guard(asio::make_work_guard(*io)),
        pool(BlockingPool::Options{options.max_blocking_threads, options.blocking_keep_alive,
                                   options.thread_name + "-blk"}) {}

  Options options;
  // Destroyed explicitly by ~Runtime, after the pool and while everything else is still intact.
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  BlockingPool pool;
  std::vector<std::thread> workers;
  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<BlockOn>> block_ons;  // guarded by mu
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  if (options.worker_threads == 0) options.worker_threads = std::max(2u, usable_cpus());
  impl_ = std::make_unique<Impl>(std::move(options));
  impl_->pool.set_owner(this);
  for (unsigned i = 0; i < impl_->options.worker_threads; ++i) {
    impl_->workers.emplace_back([this, i] {
      tls_runtime = this;
      tls_worker_of = this;
      detail::set_thread_name((impl_->options.thread_name + "-" + std::to_string(i)).c_str());
      for (;;) {
        try {
          impl_->io->run();
          return;
        } catch (const std::exception& e) {
          // A plain handler threw (tasks catch their own exceptions). Keep the worker serving.
          std::fprintf(stderr, "quarrin runtime: exception escaped a handler: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "quarrin runtime: exception escaped a handler\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  if (is_worker_thread()) {
    std::fprintf(stderr, "quarrin runtime: destroyed on one of its own worker threads\n");
    std::terminate();
  }
  shutdown();
  // Destroys every pending handler, and with them the suspended tasks, while the pool is gone
  // (nothing can post into the context any more) and this object is still whole.
  impl_->io.reset();
}

any_executor Runtime::executor() const noexcept { return impl_->io->get_executor(); }

any_executor Runtime::make_strand() const { return asio::make_strand(impl_->io->get_executor()); }

asio::io_context& Runtime::context() noexcept { return *impl_->io; }

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->pool; }

std::size_t Runtime::worker_threads() const noexcept { return impl_->options.worker_threads; }

bool Runtime::is_worker_thread() const noexcept { return tls_worker_of == this; }

Runtime* Runtime::current() noexcept { return tls_runtime; }

bool Runtime::is_shut_down() const noexcept {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->stopped;
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->stopped) {
      impl_->stopped = true;
      impl_->guard.reset();
      impl_->io->stop();
    }
    if (is_worker_thread()) return;  // the destructor joins
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  // Nothing runs any more: whoever waits in block_on would wait forever.
  std::vector<std::weak_ptr<BlockOn>> block_ons;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    block_ons.swap(impl_->block_ons);
  }
  for (auto& weak : block_ons)
    if (auto b = weak.lock())
      b->finish(std::make_exception_ptr(TaskCancelled("the runtime shut down before block_on's task finished")));
  impl_->pool.shutdown();
}

void Runtime::block_on(awaitable<void> main) {
  if (is_worker_thread()) throw std::logic_error("Runtime::block_on called on one of the runtime's workers");
  auto state = std::make_shared<BlockOn>();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) throw TaskCancelled("block_on called on a runtime that is shut down");
    std::erase_if(impl_->block_ons, [](const auto& w) { return w.expired(); });
    impl_->block_ons.push_back(state);
  }
  asio::co_spawn(make_strand(), std::move(main), [state](std::exception_ptr error) { state->finish(error); });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace quarrin::rt
