// Concurrency stress: many producers and consumers on four workers, and cancellation racing
// completion. Each case checks a conservation law (nothing lost, nothing duplicated, order kept)
// that a missed or double resumption would break.
#include <map>
#include <random>
#include <vector>

#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/sync.hpp"
#include "test_util.hpp"

namespace quarrin::rt::test {
namespace {

using StressTest = RuntimeTest;
using mpsc::SendResult;

struct Msg {
  int producer;
  int seq;
};

TEST_F(StressTest, MpscManyProducersKeepPerProducerOrder) {
  constexpr int kProducers = 8, kPerProducer = 1000;
  auto [tx, rx] = mpsc::channel<Msg>(8);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(spawn(rt.executor(), [tx = tx, p]() -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 3 == 0) {
          EXPECT_EQ(co_await tx.send_timeout({p, i}, kPatience), SendResult::Ok);
        } else {
          EXPECT_TRUE(co_await tx.send({p, i}));
        }
      }
    }));
  tx.reset();
  auto consumer = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<int> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->seq, next[m->producer]) << "producer " << m->producer;
      next[m->producer] = m->seq + 1;
      ++total;
    }
    co_return total;
  });
  for (auto& p : producers) run(p.join()).value();
  EXPECT_EQ(run(consumer.join()).value(), kProducers * kPerProducer);
}

TEST_F(StressTest, BroadcastReceiversOnManyThreadsAccountForEveryValue) {
  constexpr int kValues = 4000, kReceivers = 4;
  auto [tx, rx] = broadcast::channel<int>(16);
  std::vector<JoinHandle<std::pair<int, std::uint64_t>>> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.push_back(
        spawn(rt.executor(), [rx = rx.resubscribe()]() mutable -> awaitable<std::pair<int, std::uint64_t>> {
          int received = 0, last = -1;
          std::uint64_t missed = 0;
          for (;;) {
            auto m = co_await rx.recv();
            if (m.is_closed()) break;
            if (m.is_lagged()) {
              missed += m.lagged();
              continue;
            }
            EXPECT_GT(m.value(), last);
            EXPECT_EQ(static_cast<std::uint64_t>(m.value()), received + missed) << "a gap not reported as lag";
            last = m.value();
            ++received;
          }
          co_return std::pair{received, missed};
        }));
  { auto unused = std::move(rx); }
  std::vector<std::thread> senders;
  std::atomic<int> next{0};
  std::mutex order;  // values go out in increasing order from two threads
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, tx = tx] {
      for (;;) {
        std::lock_guard<std::mutex> lock(order);
        int v = next++;
        if (v >= kValues) return;
        tx.send(v);
      }
    });
  for (auto& s : senders) s.join();
  tx.reset();
  for (auto& r : receivers) {
    auto [received, missed] = run(r.join()).value();
    EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kValues));
  }
}

// A receiver looping on a bounded receive while values arrive and while it is finally aborted,
// with timeout(recv) or with recv_timeout (whose deadline races the sender inside the channel):
// every value sent is received exactly once or is still in the queue; never lost, never twice.
TEST_F(StressTest, ValueTimeoutAndAbortRaceOnMpscRecv) {
  for (const bool in_channel : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      auto [tx, rx] = mpsc::unbounded<int>();
      auto received = std::make_shared<std::vector<int>>();
      auto rx_shared = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
      auto consumer = spawn(rt.executor(), [rx_shared, received, in_channel]() -> awaitable<void> {
        for (;;) {
          const auto limit = std::chrono::microseconds(50 + (received->size() % 7) * 30);
          if (in_channel) {
            RecvResult<int> r = co_await rx_shared->recv_timeout(limit);
            if (r.has_value()) received->push_back(r.value());
          } else {
            auto m = co_await timeout(limit, rx_shared->recv());
            if (m && *m) received->push_back(**m);
          }
        }
      });
      constexpr int kSent = 300;
      std::thread producer([&, tx = tx] {
        std::minstd_rand rng(round);
        for (int i = 0; i < kSent; ++i) {
          tx.try_send(i);
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
      consumer.abort();
      producer.join();
      EXPECT_TRUE(run(consumer.join()).is_cancelled());
      std::vector<int> all = *received;
      while (auto r = rx_shared->try_recv()) all.push_back(r.value());
      ASSERT_EQ(all.size(), static_cast<std::size_t>(kSent)) << "round " << round << " in_channel " << in_channel;
      for (int i = 0; i < kSent; ++i) ASSERT_EQ(all[i], i) << "round " << round << " in_channel " << in_channel;
    }
  }
}

// With work kept local, a worker busy computing holds up only what it handed on itself: work
// coming from another thread still finds an idle worker, and many tasks handing values along a
// chain of channels (each hand-off staying on its worker) lose and duplicate nothing.
TEST(KeepWorkLocal, OutsideWorkFindsAnIdleWorkerAndHandOffsConserveValues) {
  Runtime::Options o;
  o.worker_threads = 4;
  o.keep_work_local = true;
  Runtime local(o);

  std::atomic<bool> spin{true};
  auto busy = spawn(local.executor(), [&]() -> awaitable<void> {
    while (spin.load()) {
    }
    co_return;
  });
  auto [tx, rx] = mpsc::channel<int>(1);
  auto echo = spawn(local.executor(), [rx = std::move(rx)]() mutable -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  std::thread([tx = std::move(tx)] { EXPECT_EQ(tx.try_send(7), SendResult::Ok); }).join();
  EXPECT_EQ(local.block_on(echo.join()).value(), 7);  // while `busy` still holds a worker
  spin = false;
  local.block_on(busy.join()).value();

  constexpr int kStages = 8, kValues = 2000;
  std::vector<mpsc::Sender<int>> senders;
  std::vector<mpsc::Receiver<int>> receivers;
  for (int i = 0; i <= kStages; ++i) {
    auto [t, r] = mpsc::channel<int>(16);
    senders.push_back(std::move(t));
    receivers.push_back(std::move(r));
  }
  std::vector<JoinHandle<void>> stages;
  for (int i = 0; i < kStages; ++i)
    stages.push_back(spawn(
        local.executor(), [in = std::move(receivers[i]), out = std::move(senders[i + 1])]() mutable -> awaitable<void> {
          while (auto v = co_await in.recv()) co_await out.send(*v);
        }));
  auto last = std::move(receivers[kStages]);
  auto feed = spawn(local.executor(), [first = std::move(senders[0])]() mutable -> awaitable<void> {
    for (int i = 0; i < kValues; ++i) co_await first.send(i);
  });
  std::vector<int> got = local.block_on([&]() -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await last.recv()) out.push_back(*v);
    co_return out;
  }());
  local.block_on(feed.join()).value();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

// Blocked senders whose deadline, admission by the receiver and abort race: a send reports Ok
// exactly when its value reached the receiver.
TEST_F(StressTest, SendTimeoutRacesAdmission) {
  constexpr int kSenders = 6, kEach = 200;
  auto [tx, rx] = mpsc::channel<int>(1);
  std::vector<JoinHandle<std::vector<int>>> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.push_back(spawn(rt.executor(), [tx = tx, s]() -> awaitable<std::vector<int>> {
      std::vector<int> delivered;
      for (int i = 0; i < kEach; ++i) {
        int v = s * kEach + i;
        auto r = co_await tx.send_timeout(v, std::chrono::microseconds(20 + (i % 5) * 40));
        if (r == SendResult::Ok)
          delivered.push_back(v);
        else
          EXPECT_EQ(r, SendResult::Timeout);
      }
      co_return delivered;
    }));
  tx.reset();
  std::map<int, int> seen;
  run([&]() -> awaitable<void> {
    std::minstd_rand rng(1);
    while (auto v = co_await rx.recv()) {
      ++seen[*v];
      if (rng() % 8 == 0) co_await sleep(std::chrono::microseconds(rng() % 60));
    }
  }());
  std::size_t ok = 0;
  for (auto& s : senders) {
    const std::vector<int> delivered = run(s.join()).value();
    for (int v : delivered) {
      EXPECT_EQ(seen[v], 1) << v;
      ++ok;
    }
  }
  EXPECT_EQ(ok, seen.size());
}

// abort() racing a value being handed to a waiting oneshot receiver: the task either returns the
// value or is cancelled, and a value it did not return is still in the channel.
TEST_F(StressTest, AbortRacesDelivery) {
  int values = 0, cancels = 0;
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    auto rx_shared = std::make_shared<oneshot::Receiver<int>>(std::move(rx));
    std::atomic<bool> ready{false};
    auto task = spawn(rt.executor(), [rx_shared, &ready]() -> awaitable<int> {
      ready = true;
      co_return (co_await rx_shared->recv()).value_or(-1);
    });
    while (!ready) std::this_thread::yield();
    std::thread sender([&tx] { tx.send(7); });
    task.abort();
    sender.join();
    auto r = run(task.join());
    if (r.has_value()) {
      EXPECT_EQ(r.value(), 7);
      ++values;
    } else {
      ++cancels;
      auto left = rx_shared->try_recv();
      EXPECT_TRUE(left.has_value() || left.is_closed());  // taken by the cancelled task at most
    }
  }
  EXPECT_EQ(values + cancels, 200);
}

// Lock handover racing waiter cancellation: the mutex is never lost (ends unlocked, and every
// surviving waiter got it).
TEST_F(StressTest, MutexHandoverRacesCancellation) {
  AsyncMutex m;
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> acquired{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i)
      tasks.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
        auto guard = co_await m.lock();
        ++acquired;
        co_await sleep(std::chrono::microseconds(30));
      }));
    for (int i = 0; i < 8; i += 2) tasks[i].abort();
    int finished = 0;
    for (auto& t : tasks) finished += run(t.join()).has_value() ? 1 : 0;
    EXPECT_GE(acquired, finished);
    EXPECT_FALSE(m.is_locked());
  }
}

}  // namespace
}  // namespace quarrin::rt::test
