// watch: latest value, change notification and closing.
#include "quarrin/runtime/watch.hpp"

#include <vector>

#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using WatchTest = RuntimeTest;

TEST_F(WatchTest, ReceiversSeeTheLatestValueAndWaitForChanges) {
  // The initial value counts as already seen, so has_changed() starts out false.
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);  // changes coalesce: only the latest is seen
  EXPECT_TRUE(rx.has_changed());
  // Returning from changed() marks the value as seen. With nothing sent since, the next changed()
  // can only run into its timeout.
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(run(timeout(10ms, rx.changed())).has_value());
  // Gives back the value it replaced, so 2 comes out while 3 goes in.
  EXPECT_EQ(tx.send_replace(3), 2);
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
  // Makes the current value count as unseen without a send, so changed() returns at once.
  rx.mark_changed();
  EXPECT_TRUE(run(rx.changed()));
}

TEST_F(WatchTest, SendIfModifiedWakesOnlyOnARealChange) {
  auto [tx, rx] = watch::channel<int>(5);
  // The value is 5, so the callback leaves it alone and returns false. The next one turns 5 into 6
  // and returns true, and only that one counts as a change.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 0 ? (v = 1, true) : false; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v, true; }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 6);
  tx.send_modify([](int& v) { v = 7; });
  EXPECT_EQ(rx.borrow_and_update(), 7);
}

TEST_F(WatchTest, AValueSentWithNoReceiverIsKeptForLaterSubscribers) {
  auto [tx, rx] = watch::channel<bool>(false);
  { auto dropped = std::move(rx); }
  // On the sender's side, closed means that no receiver is left.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(true));           // nobody heard it...
  EXPECT_TRUE(tx.subscribe().borrow());  // ...but a late subscriber still sees the shutdown
}

TEST_F(WatchTest, ChangedFailsOnceEverySenderIsGoneAndTheLastChangeWasSeen) {
  auto [tx, rx] = watch::channel<int>(0);
  // With two senders, the channel ends only after both have been reset.
  auto tx2 = tx;
  tx.send(1);
  tx.reset();
  tx2.reset();
  EXPECT_TRUE(run(rx.changed()));  // the unseen change still counts
  EXPECT_FALSE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 1);
}

TEST_F(WatchTest, ShutdownFlagWakesEveryWaiterOnEveryThread) {
  auto [tx, rx] = watch::channel<bool>(false);
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 16; ++i)
    waiters.push_back(spawn(rt.executor(), [rx = rx]() mutable -> awaitable<bool> {
      co_return (co_await rx.wait_for([](bool v) { return v; })).value_or(false);
    }));
  // Gives the waiters time to suspend, though the outcome must not depend on it: one that starts
  // late finds `true` already there.
  std::this_thread::sleep_for(5ms);
  tx.send(true);
  for (auto& w : waiters) EXPECT_TRUE(run(w.join()).value());
  // wait_for on a channel whose senders are gone and whose value never matches: nullopt.
  tx.reset();
  // The value stays true after the sender is gone, so a predicate asking for false can never be
  // met.
  EXPECT_EQ(run(rx.wait_for([](bool v) { return !v; })), std::nullopt);
}

TEST_F(WatchTest, SenderClosedWaitsForTheLastReceiver) {
  auto [tx, rx] = watch::channel<int>(0);
  auto rx2 = rx;
  // The watcher holds a sender of its own, so closed() depends on the receivers alone.
  auto watcher = spawn(rt.executor(), [tx = tx]() -> awaitable<void> { co_await tx.closed(); });
  { auto dropped = std::move(rx); }
  std::this_thread::sleep_for(5ms);
  // One receiver is gone but the copy `rx2` still counts.
  EXPECT_FALSE(watcher.is_finished());
  { auto dropped = std::move(rx2); }
  EXPECT_TRUE(run(watcher.join()).has_value());
}

}  // namespace
}  // namespace quarrin::rt::test
