#pragma once
// The enumerations of saved hosts, shared by sessions, ephemeral targets and approvals.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol {

enum class HostProtocol : std::uint8_t { Ssh, Rdp, Brisle };
enum class AuthType : std::uint8_t { Password, KeyFile, KeyManaged, Agent, KeyboardInteractive };
enum class ProxyType : std::uint8_t { None, Socks5, Http, Tovan, Brisle };
enum class CryptoProfile : std::uint8_t { Modern, Legacy };
enum class HostEnv : std::uint8_t { Local, Dev, Stg, Prod };
enum class McpPolicyOverride : std::uint8_t { ReadonlyOnly, StrictApprove, Standard };

template <>
struct WireNames<HostProtocol> {
  static constexpr std::array<std::string_view, 3> names{"ssh", "rdp", "brisle"};
};
template <>
struct WireNames<AuthType> {
  static constexpr std::array<std::string_view, 5> names{"password", "key_file", "key_managed", "agent",
                                                         "keyboard_interactive"};
};
template <>
struct WireNames<ProxyType> {
  static constexpr std::array<std::string_view, 5> names{"none", "socks5", "http", "tovan", "brisle"};
};
template <>
struct WireNames<CryptoProfile> {
  static constexpr std::array<std::string_view, 2> names{"modern", "legacy"};
};
template <>
struct WireNames<HostEnv> {
  static constexpr std::array<std::string_view, 4> names{"local", "dev", "stg", "prod"};
};
template <>
struct WireNames<McpPolicyOverride> {
  static constexpr std::array<std::string_view, 3> names{"readonly_only", "strict_approve", "standard"};
};

// The port a host of this protocol listens on when none is given.
constexpr std::uint16_t default_port(HostProtocol protocol) noexcept {
  switch (protocol) {
    case HostProtocol::Rdp: return 3389;
    case HostProtocol::Brisle: return 28418;
    case HostProtocol::Ssh: break;
  }
  return 22;
}

// How the application logs in to a host of this protocol when no method is given: through
// the SSH agent for SSH, with a password for the others.
constexpr AuthType default_auth_type(HostProtocol protocol) noexcept {
  return protocol == HostProtocol::Ssh ? AuthType::Agent : AuthType::Password;
}

// For text that people and the store wrote: ASCII capitals are folded, nothing is trimmed,
// the empty text is nothing. The JSON readers stay case-sensitive.
std::optional<HostProtocol> parse_host_protocol(std::string_view text);
std::optional<HostEnv> parse_host_env(std::string_view text);

}  // namespace quarrin::protocol
