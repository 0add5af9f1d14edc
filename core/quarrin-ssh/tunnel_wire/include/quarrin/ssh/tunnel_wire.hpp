#pragma once
// What the tunnel engine reads from outside and checks before anything is dialled: saved rules
// and their bind addresses, RDP targets and RD Gateway settings, the SOCKS5 requests of dynamic
// forwards and the HTTP CONNECT requests of the RD Gateway front. Free of Asio and libssh, so the
// fuzz build links it on its own; the engine (tunnels.hpp) does the I/O around it.
//
// Failures come back as the message text of the engine error the caller raises (the caller
// knows the kind: invalid configuration for settings, proxy for SOCKS5 violations).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quarrin/protocol/models/host_enums.hpp"

namespace quarrin::protocol {
struct Host;
struct PortForward;
}  // namespace quarrin::protocol

namespace quarrin::ssh::wire {

// --- Rules and bind addresses --------------------------------------------------------------------

// The first failed check of a rule against the chain of hosts that carries it (jump hosts
// first, the rule's host last), in the order the daemon reports them; none when valid.
std::optional<std::string> validate_port_forward(const protocol::PortForward& rule,
                                                 const std::vector<protocol::Host>& chain);

// Trimmed, with one enclosing pair of brackets removed ("[::1]" -> "::1"; "[" alone stays).
std::string strip_ipv6_brackets(std::string_view text);

// Where a local or dynamic rule listens.
struct LocalBindPlan {
  enum class Kind { Single, Localhost };
  Kind kind = Kind::Single;
  std::string address;    // Single: the IP literal to bind ("127.0.0.1" for an empty address)
  bool wildcard = false;  // 0.0.0.0 or ::: reachable from the network
};
// The rule's bind address: empty -> 127.0.0.1, "*" -> 0.0.0.0, "localhost" (any case) -> both
// loopback families on one port, else an IPv4 or IPv6 literal. Failure: the message
// "invalid local bind_addr '<text>'; expected an IPv4/IPv6 address or 'localhost'".
std::variant<LocalBindPlan, std::string> parse_local_bind_addr(std::string_view text);

// The address a remote forward is requested with and matched against: empty or "localhost" ->
// "127.0.0.1", "*" -> "0.0.0.0", anything else unchanged (after trimming and brackets).
std::string normalize_remote_bind_addr(std::string_view text);
// "0.0.0.0", "::" and the empty text.
bool is_wildcard_remote_bind(std::string_view normalized);

// --- SOCKS5 server side (RFC 1928, no authentication, CONNECT only) ------------------------------

// The exchange up to the client's CONNECT request, fed by exact reads: read wanted() bytes, give
// them to feed(), write what it returns, repeat while reading() holds. Never asks for a byte
// beyond the request, so whatever the client sends early stays in the socket for the relay.
class Socks5Handshake {
 public:
  enum class State { Reading, Done, Failed };
  // A reply of 10 bytes: version 5, `code`, reserved, address type IPv4, zero address and port.
  static std::string reply(std::uint8_t code);

  State state() const noexcept { return state_; }
  bool reading() const noexcept { return state_ == State::Reading; }
  std::size_t wanted() const noexcept { return wanted_; }
  // Bytes to send to the client now (the method answer or a failure reply); may be empty.
  std::string feed(std::span<const std::uint8_t> bytes);

  // Done: the requested target (dotted IPv4, compressed IPv6 without brackets, or the domain
  // name exactly as received).
  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  // Failed: the violation ("SOCKS5 target port cannot be 0", ...).
  const std::string& error() const noexcept { return error_; }

 private:
  enum class Step { Greeting, Methods, Request, Ipv4, Ipv6, NameLength, Name, Port };
  std::string fail(std::string message, std::optional<std::uint8_t> reply_code = std::nullopt);
  void expect(Step step, std::size_t n) {
    step_ = step;
    wanted_ = n;
  }

  State state_ = State::Reading;
  Step step_ = Step::Greeting;
  std::size_t wanted_ = 2;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string error_;
};

// Reply codes of the CONNECT outcome.
inline constexpr std::uint8_t kSocksSucceeded = 0x00;
inline constexpr std::uint8_t kSocksGeneralFailure = 0x01;
inline constexpr std::uint8_t kSocksNetworkUnreachable = 0x03;
inline constexpr std::uint8_t kSocksHostUnreachable = 0x04;
inline constexpr std::uint8_t kSocksConnectionRefused = 0x05;

// --- RDP targets ------------------------------------------------------------------------------------

// `text` in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quote_debug(std::string_view text);

// The RDP target host to dial (trimmed, IPv6 brackets removed), or the failure message
// ("invalid RDP target hostname: \"...\"", "RDP target port must be between 1 and 65535").
std::variant<std::string, std::string> validate_target_endpoint(std::string_view host, std::uint16_t port);
inline bool target_ok(const std::variant<std::string, std::string>& v) { return v.index() == 0; }

struct GatewayTarget {
  std::string host;
  std::uint16_t port = 443;
};
// The RD Gateway of a host's `extra` ("rdp" object, "gateway_hostname", "gateway_port"): none,
// the gateway, or the failure message.
std::variant<std::optional<GatewayTarget>, std::string> extract_rd_gateway(const nlohmann::json& extra);

// "host:port", or "[host]:port" for a host holding ':' (after trimming and brackets).
std::string format_target_addr(std::string_view host, std::uint16_t port);
// The label of a route's first hop from its proxy type and an address already safe to show.
std::string format_proxy_hop(protocol::ProxyType type, std::string_view address);

// --- The RD Gateway CONNECT front -------------------------------------------------------------------

inline constexpr std::size_t kConnectHeaderLimit = 8 * 1024;
inline constexpr std::size_t kConnectPeekWindow = 4 * 1024;

inline constexpr std::string_view kHttpEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttpForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct ConnectVerdict {
  enum class Kind { Accepted, Malformed, Mismatch };
  Kind kind = Kind::Malformed;
  std::string detail;  // Malformed: the reason; Mismatch: the requested target ("host:port")
};

// Reading the header without consuming a byte past it: the caller peeks (at most
// kConnectPeekWindow bytes), asks what to do with the peeked bytes, consumes what it is told.
class ConnectHeaderScanner {
 public:
  struct Step {
    enum class Kind { ConsumeAndPeekAgain, ConsumeHeader, Malformed };
    Kind kind = Kind::ConsumeAndPeekAgain;
    std::size_t consume = 0;  // bytes of the peek to consume
    std::string reason;       // Malformed
  };
  // `peeked`: the bytes now at the front of the socket (not empty).
  Step scan(std::span<const std::uint8_t> peeked);
  // After a ConsumeHeader step: the whole header, terminator included.
  const std::vector<std::uint8_t>& header() const noexcept { return header_; }

 private:
  std::vector<std::uint8_t> header_;  // consumed so far
};

// Checks a complete header (up to and including the first CR LF CR LF) against the gateway
// the tunnel was opened for.
ConnectVerdict parse_and_verify_gateway_connect_header(std::span<const std::uint8_t> header,
                                                       std::string_view expected_host, std::uint16_t expected_port);

struct ConnectAuthority {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
std::variant<ConnectAuthority, std::string> parse_connect_authority(std::string_view authority);
std::variant<std::uint16_t, std::string> parse_connect_port(std::string_view text);
bool connect_target_matches(std::string_view requested_host, std::uint16_t requested_port,
                            std::string_view expected_host, std::uint16_t expected_port);
bool is_http_tchar(std::uint8_t c) noexcept;

}  // namespace quarrin::ssh::wire
