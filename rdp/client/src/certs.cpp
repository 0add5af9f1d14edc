/*
 * Decides whether a server or gateway certificate is accepted, and builds short-lived self-signed
 * ones. The X.509 callback parses and fingerprints the data, then tries the session's pin, the
 * system store and finally the user; the two older callbacks share one handler that uses the pin
 * and the user but not the store. A question to the user blocks the calling thread until
 * rdp_session_cert_decision answers under cert_lock, the session aborts or the deadline passes.
 * session_take_pins settles beforehand which pins apply, reading the target from the session, so
 * the session's host and port fields must already be set.
 */
#include "certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "freerdp_compat.hpp"
#include "quarrin/rdp/messages.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

// The reading loop stops at this many certificates, so later ones in a PEM bundle are not looked
// at.
constexpr std::size_t kMaxChain = 16;
constexpr std::size_t kShownHostCapacity = 512;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == ':'; }

// The 64 hexadecimal digits of a fingerprint in the accepted form, lower-cased.
bool fingerprint_digits(const char* text, char digits[65]) {
  // A null text has no digits, so a comparison with a null fingerprint comes out unequal.
  if (text == nullptr) return false;
  std::string_view t(text);
  // The prefix is matched without regard to case and removed first, because its 's', 'h' and ':'
  // would otherwise be judged as part of the digits.
  if (t.size() >= 7 && strncasecmp(t.data(), "sha256:", 7) == 0) t.remove_prefix(7);
  std::size_t n = 0;
  for (char c : t) {
    if (is_separator(c)) continue;
    // A 65th digit is refused, not cut off, so a longer digest cannot pass for SHA-256 by its
    // first half. The cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 || n == 64) return false;
    digits[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Too few digits fail as well: "00:11:22:33" yields only 8.
  if (n != 64) return false;
  digits[64] = '\0';
  return true;
}

// Writes 32 pairs and 31 colons, 95 characters, plus the terminator, which fills
// kFingerprintCapacity exactly. The digits must already have passed fingerprint_digits.
void canonical_from_digits(const char digits[64], char out[kFingerprintCapacity]) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < 64; i += 2) {
    if (i != 0) out[o++] = ':';
    out[o++] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    out[o++] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i + 1])));
  }
  out[o] = '\0';
}

void canonical_from_digest(const unsigned char digest[32], char out[kFingerprintCapacity]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t o = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i != 0) out[o++] = ':';
    // The high half of the byte goes first: 0xAB gives index 10, 'A', and then 11, 'B'.
    out[o++] = kHex[digest[i] >> 4];
    out[o++] = kHex[digest[i] & 15];
  }
  out[o] = '\0';
}

// Copies at most capacity - 1 bytes, never ending inside a UTF-8 character.
void copy_text_cut(char* out, std::size_t capacity, const char* text, std::size_t length) {
  // One byte is kept for the terminator, so capacity must be at least 1; both callers turn zero
  // away before they get here.
  const std::size_t n = utf8_cut(reinterpret_cast<const std::uint8_t*>(text), length, capacity - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Expects a bare address, since inet_pton does not accept "[::1]"; choose_target has removed the
// brackets by then.
bool is_ip_literal(const char* host) {
  // Sized for IPv6, so it holds either family's result; the bytes themselves are not used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The host and port a certificate is shown and checked for: what the user asked for, not a
// tunnel's loopback address; FreeRDP's own values are the last fall-backs.
std::uint32_t choose_target(rdp_session* s, bool gateway, const char* freerdp_host, std::uint32_t freerdp_port,
                            char out[kShownHostCapacity]) {
  const char* host = gateway ? (s->original_gateway_host[0] != '\0' ? s->original_gateway_host : s->gateway_host)
                             : (s->original_host[0] != '\0' ? s->original_host : s->host);
  // Reached only when the session holds neither name. session_take_pins passes null here, which
  // leaves the host empty.
  if (host[0] == '\0') host = freerdp_host != nullptr ? freerdp_host : "";
  strip_ipv6_brackets(host, out, kShownHostCapacity);
  // A gateway has one more step than a server: the original port, then the session's gateway port,
  // then FreeRDP's. With 8443 as the original port and 54321 as the tunnel's, the result is 8443.
  if (gateway) {
    if (s->original_gateway_port != 0) return s->original_gateway_port;
    if (s->gateway_port != 0) return s->gateway_port;
    return freerdp_port;
  }
  return s->original_port != 0 ? s->original_port : freerdp_port;
}

// Joins host and port into one comparable string, such as "desk|3389", so the same host on another
// port is a different target.
void target_key(const char* host, std::uint32_t port, char* out, std::size_t capacity) {
  std::snprintf(out, capacity, "%s|%u", host, port);
}

// Stores the pin together with the target it was accepted for. session_take_pins compares that
// target on a later connection and drops the pin if it differs.
void remember_pin(rdp_session* s, bool gateway, const char* fingerprint, const char* host, std::uint32_t port) {
  char* pin = gateway ? s->gateway_pin : s->server_pin;
  std::snprintf(pin, kPinCapacity, "%s", fingerprint);
  char* target = gateway ? s->pinned_gateway_target : s->pinned_server_target;
  target_key(host, port, target, sizeof s->pinned_server_target);
}

// Owns the certificates that read_chain puts in it and frees them on every way out of the
// verification. It must not be copied, because both copies would free the same certificates.
struct X509Chain {
  X509* certs[kMaxChain] = {};
  std::size_t count = 0;
  ~X509Chain() {
    for (std::size_t i = 0; i < count; ++i) X509_free(certs[i]);
  }
};

bool read_chain(const BYTE* data, std::size_t length, X509Chain* chain) {
  chain->count = read_x509_chain(data, length, chain->certs, kMaxChain);
  return chain->count > 0;
}

}  // namespace

// Tries PEM first and falls back to DER only if no PEM certificate was found. The entries filled
// in belong to the caller, as many as the returned count.
std::size_t read_x509_chain(const std::uint8_t* data, std::size_t length, X509** chain, std::size_t capacity) {
  std::size_t count = 0;
  // The length is passed on as an int and later as a long, hence the upper limit.
  if (data == nullptr || length == 0 || length > 0x7FFFFFFF || capacity == 0) return 0;
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
  if (bio != nullptr) {
    while (count < capacity) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      // Only the second place is compared with the leaf: leaf, leaf, CA becomes leaf, CA, while a
      // copy of the leaf further on is kept.
      if (count == 1 && X509_cmp(chain[0], cert) == 0) {
        X509_free(cert);
        continue;
      }
      chain[count++] = cert;
    }
    BIO_free(bio);
  }
  // Reading PEM until nothing is left ends with an error in OpenSSL's per-thread queue. It is
  // cleared so that later calls on this thread don't find it.
  ERR_clear_error();
  if (count > 0) return count;
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  ERR_clear_error();
  if (cert == nullptr) return 0;
  chain[0] = cert;
  return 1;
}

bool compute_x509_sha256_colon(X509* cert, char out[kFingerprintCapacity]) {
  if (cert == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check guards canonical_from_digest, which reads exactly 32 bytes.
  if (X509_digest(cert, EVP_sha256(), digest, &len) != 1 || len != 32) return false;
  canonical_from_digest(digest, out);
  return true;
}

bool extract_x509_cn(X509* cert, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  // Emptied before anything can fail, because tovan_verify_x509_certificate ignores the result and
  // passes the buffer to the prompt either way.
  out[0] = '\0';
  if (cert == nullptr) return false;
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return false;
  // Starting at -1 searches from the first entry; each call then continues after the index it is
  // given, so the last match stays in `last`.
  int index = -1, last = -1;
  while ((index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0) last = index;
  if (last < 0) return false;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return false;
  copy_text_cut(out, std::min<std::size_t>(capacity, 256), reinterpret_cast<const char*>(utf8),
                static_cast<std::size_t>(len));
  // OpenSSL allocated the UTF-8 text, so it must be released with OpenSSL's own function.
  OPENSSL_free(utf8);
  return true;
}

bool extract_x509_name(X509_NAME* name, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (name == nullptr) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return false;
  // Taking ESC_MSB out of the one-line flags lets bytes above 127 through as they are, not as
  // backslash escapes.
  bool ok = X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0;
  if (ok) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and has no terminator, so the text is copied by
    // length before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    if (len >= 0 && data != nullptr) {
      copy_text_cut(out, std::min<std::size_t>(capacity, 512), data, static_cast<std::size_t>(len));
    }
  }
  BIO_free(bio);
  return ok;
}

namespace compat {

bool pem_sha256_hex(const char* pem, char out[65]) {
  if (pem == nullptr) return false;
  // A length of -1 makes OpenSSL measure the text itself, so it must be null-terminated.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return false;
  // Only the first certificate in the text counts, so a PEM chain yields the fingerprint of its
  // first entry.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (cert == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = X509_digest(cert, EVP_sha256(), digest, &len) == 1 && len == 32;
  X509_free(cert);
  if (!ok) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[64] = '\0';
  return true;
}

}  // namespace compat

bool extract_sha256_fingerprint(const char* text, std::uint32_t flags, char out[kFingerprintCapacity]) {
  if (out != nullptr) out[0] = '\0';
  if (text == nullptr || text[0] == '\0' || out == nullptr) return false;
  // Declared outside the branch because `text` may point into it until the digits have been read.
  char from_pem[65];
  if ((flags & kCertFlagFingerprintIsPem) != 0) {
    if (!compat::pem_sha256_hex(text, from_pem)) return false;
    text = from_pem;
  }
  char digits[65];
  if (!fingerprint_digits(text, digits)) return false;
  canonical_from_digits(digits, out);
  return true;
}

// Both sides are reduced to lower-case digits first, so case, separators and the prefix make no
// difference. A malformed pin equals nothing, not even itself.
bool sha256_fingerprints_equal(const char* a, const char* b) {
  char da[65], db[65];
  if (!fingerprint_digits(a, da) || !fingerprint_digits(b, db)) return false;
  return CRYPTO_memcmp(da, db, 64) == 0;
}

bool evaluate_system_trust(X509* const* chain, std::size_t count, const char* host) {
  if (chain == nullptr || count == 0 || chain[0] == nullptr || host == nullptr || host[0] == '\0') return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  bool trusted = false;
  if (store != nullptr && ctx != nullptr && untrusted != nullptr && X509_STORE_set_default_paths(store) == 1) {
    // Starts at 1 because the leaf is handed over separately as the certificate to verify; the
    // others only help to build a path and are not trust anchors.
    for (std::size_t i = 1; i < count; ++i) {
      if (chain[i] != nullptr) sk_X509_push(untrusted, chain[i]);
    }
    if (X509_STORE_CTX_init(ctx, store, chain[0], untrusted) == 1) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      // An address has to match an IP entry of the certificate and a name a DNS name. If the name
      // can't be set, the result is false, since a chain check alone would accept a certificate
      // issued for some other host.
      const bool named = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1
                                             : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
      trusted = named && X509_verify_cert(ctx) == 1;
    }
  }
  sk_X509_free(untrusted);  // the certificates stay the caller's
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return trusted;
}

bool prompt_cert_verification(rdp_session* s, const char* host, std::uint32_t port, const char* common_name,
                              const char* subject, const char* issuer, const char* fingerprint, bool changed,
                              const char* old_fingerprint, bool gateway) {
  std::uint64_t id = 0;
  {
    // The request is registered before anything is sent, so an answer that arrives before the wait
    // begins finds a pending prompt and is kept.
    std::lock_guard lock(s->cert_lock);
    if (s->abort_requested.load()) return false;
    id = ++s->cert_counter;
    s->prompt_pending = true;
    s->pending_req_id = id;
    s->decided = s->decision_accept = s->decision_remember = false;
  }
  std::error_code sent =
      send_state_changed(*s->writer, "connecting", "cert_verify", "Waiting for certificate verification", "");
  session_abort_on_broken_pipe(s, sent);
  sent = send_cert_prompt(*s->writer, id, host != nullptr ? host : "", port, common_name, subject, issuer, fingerprint,
                          changed, old_fingerprint, gateway);
  session_abort_on_broken_pipe(s, sent);

  const std::int64_t timeout =
      s->hooks.cert_prompt_timeout_ns > 0 ? s->hooks.cert_prompt_timeout_ns : kCertPromptTimeoutNs;
  // The clock starts after the prompt is sent, so time spent writing to the pipe doesn't shorten
  // the user's time.
  const std::int64_t deadline = monotonic_now_ns() + timeout;
  bool accepted = false, remember = false;
  {
    std::unique_lock lock(s->cert_lock);
    // The conditions are tested again after each wake-up, because a condition variable can wake
    // without a reason; the wait then covers only the time that remains.
    while (!s->decided && !s->abort_requested.load()) {
      const std::int64_t now = monotonic_now_ns();
      if (now >= deadline) {
        std::fprintf(stderr, "[quarrin-rdp] Certificate verification timed out after %ds (fail-closed)\n",
                     static_cast<int>(timeout / 1'000'000'000));
        break;
      }
      s->cert_cond.wait_for(lock, std::chrono::nanoseconds(deadline - now));
    }
    // Cleared under the lock, so an answer that comes after the timeout is dropped by
    // rdp_session_cert_decision.
    s->prompt_pending = false;
    // An abort outweighs an acceptance that arrived at the same time.
    accepted = s->decided && s->decision_accept && !s->abort_requested.load();
    remember = s->decision_remember;
  }
  if (accepted && remember && fingerprint != nullptr && fingerprint[0] != '\0') {
    remember_pin(s, gateway, fingerprint, host != nullptr ? host : "", port);
  }
  return accepted;
}

// A pin in the parameters replaces the session's own. Without one, a remembered pin survives only
// if it was stored for the same host and port.
void session_take_pins(rdp_session* s, const ConnectParams& p) {
  char shown[kShownHostCapacity];
  char key[kHostCapacity + 8];
  const std::uint32_t server_port = choose_target(s, false, nullptr, p.port, shown);
  target_key(shown, server_port, key, sizeof key);
  if (p.trusted_cert_sha256[0] != '\0') {
    std::snprintf(s->server_pin, sizeof s->server_pin, "%s", p.trusted_cert_sha256);
    // An empty target marks the pin as supplied, not remembered, so the next call without a
    // supplied pin discards it.
    s->pinned_server_target[0] = '\0';
  } else if (s->pinned_server_target[0] == '\0' || std::strcmp(s->pinned_server_target, key) != 0) {
    s->server_pin[0] = '\0';
    s->pinned_server_target[0] = '\0';
  }
  const std::uint32_t gateway_port = choose_target(s, true, nullptr, s->gateway_port, shown);
  target_key(shown, gateway_port, key, sizeof key);
  if (p.trusted_gateway_cert_sha256[0] != '\0') {
    std::snprintf(s->gateway_pin, sizeof s->gateway_pin, "%s", p.trusted_gateway_cert_sha256);
    s->pinned_gateway_target[0] = '\0';
  } else if (s->pinned_gateway_target[0] == '\0' || std::strcmp(s->pinned_gateway_target, key) != 0) {
    s->gateway_pin[0] = '\0';
    s->pinned_gateway_target[0] = '\0';
  }
}

void rdp_session_cert_decision(rdp_session* s, const CertDecision* decision) {
  if (s == nullptr || decision == nullptr) return;
  std::lock_guard lock(s->cert_lock);
  // The id ties an answer to one question: an answer to prompt 1 has no effect while prompt 2 is
  // waiting.
  if (!s->prompt_pending || decision->req_id != s->pending_req_id) return;
  s->decision_accept = decision->accept;
  s->decision_remember = decision->remember;
  s->decided = true;
  s->cert_cond.notify_all();
}

// Returns 1 to accept and 0 to reject, and may block for as long as the prompt does.
int tovan_verify_x509_certificate(freerdp* instance, const BYTE* data, size_t length, const char* hostname, UINT16 port,
                                  DWORD flags) {
  rdp_session* s = session_of(instance);
  if (data == nullptr || length == 0 || length > 0x7FFFFFFF || s == nullptr) return 0;
  X509Chain chain;
  if (!read_chain(data, length, &chain)) {
    std::fprintf(stderr, "[quarrin-rdp] Failed to parse server X.509 certificate; rejecting (fail-closed)\n");
    return 0;
  }
  char fingerprint[kFingerprintCapacity];
  if (!compute_x509_sha256_colon(chain.certs[0], fingerprint)) {
    std::fprintf(stderr, "[quarrin-rdp] Failed to compute leaf X.509 SHA-256 fingerprint (fail-closed)\n");
    return 0;
  }
  // Comes after parsing and fingerprinting, so data that is no certificate is rejected even when
  // checks are switched off.
  if (s->ignore_cert) return 1;

  char cn[256], subject[512], issuer[512];
  extract_x509_cn(chain.certs[0], cn, sizeof cn);
  extract_x509_name(X509_get_subject_name(chain.certs[0]), subject, sizeof subject);
  extract_x509_name(X509_get_issuer_name(chain.certs[0]), issuer, sizeof issuer);

  const bool gateway = (flags & kCertFlagGateway) != 0;
  char host[kShownHostCapacity];
  const std::uint32_t shown_port = choose_target(s, gateway, hostname, port, host);
  const char* pin = gateway ? s->gateway_pin : s->server_pin;
  // A pin settles the matter before the system store is asked: a match needs no store, and a
  // mismatch goes to the user even if the store would accept the chain.
  if (pin[0] != '\0') {
    if (sha256_fingerprints_equal(pin, fingerprint)) return 1;
    // The copy stays as it was when a remembered answer overwrites the session's pin.
    char old[kPinCapacity];
    std::snprintf(old, sizeof old, "%s", pin);
    return prompt_cert_verification(s, host, shown_port, cn, subject, issuer, fingerprint, true, old, gateway) ? 1 : 0;
  }
  if (evaluate_system_trust(chain.certs, chain.count, host)) return 1;
  return prompt_cert_verification(s, host, shown_port, cn, subject, issuer, fingerprint, false, nullptr, gateway) ? 1
                                                                                                                  : 0;
}

namespace {

// Shared by both fingerprint callbacks. It returns 2, which FreeRDP takes as acceptance for this
// session only, or 0 to reject; it never returns 1, which would ask FreeRDP to store the
// certificate.
DWORD handle_cert_verification(freerdp* instance, const char* host, UINT16 port, const char* common_name,
                               const char* subject, const char* issuer, const char* fingerprint,
                               const char* old_fingerprint, DWORD flags, bool changed_callback) {
  rdp_session* s = session_of(instance);
  if (s == nullptr) return 0;
  if (s->ignore_cert) return 2;
  char canonical[kFingerprintCapacity];
  if (!extract_sha256_fingerprint(fingerprint, flags, canonical)) {
    std::fprintf(stderr, "[quarrin-rdp] Could not extract SHA-256 fingerprint; rejecting (fail-closed)\n");
    return 0;
  }
  const bool gateway = (flags & kCertFlagGateway) != 0;
  const char* pin = gateway ? s->gateway_pin : s->server_pin;
  bool changed = false;
  char old[kPinCapacity > kFingerprintCapacity ? kPinCapacity : kFingerprintCapacity] = {};
  if (pin[0] != '\0') {
    if (sha256_fingerprints_equal(pin, canonical)) return 2;
    changed = true;
    std::snprintf(old, sizeof old, "%s", pin);
  } else {
    // Without a pin, FreeRDP's own finding decides whether the certificate is shown as changed.
    changed = changed_callback;
    if (old_fingerprint != nullptr && old_fingerprint[0] != '\0') {
      char normalised[kFingerprintCapacity];
      if (extract_sha256_fingerprint(old_fingerprint, 0, normalised)) {
        std::snprintf(old, sizeof old, "%s", normalised);
      } else {
        // An old fingerprint in some other form is shown as it came; it is not compared with
        // anything.
        std::snprintf(old, sizeof old, "%s", old_fingerprint);
      }
    }
  }
  char shown[kShownHostCapacity];
  const std::uint32_t shown_port = choose_target(s, gateway, host, port, shown);
  return prompt_cert_verification(s, shown, shown_port, common_name, subject, issuer, canonical, changed,
                                  old[0] != '\0' ? old : nullptr, gateway)
             ? 2
             : 0;
}

}  // namespace

DWORD tovan_verify_certificate_ex(freerdp* instance, const char* host, UINT16 port, const char* common_name,
                                  const char* subject, const char* issuer, const char* fingerprint, DWORD flags) {
  return handle_cert_verification(instance, host, port, common_name, subject, issuer, fingerprint, nullptr, flags,
                                  false);
}

// Of the old certificate's details only the fingerprint is passed on.
DWORD tovan_verify_changed_certificate_ex(freerdp* instance, const char* host, UINT16 port, const char* common_name,
                                          const char* subject, const char* issuer, const char* fingerprint,
                                          const char* old_subject, const char* old_issuer, const char* old_fingerprint,
                                          DWORD flags) {
  return handle_cert_verification(instance, host, port, common_name, subject, issuer, fingerprint, old_fingerprint,
                                  flags, true);
}

bool create_ephemeral_self_signed_cert(const char* common_name, X509** cert_out, EVP_PKEY** key_out) {
  if (cert_out == nullptr || key_out == nullptr) return false;
  *cert_out = nullptr;
  *key_out = nullptr;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  // Version numbers count from zero, so 2 means X.509 v3.
  ok = ok && X509_set_version(cert, 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr;
  X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name),
                                        -1, -1, 0) == 1;
  // Using the subject as the issuer is what makes the certificate self-issued; the signature below
  // is made with its own key.
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, hence the comparison with zero.
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  // Both free functions accept null, so this serves a failure at any step; the outputs are still
  // null.
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return false;
  }
  *cert_out = cert;
  *key_out = key;
  return true;
}

}  // namespace quarrin::rdp
