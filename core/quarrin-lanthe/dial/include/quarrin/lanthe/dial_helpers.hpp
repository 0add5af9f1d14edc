#pragma once
// Small rules the hub dial shares: what the client calls itself, which local addresses it
// announces, one form for addresses that are compared, which relay addresses a hub may send it
// to (a hub must not point the daemon at private or unexpected addresses), and which direct
// addresses are worth trying after a relayed win. No state; no network except the address probe,
// which sends nothing.
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/peer/signaling.hpp"

namespace quarrin::lanthe {

// HOSTNAME, else COMPUTERNAME (only when HOSTNAME is unset), trimmed; "Quarrin" when blank.
std::string local_hostname_label();

// The local addresses the system would use to reach `target` (and, for an IPv6 target, the
// IPv4 `v4_probe` too), found by connecting UDP sockets without sending. The probe address is a
// setting so tests stay on loopback.
std::vector<SocketAddress> discover_local_lan_ips(const SocketAddress& target,
                                                  const SocketAddress& v4_probe = *SocketAddress::parse("1.1.1.1:80"));

SocketAddress unmap_v4(const SocketAddress& address);

bool is_builtin_hub_id(std::string_view id);
bool is_direct_only_hub_id(std::string_view id);
// Private, loopback, link-local, shared, multicast, broadcast and documentation ranges.
bool is_non_public_ip(const SocketAddress& address);
// A relay a hub reported: in the allow-list when there is one, else public; never port 0.
bool is_allowed_reported_relay_addr(const SocketAddress& address, const std::vector<SocketAddress>& allowed);

std::optional<SocketAddress> resolve_effective_relay_addr(const SocketAddress& reported,
                                                          const std::optional<SocketAddress>& configured,
                                                          const SocketAddress& hub_ip,
                                                          const std::vector<SocketAddress>& allowed);

// Direct addresses to try after a relayed win: LAN, IPv6 and private first, then the rest; relay
// candidates, port 0, unspecified and repeated addresses left out.
std::vector<SocketAddress> collect_direct_upgrade_targets(const std::vector<peer::IceCandidate>& candidates,
                                                          const SocketAddress& extra_addr);

}  // namespace quarrin::lanthe
