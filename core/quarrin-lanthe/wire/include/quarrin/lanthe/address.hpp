#pragma once
// A UDP peer's socket address (IPv4, or IPv6 with flow info and scope id), free of Asio so the
// datagram parsers and the public headers of the link can carry it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::lanthe {

class SocketAddress {
 public:
  // 0.0.0.0:0.
  SocketAddress() noexcept;
  // An address literal ("192.0.2.1", "::1"; no brackets, no scope) with `port`.
  static std::optional<SocketAddress> parse_ip(std::string_view literal, std::uint16_t port);
  // "192.0.2.1:3478", "[::1]:28418".
  static std::optional<SocketAddress> parse(std::string_view text);
  // From a sockaddr_in or sockaddr_in6; nullopt for any other family or a short length.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress v4(const std::uint8_t (&octets)[4], std::uint16_t port);
  static SocketAddress v6(const std::uint8_t (&octets)[16], std::uint16_t port, std::uint32_t flow = 0,
                          std::uint32_t scope = 0);

  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  int family() const noexcept { return storage_.ss_family; }
  std::uint16_t port() const noexcept;
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  const sockaddr_in& as_v4() const noexcept { return *reinterpret_cast<const sockaddr_in*>(&storage_); }
  const sockaddr_in6& as_v6() const noexcept { return *reinterpret_cast<const sockaddr_in6*>(&storage_); }

  bool is_unspecified() const noexcept;
  // ::ffff:a.b.c.d.
  bool is_v4_mapped() const noexcept;
  // An IPv4-mapped IPv6 address as the plain IPv4 address with the same port; others unchanged.
  SocketAddress unmapped() const noexcept;
  // An IPv4 address as ::ffff:a.b.c.d with the same port, flow 0, scope 0; others unchanged.
  SocketAddress v4_mapped() const noexcept;

  // The address alone ("::1", "127.0.0.1").
  std::string ip_string() const;
  // "127.0.0.1:22", "[::1]:22" ("[fe80::1%2]:22" with a scope id).
  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

 private:
  sockaddr_storage storage_;
};

}  // namespace quarrin::lanthe
