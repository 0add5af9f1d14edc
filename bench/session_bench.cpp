// SSH terminal sessions through the daemon, against OpenSSH's client on the same sshd in the
// same run.
//
// Throughput: `cat` of a 512 MiB text file in a session's terminal, read by an application as
// PTY output frames from gui.sock, against `ssh -tt host cat <file>` read from its standard
// output; directly and through a jump host (a second sshd; OpenSSH reaches the target through an
// `ssh -W` ProxyCommand). Beside the rate, what the output costs the client per MiB: CPU time and
// context switches of quarrin-core while the file streams (QUARRIN_BENCH_THREADS=1 shows them by
// thread), and of the ssh process over its whole run (log-in included, which is small against
// 512 MiB), with those of its ProxyCommand. For the daemon also the gui.sock frames per MiB.
//
// Open latency: sessions.open (connect, authenticate, PTY, shell) until the first byte of the
// prompt arrives, against `ssh -tt host` on a pseudo-terminal until the first byte of its shell.
// OpenSSH uses the key exchange and cipher the daemon negotiates (curve25519-sha256,
// chacha20-poly1305) on every benchmark here.
//
// Idle: 50 sessions whose shells wait for input, for QUARRIN_BENCH_IDLE_SECONDS (30 by default,
// made a whole number of keep-alive intervals): context switches (and the wake-ups among them)
// and CPU per minute of quarrin-core against the sum over 50 `ssh -tt` processes, each on a
// pseudo-terminal of its own, both sides sending keep-alive probes at the same interval: every
// 15 s (the daemon's default), then every 120 s. Their CPU time is read from each thread's
// schedstat in nanoseconds, finer than /proc's 10 ms ticks.
//
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build runs every daemon benchmark too, each right after ours, so before and after meet the same
// load; its rows are named *_baseline. After the cat benchmarks each daemon's session log folder
// is measured (logs_MiB): 3 GiB of output went through it.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-session
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "openssh_client.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::bench;

// 512 MiB, or QUARRIN_BENCH_CAT_MIB: smaller files let a run under valgrind count instructions
// per MiB (the difference between two sizes leaves out the fixed costs of log-in and start-up).
std::size_t cat_file_bytes() {
  static const std::size_t bytes = [] {
    const char* s = std::getenv("QUARRIN_BENCH_CAT_MIB");
    const long mib = s ? std::atol(s) : 0;
    return static_cast<std::size_t>(mib > 0 ? mib : 512) << 20;
  }();
  return bytes;
}
double cat_file_mib() { return static_cast<double>(cat_file_bytes()) / (1 << 20); }
constexpr std::string_view kDoneMarker = "QNDONE_MARK";
constexpr int kIdleSessions = 50;

quarrin::ssh::testing::SshdOptions jump_options() {
  quarrin::ssh::testing::SshdOptions o;
  o.listen_address = "127.0.0.2";
  return o;
}

// A quarrin-core with saved hosts for the target, directly and through the jump host.
struct Core {
  Core(const fs::path& data, const Sshd& sshd, const Sshd& jump, const std::string& binary = {})
      : logs(data / "logs"), daemon(data, sshd, binary), host_id(daemon.host_id()) {
    const std::string jump_id = daemon.add_host("bench-jump", jump);
    behind_jump_id = daemon.add_host("bench-behind", sshd, jump_id);
  }
  fs::path logs;
  BenchDaemon daemon;
  std::string host_id;
  std::string behind_jump_id;
};

// One target sshd, one jump sshd, one 512 MiB file, one quarrin-core (two with a baseline);
// shared by every benchmark of the run.
struct World {
  BenchSshd sshd;
  BenchSshd jump{jump_options()};
  BenchDir dir;
  fs::path file = dir.path() / "blob.txt";
  Core ours{dir.path() / "data", sshd, jump};
  std::unique_ptr<Core> baseline;

  World() {
    write_printable_file(file, cat_file_bytes());
    if (const std::string other = baseline_core_binary(); !other.empty())
      baseline = std::make_unique<Core>(dir.path() / "baseline", sshd, jump, other);
  }

  Core& core(bool of_baseline) { return of_baseline ? *baseline : ours; }

  static World& get() {
    static World world;
    return world;
  }
};

void set_cost_counters(benchmark::State& state, const Usage& total) {
  const double mib = cat_file_mib() * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cat_file_bytes()));
  state.counters["cpu_ms_per_MiB"] = total.cpu_seconds * 1e3 / mib;
  state.counters["ctxsw_per_MiB"] = static_cast<double>(total.switches()) / mib;
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

void cat_daemon(benchmark::State& state, Core& core, const std::string& host_id) {
  World& w = World::get();
  BenchDaemon& d = core.daemon;
  const std::uint32_t id = d.open_session(host_id);
  d.run_until_marker(id, "printf '%s_%s\\n' QN READY\n", "QN_READY");
  Usage total;
  std::uint64_t frames = 0;
  std::size_t received = 0;
  ProcessMeter meter(d.pid());
  for (auto _ : state) {
    const std::uint64_t frames_before = d.app().frames();
    meter.start();
    const auto begin = Clock::now();
    d.app().send(kPtyInput, id, "cat " + w.file.string() + "; printf '%s_%s\\n' QNDONE MARK\n");
    received = d.app().read_output_until(
        id, [](std::string_view tail) { return tail.find(kDoneMarker) != std::string_view::npos; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const Usage u = meter.stop();
    if (std::getenv("QUARRIN_BENCH_THREADS")) {
      const double mib = cat_file_mib();
      const auto cpu = meter.cpu_by_thread();
      for (const auto& [name, n] : meter.switches_by_thread()) {
        const auto c = cpu.find(name);
        std::printf("  %-16s %10.1f switches %8.2f ms CPU per MiB\n", name.c_str(), static_cast<double>(n) / mib,
                    c == cpu.end() ? 0.0 : c->second * 1e3 / mib);
      }
    }
    total.cpu_seconds += u.cpu_seconds;
    total.voluntary += u.voluntary;
    total.involuntary += u.involuntary;
    frames += d.app().frames() - frames_before;
  }
  d.close_session(id);
  set_cost_counters(state, total);
  state.counters["frames_per_MiB"] =
      static_cast<double>(frames) / (cat_file_mib() * static_cast<double>(state.iterations()));
  state.counters["received_MiB"] = static_cast<double>(received) / (1 << 20);
  state.counters["logs_MiB"] = static_cast<double>(folder_bytes(core.logs)) / (1 << 20);
}

void cat_openssh(benchmark::State& state, const Sshd* jump) {
  World& w = World::get();
  std::size_t received = 0;
  Usage total;
  std::vector<char> buf(4 << 20);
  for (auto _ : state) {
    received = 0;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    const auto begin = Clock::now();
    pid_t pid = spawn(ssh_args(w.sshd, {"cat", w.file.string()}, jump), pipe_fds[1]);
    DescendantsUsage helpers(pid);
    ::close(pipe_fds[1]);
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    Usage u = reap(pid);
    const Usage h = helpers.stop();
    u.cpu_seconds += h.cpu_seconds;
    u.voluntary += h.voluntary;
    u.involuntary += h.involuntary;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    ::close(pipe_fds[0]);
    total.cpu_seconds += u.cpu_seconds;
    total.voluntary += u.voluntary;
    total.involuntary += u.involuntary;
  }
  set_cost_counters(state, total);
  state.counters["received_MiB"] = static_cast<double>(received) / (1 << 20);
}

void BM_cat_daemon(benchmark::State& state, bool baseline) {
  Core& c = World::get().core(baseline);
  cat_daemon(state, c, c.host_id);
}
void BM_cat_openssh(benchmark::State& state) { cat_openssh(state, nullptr); }
void BM_cat_daemon_jump(benchmark::State& state, bool baseline) {
  Core& c = World::get().core(baseline);
  cat_daemon(state, c, c.behind_jump_id);
}
void BM_cat_openssh_jump(benchmark::State& state) { cat_openssh(state, &World::get().jump); }

void BM_open_daemon(benchmark::State& state, bool baseline) {
  Core& c = World::get().core(baseline);
  c.daemon.close_session(c.daemon.open_session(c.host_id));  // the host key is on record from here on
  for (auto _ : state) {
    const auto begin = Clock::now();
    const std::uint32_t id = c.daemon.open_session(c.host_id);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    c.daemon.close_session(id);
  }
}

// A login shell on a terminal, timed to the first byte of its prompt, as the daemon's sessions.
void BM_open_openssh(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    int master = -1;
    const auto begin = Clock::now();
    const pid_t pid = spawn_on_pty(ssh_args(w.sshd, {}), &master);
    const bool shell = read_fd_until(master, [](std::string_view tail) { return !tail.empty(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    ::kill(pid, SIGTERM);
    reap(pid);
    ::close(master);
    if (!shell) state.SkipWithError("ssh ended before its shell wrote");
  }
}

// How long each side is measured idle: the asked seconds, rounded up to whole keep-alive
// intervals. Each ssh probes once an interval at a phase of its own, the daemon's sessions all
// at the same instants; only a whole number of intervals holds the same number of probes on
// both sides, whatever the phase.
double idle_seconds(std::uint32_t keepalive_sec) {
  const char* s = std::getenv("QUARRIN_BENCH_IDLE_SECONDS");
  double v = s ? std::atof(s) : 30.0;
  if (v <= 0) v = 30.0;
  const double interval = keepalive_sec > 0 ? static_cast<double>(keepalive_sec) : v;
  return std::ceil(v / interval) * interval;
}

// Nanoseconds each thread of `pid` has run, from /proc/<pid>/task/*/schedstat. /proc's stat counts
// whole 10 ms clock ticks: an idle ssh is charged zero or one in 30 s, so the sum over 50 of them,
// and the daemon's few ticks, would be mostly rounding.
std::map<long, std::uint64_t> thread_run_ns(pid_t pid) {
  std::map<long, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) out[std::strtol(task.path().filename().c_str(), nullptr, 10)] = ns;
  }
  return out;
}

// CPU seconds between two thread_run_ns() readings; threads born in between count from zero (one
// that also ended in between is missed).
double run_seconds_between(const std::map<long, std::uint64_t>& before, const std::map<long, std::uint64_t>& after) {
  std::uint64_t ns = 0;
  for (const auto& [tid, end] : after) {
    const auto begin = before.find(tid);
    ns += end - (begin == before.end() ? 0 : begin->second);
  }
  return static_cast<double>(ns) / 1e9;
}

void set_idle_counters(benchmark::State& state, const Usage& u, double seconds) {
  const double minutes = seconds / 60.0;
  state.counters["ctxsw_per_min"] = static_cast<double>(u.switches()) / minutes;
  // A voluntary switch is a wait, and a wake-up follows each; the rest are preemptions.
  state.counters["wakeups_per_min"] = static_cast<double>(u.voluntary) / minutes;
  state.counters["ctxsw_per_min_per_session"] = static_cast<double>(u.switches()) / minutes / kIdleSessions;
  state.counters["cpu_ms_per_min"] = u.cpu_seconds * 1e3 / minutes;
}

void idle_daemon(benchmark::State& state, bool baseline, std::uint32_t keepalive_sec) {
  World& w = World::get();
  BenchDaemon& d = w.core(baseline).daemon;
  const std::string host = d.add_host("idle-" + std::to_string(keepalive_sec), w.sshd, {}, keepalive_sec);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kIdleSessions; ++i) ids.push_back(d.open_session(host));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // prompts, log headers and workers settle
  const double seconds = idle_seconds(keepalive_sec);
  Usage u;
  for (auto _ : state) {
    ProcessMeter meter(d.pid(), std::chrono::milliseconds(500));
    const auto run_before = thread_run_ns(d.pid());
    meter.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    u = meter.stop();
    u.cpu_seconds = run_seconds_between(run_before, thread_run_ns(d.pid()));
    state.SetIterationTime(seconds);
  }
  for (auto id : ids) d.close_session(id);
  set_idle_counters(state, u, seconds);
}

void BM_idle_daemon(benchmark::State& state, bool baseline) { idle_daemon(state, baseline, 15); }
void BM_idle_daemon_keepalive120(benchmark::State& state, bool baseline) { idle_daemon(state, baseline, 120); }

// Arg: the keep-alive interval in seconds, the daemon's own for the run it is compared with.
void BM_idle_openssh(benchmark::State& state) {
  World& w = World::get();
  const std::vector<std::string> keepalive{"-o", "ServerAliveInterval=" + std::to_string(state.range(0))};
  struct Client {
    pid_t pid;
    int master;
  };
  std::vector<Client> clients;
  for (int i = 0; i < kIdleSessions; ++i) {
    Client c{};
    c.pid = spawn_on_pty(ssh_args(w.sshd, {"printf '%s_%s\\n' QN READY; exec cat"}, nullptr, keepalive), &c.master);
    read_fd_until(c.master, [](std::string_view tail) { return tail.find("QN_READY") != std::string_view::npos; });
    clients.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = idle_seconds(static_cast<std::uint32_t>(state.range(0)));
  Usage u;
  for (auto _ : state) {
    std::vector<Usage> before;
    std::vector<std::map<long, std::uint64_t>> run_before;
    for (const Client& c : clients) {
      Usage b;
      run_before.push_back(thread_run_ns(c.pid));
      read_switches("/proc/" + std::to_string(c.pid) + "/status", b.voluntary, b.involuntary);
      before.push_back(b);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    u = Usage{};
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::uint64_t v = 0, iv = 0;
      read_switches("/proc/" + std::to_string(clients[i].pid) + "/status", v, iv);
      u.cpu_seconds += run_seconds_between(run_before[i], thread_run_ns(clients[i].pid));
      u.voluntary += v - before[i].voluntary;
      u.involuntary += iv - before[i].involuntary;
    }
    state.SetIterationTime(seconds);
  }
  for (const Client& c : clients) {
    ::kill(c.pid, SIGTERM);
    reap(c.pid);
    ::close(c.master);
  }
  set_idle_counters(state, u, seconds);
}

// In the order they run: each daemon benchmark, its baseline run right after it, then the peer.
void register_benchmarks(bool with_baseline) {
  using Daemon = void (*)(benchmark::State&, bool);
  auto daemon = [&](const std::string& name, Daemon fn, int iterations, benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name.c_str(), fn, false)->UseManualTime()->Iterations(iterations)->Unit(unit);
    if (with_baseline) {
      benchmark::RegisterBenchmark((name + "_baseline").c_str(), fn, true)
          ->UseManualTime()
          ->Iterations(iterations)
          ->Unit(unit);
    }
  };
  auto peer = [](const char* name, void (*fn)(benchmark::State&), int iterations, benchmark::TimeUnit unit,
                 std::optional<int> arg = std::nullopt) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    if (arg) b->Arg(*arg);
    b->UseManualTime()->Iterations(iterations)->Unit(unit);
  };
  daemon("BM_cat_daemon", BM_cat_daemon, 3, benchmark::kMillisecond);
  peer("BM_cat_openssh", BM_cat_openssh, 3, benchmark::kMillisecond);
  daemon("BM_cat_daemon_jump", BM_cat_daemon_jump, 3, benchmark::kMillisecond);
  peer("BM_cat_openssh_jump", BM_cat_openssh_jump, 3, benchmark::kMillisecond);
  daemon("BM_open_daemon", BM_open_daemon, 20, benchmark::kMillisecond);
  peer("BM_open_openssh", BM_open_openssh, 20, benchmark::kMillisecond);
  daemon("BM_idle_daemon", BM_idle_daemon, 1, benchmark::kSecond);
  peer("BM_idle_openssh", BM_idle_openssh, 1, benchmark::kSecond, 15);
  daemon("BM_idle_daemon_keepalive120", BM_idle_daemon_keepalive120, 1, benchmark::kSecond);
  peer("BM_idle_openssh", BM_idle_openssh, 1, benchmark::kSecond, 120);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-session: %s\n", why.c_str());
    return 0;
  }
  std::printf("bench-session: load %s\n", load_average().c_str());
  const bool with_baseline = !baseline_core_binary().empty();
  register_benchmarks(with_baseline);
  auto name = [](const std::string& base, int iterations) {
    return base + "/iterations:" + std::to_string(iterations) + "/manual_time";
  };
  const std::string cat_ssh = name("BM_cat_openssh", 3), jump_ssh = name("BM_cat_openssh_jump", 3),
                    idle_ssh = name("BM_idle_openssh/15", 1), idle_ssh120 = name("BM_idle_openssh/120", 1);
  std::vector<RatioPair> pairs;
  for (const std::string_view of : {std::string_view(), std::string_view("_baseline")}) {
    if (!of.empty() && !with_baseline) break;
    const std::string suffix(of);
    const std::string cat = name("BM_cat_daemon" + suffix, 3), jump = name("BM_cat_daemon_jump" + suffix, 3);
    const std::string idle = name("BM_idle_daemon" + suffix, 1),
                      idle120 = name("BM_idle_daemon_keepalive120" + suffix, 1);
    pairs.insert(pairs.end(), {{cat, cat_ssh},
                               {cat, cat_ssh, "cpu_ms_per_MiB"},
                               {cat, cat_ssh, "ctxsw_per_MiB"},
                               {jump, jump_ssh},
                               {jump, jump_ssh, "cpu_ms_per_MiB"},
                               {jump, jump_ssh, "ctxsw_per_MiB"},
                               {name("BM_open_daemon" + suffix, 20), name("BM_open_openssh", 20)},
                               {idle, idle_ssh, "ctxsw_per_min"},
                               {idle120, idle_ssh120, "ctxsw_per_min"},
                               {idle, idle_ssh, "wakeups_per_min"},
                               {idle120, idle_ssh120, "wakeups_per_min"},
                               {idle, idle_ssh, "cpu_ms_per_min"},
                               {idle120, idle_ssh120, "cpu_ms_per_min"}});
  }
  if (with_baseline) {  // after over before, directly
    for (const char* bench : {"BM_cat_daemon", "BM_cat_daemon_jump"}) {
      const std::string after = name(bench, 3), before = name(std::string(bench) + "_baseline", 3);
      pairs.insert(pairs.end(), {{after, before}, {after, before, "cpu_ms_per_MiB"}, {after, before, "ctxsw_per_MiB"}});
    }
    pairs.emplace_back(name("BM_idle_daemon", 1), name("BM_idle_daemon_baseline", 1), "ctxsw_per_min");
  }
  int rc = quarrin::bench::run(argc, argv, std::move(pairs));
  std::printf("load at the end: %s\n", load_average().c_str());
  return rc;
}
