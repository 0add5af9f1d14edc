#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../src/poll_wait.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "io_run.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace quarrin::ssh;
using namespace std::chrono_literals;
namespace rt = quarrin::rt;

namespace {

using quarrin::ssh::testing::run;
using quarrin::ssh::testing::sleep_for;

asio::awaitable<void> sleep_after(std::latch& started, std::chrono::milliseconds d) {
  started.wait();
  co_await sleep_for(d);
}

TEST(HopThread, RunsPostedTasksInOrderOnItsOwnThread) {
  HopThread hop("order");
  std::vector<int> seen;
  std::promise<void> done;
  std::thread::id where;
  for (int i = 0; i < 100; ++i) hop.post([&, i] { seen.push_back(i); });
  hop.post([&] {
    where = std::this_thread::get_id();
    EXPECT_EQ(HopThread::current(), &hop);
    EXPECT_TRUE(hop.on_thread());
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(hop.on_thread());
  EXPECT_EQ(HopThread::current(), nullptr);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(HopCall, DeliversValuesAndExceptionsOnTheCallersExecutor) {
  HopThread hop("call");
  run([&](asio::io_context&) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int v = co_await hop_call(hop, [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    co_await hop_call(hop, [] {});  // void functions give Unit

    try {
      co_await hop_call(hop, []() -> int { throw std::runtime_error("boom"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_EQ(std::this_thread::get_id(), caller);

    // Move-only results and functions.
    // A closure owning something is a named local: GCC 12 destroys such temporaries inside a
    // co_await expression twice.
    auto give = [q = std::make_unique<int>(7)]() mutable { return std::move(q); };
    auto p = co_await hop_call(hop, std::move(give));
    EXPECT_EQ(*p, 7);
  });
}

// Records the thread that destroys it.
struct Tracer {
  std::shared_ptr<std::atomic<std::thread::id>> destroyed_on = std::make_shared<std::atomic<std::thread::id>>();
  Tracer() = default;
  Tracer(Tracer&& o) noexcept : destroyed_on(std::move(o.destroyed_on)) {}
  ~Tracer() {
    if (destroyed_on) destroyed_on->store(std::this_thread::get_id());
  }
};

TEST(HopCall, ADeadlineAbandonsTheWaitWithoutTouchingTheHopsWork) {
  HopThread hop("abandon");
  std::thread::id hop_id;
  hop.post([&] { hop_id = std::this_thread::get_id(); });
  run([&](asio::io_context&) -> asio::awaitable<void> {
    // 1. The hop is busy: the call has not started when the deadline passes, so it never runs.
    std::latch release(1);
    std::atomic<bool> ran{false};
    hop.post([&] { release.wait(); });
    auto r1 = co_await (hop_call(hop, [&] { ran = true; }) || sleep_for(20ms));
    EXPECT_EQ(r1.index(), 1u);
    release.count_down();
    co_await hop_call(hop, [] {});  // a later call still works, and proves the hop moved on
    EXPECT_FALSE(ran);

    // 2. The call is running when the deadline passes: its result is dropped on the hop thread.
    std::latch started(1), finish(1);
    auto tracer_slot = std::make_shared<std::atomic<std::thread::id>>();
    auto slow = [&, tracer_slot] {
      started.count_down();
      finish.wait();
      Tracer t;
      t.destroyed_on = tracer_slot;
      return t;
    };
    auto r2 = co_await (hop_call(hop, std::move(slow)) || sleep_after(started, 10ms));
    EXPECT_EQ(r2.index(), 1u);
    finish.count_down();
    co_await hop_call(hop, [] {});
    EXPECT_EQ(tracer_slot->load(), hop_id);
  });
}

TEST(HopCall, TheRuntimesTimeoutAbandonsAStuckCall) {
  rt::Runtime runtime;
  HopThread hop("rt-timeout");
  std::latch release(1);
  hop.post([&] { release.wait(); });
  auto t0 = std::chrono::steady_clock::now();
  auto r = runtime.block_on([](HopThread& h) -> rt::awaitable<std::optional<int>> {
    auto work = [] { return 1; };
    co_return co_await rt::timeout(50ms, hop_call(h, std::move(work)));
  }(hop));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  release.count_down();
  // The hop goes on with later work.
  int v = runtime.block_on([](HopThread& h) -> rt::awaitable<int> {
    auto work = [] { return 2; };
    co_return co_await hop_call(h, std::move(work));
  }(hop));
  EXPECT_EQ(v, 2);
}

TEST(HopDrive, RepeatsTheStepAfterEachRoundUntilItHasAValue) {
  HopThread hop("drive");
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    std::atomic<int> calls{0};
    std::atomic<bool> ready{false};
    // Something else makes the hop go round: another caller's task.
    std::thread poker([&] {
      while (!ready) {
        std::this_thread::sleep_for(2ms);
        if (calls > 3) ready = true;
        hop.post([] {});
      }
    });
    std::string v = co_await hop_drive(hop, [&]() -> std::optional<std::string> {
      EXPECT_TRUE(hop.on_thread());
      ++calls;
      if (!ready) return std::nullopt;
      return "done";
    });
    poker.join();
    EXPECT_EQ(v, "done");
    EXPECT_GT(calls, 3);
  });
}

TEST(HopDrive, CancellationRemovesTheStepAndRunsOnAbandonOnTheHop) {
  HopThread hop("drive-cancel");
  run([&](asio::io_context&) -> asio::awaitable<void> {
    std::atomic<int> calls{0};
    std::promise<std::thread::id> abandoned_on;
    auto r = co_await (hop_drive(
                           hop,
                           [&]() -> std::optional<int> {
                             ++calls;
                             return std::nullopt;
                           },
                           [&] { abandoned_on.set_value(std::this_thread::get_id()); }) ||
                       sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u);
    auto on = abandoned_on.get_future().get();
    std::thread::id hop_id = co_await hop_call(hop, [] { return std::this_thread::get_id(); });
    EXPECT_EQ(on, hop_id);
    int before = calls;
    for (int i = 0; i < 5; ++i) co_await hop_call(hop, [] {});
    EXPECT_EQ(calls, before);  // no longer called
  });
}

TEST(HopThread, EndingTheHopFailsPendingWaitsAsClosed) {
  auto hop = std::make_unique<HopThread>("closing");
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [](std::unique_ptr<HopThread>& h) -> asio::awaitable<void> {
          co_await sleep_for(20ms);
          h.reset();  // joins the hop thread; its pending step is dropped there
        }(hop),
        asio::detached);
    try {
      co_await hop_drive(*hop, []() -> std::optional<int> { return std::nullopt; });
      ADD_FAILURE() << "completed";
    } catch (const SshException& e) {
      EXPECT_EQ(e.error().kind(), SshError::Kind::Disconnected);
      EXPECT_STREQ(e.what(), "session disconnected: SSH hop closed");
    }
  });
  EXPECT_FALSE(hop);
}

TEST(HopThread, WatchesTimersAndExitTasks) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::promise<std::string> got;
  std::promise<void> timer_fired;
  bool exit_ran = false;
  {
    HopThread hop("watch");
    hop.post([&] {
      auto t0 = HopThread::Clock::now();
      hop.add_timer(t0 + 20ms, [&, t0] {
        EXPECT_GE(HopThread::Clock::now() - t0, 20ms);
        timer_fired.set_value();
      });
      auto never = hop.add_timer(t0 + 10ms, [] { ADD_FAILURE() << "cancelled timer ran"; });
      hop.cancel_timer(never);
      auto id = std::make_shared<HopThread::WatchId>();
      *id = hop.watch_fd(pipe_fds[0], POLLIN, [&, id](short rev) {
        EXPECT_TRUE(rev & POLLIN);
        char buf[16];
        auto n = ::read(pipe_fds[0], buf, sizeof buf);
        hop.unwatch_fd(*id);  // from inside its own callback
        got.set_value(std::string(buf, n > 0 ? n : 0));
      });
      hop.at_exit([&] { exit_ran = true; });
    });
    timer_fired.get_future().wait();
    ASSERT_EQ(::write(pipe_fds[1], "ping", 4), 4);
    EXPECT_EQ(got.get_future().get(), "ping");
    ASSERT_EQ(::write(pipe_fds[1], "more", 4), 4);  // nobody watches any more
    std::promise<void> round;
    hop.post([&] { round.set_value(); });
    round.get_future().wait();
  }
  EXPECT_TRUE(exit_ran);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Waits until the hop thread has gone round and waits in its poll again.
void wait_idle(HopThread& hop) {
  for (int i = 0; i < 2; ++i) {
    std::promise<void> round;
    hop.post([&] { round.set_value(); });
    round.get_future().wait();
  }
  std::this_thread::sleep_for(1ms);
}

TEST(HopThread, AnIdleHopLetsTheCallerRunATaskInItsPlaceAndABusyOneQueuesIt) {
  HopThread hop("borrow");
  // Idle: the task runs on this thread, which counts as the hop's meanwhile.
  bool ran_here = false;
  for (int attempt = 0; attempt < 100 && !ran_here; ++attempt) {
    wait_idle(hop);
    ran_here = hop.run_here_or_post([&, caller = std::this_thread::get_id()] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_TRUE(hop.on_thread());
      EXPECT_EQ(HopThread::current(), &hop);
      hop.assert_on_thread();
    });
  }
  ASSERT_TRUE(ran_here);
  EXPECT_FALSE(hop.on_thread());
  // From the hop's own thread it is queued like any post.
  std::promise<bool> from_hop;
  hop.post([&] { from_hop.set_value(hop.run_here_or_post([] {})); });
  EXPECT_FALSE(from_hop.get_future().get());
  EXPECT_EQ(HopThread::current(), nullptr);

  // Busy: the task waits its turn behind the one the hop runs, on the hop thread.
  std::promise<void> release, started;
  std::vector<int> order;
  std::promise<std::thread::id> second_ran;
  hop.post([&] {
    started.set_value();
    release.get_future().wait();
    order.push_back(1);
  });
  started.get_future().wait();
  EXPECT_FALSE(hop.run_here_or_post([&] {
    order.push_back(2);
    second_ran.set_value(std::this_thread::get_id());
  }));
  release.set_value();
  EXPECT_NE(second_ran.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(HopThread, ATaskRunInAnIdleHopsPlaceWakesTheLoopForWhatItChanged) {
  // The hop waits with no timer and no watch, so only a wake-up makes it serve what the task
  // added: without one each wait below would run out.
  HopThread hop("borrow-wake");
  std::promise<void> timer_fired, step_saw, watch_ready;
  std::atomic<bool> flag{false};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto in_place = [&](std::function<void()> task) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      wait_idle(hop);
      if (hop.run_here_or_post([task] { task(); })) return true;
    }
    return false;
  };
  ASSERT_TRUE(in_place([&] { hop.add_timer(HopThread::Clock::now() + 5ms, [&] { timer_fired.set_value(); }); }));
  EXPECT_EQ(timer_fired.get_future().wait_for(20s), std::future_status::ready);
  // Also while the wait has a deadline of its own, later than the new timer.
  std::promise<void> sooner_fired;
  hop.post([&] { hop.add_timer(HopThread::Clock::now() + 1h, [] {}); });
  ASSERT_TRUE(in_place([&] { hop.add_timer(HopThread::Clock::now() + 5ms, [&] { sooner_fired.set_value(); }); }));
  EXPECT_EQ(sooner_fired.get_future().wait_for(20s), std::future_status::ready);

  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  ASSERT_TRUE(in_place([&] {
    auto id = std::make_shared<HopThread::WatchId>();
    *id = hop.watch_fd(pipe_fds[0], POLLIN, [&, id](short) {
      hop.unwatch_fd(*id);
      watch_ready.set_value();
    });
  }));
  EXPECT_EQ(watch_ready.get_future().wait_for(20s), std::future_status::ready);

  // A step of the hop's own hears of the task's work once it asks for a round.
  bool told = false;
  std::promise<void> added;
  hop.post([&] {
    hop.add_step([&] {
      if (!flag.load() || told) return false;
      told = true;
      step_saw.set_value();
      return true;
    });
    added.set_value();
  });
  added.get_future().wait();
  ASSERT_TRUE(in_place([&] {
    flag = true;
    hop.request_round();
  }));
  EXPECT_EQ(step_saw.get_future().wait_for(20s), std::future_status::ready);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

#ifndef NDEBUG
TEST(HopThreadDeathTest, AssertsItsThreadInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HopThread hop("guarded");
        hop.assert_on_thread();
      },
      "hop thread 'guarded' used from another thread");
}
#endif

}  // namespace

TEST(HopThread, WhatIsAskedForAtARoundsEndRunsInThatRoundAfterItsSteps) {
  // Nothing wakes the hop after the task (no timer, no watch): all of it happens in the task's
  // round, or each wait below runs out.
  HopThread hop("round-end");
  std::vector<std::string> order;
  std::promise<void> done, borrowed;
  hop.post([&] {
    hop.add_step([&] {
      order.push_back("step");
      return true;
    });
    hop.at_round_end([&] {
      order.push_back("end");
      hop.at_round_end([&] {
        order.push_back("asked for at the end");
        done.set_value();
      });
    });
  });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"step", "end", "asked for at the end"}));

  // Asked for by a task run in an idle hop's place: the loop goes round for it.
  bool ran_in_place = false;
  for (int attempt = 0; attempt < 100 && !ran_in_place; ++attempt) {
    wait_idle(hop);
    ran_in_place = hop.run_here_or_post([&] { hop.at_round_end([&] { borrowed.set_value(); }); });
  }
  ASSERT_TRUE(ran_in_place);
  EXPECT_EQ(borrowed.get_future().wait_for(20s), std::future_status::ready);
}

TEST(HopThread, ItsPollSleepsUntilTheNextTimerHoweverFarAway) {
  // An idle session's keep-alive may be minutes away: a poll cut short before it wakes the hop
  // for nothing.
  using namespace std::chrono;
  const struct {
    steady_clock::duration left;
    int ms;
  } cases[] = {
      {-seconds(1), 0},          {steady_clock::duration::zero(), 0},
      {nanoseconds(1), 1},       {microseconds(1500), 2},
      {seconds(15), 15'000},     {seconds(120), 120'000},
      {hours(24 * 30), INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_wait_ms(c.left), c.ms) << duration_cast<microseconds>(c.left).count();
}
