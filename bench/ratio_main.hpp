#pragma once
// A benchmark main that prints each benchmark's throughput and, for declared pairs, the ratio
// of ours to the peer measured in the same run: of their rates (higher is better), or of a
// counter both report, such as a cost per MiB (then lower is better).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarrin::bench {

struct RatioPair {
  RatioPair(std::string o, std::string p, std::string c = {})
      : ours(std::move(o)), peer(std::move(p)), counter(std::move(c)) {}
  std::string ours;
  std::string peer;
  std::string counter;  // empty: the rates
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      double v = it != r.counters.end() ? static_cast<double>(it->second) : 0.0;
      if (v == 0.0) {
        auto items = r.counters.find("items_per_second");
        if (items != r.counters.end()) v = static_cast<double>(items->second);
      }
      if (v == 0.0 && r.GetAdjustedRealTime() > 0) v = 1.0 / r.GetAdjustedRealTime();
      rates_[r.benchmark_name()] = v;
      for (const auto& [name, counter] : r.counters) counters_[r.benchmark_name()][name] = static_cast<double>(counter);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %-48s %-16s %12s %12s %8s\n", "ours", "peer", "measure", "ours", "peer", "ratio");
    for (const auto& p : pairs_) {
      double a = 0, b = 0;
      if (p.counter.empty()) {
        auto x = rates_.find(p.ours), y = rates_.find(p.peer);
        if (x == rates_.end() || y == rates_.end()) continue;
        a = x->second;
        b = y->second;
      } else {
        auto x = counters_.find(p.ours), y = counters_.find(p.peer);
        if (x == counters_.end() || y == counters_.end()) continue;
        a = x->second[p.counter];
        b = y->second[p.counter];
      }
      const std::string measure = p.counter.empty() ? "rate" : p.counter;
      if (b == 0) {
        std::printf("%-48s %-48s %-16s %12.4g %12.4g %8s\n", p.ours.c_str(), p.peer.c_str(), measure.c_str(), a, b,
                    "-");
      } else {
        std::printf("%-48s %-48s %-16s %12.4g %12.4g %8.3f\n", p.ours.c_str(), p.peer.c_str(), measure.c_str(), a, b,
                    a / b);
      }
    }
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> rates_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

inline int run(int argc, char** argv, std::vector<RatioPair> pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarrin::bench
