#pragma once
// What a process costs while a benchmark phase runs: CPU seconds and context switches, read from
// /proc per thread (/proc/<pid>/task/<tid>/schedstat and .../status), so a sampler reads every
// thread's counters every few milliseconds and keeps the last value seen of each: a thread that
// starts and ends between two samples is missed, one that ends after a sample keeps what it had
// at that sample. CPU time is schedstat's run time in nanoseconds: /proc's stat counts whole
// 10 ms clock ticks, a few hundred over a phase of keystrokes, which is mostly rounding.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace quarrin::bench {

struct Usage {
  double cpu_seconds = 0;
  std::uint64_t voluntary = 0;    // the thread waited (a wake-up follows each)
  std::uint64_t involuntary = 0;  // the thread was preempted
  std::uint64_t switches() const noexcept { return voluntary + involuntary; }
};

// utime + stime from a /proc stat file: of the whole process (dead threads included) for
// /proc/<pid>/stat, of one thread for /proc/<pid>/task/<tid>/stat.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int field = 3; field < 14; ++field) fields >> skip;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The time one thread has run, in seconds, from its schedstat (nanoseconds); 0 once it is gone.
inline double schedstat_seconds(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t ns = 0;
  if (!(in >> ns)) return 0;
  return static_cast<double>(ns) / 1e9;
}

// The run time of each kernel worker thread ("kworker/..."), in seconds, by pid. Work a process
// hands to the kernel's workers (a pseudo-terminal's delivery to the other side, for one) is
// charged to them, not to the process: sampled around a phase, it shows what a process's own
// figure leaves out, with whatever else the machine's workers did meanwhile.
inline std::map<long, double> kernel_worker_times() {
  std::map<long, double> times;
  DIR* proc = ::opendir("/proc");
  if (!proc) return times;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("kworker", 0) == 0)
      times[std::strtol(e->d_name, nullptr, 10)] = schedstat_seconds(dir + "/schedstat");
  }
  ::closedir(proc);
  return times;
}

// What the kernel's workers ran since `before`: a worker that ended meanwhile is left out, one
// that started counts whole.
inline double kernel_worker_seconds_since(const std::map<long, double>& before) {
  double total = 0;
  for (const auto& [pid, seconds] : kernel_worker_times()) {
    const auto then = before.find(pid);
    const double start = then == before.end() ? 0.0 : then->second;
    if (seconds > start) total += seconds - start;
  }
  return total;
}

// voluntary and involuntary context switches of one thread (or of a single-threaded process).
inline bool read_switches(const std::string& status_path, std::uint64_t& voluntary, std::uint64_t& involuntary) {
  std::ifstream in(status_path);
  if (!in) return false;
  std::string line;
  bool got = false;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
      got = true;
    } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
    }
  }
  return got;
}

inline Usage rusage_of(const struct rusage& ru) {
  Usage u;
  u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.voluntary = static_cast<std::uint64_t>(ru.ru_nvcsw);
  u.involuntary = static_cast<std::uint64_t>(ru.ru_nivcsw);
  return u;
}

// Measures one process from start() to stop().
class ProcessMeter {
 public:
  explicit ProcessMeter(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(20))
      : pid_(pid), period_(period) {}
  ~ProcessMeter() { halt(); }
  ProcessMeter(const ProcessMeter&) = delete;
  ProcessMeter& operator=(const ProcessMeter&) = delete;

  void start() {
    halt();
    {
      std::lock_guard lock(mu_);
      first_.clear();
      last_.clear();
      first_cpu_.clear();
      last_cpu_.clear();
    }
    sample(true);
    running_ = true;
    sampler_ = std::thread([this] {
      while (running_.load()) {
        std::this_thread::sleep_for(period_);
        sample(false);
      }
    });
  }

  // Context switches per thread name over the last start()..stop() (threads of one name summed).
  std::map<std::string, std::uint64_t> switches_by_thread() const {
    std::map<std::string, std::uint64_t> out;
    std::lock_guard lock(mu_);
    for (const auto& [tid, end] : last_) {
      auto begin = first_.find(tid);
      const std::uint64_t b = begin == first_.end() ? 0 : begin->second.first + begin->second.second;
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/comm");
      std::string name;
      std::getline(comm, name);
      out[name.empty() ? "(ended)" : name] += end.first + end.second - b;
    }
    return out;
  }

  // CPU seconds per thread name over the last start()..stop().
  std::map<std::string, double> cpu_by_thread() const {
    std::map<std::string, double> out;
    std::lock_guard lock(mu_);
    for (const auto& [tid, end] : last_cpu_) {
      auto begin = first_cpu_.find(tid);
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/comm");
      std::string name;
      std::getline(comm, name);
      out[name.empty() ? "(ended)" : name] += end - (begin == first_cpu_.end() ? 0.0 : begin->second);
    }
    return out;
  }

  Usage stop() {
    sample(false);
    Usage u;
    halt();
    std::lock_guard lock(mu_);
    for (const auto& [tid, end] : last_cpu_) {
      auto begin = first_cpu_.find(tid);
      u.cpu_seconds += end - (begin == first_cpu_.end() ? 0.0 : begin->second);
    }
    for (const auto& [tid, end] : last_) {
      auto begin = first_.find(tid);
      const std::pair<std::uint64_t, std::uint64_t> zero{0, 0};
      const auto& b = begin == first_.end() ? zero : begin->second;
      u.voluntary += end.first - b.first;
      u.involuntary += end.second - b.second;
    }
    return u;
  }

 private:
  void halt() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
  }

  void sample(bool baseline) {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::map<long, std::pair<std::uint64_t, std::uint64_t>> now;
    std::map<long, double> cpu;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::uint64_t v = 0, iv = 0;
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (read_switches(dir + "/" + e->d_name + "/status", v, iv)) now[tid] = {v, iv};
      if (const double run = schedstat_seconds(dir + "/" + e->d_name + "/schedstat"); run > 0) cpu[tid] = run;
    }
    ::closedir(d);
    std::lock_guard lock(mu_);
    for (const auto& [tid, counts] : now) {
      if (baseline) first_[tid] = counts;
      last_[tid] = counts;
    }
    for (const auto& [tid, seconds] : cpu) {
      if (baseline) first_cpu_[tid] = seconds;
      last_cpu_[tid] = seconds;
    }
  }

  const pid_t pid_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> running_{false};
  std::thread sampler_;
  mutable std::mutex mu_;
  // Threads born after start() count from zero.
  std::map<long, std::pair<std::uint64_t, std::uint64_t>> first_, last_;
  std::map<long, double> first_cpu_, last_cpu_;
};

// Load averages, for the report: the machine is shared.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace quarrin::bench
