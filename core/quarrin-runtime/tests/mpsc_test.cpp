// mpsc: order, capacity, waiting senders, timeouts and every way of closing.
#include "quarrin/runtime/mpsc.hpp"

#include <memory>
#include <vector>

#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using MpscTest = RuntimeTest;
using mpsc::SendResult;

// Steps a capacity of two through full, room and empty. 1 and 2 fill it, so the first 3 is refused
// and leaves nothing behind; taking 1 frees the place the second attempt uses. The receives
// therefore give 1, 2, 3 and then empty, with 3 seen once.
TEST_F(MpscTest, BoundedQueueKeepsOrderAndReportsFull) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Ok);
  EXPECT_EQ(tx.try_send(2), SendResult::Ok);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);  // never waits
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.try_send(3), SendResult::Ok);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(run(rx.recv()), 3);
  EXPECT_TRUE(rx.try_recv().is_empty());
  EXPECT_THROW(mpsc::channel<int>(0), std::invalid_argument);
}

TEST_F(MpscTest, AWaiterWokenFromAForeignThreadResumesOnItsOwnStrand) {
  auto [tx, rx] = mpsc::channel<int>(1);
  std::atomic<bool> ready{false};
  // The task owns the receiver but refers to `ready`, so it has to be joined before this scope
  // ends.
  auto receiver = spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> awaitable<bool> {
    ready = true;
    auto v = co_await rx.recv();
    // Not run inline by the plain sending thread (which holds no strand and is no worker).
    const bool strand = co_await on_a_strand();
    co_return v == 1 && rt.is_worker_thread() && strand;
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  // The lambda owns the only sender, so the channel loses its last sender as soon as this thread
  // is done. The receiver must still get 1, not the end of the channel.
  std::thread([tx = std::move(tx)] { EXPECT_EQ(tx.try_send(1), SendResult::Ok); }).join();
  EXPECT_TRUE(run(receiver.join()).value());
}

TEST_F(MpscTest, UnboundedSendNeverWaits) {
  auto [tx, rx] = mpsc::unbounded<int>();
  run([&]() -> awaitable<void> {
    // Nothing receives during this loop, so a single send that waited for room would hang the test
    // here.
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(co_await tx.send(i));
  }());
  EXPECT_EQ(rx.size(), 10000u);
}

TEST(Mpsc, BlockedSendersAreAdmittedInArrivalOrder) {
  // One worker runs the senders in spawn order, each up to its wait, so arrival order is known.
  Runtime::Options o;
  o.worker_threads = 1;
  Runtime rt(o);
  auto [tx, rx] = mpsc::channel<int>(1);
  // 0 takes the only place, which forces each of the three spawned sends to wait.
  ASSERT_EQ(tx.try_send(0), SendResult::Ok);
  std::vector<JoinHandle<bool>> senders;
  for (int i = 1; i <= 3; ++i)
    senders.push_back(spawn(rt.executor(), [tx = tx, i]() -> awaitable<bool> { co_return co_await tx.send(i); }));
  rt.block_on(sleep(5ms));  // the queue drains in order: every sender reached its wait before
  EXPECT_EQ(tx.try_send(99), SendResult::Full);
  std::vector<int> got;
  rt.block_on([&]() -> awaitable<void> {
    // Receiving 0, 1 and 2 each time leaves a later sender's value ahead of the probe, so 99 is
    // refused. After 3 nobody is waiting and the queue is empty, so a probe would be accepted;
    // that is why the last round skips it.
    for (int i = 0; i < 4; ++i) {
      got.push_back(*co_await rx.recv());
      // While senders wait, a try_send must not overtake them even though there is room now.
      if (i < 3) {
        EXPECT_EQ(tx.try_send(99), SendResult::Full);
      }
    }
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  for (auto& s : senders) EXPECT_TRUE(rt.block_on(s.join()).value());
}

TEST_F(MpscTest, SendTimeout) {
  auto [tx, rx] = mpsc::channel<int>(1);
  run([&]() -> awaitable<void> {
    EXPECT_EQ(co_await tx.send_timeout(1, 1s), SendResult::Ok);
    EXPECT_EQ(co_await tx.send_timeout(2, 20ms), SendResult::Timeout);
    // Frees the place after about 10ms, while the send of 3 is waiting with a much longer limit.
    // It is joined before the next recv() below, so two receives never overlap on `rx`.
    auto receiver = spawn(rt.executor(), [&]() -> awaitable<void> {
      co_await sleep(10ms);
      EXPECT_EQ(co_await rx.recv(), 1);
    });
    EXPECT_EQ(co_await tx.send_timeout(3, kPatience), SendResult::Ok);
    (co_await receiver.join()).value();
    EXPECT_EQ(co_await rx.recv(), 3);  // the value that timed out was not sent
  }());
}

TEST_F(MpscTest, RecvTimeout) {
  auto [tx, rx] = mpsc::channel<int>(4);
  run([&]() -> awaitable<void> {
    RecvResult<int> r = co_await rx.recv_timeout(20ms);
    EXPECT_TRUE(r.is_empty());  // the limit passed
    EXPECT_EQ(tx.try_send(1), SendResult::Ok);
    r = co_await rx.recv_timeout(0ms);  // a queued value needs no time
    EXPECT_EQ(r.value(), 1);
    auto sender = spawn(rt.executor(), [&]() -> awaitable<void> {
      co_await sleep(10ms);
      EXPECT_EQ(tx.try_send(2), SendResult::Ok);
      // Drops the only sender right after the value went in: the next receive must still give 2,
      // and only the one after it reports the end.
      tx.reset();
    });
    r = co_await rx.recv_timeout(kPatience);
    EXPECT_EQ(r.value(), 2);
    (co_await sender.join()).value();
    // With the queue drained and no sender left, this ends as closed. Running into the limit would
    // have given an empty result instead, as in the first receive.
    r = co_await rx.recv_timeout(kPatience);
    EXPECT_TRUE(r.is_closed());
  }());
}

TEST_F(MpscTest, DroppingTheReceiverClosesForSenders) {
  auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(1);
  // The use count serves as a leak check: a copy left in the queue, or kept by a refused send,
  // would hold it above one at the end.
  auto value = std::make_shared<int>(1);
  ASSERT_EQ(tx.try_send(value), SendResult::Ok);
  // The queue is already full, so this send can't finish by itself. Dropping the receiver must end
  // it with Closed, not leave it to run into Timeout.
  auto blocked = spawn(rt.executor(), [tx = tx]() -> awaitable<SendResult> {
    co_return co_await tx.send_timeout(std::make_shared<int>(2), kPatience);
  });
  auto watcher = spawn(rt.executor(), [tx = tx]() -> awaitable<void> { co_await tx.closed(); });
  EXPECT_FALSE(tx.is_closed());
  std::this_thread::sleep_for(5ms);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(run(blocked.join()).value(), SendResult::Closed);
  EXPECT_TRUE(run(watcher.join()).has_value());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(value), SendResult::Closed);
  // send() reports a closed channel as false, where try_send() names the reason.
  EXPECT_FALSE(run(tx.send(value)));
  EXPECT_EQ(value.use_count(), 1);  // queued values were released with the receiver
}

TEST_F(MpscTest, CloseLetsTheReceiverDrainWhatIsQueued) {
  auto [tx, rx] = mpsc::channel<int>(4);
  ASSERT_EQ(tx.try_send(1), SendResult::Ok);
  ASSERT_EQ(tx.try_send(2), SendResult::Ok);
  // Closing from the receiving side refuses new values at once but keeps 1 and 2. The receiver
  // sees the end only after taking both.
  rx.close();
  EXPECT_EQ(tx.try_send(3), SendResult::Closed);
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST_F(MpscTest, LastSenderGoneEndsTheReceiverAfterDraining) {
  auto [tx, rx] = mpsc::channel<int>(4);
  // A copy counts as a sender of its own, so the channel stays open until both `tx` and `tx2` are
  // reset.
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), SendResult::Ok);
  auto receiver = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  });
  tx.reset();
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(receiver.is_finished());  // one sender is still there
  // Sent through the remaining copy just before it goes too, so the result has to contain 2 as
  // well as 1.
  ASSERT_EQ(tx2.try_send(2), SendResult::Ok);
  tx2.reset();
  EXPECT_EQ(run(receiver.join()).value(), (std::vector<int>{1, 2}));
}

TEST_F(MpscTest, AnAbortedBlockedSendDoesNotDeliver) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendResult::Ok);
  std::atomic<bool> ready{false};
  auto sender = spawn(rt.executor(), [&, tx = tx]() -> awaitable<void> {
    ready = true;
    co_await tx.send(2);
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  sender.abort();
  // Joining first makes sure the cancelled task has ended before the queue is inspected.
  EXPECT_TRUE(run(sender.join()).is_cancelled());
  EXPECT_EQ(rx.try_recv().value(), 1);
  // If the aborted send had kept its place, taking 1 would have let 2 in and this would find a
  // value.
  EXPECT_TRUE(rx.try_recv().is_empty());
  EXPECT_EQ(tx.try_send(3), SendResult::Ok);  // the cancelled waiter no longer holds a place
}

}  // namespace
}  // namespace quarrin::rt::test
