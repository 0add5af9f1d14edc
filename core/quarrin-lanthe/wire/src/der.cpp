#include "quarrin/lanthe/der.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::lanthe {
namespace {

using peer::crypto::CryptoError;

std::string hex2(std::uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

}  // namespace

std::pair<DerBytes, DerBytes> expect_der_tlv(DerBytes input, std::uint8_t expected_tag, std::string_view field_name) {
  if (input.empty()) throw CryptoError::tls("truncated ASN.1 DER tag");
  const std::uint8_t tag = input[0];
  if ((tag & 0x1f) == 0x1f) throw CryptoError::tls("unsupported high-tag-number ASN.1 DER tag 0x" + hex2(tag));
  if (input.size() < 2) throw CryptoError::tls("truncated ASN.1 DER length");
  const std::uint8_t first = input[1];
  std::uint64_t length = 0;
  std::size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    throw CryptoError::tls("indefinite ASN.1 length is forbidden in DER");
  } else if (first == 0xff) {
    throw CryptoError::tls("invalid reserved ASN.1 length byte 0xff");
  } else {
    const std::size_t n = first & 0x7f;
    if (n > 4) throw CryptoError::tls("ASN.1 DER length octet count " + std::to_string(n) + " exceeds maximum");
    if (input.size() - 2 < n) throw CryptoError::tls("truncated ASN.1 DER multi-byte length");
    if (input[2] == 0) throw CryptoError::tls("non-canonical ASN.1 DER length with leading zero byte");
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | input[2 + i];
    if (length < 128) throw CryptoError::tls("non-canonical ASN.1 DER long-form length for value < 128");
    header = 2 + n;
  }
  const std::uint64_t needed = header + length;
  if (needed > input.size())
    throw CryptoError::tls("truncated ASN.1 DER value: needed " + std::to_string(needed) + " bytes, have " +
                           std::to_string(input.size()));
  if (tag != expected_tag)
    throw CryptoError::tls("unexpected ASN.1 DER tag for " + std::string(field_name) + ": expected 0x" +
                           hex2(expected_tag) + ", got 0x" + hex2(tag));
  return {input.subspan(header, static_cast<std::size_t>(length)), input.subspan(static_cast<std::size_t>(needed))};
}

std::array<std::uint8_t, 32> extract_ed25519_pubkey_from_cert_der(DerBytes certificate) {
  auto [cert, after] = expect_der_tlv(certificate, 0x30, "Certificate");
  if (!after.empty()) throw CryptoError::tls("trailing bytes after outer X.509 Certificate SEQUENCE");
  auto [tbs, rest_of_cert] = expect_der_tlv(cert, 0x30, "tbsCertificate");
  (void)rest_of_cert;  // signature algorithm and signature: proven by the handshake, not read here
  DerBytes cursor = tbs;
  if (!cursor.empty() && cursor[0] == 0xa0) cursor = expect_der_tlv(cursor, 0xa0, "tbsCertificate.version").second;
  cursor = expect_der_tlv(cursor, 0x02, "tbsCertificate.serialNumber").second;
  cursor = expect_der_tlv(cursor, 0x30, "tbsCertificate.signature").second;
  cursor = expect_der_tlv(cursor, 0x30, "tbsCertificate.issuer").second;
  cursor = expect_der_tlv(cursor, 0x30, "tbsCertificate.validity").second;
  cursor = expect_der_tlv(cursor, 0x30, "tbsCertificate.subject").second;
  auto [spki, unused] = expect_der_tlv(cursor, 0x30, "tbsCertificate.subjectPublicKeyInfo");
  (void)unused;  // unique ids and extensions
  auto [algorithm, key_part] = expect_der_tlv(spki, 0x30, "subjectPublicKeyInfo.algorithm");
  static constexpr std::uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
  if (!std::equal(algorithm.begin(), algorithm.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid)))
    throw CryptoError::tls("subjectPublicKeyInfo algorithm is not parameterless Ed25519 OID 1.3.101.112");
  auto [bits, trailing] = expect_der_tlv(key_part, 0x03, "subjectPublicKeyInfo.subjectPublicKey");
  if (!trailing.empty()) throw CryptoError::tls("trailing bytes inside subjectPublicKeyInfo SEQUENCE");
  if (bits.size() != 33 || bits[0] != 0) {
    const std::string unused_bits = bits.empty() ? "None" : "Some(" + std::to_string(bits[0]) + ")";
    throw CryptoError::tls("invalid Ed25519 subjectPublicKey BIT STRING (len=" + std::to_string(bits.size()) +
                           ", unused_bits=" + unused_bits + ")");
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bits.begin() + 1, bits.end(), key.begin());
  return key;
}

std::optional<std::array<std::uint8_t, 32>> extract_ed25519_pubkey_from_cert(DerBytes certificate) noexcept {
  try {
    return extract_ed25519_pubkey_from_cert_der(certificate);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quarrin::lanthe
