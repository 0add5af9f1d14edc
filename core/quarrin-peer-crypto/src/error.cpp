/*
 * Turns a CryptoError into its two texts: the message for people and a debug form that shows the
 * kind and its fields. The constructor builds the message once and stores it, while debug() builds
 * its text anew on each call. Both switch over the same Kind values, so a new kind needs a case in
 * each, or it falls through to an empty string.
 */
#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::peer::crypto {
namespace {

std::string display_of(CryptoError::Kind kind, const std::string& text, const std::string& actual, std::uint64_t secs) {
  using K = CryptoError::Kind;
  switch (kind) {
    case K::KeyError: return "key generation or parsing failed: " + text;
    case K::InvalidSignature: return "invalid signature";
    case K::Spake2Failed: return "SPAKE2 authentication failed: " + text;
    case K::AeadFailed: return "AEAD encryption or decryption failed";
    // Here text holds the expected fingerprint; for the key, SPAKE2 and TLS kinds it holds the
    // reason.
    case K::TofuMismatch: return "TOFU fingerprint mismatch: expected " + text + ", got " + actual;
    case K::TlsError: return "TLS configuration error: " + text;
    case K::RateLimited: return "authentication rate limited: locked for " + std::to_string(secs) + "s";
  }
  return {};
}

// A quoted text with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

CryptoError::CryptoError(Kind kind, std::string text, std::string actual, std::uint64_t secs)
    : kind_(kind), text_(std::move(text)), actual_(std::move(actual)), retry_after_secs_(secs) {
  // Reads the members, because the parameters text and actual have already been moved from.
  display_ = display_of(kind_, text_, actual_, retry_after_secs_);
}

std::string CryptoError::debug() const {
  switch (kind_) {
    case Kind::KeyError: return "KeyError(" + quoted(text_) + ")";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::Spake2Failed: return "Spake2Failed(" + quoted(text_) + ")";
    case Kind::AeadFailed: return "AeadFailed";
    case Kind::TofuMismatch: return "TofuMismatch { expected: " + quoted(text_) + ", actual: " + quoted(actual_) + " }";
    case Kind::TlsError: return "TlsError(" + quoted(text_) + ")";
    case Kind::RateLimited: return "RateLimited { retry_after_secs: " + std::to_string(retry_after_secs_) + " }";
  }
  return {};
}

}  // namespace quarrin::peer::crypto
