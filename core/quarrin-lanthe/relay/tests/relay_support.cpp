#include "relay_support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "quarrin/lanthe/relay/wss.hpp"

namespace quarrin::lanthe::testing {

TcpListener::TcpListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool port_open(std::uint16_t port) {
  return wait_until([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  });
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

bool StunnelRelay::start(const std::string& openssl, const std::string& stunnel_path) {
  relay = RelayServer::start(runtime.executor());
  const auto d = dir.path().string();
  ca = dir.path() / "ca.pem";
  const std::string ext = d + "/ext.cnf";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  if (!run(openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=TestCA -days 2 -keyout " +
           d + "/ca.key -out " + ca.string() + " >/dev/null 2>&1") ||
      !run(openssl + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
           "/relay.key -out " + d + "/relay.csr >/dev/null 2>&1") ||
      !run(openssl + " x509 -req -in " + d + "/relay.csr -CA " + ca.string() + " -CAkey " + d +
           "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "/relay.pem >/dev/null 2>&1"))
    return false;
  // The port was free a moment ago; another run's listener may take it before stunnel binds, and
  // then a connection would reach that one's relay. Only stunnel's own word that it bound counts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_tcp_port();
    std::ofstream(d + "/stunnel.conf") << "foreground = yes\ndebug = 6\npid =\n[relay]\naccept = 127.0.0.1:" << port
                                       << "\nconnect = " << relay->tcp_address().to_string() << "\ncert = " << d
                                       << "/relay.pem\nkey = " << d << "/relay.key\n";
    stunnel = std::make_unique<Child>(stunnel_path, std::vector<std::string>{d + "/stunnel.conf"},
                                      dir.path() / "stunnel.log");
    const std::string bound = "bound to 127.0.0.1:" + std::to_string(port) + "\n";
    bool ours = false;
    wait_until([&] {
      ours = stunnel->log().find(bound) != std::string::npos;
      return ours || !stunnel->running();
    });
    if (ours) return port_open(port);
    stunnel.reset();
  }
  return false;
}

std::string road_name(Road road) { return road == Road::DirectTcp ? "DirectTcp" : "WssThroughStunnel"; }

TlsPair::TlsPair(std::optional<std::string> pin, Road road) {
  auto ex = runtime.executor();
  if (road == Road::WssThroughStunnel) {
    relay.emplace();
    if (!relay->start(find_program("openssl"), find_program("stunnel4")))
      throw std::runtime_error("stunnel4 did not start: " + relay->log());
    auto roots = root_cert_store_from_path(relay->ca);
    static std::atomic<int> pairs{0};
    const std::string token = "pair-" + std::to_string(++pairs);
    auto hosting = rt::spawn(ex, accept_via_wss_relay_with_root_store(ex, relay->url(), token, host_id, roots));
    dialler = runtime.block_on(connect_via_wss_relay_with_root_store(ex, std::move(pin), relay->url(), token,
                                                                     dialler_id, roots, std::nullopt));
    host = runtime.block_on(hosting.join()).value();
    return;
  }
  TcpListener listener;
  auto connecting = rt::spawn(ex, connect_tcp_socket_buffered(ex, listener.address()));
  const int fd = listener.accept();
  auto client_stream = runtime.block_on(connecting.join()).value();
  auto server_stream = tcp_relay_stream(ex, fd);
  auto hosting =
      rt::spawn(ex, accept_over_relay_stream(std::move(server_stream), host_id, peer::ConnectionPath::RelayTcp443));
  const auto remote = client_stream->remote_address();
  dialler = runtime.block_on(connect_over_relay_stream_with_sni(
      std::move(client_stream), std::move(pin), remote, "127.0.0.1", dialler_id, peer::ConnectionPath::RelayTcp443));
  host = runtime.block_on(hosting.join()).value();
}

}  // namespace quarrin::lanthe::testing
