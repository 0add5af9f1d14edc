#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarrin/lanthe/der.hpp"
#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::lanthe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using peer::crypto::CryptoError;

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEd25519Alg = tlv(0x30, {0x06, 0x03, 0x2b, 0x65, 0x70});
const Bytes kName = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, {'x'})}))));

Bytes key_bytes() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

// A certificate with the given subjectPublicKeyInfo; `version` adds the [0] element.
Bytes certificate(const Bytes& spki, bool version = true) {
  Bytes tbs = cat({version ? tlv(0xa0, tlv(0x02, {0x02})) : Bytes{}, tlv(0x02, {0x01}), kEd25519Alg, kName,
                   tlv(0x30, cat({tlv(0x17, Bytes(13, '0')), tlv(0x17, Bytes(13, '1'))})), kName, spki,
                   tlv(0xa3, tlv(0x30, {}))});
  return tlv(0x30, cat({tlv(0x30, tbs), kEd25519Alg, tlv(0x03, Bytes(65, 0))}));
}

Bytes ed25519_spki(const Bytes& bit_string_content) {
  return tlv(0x30, cat({kEd25519Alg, tlv(0x03, bit_string_content)}));
}

std::string refusal(const Bytes& cert) {
  try {
    extract_ed25519_pubkey_from_cert_der(cert);
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), CryptoError::Kind::TlsError);
    return e.what();
  }
  return "accepted";
}

TEST(LinkCertificateKey, ReadsTheKeyWithAndWithoutTheVersionElement) {
  Bytes content{0};
  const Bytes key = key_bytes();
  content.insert(content.end(), key.begin(), key.end());
  for (bool version : {true, false}) {
    const auto got = extract_ed25519_pubkey_from_cert_der(certificate(ed25519_spki(content), version));
    EXPECT_EQ(Bytes(got.begin(), got.end()), key) << "version element " << version;
  }
}

TEST(LinkCertificateKey, RefusesWhatIsNotOneBareEd25519Key) {
  Bytes with_unused_byte{0};
  const Bytes key = key_bytes();
  with_unused_byte.insert(with_unused_byte.end(), key.begin(), key.end());
  const Bytes rsa_alg =
      tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}), {0x05, 0x00}}));
  const Bytes ecdsa_alg = tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}),
                                         tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})}));
  const Bytes ed_with_null = tlv(0x30, {0x06, 0x03, 0x2b, 0x65, 0x70, 0x05, 0x00});
  const std::string not_ed =
      "TLS configuration error: subjectPublicKeyInfo algorithm is not parameterless Ed25519 OID 1.3.101.112";
  Bytes trailing = certificate(ed25519_spki(with_unused_byte));
  trailing.push_back(0);
  Bytes long_form = certificate(ed25519_spki(with_unused_byte));
  // The serial number INTEGER's length written as 81 01: a lenient reader takes it.
  Bytes serial_long;
  {
    Bytes tbs = cat({tlv(0x02, {0x01}), kEd25519Alg, kName, tlv(0x30, {}), kName, ed25519_spki(with_unused_byte)});
    tbs.erase(tbs.begin(), tbs.begin() + 3);
    tbs.insert(tbs.begin(), {0x02, 0x81, 0x01, 0x01});
    serial_long = tlv(0x30, tlv(0x30, tbs));
  }
  Bytes key_after_bits = with_unused_byte;
  const struct {
    const char* what;
    Bytes cert;
    std::string text;
  } cases[] = {
      {"RSA", certificate(tlv(0x30, cat({rsa_alg, tlv(0x03, Bytes(271, 1))}))), not_ed},
      {"ECDSA P-256", certificate(tlv(0x30, cat({ecdsa_alg, tlv(0x03, Bytes(66, 4))}))), not_ed},
      {"Ed25519 with a NULL parameter", certificate(tlv(0x30, cat({ed_with_null, tlv(0x03, with_unused_byte)}))),
       not_ed},
      {"key without its unused-bits byte", certificate(ed25519_spki(key_bytes())),
       "TLS configuration error: invalid Ed25519 subjectPublicKey BIT STRING (len=32, unused_bits=Some(1))"},
      {"empty BIT STRING", certificate(ed25519_spki({})),
       "TLS configuration error: invalid Ed25519 subjectPublicKey BIT STRING (len=0, unused_bits=None)"},
      {"byte after the certificate", trailing,
       "TLS configuration error: trailing bytes after outer X.509 Certificate SEQUENCE"},
      {"something after the key", certificate(tlv(0x30, cat({kEd25519Alg, tlv(0x03, with_unused_byte), {0x05, 0x00}}))),
       "TLS configuration error: trailing bytes inside subjectPublicKeyInfo SEQUENCE"},
      {"long-form length below 128", serial_long,
       "TLS configuration error: non-canonical ASN.1 DER long-form length for value < 128"},
      {"no certificate", {}, "TLS configuration error: truncated ASN.1 DER tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.cert), c.text) << c.what;
}

TEST(DerElement, RefusesEveryMalformedHeader) {
  const struct {
    Bytes input;
    std::string text;
  } cases[] = {
      {{}, "truncated ASN.1 DER tag"},
      {{0x1f, 0x01, 0x00}, "unsupported high-tag-number ASN.1 DER tag 0x1f"},
      {{0x30}, "truncated ASN.1 DER length"},
      {{0x30, 0x80, 0x00, 0x00}, "indefinite ASN.1 length is forbidden in DER"},
      {{0x30, 0xff}, "invalid reserved ASN.1 length byte 0xff"},
      {{0x30, 0x85, 1, 1, 1, 1, 1}, "ASN.1 DER length octet count 5 exceeds maximum"},
      {{0x30, 0x82, 0x01}, "truncated ASN.1 DER multi-byte length"},
      {{0x30, 0x82, 0x00, 0x80}, "non-canonical ASN.1 DER length with leading zero byte"},
      {{0x30, 0x81, 0x7f}, "non-canonical ASN.1 DER long-form length for value < 128"},
      {{0x30, 0x03, 0x01}, "truncated ASN.1 DER value: needed 5 bytes, have 3"},
      {{0x31, 0x00}, "unexpected ASN.1 DER tag for field: expected 0x30, got 0x31"},
  };
  for (const auto& c : cases) {
    try {
      expect_der_tlv(c.input, 0x30, "field");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
  Bytes long_ok{0x30, 0x81, 0x80};
  long_ok.resize(3 + 0x80 + 2, 7);
  const auto [content, rest] = expect_der_tlv(long_ok, 0x30, "field");
  EXPECT_EQ(content.size(), 0x80u);
  EXPECT_EQ(rest.size(), 2u);
}

}  // namespace
}  // namespace quarrin::lanthe
