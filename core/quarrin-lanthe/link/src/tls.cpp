/*
 * Generates self-signed Ed25519 certificates and prepares GnuTLS sessions that identify a peer by
 * the key in its certificate. The build functions make a certificate from an identity and wrap it
 * in a shared config that owns the GnuTLS credentials; the setup functions then apply a config to
 * a single session. When a peer's certificate has to be judged, the check functions take the first
 * one it sent, extract the key and turn a CryptoError into a GnuTLS code with a text. A client
 * insists on a certificate and can compare its key with an expected fingerprint prefix, while a
 * server also accepts a peer that sends none.
 */
#include "quarrin/lanthe/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

#include "quarrin/lanthe/der.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/ids.hpp"
#include "tls_internal.hpp"

namespace quarrin::lanthe {
namespace {

using peer::crypto::CryptoError;

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Seconds since 1970 of a date (proleptic Gregorian, UTC midnight).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1 and yoe
  // 399, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 is this count's value for 1970-01-01. For
  // 1975-01-01, y is 1974, era 4, yoe 374, doy 306 and doe 136906, so the result is 584388 +
  // 136906 - 719468 = 1826.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
constexpr std::int64_t kNotBefore = days_from_civil(1975, 1, 1) * 86400;
// Too large for 32 bits, so the cast to time_t further down needs a 64-bit time_t.
constexpr std::int64_t kNotAfter = days_from_civil(4096, 1, 1) * 86400;
// 1826 days times 86400; checks the date arithmetic at compile time.
static_assert(kNotBefore == 157766400);

// Owns the handle so that it is released when a later step throws. The null test covers a handle
// that was never initialised.
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct X509Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~X509Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// GnuTLS reports errors as negative values, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw CryptoError::tls(std::string(what) + gnutls_text(rv));
}

// Loads the certificate and key into new credentials.
gnutls_certificate_credentials_t credentials_for(const LinkCertificate& cert) {
  gnutls_certificate_credentials_t cred = nullptr;
  check(gnutls_certificate_allocate_credentials(&cred), "TLS credentials: ");
  // Only the first certificate of the chain is loaded, and the chain must not be empty. The
  // const_casts are there because gnutls_datum_t has a non-const data pointer.
  const gnutls_datum_t crt{const_cast<unsigned char*>(cert.chain.front().data()),
                           static_cast<unsigned>(cert.chain.front().size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(cert.pkcs8.data()), static_cast<unsigned>(cert.pkcs8.size())};
  const int rv =
      gnutls_certificate_set_x509_key_mem2(cred, &crt, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  // Doesn't go through check, because the raw credentials must be freed before the throw. On
  // success the caller owns them.
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    throw CryptoError::tls("TLS certificate: " + gnutls_text(rv));
  }
  return cred;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }


// Installed to run after the ClientHello has been processed, when the protocol choice is known. A
// negative return ends the handshake.
int client_hello_needs_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Returns 1 or 0, not a GnuTLS code. The span points into memory held by the session and is not a
// copy, so it must not outlive the session.
int first_peer_certificate(gnutls_session_t session, std::span<const std::uint8_t>& der) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return 0;
  der = {certs[0].data, certs[0].size};
  return 1;
}

}  // namespace

LinkCertificate generate_ed25519_tls_cert(const peer::crypto::IdentityKeypair& identity, std::string_view server_name) {
  X509Key key;
  if (int rv = gnutls_x509_privkey_init(&key.key); rv < 0)
    throw CryptoError::tls("certificate generator failed to load the Ed25519 key: " + gnutls_text(rv));
  const auto pkcs8 = identity.pkcs8();
  const gnutls_datum_t doc{const_cast<unsigned char*>(pkcs8.data()), static_cast<unsigned>(pkcs8.size())};
  if (int rv = gnutls_x509_privkey_import_pkcs8(key.key, &doc, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN); rv < 0)
    throw CryptoError::tls("certificate generator failed to load the Ed25519 key: " + gnutls_text(rv));

  X509Crt crt;
  auto fail = [](int rv) {
    if (rv < 0) throw CryptoError::tls("self-signed cert generation failed: " + gnutls_text(rv));
  };
  fail(gnutls_x509_crt_init(&crt.crt));
  fail(gnutls_x509_crt_set_version(crt.crt, 3));
  std::uint8_t serial[16];
  fail(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial));
  // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
  // first byte from being zero: 0xff becomes 0x7f, and 0x80 becomes 0x01.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;  // positive and minimal
  fail(gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial));
  fail(gnutls_x509_crt_set_activation_time(crt.crt, static_cast<time_t>(kNotBefore)));
  fail(gnutls_x509_crt_set_expiration_time(crt.crt, static_cast<time_t>(kNotAfter)));
  const std::string cn = "brisle-" + peer::DeviceId::from_pubkey(identity.public_key_bytes()).str();
  fail(gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                     static_cast<unsigned>(cn.size())));
  // Issuer and subject carry the same name, as the certificate is signed with its own key.
  fail(gnutls_x509_crt_set_issuer_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                            static_cast<unsigned>(cn.size())));
  const std::string name(server_name);
  fail(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                            static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND));
  // Appending keeps the name added just before, so the certificate is valid for both server_name
  // and localhost.
  fail(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND));
  fail(gnutls_x509_crt_set_key(crt.crt, key.key));
  // Signing comes after all the fields are set, because the signature covers them. The certificate
  // is passed as its own issuer.
  fail(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA512, 0));

  gnutls_datum_t der{};
  fail(gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &der));
  LinkCertificate out;
  out.chain.emplace_back(der.data, der.data + der.size);
  // GnuTLS allocated the exported bytes, so they are released with its own free function once
  // copied into the chain.
  gnutls_free(der.data);
  out.pkcs8 = peer::crypto::SecretBytes(pkcs8);
  out.public_key = identity.public_key_bytes();
  return out;
}

peer::crypto::PublicKey Ed25519PeerVerifier::verify_end_entity(std::span<const std::uint8_t> der) const {
  const auto key = extract_ed25519_pubkey_from_cert_der(der);
  // The result of the call isn't used, so a mismatch can only be reported by an exception. Without
  // an expected prefix no comparison is made and the extracted key is simply returned.
  if (expected_fp_prefix_) peer::crypto::TofuPinStore::verify_expected_prefix(*expected_fp_prefix_, key);
  return key;
}

std::string Ed25519PeerVerifier::debug() const {
  return "Ed25519PeerVerifier { expected_fp_prefix: " +
         (expected_fp_prefix_ ? "Some(" + quoted(*expected_fp_prefix_) + ")" : std::string("None")) +
         ", provider: GnuTLS }";
}

peer::crypto::PublicKey OptionalEd25519ClientVerifier::verify_end_entity(std::span<const std::uint8_t> der) const {
  return extract_ed25519_pubkey_from_cert_der(der);
}

std::string OptionalEd25519ClientVerifier::debug() const {
  return "OptionalEd25519ClientVerifier { provider: GnuTLS }";
}

// The credentials must be built before cert is moved from. Members are initialised in declaration
// order, so cred_ has to stay declared ahead of cert_; TlsServerConfig relies on the same order.
TlsClientConfig::TlsClientConfig(LinkCertificate cert, std::optional<std::string> pin, std::string alpn)
    : cred_(credentials_for(cert)), cert_(std::move(cert)), verifier_(std::move(pin)), alpn_(std::move(alpn)) {}
// A session keeps only a pointer to the credentials, so the config must outlive each session set
// up with it.
TlsClientConfig::~TlsClientConfig() { gnutls_certificate_free_credentials(cred_); }

TlsServerConfig::TlsServerConfig(LinkCertificate cert, std::string alpn)
    : cred_(credentials_for(cert)), cert_(std::move(cert)), alpn_(std::move(alpn)) {}
TlsServerConfig::~TlsServerConfig() { gnutls_certificate_free_credentials(cred_); }

std::shared_ptr<const TlsClientConfig> build_client_tls_config(const peer::crypto::IdentityKeypair& identity,
                                                               std::optional<std::string> expected_fp_prefix,
                                                               std::string alpn, std::string_view server_name) {
  return std::make_shared<const TlsClientConfig>(generate_ed25519_tls_cert(identity, server_name),
                                                 std::move(expected_fp_prefix), std::move(alpn));
}

std::shared_ptr<const TlsServerConfig> build_server_tls_config(const peer::crypto::IdentityKeypair& identity,
                                                               std::string alpn, std::string_view server_name) {
  return std::make_shared<const TlsServerConfig>(generate_ed25519_tls_cert(identity, server_name), std::move(alpn));
}

const LinkCertificate& certificate_of(const TlsClientConfig& config) noexcept { return config.certificate(); }
const LinkCertificate& certificate_of(const TlsServerConfig& config) noexcept { return config.certificate(); }
const Ed25519PeerVerifier& verifier_of(const TlsClientConfig& config) noexcept { return config.verifier(); }

int setup_client_session(const TlsClientConfig& config, gnutls_session_t session, std::string_view sni) {
  if (int rv = gnutls_priority_set_direct(session, kTlsPriority, nullptr); rv < 0) return rv;
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials()); rv < 0) return rv;
  // An empty protocol offers none (what a client that knows nothing of the link sends).
  if (!config.alpn().empty()) {
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn().data())),
                              static_cast<unsigned>(config.alpn().size())};
    if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) return rv;
  }
  return gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
}

int setup_server_session(const TlsServerConfig& config, gnutls_session_t session) {
  if (int rv = gnutls_priority_set_direct(session, kTlsPriority, nullptr); rv < 0) return rv;
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials()); rv < 0) return rv;
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn().data())),
                            static_cast<unsigned>(config.alpn().size())};
  if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) return rv;
  // Requests a client certificate without requiring one, which matches check_client_certificate
  // returning 0 when none was sent.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, client_hello_needs_alpn);
  return 0;
}

int check_server_certificate(const TlsClientConfig& config, gnutls_session_t session, std::string& failure,
                             std::optional<peer::crypto::PublicKey>& key) {
  std::span<const std::uint8_t> der;
  if (!first_peer_certificate(session, der)) {
    failure = "the peer presented no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  try {
    // The key is assigned only if verification succeeds. A CryptoError is turned into a return
    // code because exceptions must not pass through GnuTLS, a C library, and the reason goes into
    // failure since the code alone can't carry it.
    key = config.verifier().verify_end_entity(der);
    return 0;
  } catch (const CryptoError& e) {
    failure = e.what();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

int check_client_certificate(const TlsServerConfig& config, gnutls_session_t session, std::string& failure,
                             std::optional<peer::crypto::PublicKey>& key) {
  std::span<const std::uint8_t> der;
  // The key stays unset in this case, which lets the caller tell an anonymous client from an
  // identified one.
  if (!first_peer_certificate(session, der)) return 0;  // a client may present none
  try {
    key = config.verifier().verify_end_entity(der);
    return 0;
  } catch (const CryptoError& e) {
    failure = e.what();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

// Reads the key from the session again without running a verifier, so no fingerprint prefix is
// compared here.
std::optional<peer::crypto::PublicKey> peer_certificate_key(gnutls_session_t session) {
  std::span<const std::uint8_t> der;
  if (!first_peer_certificate(session, der)) return std::nullopt;
  return extract_ed25519_pubkey_from_cert(der);
}

}  // namespace quarrin::lanthe
