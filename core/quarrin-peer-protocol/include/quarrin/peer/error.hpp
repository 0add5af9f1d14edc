#pragma once
// The error of every peer-protocol operation, with its fixed texts, and the result type that
// carries either a value or that error.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quarrin::peer {

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic,
    UnsupportedVersion,
    UnknownChannel,
    PayloadTooLarge,
    Truncated,
    InvalidDeviceId,
    InvalidUri,
    Serialization,
    ViewOnly,
  };

  static ProtocolError invalid_magic(std::uint16_t got) { return {Kind::InvalidMagic, got, 0, {}}; }
  static ProtocolError unsupported_version(std::uint16_t version) { return {Kind::UnsupportedVersion, version, 0, {}}; }
  static ProtocolError unknown_channel(std::uint8_t channel) { return {Kind::UnknownChannel, channel, 0, {}}; }
  static ProtocolError payload_too_large(std::uint64_t length, std::uint64_t max) {
    return {Kind::PayloadTooLarge, length, max, {}};
  }
  static ProtocolError truncated(std::uint64_t needed, std::uint64_t got) { return {Kind::Truncated, needed, got, {}}; }
  static ProtocolError invalid_device_id(std::string input) { return {Kind::InvalidDeviceId, 0, 0, std::move(input)}; }
  static ProtocolError invalid_uri(std::string why) { return {Kind::InvalidUri, 0, 0, std::move(why)}; }
  static ProtocolError serialization(std::string json_error) {
    return {Kind::Serialization, 0, 0, std::move(json_error)};
  }
  static ProtocolError view_only() { return {Kind::ViewOnly, 0, 0, {}}; }

  Kind kind() const noexcept { return kind_; }
  // InvalidMagic, UnsupportedVersion, UnknownChannel: the value read.
  std::uint64_t value() const noexcept { return a_; }
  // PayloadTooLarge: the length and the maximum.
  std::uint64_t length() const noexcept { return a_; }
  std::uint64_t maximum() const noexcept { return b_; }
  // Truncated: bytes needed and bytes there.
  std::uint64_t needed() const noexcept { return a_; }
  std::uint64_t got() const noexcept { return b_; }
  // InvalidDeviceId: the input as typed; InvalidUri: the description; Serialization: the JSON
  // reader's or writer's text.
  const std::string& text() const noexcept { return text_; }

  // The display text of the variant, e.g. "truncated frame: needed 18 bytes, got 17".
  std::string message() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  ProtocolError(Kind k, std::uint64_t a, std::uint64_t b, std::string text)
      : kind_(k), a_(a), b_(b), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string text_;
};

// A value or the error that stopped it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ProtocolError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Throws std::logic_error with the error's text when there is no value.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const ProtocolError& error() const { return std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("no value: " + error().message());
  }
  std::variant<T, ProtocolError> v_;
};

}  // namespace quarrin::peer
