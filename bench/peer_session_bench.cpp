// Peer sessions through the daemon against OpenSSH's client on the same machine, in the same run.
//
// Echo: one byte typed into a peer terminal (a quick connect to the stand-in Brisle machine on
// loopback, `cat` on its pseudo-terminal echoing) as a PTY input frame on gui.sock until its echo
// comes back as a PTY output frame, against `ssh -tt host cat` to sshd driven through a
// pseudo-terminal. Keystrokes are spaced like typing; the two take turns in rounds.
//
// Tunnel: 256 MiB (QUARRIN_BENCH_TUNNEL_MIB) from a loopback server through a local port forward
// whose host is the peer machine (the peer opens the TCP connection), against `ssh -L` to sshd.
//
// Both report the CPU of each side apart: quarrin-core and the stand-in peer machine (the host
// double, which plays the remote end as sshd does for ssh), ssh and sshd (with the processes of
// its session), per keystroke and per MiB.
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app.hpp"
#include "openssh_client.hpp"

namespace {

using namespace quarrin::bench;
using quarrin::ssh::testing::ChildProcess;
using quarrin::ssh::testing::free_tcp_port;

constexpr std::string_view kReady = "QN_READY";
constexpr int kKeysPerLine = 100;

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

// CPU seconds of the trees of `pids` during `work`.
template <class Work>
std::vector<double> cpu_during(const std::vector<pid_t>& pids, Work&& work) {
  std::vector<std::map<pid_t, double>> before;
  for (pid_t p : pids) before.push_back(tree_cpu(p));
  work();
  std::vector<double> out;
  for (std::size_t i = 0; i < pids.size(); ++i) out.push_back(cpu_between(before[i], tree_cpu(pids[i])));
  return out;
}

void type_daemon(App& app, std::uint32_t id, int keys, std::vector<double>& out) {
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
    ::usleep(2000);
  }
}

void type_ssh(int master, int keys, std::vector<double>& out) {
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
    ::usleep(2000);
  }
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
        std::size_t left = bytes_;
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

// MiB/s of reading everything the forward at `port` delivers.
double pull_rate(std::uint16_t port, std::size_t expected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-peer-session: %s\n", why.c_str());
    return 0;
  }
  const int keys = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* mib_text = std::getenv("QUARRIN_BENCH_TUNNEL_MIB");
  const std::size_t tunnel_bytes = static_cast<std::size_t>(mib_text ? std::atol(mib_text) : 256) << 20;
  std::printf("bench-peer-session: %d rounds of %d keystrokes, %zu MiB through each tunnel; load %s\n", rounds, keys,
              tunnel_bytes >> 20, load_average().c_str());

  BenchSshd sshd;
  BenchDir dir;
  // The stand-in Brisle machine takes the passcode the benchmark application hands out for every
  // keyring entry, so saved peer hosts reach it too.
  const std::string passcode = Sshd::password();
  ChildProcess peer({QUARRIN_HOST_DOUBLE, "--listen", "127.0.0.1:0", "--passcode", passcode, "--grant", "terminal",
                     "--cwd", dir.path().string()},
                    dir.path() / "peer.log");
  std::string line;
  for (int i = 0; i < 500 && line.find('\n') == std::string::npos; ++i) {
    line = peer.log();
    ::usleep(10000);
  }
  auto field = [&](const std::string& name) {
    const auto at = line.find("\"" + name + "\": \"");
    if (at == std::string::npos) throw std::runtime_error("no " + name + " from the peer: " + line);
    const auto start = at + name.size() + 5;
    return line.substr(start, line.find('"', start) - start);
  };
  const std::string device = field("device_id"), addr = field("direct_addr");

  BenchDaemon daemon(dir.path() / "data", sshd);
  App& app = daemon.app();
  const nlohmann::json quick{{"target_kind", "device_id"}, {"device_id", device}, {"direct_addr", addr},
                             {"passcode", passcode},       {"cols", 200},         {"rows", 50}};
  const std::uint32_t id = app.call("brisle.quick_connect", quick)["session_id"];
  daemon.run_until_marker(id, "printf '%s_%s\\n' QN READY; exec cat >/dev/null\n", kReady);

  int master = -1;
  const pid_t ssh = spawn_on_pty(ssh_args(sshd, {"printf '%s_%s\\n' QN READY; exec cat >/dev/null"}), &master);
  if (!read_fd_until(master, [](std::string_view tail) { return tail.find(kReady) != std::string_view::npos; })) {
    std::fprintf(stderr, "bench-peer-session: ssh did not start\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  // CPU seconds during the rounds: quarrin-core, the stand-in peer machine (with its shell), then
  // ssh and sshd (with its session's processes): each client apart from the server it types to.
  double cpu_ours = 0, cpu_double = 0, cpu_ssh = 0, cpu_sshd = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto a = cpu_during({daemon.pid(), peer.pid()}, [&] { type_daemon(app, id, keys, ours); });
    const auto b = cpu_during({ssh, sshd.pid()}, [&] { type_ssh(master, keys, theirs); });
    cpu_ours += a[0], cpu_double += a[1], cpu_ssh += b[0], cpu_sshd += b[1];
  }
  ::kill(ssh, SIGTERM);
  reap(ssh);
  ::close(master);
  daemon.close_session(id);

  // Tunnels: a forward on a saved peer host against ssh -L.
  Source source(tunnel_bytes);
  const std::string host = app.call("hosts.create", {{"name", "peer"},
                                                     {"hostname", device},
                                                     {"port", 28418},
                                                     {"username", ""},
                                                     {"protocol", "brisle"},
                                                     {"auth_type", "password"},
                                                     {"keychain_ref", "peer"},
                                                     {"extra", {{"brisle", {{"direct_addr", addr}}}}}})["id"];
  const std::uint16_t bind = free_tcp_port();
  app.call("port_forwards.upsert", {{"id", "bulk"},
                                    {"host_id", host},
                                    {"name", "bulk"},
                                    {"kind", "local"},
                                    {"bind_addr", "127.0.0.1"},
                                    {"bind_port", bind},
                                    {"target_host", "127.0.0.1"},
                                    {"target_port", source.port()}});
  const auto status = app.call("port_forwards.start", {{"id", "bulk"}});
  if (status.value("state", "") != "active") throw std::runtime_error("forward did not start: " + status.dump());
  const std::uint16_t ssh_port = free_tcp_port();
  ChildProcess forward(
      ssh_forward_args(sshd, "-L",
                       "127.0.0.1:" + std::to_string(ssh_port) + ":127.0.0.1:" + std::to_string(source.port()),
                       /*interactive=*/false),
      dir.path() / "ssh-L.log");
  if (!forward.wait_listening(ssh_port)) throw std::runtime_error("ssh -L did not listen: " + forward.log());
  std::vector<double> peer_rates, ssh_rates;
  double mib_ours = 0, mib_double = 0, mib_ssh = 0, mib_sshd = 0;  // CPU seconds during the pulls
  // Each tunnel through the peer fetches the host's passcode from the application's keyring:
  // the application answers while the bytes flow (the forward's status events wake it).
  auto pull_answering = [&app](std::uint16_t port, std::size_t bytes) {
    std::atomic<bool> done{false};
    double rate = 0;
    std::string failure;
    std::thread puller([&] {
      try {
        rate = pull_rate(port, bytes);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    app.pump([&](std::uint8_t, std::uint32_t, std::string_view) { return done.load(); });
    puller.join();
    if (!failure.empty()) throw std::runtime_error("peer forward: " + failure);
    return rate;
  };
  for (int r = 0; r < 3; ++r) {
    const auto a =
        cpu_during({daemon.pid(), peer.pid()}, [&] { peer_rates.push_back(pull_answering(bind, tunnel_bytes)); });
    const auto b =
        cpu_during({forward.pid(), sshd.pid()}, [&] { ssh_rates.push_back(pull_rate(ssh_port, tunnel_bytes)); });
    mib_ours += a[0], mib_double += a[1], mib_ssh += b[0], mib_sshd += b[1];
  }
  app.call("port_forwards.stop", {{"id", "bulk"}});

  auto [pmin, pmax] = std::minmax_element(peer_rates.begin(), peer_rates.end());
  auto [smin, smax] = std::minmax_element(ssh_rates.begin(), ssh_rates.end());
  std::printf("\n%-34s %10s %10s\n", "keystroke echo", "p50 us", "p99 us");
  std::printf("%-34s %10.0f %10.0f\n", "peer terminal (gui.sock)", percentile(ours, 0.5), percentile(ours, 0.99));
  std::printf("%-34s %10.0f %10.0f\n", "ssh -tt (pty)", percentile(theirs, 0.5), percentile(theirs, 0.99));
  std::printf("%-34s %10.2f %10.2f\n", "peer / ssh (lower is better)",
              percentile(ours, 0.5) / std::max(percentile(theirs, 0.5), 1.0),
              percentile(ours, 0.99) / std::max(percentile(theirs, 0.99), 1.0));
  const double typed = static_cast<double>(std::max<std::size_t>(ours.size(), 1));
  const double typed_ssh = static_cast<double>(std::max<std::size_t>(theirs.size(), 1));
  std::printf("%-34s %10s %10s\n", "cpu us per key", "client", "server");
  std::printf("%-34s %10.1f %10.1f\n", "quarrin-core / host double", cpu_ours * 1e6 / typed, cpu_double * 1e6 / typed);
  std::printf("%-34s %10.1f %10.1f\n", "ssh -tt / sshd", cpu_ssh * 1e6 / typed_ssh, cpu_sshd * 1e6 / typed_ssh);
  std::printf("\n%-34s %10s %10s\n", "tunnel MiB/s", "min", "max");
  std::printf("%-34s %10.1f %10.1f\n", "peer forward", *pmin, *pmax);
  std::printf("%-34s %10.1f %10.1f\n", "ssh -L", *smin, *smax);
  std::printf("%-34s %10.2f %10.2f\n", "peer / ssh (higher is better)", *pmin / *smin, *pmax / *smax);
  const double mib = 3.0 * static_cast<double>(tunnel_bytes >> 20);
  std::printf("%-34s %10s %10s\n", "tunnel cpu ms per MiB", "client", "server");
  std::printf("%-34s %10.2f %10.2f\n", "quarrin-core / host double", mib_ours * 1e3 / mib, mib_double * 1e3 / mib);
  std::printf("%-34s %10.2f %10.2f\n", "ssh -L / sshd", mib_ssh * 1e3 / mib, mib_sshd * 1e3 / mib);
  std::printf("load at the end: %s\n", load_average().c_str());
  return 0;
}
