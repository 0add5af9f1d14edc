// Port forwards of the tunnel engine against OpenSSH's client on the same sshd in the same run:
// 512 MiB from a loopback server to a client, through a local forward against `ssh -L`, and
// through a remote forward against `ssh -R`. Both log in with the same key.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-tunnel
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/tunnels.hpp"
#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace quarrin;
using Clock = std::chrono::steady_clock;
using ssh::testing::ChildProcess;
using ssh::testing::free_tcp_port;
using ssh::testing::Sshd;

constexpr std::size_t kBytes = 512ull << 20;

// Sends kBytes to every connection, then closes it.
class Source {
 public:
  Source() : port_(free_tcp_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("source bind");
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 20, 'x');
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        for (std::size_t sent = 0; sent < kBytes;) {
          const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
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
  std::uint16_t port_;
  int fd_ = -1;
  std::thread thread_;
};

// Reads everything the forward at `port` delivers; the bytes.
std::size_t drain(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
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

class KeyOnly final : public protocol::CredentialProvider {
 public:
  rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string) override {
    co_return protocol::CredentialSecret{};
  }
};

class AcceptAll final : public ssh::HostKeyVerifier {
 public:
  rt::awaitable<bool> verify(std::string, std::uint16_t, ssh::ServerHostKey) override { co_return true; }
};

struct World {
  Sshd sshd;
  Source source;
  rt::Runtime runtime;
  ssh::PortForwardManager forwards{runtime.executor(), std::make_shared<KeyOnly>(), std::make_shared<AcceptAll>()};
  std::uint16_t local_port = 0, remote_port = 0;
  std::unique_ptr<ChildProcess> ssh_local, ssh_remote;
  std::uint16_t ssh_local_port = free_tcp_port(), ssh_remote_port = free_tcp_port();

  static World& get() {
    static World w;
    return w;
  }

  World() {
    protocol::Host host;
    host.id = "bench";
    host.name = "bench";
    host.hostname = sshd.address();
    host.port = sshd.port();
    host.username = std::string(Sshd::kUser);
    host.auth_type = protocol::AuthType::KeyFile;
    host.key_path = sshd.client_key_path().string();
    protocol::PortForward local;
    local.id = "local";
    local.host_id = host.id;
    local.kind = protocol::PortForwardKind::Local;
    local.bind_addr = "127.0.0.1";
    local.bind_port = free_tcp_port();
    local.target_host = "127.0.0.1";
    local.target_port = source.port();
    protocol::PortForward remote = local;
    remote.id = "remote";
    remote.kind = protocol::PortForwardKind::Remote;
    remote.bind_port = free_tcp_port();
    local_port = *runtime.block_on(forwards.start(local, {host})).bound_port;
    remote_port = *runtime.block_on(forwards.start(remote, {host})).bound_port;

    ssh_local = std::make_unique<ChildProcess>(ssh_args("-L", ssh_local_port), sshd.dir() / "ssh-L.log");
    ssh_remote = std::make_unique<ChildProcess>(ssh_args("-R", ssh_remote_port), sshd.dir() / "ssh-R.log");
    if (!ssh_local->wait_listening(ssh_local_port) || !ssh_remote->wait_listening(ssh_remote_port))
      throw std::runtime_error("ssh did not forward: " + ssh_local->log() + ssh_remote->log());
  }
  ~World() { runtime.block_on(forwards.stop_all()); }

  std::vector<std::string> ssh_args(const std::string& flag, std::uint16_t port) const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-N",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-i",
            sshd.client_key_path().string(),
            "-p",
            std::to_string(sshd.port()),
            flag,
            "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(source.port()),
            std::string(Sshd::kUser) + "@" + sshd.address()};
  }
};

void run_drain(benchmark::State& state, std::uint16_t port) {
  for (auto _ : state) {
    const auto begin = Clock::now();
    const std::size_t got = drain(port);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (got != kBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_local_forward(benchmark::State& state) { run_drain(state, World::get().local_port); }
void BM_ssh_L(benchmark::State& state) { run_drain(state, World::get().ssh_local_port); }
void BM_remote_forward(benchmark::State& state) { run_drain(state, World::get().remote_port); }
void BM_ssh_R(benchmark::State& state) { run_drain(state, World::get().ssh_remote_port); }

BENCHMARK(BM_local_forward)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ssh_L)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_remote_forward)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ssh_R)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-tunnel: %s\n", why.c_str());
    return 0;
  }
  return quarrin::bench::run(argc, argv,
                             {{"BM_local_forward/iterations:5/manual_time", "BM_ssh_L/iterations:5/manual_time"},
                              {"BM_remote_forward/iterations:5/manual_time", "BM_ssh_R/iterations:5/manual_time"}});
}
