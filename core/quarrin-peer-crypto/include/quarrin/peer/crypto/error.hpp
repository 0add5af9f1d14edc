#pragma once
// The one error of the peer cryptography. Every operation either returns its result or throws a
// `CryptoError`; nothing here aborts on bad input. Texts name what was wrong, never a secret.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quarrin::peer::crypto {

class CryptoError : public std::exception {
 public:
  // In this order; the display texts are fixed, the inserted texts come from the thrower.
  enum class Kind {
    KeyError,          // "key generation or parsing failed: {text}"
    InvalidSignature,  // "invalid signature"
    Spake2Failed,      // "SPAKE2 authentication failed: {text}"
    AeadFailed,        // "AEAD encryption or decryption failed"
    TofuMismatch,      // "TOFU fingerprint mismatch: expected {expected}, got {actual}"
    TlsError,          // "TLS configuration error: {text}"
    RateLimited,       // "authentication rate limited: locked for {retry_after_secs}s"
  };

  static CryptoError key(std::string text) { return {Kind::KeyError, std::move(text), {}, 0}; }
  static CryptoError invalid_signature() { return {Kind::InvalidSignature, {}, {}, 0}; }
  static CryptoError spake2(std::string text) { return {Kind::Spake2Failed, std::move(text), {}, 0}; }
  static CryptoError aead() { return {Kind::AeadFailed, {}, {}, 0}; }
  static CryptoError tofu_mismatch(std::string expected, std::string actual) {
    return {Kind::TofuMismatch, std::move(expected), std::move(actual), 0};
  }
  static CryptoError tls(std::string text) { return {Kind::TlsError, std::move(text), {}, 0}; }
  static CryptoError rate_limited(std::uint64_t retry_after_secs) {
    return {Kind::RateLimited, {}, {}, retry_after_secs};
  }

  Kind kind() const noexcept { return kind_; }
  // The carried text; for TofuMismatch the expected pin.
  const std::string& text() const noexcept { return text_; }
  const std::string& expected() const noexcept { return text_; }
  const std::string& actual() const noexcept { return actual_; }
  std::uint64_t retry_after_secs() const noexcept { return retry_after_secs_; }

  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  // The diagnostic form: the variant's name, then its text in parentheses or its named fields
  // in braces, e.g. `KeyError("…")`, `InvalidSignature`, `RateLimited { retry_after_secs: 5 }`.
  std::string debug() const;

  friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    return a.kind_ == b.kind_ && a.display_ == b.display_;
  }

 private:
  CryptoError(Kind kind, std::string text, std::string actual, std::uint64_t secs);

  Kind kind_;
  std::string text_;
  std::string actual_;
  std::uint64_t retry_after_secs_ = 0;
  std::string display_;
};

// A long derivation stopped between its steps because its caller no longer wants the result (a
// cancelled dial). Not a `CryptoError`: nothing about the input was wrong.
class OperationCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "operation cancelled"; }
};

}  // namespace quarrin::peer::crypto
