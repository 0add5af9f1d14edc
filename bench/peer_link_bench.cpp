// The peer link on loopback against Debian's ngtcp2 example client and server in the same run:
// 256 MiB through one service stream (our client fetching from the host double) against
// ngtcp2-client fetching the same number of bytes from ngtcp2-server, as throughput and as CPU
// seconds per MiB of both processes together; and the echo time of one byte on a fresh stream.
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

void BM_OurLinkFetch256MiB(benchmark::State& state) {
  OurLink ours;
  double cpu = 0;
  for (auto _ : state) {
    const double self0 = self_cpu_seconds(), peer0 = bench::process_cpu_seconds(ours.pid);
    const auto t0 = Clock::now();
    const std::uint64_t got = ours.runtime.block_on(OurLink::fetch(ours.link, kBytes));
    const auto t1 = Clock::now();
    cpu += self_cpu_seconds() - self0 + bench::process_cpu_seconds(ours.pid) - peer0;
    if (got != kBytes) state.SkipWithError("short transfer");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(state.iterations() * kBytes) / kMiB);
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
  double cpu = 0;
  for (auto _ : state) {
    const double server0 = bench::process_cpu_seconds(server);
    const auto t0 = Clock::now();
    const double client_cpu = fetch(false);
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
BENCHMARK(BM_OurEchoOnAFreshStream)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(
      argc, argv,
      {{"BM_OurLinkFetch256MiB/iterations:3/manual_time", "BM_NgtcpFetch256MiB/iterations:3/manual_time"},
       {"BM_OurLinkFetch256MiB/iterations:3/manual_time", "BM_NgtcpFetch256MiB/iterations:3/manual_time",
        "cpu_ms_per_MiB"}});
}
