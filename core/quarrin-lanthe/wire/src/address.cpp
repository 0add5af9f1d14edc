#include "quarrin/lanthe/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quarrin::lanthe {

SocketAddress::SocketAddress() noexcept : storage_{} {
  auto& in = *reinterpret_cast<sockaddr_in*>(&storage_);
  in.sin_family = AF_INET;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view literal, std::uint16_t port) {
  if (literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, literal.data(), literal.size());
  SocketAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    auto& in = *reinterpret_cast<sockaddr_in*>(&a.storage_);
    in.sin_family = AF_INET;
    in.sin_addr = v4;
    in.sin_port = htons(port);
    return a;
  }
  if (::inet_pton(AF_INET6, buf, &v6) == 1) {
    auto& in = *reinterpret_cast<sockaddr_in6*>(&a.storage_);
    in.sin6_family = AF_INET6;
    in.sin6_addr = v6;
    in.sin6_port = htons(port);
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
  return parse_ip(host, static_cast<std::uint16_t>(value));
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  SocketAddress a;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in));
    return a;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in6));
    return a;
  }
  return std::nullopt;
}

SocketAddress SocketAddress::v4(const std::uint8_t (&octets)[4], std::uint16_t port) {
  SocketAddress a;
  auto& in = *reinterpret_cast<sockaddr_in*>(&a.storage_);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, octets, 4);
  in.sin_port = htons(port);
  return a;
}

SocketAddress SocketAddress::v6(const std::uint8_t (&octets)[16], std::uint16_t port, std::uint32_t flow,
                                std::uint32_t scope) {
  SocketAddress a;
  auto& in = *reinterpret_cast<sockaddr_in6*>(&a.storage_);
  in.sin6_family = AF_INET6;
  std::memcpy(&in.sin6_addr, octets, 16);
  in.sin6_port = htons(port);
  in.sin6_flowinfo = htonl(flow);
  in.sin6_scope_id = scope;
  return a;
}

std::uint16_t SocketAddress::port() const noexcept { return ntohs(is_v6() ? as_v6().sin6_port : as_v4().sin_port); }

bool SocketAddress::is_unspecified() const noexcept {
  if (is_v6()) return IN6_IS_ADDR_UNSPECIFIED(&as_v6().sin6_addr);
  return as_v4().sin_addr.s_addr == 0;
}

bool SocketAddress::is_v4_mapped() const noexcept { return is_v6() && IN6_IS_ADDR_V4MAPPED(&as_v6().sin6_addr); }

SocketAddress SocketAddress::unmapped() const noexcept {
  if (!is_v4_mapped()) return *this;
  std::uint8_t octets[4];
  std::memcpy(octets, as_v6().sin6_addr.s6_addr + 12, 4);
  return v4(octets, port());
}

SocketAddress SocketAddress::v4_mapped() const noexcept {
  if (is_v6()) return *this;
  std::uint8_t octets[16] = {};
  octets[10] = 0xff;
  octets[11] = 0xff;
  std::memcpy(octets + 12, &as_v4().sin_addr, 4);
  return v6(octets, port());
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6())
    ::inet_ntop(AF_INET6, &as_v6().sin6_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET, &as_v4().sin_addr, buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (!is_v6()) return ip_string() + ":" + std::to_string(port());
  std::string out = "[" + ip_string();
  if (as_v6().sin6_scope_id != 0) out += "%" + std::to_string(as_v6().sin6_scope_id);
  return out + "]:" + std::to_string(port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
  if (a.family() != b.family()) return false;
  if (a.is_v6()) {
    const auto& x = a.as_v6();
    const auto& y = b.as_v6();
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 &&
           x.sin6_scope_id == y.sin6_scope_id;
  }
  const auto& x = a.as_v4();
  const auto& y = b.as_v4();
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

}  // namespace quarrin::lanthe
