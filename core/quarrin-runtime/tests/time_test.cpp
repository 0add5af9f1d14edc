// sleep, timeout and run_until_cancelled.
#include <stdexcept>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/race.hpp"
#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using TimeTest = RuntimeTest;

// Only the lower bound is checked, since a loaded machine may wake the sleeper late.
TEST_F(TimeTest, SleepWaitsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  run(sleep(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  run(sleep_until(std::chrono::steady_clock::now() - 1s));  // a past deadline returns at once
}

TEST_F(TimeTest, TimeoutGivesTheValueWithinTheLimit) {
  auto quick = []() -> awaitable<int> {
    co_await sleep(1ms);
    co_return 8;
  };
  EXPECT_EQ(run(timeout(kPatience, quick())), 8);
  // For an operation without a value, timeout() gives something that tests as true when it
  // finished in time and false when it expired.
  EXPECT_TRUE(run(timeout(kPatience, sleep(1ms))));
}

TEST_F(TimeTest, TimeoutCancelsTheOperationAndWaitsForItToFinish) {
  std::atomic<bool> unwound{false};
  auto slow = [&]() -> awaitable<int> {
    SetOnDestroy guard(unwound);
    co_await forever();
    co_return 1;
  };
  // The checks run inside the coroutine, so `unwound` is read directly after timeout() resumes it,
  // leaving no gap in which a late unwinding could go unnoticed.
  run([&]() -> awaitable<void> {
    EXPECT_EQ(co_await timeout(10ms, slow()), std::nullopt);
    EXPECT_TRUE(unwound);  // finished before timeout returned, not some time later
    EXPECT_FALSE(co_await timeout(10ms, forever()));
  }());
}

TEST_F(TimeTest, TimeoutRethrowsTheOperationsOwnError) {
  auto failing = []() -> awaitable<int> {
    co_await sleep(1ms);
    throw std::domain_error("op failed");
  };
  EXPECT_THROW(run(timeout(kPatience, failing())), std::domain_error);
}

TEST_F(TimeTest, ATimeoutWhoseCallerIsAbortedThrowsRatherThanReportingExpiry) {
  std::atomic<bool> ready{false}, inner_unwound{false};
  std::atomic<int> outcome{0};  // 1 nullopt, 2 value, 3 threw
  auto task = spawn(rt.executor(), [&]() -> awaitable<void> {
    auto inner = [&]() -> awaitable<int> {
      SetOnDestroy guard(inner_unwound);
      ready = true;
      co_await forever();
      co_return 1;
    };
    try {
      // The hour cannot pass during the test, so an outcome of 1 would mean the abort was mistaken
      // for an expiry.
      auto r = co_await timeout(std::chrono::hours(1), inner());
      outcome = r ? 2 : 1;
    } catch (const boost::system::system_error&) {
      outcome = 3;
      // Passes the cancellation on, so that the join reports the task as cancelled.
      throw;
    }
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  task.abort();
  EXPECT_TRUE(run(task.join()).is_cancelled());
  EXPECT_EQ(outcome, 3);
  EXPECT_TRUE(inner_unwound);
}

TEST_F(TimeTest, RunUntilCancelled) {
  CancellationToken token;
  auto quick = []() -> awaitable<int> { co_return 4; };
  EXPECT_EQ(run(run_until_cancelled(token, quick())), 4);

  // Made before the cancel, so it shows that cancelling the parent reaches children that already
  // exist.
  auto child = token.child_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_FALSE(run(run_until_cancelled(child, forever())));
  // The thread borrows `token` by reference and must be done before the test goes on to leave the
  // scope.
  canceller.join();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(token.child_token().is_cancelled());  // made after the cancel: born cancelled
  {
    CancellationToken other;
    { auto guard = other.drop_guard(); }
    EXPECT_TRUE(other.is_cancelled());
    CancellationToken kept;
    auto guard = kept.drop_guard();
    guard.disarm();
    EXPECT_FALSE(kept.is_cancelled());
  }
}

// rt::race ends one of three ways; each way unwinds the work before it returns.
TEST_F(TimeTest, RaceEndsByTheWorkTheDeadlineOrTheToken) {
  auto quick = []() -> awaitable<int> { co_return 5; };
  CancellationToken untouched;
  // The token is never cancelled and the deadline is 20 s away, so only the work can end this
  // race.
  const Raced<int> done = run(race(quick(), Clock::now() + kPatience, untouched));
  EXPECT_EQ(done.end, RaceEnd::Done);
  EXPECT_EQ(done.value, 5);

  std::atomic<bool> unwound{false};
  auto stuck = [&]() -> awaitable<int> {
    SetOnDestroy guard(unwound);
    co_await forever();
    co_return 1;
  };
  const Raced<int> late = run(race(stuck(), Clock::now() + 10ms, untouched));
  EXPECT_EQ(late.end, RaceEnd::TimedOut);
  EXPECT_FALSE(late.value);
  EXPECT_TRUE(unwound);

  // Cleared because the timed-out race has already set it, which would make the last check pass on
  // its own.
  unwound = false;
  CancellationToken cancelled;
  cancelled.cancel();
  const Raced<int> stopped = run(race(stuck(), Clock::now() + kPatience, cancelled));
  EXPECT_EQ(stopped.end, RaceEnd::Cancelled);
  // The token was cancelled before the race began, yet the guard exists only once stuck() runs.
  // The work must therefore be started and unwound, not skipped.
  EXPECT_TRUE(unwound);
}

// first_of names the first to finish, has ended the others, and passes on a real error
// rather than the cancellation it caused.
TEST_F(TimeTest, FirstOfGivesTheFirstAndEndsTheRest) {
  std::atomic<bool> unwound{false};
  auto stuck = [&]() -> awaitable<void> {
    SetOnDestroy guard(unwound);
    co_await forever();
  };
  // The result is a zero-based position among the arguments: the sleep is second here, giving 1,
  // and third below, giving 2.
  EXPECT_EQ(run(first_of(stuck(), sleep(1ms))), 1u);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(run(first_of(stuck(), forever(), sleep(1ms))), 2u);

  auto failing = []() -> awaitable<void> {
    co_await sleep(1ms);
    throw std::domain_error("failed");
  };
  // Ending forever() raises a cancellation of its own, which must not hide the domain_error that
  // decided the race.
  EXPECT_THROW(run(first_of(forever(), failing())), std::domain_error);
}

}  // namespace
}  // namespace quarrin::rt::test
