#pragma once
// Relays on TCP (port 443 unless the URL names another): the outer connection (direct, or through
// an outbound proxy), the outer TLS of a wss:// URL checked against the web roots, the relay
// handshake (an RFC 6455 WebSocket upgrade, or the compact binary pairing), then the pinned TLS to
// the peer inside. After the handshake the relay carries the inner TLS records as raw bytes.
// Every URL, token and host error is found before anything is connected.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/lanthe/relay/proxy.hpp"
#include "quarrin/lanthe/relay/tls_tcp.hpp"

namespace quarrin::lanthe {

struct WssRelayEndpoint {
  std::string host;  // a DNS name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 443;
  std::string path = "/ws/relay";  // without trailing slashes
  bool tls = true;

  // The host (bracketed when it holds ':'), with ":port" unless the port is the scheme's default.
  std::string host_header() const;
  // path + "/" + the checked token.
  std::string upgrade_path(std::string_view token) const;
};

// UnexpectedMessage "invalid WSS relay URL: …" for anything unusable.
WssRelayEndpoint parse_wss_relay_endpoint(std::string_view url);
void validate_wss_host(std::string_view host);
std::uint16_t parse_nonzero_port(std::string_view text);
// The trimmed token: 1 to 64 of [A-Za-z0-9_-]; UnexpectedMessage otherwise.
std::string validate_relay_session_token(std::string_view token);

// Sec-WebSocket-Accept of `key` (trimmed): Base64 of SHA-1 of key + the RFC 6455 GUID.
std::string compute_websocket_accept(std::string_view key);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The trust anchors of the outer TLS: the system's web PKI roots, or the certificates of a PEM
// file or of the PEM files in a folder (a company's or a test's own CA). A path that is missing,
// unreadable or holds no certificate is TransportError (Io) with a text that names it.
class RootCertStore;
std::shared_ptr<const RootCertStore> public_root_cert_store();
std::shared_ptr<const RootCertStore> root_cert_store_from_path(const std::filesystem::path& path);

// The client side of the WebSocket upgrade on `stream`: UnexpectedMessage for a refused or
// malformed answer. Reads nothing past the answer's empty line.
rt::awaitable<void> websocket_upgrade(RelayStream& stream, std::string_view path, std::string_view host_header);

rt::awaitable<TlsTcpConnection> connect_via_wss_relay_with_root_store(
    rt::any_executor ex, std::optional<std::string> expected_peer, std::string relay_url, std::string token,
    std::shared_ptr<const peer::crypto::IdentityKeypair> identity, std::shared_ptr<const RootCertStore> roots,
    std::optional<TovanProxyDialer> proxy);
rt::awaitable<TlsTcpConnection> connect_via_wss_relay(rt::any_executor ex, std::optional<std::string> expected_peer,
                                                      std::string relay_url, std::string token,
                                                      std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                      std::optional<TovanProxyDialer> proxy);
// The TCP relay at `relay_addr`: WebSocket upgrade (Host `host`, path "/ws/relay/<token>") or the
// binary pairing.
rt::awaitable<TlsTcpConnection> connect_via_tcp_relay(rt::any_executor ex, std::optional<std::string> expected_peer,
                                                      SocketAddress relay_addr, std::string token, std::string host,
                                                      std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                      std::optional<TovanProxyDialer> proxy, bool websocket_upgrade);

// The host's side of a WSS relay (a Brisle machine, and the tests): the same outer connection and
// upgrade, then the TLS server to the dialler.
rt::awaitable<TlsTcpConnection> accept_via_wss_relay_with_root_store(
    rt::any_executor ex, std::string relay_url, std::string token,
    std::shared_ptr<const peer::crypto::IdentityKeypair> identity, std::shared_ptr<const RootCertStore> roots);

}  // namespace quarrin::lanthe
