// The two costly steps of a peer dial, each against an outside tool in the same run:
//   - the hub's micro proof of work: BLAKE3 hashes per second of the search (one thread, and the
//     threads it picks), against b3sum over the same number of bytes (one thread, and its own
//     choice);
//   - the slot derivation's Argon2id (19456 KiB, 2 passes, 1 lane) against the argon2 program,
//     whose time includes starting the process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::peer::crypto;
using Clock = std::chrono::steady_clock;

// A challenge whose lowest 20-bit nonce is 2,844,691: every search tries exactly that many
// nonces, however many threads share it.
const std::vector<std::uint8_t>& challenge() {
  static const auto c = *from_hex("8dc46595f7dc00d730463b109c1ca3c8");
  return c;
}
constexpr std::uint64_t kTries = 2844691 + 1;
constexpr unsigned kBits = 20;
// The bytes hashed per try: label, challenge, ':', nonce.
const std::size_t kInputBytes = 15 + 16 + 1 + 8;

void pow_search(benchmark::State& state, unsigned threads) {
  const std::atomic<bool> never{false};
  for (auto _ : state) {
    auto nonce = solve_micro_pow_cancellable(challenge(), kBits, never, std::chrono::hours(1), {threads});
    if (!nonce || *nonce != kTries - 1) state.SkipWithError("unexpected nonce");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTries));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTries * kInputBytes));
}
void BM_pow_search_1_thread(benchmark::State& state) { pow_search(state, 1); }
void BM_pow_search_threads(benchmark::State& state) { pow_search(state, 0); }

// A file of the same size as the search hashes, in the process's temporary folder.
const std::string& volume_file() {
  static const std::string path = [] {
    std::string p = "/tmp/quarrin-bench-b3-" + std::to_string(::getpid());
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    std::uint64_t left = kTries * kInputBytes;
    while (left > 0) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    std::atexit([] { std::remove(volume_file().c_str()); });
    return p;
  }();
  return path;
}

void timed_command(benchmark::State& state, const std::string& command, std::int64_t bytes, std::int64_t items) {
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  if (items) state.SetItemsProcessed(state.iterations() * items);
}

void BM_b3sum_1_thread(benchmark::State& state) {
  timed_command(state, "b3sum --num-threads 1 --no-mmap '" + volume_file() + "' >/dev/null",
                static_cast<std::int64_t>(kTries * kInputBytes), 0);
}
void BM_b3sum(benchmark::State& state) {
  timed_command(state, "b3sum '" + volume_file() + "' >/dev/null", static_cast<std::int64_t>(kTries * kInputBytes), 0);
}

constexpr const char* kSalt = "quarrin-bench-16";  // 16 bytes, as the slot salt

void BM_argon2id_ours(benchmark::State& state) {
  std::array<std::uint8_t, 16> salt;
  std::copy_n(kSalt, 16, salt.begin());
  for (auto _ : state)
    benchmark::DoNotOptimize(derive_sync_key(as_bytes(std::string_view("AB3D9KX2\0pass word", 18)), salt));
  state.SetItemsProcessed(state.iterations());
}

void BM_argon2id_cli(benchmark::State& state) {
  timed_command(
      state, std::string("printf 'pass word' | argon2 ") + kSalt + " -id -t 2 -k 19456 -p 1 -l 32 -r >/dev/null", 0, 1);
}

// Wall-clock time throughout: the search's threads and the outside processes do the work.
BENCHMARK(BM_pow_search_1_thread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_pow_search_threads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_b3sum_1_thread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_b3sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_argon2id_ours)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_argon2id_cli)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(
      argc, argv,
      {{"BM_pow_search_1_thread/iterations:5/real_time", "BM_b3sum_1_thread/iterations:5/manual_time"},
       {"BM_pow_search_threads/iterations:5/real_time", "BM_b3sum/iterations:5/manual_time"},
       {"BM_argon2id_ours/iterations:20/real_time", "BM_argon2id_cli/iterations:20/manual_time"}});
}
