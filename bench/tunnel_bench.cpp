// Port forwards run by a quarrin-core (as the application starts them, over gui.sock) against
// OpenSSH's client on the same sshd in the same run, both logged in with the same key:
//
// Bulk: 512 MiB from a loopback server to a client through a local forward against `ssh -L`, a
// remote forward against `ssh -R` and a dynamic (SOCKS5) forward against `ssh -D`.
//
// Small requests: 1,000 connections in a row through each forward, each sending a 100-byte
// request and reading a 1 KiB answer before the server closes it: what a forwarded connection's
// set-up and teardown cost. Beside the time, the CPU of the client process (quarrin-core, or the
// `ssh` of that forward) per 1,000 requests, the longest single request and how many took over
// 10 ms and over 50 ms (a connection that stalls shows there, whatever the mean).
//
// A request that fails (a refused connection, a short answer) ends that benchmark with its error;
// a run that fails another way still stops the sshd, daemons and clients it started
// (ratio_main.hpp).
//
// Both sides use the same key, key exchange and cipher. The `ssh` of the small requests runs a
// terminal session beside its forward, the way a forward is most often used (`ssh -L ... host`):
// sshd turns Nagle's algorithm off only for a connection whose session has a terminal, and
// behind a forward-only `ssh -N` each request waits about 40 ms for a delayed acknowledgement,
// which is not ssh at its best (ssh_forward_args). The bulk forwards stay forward-only.
//
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build's forwards run between ours and ssh's, so before and after meet the same load.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-tunnel
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app.hpp"
#include "openssh_client.hpp"
#include "proc_meter.hpp"
#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace quarrin::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::ChildProcess;
using quarrin::ssh::testing::free_tcp_port;
using quarrin::ssh::testing::Sshd;

constexpr std::size_t kBytes = 512ull << 20;
constexpr int kRequests = 1000;
constexpr std::size_t kRequestBytes = 100, kAnswerBytes = 1024;

int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("bind");
  return fd;
}

bool read_exactly(int fd, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  for (std::size_t sent = 0; sent < n;) {
    const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// A loopback server on its own thread: `serve(connection)` for each connection, one at a time.
class Server {
 public:
  template <class Serve>
  explicit Server(Serve serve) : port_(free_tcp_port()), fd_(listen_loopback(port_)) {
    thread_ = std::thread([this, serve] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  int fd_;
  std::thread thread_;
};

// Sends kBytes to every connection, then closes it.
void serve_bulk(int c) {
  static const std::vector<char> chunk(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kBytes;) {
    const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one request, answers it and closes, as a small HTTP exchange would.
void serve_small(int c) {
  char request[kRequestBytes];
  static const std::string answer(kAnswerBytes, 'a');
  if (read_exactly(c, request, sizeof request)) write_all(c, answer.data(), answer.size());
}

// A connection to a forward's listening port; through it to `target_port` on loopback when the
// forward is a SOCKS5 proxy.
int connect_forward(std::uint16_t port, std::optional<std::uint16_t> socks_target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the forward");
  }
  if (socks_target) {
    const char greeting[] = {5, 1, 0};
    char choice[2];
    const char request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(*socks_target >> 8), static_cast<char>(*socks_target & 0xff)};
    char reply[10];
    if (!write_all(fd, greeting, sizeof greeting) || !read_exactly(fd, choice, 2) || choice[1] != 0 ||
        !write_all(fd, request, sizeof request) || !read_exactly(fd, reply, sizeof reply) || reply[1] != 0) {
      ::close(fd);
      throw std::runtime_error("SOCKS5 connect refused");
    }
  }
  return fd;
}

// Reads everything the forward delivers; the bytes.
std::size_t drain(std::uint16_t port, std::optional<std::uint16_t> socks_target) {
  const int fd = connect_forward(port, socks_target);
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

// One request and its whole answer; false when the answer was short.
bool small_request(std::uint16_t port, std::optional<std::uint16_t> socks_target) {
  const int fd = connect_forward(port, socks_target);
  static const std::string request(kRequestBytes, 'q');
  char buf[4096];
  std::size_t got = 0;
  if (write_all(fd, request.data(), request.size())) {
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got == kAnswerBytes;
}

// A forward on each side: the port a client connects to, the process whose CPU it costs, and the
// SOCKS5 target when it is a dynamic forward.
struct Forward {
  std::uint16_t port = 0;
  pid_t process = -1;
  bool socks = false;
};

enum Kind { kLocal, kRemote, kDynamic };

struct World {
  BenchSshd sshd;
  Server bulk{serve_bulk}, small{serve_small};
  fs::path dir;
  std::unique_ptr<BenchDaemon> daemon, baseline;  // baseline: QUARRIN_CORE_BASELINE's build, when set
  // [kind][bulk or small]
  Forward ours[3][2], before[3][2], theirs[3][2];
  std::vector<std::unique_ptr<ChildProcess>> ssh;

  static World& get() {
    static World w;
    return w;
  }

  World() {
    char tmpl[] = "/tmp/qtunb.XXXXXX";
    dir = ::mkdtemp(tmpl);
    StopCleanup::add(dir);
    daemon = std::make_unique<BenchDaemon>(dir / "data", sshd);
    if (const std::string other = baseline_core_binary(); !other.empty())
      baseline = std::make_unique<BenchDaemon>(dir / "baseline", sshd, other);
    const char* kinds[] = {"local", "remote", "dynamic"};
    auto start = [&](BenchDaemon& d, int k, std::uint16_t target) {
      nlohmann::json rule{
          {"host_id", d.host_id()}, {"kind", kinds[k]}, {"bind_addr", "127.0.0.1"}, {"bind_port", free_tcp_port()}};
      if (k != kDynamic) rule.update({{"target_host", "127.0.0.1"}, {"target_port", target}});
      const std::string id = d.app().call("port_forwards.upsert", rule)["id"];
      const auto status = d.app().call("port_forwards.start", {{"id", id}});
      if (status.value("state", "") != "active") throw std::runtime_error("forward did not start: " + status.dump());
      return Forward{status["bound_port"].get<std::uint16_t>(), d.pid(), k == kDynamic};
    };
    for (int k = kLocal; k <= kDynamic; ++k) {
      for (int s = 0; s < 2; ++s) {
        const std::uint16_t target = s == 0 ? bulk.port() : small.port();
        ours[k][s] = start(*daemon, k, target);
        if (baseline) before[k][s] = start(*baseline, k, target);

        const std::uint16_t port = free_tcp_port();
        const std::string spec = k == kDynamic
                                     ? "127.0.0.1:" + std::to_string(port)
                                     : "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(target);
        const char* flag = k == kLocal ? "-L" : k == kRemote ? "-R" : "-D";
        ssh.push_back(std::make_unique<ChildProcess>(ssh_forward_args(sshd, flag, spec, /*interactive=*/s == 1),
                                                     dir / (std::string("ssh") + flag + std::to_string(s) + ".log")));
        if (!ssh.back()->wait_listening(port)) throw std::runtime_error("ssh did not forward: " + ssh.back()->log());
        theirs[k][s] = {port, ssh.back()->pid(), k == kDynamic};
      }
    }
  }
  ~World() {
    ssh.clear();
    daemon.reset();
    baseline.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    StopCleanup::forget(dir);
  }
};

std::optional<std::uint16_t> socks_target(const Forward& f, std::uint16_t target) {
  return f.socks ? std::optional<std::uint16_t>(target) : std::nullopt;
}

enum Side { kOurs, kBaseline, kPeer };

const Forward& forward_of(World& w, Side side, Kind kind, int small) {
  return side == kOurs ? w.ours[kind][small] : side == kBaseline ? w.before[kind][small] : w.theirs[kind][small];
}

void BM_bulk(benchmark::State& state, Side side, Kind kind) {
  World& w = World::get();
  const Forward f = forward_of(w, side, kind, 0);
  Usage total;
  ProcessMeter meter(f.process);
  for (auto _ : state) {
    meter.start();
    const auto begin = Clock::now();
    std::size_t got = 0;
    try {
      got = drain(f.port, socks_target(f, w.bulk.port()));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    total.cpu_seconds += meter.stop().cpu_seconds;
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ms_per_MiB"] =
      total.cpu_seconds * 1e3 / (static_cast<double>(state.iterations()) * static_cast<double>(kBytes >> 20));
}

void BM_small(benchmark::State& state, Side side, Kind kind) {
  World& w = World::get();
  const Forward f = forward_of(w, side, kind, 1);
  const auto target = socks_target(f, w.small.port());
  try {
    if (!small_request(f.port, target)) {  // the first connection through a forward warms it
      state.SkipWithError("short answer");
      return;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Usage total;
  ProcessMeter meter(f.process);
  double longest = 0;
  int over_10ms = 0, over_50ms = 0;
  for (auto _ : state) {
    meter.start();
    const auto begin = Clock::now();
    int short_answers = 0;
    try {
      for (int i = 0; i < kRequests; ++i) {
        const auto one = Clock::now();
        short_answers += !small_request(f.port, target);
        const double took = std::chrono::duration<double>(Clock::now() - one).count();
        longest = std::max(longest, took);
        over_10ms += took > 0.010;
        over_50ms += took > 0.050;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    total.cpu_seconds += meter.stop().cpu_seconds;
    if (short_answers) {
      state.SkipWithError("short answers");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRequests));
  state.counters["cpu_ms_per_1000"] = total.cpu_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["longest_ms"] = longest * 1e3;
  state.counters["over_10ms"] = over_10ms;
  state.counters["over_50ms"] = over_50ms;
}

const char* kKindNames[] = {"local", "remote", "dynamic"};
const char* kPeerNames[] = {"ssh_L", "ssh_R", "ssh_D"};

std::string row(const std::string& name, int iterations) {
  return name + "/iterations:" + std::to_string(iterations) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-tunnel: %s\n", why.c_str());
    return 0;
  }
  std::printf("bench-tunnel: load %s\n", load_average().c_str());
  std::vector<RatioPair> pairs;
  const bool with_baseline = !baseline_core_binary().empty();
  // Each of ours right before its peer (and the baseline between them), so all meet the same load.
  auto add = [&](const char* what, void (*fn)(benchmark::State&, Side, Kind), Kind kind, const char* counter) {
    const std::string prefix = std::string("BM_") + what + "_";
    const std::string ours = prefix + kKindNames[kind], before = prefix + "baseline_" + kKindNames[kind],
                      peer = prefix + kPeerNames[kind];
    for (Side side : {kOurs, kBaseline, kPeer}) {
      if (side == kBaseline && !with_baseline) continue;
      const std::string& name = side == kOurs ? ours : side == kBaseline ? before : peer;
      benchmark::RegisterBenchmark(name.c_str(), fn, side, kind)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
    pairs.emplace_back(row(ours, 3), row(peer, 3));
    pairs.emplace_back(row(ours, 3), row(peer, 3), counter);
    if (with_baseline) {
      pairs.emplace_back(row(before, 3), row(peer, 3));
      pairs.emplace_back(row(before, 3), row(peer, 3), counter);
    }
  };
  for (int k = kLocal; k <= kDynamic; ++k) add("bulk", BM_bulk, static_cast<Kind>(k), "cpu_ms_per_MiB");
  for (int k = kLocal; k <= kDynamic; ++k) add("small", BM_small, static_cast<Kind>(k), "cpu_ms_per_1000");
  const int rc = quarrin::bench::run(argc, argv, std::move(pairs));
  std::printf("load at the end: %s\n", load_average().c_str());
  return rc;
}
