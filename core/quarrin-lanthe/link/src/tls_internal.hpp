#pragma once
// What the link's transports (QUIC here, TLS over a TCP relay later) need of a TLS configuration:
// its GnuTLS credentials and the calls that set a session up and check its peer.
#include <gnutls/gnutls.h>

#include <optional>
#include <string>
#include <string_view>

#include "quarrin/lanthe/tls.hpp"

namespace quarrin::lanthe {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids; AEADs QUIC supports.
inline constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

class TlsClientConfig {
 public:
  TlsClientConfig(LinkCertificate cert, std::optional<std::string> pin, std::string alpn);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  const LinkCertificate& certificate() const noexcept { return cert_; }
  const Ed25519PeerVerifier& verifier() const noexcept { return verifier_; }
  const std::string& alpn() const noexcept { return alpn_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  LinkCertificate cert_;
  Ed25519PeerVerifier verifier_;
  std::string alpn_;
};

class TlsServerConfig {
 public:
  TlsServerConfig(LinkCertificate cert, std::string alpn);
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  const LinkCertificate& certificate() const noexcept { return cert_; }
  const OptionalEd25519ClientVerifier& verifier() const noexcept { return verifier_; }
  const std::string& alpn() const noexcept { return alpn_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  LinkCertificate cert_;
  OptionalEd25519ClientVerifier verifier_;
  std::string alpn_;
};

// Priority, credentials, ALPN (mandatory) and the server name (`sni`, never an IP literal).
// A GnuTLS error code, 0 on success. The caller installs its verify function.
int setup_client_session(const TlsClientConfig& config, gnutls_session_t session, std::string_view sni);
// Priority, credentials, ALPN, the optional client-certificate request and the ClientHello hook
// that refuses a hello without ALPN (GnuTLS's mandatory flag lets it through).
int setup_server_session(const TlsServerConfig& config, gnutls_session_t session);

// The outcome of a verify function: 0 to go on; otherwise GNUTLS_E_CERTIFICATE_ERROR with the
// refusal's display text in `failure`. `key` receives an accepted certificate's key.
int check_server_certificate(const TlsClientConfig& config, gnutls_session_t session, std::string& failure,
                             std::optional<peer::crypto::PublicKey>& key);
int check_client_certificate(const TlsServerConfig& config, gnutls_session_t session, std::string& failure,
                             std::optional<peer::crypto::PublicKey>& key);

// The Ed25519 key of the peer's first certificate after the handshake, if it has one.
std::optional<peer::crypto::PublicKey> peer_certificate_key(gnutls_session_t session);

}  // namespace quarrin::lanthe
