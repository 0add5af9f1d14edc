// mpsc channel throughput on the runtime against its peer: a std::mutex + std::condition_variable
// queue between plain threads. Both move the same number of messages from four producers to one
// consumer through a queue of the same bound; `vs_condvar` is the channel's rate over the peer's.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"

namespace {

using namespace quarrin::rt;

constexpr int kProducers = 4;
constexpr int kPerProducer = 50'000;
constexpr std::size_t kCapacity = 1024;

class CondvarQueue {
 public:
  void push(int v) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < kCapacity; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<int> q_;
};

double condvar_run_seconds() {
  CondvarQueue q;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) q.push(i);
    });
  long sum = 0;
  for (int i = 0; i < kProducers * kPerProducer; ++i) sum += q.pop();
  for (auto& t : producers) t.join();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

awaitable<void> produce(mpsc::Sender<int> tx) {
  for (int i = 0; i < kPerProducer; ++i) co_await tx.send(i);
}

awaitable<long> consume(mpsc::Receiver<int> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

double mpsc_run_seconds(Runtime& rt) {
  const auto start = std::chrono::steady_clock::now();
  auto [tx, rx] = mpsc::channel<int>(kCapacity);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(rt.executor(), produce(tx)));
  tx.reset();
  auto consumer = spawn(rt.executor(), consume(std::move(rx)));
  long sum = rt.block_on(consumer.join()).value();
  for (auto& p : producers) rt.block_on(p.join()).value();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MpscChannel(benchmark::State& state) {
  Runtime::Options o;
  o.worker_threads = kProducers + 1;
  Runtime rt(o);
  double mine = 0, peer = 0;
  // The two take turns, in the opposite order every other round, so neither always runs on the
  // caches and clock the other left.
  bool peer_first = false;
  for (auto _ : state) {
    state.PauseTiming();
    if (peer_first) peer += condvar_run_seconds();
    state.ResumeTiming();
    const double s = mpsc_run_seconds(rt);
    state.SetIterationTime(s);
    mine += s;
    state.PauseTiming();
    if (!peer_first) peer += condvar_run_seconds();
    peer_first = !peer_first;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
  state.counters["vs_condvar"] = peer / mine;
}
BENCHMARK(BM_MpscChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
