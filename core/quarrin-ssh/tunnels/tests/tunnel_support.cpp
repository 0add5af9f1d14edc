#include "tunnel_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/stream_relay.hpp"
#include "quarrin/ssh/dial.hpp"

namespace quarrin::ssh::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/quarrin-tunnel-XXXXXX";
  path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

namespace {

bool accepts_on(const std::string& address, std::uint16_t port) {
  if (address.find(':') == std::string::npos) return tcp_port_accepts(port, address);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

HttpServer::HttpServer(std::string bind, std::size_t payload_size)
    : bind_(std::move(bind)), port_(free_tcp_port(bind_)) {
  std::mt19937 gen(static_cast<unsigned>(port_));
  payload_.resize(payload_size);
  for (auto& c : payload_) c = static_cast<char>('a' + gen() % 26);
  std::ofstream(dir_.path / "payload.txt", std::ios::binary) << payload_;
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", bind_,
                                                              "--directory", dir_.path.string(), std::to_string(port_)},
                                     log_dir_.path / "http.log");
  const bool up = eventually([&] { return accepts_on(bind_, port_) || process_->exited(); }, 20s);
  if (!up || process_->exited()) throw std::runtime_error("http.server did not start: " + process_->log());
}

EchoServer::EchoServer() : port_(free_tcp_port()) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork,reuseaddr", "EXEC:/bin/cat"},
      dir_.path / "socat.log");
  if (!process_->wait_listening(port_)) throw std::runtime_error("socat did not start: " + process_->log());
}

Ran run_shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Ran curl(const std::string& args) { return run_shell("/usr/bin/curl -s --max-time 20 " + args); }

int connect_tcp(const std::string& address, std::uint16_t port) { return tcp_connect_blocking(port, address); }

std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

EngineEnv::EngineEnv()
    : runtime([] {
        rt::Runtime::Options o;
        o.worker_threads = 2;
        return o;
      }()) {}

void StatusLog::drain() {
  for (;;) {
    auto r = rx_.try_recv();
    if (!r.has_value()) return;
    seen_.push_back(r.value());
  }
}

std::optional<protocol::PortForwardRuntimeStatus> StatusLog::wait_for(
    const std::string& id, const std::function<bool(const protocol::PortForwardRuntimeStatus&)>& pred,
    std::chrono::milliseconds limit) {
  std::optional<protocol::PortForwardRuntimeStatus> found;
  eventually(
      [&] {
        drain();
        for (; checked_ < seen_.size(); ++checked_) {
          if (seen_[checked_].id == id && pred(seen_[checked_])) {
            found = seen_[checked_++];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

rt::awaitable<std::unique_ptr<AsyncStream>> TcpPeer::open_stream(std::optional<std::string>, std::string host,
                                                                 std::uint16_t port, const protocol::Host&,
                                                                 rt::CancellationToken cancel, StageSink) {
  OwnedFd fd = co_await happy_eyeballs_connect(host, port, rt::Clock::now() + 10s, cancel, {}, false);
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  socket.assign(boost::asio::ip::tcp::v4(), fd.release());
  ++opened;
  co_return tunnels::tcp_stream(std::move(socket));
}

protocol::PortForward local_rule(std::string id, std::uint16_t bind_port, std::uint16_t target_port,
                                 std::string target_host) {
  protocol::PortForward r;
  r.id = std::move(id);
  r.host_id = "h1";
  r.kind = protocol::PortForwardKind::Local;
  r.bind_addr = "127.0.0.1";
  r.bind_port = bind_port;
  r.target_host = std::move(target_host);
  r.target_port = target_port;
  return r;
}

protocol::PortForward dynamic_rule(std::string id, std::uint16_t bind_port) {
  protocol::PortForward r;
  r.id = std::move(id);
  r.host_id = "h1";
  r.kind = protocol::PortForwardKind::Dynamic;
  r.bind_addr = "127.0.0.1";
  r.bind_port = bind_port;
  return r;
}

protocol::PortForward remote_rule(std::string id, std::uint16_t bind_port, std::uint16_t target_port) {
  protocol::PortForward r = local_rule(std::move(id), bind_port, target_port);
  r.kind = protocol::PortForwardKind::Remote;
  return r;
}

}  // namespace quarrin::ssh::testing
