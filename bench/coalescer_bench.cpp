// 100 MiB of terminal output through the PTY output coalescer.
//
// BM_CoalescerCpu: the coalescer's own cost. A virtual clock moves one flush interval per 256 KiB
// appended (in 64 KiB reads, as a local shell's reader hands them over), so nothing is dropped
// and every byte is delivered; `batches_per_s` is per second of virtual time, the rate the
// terminal would see. Its peer, BM_PlainCopy, does the least any batching must: copy the reads
// into a vector and copy each 256 KiB out as a batch.
//
// BM_CoalescerRealTime: the same 100 MiB on a real event loop and clock with the default pacing;
// the source waits while 8 MiB are queued (as a terminal that keeps up would never drop). The
// pacing bounds it to about 60 batches/s of at most 256 KiB, i.e. about 15 MiB/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "quarrin/app/timed_jobs/asio_delivery_queue.hpp"
#include "quarrin/app/terminal/pty_coalescing.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::app;

constexpr std::size_t kTotal = 100u << 20;
constexpr std::size_t kRead = 64u << 10;
constexpr std::size_t kBatch = 256u << 10;
constexpr std::uint64_t kIntervalNs = 16'666'667;

const std::vector<std::uint8_t>& chunk() {
  static const std::vector<std::uint8_t> c = [] {
    std::vector<std::uint8_t> v(kRead);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
    return v;
  }();
  return c;
}

void BM_CoalescerCpu(benchmark::State& state) {
  std::int64_t batches = 0, delivered = 0;
  double virtual_seconds = 0;
  for (auto _ : state) {
    auto queue = std::make_shared<ManualDeliveryQueue>();
    auto buf = PtyCoalescingBuffer::create(queue, [&](ByteVector b) {
      ++batches;
      delivered += static_cast<std::int64_t>(b.size());
      benchmark::DoNotOptimize(b.data());
    });
    const std::uint64_t start = queue->uptime_ns();
    for (std::size_t sent = 0; sent < kTotal; sent += kRead) {
      buf->append(chunk());
      queue->run_due();
      if ((sent + kRead) % kBatch == 0) queue->advance(std::chrono::nanoseconds(kIntervalNs));
    }
    while (queue->run_next() > 0) {
    }
    virtual_seconds += static_cast<double>(queue->uptime_ns() - start) / 1e9;
    if (buf->dropped_byte_count() != 0) state.SkipWithError("bytes were dropped");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["batches"] = benchmark::Counter(static_cast<double>(batches) / state.iterations());
  state.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(batches) / virtual_seconds);
  if (delivered != static_cast<std::int64_t>(state.iterations() * kTotal)) state.SkipWithError("bytes lost");
}
BENCHMARK(BM_CoalescerCpu)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  std::int64_t batches = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> pending;
    for (std::size_t sent = 0; sent < kTotal; sent += kRead) {
      pending.insert(pending.end(), chunk().begin(), chunk().end());
      if (pending.size() >= kBatch) {
        std::vector<std::uint8_t> batch(pending.begin(), pending.end());
        benchmark::DoNotOptimize(batch.data());
        pending.clear();
        ++batches;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["batches"] = benchmark::Counter(static_cast<double>(batches) / state.iterations());
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_CoalescerRealTime(benchmark::State& state) {
  quarrin::rt::Runtime runtime(quarrin::rt::Runtime::Options{.worker_threads = 1, .thread_name = "bench-delivery"});
  for (auto _ : state) {
    std::atomic<std::int64_t> batches{0}, delivered{0};
    auto buf = PtyCoalescingBuffer::create(std::make_shared<AsioDeliveryQueue>(runtime.executor()), [&](ByteVector b) {
      delivered += static_cast<std::int64_t>(b.size());
      ++batches;
    });
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kRead) {
      while (buf->buffered_byte_count() >= (8 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      buf->append(chunk());
    }
    while (delivered.load() < static_cast<std::int64_t>(kTotal) - buf->dropped_byte_count())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(batches.load()) / seconds);
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(buf->dropped_byte_count()));
    buf->stop();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_CoalescerRealTime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return quarrin::bench::run(argc, argv, {{"BM_CoalescerCpu", "BM_PlainCopy"}}); }
