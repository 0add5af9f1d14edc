#pragma once
// The TLS session to the peer over a relayed byte stream, verified by the peer's Ed25519 key, and
// the host's side of the same (a Brisle machine answers its relay connection as the TLS server).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/lanthe/relay/stream.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/enums.hpp"

namespace quarrin::lanthe {

// The application protocol of the TLS inside a relay (and of the outer TLS to a WebSocket relay).
inline constexpr std::string_view kRelayAlpn = "http/1.1";

struct TlsTcpConnection {
  std::unique_ptr<RelayStream> tls;  // the TLS to the peer
  std::string peer_fingerprint = "unknown";
  std::optional<peer::crypto::PublicKey> peer_public_key;
  SocketAddress remote_addr;  // the relay, or the proxy when one is used
  peer::ConnectionPath path = peer::ConnectionPath::RelayTcp443;
};

// The inner server name for `text`: a DNS name (a port after one ':' dropped; brackets stripped),
// or the fixed link name for anything empty, an IP literal or not a valid DNS name.
std::string resolve_tls_server_name(std::string_view text);

// TLS 1.3 to the peer over `stream`: our link certificate from `identity`, ALPN "http/1.1", the
// peer's key checked against `expected_peer` (a fingerprint prefix) when given. Io "TLS handshake
// failed: {}" when the handshake or the check fails.
rt::awaitable<TlsTcpConnection> connect_over_relay_stream_with_sni(
    std::unique_ptr<RelayStream> stream, std::optional<std::string> expected_peer, SocketAddress remote_address,
    std::string_view server_name, std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
    peer::ConnectionPath path);

// The host's side: TLS 1.3 server with our link certificate and ALPN "http/1.1"; a client
// certificate is read when one is presented.
rt::awaitable<TlsTcpConnection> accept_over_relay_stream(std::unique_ptr<RelayStream> stream,
                                                         std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                         peer::ConnectionPath path);

}  // namespace quarrin::lanthe
