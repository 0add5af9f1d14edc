// Peer sessions through the daemon against OpenSSH's client on the same machine, in the same run.
//
// Echo: one byte typed into a peer terminal (a quick connect to the stand-in Brisle machine on
// loopback, `cat` on its pseudo-terminal echoing) as a PTY input frame on gui.sock until its echo
// comes back as a PTY output frame, against `ssh -tt host cat` to sshd driven through a
// pseudo-terminal. Keystrokes are spaced like fast typing (2 ms apart).
//
// Tunnel: 256 MiB (QUARRIN_BENCH_TUNNEL_MIB) from a loopback server through a local port forward
// whose host is the peer machine (the peer opens the TCP connection), against `ssh -L` to sshd.
//
// Both report the CPU of each side apart: quarrin-core and the stand-in peer machine (the host
// double, which plays the remote end as sshd does for ssh), ssh and sshd (with the processes of
// its session), per keystroke and per MiB, and the two together.
//
// The sides take turns in rounds, in alternating order (ours first in one round, ssh first in the
// next), so a shared machine's load falls on both alike; each round's figures are paired, and
// what is printed is the median of the rounds' ratios with the lowest and the highest beside it.
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build takes its turn in every round too, with the host double built beside it when there is one
// (else this build's), each daemon with a host double of its own.
//
// QUARRIN_BENCH_PEER_PARTS=echo or =tunnel runs one part alone, and $QUARRIN_CORE and
// $QUARRIN_HOST_DOUBLE name other programs to run as ours (for a profiler).
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-peer-session [keys per round] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app.hpp"
#include "openssh_client.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::bench;
using quarrin::ssh::testing::ChildProcess;
using quarrin::ssh::testing::free_tcp_port;

constexpr std::string_view kReady = "QN_READY";
constexpr int kKeysPerLine = 100;
constexpr int kKeyGapUs = 2000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

char key_for(int i) { return static_cast<char>('a' + i % 26); }

// CPU seconds so far of every thread of `root` and of the processes below it, by thread, from
// their schedstat (nanoseconds: /proc's clock ticks are too coarse for a keystroke).
std::map<pid_t, double> tree_cpu(pid_t root) {
  std::map<pid_t, double> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      out[static_cast<pid_t>(std::stol(task.path().filename().string()))] =
          schedstat_seconds((task.path() / "schedstat").string());
      std::ifstream in(task.path() / "children");
      for (pid_t c; in >> c;) todo.push_back(c);
    }
  }
  return out;
}

// What a process tree spent from one reading to the next (threads born meanwhile count whole).
double cpu_between(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double total = 0;
  for (const auto& [pid, seconds] : after) {
    const auto was = before.find(pid);
    total += seconds - (was == before.end() ? 0.0 : was->second);
  }
  return total;
}

// One side's turn in a round: its figure (latency or rate) and the CPU seconds of its client and
// of its server during the turn.
struct Turn {
  double figure = 0;
  double client = 0;
  double server = 0;
};

Turn measure(pid_t client, pid_t server, const std::function<double()>& work) {
  const auto c0 = tree_cpu(client), s0 = tree_cpu(server);
  Turn t;
  t.figure = work();
  t.client = cpu_between(c0, tree_cpu(client));
  t.server = cpu_between(s0, tree_cpu(server));
  return t;
}

// The p50 round trip of `keys` keystrokes typed into the daemon's terminal `id`, in us.
double type_daemon(App& app, std::uint32_t id, int keys) {
  std::vector<double> out;
  for (int i = 0; i < keys; ++i) {
    const char c = key_for(i);
    const auto begin = Clock::now();
    app.send(kPtyInput, id, std::string(1, c));
    app.read_output_until(id, [&](std::string_view tail) { return !tail.empty() && tail.back() == c; });
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if ((i + 1) % kKeysPerLine == 0) {
      app.send(kPtyInput, id, "\n");
      app.read_output_until(id, [](std::string_view tail) { return !tail.empty() && tail.back() == '\n'; });
    }
    ::usleep(kKeyGapUs);
  }
  return percentile(out, 0.5);
}

double type_ssh(int master, int keys) {
  std::vector<double> out;
  for (int i = 0; i < keys; ++i) {
    const char c = key_for(i);
    const auto begin = Clock::now();
    if (::write(master, &c, 1) != 1) throw std::runtime_error("write to the pty failed");
    if (!read_fd_until(master, [&](std::string_view tail) { return !tail.empty() && tail.back() == c; }))
      throw std::runtime_error("ssh ended");
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if ((i + 1) % kKeysPerLine == 0) {
      const char enter = '\r';
      (void)!::write(master, &enter, 1);
      read_fd_until(master, [](std::string_view tail) { return !tail.empty() && tail.back() == '\n'; });
    }
    ::usleep(kKeyGapUs);
  }
  return percentile(out, 0.5);
}

// A loopback server sending `bytes` to every connection, then closing it.
class Source {
 public:
  explicit Source(std::size_t bytes) : bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("source bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> block(1 << 20, 'x');
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The first byte says how many MiB to send; none: the whole amount.
        unsigned char mib = 0;
        std::size_t left = ::recv(c, &mib, 1, 0) == 1 && mib > 0 ? std::size_t{mib} << 20 : bytes_;
        while (left > 0) {
          const ssize_t n = ::send(c, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::size_t bytes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// MiB/s of reading everything the forward at `port` delivers: the whole amount, or `mib` MiB.
double pull_rate(std::uint16_t port, std::size_t expected, unsigned char mib = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  const unsigned char ask = mib ? mib : '\0';
  if (::send(fd, &ask, 1, MSG_NOSIGNAL) != 1) throw std::runtime_error("send failed");
  if (mib) expected = std::size_t{mib} << 20;
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  const auto begin = Clock::now();
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  if (got != expected) throw std::runtime_error("short transfer: " + std::to_string(got));
  return static_cast<double>(got) / (1 << 20) / seconds;
}

std::string json_field(const std::string& line, const std::string& name) {
  const auto at = line.find("\"" + name + "\": \"");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " from the peer: " + line);
  const auto start = at + name.size() + 5;
  return line.substr(start, line.find('"', start) - start);
}

// A daemon with its own stand-in peer machine, a terminal on it and a forward through it.
struct PeerSide {
  std::string label, short_name;
  std::unique_ptr<ChildProcess> host;
  std::unique_ptr<BenchDaemon> daemon;
  std::uint32_t session = 0;
  std::uint16_t forward_port = 0;
  std::string device, addr;

  PeerSide(std::string name, std::string brief, const fs::path& dir, const BenchSshd& sshd, const std::string& core,
           const std::string& host_double)
      : label(std::move(name)), short_name(std::move(brief)) {
    // The stand-in Brisle machine takes the passcode the benchmark application hands out for
    // every keyring entry, so saved peer hosts reach it too.
    const std::string passcode = Sshd::password();
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    host =
        std::make_unique<ChildProcess>(std::vector<std::string>{host_double, "--listen", "127.0.0.1:0", "--passcode",
                                                                passcode, "--grant", "terminal", "--cwd", dir.string()},
                                       dir / "peer.log");
    std::string line;
    for (int i = 0; i < 1000 && line.find('\n', line.find("\"direct_addr\"")) == std::string::npos; ++i) {
      line = host->log();
      ::usleep(10000);
    }
    device = json_field(line, "device_id");
    addr = json_field(line, "direct_addr");
    daemon = std::make_unique<BenchDaemon>(dir / "data", sshd, core);
  }

  App& app() { return daemon->app(); }

  void open_terminal() {
    const nlohmann::json quick{{"target_kind", "device_id"},   {"device_id", device}, {"direct_addr", addr},
                               {"passcode", Sshd::password()}, {"cols", 200},         {"rows", 50}};
    session = app().call("brisle.quick_connect", quick)["session_id"];
    daemon->run_until_marker(session, "printf '%s_%s\\n' QN READY; exec cat >/dev/null\n", kReady);
  }

  void start_forward(std::uint16_t target) {
    const std::string host_id = app().call("hosts.create", {{"name", "peer"},
                                                            {"hostname", device},
                                                            {"port", 28418},
                                                            {"username", ""},
                                                            {"protocol", "brisle"},
                                                            {"auth_type", "password"},
                                                            {"keychain_ref", "peer"},
                                                            {"extra", {{"brisle", {{"direct_addr", addr}}}}}})["id"];
    forward_port = free_tcp_port();
    app().call("port_forwards.upsert", {{"id", "bulk"},
                                        {"host_id", host_id},
                                        {"name", "bulk"},
                                        {"kind", "local"},
                                        {"bind_addr", "127.0.0.1"},
                                        {"bind_port", forward_port},
                                        {"target_host", "127.0.0.1"},
                                        {"target_port", target}});
    const auto status = app().call("port_forwards.start", {{"id", "bulk"}});
    if (status.value("state", "") != "active") throw std::runtime_error("forward did not start: " + status.dump());
  }

  // Each tunnel through the peer fetches the host's passcode from the application's keyring: the
  // application answers while the bytes flow (the forward's status events wake it).
  double pull(std::size_t bytes, unsigned char mib = 0) {
    std::atomic<bool> done{false};
    double rate = 0;
    std::string failure;
    std::thread puller([&] {
      try {
        rate = pull_rate(forward_port, bytes, mib);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    app().pump([&](std::uint8_t, std::uint32_t, std::string_view) { return done.load(); });
    puller.join();
    if (!failure.empty()) throw std::runtime_error(label + " forward: " + failure);
    return rate;
  }
};

// Median, lowest and highest.
struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  s.low = v.front();
  s.high = v.back();
  return s;
}

std::string shown(const Spread& s, const char* format) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.low);
  std::snprintf(c, sizeof c, format, s.high);
  return std::string(a) + " (" + b + "-" + c + ")";
}

// One side's turns over the rounds, each turn's figures already scaled (per key, per MiB).
struct Series {
  std::string name;        // what it is
  std::string short_name;  // in the ratios
  std::vector<Turn> turns;
};

enum Column { kFigure, kClient, kServer, kBoth };

double column(const Turn& t, Column c) {
  switch (c) {
    case kFigure: return t.figure;
    case kClient: return t.client;
    case kServer: return t.server;
    case kBoth: return t.client + t.server;
  }
  return 0;
}

// The table of one part: each side's figures, then the paired ratios of each round (ours to the
// peer of the same round), every cell the median of the rounds with their range.
void print_part(const char* title, const std::vector<const char*>& headings, const std::vector<Series>& sides,
                const std::vector<std::pair<std::size_t, std::size_t>>& pairs, const char* ratio_note) {
  std::printf("\n%s\n%-30s", title, "");
  for (const char* h : headings) std::printf(" %-24s", h);
  std::printf("\n");
  for (const auto& s : sides) {
    std::printf("%-30s", s.name.c_str());
    for (Column c : {kFigure, kClient, kServer, kBoth}) {
      std::vector<double> v;
      for (const auto& t : s.turns) v.push_back(column(t, c));
      std::printf(" %-24s", shown(spread(v), "%.1f").c_str());
    }
    std::printf("\n");
  }
  std::printf("paired ratios, %s\n", ratio_note);
  for (const auto& [a, b] : pairs) {
    const std::string name = sides[a].short_name + " / " + sides[b].short_name;
    std::printf("%-30s", name.c_str());
    for (Column c : {kFigure, kClient, kServer, kBoth}) {
      std::vector<double> v;
      const std::size_t n = std::min(sides[a].turns.size(), sides[b].turns.size());
      for (std::size_t k = 0; k < n; ++k) {
        const double y = column(sides[b].turns[k], c);
        if (y > 0) v.push_back(column(sides[a].turns[k], c) / y);
      }
      std::printf(" %-24s", shown(spread(v), "%.2f").c_str());
    }
    std::printf("\n");
  }
}

// The host double of this build, or $QUARRIN_HOST_DOUBLE (as $QUARRIN_CORE names the daemon).
std::string host_double_binary() {
  const char* other = std::getenv("QUARRIN_HOST_DOUBLE");
  return other && *other ? other : QUARRIN_HOST_DOUBLE;
}

// The host double built beside `core` (another build's), else this build's.
std::string host_double_beside(const std::string& core) {
  const fs::path beside = fs::path(core).parent_path() / "quarrin-peer-host-double";
  return ::access(beside.c_str(), X_OK) == 0 ? beside.string() : host_double_binary();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A side that stops answering ends the run instead of holding it.
  Deadline guard(std::chrono::minutes(30));
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-peer-session: %s\n", why.c_str());
    return 0;
  }
  const int keys = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const char* mib_text = std::getenv("QUARRIN_BENCH_TUNNEL_MIB");
  const std::size_t tunnel_bytes = static_cast<std::size_t>(mib_text ? std::atol(mib_text) : 256) << 20;
  const char* parts_text = std::getenv("QUARRIN_BENCH_PEER_PARTS");
  const std::string parts = parts_text && *parts_text ? parts_text : "echo,tunnel";
  const bool echo = parts.find("echo") != std::string::npos, tunnel = parts.find("tunnel") != std::string::npos;
  std::printf("bench-peer-session: %d rounds of %d keystrokes, %zu MiB through each tunnel; load %s\n", rounds, keys,
              tunnel_bytes >> 20, load_average().c_str());

  BenchSshd sshd;
  BenchDir dir;
  std::vector<std::unique_ptr<PeerSide>> peers;
  peers.push_back(std::make_unique<PeerSide>("quarrin-core + host double", "ours", dir.path() / "ours", sshd,
                                             core_binary(), host_double_binary()));
  if (const std::string other = baseline_core_binary(); !other.empty()) {
    const std::string host_double = host_double_beside(other);
    std::printf("baseline: %s with %s\n", other.c_str(), host_double.c_str());
    peers.push_back(std::make_unique<PeerSide>("baseline + host double", "baseline", dir.path() / "baseline", sshd,
                                               other, host_double));
  }
  const std::size_t ssh_index = peers.size();
  // Ratios of each side to ssh, and of ours to the baseline.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < peers.size(); ++i) pairs.emplace_back(i, ssh_index);
  if (peers.size() > 1) pairs.emplace_back(0, 1);
  // Round r takes the sides in this order, reversed every other round.
  auto order = [&](int r) {
    std::vector<std::size_t> o;
    for (std::size_t i = 0; i <= ssh_index; ++i) o.push_back(i);
    if (r % 2) std::reverse(o.begin(), o.end());
    return o;
  };

  if (echo) {
    for (auto& p : peers) p->open_terminal();
    int master = -1;
    const pid_t ssh = spawn_on_pty(ssh_args(sshd, {"printf '%s_%s\\n' QN READY; exec cat >/dev/null"}), &master);
    if (!read_fd_until(master, [](std::string_view tail) { return tail.find(kReady) != std::string_view::npos; })) {
      std::fprintf(stderr, "bench-peer-session: ssh did not start\n");
      return 1;
    }
    std::vector<Series> sides;
    for (auto& p : peers) sides.push_back({p->label, p->short_name, {}});
    sides.push_back({"ssh -tt + sshd", "ssh", {}});
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i : order(r)) {
        Turn t = i == ssh_index ? measure(ssh, sshd.pid(), [&] { return type_ssh(master, keys); })
                                : measure(peers[i]->daemon->pid(), peers[i]->host->pid(),
                                          [&] { return type_daemon(peers[i]->app(), peers[i]->session, keys); });
        const double typed = keys + keys / kKeysPerLine;
        t.client *= 1e6 / typed;
        t.server *= 1e6 / typed;
        sides[i].turns.push_back(t);
      }
    }
    ::kill(ssh, SIGTERM);
    reap(ssh);
    ::close(master);
    for (auto& p : peers) p->daemon->close_session(p->session);
    print_part("keystroke echo, each cell the median of the rounds (lowest-highest)",
               {"echo p50 us", "client cpu us/key", "server cpu us/key", "both cpu us/key"}, sides, pairs,
               "lower is better");
  }

  if (tunnel) {
    Source source(tunnel_bytes);
    for (auto& p : peers) p->start_forward(source.port());
    const std::uint16_t ssh_port = free_tcp_port();
    ChildProcess forward(
        ssh_forward_args(sshd, "-L",
                         "127.0.0.1:" + std::to_string(ssh_port) + ":127.0.0.1:" + std::to_string(source.port()),
                         /*interactive=*/false),
        dir.path() / "ssh-L.log");
    if (!forward.wait_listening(ssh_port)) throw std::runtime_error("ssh -L did not listen: " + forward.log());
    // A first short pull each, outside the figures: the peer links are dialled and warm.
    for (auto& p : peers) p->pull(tunnel_bytes, 8);
    pull_rate(ssh_port, tunnel_bytes, 8);
    std::vector<Series> sides;
    for (auto& p : peers) sides.push_back({p->label, p->short_name, {}});
    sides.push_back({"ssh -L + sshd", "ssh", {}});
    const double mib = static_cast<double>(tunnel_bytes >> 20);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i : order(r)) {
        Turn t = i == ssh_index ? measure(forward.pid(), sshd.pid(), [&] { return pull_rate(ssh_port, tunnel_bytes); })
                                : measure(peers[i]->daemon->pid(), peers[i]->host->pid(),
                                          [&] { return peers[i]->pull(tunnel_bytes); });
        t.client *= 1e3 / mib;
        t.server *= 1e3 / mib;
        sides[i].turns.push_back(t);
      }
    }
    for (auto& p : peers) p->app().call("port_forwards.stop", {{"id", "bulk"}});
    print_part("tunnel, each cell the median of the rounds (lowest-highest)",
               {"MiB/s", "client cpu ms/MiB", "server cpu ms/MiB", "both cpu ms/MiB"}, sides, pairs,
               "rate: higher is better, cpu: lower is better");
  }
  std::printf("load at the end: %s\n", load_average().c_str());
  return 0;
}
