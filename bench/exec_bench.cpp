// An AI agent's command output through the daemon, against OpenSSH's client on the same sshd in
// the same run.
//
// exec_command of `cat` of a 100 MiB text file (QUARRIN_BENCH_EXEC_MIB) on an exec channel, asked
// over mcp.sock by an MCP client while an application on gui.sock reads the terminal the output
// is echoed into, against `ssh host cat <file>` read from its standard output. What the output
// costs per MiB: CPU time and context switches of quarrin-core from the call to its answer (the
// channel's bytes, the capture kept for the answer, the echo into the operator's terminal, the
// redaction of what is handed back), and of the ssh process over its whole run.
//
// Small reads (`cat`, `grep`, `wc -l`, `head` of a file of a few lines), on an exec channel and
// typed into the session's terminal: what a command costs beside its output (the policy's rating,
// the file check, the shell's answer in front of the command, what holds the terminal), as the
// time of each such command, ours against the baseline's.
//
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build runs the daemon benchmark too; its rows are named *_baseline. Ours, the baseline and ssh
// take turns: each round (3, or --benchmark_repetitions=N) runs each of them once, in an order
// that turns every round, and each ratio is of the rounds' medians.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bin/bench-exec
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client.hpp"
#include "openssh_client.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::bench;

std::size_t file_bytes() {
  static const std::size_t bytes = [] {
    const char* s = std::getenv("QUARRIN_BENCH_EXEC_MIB");
    const long mib = s ? std::atol(s) : 0;
    return static_cast<std::size_t>(mib > 0 ? mib : 100) << 20;
  }();
  return bytes;
}
double file_mib() { return static_cast<double>(file_bytes()) / (1 << 20); }

// quarrin-core with a saved host open to MCP, a terminal session on it and an agent on mcp.sock.
struct Core {
  Core(const fs::path& data, const Sshd& sshd, const std::string& binary = {}) : daemon(data, sshd, binary) {
    const std::string host = daemon.add_host("bench-mcp", sshd, std::nullopt, 15, {{"mcp_enabled", true}});
    session = daemon.open_session(host);
    agent = std::make_unique<McpClient>(data / "mcp.sock");
  }
  BenchDaemon daemon;
  std::uint32_t session = 0;
  std::unique_ptr<McpClient> agent;
};

struct World {
  BenchSshd sshd;
  BenchDir dir;
  fs::path file = dir.path() / "blob.txt";
  fs::path notes = dir.path() / "notes.txt";
  Core ours{dir.path() / "data", sshd};
  std::unique_ptr<Core> baseline;

  World() {
    write_printable_file(file, file_bytes());
    {
      std::ofstream out(notes);
      for (int i = 0; i < 40; ++i) out << "line " << i << (i % 7 ? " of the notes\n" : " hello there\n");
    }
    ::chmod(notes.c_str(), 0644);
    if (const std::string other = baseline_core_binary(); !other.empty())
      baseline = std::make_unique<Core>(dir.path() / "baseline", sshd, other);
  }

  Core& core(bool of_baseline) { return of_baseline ? *baseline : ours; }

  static World& get() {
    static World world;
    return world;
  }
};

void set_cost_counters(benchmark::State& state, const Usage& total) {
  const double mib = file_mib() * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
  state.counters["cpu_ms_per_MiB"] = total.cpu_seconds * 1e3 / mib;
  state.counters["ctxsw_per_MiB"] = static_cast<double>(total.switches()) / mib;
}

void BM_exec_daemon(benchmark::State& state, bool baseline) {
  World& w = World::get();
  Core& core = w.core(baseline);
  Usage total;
  std::size_t answered = 0;
  ProcessMeter meter(core.daemon.pid());
  for (auto _ : state) {
    // The operator's window reads the echo meanwhile, as it reads any terminal's output.
    std::atomic<bool> done{false};
    std::thread window([&] { core.daemon.app().drain(done); });
    meter.start();
    const auto begin = Clock::now();
    nlohmann::json result;
    try {
      result = core.agent->call("tools/call", {{"name", "exec_command"},
                                               {"arguments",
                                                {{"session_id", core.session},
                                                 {"command", "cat " + w.file.string()},
                                                 {"timeout_sec", 600},
                                                 {"max_bytes", 1 << 20}}}});
    } catch (...) {
      done = true;
      window.join();
      throw;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const Usage u = meter.stop();
    done = true;
    window.join();
    if (result.value("isError", false)) {
      state.SkipWithError(result.dump().substr(0, 400).c_str());
      return;
    }
    answered = result.dump().size();
    total.cpu_seconds += u.cpu_seconds;
    total.voluntary += u.voluntary;
    total.involuntary += u.involuntary;
  }
  set_cost_counters(state, total);
  state.counters["answer_KiB"] = static_cast<double>(answered) / 1024;
}

// The small reads of an agent's session, each rated L1 on this host.
std::vector<std::string> small_reads(const fs::path& notes) {
  return {"cat " + notes.string(), "grep hello " + notes.string(), "wc -l " + notes.string(),
          "head -n 5 " + notes.string()};
}
constexpr int kSmallPasses = 5;  // of the four reads, in each round

nlohmann::json small_read(Core& core, const std::string& command, bool pty) {
  nlohmann::json args{{"session_id", core.session}, {"command", command}, {"timeout_sec", 30}};
  if (pty) args["mode"] = "pty";
  nlohmann::json result = core.agent->call("tools/call", {{"name", "exec_command"}, {"arguments", args}});
  if (result.value("isError", false)) throw std::runtime_error(result.dump().substr(0, 400));
  if (result["structuredContent"].value("risk_level", "") != "L1")
    throw std::runtime_error(command + " was not L1: " + result.dump().substr(0, 400));
  return result;
}

void BM_small_daemon(benchmark::State& state, bool baseline, bool pty) {
  World& w = World::get();
  Core& core = w.core(baseline);
  const std::vector<std::string> reads = small_reads(w.notes);
  std::atomic<bool> done{false};
  std::thread window([&] { core.daemon.app().drain(done); });
  std::string failure;
  try {
    // The shell has answered once and the file's check is warm before the clock runs.
    for (const std::string& command : reads) small_read(core, command, pty);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  double seconds = 0;
  int commands = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    try {
      for (int pass = 0; pass < kSmallPasses && failure.empty(); ++pass) {
        for (const std::string& command : reads) {
          small_read(core, command, pty);
          ++commands;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    seconds += took;
    state.SetIterationTime(took);
  }
  done = true;
  window.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ms_per_command"] = commands ? seconds * 1e3 / commands : 0;
}

void BM_exec_openssh(benchmark::State& state) {
  World& w = World::get();
  Usage total;
  std::vector<char> buf(4 << 20);
  std::size_t received = 0;
  for (auto _ : state) {
    received = 0;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    // A command of its own, without a terminal, as an exec channel runs it.
    std::vector<std::string> args = ssh_args(w.sshd, {"cat", w.file.string()});
    args.erase(std::find(args.begin(), args.end(), "-tt"));
    const auto begin = Clock::now();
    const pid_t pid = spawn(args, pipe_fds[1]);
    ::close(pipe_fds[1]);
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    const Usage u = reap(pid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    ::close(pipe_fds[0]);
    total.cpu_seconds += u.cpu_seconds;
    total.voluntary += u.voluntary;
    total.involuntary += u.involuntary;
  }
  if (received != file_bytes()) state.SkipWithError("ssh did not hand over the whole file");
  set_cost_counters(state, total);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-exec: %s\n", why.c_str());
    return 0;
  }
  std::printf("bench-exec: load %s\n", load_average().c_str());
  const bool with_baseline = !baseline_core_binary().empty();
  // One cat a round each: the rounds, not runs in a row, give each side its samples.
  constexpr int kIterations = 1;
  auto name = [](const std::string& base) {
    return base + "/iterations:" + std::to_string(kIterations) + "/manual_time";
  };
  benchmark::RegisterBenchmark("BM_exec_daemon", BM_exec_daemon, false)
      ->UseManualTime()
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
  if (with_baseline) {
    benchmark::RegisterBenchmark("BM_exec_daemon_baseline", BM_exec_daemon, true)
        ->UseManualTime()
        ->Iterations(kIterations)
        ->Unit(benchmark::kMillisecond);
  }
  for (const bool pty : {false, true}) {
    const std::string base = pty ? "BM_small_pty_daemon" : "BM_small_exec_daemon";
    for (const bool of_baseline : {false, true}) {
      if (of_baseline && !with_baseline) break;
      benchmark::RegisterBenchmark((base + (of_baseline ? "_baseline" : "")).c_str(), BM_small_daemon, of_baseline, pty)
          ->UseManualTime()
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_exec_openssh", BM_exec_openssh)
      ->UseManualTime()
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
  const std::string ssh = name("BM_exec_openssh");
  std::vector<RatioPair> pairs;
  for (const std::string suffix : {"", "_baseline"}) {
    if (!suffix.empty() && !with_baseline) break;
    const std::string ours = name("BM_exec_daemon" + suffix);
    pairs.insert(pairs.end(), {{ours, ssh}, {ours, ssh, "cpu_ms_per_MiB"}, {ours, ssh, "ctxsw_per_MiB"}});
  }
  if (with_baseline) {
    const std::string after = name("BM_exec_daemon"), before = name("BM_exec_daemon_baseline");
    pairs.insert(pairs.end(), {{after, before}, {after, before, "cpu_ms_per_MiB"}});
    // The time of one small read, ours against the baseline's (lower is better).
    for (const std::string small : {"BM_small_exec_daemon", "BM_small_pty_daemon"})
      pairs.push_back({name(small), name(small + "_baseline"), "ms_per_command"});
  }
  int rc = quarrin::bench::run(argc, argv, std::move(pairs));
  std::printf("load at the end: %s\n", load_average().c_str());
  return rc;
}
