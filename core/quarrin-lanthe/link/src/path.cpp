#include "quarrin/lanthe/path.hpp"

#include <arpa/inet.h>

namespace quarrin::lanthe {

peer::ConnectionPath classify_remote_path(const SocketAddress& address) noexcept {
  const SocketAddress a = address.unmapped();
  if (a.is_v6())
    return IN6_IS_ADDR_LOOPBACK(&a.as_v6().sin6_addr) ? peer::ConnectionPath::LanDirect
                                                      : peer::ConnectionPath::Ipv6Direct;
  const std::uint32_t ip = ntohl(a.as_v4().sin_addr.s_addr);
  auto in = [ip](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  const bool lan =
      in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
  return lan ? peer::ConnectionPath::LanDirect : peer::ConnectionPath::DirectUrl;
}

}  // namespace quarrin::lanthe
