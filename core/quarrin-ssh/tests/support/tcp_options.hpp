#pragma once
// What configure_tcp_socket gives a connection, checked on a socket: no-delay, keep-alive after
// 15 s idle every 5 s, 3 probes, a 15 s drop time, and `service_class` in the IPv4 service byte
// (checked only when given).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

namespace quarrin::ssh::testing {

inline int int_socket_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

inline void expect_tuned_tcp_socket(int fd, std::optional<int> service_class) {
  EXPECT_EQ(int_socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(int_socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(int_socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
  if (service_class) {
    EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_TOS), *service_class);
  }
}

}  // namespace quarrin::ssh::testing
