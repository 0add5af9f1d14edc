// The unified diff of two texts at the 2 MiB edit limit, by shape of change. No peer computes the
// same script, so the figures stand alone: the worst case must stay within seconds.
#include <random>
#include <string>

#include "quarrin/sftp/diff.hpp"
#include "ratio_main.hpp"

namespace {

constexpr std::size_t kLimit = 2 * 1024 * 1024;

// Lines of source-like text up to the limit.
std::string source_text(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < kLimit - 100) {
    out += "    value_" + std::to_string(rng() % 100000) + " = compute(" + std::to_string(rng() % 1000) + ");\n";
  }
  return out;
}

// `text` with every `every`-th line replaced.
std::string edited(const std::string& text, std::size_t every) {
  std::string out;
  std::size_t line = 0, start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    out += ++line % every == 0 ? std::string("    changed_line();\n") : text.substr(start, i + 1 - start);
    start = i + 1;
  }
  return out;
}

// A million two-byte lines drawn from two values, on both sides: every line is everywhere, the
// costliest input for the search.
std::string coin_lines(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < kLimit) out += rng() % 2 ? "x\n" : "y\n";
  return out;
}

void run(benchmark::State& state, const std::string& a, const std::string& b) {
  std::uint64_t changed = 0;
  for (auto _ : state) {
    auto d = quarrin::sftp::compute_unified_diff("/srv/app.conf", a, b, false, 0644);
    changed = d.added_lines + d.removed_lines;
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (a.size() + b.size())));
  state.counters["changed_lines"] = static_cast<double>(changed);
}

void BM_diff_equal(benchmark::State& state) {
  const std::string a = source_text(1);
  run(state, a, a);
}

void BM_diff_every_100th_line(benchmark::State& state) {
  const std::string a = source_text(1);
  run(state, a, edited(a, 100));
}

void BM_diff_every_3rd_line(benchmark::State& state) {
  const std::string a = source_text(1);
  run(state, a, edited(a, 3));
}

void BM_diff_rewritten(benchmark::State& state) { run(state, source_text(1), source_text(2)); }

void BM_diff_worst_case(benchmark::State& state) { run(state, coin_lines(1), coin_lines(2)); }

BENCHMARK(BM_diff_equal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_every_100th_line)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_every_3rd_line)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_rewritten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_diff_worst_case)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quarrin::bench::run(argc, argv, {}); }
