// The runtime itself, the blocking pool, and what is left behind when a runtime goes away.
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using RuntimeBasics = RuntimeTest;

TEST_F(RuntimeBasics, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(run([]() -> awaitable<std::string> {
              co_await sleep(1ms);
              co_return "done";
            }()),
            "done");
  EXPECT_THROW(run([]() -> awaitable<int> {
                 co_await sleep(1ms);
                 throw std::runtime_error("boom");
               }()),
               std::runtime_error);
}

TEST_F(RuntimeBasics, BlockOnRunsOnAStrandOfAWorker) {
  run([this]() -> awaitable<void> {
    EXPECT_TRUE(co_await on_a_strand());
    EXPECT_TRUE(rt.is_worker_thread());
    EXPECT_EQ(Runtime::current(), &rt);
  }());
  EXPECT_FALSE(rt.is_worker_thread());
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeOptions, DefaultsToAWorkerPerCpuItMayRunOnAndAtLeastTwo) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  {
    Runtime rt;
    EXPECT_EQ(rt.worker_threads(), std::max(2u, static_cast<unsigned>(CPU_COUNT(&all))));
  }
  // Confined to fewer CPUs than the machine has (as under taskset): one worker per CPU it keeps.
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (std::size_t keep : {std::size_t{1}, cpus.size()}) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    unsigned workers = 0;
    {
      Runtime rt;
      workers = static_cast<unsigned>(rt.worker_threads());
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(workers, std::max<unsigned>(2u, static_cast<unsigned>(keep))) << keep << " CPUs kept";
  }
}

TEST_F(RuntimeBasics, BlockOnFromAWorkerIsRefused) {
  auto nested = [this]() -> awaitable<void> {
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> { co_return; }()), std::logic_error);
    co_return;
  };
  run(nested());
}

TEST_F(RuntimeBasics, SpawnBlockingRunsOffTheWorkersAndResumesOnTheCallersStrand) {
  run([this]() -> awaitable<void> {
    const Runtime* rt_ptr = &rt;
    auto [on_worker, current] = co_await spawn_blocking(rt, [rt_ptr] {
      return std::pair{rt_ptr->is_worker_thread(), Runtime::current()};
    });
    EXPECT_FALSE(on_worker);
    EXPECT_EQ(current, &rt);  // blocking threads know their runtime
    EXPECT_TRUE(co_await on_a_strand());
    // Without an explicit pool: the current runtime's.
    EXPECT_EQ(co_await spawn_blocking([] { return 7; }), 7);
  }());
}

TEST_F(RuntimeBasics, SpawnBlockingPropagatesExceptions) {
  run([this]() -> awaitable<void> {
    EXPECT_THROW(co_await spawn_blocking(rt, []() -> int { throw std::out_of_range("blocking boom"); }),
                 std::out_of_range);
    // void functions too
    EXPECT_THROW(co_await spawn_blocking(rt, [] { throw std::runtime_error("void boom"); }), std::runtime_error);
    co_await spawn_blocking(rt, [] {});
  }());
}

TEST_F(RuntimeBasics, BlockingPoolGrowsForConcurrentJobs) {
  // Eight jobs that can only finish together need eight threads at once.
  constexpr int kJobs = 8;
  std::barrier meet(kJobs);
  run([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(spawn(rt.executor(),
                           [&]() -> awaitable<void> { co_await spawn_blocking(rt, [&] { meet.arrive_and_wait(); }); }));
    }
    for (auto& j : jobs) (co_await j.join()).value();
  }());
  EXPECT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, IdleThreadsExitAfterTheKeepAlive) {
  BlockingPool::Options o;
  o.keep_alive = 20ms;
  BlockingPool pool(o);
  struct Job : detail::BlockingJob {
    void run() noexcept override {}
  };
  pool.execute(std::make_unique<Job>());
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  pool.execute(std::make_unique<Job>());  // a new thread is started again
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_THROW(pool.execute(std::make_unique<Job>()), std::runtime_error);
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndCancelsTheirWaiters) {
  Runtime::Options o;
  o.worker_threads = 2;
  o.max_blocking_threads = 1;
  Runtime rt(o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  auto first = spawn(rt.executor(), [&]() -> awaitable<void> {
    auto job = [released] { released.wait(); };
    co_await spawn_blocking(rt, std::move(job));
  });
  ASSERT_TRUE(eventually([&] { return rt.blocking_pool().thread_count() == 1; }));
  auto second = spawn(rt.executor(), [&]() -> awaitable<bool> {
    try {
      co_await spawn_blocking(rt, [&] { second_ran = true; });
      co_return true;
    } catch (const boost::system::system_error& e) {
      co_return e.code() == boost::asio::error::operation_aborted;
    }
  });
  ASSERT_TRUE(eventually([&] { return rt.blocking_pool().queued_jobs() == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  rt.shutdown();  // waits for the running job, drops the queued one
  releaser.join();
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(rt.blocking_pool().queued_jobs(), 0u);
}

// A runtime going away destroys tasks suspended in any kind of wait; their handles report them
// cancelled, their frames are unwound (LeakSanitizer checks nothing is left), and primitives that
// outlive the runtime no longer refer to the dead waiters.
TEST(RuntimeTeardown, DestroysSuspendedTasksAndForgetsTheirWaits) {
  auto [tx, rx] = mpsc::channel<int>(1);
  std::atomic<bool> waiting_unwound{false}, sleeping_unwound{false};
  std::atomic<int> started{0};
  JoinHandle<void> waiting, sleeping;
  {
    Runtime::Options o;
    o.worker_threads = 2;
    Runtime rt(o);
    waiting = spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> awaitable<void> {
      SetOnDestroy guard(waiting_unwound);
      ++started;
      co_await rx.recv();
      ADD_FAILURE() << "recv returned";
    });
    sleeping = spawn(rt.executor(), [&]() -> awaitable<void> {
      SetOnDestroy guard(sleeping_unwound);
      ++started;
      co_await forever();
    });
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    EXPECT_FALSE(waiting.is_finished());
  }
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(sleeping.is_finished());
  EXPECT_TRUE(waiting_unwound);
  EXPECT_TRUE(sleeping_unwound);
  // The receiver went down with its task: the channel is closed for the sender that outlived it.
  EXPECT_EQ(tx.try_send(1), mpsc::SendResult::Closed);
}

TEST(RuntimeTeardown, BlockOnReportsARuntimeShutDownUnderIt) {
  Runtime::Options o;
  o.worker_threads = 2;
  Runtime rt(o);
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    rt.shutdown();
  });
  EXPECT_THROW(rt.block_on(forever()), TaskCancelled);
  stopper.join();
}

}  // namespace
}  // namespace quarrin::rt::test
