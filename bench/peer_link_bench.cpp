// The peer link on loopback against Debian's ngtcp2 example client and server in the same run:
// 256 MiB through one service stream (our client fetching from the host double) against
// ngtcp2-client fetching the same number of bytes from ngtcp2-server, as throughput and as CPU
// seconds per MiB of both processes together; and the echo time of one byte on a fresh stream.
// The link's TCP road against openssl in the same run: 256 MiB fetched over a TCP-mux session
// inside the pinned TLS (connect, TLS, session, one service stream) against `openssl s_client`
// fetching the same number of bytes from `openssl s_server -WWW` over plain TLS 1.3.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc_meter.hpp"
#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/lanthe/relay/stream.hpp"
#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "quarrin/lanthe/relay/tls_tcp.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "ratio_main.hpp"

extern char** environ;

namespace {

using namespace quarrin;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = 256ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return bench::rusage_of(ru).cpu_seconds;
}

struct Dir {
  std::filesystem::path path;
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "quarrin-peer-link-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Our side: the host double in its own process, our client in this one.
struct OurLink {
  Dir dir;
  pid_t pid = -1;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  std::optional<lanthe::LantheEndpoint> endpoint;
  std::shared_ptr<lanthe::LantheConnection> link;

  OurLink() {
    const std::string log = (dir.path / "double.log").string();
    pid = spawn({QUARRIN_HOST_DOUBLE, "--listen", "127.0.0.1:0", "--passcode", "bench"}, log);
    std::string line;
    for (int i = 0; i < 500 && line.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      line = read_file(log);
    }
    auto field = [&](const std::string& name) {
      const auto at = line.find("\"" + name + "\": \"");
      const auto start = at + name.size() + 5;
      return line.substr(start, line.find('"', start) - start);
    };
    const auto addr = lanthe::SocketAddress::parse(field("direct_addr"));
    auto id = std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
    endpoint.emplace(lanthe::LantheEndpoint::bind_server(runtime.executor(),
                                                         *lanthe::SocketAddress::parse_ip("127.0.0.1", 0), id, {}));
    link = runtime.block_on(endpoint->connect(*addr, field("fingerprint"), peer::ConnectionPath::LanDirect));
  }
  ~OurLink() {
    link.reset();
    endpoint->close("done");
    stop(pid);
  }

  static rt::awaitable<std::uint64_t> fetch(std::shared_ptr<lanthe::LantheConnection> link, std::uint64_t bytes) {
    lanthe::ServiceStream s = co_await link->open_service_stream(peer::ChannelId::BulkData);
    std::vector<std::uint8_t> count;
    for (int i = 7; i >= 0; --i) count.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    co_await s.send.write(count);
    s.send.finish();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
      const std::size_t n = co_await s.recv.read_some(buf);
      if (n == 0) break;
      got += n;
    }
    co_return got;
  }

  // Timed inside the runtime, so the hop into block_on is not part of the figure.
  static rt::awaitable<double> echo(std::shared_ptr<lanthe::LantheConnection> link) {
    const auto t0 = Clock::now();
    lanthe::ServiceStream s = co_await link->open_service_stream(peer::ChannelId::Terminal);
    const std::uint8_t byte = 'x';
    co_await s.send.write(std::span<const std::uint8_t>(&byte, 1));
    std::uint8_t back = 0;
    const std::size_t n = co_await s.recv.read_some(std::span<std::uint8_t>(&back, 1));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.send.finish();
    co_return n == 1 && back == byte ? seconds : -1;
  }
};

// CPU per MiB of both ends together (the figure to compare), and of the client and the server
// apart: ours is the link's client here and the host double standing in for the peer machine.
void set_cpu_counters(benchmark::State& state, double client_seconds, double server_seconds) {
  const double mib = static_cast<double>(state.iterations() * kBytes) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ms_per_MiB"] = (client_seconds + server_seconds) * 1000 / mib;
  state.counters["client_cpu_ms_per_MiB"] = client_seconds * 1000 / mib;
  state.counters["server_cpu_ms_per_MiB"] = server_seconds * 1000 / mib;
}

void BM_OurLinkFetch256MiB(benchmark::State& state) {
  OurLink ours;
  double client = 0, server = 0;
  for (auto _ : state) {
    const double self0 = self_cpu_seconds(), peer0 = bench::process_cpu_seconds(ours.pid);
    const auto t0 = Clock::now();
    const std::uint64_t got = ours.runtime.block_on(OurLink::fetch(ours.link, kBytes));
    const auto t1 = Clock::now();
    client += self_cpu_seconds() - self0;
    server += bench::process_cpu_seconds(ours.pid) - peer0;
    if (got != kBytes) state.SkipWithError("short transfer");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  set_cpu_counters(state, client, server);
}

void BM_NgtcpFetch256MiB(benchmark::State& state) {
  Dir dir;
  const auto d = dir.path.string();
  if (std::system(("openssl genpkey -algorithm ed25519 -out " + d + "/key.pem 2>/dev/null && openssl req -x509 -key " +
                   d + "/key.pem -out " + d + "/cert.pem -subj /CN=bench -days 2 2>/dev/null")
                      .c_str()) != 0) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  std::filesystem::create_directories(d + "/htdocs");
  {
    std::ofstream blob(d + "/htdocs/blob", std::ios::binary);
    std::vector<char> chunk(1024 * 1024, 'q');
    for (std::uint64_t i = 0; i < kBytes / chunk.size(); ++i)
      blob.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // A free port: bind, read, close.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sin), &len);
  const std::string port = std::to_string(ntohs(sin.sin_port));
  ::close(probe);
  // The sender's congestion control as ours (BBR2); everything else as the examples ship.
  const pid_t server =
      spawn({"gtlsserver", "-q", "--cc=bbr2", "-d", d + "/htdocs", "127.0.0.1", port, d + "/key.pem", d + "/cert.pem"},
            d + "/server.log");
  auto fetch = [&](bool keep) {
    std::vector<std::string> args{"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                  "--exit-on-all-streams-close"};
    if (keep) args.push_back("--download=" + d + "/out");
    args.insert(args.end(), {"127.0.0.1", port, "https://127.0.0.1:" + port + "/blob"});
    const pid_t client = spawn(args, d + "/client.log");
    int status = 0;
    rusage ru{};
    ::wait4(client, &status, 0, &ru);
    return bench::rusage_of(ru).cpu_seconds;
  };
  // Once outside the timing, kept on disk to check the bytes arrived; the timed fetches keep
  // nothing, as our client keeps nothing. The first fetch also waits out the server's start.
  std::error_code ec;
  std::filesystem::create_directories(d + "/out", ec);
  for (int i = 0; i < 50 && std::filesystem::file_size(d + "/out/blob", ec) != kBytes; ++i) {
    fetch(true);
    if (std::filesystem::file_size(d + "/out/blob", ec) != kBytes)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (std::filesystem::file_size(d + "/out/blob", ec) != kBytes) {
    stop(server);
    state.SkipWithError("ngtcp2-client fetched short");
    return;
  }
  std::filesystem::remove_all(d + "/out", ec);
  double client_cpu = 0, server_cpu = 0;
  for (auto _ : state) {
    const double server0 = bench::process_cpu_seconds(server);
    const auto t0 = Clock::now();
    client_cpu += fetch(false);
    const auto t1 = Clock::now();
    server_cpu += bench::process_cpu_seconds(server) - server0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  stop(server);
  set_cpu_counters(state, client_cpu, server_cpu);
}

// A free TCP port on 127.0.0.1, and a listening socket on it.
int tcp_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(fd, 8);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  port = ntohs(sin.sin_port);
  return fd;
}

// Our TCP road, both ends in this process on runtimes of their own set as the daemon sets its
// one: a host that answers each link's first stream, holding an 8-byte count, with that many
// bytes, and a client that connects, runs the pinned TLS and the session, and fetches.
struct OurMux {
  rt::Runtime::Options options() {
    rt::Runtime::Options o;
    o.keep_work_local = true;
    return o;
  }
  rt::Runtime host_rt{options()};
  rt::Runtime client_rt{options()};
  std::shared_ptr<const peer::crypto::IdentityKeypair> host_id =
      std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
  std::shared_ptr<const peer::crypto::IdentityKeypair> client_id =
      std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
  std::string host_fp = peer::crypto::pubkey_fingerprint(host_id->public_key_bytes());
  std::uint16_t port = 0;
  int listen_fd = tcp_listener(port);
  std::thread acceptor{[this] {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      rt::spawn(host_rt.executor(), serve(host_rt.executor(), fd, host_id)).detach();
    }
  }};

  ~OurMux() {
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    ::close(listen_fd);
  }

  static rt::awaitable<void> serve(rt::any_executor ex, int fd,
                                   std::shared_ptr<const peer::crypto::IdentityKeypair> id) {
    auto tls = co_await lanthe::accept_over_relay_stream(lanthe::tcp_relay_stream(ex, fd), id,
                                                         peer::ConnectionPath::RelayTcp443);
    auto link = lanthe::lanthe_connection_from_tls_tcp(ex, std::move(tls), false, {});
    lanthe::ServiceStream s = co_await link->accept_service_stream();
    std::uint8_t count[8];
    std::size_t have = 0;
    while (have < 8) {
      const std::size_t n = co_await s.recv.read_some(std::span<std::uint8_t>(count + have, 8 - have));
      if (n == 0) co_return;
      have += n;
    }
    std::uint64_t bytes = 0;
    for (const std::uint8_t b : count) bytes = (bytes << 8) | b;
    std::vector<std::uint8_t> chunk(256 * 1024, 'q');
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      co_await s.send.write(std::span<const std::uint8_t>(chunk.data(), n));
    }
    s.send.finish();
    // Closing drops queued stream data: the link stays until the client has read and closed it.
    try {
      for (;;) (void)co_await link->accept_service_stream();
    } catch (const std::exception&) {
    }
  }

  rt::awaitable<std::uint64_t> fetch(std::uint64_t bytes) {
    auto ex = client_rt.executor();
    auto tcp = co_await lanthe::connect_tcp_socket_buffered(ex, *lanthe::SocketAddress::parse_ip("127.0.0.1", port));
    const auto remote = tcp->remote_address();
    auto tls = co_await lanthe::connect_over_relay_stream_with_sni(std::move(tcp), host_fp, remote, "127.0.0.1",
                                                                   client_id, peer::ConnectionPath::RelayTcp443);
    auto link = lanthe::lanthe_connection_from_tls_tcp(ex, std::move(tls), true, {});
    lanthe::ServiceStream s = co_await link->open_service_stream(peer::ChannelId::BulkData);
    std::vector<std::uint8_t> count;
    for (int i = 7; i >= 0; --i) count.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    co_await s.send.write(count);
    s.send.finish();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
      const std::size_t n = co_await s.recv.read_some(buf);
      if (n == 0) break;
      got += n;
    }
    link->close("done");
    co_return got;
  }
};

void BM_OurTcpMuxFetch256MiB(benchmark::State& state) {
  OurMux ours;
  double cpu = 0;
  for (auto _ : state) {
    const double self0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    const std::uint64_t got = ours.client_rt.block_on(ours.fetch(kBytes));
    const auto t1 = Clock::now();
    cpu += self_cpu_seconds() - self0;
    if (got != kBytes) state.SkipWithError("short transfer");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(state.iterations() * kBytes) / kMiB);
}

// openssl s_client fetching a 256 MiB file from openssl s_server -WWW, TLS 1.3 with an Ed25519
// certificate and ALPN "http/1.1" as ours. The client's stdin is a pipe left open until it ends
// (at end of input it would spin on it); the fetch ends when the server closes the connection.
void BM_OpensslFetch256MiB(benchmark::State& state) {
  Dir dir;
  const auto d = dir.path.string();
  if (std::system(("openssl genpkey -algorithm ed25519 -out " + d + "/key.pem 2>/dev/null && openssl req -x509 -key " +
                   d + "/key.pem -out " + d + "/cert.pem -subj /CN=bench -days 2 2>/dev/null")
                      .c_str()) != 0) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  std::filesystem::create_directories(d + "/www");
  {
    std::ofstream blob(d + "/www/blob", std::ios::binary);
    std::vector<char> chunk(1024 * 1024, 'q');
    for (std::uint64_t i = 0; i < kBytes / chunk.size(); ++i)
      blob.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  std::uint16_t p = 0;
  ::close(tcp_listener(p));
  const std::string port = std::to_string(p);
  // -WWW serves files of the working directory.
  const pid_t server =
      spawn({"sh", "-c",
             "cd " + d + "/www && exec openssl s_server -quiet -tls1_3 -alpn http/1.1 -WWW -accept 127.0.0.1:" + port +
                 " -cert ../cert.pem -key ../key.pem"},
            d + "/server.log");
  auto fetch = [&](const std::string& out) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1.0;
    std::vector<std::string> args{"openssl", "s_client", "-quiet",   "-tls1_3",
                                  "-alpn",   "http/1.1", "-connect", "127.0.0.1:" + port};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (d + "/client.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t client = -1;
    if (posix_spawnp(&client, "openssl", &actions, nullptr, argv.data(), environ) != 0) client = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    const std::string request = "GET /blob HTTP/1.0\r\n\r\n";
    (void)!::write(in[1], request.data(), request.size());
    int status = 0;
    rusage ru{};
    if (client > 0) ::wait4(client, &status, 0, &ru);
    ::close(in[1]);
    return client > 0 ? bench::rusage_of(ru).cpu_seconds : -1.0;
  };
  // Once outside the timing, kept on disk to check the bytes arrived (after the answer's header);
  // the timed fetches keep nothing, as our client keeps nothing. It also waits out the start.
  std::error_code ec;
  const std::string kept = d + "/fetched";
  for (int i = 0; i < 50 && std::filesystem::file_size(kept, ec) < kBytes; ++i) {
    fetch(kept);
    if (std::filesystem::file_size(kept, ec) < kBytes) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (std::filesystem::file_size(kept, ec) < kBytes) {
    stop(server);
    state.SkipWithError("openssl s_client fetched short");
    return;
  }
  std::filesystem::remove(kept, ec);
  // The server's pid is the shell's, which exec'd openssl.
  double cpu = 0;
  for (auto _ : state) {
    const double server0 = bench::process_cpu_seconds(server);
    const auto t0 = Clock::now();
    const double client_cpu = fetch("/dev/null");
    const auto t1 = Clock::now();
    cpu += client_cpu + bench::process_cpu_seconds(server) - server0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  stop(server);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(state.iterations() * kBytes) / kMiB);
}

void BM_OurEchoOnAFreshStream(benchmark::State& state) {
  OurLink ours;
  std::vector<double> samples;
  for (auto _ : state) {
    const double s = ours.runtime.block_on(OurLink::echo(ours.link));
    if (s < 0) {
      state.SkipWithError("the echo came back wrong");
      return;
    }
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  state.counters["min_us"] = samples.front() * 1e6;
  state.counters["max_us"] = samples.back() * 1e6;
}

BENCHMARK(BM_OurLinkFetch256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NgtcpFetch256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurTcpMuxFetch256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslFetch256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurEchoOnAFreshStream)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(
      argc, argv,
      {{"BM_OurLinkFetch256MiB/iterations:3/manual_time", "BM_NgtcpFetch256MiB/iterations:3/manual_time"},
       {"BM_OurLinkFetch256MiB/iterations:3/manual_time", "BM_NgtcpFetch256MiB/iterations:3/manual_time",
        "cpu_ms_per_MiB"},
       {"BM_OurTcpMuxFetch256MiB/iterations:3/manual_time", "BM_OpensslFetch256MiB/iterations:3/manual_time"},
       {"BM_OurTcpMuxFetch256MiB/iterations:3/manual_time", "BM_OpensslFetch256MiB/iterations:3/manual_time",
        "cpu_ms_per_MiB"}});
}
