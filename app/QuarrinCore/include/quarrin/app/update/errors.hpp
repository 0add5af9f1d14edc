#pragma once
// Every failure of the update path as one value with an English and a Chinese message. Plain C++.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace quarrin::app::update {

struct NetworkFailure {
  enum class Kind : std::uint8_t {
    Other,
    Offline,
    TimedOut,
    DnsLookupFailed,
    CannotConnectToHost,
    TlsVerificationFailed,
    ConnectionLost,
    NonHttpResponse,
  };
  Kind kind = Kind::Other;
  std::string text{};  // Other: the transport's own description

  std::string message(bool is_chinese) const;
  friend bool operator==(const NetworkFailure&, const NetworkFailure&) = default;
};

struct UpdateError {
  enum class Kind : std::uint8_t {
    InvalidFeedUrl,
    InsecureUrlRejected,
    UntrustedHostRejected,
    TooManyRedirects,
    HttpStatusError,
    ResponseTooLarge,
    SizeMismatch,
    MalformedManifest,
    UnsupportedSchemaVersion,
    ProductMismatch,
    InvalidManifestVersion,
    Sha256Mismatch,
    NetworkError,
    InstallFailed,
    MissingDownloadUrl,
    MissingOrInvalidSha256,
    Cancelled,
  };
  Kind kind = Kind::Cancelled;
  std::string text{};                        // the URL, host, manifest text or version it names
  std::int64_t number = 0;                   // redirects, status, bytes, schema; sizeMismatch: expected
  std::int64_t actual_number = 0;            // sizeMismatch: actual
  std::string expected{}, actual{};          // productMismatch, sha256Mismatch
  std::vector<std::string> allowed_hosts{};  // untrustedHostRejected, sorted
  NetworkFailure failure{};                  // networkError
  std::string en{}, zh{};                    // installFailed

  static UpdateError invalid_feed_url(std::string url) { return {Kind::InvalidFeedUrl, std::move(url)}; }
  static UpdateError insecure_url(std::string url) { return {Kind::InsecureUrlRejected, std::move(url)}; }
  static UpdateError untrusted_host(std::string host, std::vector<std::string> allowed);
  static UpdateError too_many_redirects(std::int64_t n) { return {Kind::TooManyRedirects, {}, n}; }
  static UpdateError http_status(std::int64_t status) { return {Kind::HttpStatusError, {}, status}; }
  static UpdateError too_large(std::int64_t bytes) { return {Kind::ResponseTooLarge, {}, bytes}; }
  static UpdateError size_mismatch(std::int64_t expected, std::int64_t actual) {
    return {Kind::SizeMismatch, {}, expected, actual};
  }
  static UpdateError malformed_manifest(std::string text) { return {Kind::MalformedManifest, std::move(text)}; }
  static UpdateError unsupported_schema(std::int64_t v) { return {Kind::UnsupportedSchemaVersion, {}, v}; }
  static UpdateError product_mismatch(std::string expected, std::string actual);
  static UpdateError invalid_version(std::string text) { return {Kind::InvalidManifestVersion, std::move(text)}; }
  static UpdateError sha256_mismatch(std::string expected, std::string actual);
  static UpdateError network(NetworkFailure f);
  static UpdateError install_failed(std::string en, std::string zh);
  static UpdateError install_failed(const std::string& both) { return install_failed(both, both); }
  static UpdateError missing_download_url() { return {Kind::MissingDownloadUrl}; }
  static UpdateError missing_sha256() { return {Kind::MissingOrInvalidSha256}; }
  static UpdateError cancelled() { return {Kind::Cancelled}; }

  std::string message(bool is_chinese) const;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// An UpdateError as thrown by the parts that fail with one.
class UpdateFailure : public std::exception {
 public:
  explicit UpdateFailure(UpdateError e) : error_(std::move(e)), what_(error_.message(false)) {}
  const UpdateError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  UpdateError error_;
  std::string what_;
};

// Any exception of the update path as an UpdateError: update failures pass unchanged, anything
// else is a network failure carrying its description.
UpdateError error_from_current_exception();

}  // namespace quarrin::app::update
