// What a race costs when the work wins: no exception thrown anywhere. A stopper that lost (the
// timer of a timeout, the token of run_until_cancelled) used to end by operation_aborted, thrown
// and caught again several times per race; forwarded connections and keystrokes run a few races
// each, and the unwinding was a large part of their CPU.
//
// Every exception, thrown or rethrown from an exception_ptr, goes through the unwinder's
// _Unwind_RaiseException; this binary defines its own, which counts and hands over to the real one.
#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/race.hpp"
#include "test_util.hpp"

namespace {
std::atomic<int> g_raised{0};
}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Real = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  g_raised.fetch_add(1, std::memory_order_relaxed);
  return real(exception);
}

namespace quarrin::rt::test {
namespace {

using RaceCostTest = RuntimeTest;

TEST_F(RaceCostTest, ARaceTheWorkWinsRaisesNoException) {
  CancellationToken token;
  auto quick = []() -> awaitable<int> {
    co_await sleep(1ms);  // the stopper is waiting by then, so it is cancelled, not skipped
    co_return 3;
  };
  auto done = []() -> awaitable<void> { co_await sleep(1ms); };
  // The counter works: a real exception is seen.
  const int before_probe = g_raised.load();
  EXPECT_THROW(run([]() -> awaitable<void> { throw std::runtime_error("probe"); }()), std::runtime_error);
  ASSERT_GT(g_raised.load(), before_probe);

  struct Case {
    const char* what;
    std::function<void()> race;
  };
  const Case cases[] = {
      {"timeout with a value", [&] { EXPECT_EQ(run(timeout(kPatience, quick())), 3); }},
      {"timeout of void work", [&] { EXPECT_TRUE(run(timeout(kPatience, done()))); }},
      {"run_until_cancelled with a value", [&] { EXPECT_EQ(run(run_until_cancelled(token, quick())), 3); }},
      {"run_until_cancelled of void work", [&] { EXPECT_TRUE(run(run_until_cancelled(token, done()))); }},
      {"race", [&] { EXPECT_EQ(run(race(quick(), Clock::now() + kPatience, token)).value, 3); }},
      {"a timeout inside run_until_cancelled",
       [&] { EXPECT_EQ(run(run_until_cancelled(token, timeout(kPatience, quick()))), std::optional<int>(3)); }},
  };
  for (const Case& c : cases) {
    const int before = g_raised.load();
    c.race();
    EXPECT_EQ(g_raised.load() - before, 0) << c.what;
  }
}

// The quiet stoppers change nothing for a caller that is itself cancelled: it still ends by
// operation_aborted, whichever race it was waiting in, and the work has unwound.
TEST_F(RaceCostTest, ARaceWhoseCallerIsAbortedStillThrows) {
  CancellationToken token;
  using Waiting = std::function<awaitable<void>(awaitable<int>)>;
  const std::pair<const char*, Waiting> cases[] = {
      {"timeout",
       [](awaitable<int> w) -> awaitable<void> { (void)co_await timeout(std::chrono::hours(1), std::move(w)); }},
      {"run_until_cancelled",
       [&token](awaitable<int> w) -> awaitable<void> { (void)co_await run_until_cancelled(token, std::move(w)); }},
      {"race",
       [&token](awaitable<int> w) -> awaitable<void> {
         (void)co_await race(std::move(w), Clock::now() + std::chrono::hours(1), token);
       }},
  };
  for (const auto& [what, waiting] : cases) {
    std::atomic<bool> ready{false}, unwound{false}, threw{false}, went_on{false};
    auto task = spawn(rt.executor(), [&, waiting = waiting]() -> awaitable<void> {
      auto inner = [&]() -> awaitable<int> {
        SetOnDestroy guard(unwound);
        ready = true;
        co_await forever();
        co_return 1;
      };
      try {
        co_await waiting(inner());
        went_on = true;
      } catch (const boost::system::system_error&) {
        threw = true;
        throw;
      }
    });
    ASSERT_TRUE(eventually([&] { return ready.load(); })) << what;
    task.abort();
    EXPECT_TRUE(run(task.join()).is_cancelled()) << what;
    EXPECT_TRUE(threw) << what;
    EXPECT_FALSE(went_on) << what;
    EXPECT_TRUE(unwound) << what;
  }
}

}  // namespace
}  // namespace quarrin::rt::test
