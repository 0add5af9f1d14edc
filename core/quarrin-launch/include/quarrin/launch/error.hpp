#pragma once
// The one error of every launch parser and validator. Parsers throw it and catch nothing of
// their own: a caller sees either a whole request or the first fault found. Its texts never
// hold a secret: they quote only a host, user, path, port, scheme, byte count or an inner
// sentence that names a field, never its value.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace quarrin::launch {

class LaunchParseError : public std::exception {
 public:
  enum class Kind {
    EmptyInput,          // "empty launch input"
    InputTooLarge,       // "launch input exceeds maximum permitted size ({} bytes)"
    UnsafeHost,          // "unsafe or malformed host '{}'"
    UnsafeUsername,      // "unsafe or malformed username '{}'"
    UnsafePathArgument,  // "unsafe or malformed path argument '{}'"
    InvalidPort,         // "invalid port '{}' (expected 1..=65535)", a value other than digits and signs
                         // "invalid port: not a number (expected 1..=65535)"
    UnsupportedScheme,   // "unsupported URL scheme or protocol '{}'"
    MalformedPayload,    // "malformed launch payload: {}"
    FileReadFailed,      // "failed reading launch file '{}': {}"
  };

  static LaunchParseError empty_input() { return LaunchParseError(Kind::EmptyInput, {}, {}, 0); }
  static LaunchParseError too_large(std::size_t bytes) { return LaunchParseError(Kind::InputTooLarge, {}, {}, bytes); }
  static LaunchParseError unsafe_host(std::string_view text) { return {Kind::UnsafeHost, text}; }
  static LaunchParseError unsafe_username(std::string_view text) { return {Kind::UnsafeUsername, text}; }
  static LaunchParseError unsafe_path(std::string_view text) { return {Kind::UnsafePathArgument, text}; }
  static LaunchParseError invalid_port(std::string_view text) { return {Kind::InvalidPort, text}; }
  static LaunchParseError unsupported(std::string_view text) { return {Kind::UnsupportedScheme, text}; }
  static LaunchParseError malformed(std::string_view message) { return {Kind::MalformedPayload, message}; }
  static LaunchParseError file_read(std::string_view path, std::string_view reason) {
    return LaunchParseError(Kind::FileReadFailed, path, reason, 0);
  }

  Kind kind() const noexcept { return kind_; }
  // The carried text (for FileReadFailed the path), the reason of FileReadFailed, and the byte
  // count of InputTooLarge.
  const std::string& payload() const noexcept { return payload_; }
  const std::string& reason() const noexcept { return reason_; }
  std::size_t bytes() const noexcept { return bytes_; }

  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }

  friend bool operator==(const LaunchParseError& a, const LaunchParseError& b) noexcept {
    return a.kind_ == b.kind_ && a.display_ == b.display_;
  }

 private:
  LaunchParseError(Kind kind, std::string_view payload) : LaunchParseError(kind, payload, {}, 0) {}
  LaunchParseError(Kind kind, std::string_view payload, std::string_view reason, std::size_t bytes);

  Kind kind_;
  std::string payload_;
  std::string reason_;
  std::size_t bytes_ = 0;
  std::string display_;
};

}  // namespace quarrin::launch
