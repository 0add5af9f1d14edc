// The local listeners of local and dynamic forwards.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "forward/core.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::tunnels {
namespace {

constexpr int kBacklog = 128;

// A listening, non-blocking, close-on-exec socket; -1 with errno set on failure.
int bind_single_tcp_listener(const SocketAddress& address, bool ipv6_only) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6_only && address.is_v6()) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  configure_tcp_listener(fd);  // what each accepted client inherits: interactive traffic
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::bind(fd, address.data(), address.size()) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd, std::uint16_t fallback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fallback;
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return a ? a->port() : fallback;
}

[[noreturn]] void bind_failed(const SocketAddress& address, int err) {
  throw SshException(SshError::connect_failed(
      fmt::format("Failed to bind local address {}: {}", address.to_string(), std::system_category().message(err))));
}

}  // namespace

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

ListenerSet& ListenerSet::operator=(ListenerSet&& o) noexcept {
  if (this != &o) {
    for (int fd : fds) close_fd(fd);
    fds = std::exchange(o.fds, {});
    port = o.port;
    wildcard = o.wildcard;
  }
  return *this;
}

ListenerSet::~ListenerSet() {
  for (int fd : fds) close_fd(fd);
}

ListenerSet bind_local_listeners(std::string_view bind_addr, std::uint16_t port) {
  auto parsed = wire::parse_local_bind_addr(bind_addr);
  if (auto* why = std::get_if<std::string>(&parsed)) throw SshException(SshError::invalid_config(*why));
  const auto& plan = std::get<wire::LocalBindPlan>(parsed);
  ListenerSet set;
  set.wildcard = plan.wildcard;
  if (plan.kind == wire::LocalBindPlan::Kind::Single) {
    const auto address = SocketAddress::parse_ip(plan.address, port);
    const int fd = bind_single_tcp_listener(*address, true);
    if (fd < 0) bind_failed(*address, errno);
    set.fds.push_back(fd);
    set.port = local_port(fd, port);
    return set;
  }
  // "localhost": both loopback families on one port, the one IPv4 got when 0 was asked.
  const auto v4 = SocketAddress::parse_ip("127.0.0.1", port);
  const int fd4 = bind_single_tcp_listener(*v4, true);
  if (fd4 < 0) bind_failed(*v4, errno);
  set.fds.push_back(fd4);
  set.port = local_port(fd4, port);
  const auto v6 = SocketAddress::parse_ip("::1", set.port);
  const int fd6 = bind_single_tcp_listener(*v6, true);
  if (fd6 >= 0) {
    set.fds.push_back(fd6);
  } else if (errno == EADDRINUSE) {
    bind_failed(*v6, errno);  // `set` closes the IPv4 listener on the way out
  } else {
    forward_log()->debug("IPv6 loopback bind unavailable for localhost; continuing with IPv4 only addr={} error={}",
                         v6->to_string(), std::system_category().message(errno));
  }
  return set;
}

}  // namespace quarrin::ssh::tunnels
