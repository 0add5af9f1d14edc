// The application's async layer under a real QCoreApplication: the main-thread executor, hops
// between main and background, task cancellation, single-flight work and resume-once waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/async/single_flight.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "wait_until.hpp"

namespace quarrin::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds hangs on a loaded machine; nothing here is timed.
using testing::kPatience;

// An exception_ptr cannot be inspected directly, so it is rethrown to learn its type. Only a Boost
// system_error carrying operation_aborted gives true; other codes and other exception types give
// false. The pointer must not be null, as rethrow_exception requires.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Has no normal end: each hour-long sleep is followed by another, so a coroutine awaiting this
// stays suspended until it is cancelled or its frame is destroyed. The cancellation tests need
// exactly such work.
awaitable<void> forever() {
  for (;;) co_await rt::sleep(1h);
}

// Each test gets its own AppRuntime, so tasks and queued handlers do not carry over from one test
// to the next. The test body occupies the main thread, so work on the main executor advances only
// while the body is inside run or pump_until.
class AsyncTest : public ::testing::Test {
 protected:
  // Several workers let background coroutines run in parallel with each other as well as with the
  // main thread.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 3, .thread_name = "app-test"}};

  // The cast lets this const query call main() on the member. It is well defined because app
  // itself is not declared const.
  bool on_main() const { return const_cast<AppRuntime&>(app).main().is_main_thread(); }

  // Drives a coroutine to its end from an ordinary test body and returns its result. An exception
  // leaving the coroutine comes out of this call, which the EXPECT_THROW checks further down
  // depend on.
  template <class T>
  T run(awaitable<T> main) {
    return app.main().block_on(std::move(main), kPatience);
  }
  // For awaitable<void>, overload resolution prefers this non-template function to the template
  // above.
  void run(awaitable<void> main) { app.main().block_on(std::move(main), kPatience); }

  // Runs the event loop until `done` holds (checked whenever events were handled).
  bool pump_until(const std::function<bool()>& done) {
    // A steady clock, so that setting the system time cannot shorten or stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    QEventLoop loop;
    // The condition is tested before the deadline: if it already holds, the result is true without
    // handling a single event. A time-out returns false, which the callers turn into a fatal
    // assertion.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Handles events that are already pending, for at most 10 ms, and returns at once when there
      // are none. The short sleep below keeps that from becoming a busy loop.
      loop.processEvents(QEventLoop::AllEvents, 10);
      if (!done()) std::this_thread::sleep_for(50us);
    }
    return true;
  }
};

// Four producers post 2000 closures each, 8000 in all. Order is checked per producer only, since
// closures of different threads may interleave freely.
TEST_F(AsyncTest, WorkPostedFromPoolThreadsRunsOnTheMainThreadInOrder) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<int> off_main{0};
  int ran = 0;  // touched on the main thread only
  // Holds the index of the last closure run for each producer. Starting at -1 lets the first one,
  // i = 0, pass the check; a run of 0, 1, 3 would count one error, because 3 finds 1 where it
  // expects 2.
  std::vector<int> last(kThreads, -1);
  std::atomic<int> out_of_order{0};
  auto ex = app.main_executor();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value because the loop goes on changing t while the
    // thread runs.
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        asio::post(ex, [&, t, i] {
          if (!on_main()) ++off_main;
          if (last[t] != i - 1) ++out_of_order;
          last[t] = i;
          ++ran;
        });
      }
    });
  }
  // Reaching 8000 means that each producer has made its last post, so the joins that follow have
  // next to nothing to wait for.
  ASSERT_TRUE(pump_until([&] { return ran == kThreads * kPerThread; }));
  for (auto& p : producers) p.join();
  EXPECT_EQ(off_main.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(app.main().pending(), 0u);
}

// Inside a handler of the main executor, dispatch calls its function before returning, while post
// queues it until the current handler has ended. Hence "dispatched" comes before "handler end" and
// "posted" after it.
TEST_F(AsyncTest, DispatchRunsInPlaceOnTheMainThreadAndPostNever) {
  auto ex = app.main_executor();
  std::vector<std::string> order;
  asio::post(ex, [&] {
    asio::dispatch(ex, [&] { order.push_back("dispatched"); });
    asio::post(ex, [&] { order.push_back("posted"); });
    order.push_back("handler end");
  });
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "handler end", "posted"}));
}

// A coroutine spawned on the main executor comes back to the main thread from every kind of
// completion: a socket on the background io_context, a channel fed by pool threads, a timer
// made with the main executor, blocking work and a background coroutine.
awaitable<std::vector<bool>> resume_points(AppRuntime& app, int fd) {
  // Collects eight answers that must all be true: six say that the coroutine was back on the main
  // thread, two that the work in between really ran elsewhere.
  std::vector<bool> on_main;
  auto here = [&] { on_main.push_back(app.main().is_main_thread()); };

  // The socket belongs to the background io_context, so its read completes there, yet the
  // coroutine must continue on its own executor. The socket also takes over the descriptor and
  // closes it, which is why the test closes only the other end.
  asio::local::stream_protocol::socket sock(app.background().context());
  sock.assign(asio::local::stream_protocol(), fd);
  // async_read completes once the whole buffer is full, so the size must match the five bytes of
  // "hello".
  char buf[5];
  co_await asio::async_read(sock, asio::buffer(buf), asio::use_awaitable);
  here();

  auto [tx, rx] = rt::mpsc::unbounded<int>();
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) (void)tx.try_send(i);
  });
  for (int i = 0; i < 100; ++i) {
    auto v = co_await rx.recv();
    // An empty result or a value out of turn ends the coroutine with an exception, which surfaces
    // in the test through run.
    if (!v || *v != i) throw std::runtime_error("channel out of order");
  }
  feeder.join();
  here();

  // This timer is built on the coroutine's own executor, which is the main one here. The rt::sleep
  // below names no executor, so it covers a different route back.
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
  here();
  co_await rt::sleep(1ms);
  here();

  // Starts as the main thread's id, so the comparison further down yields false if the blocking
  // function never ran or ran on this thread.
  auto pool_thread = std::this_thread::get_id();
  auto blocking = [&pool_thread] { pool_thread = std::this_thread::get_id(); };
  co_await on_background(app.background(), blocking);
  here();
  on_main.push_back(pool_thread != std::this_thread::get_id());

  // The runtime is passed as a parameter because a coroutine copies its parameters into its frame,
  // while a lambda's captures stay in the lambda object.
  auto worker = [](rt::Runtime* rt) -> awaitable<bool> { co_return rt->is_worker_thread(); };
  bool ran_on_worker = co_await run_on<bool>(app.background_executor(), worker(&app.background()));
  on_main.push_back(ran_on_worker);
  here();
  co_return on_main;
}

TEST_F(AsyncTest, CoroutinesResumeOnTheMainThreadAfterForeignCompletions) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The delay makes it likely that the coroutine is already waiting when the bytes arrive, so that
  // the completion comes from the background context.
  std::thread writer([fd = sv[1]] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
  });
  auto points = run(resume_points(app, sv[0]));
  writer.join();
  ::close(sv[1]);
  // Comparing with an all-true vector of the same length would also accept an empty one, so the
  // size is checked separately.
  EXPECT_EQ(points, std::vector<bool>(points.size(), true));
  EXPECT_EQ(points.size(), 8u);
}

// The opposite trip: a coroutine on a worker sends functions to the main thread and checks that
// values and exceptions come back to it.
awaitable<bool> hop_to_main_and_back(AppRuntime& app) {
  auto probe = [&app] { return app.main().is_main_thread(); };
  bool ran_on_main = co_await on_main(app.main(), probe);
  // Read after the co_await, so it tells where the coroutine resumed and not where the probe ran.
  bool back_on_worker = app.background().is_worker_thread();
  auto thrower = []() -> int { throw std::invalid_argument("from main"); };
  bool rethrown = false;
  try {
    (void)co_await on_main(thrower);
  } catch (const std::invalid_argument&) {
    rethrown = true;
  }
  co_return ran_on_main&& back_on_worker&& rethrown;
}

// The background coroutine needs the main thread to handle its queue, so the result is awaited
// through run. Blocking this thread in an ordinary wait would leave on_main nowhere to execute.
TEST_F(AsyncTest, OnMainFromTheBackgroundRunsThereAndResumesOnTheBackground) {
  auto task = rt::spawn(app.background_executor(), hop_to_main_and_back(app));
  bool ok = false;
  auto join = [](rt::JoinHandle<bool>* h, bool* out) -> awaitable<void> { *out = (co_await h->join()).value(); };
  run(join(&task, &ok));
  EXPECT_TRUE(ok);
}

// Sets a counter when destroyed: shows that the coroutine frame holding it was unwound.
struct CountOnDestroy {
  std::atomic<int>* n;
  explicit CountOnDestroy(std::atomic<int>* p) : n(p) {}
  // The source is set to null, so a flag handed from caller to parameter to coroutine frame adds
  // one to the counter at its final destruction, however often it was moved.
  CountOnDestroy(CountOnDestroy&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
  ~CountOnDestroy() {
    if (n) ++*n;
  }
};

// The flag is never read. As a by-value parameter it lives in the coroutine frame, so the counter
// rises when that frame is destroyed.
awaitable<void> child(std::atomic<int>* started, CountOnDestroy unwound) {
  ++*started;
  co_await forever();
}

// A parent on the main thread with children on the main thread and on the background, held in
// task sets and a scoped task, and a child token of its cancellation token.
awaitable<void> parent(AppRuntime& app, std::atomic<int>* started, std::atomic<int>* unwound,
                       rt::CancellationToken token) {
  // Both sets and the scoped task are locals of this coroutine. Unwinding its frame destroys them,
  // and that is how an abort of the parent is expected to reach the children.
  rt::TaskSet children(co_await asio::this_coro::executor);
  rt::TaskSet background_children(app.background_executor());
  children.spawn(child(started, CountOnDestroy(unwound)));
  background_children.spawn(child(started, CountOnDestroy(unwound)));
  rt::ScopedTask<void> scoped = rt::spawn_scoped(app.background_executor(), child(started, CountOnDestroy(unwound)));
  // The unnamed parameter still lives in the frame and counts its destruction like the named one
  // in child.
  auto waits_for_token = [](rt::CancellationToken t, std::atomic<int>* started, CountOnDestroy) -> awaitable<void> {
    ++*started;
    co_await t.cancelled();
  };
  children.spawn(waits_for_token(token.child_token(), started, CountOnDestroy(unwound)));
  // The joined children do not finish by themselves, so this is where the parent is suspended when
  // the abort arrives.
  co_await children.join_all();
}

TEST_F(AsyncTest, ACancelledParentCancelsItsChildren) {
  std::atomic<int> started{0}, unwound{0};
  rt::CancellationToken token;
  auto p = rt::spawn(app.main_executor(), parent(app, &started, &unwound, token));
  // Four children exist: two in the main set, one in the background set and one scoped. All must
  // have entered their bodies first, so that the abort has running work to unwind.
  ASSERT_TRUE(pump_until([&] { return started.load() == 4; }));
  p.abort();
  // The token has not been cancelled yet, so the task waiting on it must also end through the
  // abort.
  ASSERT_TRUE(pump_until([&] { return unwound.load() == 4 && p.is_finished(); }));
  auto join = [](rt::JoinHandle<void>* p) -> awaitable<bool> { co_return (co_await p->join()).is_cancelled(); };
  EXPECT_TRUE(run(join(&p)));
  // Cancelling a token cancels its children too.
  auto child_token = token.child_token();
  token.cancel();
  EXPECT_TRUE(child_token.is_cancelled());
}

TEST_F(AsyncTest, AbortedChildrenOfAMainTaskEndPromptly) {
  // On the main thread only, many times over, with the parent aborted from another thread.
  for (int round = 0; round < 50; ++round) {
    // Fresh counters each round, so an earlier round cannot satisfy this round's conditions.
    std::atomic<int> started{0}, unwound{0};
    auto body = [](std::atomic<int>* started, CountOnDestroy flag) -> awaitable<void> {
      rt::TaskSet set(co_await asio::this_coro::executor);
      set.spawn(child(started, std::move(flag)));
      // Two starts are expected per round, one from the child and one from this line, which
      // follows the spawn.
      ++*started;
      co_await set.join_all();
    };
    auto p = rt::spawn(app.main_executor(), body(&started, CountOnDestroy(&unwound)));
    ASSERT_TRUE(pump_until([&] { return started.load() == 2; }));
    // The thread exists only to issue the abort from outside the main thread. Joining it at once
    // keeps the reference to p valid.
    std::thread([&p] { p.abort(); }).join();
    ASSERT_TRUE(pump_until([&] { return p.is_finished() && unwound.load() == 1; }));
  }
}

// ---- single flight ----

awaitable<int> slow_value(std::atomic<int>* calls, rt::CancellationToken release, int value) {
  // Counted as the body begins, so calls tells how many operations really started. The token then
  // acts as a gate: cancelling it lets the coroutine go on and return its value, and one that is
  // already cancelled lets it straight through.
  ++*calls;
  co_await release.cancelled();
  co_return value;
}

TEST_F(AsyncTest, SingleFlightSharesOneOperationAndItsValue) {
  SingleFlight<int> flight(app.background_executor());
  std::atomic<int> calls{0};
  rt::CancellationToken release;
  auto waiter = [](SingleFlight<int>* f, std::atomic<int>* calls, rt::CancellationToken r) -> awaitable<int> {
    auto make = [calls, r] { return slow_value(calls, r, 42); };  // named: see the GCC 12 note
    co_return co_await f->run(make);
  };
  std::vector<rt::JoinHandle<int>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt::spawn(app.main_executor(), waiter(&flight, &calls, release)));
  // A waiter on the background as well.
  waiters.push_back(rt::spawn(app.background_executor(), waiter(&flight, &calls, release)));
  // The gate opens only when all four callers are registered. Opened earlier, the operation could
  // finish before a late caller arrived, which would start a second one and raise calls to 2.
  ASSERT_TRUE(pump_until([&] { return flight.waiters() == 4; }));
  release.cancel();
  auto collect = [](std::vector<rt::JoinHandle<int>>* ws) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    // Joined in the vector's order, whatever order the tasks finish in.
    for (auto& w : *ws) out.push_back((co_await w.join()).value());
    co_return out;
  };
  EXPECT_EQ(run(collect(&waiters)), (std::vector<int>{42, 42, 42, 42}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(flight.in_flight());

  // Finished: the next run starts afresh.
  rt::CancellationToken released;
  // A gate opened in advance lets the second operation finish unaided. Its value 7 differs from
  // 42, so a result kept from the first run would show.
  released.cancel();
  auto again = [](SingleFlight<int>* f, std::atomic<int>* calls, rt::CancellationToken r) -> awaitable<int> {
    auto make = [calls, r] { return slow_value(calls, r, 7); };
    co_return co_await f->run(make);
  };
  EXPECT_EQ(run(again(&flight, &calls, released)), 7);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(AsyncTest, SingleFlightErrorsReachEveryWaiter) {
  SingleFlight<int> flight(app.main_executor());
  // The pause leaves time for the second waiter to join before the failure is delivered.
  auto failing = []() -> awaitable<int> {
    co_await rt::sleep(5ms);
    throw std::runtime_error("daemon did not start");
  };
  auto waiter = [](SingleFlight<int>* f, decltype(failing) make) -> awaitable<std::string> {
    try {
      (void)co_await f->run(make);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  auto both = [](SingleFlight<int>* f, decltype(failing) make,
                 decltype(waiter) w) -> awaitable<std::vector<std::string>> {
    // Both waiters are spawned before either is joined, so that their calls overlap.
    auto a = rt::spawn(co_await asio::this_coro::executor, w(f, make));
    auto b = rt::spawn(co_await asio::this_coro::executor, w(f, make));
    std::vector<std::string> out;
    out.push_back((co_await a.join()).value());
    out.push_back((co_await b.join()).value());
    co_return out;
  };
  EXPECT_EQ(run(both(&flight, failing, waiter)),
            (std::vector<std::string>{"daemon did not start", "daemon did not start"}));
}

TEST_F(AsyncTest, SingleFlightWorkOutlivesOneCancelledWaiterButNotAll) {
  SingleFlight<int> flight(app.background_executor());
  std::atomic<int> calls{0};
  std::atomic<bool> work_unwound{false};
  rt::CancellationToken release;
  auto make_work = [&] {
    return [&calls, &work_unwound, release]() -> awaitable<int> {
      // A local of the work's frame, so the flag turns true when that frame ends, whether by
      // finishing or by being aborted.
      struct Flag {
        std::atomic<bool>* f;
        ~Flag() { f->store(true); }
      } flag{&work_unwound};
      co_return co_await slow_value(&calls, release, 5);
    };
  };
  auto waiter = [](SingleFlight<int>* f, auto make) -> awaitable<int> { co_return co_await f->run(make); };
  auto a = rt::spawn(app.main_executor(), waiter(&flight, make_work()));
  auto b = rt::spawn(app.main_executor(), waiter(&flight, make_work()));
  ASSERT_TRUE(pump_until([&] { return flight.waiters() == 2 && calls.load() == 1; }));

  a.abort();  // one waiter leaves: the work goes on for the other
  ASSERT_TRUE(pump_until([&] { return a.is_finished(); }));
  EXPECT_TRUE(flight.in_flight());
  // The gate is still closed, so a false flag means that the work's frame is alive after one
  // waiter has gone.
  EXPECT_FALSE(work_unwound.load());
  release.cancel();
  auto join = [](rt::JoinHandle<int>* h) -> awaitable<int> { co_return (co_await h->join()).value(); };
  EXPECT_EQ(run(join(&b)), 5);

  // Every waiter leaves: the work is aborted, and the next run starts a new one.
  calls = 0;
  work_unwound = false;
  // This token is never cancelled, so the second piece of work can end only by being aborted.
  rt::CancellationToken never;
  auto make_stuck = [&calls, &work_unwound, never]() -> awaitable<int> {
    struct Flag {
      std::atomic<bool>* f;
      ~Flag() { f->store(true); }
    } flag{&work_unwound};
    co_return co_await slow_value(&calls, never, 1);
  };
  auto c = rt::spawn(app.main_executor(), waiter(&flight, make_stuck));
  auto d = rt::spawn(app.main_executor(), waiter(&flight, make_stuck));
  ASSERT_TRUE(pump_until([&] { return flight.waiters() == 2 && calls.load() == 1; }));
  c.abort();
  d.abort();
  // The work runs on the background executor, so its unwinding is waited for instead of being
  // checked right after the two aborts.
  ASSERT_TRUE(pump_until([&] { return work_unwound.load() && !flight.in_flight(); }));
  EXPECT_EQ(calls.load(), 1);
}

// Here the flight itself is cancelled and the waiting tasks are not. Each sees TaskCancelled from
// run, catches it and ends normally, so its join still yields a value.
TEST_F(AsyncTest, SingleFlightCancelAbortsTheWorkForAllWaiters) {
  SingleFlight<int> flight(app.main_executor());
  std::atomic<int> calls{0};
  rt::CancellationToken never;
  auto waiter = [](SingleFlight<int>* f, std::atomic<int>* calls, rt::CancellationToken t) -> awaitable<bool> {
    try {
      auto make = [calls, t] { return slow_value(calls, t, 0); };
      (void)co_await f->run(make);
    } catch (const rt::TaskCancelled&) {
      co_return true;
    }
    co_return false;
  };
  auto a = rt::spawn(app.main_executor(), waiter(&flight, &calls, never));
  auto b = rt::spawn(app.background_executor(), waiter(&flight, &calls, never));
  ASSERT_TRUE(pump_until([&] { return flight.waiters() == 2; }));
  flight.cancel();
  auto join2 = [](rt::JoinHandle<bool>* a, rt::JoinHandle<bool>* b) -> awaitable<bool> {
    bool x = (co_await a->join()).value();
    bool y = (co_await b->join()).value();
    co_return x&& y;
  };
  EXPECT_TRUE(run(join2(&a, &b)));
  EXPECT_EQ(calls.load(), 1);
}

// ---- resume-once waits ----

TEST_F(AsyncTest, OnceWaitTakesTheFirstOutcomeOnly) {
  {  // answered before the wait began
    OnceWait<int> w;
    // resume and fail report whether they settled the wait. The first answer is kept until
    // somebody waits, so the later run returns 1 although 2 and an error were offered afterwards.
    EXPECT_TRUE(w.resumer().resume(1));
    EXPECT_FALSE(w.resumer().resume(2));
    EXPECT_FALSE(w.resumer().fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(run(w.wait()), 1);
  }
  {  // answered from a pool thread while waiting
    OnceWait<std::string> w;
    // The copy in the thread and this one refer to the same wait, so the second answer below is
    // refused after the thread's was taken.
    auto r = w.resumer();
    std::thread t([r] {
      std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(r.resume("answer"));
    });
    EXPECT_EQ(run(w.wait_for(kPatience)), "answer");
    t.join();
    EXPECT_FALSE(r.resume("again"));
  }
  {  // failed
    OnceWait<void> w;
    EXPECT_TRUE(w.resumer().fail(std::make_exception_ptr(std::runtime_error("disconnected"))));
    EXPECT_THROW(run(w.wait()), std::runtime_error);
  }
  {  // timed out: a later answer is refused
    OnceWait<int> w;
    EXPECT_THROW(run(w.wait_for(10ms)), WaitTimedOut);
    EXPECT_FALSE(w.resumer().resume(3));
    EXPECT_TRUE(w.resumer().settled());
  }
  {  // the waiter cancelled: a later answer is refused
    OnceWait<int> w;
    auto h = rt::spawn(app.main_executor(), w.wait());
    // Once nothing is queued on the main context, the task's first step has been taken up, so the
    // abort meets a waiter and not a task that never began.
    ASSERT_TRUE(pump_until([&] { return app.main().pending() == 0; }));
    h.abort();
    ASSERT_TRUE(pump_until([&] { return h.is_finished(); }));
    EXPECT_FALSE(w.resumer().resume(4));
  }
}

// An answer from a pool thread, the time-limit and a cancel from another thread race; exactly one
// of them resumes the waiter, and a resumer is told it won exactly when its value arrived.
TEST_F(AsyncTest, OnceWaitResumesExactlyOnceUnderRaces) {
  constexpr int kRounds = 300;
  // A fixed seed repeats the same delays in each run, though the threads may still interleave
  // differently.
  std::mt19937 rng(12345);
  int answered = 0, timed_out = 0, cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    OnceWait<int> w;
    auto resumer = w.resumer();
    std::atomic<int> resumes{0};
    std::atomic<int> outcome{0};  // 1 value, 2 time-out, 3 cancelled
    std::atomic<bool> began{false};
    auto waiter = [](OnceWait<int>* w, std::atomic<int>* resumes, std::atomic<int>* outcome, std::atomic<bool>* began,
                     std::chrono::microseconds limit) -> awaitable<void> {
      began->store(true);
      try {
        int v = co_await w->wait_for(limit);
        ++*resumes;
        // A value other than 99 is recorded as -1, which the check of the outcome rejects.
        outcome->store(v == 99 ? 1 : -1);
      } catch (const WaitTimedOut&) {
        ++*resumes;
        outcome->store(2);
      } catch (const boost::system::system_error&) {
        ++*resumes;
        outcome->store(3);
        // Rethrown so that the cancellation still reaches the task and is not swallowed by the
        // bookkeeping.
        throw;
      }
    };
    // The threads are ready before the race starts, which is once the waiter runs (a task
    // aborted before it first ran never waits at all).
    const auto d1 = std::chrono::microseconds(rng() % 600), d2 = std::chrono::microseconds(rng() % 600);
    // Answer and cancel are delayed by 0 to 599 microseconds and the limit is 100 to 699, so each
    // of the three can come first. With delays of 500 and 550 and a limit of 120, the time-out is
    // the likely winner.
    const auto limit = std::chrono::microseconds(100 + rng() % 600);
    std::atomic<bool> go{false}, won{false};
    // Declared before the threads because the cancelling one captures it by reference. It is
    // assigned before go is set, and that atomic store makes the assigned handle visible to the
    // thread.
    rt::JoinHandle<void> h;
    std::thread answer([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(d1);
      won = resumer.resume(99);
    });
    std::thread cancel([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(d2);
      h.abort();
    });
    // Odd rounds wait on the main executor, even ones on the background.
    h = rt::spawn(round % 2 ? app.main_executor() : app.background_executor(),
                  waiter(&w, &resumes, &outcome, &began, limit));
    ASSERT_TRUE(pump_until([&] { return began.load(); }));
    go = true;
    ASSERT_TRUE(pump_until([&] { return h.is_finished(); }));
    // Both threads must be done before won is compared and before the locals they refer to leave
    // scope.
    answer.join();
    cancel.join();
    // Give a wrongly repeated resume a chance to show.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    ASSERT_EQ(resumes.load(), 1) << "round " << round;
    const int o = outcome.load();
    ASSERT_TRUE(o == 1 || o == 2 || o == 3) << o;
    // Checked in both directions: a resumer told true must have delivered its value, and one told
    // false must not have.
    EXPECT_EQ(won.load(), o == 1) << "round " << round;
    EXPECT_FALSE(resumer.resume(1));
    answered += o == 1;
    timed_out += o == 2;
    cancelled += o == 3;
  }
  // Not asserted (timing decides), but shows that the race was real.
  std::printf("answered %d, timed out %d, cancelled %d\n", answered, timed_out, cancelled);
  EXPECT_EQ(answered + timed_out + cancelled, kRounds);
}

// ---- lifetime ----

TEST(MainContextLifetime, DestroyingTheContextDropsQueuedWorkAndSuspendedCoroutines) {
  // Both flags live outside the block so that they can be read after the context is gone.
  std::atomic<bool> frame_destroyed{false};
  std::atomic<bool> ran{false};
  {
    MainContext main;
    struct Flag {
      std::atomic<bool>* f;
      ~Flag() {
        if (f) f->store(true);
      }
      Flag(std::atomic<bool>* p) : f(p) {}
      Flag(Flag&& o) noexcept : f(std::exchange(o.f, nullptr)) {}
    };
    // The flag is held by the suspended frame, so it reports the moment that frame is destroyed.
    auto suspended = [](Flag flag) -> awaitable<void> { co_await forever(); };
    asio::co_spawn(main.get_executor(), suspended(Flag(&frame_destroyed)), asio::detached);
    // Let it reach its timer.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // Posted after the last round of events, so it is still queued when the context is destroyed
    // and must be dropped without running.
    asio::post(main.get_executor(), [&ran] { ran = true; });
  }
  EXPECT_TRUE(frame_destroyed.load());
  EXPECT_FALSE(ran.load());
  // A second context may follow the first.
  MainContext again;
  bool ok = false;
  asio::post(again.get_executor(), [&ok] { ok = true; });
  QCoreApplication::processEvents();
  EXPECT_TRUE(ok);
}

TEST_F(AsyncTest, NestedEventLoopsKeepRunningQueuedWork) {
  // A handler that blocks on a nested loop (as a modal dialog would) while the work it waits for
  // is queued behind it.
  auto ex = app.main_executor();
  bool inner_done = false, outer_done = false;
  // This handler blocks inside the main executor. The inner coroutine can finish only if the
  // nested loop goes on serving the same queue.
  asio::post(ex, [&] {
    auto inner = [](bool* done) -> awaitable<void> {
      co_await rt::sleep(1ms);
      *done = true;
    };
    app.main().block_on(inner(&inner_done), kPatience);
    outer_done = true;
  });
  asio::post(ex, [] {});
  // outer_done is set after block_on has returned, so waiting for it covers the inner work as
  // well.
  ASSERT_TRUE(pump_until([&] { return outer_done; }));
  EXPECT_TRUE(inner_done);
}

TEST_F(AsyncTest, BlockOnWithALimitCancelsTheWork) {
  auto stuck = []() -> awaitable<void> { co_await forever(); };
  // Caught by hand because the error code matters and not just the exception's type. FAIL is
  // reached only if block_on returns normally.
  try {
    app.main().block_on(stuck(), 20ms);
    FAIL() << "expected operation_aborted";
  } catch (...) {
    EXPECT_TRUE(is_aborted(std::current_exception()));
  }
}

}  // namespace
}  // namespace quarrin::app
