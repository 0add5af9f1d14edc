#pragma once
// The peer link's outbound proxy: a TCP connection to a target through a SOCKS5 (RFC 1928, with
// RFC 1929 user name and password) or HTTP CONNECT proxy, all of it (resolution, connect, the
// proxy's handshake) within one deadline. Uses the SSH engine's proxy clients for the SOCKS5
// protocol and the connection to the proxy, so the project keeps one proxy dialer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quarrin/lanthe/relay/stream.hpp"

namespace quarrin::lanthe {

struct TovanProxyDialer {
  enum class Kind { Socks5, HttpConnect };
  std::string proxy_addr;  // host:port, an IPv6 address in brackets
  std::optional<std::pair<std::string, std::string>> credentials;
  std::chrono::milliseconds timeout{10'000};
  Kind kind = Kind::Socks5;

  // A stream tunnelled to (host, port); `host` may be a name, which the proxy resolves.
  // Proxy "SOCKS5 connect: {}", "proxy TCP connect failed: {}", "HTTP CONNECT rejected: {}",
  // "HTTP CONNECT proxy closed early: {}", "HTTP CONNECT response header exceeded 8 KiB";
  // Timeout "SOCKS5 proxy connect timed out" / "HTTP CONNECT proxy dial timed out".
  rt::awaitable<std::unique_ptr<RelayStream>> dial_tcp(rt::any_executor ex, std::string host, std::uint16_t port) const;
};

// "CONNECT a HTTP/1.1\r\nHost: a\r\nProxy-Connection: Keep-Alive\r\n[Proxy-Authorization]\r\n"
// with a = host:port (an IPv6 literal put in brackets).
std::string http_connect_request(std::string_view host, std::uint16_t port,
                                 const std::optional<std::pair<std::string, std::string>>& credentials);

}  // namespace quarrin::lanthe
