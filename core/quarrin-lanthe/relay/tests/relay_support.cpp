#include "relay_support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

std::uint16_t free_tcp_port() {
  TcpListener l;
  return l.port();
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

TlsPair::TlsPair(std::optional<std::string> pin) {
  TcpListener listener;
  auto ex = runtime.executor();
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
