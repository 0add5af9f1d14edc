#pragma once
// The TLS 1.3 side of peer links: a self-signed certificate made on the fly from the Ed25519
// identity, and the client and server configurations whose verifiers accept exactly one Ed25519
// key (the strict DER walk) with an optional fingerprint-prefix pin. No certificate authority is
// involved; the peer is authenticated by the channel-0 handshake that follows. Every failure is
// a CryptoError of kind TlsError. The configurations are immutable and shared by every
// connection made with them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/config.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/secret_bytes.hpp"

namespace quarrin::lanthe {

struct LinkCertificate {
  peer::crypto::SecretBytes pkcs8;               // a copy of the identity's key
  std::vector<std::vector<std::uint8_t>> chain;  // exactly one DER certificate
  peer::crypto::PublicKey public_key{};
};

// X.509 v3, self-signed with the identity's key: CN "brisle-<device id>", DNS names
// `server_name` and "localhost", valid 1975-01-01 to 4096-01-01.
LinkCertificate generate_ed25519_tls_cert(const peer::crypto::IdentityKeypair& identity,
                                          std::string_view server_name = kLinkServerName);

// Checks a server's end-entity certificate: the strict key walk, then the pin when one is set.
// Names, dates, usages and the certificate's own signature are not checked; the handshake
// signature proves the key.
class Ed25519PeerVerifier {
 public:
  explicit Ed25519PeerVerifier(std::optional<std::string> expected_fp_prefix)
      : expected_fp_prefix_(std::move(expected_fp_prefix)) {}
  // The key, or CryptoError (TlsError for a refused walk, TofuMismatch for a pin that does not fit).
  peer::crypto::PublicKey verify_end_entity(std::span<const std::uint8_t> der) const;
  const std::optional<std::string>& expected_fp_prefix() const noexcept { return expected_fp_prefix_; }
  // `Ed25519PeerVerifier { expected_fp_prefix: Some("ab12"), provider: … }`
  std::string debug() const;

 private:
  std::optional<std::string> expected_fp_prefix_;
};

// Checks a client's certificate when it presents one (a client may present none).
class OptionalEd25519ClientVerifier {
 public:
  peer::crypto::PublicKey verify_end_entity(std::span<const std::uint8_t> der) const;
  static constexpr bool offer_client_auth() noexcept { return true; }
  static constexpr bool client_auth_mandatory() noexcept { return false; }
  std::string debug() const;
};

class TlsClientConfig;
class TlsServerConfig;

// TLS 1.3 only; the link certificate as the client certificate; ALPN exactly `alpn`.
std::shared_ptr<const TlsClientConfig> build_client_tls_config(const peer::crypto::IdentityKeypair& identity,
                                                               std::optional<std::string> expected_fp_prefix,
                                                               std::string alpn,
                                                               std::string_view server_name = kLinkServerName);
// TLS 1.3 only; the link certificate as the one server certificate; ALPN exactly `alpn`, and a
// ClientHello without it is refused.
std::shared_ptr<const TlsServerConfig> build_server_tls_config(const peer::crypto::IdentityKeypair& identity,
                                                               std::string alpn,
                                                               std::string_view server_name = kLinkServerName);

// The configuration's own certificate (tests, diagnostics).
const LinkCertificate& certificate_of(const TlsClientConfig& config) noexcept;
const LinkCertificate& certificate_of(const TlsServerConfig& config) noexcept;
const Ed25519PeerVerifier& verifier_of(const TlsClientConfig& config) noexcept;

}  // namespace quarrin::lanthe
