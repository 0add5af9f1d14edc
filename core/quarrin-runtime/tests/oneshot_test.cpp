// oneshot: delivery and every way of closing.
#include "quarrin/runtime/oneshot.hpp"

#include <memory>

#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using OneshotTest = RuntimeTest;

TEST_F(OneshotTest, DeliversOneValueAcrossThreads) {
  // A move-only payload means the value has to be moved all the way through. recv() wraps it in an
  // optional, hence the double dereference below.
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  auto receiver = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<int> {
    auto v = co_await rx.recv();
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // taken once
    co_return **v;
  });
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<int>(6)));
    EXPECT_FALSE(tx.send(std::make_unique<int>(7)));  // only one value
  });
  sender.join();
  EXPECT_EQ(run(receiver.join()).value(), 6);
}

TEST_F(OneshotTest, SenderDroppedWithoutSendingClosesIt) {
  auto [tx, rx] = oneshot::channel<int>();
  // Empty, not closed, as long as the sender exists.
  EXPECT_TRUE(rx.try_recv().is_empty());
  auto receiver = spawn(
      rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
  { auto dropped = std::move(tx); }
  // The drop may come before or after the task starts waiting; both orders must end in nullopt.
  EXPECT_EQ(run(receiver.join()).value(), std::nullopt);
}

TEST_F(OneshotTest, ReceiverGoneOrClosedFailsTheSend) {
  {
    auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
    // Refers to `tx` instead of owning it, so it is joined before the sender is used again or
    // leaves scope.
    auto watcher = spawn(rt.executor(), [&tx]() -> awaitable<void> { co_await tx.closed(); });
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(run(watcher.join()).has_value());
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_shared<int>(1);
    EXPECT_FALSE(tx.send(value));
    // The refused send must not keep its copy of the pointer.
    EXPECT_EQ(value.use_count(), 1);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    // The receiver still exists here; close() alone is enough to fail the send.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(rx.try_recv().is_closed());
  }
  {
    // A value sent before close() can still be received.
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_TRUE(tx.send(3));
    rx.close();
    // The stored value comes out once, and only then does the channel report closed.
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_TRUE(rx.try_recv().is_closed());
  }
}

}  // namespace
}  // namespace quarrin::rt::test
