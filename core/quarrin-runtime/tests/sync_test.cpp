// AsyncMutex and Notify.
#include "quarrin/runtime/sync.hpp"

#include <vector>

#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using SyncTest = RuntimeTest;

TEST_F(SyncTest, MutexExcludesAcrossWorkers) {
  AsyncMutex m;
  long counter = 0;  // deliberately unsynchronised: the mutex is the only protection
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t)
    tasks.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        // The read and the write are separate steps, so two tasks inside together could both read
        // 5 and both write 6, losing a count. Suspending in between on every 16th pass gives other
        // tasks time to do so if the lock let them in.
        long seen = counter;
        if (i % 16 == 0) co_await sleep(0ms);  // suspend while holding it
        counter = seen + 1;
      }
    }));
  for (auto& t : tasks) run(t.join()).value();
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_FALSE(m.is_locked());
}

TEST(Sync, MutexIsHandedToWaitersInArrivalOrder) {
  Runtime::Options o;
  o.worker_threads = 1;  // tasks reach their wait in spawn order
  Runtime rt(o);
  AsyncMutex m;
  // Held by the test itself so that all four tasks have to queue.
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(spawn(rt.executor(), [&, i]() -> awaitable<void> {
      auto guard = co_await m.lock();
      order.push_back(i);
    }));
  rt.block_on(sleep(5ms));
  // Only the first waiter is released here. Each task then passes the lock on when its guard goes
  // out of scope, so `order` is written only under the lock.
  first->unlock();
  for (auto& t : tasks) rt.block_on(t.join()).value();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SyncTest, ACancelledWaiterDoesNotGetTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  std::atomic<bool> ready{false};
  auto waiter = spawn(rt.executor(), [&]() -> awaitable<void> {
    ready = true;
    auto guard = co_await m.lock();
    ADD_FAILURE() << "got the lock";
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  waiter.abort();
  EXPECT_TRUE(run(waiter.join()).is_cancelled());
  // Unlocked only after the cancelled task was joined, so its wait is already gone when the lock
  // looks for a successor.
  held->unlock();
  EXPECT_FALSE(m.is_locked());  // not handed to the cancelled waiter
  EXPECT_TRUE(m.try_lock());
}

TEST_F(SyncTest, NotifyOneStoresASinglePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  // Returns although nobody was waiting when notify_one() was called, because the permit was kept.
  run(n.notified());                               // consumes the permit at once
  EXPECT_FALSE(run(timeout(10ms, n.notified())));  // only one was stored
}

TEST_F(SyncTest, NotifyWaitersWakesEveryoneWaitingButStoresNothing) {
  Notify n;
  std::atomic<int> registered{0}, woken{0};
  std::vector<JoinHandle<void>> waiters;
  auto pending = n.notified();  // made before the call: must be woken even though awaited later
  for (int i = 0; i < 8; ++i)
    waiters.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
      // Created before the count goes up. Once `registered` is 8, each task's wait predates
      // notify_waiters() and must be woken, even if its co_await has not started yet.
      auto notified = n.notified();
      ++registered;
      co_await std::move(notified);
      ++woken;
    }));
  ASSERT_TRUE(eventually([&] { return registered == 8; }));
  n.notify_waiters();
  for (auto& w : waiters) run(w.join()).value();
  EXPECT_EQ(woken, 8);
  EXPECT_TRUE(run(timeout(kPatience, std::move(pending))));
  // A wait made after the call gets nothing and runs into the limit.
  EXPECT_FALSE(run(timeout(10ms, n.notified())));
}

TEST_F(SyncTest, NotifyOneWakesOneWaiter) {
  Notify n;
  std::atomic<int> woken{0};
  auto make = [&]() -> awaitable<void> {
    co_await n.notified();
    ++woken;
  };
  auto a = spawn(rt.executor(), make);
  auto b = spawn(rt.executor(), make);
  std::this_thread::sleep_for(10ms);
  n.notify_one();
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  // Gives a second task that was woken by mistake time to raise the count before it is checked.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken, 1);
  // Releases the other task; without it one of the joins below would never return.
  n.notify_one();
  run(a.join()).value();
  run(b.join()).value();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace quarrin::rt::test
