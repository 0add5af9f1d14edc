// Tasks: results, abort in every kind of wait, join_for, ScopedTask and TaskSet.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/channel.hpp"
#include "quarrin/runtime/sync.hpp"
#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TaskTest = RuntimeTest;

// The three tasks end in the three ways join() must tell apart: a value, an exception and a plain
// void return. Joining happens inside a coroutine, so the rethrown exception surfaces at the
// co_await.
TEST_F(TaskTest, JoinGivesTheValueOrRethrows) {
  // The lambda is called on the spot and its closure lasts to the end of the full expression.
  // run() blocks until the coroutine has ended, so the captured `this` stays valid across every
  // co_await.
  run([this]() -> awaitable<void> {
    auto value = spawn(rt.executor(), []() -> awaitable<int> {
      co_await sleep(1ms);
      co_return 5;
    });
    auto failing = spawn(rt.executor(), []() -> awaitable<int> {
      co_await sleep(1ms);
      throw std::invalid_argument("task failed");
    });
    auto nothing = spawn(rt.executor(), []() -> awaitable<void> { co_return; });
    EXPECT_EQ((co_await value.join()).value(), 5);
    EXPECT_TRUE(value.is_finished());
    EXPECT_THROW(co_await failing.join(), std::invalid_argument);
    EXPECT_TRUE((co_await nothing.join()).has_value());
    // The value moves out once; a second join is a programming error.
    EXPECT_THROW(co_await value.join(), std::logic_error);
  }());
}

TEST_F(TaskTest, FactoryKeepsTheLambdaCapturesAliveAcrossSuspension) {
  // The coroutine body reads `text` through the closure rather than from its own frame, so spawn()
  // must keep the closure for as long as the task can run. That is why it is handed the lambda and
  // not the result of calling it.
  auto handle = spawn(rt.executor(), [text = std::string(200, 'x')]() -> awaitable<std::size_t> {
    co_await sleep(5ms);
    co_return text.size();  // a dangling capture shows up here under ASan
  });
  EXPECT_EQ(run(handle.join()).value(), 200u);
}

TEST_F(TaskTest, ChildrenSpawnedFromATaskRunInParallelWithIt) {
  run([this]() -> awaitable<void> {
    // The child borrows this promise by reference, so the parent must join the child before its
    // own frame goes.
    std::promise<void> child_ran;
    auto child_done = child_ran.get_future();
    auto child = spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
      child_ran.set_value();
      co_return;
    });
    // Blocks this task's thread: only a child on a strand of its own can get through meanwhile.
    EXPECT_EQ(child_done.wait_for(kPatience), std::future_status::ready);
    (co_await child.join()).value();
  }());
}

// One wait of each kind this toolkit, Asio timers or sockets offer. Each sets `ready` right before
// it suspends; the abort posted afterwards reaches the strand only once the task is suspended.
struct WaitCase {
  const char* name;
  // Takes the runtime, the flag to raise before suspending, and a future that only the
  // spawn_blocking case uses to hold its job back.
  std::function<awaitable<void>(Runtime&, std::atomic<bool>&, std::shared_future<void>)> wait;
};

awaitable<void> read_from_idle_socket(std::atomic<bool>& ready) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the client.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  // The connect can complete before the accept is issued, because the listening socket queues the
  // connection.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  char byte;
  ready = true;
  // `client` stays open in this frame and sends nothing, so the read gets neither a byte nor an
  // end of file and only a cancellation can finish it.
  co_await server.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

// Each case builds what it waits on inside its own coroutine frame and keeps the other end alive
// there, so the wait cannot finish through a value or a closed channel.
const WaitCase kWaitCases[] = {
    {"timer",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       ready = true;
       co_await forever();
     }},
    {"socket_read", [](Runtime&, std::atomic<bool>& ready, auto) { return read_from_idle_socket(ready); }},
    {"mpsc_recv",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = mpsc::channel<int>(1);
       ready = true;
       co_await rx.recv();
     }},
    {"mpsc_send_full",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = mpsc::channel<int>(1);
       // Fills the only slot of the channel, so the send that follows has to wait for room nobody
       // will make.
       EXPECT_EQ(tx.try_send(1), mpsc::SendResult::Ok);
       ready = true;
       co_await tx.send(2);
     }},
    {"mpsc_send_timeout",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = mpsc::channel<int>(1);
       EXPECT_EQ(tx.try_send(1), mpsc::SendResult::Ok);
       ready = true;
       // An hour is far beyond kPatience, so the abort and not the limit has to end this wait.
       co_await tx.send_timeout(2, std::chrono::hours(1));
     }},
    {"oneshot_recv",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = oneshot::channel<int>();
       ready = true;
       co_await rx.recv();
     }},
    {"broadcast_recv",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = broadcast::channel<int>(4);
       ready = true;
       co_await rx.recv();
     }},
    {"watch_changed",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       auto [tx, rx] = watch::channel<int>(0);
       ready = true;
       co_await rx.changed();
     }},
    {"mutex_lock",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       AsyncMutex m;
       // The guard stays in the frame, so the second lock() waits for a mutex its own task holds.
       auto held = co_await m.lock();
       ready = true;
       co_await m.lock();
     }},
    {"notify",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       Notify n;
       ready = true;
       co_await n.notified();
     }},
    {"cancellation_token",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       CancellationToken token;
       ready = true;
       co_await token.cancelled();
     }},
    {"join",
     [](Runtime& rt, std::atomic<bool>& ready, auto) -> awaitable<void> {
       // The child never finishes by itself. Being scoped, it is aborted when this frame unwinds,
       // so it does not outlive the case.
       auto child = spawn_scoped(rt.executor(), forever());
       ready = true;
       co_await child.join();
     }},
    {"spawn_blocking",
     [](Runtime& rt, std::atomic<bool>& ready, std::shared_future<void> release) -> awaitable<void> {
       ready = true;
       // The job copies the shared future because it can still be blocked on a pool thread after
       // the coroutine that started it has been unwound.
       auto job = [release] { release.wait(); };
       co_await spawn_blocking(rt, std::move(job));
     }},
    {"timeout",
     [](Runtime&, std::atomic<bool>& ready, auto) -> awaitable<void> {
       ready = true;
       co_await timeout(std::chrono::hours(1), forever());
     }},
};

// Runs every case through the same steps: start it, wait for `ready`, abort, join within a bound,
// then check that the join reports a cancellation and that the frame was destroyed.
TEST_F(TaskTest, AbortEndsATaskSuspendedInAnyWait) {
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ready{false}, unwound{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto task = spawn(rt.executor(), [&, released]() -> awaitable<void> {
      // Lives in the task's frame outside the wait, so `unwound` turns true only if the whole task
      // is torn down, not just the inner awaitable.
      SetOnDestroy guard(unwound);
      co_await c.wait(rt, ready, released);
      ADD_FAILURE() << "the wait returned";
    });
    // Aborting earlier could cancel the task before its body began, and then the wait under test
    // would never be exercised.
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    task.abort();
    task.abort();  // idempotent
    // The bound turns an abort that fails to end the wait into a failed check instead of a hung
    // test.
    auto result = run(timeout(kPatience, task.join()));
    ASSERT_TRUE(result.has_value()) << "the aborted task did not end";
    EXPECT_TRUE(result->is_cancelled());
    EXPECT_TRUE(unwound);
    // Comes after the checks on purpose: in the spawn_blocking case the task must have ended while
    // its job was still blocked. Only now may the job's thread go on.
    release.set_value();
  }
}

TEST(Task, AbortBeforeTheTaskRanCancelsIt) {
  // The only worker is held up, so abort() is requested before the task ran at all.
  Runtime::Options o;
  // With a single worker, one blocking handler is enough to keep every other task from starting,
  // which the fixture's four workers would not allow.
  o.worker_threads = 1;
  Runtime rt(o);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> unblock;
    // Occupies the worker until `unblock` is set. The task spawned next can only queue behind it.
    boost::asio::post(rt.executor(), [f = unblock.get_future().share()] { f.wait(); });
    std::atomic<bool> started{false};
    auto task = spawn(rt.executor(), [&]() -> awaitable<void> {
      started = true;
      co_await sleep(1ms);
    });
    // Must precede unblock.set_value(), or the worker could start the task before the abort is
    // requested.
    task.abort();
    unblock.set_value();
    EXPECT_TRUE(rt.block_on(task.join()).is_cancelled());
    // Read after the join, when the task is over and can no longer set the flag.
    EXPECT_FALSE(started);
  }
}

TEST_F(TaskTest, AbortFromManyThreadsAtOnce) {
  auto task = spawn(rt.executor(), forever());
  // The count matches the eight threads, so the last to arrive releases them all and the abort()
  // calls overlap as closely as possible.
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      go.arrive_and_wait();
      task.abort();
    });
  // The threads borrow `task` by reference, so they have to be finished before it is joined and
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(run(task.join()).is_cancelled());
}

// The abort arrives as an exception thrown out of the wait. Once the body swallows it and returns,
// join() gives 9: the result tells how the body ended, not whether abort() was called.
TEST_F(TaskTest, ATaskThatCatchesCancellationAndReturnsKeepsItsValue) {
  std::atomic<bool> ready{false};
  auto task = spawn(rt.executor(), [&]() -> awaitable<int> {
    try {
      ready = true;
      co_await forever();
    } catch (const boost::system::system_error&) {
    }
    co_return 9;  // no further suspension: nothing else can throw
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  task.abort();
  EXPECT_EQ(run(task.join()).value(), 9);
}

// Clean-up after a cancellation can still wait (here on a timer), and the cancelled caller
// stays cancelled after it; work that ends otherwise never starts the clean-up.
TEST_F(TaskTest, CleanupOnCancelRunsToItsEndAndTheCallerStaysCancelled) {
  std::atomic<int> cleanups{0};
  // Each call makes a fresh coroutine, and an Asio awaitable does not start until it is awaited.
  // Passing cleanup() as an argument therefore runs nothing yet, which lets the counter show
  // whether it was ever started.
  auto cleanup = [&]() -> awaitable<void> {
    co_await sleep(20ms);
    ++cleanups;
  };
  // Aborted task.
  std::atomic<bool> ready{false}, still_cancelled{false};
  auto task = spawn(rt.executor(), [&]() -> awaitable<void> {
    try {
      ready = true;
      co_await cleanup_on_cancel(forever(), cleanup());
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(cleanups.load(), 1) << "the clean-up ended before the cancellation went on";
    try {
      // Catching the first cancellation does not clear it, so this short sleep has to throw as
      // well instead of completing.
      co_await sleep(1ms);
    } catch (const boost::system::system_error&) {
      still_cancelled = true;
      // Without the rethrow the body would return normally and the join below would not report a
      // cancellation.
      throw;
    }
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  task.abort();
  EXPECT_TRUE(run(task.join()).is_cancelled());
  EXPECT_TRUE(still_cancelled);

  // A timeout: the clean-up has run when timeout() returns.
  EXPECT_FALSE(run(timeout(10ms, cleanup_on_cancel(forever(), cleanup()))));
  // One clean-up came from the abort and one from the timeout. The count must still be 2 at the
  // end, after work that returned and work that failed.
  EXPECT_EQ(cleanups.load(), 2);

  // Work that returns or fails otherwise.
  auto value = []() -> awaitable<int> { co_return 7; };
  EXPECT_EQ(run(cleanup_on_cancel(value(), cleanup())), 7);
  auto failing = []() -> awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave failing() at the call, before cleanup_on_cancel is entered.
    throw std::runtime_error("own failure");
    co_return;
  };
  EXPECT_THROW(run(cleanup_on_cancel(failing(), cleanup())), std::runtime_error);
  EXPECT_EQ(cleanups.load(), 2);
}

TEST_F(TaskTest, JoinForAbortsATaskThatIgnoresTheLimit) {
  std::atomic<bool> unwound{false};
  auto sleeper = spawn(rt.executor(), [&]() -> awaitable<int> {
    SetOnDestroy guard(unwound);
    co_await sleep(std::chrono::hours(1));
    co_return 1;
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = run(sleeper.join_for(50ms));
  EXPECT_TRUE(result.is_cancelled());
  // Checked without polling: join_for() has to wait for the aborted task to unwind before it
  // returns.
  EXPECT_TRUE(unwound);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  auto quick = spawn(rt.executor(), []() -> awaitable<int> { co_return 3; });
  EXPECT_EQ(run(quick.join_for(kPatience)).value(), 3);
}

TEST_F(TaskTest, CancellingAJoinerLeavesTheTaskRunning) {
  auto [tx, rx] = oneshot::channel<int>();
  // The receiver lives in the closure, and `mutable` allows the body to use it. A channel closed
  // without a value would show as -1.
  auto worker = spawn(
      rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<int> { co_return (co_await rx.recv()).value_or(-1); });
  // Only the join is cancelled when the 10 ms pass. The worker still waits for its message, so a
  // second join can collect the 4 sent below.
  EXPECT_FALSE(run(timeout(10ms, worker.join())).has_value());
  EXPECT_FALSE(worker.is_finished());
  tx.send(4);
  EXPECT_EQ(run(worker.join()).value(), 4);
}

TEST_F(TaskTest, ScopedTaskAbortsItsChildWhenDestroyed) {
  std::atomic<bool> started{false}, unwound{false};
  auto child = [&]() -> awaitable<void> {
    SetOnDestroy guard(unwound);
    started = true;
    co_await forever();
  };
  {
    auto scoped = spawn_scoped(rt.executor(), child);
    // The guard exists only once the body runs. A child aborted before that would never set
    // `unwound`, and the check after the scope would time out.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(scoped.is_finished());
  }
  // A destructor cannot co_await the child's end, so the unwinding is polled for.
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));

  // release() hands the task over: it is no longer aborted with the scope.
  JoinHandle<int> released;
  {
    auto scoped = spawn_scoped(rt.executor(), []() -> awaitable<int> {
      co_await sleep(10ms);
      co_return 2;
    });
    released = scoped.release();
  }
  EXPECT_EQ(run(released.join()).value(), 2);

  // Reassigning aborts the previous task.
  started = unwound = false;
  // The flags were reset only after the first child had unwound, so `unwound` can now be set only
  // by this second child.
  auto scoped = spawn_scoped(rt.executor(), child);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  scoped = spawn_scoped(rt.executor(), forever());
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));
}

TEST_F(TaskTest, TaskSetAbortsEveryChild) {
  std::atomic<int> started{0}, unwound{0};
  auto child = [&]() -> awaitable<void> {
    ++started;
    // Counts frames being destroyed. As the children wait forever, each increment stands for one
    // child that was aborted.
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{unwound};
    co_await forever();
  };
  {
    TaskSet set(rt.executor());
    for (int i = 0; i < 5; ++i) set.spawn(child);
    set.spawn([]() -> awaitable<void> { co_return; });
    // Six tasks were spawned but the size must settle at 5, so a child that finishes has to leave
    // the set by itself.
    ASSERT_TRUE(eventually([&] { return started == 5 && set.size() == 5; }));
  }
  EXPECT_TRUE(eventually([&] { return unwound == 5; }));

  TaskSet set(rt.executor());
  for (int i = 0; i < 3; ++i) set.spawn(child);
  // The counters carry on from the first set: 5 + 3 = 8.
  ASSERT_TRUE(eventually([&] { return started == 8; }));
  // Unlike the destructor, shutdown() is awaited, so the counter and the empty set are checked
  // right after it with no polling.
  run(set.shutdown());
  EXPECT_EQ(unwound, 8);
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace quarrin::rt::test
