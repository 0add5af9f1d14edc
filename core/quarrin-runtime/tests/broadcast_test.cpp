// broadcast: fan-out, lag reports, closing and release of retained values.
#include "quarrin/runtime/broadcast.hpp"

#include <memory>
#include <vector>

#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using BroadcastTest = RuntimeTest;

TEST_F(BroadcastTest, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto [tx, rx1] = broadcast::channel<int>(8);
  // send returns how many receivers the value went to: 1 with rx1 alone, 2 once rx2 has
  // subscribed.
  EXPECT_EQ(tx.send(1), 1u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(run(rx1.recv()).value(), 1);
  EXPECT_EQ(run(rx1.recv()).value(), 2);
  EXPECT_EQ(run(rx2.recv()).value(), 2);  // 1 was sent before rx2 existed
  EXPECT_TRUE(rx2.try_recv().is_empty());
  // A resubscribed receiver starts after what was already sent, so neither 1 nor 2 is replayed to
  // it.
  auto rx3 = rx1.resubscribe();
  EXPECT_TRUE(rx3.try_recv().is_empty());
  EXPECT_THROW(broadcast::channel<int>(0), std::invalid_argument);
}

TEST_F(BroadcastTest, SendWithoutReceiversDropsTheValue) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(2);
  { auto dropped = std::move(rx); }
  auto value = std::make_shared<int>(1);
  EXPECT_EQ(tx.send(value), 0u);
  // Only the test's own reference is left, so the channel kept no copy of a value nobody could
  // receive.
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(BroadcastTest, ASlowReceiverIsToldHowManyValuesItMissed) {
  auto [tx, rx] = broadcast::channel<int>(4);
  // With room for 4, sending 0 to 9 leaves 6 to 9 held, so the receiver has missed the 6 values 0
  // to 5.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto first = run(rx.recv());
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.lagged(), 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(run(rx.recv()).value(), i);  // continues at the oldest held
  EXPECT_TRUE(rx.try_recv().is_empty());

  // Lag again, seen through try_recv this time.
  for (int i = 10; i < 15; ++i) tx.send(i);
  // The receiver had read up to 9. Five more sends, 10 to 14, push out only 10, hence a lag of 1.
  // The report itself consumes no value, so the next receive yields 11.
  auto again = rx.try_recv();
  ASSERT_TRUE(again.is_lagged());
  EXPECT_EQ(again.lagged(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 11);
}

TEST_F(BroadcastTest, ClosedOnlyAfterTheLastSenderIsGoneAndEverythingIsDrained) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto tx2 = tx;
  tx.send(1);
  // Dropping one of two senders must not close the channel: tx2 can still send.
  tx.reset();
  tx2.send(2);
  auto waiter = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.is_closed()) break;
      got.push_back(r.value());
    }
    co_return got;
  });
  // Gives the waiter time to drain 1 and 2 and suspend in recv; it must stay unfinished while tx2
  // lives.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(waiter.is_finished());
  tx2.reset();  // wakes the waiting receiver with Closed
  EXPECT_EQ(run(waiter.join()).value(), (std::vector<int>{1, 2}));
}

TEST_F(BroadcastTest, ValuesAreReleasedOnceEveryReceiverHasThem) {
  auto [tx, rx1] = broadcast::channel<std::shared_ptr<int>>(16);
  auto rx2 = tx.subscribe();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  // One reference is the test's and one the channel's, however many receivers are still to read
  // it.
  EXPECT_EQ(value.use_count(), 2);
  // The received copy is a temporary that dies with this statement, so it does not show up in the
  // next count.
  EXPECT_TRUE(rx1.try_recv().has_value());
  EXPECT_EQ(value.use_count(), 2);  // rx2 still has to take it
  { auto dropped = std::move(rx2); }
  EXPECT_EQ(value.use_count(), 1);  // nobody left who would
}

}  // namespace
}  // namespace quarrin::rt::test
