#pragma once
// A benchmark main that prints each benchmark's throughput and, for declared pairs, the ratio
// of ours to the peer measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarrin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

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
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %-48s %8s\n", "ours", "peer", "ratio");
    for (const auto& [ours, peer] : pairs_) {
      auto a = rates_.find(ours), b = rates_.find(peer);
      if (a == rates_.end() || b == rates_.end() || b->second == 0) continue;
      std::printf("%-48s %-48s %8.3f\n", ours.c_str(), peer.c_str(), a->second / b->second);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> rates_;
};

inline int run(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarrin::bench
