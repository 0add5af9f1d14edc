#include "quarrin/lanthe/relay/tls_tcp.hpp"

#include <arpa/inet.h>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "tls_internal.hpp"
#include "tls_stream.hpp"
#include "ascii_trim.hpp"

namespace quarrin::lanthe {
namespace {

bool is_ip_literal(const std::string& text) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

int verify_server(gnutls_session_t session) {
  auto* stream = static_cast<detail::GnutlsStream*>(gnutls_session_get_ptr(session));
  const auto* config = static_cast<const TlsClientConfig*>(stream->verify_context);
  return check_server_certificate(*config, session, stream->verify_failure, stream->verified_key);
}

int verify_client(gnutls_session_t session) {
  auto* stream = static_cast<detail::GnutlsStream*>(gnutls_session_get_ptr(session));
  const auto* config = static_cast<const TlsServerConfig*>(stream->verify_context);
  return check_client_certificate(*config, session, stream->verify_failure, stream->verified_key);
}

TlsTcpConnection finish(std::unique_ptr<detail::GnutlsStream> tls, SocketAddress remote, peer::ConnectionPath path) {
  TlsTcpConnection out;
  out.peer_public_key = peer_certificate_key(tls->session());
  if (out.peer_public_key) out.peer_fingerprint = peer::crypto::pubkey_fingerprint(*out.peer_public_key);
  out.remote_addr = remote;
  out.path = path;
  out.tls = std::move(tls);
  return out;
}

}  // namespace

std::string resolve_tls_server_name(std::string_view text) {
  std::string_view t = detail::trim_ascii(text);
  std::string name;
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']');
    name = std::string(close == t.npos ? t.substr(1) : t.substr(1, close - 1));
  } else if (std::count(t.begin(), t.end(), ':') == 1) {
    name = std::string(t.substr(0, t.find(':')));
  } else {
    name = std::string(t);
  }
  if (name.empty() || is_ip_literal(name) || !is_dns_name(name)) return std::string(kLinkServerName);
  return name;
}

rt::awaitable<TlsTcpConnection> connect_over_relay_stream_with_sni(
    std::unique_ptr<RelayStream> stream, std::optional<std::string> expected_peer, SocketAddress remote_address,
    std::string_view server_name, std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
    peer::ConnectionPath path) {
  std::shared_ptr<const TlsClientConfig> config;
  try {
    config = build_client_tls_config(*identity, std::move(expected_peer), std::string(kRelayAlpn));
  } catch (const peer::crypto::CryptoError& e) {
    throw TransportError::crypto(e);
  }
  const std::string sni = resolve_tls_server_name(server_name);
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT); rv < 0)
    throw TransportError::io(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  auto tls = std::make_unique<detail::GnutlsStream>(std::move(stream), session);
  if (int rv = setup_client_session(*config, session, sni); rv < 0)
    throw TransportError::io(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  tls->verify_context = config.get();
  tls->keep_alive = config;
  gnutls_session_set_ptr(session, tls.get());
  gnutls_session_set_verify_function(session, verify_server);
  co_await tls->handshake();
  co_return finish(std::move(tls), remote_address, path);
}

rt::awaitable<TlsTcpConnection> accept_over_relay_stream(std::unique_ptr<RelayStream> stream,
                                                         std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                         peer::ConnectionPath path) {
  std::shared_ptr<const TlsServerConfig> config;
  try {
    config = build_server_tls_config(*identity, std::string(kRelayAlpn));
  } catch (const peer::crypto::CryptoError& e) {
    throw TransportError::crypto(e);
  }
  const SocketAddress remote = stream->remote_address();
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_SERVER); rv < 0)
    throw TransportError::io(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  auto tls = std::make_unique<detail::GnutlsStream>(std::move(stream), session);
  if (int rv = setup_server_session(*config, session); rv < 0)
    throw TransportError::io(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  tls->verify_context = config.get();
  tls->keep_alive = config;
  gnutls_session_set_ptr(session, tls.get());
  gnutls_session_set_verify_function(session, verify_client);
  co_await tls->handshake();
  co_return finish(std::move(tls), remote, path);
}

}  // namespace quarrin::lanthe
