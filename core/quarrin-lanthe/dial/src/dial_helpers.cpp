#include "quarrin/lanthe/dial_helpers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ascii_text.hpp"
#include "quarrin/base/log.hpp"

namespace quarrin::lanthe {

namespace {

// The four bytes of an IPv4 address (mapped ones unmapped); nothing for IPv6.
std::optional<std::array<std::uint8_t, 4>> v4_bytes(const SocketAddress& a) {
  const SocketAddress u = a.unmapped();
  if (u.is_v6()) return std::nullopt;
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &u.as_v4().sin_addr, 4);
  return b;
}
std::array<std::uint8_t, 16> v6_bytes(const SocketAddress& a) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &a.as_v6().sin6_addr, 16);
  return b;
}
bool in_v4(const std::array<std::uint8_t, 4>& b, std::uint8_t a0, std::uint8_t a1, int bits) {
  const std::uint32_t ip = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  const std::uint32_t net = std::uint32_t(a0) << 24 | std::uint32_t(a1) << 16;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}
bool in_v4(const std::array<std::uint8_t, 4>& b, std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, int bits) {
  const std::uint32_t ip = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  const std::uint32_t net = std::uint32_t(a0) << 24 | std::uint32_t(a1) << 16 | std::uint32_t(a2) << 8;
  const std::uint32_t mask = ~std::uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}
bool private_v4(const std::array<std::uint8_t, 4>& b) {
  return in_v4(b, 10, 0, 8) || in_v4(b, 127, 0, 8) || in_v4(b, 169, 254, 16) || in_v4(b, 172, 16, 12) ||
         in_v4(b, 192, 168, 16);
}
bool same_ip(const SocketAddress& a, const SocketAddress& b) { return a.ip_string() == b.ip_string(); }

}  // namespace

std::string local_hostname_label() {
  const char* value = std::getenv("HOSTNAME");
  if (!value) value = std::getenv("COMPUTERNAME");
  if (value) {
    const auto t = detail::trim_ascii(value);
    if (!t.empty()) return std::string(t);
  }
  return "Quarrin";
}

std::vector<SocketAddress> discover_local_lan_ips(const SocketAddress& target, const SocketAddress& v4_probe) {
  std::vector<SocketAddress> probes{target};
  if (target.is_v6()) probes.push_back(v4_probe);
  std::vector<SocketAddress> out;
  for (const auto& probe : probes) {
    const int fd = ::socket(probe.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    const bool ok = ::connect(fd, probe.data(), probe.size()) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(fd);
    if (!ok) continue;
    auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local), len);
    if (!address || address->is_unspecified()) continue;
    if (const auto b = v4_bytes(*address); b && in_v4(*b, 198, 18, 15)) continue;
    if (std::none_of(out.begin(), out.end(), [&](const SocketAddress& a) { return same_ip(a, *address); }))
      out.push_back(*SocketAddress::parse_ip(address->ip_string(), 0));
  }
  return out;
}

SocketAddress unmap_v4(const SocketAddress& address) { return address.unmapped(); }

bool is_builtin_hub_id(std::string_view id) {
  const auto l = text::ascii_lower(detail::trim_ascii(id));
  return l == "builtin" || l == "built_in" || l == "ostrel-builtin";
}
bool is_direct_only_hub_id(std::string_view id) {
  const auto l = text::ascii_lower(detail::trim_ascii(id));
  return l == "direct_only" || l == "direct";
}

bool is_non_public_ip(const SocketAddress& address) {
  if (const auto b = v4_bytes(address)) {
    const bool zero = *b == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const bool broadcast = *b == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    return zero || broadcast || private_v4(*b) || in_v4(*b, 100, 64, 10) || in_v4(*b, 224, 0, 4) ||
           in_v4(*b, 192, 0, 2, 24) || in_v4(*b, 198, 51, 100, 24) || in_v4(*b, 203, 0, 113, 24);
  }
  const auto b = v6_bytes(address);
  const bool unspecified = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  return unspecified || loopback || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff || (b[0] & 0xfe) == 0xfc;
}

bool is_allowed_reported_relay_addr(const SocketAddress& address_in, const std::vector<SocketAddress>& allowed) {
  const SocketAddress address = address_in.unmapped();
  if (address.port() == 0) return false;
  if (const auto b = v4_bytes(address)) {
    if (*b == std::array<std::uint8_t, 4>{0, 0, 0, 0} || in_v4(*b, 224, 0, 4)) return false;
    if (allowed.empty()) return !is_non_public_ip(address);
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const SocketAddress& a) { return !a.unmapped().is_v6() && same_ip(a.unmapped(), address); });
  }
  const auto b = v6_bytes(address);
  if (address.is_unspecified() || b[0] == 0xff) return false;
  if (allowed.empty()) return !is_non_public_ip(address);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const SocketAddress& a) { return a.is_v6() && !a.is_v4_mapped() && same_ip(a, address); });
}

std::optional<SocketAddress> resolve_effective_relay_addr(const SocketAddress& reported,
                                                          const std::optional<SocketAddress>& configured,
                                                          const SocketAddress& hub_ip,
                                                          const std::vector<SocketAddress>& allowed) {
  std::optional<SocketAddress> provisional;
  if (configured) {
    const auto c = unmap_v4(*configured);
    if (c.port() != 0 && !c.is_unspecified() && (allowed.empty() || is_allowed_reported_relay_addr(c, allowed)))
      provisional = c;
  }
  if (reported.port() == 0) return provisional;
  const SocketAddress r = unmap_v4(reported);
  auto logger = log::get("quarrin_daemon::peer");
  if (!r.is_unspecified()) {
    if (is_allowed_reported_relay_addr(r, allowed)) return r;
    logger->warn(
        "rejected server-reported relay address outside configured hub allowlist (SSRF/MITM guard); falling back "
        "addr={}",
        r.to_string());
    return provisional;
  }
  const SocketAddress base = provisional ? *provisional : unmap_v4(hub_ip);
  const auto substitute = SocketAddress::parse_ip(base.ip_string(), r.port());
  if (substitute && is_allowed_reported_relay_addr(*substitute, allowed)) return substitute;
  logger->warn("rejected substituted relay address outside configured hub allowlist; falling back addr={}",
               substitute ? substitute->to_string() : std::string("?"));
  return provisional;
}

std::vector<SocketAddress> collect_direct_upgrade_targets(const std::vector<peer::IceCandidate>& candidates,
                                                          const SocketAddress& extra_addr) {
  std::vector<peer::IceCandidate> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
  std::vector<SocketAddress> first, second, taken;
  auto usable = [&](const SocketAddress& a) {
    return a.port() != 0 && !a.is_unspecified() && std::find(taken.begin(), taken.end(), a) == taken.end();
  };
  auto near = [](const SocketAddress& a) {
    const auto b = v4_bytes(a);
    return !b || private_v4(*b);
  };
  for (const auto& c : sorted) {
    if (c.kind == peer::CandidateKind::Relay) continue;
    const auto a = SocketAddress::parse(c.addr.to_string());
    if (!a || !usable(*a)) continue;
    taken.push_back(*a);
    const bool tier1 =
        c.kind == peer::CandidateKind::Lan || c.kind == peer::CandidateKind::Ipv6Global || a->is_v6() || near(*a);
    (tier1 ? first : second).push_back(*a);
  }
  if (usable(extra_addr)) {
    taken.push_back(extra_addr);
    (extra_addr.is_v6() || near(extra_addr) ? first : second).push_back(extra_addr);
  }
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace quarrin::lanthe
