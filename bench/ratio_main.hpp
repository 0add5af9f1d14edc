#pragma once
// A benchmark main that prints each benchmark's throughput and, for declared pairs, the ratio
// of ours to the peer measured in the same run: of their rates (higher is better), or of a
// counter both report, such as a cost per MiB (then lower is better).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "stop_cleanup.hpp"

namespace quarrin::bench {

struct RatioPair {
  RatioPair(std::string o, std::string p, std::string c = {})
      : ours(std::move(o)), peer(std::move(p)), counter(std::move(c)) {}
  std::string ours;
  std::string peer;
  std::string counter;  // empty: the rates
};

// The benchmarks run in rounds (run() below): each round measures each benchmark once, so each
// side has one value per round, and each ratio is of the medians, with the lowest and highest of
// the rounds' ratios of ours to the peer beside it (the k-th round of ours against the k-th of
// the peer, measured under the same load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  // The machine's description once, not again for every benchmark of every round.
  bool ReportContext(const Context& context) override {
    if (context_printed_) return true;
    context_printed_ = true;
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;  // the aggregates are ours to make
      auto it = r.counters.find("bytes_per_second");
      double v = it != r.counters.end() ? static_cast<double>(it->second) : 0.0;
      if (v == 0.0) {
        auto items = r.counters.find("items_per_second");
        if (items != r.counters.end()) v = static_cast<double>(items->second);
      }
      if (v == 0.0 && r.GetAdjustedRealTime() > 0) v = 1.0 / r.GetAdjustedRealTime();
      const std::string name = r.benchmark_name();
      values_[{name, {}}].push_back(v);
      for (const auto& [counter, value] : r.counters) values_[{name, counter}].push_back(static_cast<double>(value));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::vector<RatioPair>& pairs() const { return pairs_; }

  // The table of ratios, once every round has run.
  void print_ratios() {
    bool repeated = false;
    for (const auto& [key, v] : values_) repeated = repeated || v.size() > 1;
    std::printf("\n%-48s %-48s %-16s %12s %12s %8s%s\n", "ours", "peer", "measure", "ours", "peer", "ratio",
                repeated ? "      min      max    n" : "");
    for (const auto& p : pairs_) {
      auto x = values_.find({p.ours, p.counter}), y = values_.find({p.peer, p.counter});
      if (x == values_.end() || y == values_.end()) continue;
      const double a = median(x->second), b = median(y->second);
      const std::string measure = p.counter.empty() ? "rate" : p.counter;
      std::printf("%-48s %-48s %-16s %12.4g %12.4g ", p.ours.c_str(), p.peer.c_str(), measure.c_str(), a, b);
      if (b == 0) {
        std::printf("%8s\n", "-");
        continue;
      }
      std::printf("%8.3f", a / b);
      const std::size_t n = std::min(x->second.size(), y->second.size());
      if (repeated && n > 0) {
        double lo = 0, hi = 0;
        bool any = false;
        for (std::size_t k = 0; k < n; ++k) {
          if (y->second[k] == 0) continue;
          const double q = x->second[k] / y->second[k];
          lo = any ? std::min(lo, q) : q;
          hi = any ? std::max(hi, q) : q;
          any = true;
        }
        if (any) std::printf(" %8.3f %8.3f %4zu", lo, hi, n);
      }
      std::printf("\n");
    }
  }

 private:
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  bool context_printed_ = false;
  std::vector<RatioPair> pairs_;
  // (benchmark, counter; empty: its rate) -> one value per round, in the order they ran
  std::map<std::pair<std::string, std::string>, std::vector<double>> values_;
};

// Every process this one started, children before their parents' siblings are reached.
inline std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out, todo{root};
  std::set<pid_t> seen;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t c; in >> c;) {
        if (seen.insert(c).second) {
          out.push_back(c);
          todo.push_back(c);
        }
      }
    }
  }
  return out;
}

// A benchmark that stops making progress (a peer that never answers, a daemon that never starts)
// ends the run instead of waiting forever: after the deadline (QUARRIN_BENCH_DEADLINE_SECONDS, or
// the program's own), the processes it started are stopped, the directories it made removed
// (StopCleanup) and it exits with status 3. A run stopped from outside (SIGTERM, SIGINT, SIGHUP)
// is ended the same way, so no sshd or daemon outlives it (they are started with no tie to this
// process's life) and no benchmark file stays.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds fallback) {
    const char* s = std::getenv("QUARRIN_BENCH_DEADLINE_SECONDS");
    const long v = s ? std::atol(s) : 0;
    limit_ = v > 0 ? std::chrono::seconds(v) : fallback;
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("benchmark deadline: no pipe");
    signal_fd_.store(wake_[1]);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction sa {};
      sa.sa_handler = &Deadline::on_signal;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + limit_;
      unsigned char why = 0;  // 0: the deadline; kRunEnded; otherwise the signal
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{wake_[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0 && ::read(wake_[0], &why, 1) == 1) break;
      }
      if (why == kRunEnded) return;
      if (why == 0) {
        std::fprintf(stderr, "\nbenchmark deadline of %lld s passed; stopping its processes\n",
                     static_cast<long long>(limit_.count()));
      } else {
        std::fprintf(stderr, "\nbenchmark stopped by signal %d; stopping its processes\n", why);
      }
      std::fflush(stdout);
      // The run's own threads see their peers vanish now and may fail for it: this thread ends
      // the process, after the grace below.
      std::set_terminate([] {
        for (;;) ::pause();
      });
      stop_everything(why == 0 ? 3 : 128 + why);
    });
  }

  // Stops the processes this one started (a grace of 2 s, then SIGKILL), removes the directories
  // it made and ends the process with `status`.
  [[noreturn]] static void stop_everything(int status) {
    const auto children = descendants_of(::getpid());
    for (pid_t c : children) ::kill(c, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (pid_t c : children) ::kill(c, SIGKILL);
    StopCleanup::remove_all();
    std::_Exit(status);
  }
  ~Deadline() {
    [[maybe_unused]] const auto r = ::write(wake_[1], &kRunEnded, 1);
    thread_.join();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    signal_fd_.store(-1);
    for (int fd : wake_) ::close(fd);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  // Only a write to a pipe: what a signal handler may do.
  static void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (const int fd = signal_fd_.load(); fd >= 0) {
      [[maybe_unused]] const auto r = ::write(fd, &b, 1);
    }
    errno = saved;
  }
  static constexpr unsigned char kRunEnded = 255;  // no signal's number
  static inline std::atomic<int> signal_fd_{-1};

  std::chrono::seconds limit_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The benchmark's own name as a filter that matches it alone (the library's filters are POSIX
// extended regular expressions).
inline std::string exactly(std::string_view name) {
  std::string out = "^";
  for (char c : name) {
    if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

// Runs the benchmarks under a deadline (`deadline` for each round, unless
// QUARRIN_BENCH_DEADLINE_SECONDS says otherwise) and prints the ratios of `pairs`.
//
// Ours, the baseline and the peer take turns: the run is ROUNDS rounds (3, or
// --benchmark_repetitions=N, or QUARRIN_BENCH_ROUNDS), each of which runs every benchmark once,
// those the pairs compare first, in an order that turns by one place every round, so that none
// always runs first or after another, and a change of the machine's load falls on all of them
// alike rather than on whichever ran while it lasted. With --benchmark_filter the filtered
// benchmarks run in their own order in each round.
inline int run(int argc, char** argv, std::vector<RatioPair> pairs,
               std::chrono::seconds deadline = std::chrono::minutes(30)) {
  std::vector<char*> args;
  int rounds = 3;
  if (const char* r = std::getenv("QUARRIN_BENCH_ROUNDS"); r && std::atoi(r) > 0) rounds = std::atoi(r);
  std::string filter;
  bool listing = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view s(argv[i]);
    if (constexpr std::string_view flag = "--benchmark_repetitions="; s.starts_with(flag)) {
      rounds = std::atoi(argv[i] + flag.size());  // the rounds are ours to run, not the library's
      continue;
    }
    if (s.starts_with("--benchmark_enable_random_interleaving")) continue;
    if (constexpr std::string_view flag = "--benchmark_filter="; s.starts_with(flag)) {
      filter = std::string(s.substr(flag.size()));
      continue;
    }
    listing = listing || s.starts_with("--benchmark_list_tests");
    args.push_back(argv[i]);
  }
  rounds = std::clamp(rounds, 1, 1000);  // a deadline the clock can hold
  // A deadline is there to end a run that stopped making progress, not one asked to do N times
  // the work.
  Deadline guard(deadline * rounds);
  // A benchmark that fails by throwing ends the run through std::terminate, past every
  // destructor: what it started (sshd, daemons, clients) is stopped all the same.
  std::set_terminate([] {
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "\nbenchmark failed: %s; stopping its processes\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "\nbenchmark failed; stopping its processes\n");
      }
    }
    std::fflush(stdout);
    Deadline::stop_everything(134);
  });
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (listing) {
    benchmark::RunSpecifiedBenchmarks(filter.empty() ? std::string(".") : filter);
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter(std::move(pairs));
  std::vector<std::string> compared;
  for (const auto& p : reporter.pairs()) {
    for (const std::string* name : {&p.ours, &p.peer}) {
      if (std::find(compared.begin(), compared.end(), *name) == compared.end()) compared.push_back(*name);
    }
  }
  std::string others = ".";
  if (!compared.empty()) {
    others = "-^(";
    for (std::size_t i = 0; i < compared.size(); ++i) others += (i ? "|" : "") + exactly(compared[i]).substr(1);
    others += ")";
  }
  bool others_exist = true;
  std::ostringstream quiet;
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) std::printf("\n-- round %d of %d\n", round + 1, rounds);
    std::fflush(stdout);
    if (!filter.empty()) {
      benchmark::RunSpecifiedBenchmarks(&reporter, filter);
      continue;
    }
    for (std::size_t i = 0; i < compared.size(); ++i)
      benchmark::RunSpecifiedBenchmarks(&reporter, exactly(compared[(i + round) % compared.size()]));
    if (!others_exist) continue;
    // The benchmarks no pair compares, once a round too; where there are none, the library's
    // "failed to match" is not printed.
    std::ostream& err = reporter.GetErrorStream();
    reporter.SetErrorStream(&quiet);
    others_exist = benchmark::RunSpecifiedBenchmarks(&reporter, others) > 0;
    reporter.SetErrorStream(&err);
  }
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarrin::bench
