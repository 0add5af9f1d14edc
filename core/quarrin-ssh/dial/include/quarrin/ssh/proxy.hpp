#pragma once
// Outbound proxies of the first hop: proxy addresses (parsing, checking, masking for logs),
// SOCKS5 (RFC 1928, with RFC 1929 username/password) and HTTP CONNECT clients, and the product's
// local proxy, which is tried as SOCKS5 first and as HTTP CONNECT second.
//
// A proxy address is "[scheme://][user[:password]@]host:port[/anything]", the host a name, an
// IPv4 literal or a bracketed IPv6 literal; the scheme and any path are ignored. Its password
// never appears in a message, a log line or a stage detail: messages name the proxy by its
// `authority` (host and port only), logs and stages by redact_proxy_addr.
//
// The dials hand back the proxy's socket once it carries the tunnelled connection; not one byte
// after the proxy's reply is read from it, so the SSH server's first bytes stay there for libssh.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/host_enums.hpp"
#include "quarrin/ssh/dial.hpp"

namespace quarrin::ssh {

inline constexpr std::string_view kTovanDefaultProxy = "127.0.0.1:18080";
// The local proxy's SOCKS5 attempt gets at most this much of the connect budget.
inline constexpr std::chrono::seconds kTovanSocksBudget{3};
// Longest HTTP CONNECT response header accepted, and how much is peeked at a time.
inline constexpr std::size_t kHttpHeaderLimit = 16 * 1024;
inline constexpr std::size_t kHttpPeekWindow = 4 * 1024;
// The peer reference meant when a peer-stream host names none.
inline constexpr std::string_view kBrisleDefaultRef = "brisle-p2p";

struct ParsedProxyEndpoint {
  std::string authority;                 // host and port as written, brackets kept, no credentials
  std::string host;                      // without brackets: the name to dial
  std::uint16_t port = 0;                // 1..65535
  std::optional<std::string> username;   // percent-decoded
  std::optional<SecretString> password;  // percent-decoded; absent when the credentials hold no ':'
};

// Throws SshException (InvalidConfig) for an unusable address.
ParsedProxyEndpoint parse_proxy_endpoint(std::string_view text);

// The display form of a host's proxy setting: the proxy's authority, or the masked peer reference.
// Throws SshException (InvalidConfig). A blank `proxy_addr` counts as absent.
std::string validate_proxy_config(protocol::ProxyType type, std::optional<std::string_view> proxy_addr);

// Text safe for logs and stage details: the authority of a parseable address, the masked form of
// a peer reference, "<redacted-proxy>" when neither can be told apart from credentials.
std::string redact_proxy_addr(std::string_view text);
// A peer reference with its secret parts (codes, passcodes, query strings) masked.
std::string redact_brisle_proxy_ref(std::string_view text);

// Index just past the first "\r\n\r\n" or "\n\n", whichever ends first.
std::optional<std::size_t> find_http_header_end(std::span<const std::uint8_t> bytes);
inline std::optional<std::size_t> find_http_header_end(std::string_view bytes) {
  return find_http_header_end(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// The status code of "HTTP/<version> <code> ...", or nullopt.
std::optional<std::uint16_t> parse_http_status_code(std::string_view line);

// The first hop's TCP stream: directly (happy_eyeballs_connect), through a SOCKS5 or HTTP proxy,
// or through the local product proxy, as `proxy_type` says. Emits "resolving"/"dialing_tcp" for a
// direct dial and "dialing_proxy" ("SOCKS5 <proxy>", "HTTP <proxy>", "Tovan <proxy>", masked)
// for a proxy; the connection to the proxy itself reports no stages. Peer streams are not TCP:
// ProxyType::Brisle fails here (open_first_hop, first_hop.hpp, handles them). Throws SshException.
// `proxy_password`, when given, is the proxy user's password kept apart from the address (in the
// keyring); it takes the place of one written in the address.
rt::awaitable<OwnedFd> dial_tcp_with_options(std::string host, std::uint16_t port, protocol::ProxyType proxy_type,
                                             std::optional<std::string> proxy_addr, rt::Clock::time_point deadline,
                                             rt::CancellationToken cancel, StageSink on_stage, bool bulk,
                                             std::optional<SecretString> proxy_password = std::nullopt);

// CONNECT to `host`:`port` through the SOCKS5 proxy at `proxy_addr`; the proxy resolves names.
// Username/password authentication is offered only when the address holds both. Throws
// DialException, whose all_refused says that nothing listens at the proxy's address.
rt::awaitable<OwnedFd> dial_socks5(std::string proxy_addr, std::string host, std::uint16_t port,
                                   rt::Clock::time_point deadline, rt::CancellationToken cancel, bool bulk,
                                   std::optional<SecretString> proxy_password = std::nullopt);

// CONNECT to `host`:`port` through the HTTP proxy at `proxy_addr`, with Basic proxy
// authorization when the address holds a username and a password. Throws SshException.
rt::awaitable<OwnedFd> dial_http_connect(std::string proxy_addr, std::string host, std::uint16_t port,
                                         rt::Clock::time_point deadline, rt::CancellationToken cancel, bool bulk,
                                         std::optional<SecretString> proxy_password = std::nullopt);

}  // namespace quarrin::ssh
