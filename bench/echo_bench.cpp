// Keystroke echo through the daemon against OpenSSH's client on the same sshd, in the same run.
//
// One byte is typed and the time taken until its echo comes back is recorded: through
// quarrin-core as a PTY input frame on gui.sock and a PTY output frame back, against
// `ssh -tt host cat` driven by a pseudo-terminal the way a terminal emulator drives it (the byte
// written to the master side, the echo read from it). The remote side is the same in both: `cat`
// on the server's PTY, whose line discipline echoes each byte as it arrives. Keystrokes are
// spaced like typing (a short pause between them, so each round trip starts from idle), and the
// two clients take turns in rounds so that the load of a shared machine falls on both alike.
//
// Besides the latencies (p50, p95, p99), the CPU time and the context switches of the daemon's
// process and of the ssh process per keystroke are reported, read from /proc (CPU time from each
// thread's schedstat, in nanoseconds). The CPU time of the kernel's worker threads during each
// side's rounds is printed apart: a pseudo-terminal hands its bytes on in them, so ssh's own
// figure leaves out what its terminal costs, where the daemon's includes its gui.sock sends. The
// daemon's figures are also shown by thread (the gui.sock worker, the hop, the session log), so
// that each one's wake-ups per key can be counted.
//
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build types in the same rounds too, so before and after meet the same load.
//
// The clients take turns within each round, in the opposite order every other round, so that no
// client always follows another. Besides the figures over all rounds, the ratios are paired: each
// round's ratio of ours to the peer (its CPU per key, and its echo p50 as the client sees it from
// outside the daemon), reported as the median of the rounds with the lowest and highest beside
// it, so that a reader sees how far a loaded machine moved them.
//
// Without arguments both paces run, each with its own figures: 10 rounds of 200 keys 2 ms apart,
// and 5 rounds of 40 keys 250 ms apart (people type a key every 100 to 300 ms, where every key
// starts from idle and the costs of waking up count most).
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-echo [keys per round] [rounds] [pause between keys, us]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "openssh_client.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::bench;

constexpr std::string_view kReady = "QN_READY";
// The server's line discipline holds at most 4095 bytes of an unfinished line.
constexpr int kKeysPerLine = 100;

struct Pace {
  int keys;  // per round and client
  int rounds;
  int gap_us;  // between keystrokes
};

struct Side {
  std::vector<double> latencies_us;
  Usage usage;
  std::size_t keys = 0;
  double kernel_workers = 0;  // seconds the kernel's workers ran during this side's rounds
  // A daemon's threads by name: context switches and CPU seconds during its rounds.
  std::map<std::string, std::pair<double, double>> threads;

  double percentile(double p) const {
    if (latencies_us.empty()) return 0;
    std::vector<double> v = latencies_us;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  }
  void add(const Usage& u) {
    usage.cpu_seconds += u.cpu_seconds;
    usage.voluntary += u.voluntary;
    usage.involuntary += u.involuntary;
  }
  void merge(const Side& other) {
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    add(other.usage);
    keys += other.keys;
    kernel_workers += other.kernel_workers;
    for (const auto& [name, t] : other.threads) {
      threads[name].first += t.first;
      threads[name].second += t.second;
    }
  }
  double cpu_us_per_key() const {
    return usage.cpu_seconds * 1e6 / static_cast<double>(std::max<std::size_t>(keys, 1));
  }
  // With the kernel's workers during the side's rounds (a pseudo-terminal's delivery runs there).
  double machine_us_per_key() const {
    return (usage.cpu_seconds + kernel_workers) * 1e6 / static_cast<double>(std::max<std::size_t>(keys, 1));
  }
};

// The median of each round's ratio of `a` to `b` with the lowest and highest: "1.02 (0.95-1.10)".
std::string paired(const std::vector<Side>& a, const std::vector<Side>& b, double (*figure)(const Side&)) {
  std::vector<double> q;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double y = figure(b[i]);
    if (y > 0) q.push_back(figure(a[i]) / y);
  }
  if (q.empty()) return "-";
  std::sort(q.begin(), q.end());
  const std::size_t m = q.size() / 2;
  const double median = q.size() % 2 ? q[m] : (q[m - 1] + q[m]) / 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median, q.front(), q.back());
  return text;
}

double cpu_figure(const Side& s) { return s.cpu_us_per_key(); }
double machine_figure(const Side& s) { return s.machine_us_per_key(); }
double p50_figure(const Side& s) { return s.percentile(0.5); }

void print_paired(const char* name, const std::vector<Side>& a, const std::vector<Side>& b) {
  std::printf("%-34s %-20s %-20s %-20s\n", name, paired(a, b, cpu_figure).c_str(), paired(a, b, machine_figure).c_str(),
              paired(a, b, p50_figure).c_str());
}

char key_for(int i) { return static_cast<char>('a' + i % 26); }

void pause_us(int us) {
  if (us > 0) ::usleep(static_cast<useconds_t>(us));
}

// One round of typing into the daemon's session.
void type_daemon(BenchDaemon& d, std::uint32_t id, int keys, int gap_us, Side& side) {
  App& app = d.app();
  ProcessMeter meter(d.pid());
  meter.start();
  for (int i = 0; i < keys; ++i) {
    const char c = key_for(i);
    const auto begin = Clock::now();
    app.send(kPtyInput, id, std::string(1, c));
    app.read_output_until(id, [&](std::string_view tail) { return !tail.empty() && tail.back() == c; });
    side.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if ((i + 1) % kKeysPerLine == 0) {
      app.send(kPtyInput, id, "\n");
      app.read_output_until(id, [](std::string_view tail) { return !tail.empty() && tail.back() == '\n'; });
    }
    pause_us(gap_us);
  }
  side.add(meter.stop());
  side.keys += static_cast<std::size_t>(keys);
  const auto cpu = meter.cpu_by_thread();
  for (const auto& [name, n] : meter.switches_by_thread()) {
    const auto run = cpu.find(name);
    auto& t = side.threads[name];
    t.first += static_cast<double>(n);
    t.second += run == cpu.end() ? 0.0 : run->second;
  }
}

// Where a daemon's keystrokes went: each thread's wake-ups (context switches) and CPU per key
// over the pace's rounds, threads of one name together.
void print_threads(const char* name, const Side& s) {
  const double keys = static_cast<double>(std::max<std::size_t>(s.keys, 1));
  std::printf("%s per key by thread:", name);
  for (const auto& [thread, t] : s.threads) {
    if (t.first == 0 && t.second == 0) continue;
    std::printf("  %s %.2f switches %.1f us", thread.c_str(), t.first / keys, t.second * 1e6 / keys);
  }
  std::printf("\n");
}

void write_byte(int fd, char c) {
  while (::write(fd, &c, 1) != 1) {
    if (errno != EINTR) throw std::runtime_error("write to the pty failed");
  }
}

// One round of typing into `ssh -tt` through its terminal.
void type_ssh(pid_t ssh, int master, int keys, int gap_us, Side& side) {
  ProcessMeter meter(ssh);
  meter.start();
  for (int i = 0; i < keys; ++i) {
    const char c = key_for(i);
    const auto begin = Clock::now();
    write_byte(master, c);
    if (!read_fd_until(master, [&](std::string_view tail) { return !tail.empty() && tail.back() == c; }))
      throw std::runtime_error("ssh ended");
    side.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if ((i + 1) % kKeysPerLine == 0) {
      write_byte(master, '\r');  // the terminal's Enter
      read_fd_until(master, [](std::string_view tail) { return !tail.empty() && tail.back() == '\n'; });
    }
    pause_us(gap_us);
  }
  side.add(meter.stop());
  side.keys += static_cast<std::size_t>(keys);
}

void print_row(const char* name, const Side& s) {
  const double keys = static_cast<double>(std::max<std::size_t>(s.keys, 1));
  std::printf("%-28s %10.0f %10.0f %10.0f %14.1f %12.2f %12.2f\n", name, s.percentile(0.5), s.percentile(0.95),
              s.percentile(0.99), s.usage.cpu_seconds * 1e6 / keys, static_cast<double>(s.usage.switches()) / keys,
              static_cast<double>(s.usage.voluntary) / keys);
}

void print_ratio(const char* name, const Side& a, const Side& b) {
  auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
  const double ak = static_cast<double>(std::max<std::size_t>(a.keys, 1));
  const double bk = static_cast<double>(std::max<std::size_t>(b.keys, 1));
  std::printf("%-28s %10.2f %10.2f %10.2f %14.2f %12.2f %12.2f\n", name, ratio(a.percentile(0.5), b.percentile(0.5)),
              ratio(a.percentile(0.95), b.percentile(0.95)), ratio(a.percentile(0.99), b.percentile(0.99)),
              ratio(a.usage.cpu_seconds / ak, b.usage.cpu_seconds / bk),
              ratio(static_cast<double>(a.usage.switches()) / ak, static_cast<double>(b.usage.switches()) / bk),
              ratio(static_cast<double>(a.usage.voluntary) / ak, static_cast<double>(b.usage.voluntary) / bk));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // An ssh that stops echoing would hold the pty read forever (the daemon's socket has its own
  // receive timeout): the whole run ends after this instead.
  Deadline guard(std::chrono::minutes(10));
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-echo: %s\n", why.c_str());
    return 0;
  }
  // Both paces unless one is named: a key every 2 ms, and one every 250 ms as people type.
  std::vector<Pace> paces = {{200, 10, 2000}, {40, 5, 250000}};
  if (argc > 1) {
    paces = {{std::atoi(argv[1]), argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 2000}};
  }
  std::printf("bench-echo: load %s\n", load_average().c_str());

  BenchSshd sshd;
  BenchDir dir;
  BenchDaemon daemon(dir.path() / "data", sshd);
  const std::uint32_t id = daemon.open_session(daemon.host_id());
  daemon.run_until_marker(id, "printf '%s_%s\\n' QN READY; exec cat >/dev/null\n", kReady);
  std::unique_ptr<BenchDaemon> baseline;
  std::uint32_t baseline_id = 0;
  if (const std::string other = baseline_core_binary(); !other.empty()) {
    baseline = std::make_unique<BenchDaemon>(dir.path() / "baseline", sshd, other);
    baseline_id = baseline->open_session(baseline->host_id());
    baseline->run_until_marker(baseline_id, "printf '%s_%s\\n' QN READY; exec cat >/dev/null\n", kReady);
  }

  // The daemon's saved host probes every 15 s; ssh does the same work, waiting on a timer too.
  const auto ssh_command =
      ssh_args(sshd, {"printf '%s_%s\\n' QN READY; exec cat >/dev/null"}, nullptr, {"-o", "ServerAliveInterval=15"});
  auto started = [](int fd) {
    return read_fd_until(fd, [](std::string_view tail) { return tail.find(kReady) != std::string_view::npos; });
  };
  int master = -1;
  const pid_t ssh = spawn_on_pty(ssh_command, &master);
  // The same ssh on a socket pair: the local transport the daemon has (gui.sock), so that neither
  // side's terminal work runs in the kernel's workers, outside its own figure.
  int socket_end = -1;
  const pid_t ssh_socket = spawn_on_socket(ssh_command, &socket_end);
  if (!started(master) || !started(socket_end)) {
    std::fprintf(stderr, "bench-echo: ssh did not start\n");
    return 1;
  }

  for (const Pace& pace : paces) {
    std::printf("\npace: %d rounds of %d keystrokes per client, %d us between keystrokes\n", pace.rounds, pace.keys,
                pace.gap_us);
    Side ours, before, peer, peer_socket;
    // Each round's own figures, for the paired ratios.
    std::vector<Side> ours_rounds, before_rounds, peer_rounds, socket_rounds;
    auto with_workers = [](Side& side, auto&& type) {
      const auto start = kernel_worker_times();
      type();
      side.kernel_workers += kernel_worker_seconds_since(start);
    };
    struct Client {
      Side* total;
      std::vector<Side>* rounds;
      std::function<void(Side&)> type;
    };
    std::vector<Client> clients;
    clients.push_back({&ours, &ours_rounds, [&](Side& s) { type_daemon(daemon, id, pace.keys, pace.gap_us, s); }});
    if (baseline) {
      clients.push_back(
          {&before, &before_rounds, [&](Side& s) { type_daemon(*baseline, baseline_id, pace.keys, pace.gap_us, s); }});
    }
    clients.push_back({&peer, &peer_rounds, [&](Side& s) { type_ssh(ssh, master, pace.keys, pace.gap_us, s); }});
    clients.push_back(
        {&peer_socket, &socket_rounds, [&](Side& s) { type_ssh(ssh_socket, socket_end, pace.keys, pace.gap_us, s); }});
    for (int r = 0; r < pace.rounds; ++r) {
      for (std::size_t k = 0; k < clients.size(); ++k) {
        Client& c = clients[r % 2 == 0 ? k : clients.size() - 1 - k];
        Side round;
        with_workers(round, [&] { c.type(round); });
        c.total->merge(round);
        c.rounds->push_back(std::move(round));
      }
    }

    std::printf("\n%-28s %10s %10s %10s %14s %12s %12s\n", "echo round trip", "p50 us", "p95 us", "p99 us",
                "cpu us/key", "ctxsw/key", "vol/key");
    print_row("quarrin-core (gui.sock)", ours);
    if (baseline) print_row("baseline core (gui.sock)", before);
    print_row("ssh -tt (pty)", peer);
    print_row("ssh -tt (socket)", peer_socket);
    print_ratio("ours / ssh (lower is better)", ours, peer);
    print_ratio("ours / ssh on a socket", ours, peer_socket);
    if (baseline) print_ratio("baseline / ssh", before, peer);
    if (baseline) print_ratio("baseline / ssh on a socket", before, peer_socket);
    std::printf("\npaired over %d rounds, median (min-max) %-8s %-20s %-20s %-20s\n", pace.rounds, "", "cpu us/key",
                "with kernel workers", "echo p50");
    print_paired("ours / ssh", ours_rounds, peer_rounds);
    print_paired("ours / ssh on a socket", ours_rounds, socket_rounds);
    if (baseline) {
      print_paired("baseline / ssh", before_rounds, peer_rounds);
      print_paired("baseline / ssh on a socket", before_rounds, socket_rounds);
      print_paired("ours / baseline", ours_rounds, before_rounds);
    }
    std::printf("\n");
    print_threads("quarrin-core", ours);
    if (baseline) print_threads("baseline core", before);
    // Not in the figures above: ssh's terminal is a pseudo-terminal, whose delivery of each byte to
    // the other side runs in kernel workers; the daemon's is gui.sock, whose sends are its own.
    // Both sides' sessions share the server's pseudo-terminal work.
    auto per_key = [](const Side& s) {
      return s.kernel_workers * 1e6 / static_cast<double>(std::max<std::size_t>(s.keys, 1));
    };
    std::printf("kernel workers, us of CPU per key during the rounds of: quarrin-core %.1f", per_key(ours));
    if (baseline) std::printf(", baseline %.1f", per_key(before));
    std::printf(", ssh %.1f, ssh on a socket %.1f\n", per_key(peer), per_key(peer_socket));
    // Each client's own CPU with those workers added: what its rounds cost the machine besides the
    // benchmark and sshd (the workers' share of the server's pseudo-terminal is alike for both).
    // The figures above are each client's own and stay the ones to meet.
    auto machine_per_key = [&](const Side& s) {
      return s.usage.cpu_seconds * 1e6 / static_cast<double>(std::max<std::size_t>(s.keys, 1)) + per_key(s);
    };
    std::printf("cpu us/key with the kernel's workers: quarrin-core %.1f", machine_per_key(ours));
    if (baseline) std::printf(", baseline %.1f", machine_per_key(before));
    auto ratio = [&](const Side& s) {
      return machine_per_key(s) > 0 ? machine_per_key(ours) / machine_per_key(s) : 0.0;
    };
    std::printf(", ssh %.1f, ssh on a socket %.1f; ours / ssh %.2f, on a socket %.2f\n", machine_per_key(peer),
                machine_per_key(peer_socket), ratio(peer), ratio(peer_socket));
  }

  ::kill(ssh, SIGTERM);
  reap(ssh);
  ::close(master);
  ::kill(ssh_socket, SIGTERM);
  reap(ssh_socket);
  ::close(socket_end);
  daemon.close_session(id);
  if (baseline) baseline->close_session(baseline_id);

  std::printf("load at the end: %s\n", load_average().c_str());
  return 0;
}
