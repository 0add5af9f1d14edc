#pragma once
#include "quarrin/lanthe/address.hpp"
#include "quarrin/peer/enums.hpp"

namespace quarrin::lanthe {

// The route a directly dialled address takes: private (10/8, 172.16/12, 192.168/16), loopback and
// link-local IPv4 and the IPv6 loopback are lan_direct; any other IPv4 direct_url; any other IPv6
// (link-local and unique-local too) ipv6_direct.
peer::ConnectionPath classify_remote_path(const SocketAddress& address) noexcept;

}  // namespace quarrin::lanthe
