#pragma once
// Server and gateway certificate checks. Every uncertainty rejects: data that does not parse, a
// digest that is not SHA-256, no answer within the prompt's time, a disconnect during the wait.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

namespace quarrin::rdp {

struct rdp_session;

inline constexpr std::size_t kFingerprintCapacity = 96;  // 95 characters and a terminator
inline constexpr std::uint32_t kCertFlagGateway = 0x20;
inline constexpr std::uint32_t kCertFlagFingerprintIsPem = 0x200;

// The canonical form: 32 upper-case hexadecimal byte pairs joined by ':'.
bool compute_x509_sha256_colon(X509* cert, char out[kFingerprintCapacity]);
// The last commonName of the subject as UTF-8, at most 255 bytes.
bool extract_x509_cn(X509* cert, char* out, std::size_t capacity);
// OpenSSL's one-line form with multi-byte characters unescaped, at most 511 bytes.
bool extract_x509_name(X509_NAME* name, char* out, std::size_t capacity);
// An optional "sha256:" prefix, then 64 hexadecimal digits among any separators (space, tab, LF,
// CR, '-', ':'), written out in canonical form. With kCertFlagFingerprintIsPem the text is a PEM
// certificate whose fingerprint is taken.
bool extract_sha256_fingerprint(const char* text, std::uint32_t flags, char out[kFingerprintCapacity]);
// Both valid in the accepted form and naming the same digest; compared in constant time.
bool sha256_fingerprints_equal(const char* a, const char* b);
// The system's trust store (OpenSSL's default paths, SSL_CERT_FILE and SSL_CERT_DIR honoured)
// trusts the chain, leaf first, for the TLS server name `host`. Nothing is fetched.
bool evaluate_system_trust(X509* const* chain, std::size_t count, const char* host);
// A PEM chain of at most 16 certificates, repeated copies of the leaf right after it counted once;
// else one DER certificate. The caller frees each.
std::size_t read_x509_chain(const std::uint8_t* data, std::size_t length, X509** chain, std::size_t capacity);
// Puts the certificate to the application and waits for its decision.
bool prompt_cert_verification(rdp_session* s, const char* host, std::uint32_t port, const char* common_name,
                              const char* subject, const char* issuer, const char* fingerprint, bool changed,
                              const char* old_fingerprint, bool gateway);
// An EC P-256 self-signed certificate for `common_name`, valid from an hour ago for a day; the
// caller frees both. False on any failure.
bool create_ephemeral_self_signed_cert(const char* common_name, X509** cert, EVP_PKEY** key);

}  // namespace quarrin::rdp
