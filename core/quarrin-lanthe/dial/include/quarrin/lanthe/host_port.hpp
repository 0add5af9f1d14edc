#pragma once
// "host[:port]" as users and import links write it: bracketed IPv6 with or without a port, a
// bare IPv6 address, a name or IPv4 address with an optional port. Pure; no Asio (fuzzed).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/peer/error.hpp"

namespace quarrin::lanthe {

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// InvalidUri with "unclosed IPv6 bracket: …", "empty IPv6 address", "expected :port after ]: …",
// "missing host in …", "invalid host: …" or "invalid port: …".
peer::Result<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);

}  // namespace quarrin::lanthe
