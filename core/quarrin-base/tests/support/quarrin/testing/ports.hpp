#pragma once
// A TCP port nothing listens on now, for a listener a test (or a program it starts) binds later.
//
// A port the kernel picks (a bind to port 0) comes from its own range for outgoing connections:
// free when looked at, it can meanwhile become the local end of a connection some other test
// opens, and the later bind then fails with "Address already in use". So the port is drawn at
// random from the 12,000 below that range, where the kernel hands out nothing on its own, and
// checked by a bind; only where there is no room below the range does the kernel pick.
//
// Header only: the tests' support libraries and the benchmarks' sshd fixture share it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace quarrin::testing {

// The lowest port the kernel hands out on its own (to a connect() or a bind to port 0).
inline int ephemeral_port_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 0 ? low : 32768;
}

// `address` is an IPv4 or IPv6 literal ("127.0.0.1", "::1"). Throws std::runtime_error when
// nothing can be bound there at all.
inline std::uint16_t free_tcp_port(const std::string& address = "127.0.0.1") {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0)
    throw std::runtime_error("bad listen address " + address);
  sockaddr_storage storage{};
  socklen_t size = found->ai_addrlen;
  std::memcpy(&storage, found->ai_addr, size);
  ::freeaddrinfo(found);
  std::uint16_t* port = storage.ss_family == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                                      : &reinterpret_cast<sockaddr_in*>(&storage)->sin_port;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  auto try_bind = [&](std::uint16_t p) {
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    *port = htons(p);
    bool bound = ::bind(fd, any, size) == 0;
    if (bound && p == 0) bound = ::getsockname(fd, any, &size) == 0;
    ::close(fd);
    return bound;
  };
  const int high = ephemeral_port_low() - 1;
  const int low = std::max(1024, high - 12000);
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in_range(low, high);
  for (int attempt = 0; attempt < 200 && high > low; ++attempt) {
    if (try_bind(static_cast<std::uint16_t>(in_range(pick)))) return ntohs(*port);
  }
  if (!try_bind(0)) throw std::runtime_error("no TCP port can be bound on " + address);
  return ntohs(*port);
}

}  // namespace quarrin::testing
