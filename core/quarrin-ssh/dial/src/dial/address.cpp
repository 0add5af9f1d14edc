// Socket addresses, their order for a dial, and the tuning of connected TCP sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quarrin/ssh/dial.hpp"

namespace quarrin::ssh {

// Holds the socket plumbing the dial code builds on. OwnedFd closes the descriptor it owns, and
// move assignment goes through release and reset so that ownership has one holder at a time.
// SocketAddress keeps IPv4 and IPv6 addresses in one sockaddr storage; its accessors check the
// family and then cast to the matching struct. Parsed or copied addresses can be deduplicated and
// interleaved for a dial. The configure functions then tune a descriptor and ignore options the
// kernel refuses, so tuning cannot make a connection fail.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// A negative number means "owns nothing", so reset with a negative value just closes. The old
// descriptor is closed before the new one is stored, so the argument must not be the descriptor
// already held.
void OwnedFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view literal, std::uint16_t port) {
  // The longest textual IPv6 address with its terminator fits INET6_ADDRSTRLEN, so longer input
  // cannot be an address. The copy on the next line supplies the terminating null that inet_pton
  // needs and a string_view does not promise.
  if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(literal);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  // IPv4 is tried first, then IPv6. A host name such as "example.org" fails both and gives
  // nullopt, which callers use to tell a name from an address. Brackets are not accepted here, so
  // "[::1]" must be stripped first.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // The length is checked against the struct of the claimed family before the copy, so a truncated
  // sockaddr gives nullopt instead of a read past its end. Other families, such as AF_UNIX, also
  // give nullopt.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, address, sizeof(sockaddr_in));
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&out.storage_, address, sizeof(sockaddr_in6));
    return out;
  }
  return std::nullopt;
}

std::uint16_t SocketAddress::port() const noexcept {
  // Everything that is not IPv6 is read as IPv4. The port is stored in network order, hence ntohs.
  return ntohs(is_v6() ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port
                       : reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = is_v6() ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
  ::inet_ntop(family(), addr, buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (!is_v6()) return fmt::format("{}:{}", ip_string(), port());
  // A link-local address is ambiguous without its interface, so a non-zero scope is printed too:
  // fe80::1 with scope 2 and port 22 becomes "[fe80::1%2]:22".
  auto scope = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
  if (scope != 0) return fmt::format("[{}%{}]:{}", ip_string(), scope, port());
  return fmt::format("[{}]:{}", ip_string(), port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
  // Compares the meaningful fields one by one, not the whole storage, whose unused bytes say
  // nothing about the address. Port, flow info and scope count, so the same IP on another port is
  // a different address.
  if (a.family() != b.family()) return false;
  if (!a.is_v6()) {
    const auto& x = *reinterpret_cast<const sockaddr_in*>(&a.storage_);
    const auto& y = *reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = *reinterpret_cast<const sockaddr_in6*>(&a.storage_);
  const auto& y = *reinterpret_cast<const sockaddr_in6*>(&b.storage_);
  return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

std::string format_authority(std::string_view host, std::uint16_t port) {
  // A colon inside the host marks an IPv6 literal, which needs brackets to keep its port apart:
  // "::1" and 22 give "[::1]:22". A host that already starts with a bracket is left as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<SocketAddress> interleave_addrs(std::span<const SocketAddress> addresses) {
  // Splits by family, dropping duplicates while keeping the order within each family, then takes
  // one of each in turn with IPv6 first. Input v4 x, v6 a, v6 b, v4 x gives a, x, b. The linear
  // duplicate search suits the short lists a name resolves to.
  std::vector<SocketAddress> v6, v4;
  auto seen = [&](const SocketAddress& a) {
    auto& list = a.is_v6() ? v6 : v4;
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (const auto& a : addresses)
    if (!seen(a)) (a.is_v6() ? v6 : v4).push_back(a);
  std::vector<SocketAddress> out;
  out.reserve(v6.size() + v4.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

void configure_tcp_socket(int fd, bool bulk) {
  // The first keepalive probe goes out after 15 idle seconds and further ones follow at 5-second
  // steps. TCP_USER_TIMEOUT is counted in milliseconds, the keepalive times in seconds.
  auto set = [fd](int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set(IPPROTO_TCP, TCP_KEEPINTVL, 5);
  set(IPPROTO_TCP, TCP_KEEPCNT, 3);
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  // Linux's nearest match of a retransmission drop time: data left unacknowledged this long ends
  // the connection.
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, 15'000);
  // Linux has no per-socket service class; bulk connections simply keep the default. Interactive
  // ones ask for low delay, which the type-of-service byte can say only over IPv4.
  if (bulk) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // The family comes from the peer, so an unconnected socket stops here with the options above
  // already set.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  if (peer.ss_family == AF_INET) set(IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY);
}

void configure_tcp_listener(int fd) {
  // Passing bulk as true skips the peer lookup, which a listening socket cannot answer. The IPv4
  // check is then made on the socket's own address instead.
  configure_tcp_socket(fd, true);
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.ss_family != AF_INET) return;
  const int low_delay = IPTOS_LOWDELAY;
  ::setsockopt(fd, IPPROTO_IP, IP_TOS, &low_delay, sizeof low_delay);
}

}  // namespace quarrin::ssh
