#pragma once
// The nine-digit device identifier and the normaliser of typed one-time codes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/peer/error.hpp"

namespace quarrin::peer {

class DeviceId {
 public:
  DeviceId() = default;
  // Any text, unchecked: what a message carried. Use `parse` or `from_pubkey` for the guarantee
  // of nine digits.
  explicit DeviceId(std::string text) : text_(std::move(text)) {}

  // 64-bit FNV-1a of the 32 key bytes, reduced into 100000000 to 999999999.
  static DeviceId from_pubkey(std::span<const std::uint8_t, 32> key);
  // Removes Unicode white space and hyphen-minus anywhere; the rest must be nine ASCII digits.
  // Fails with InvalidDeviceId carrying the input as typed.
  static Result<DeviceId> parse(std::string_view text);

  const std::string& str() const noexcept { return text_; }
  // "123 456 789"; text that is not nine ASCII digits is returned unchanged.
  std::string formatted() const;
  // DeviceId("123456789")
  std::string diagnostic() const;

  bool operator==(const DeviceId&) const = default;

 private:
  std::string text_;
};

// Removes Unicode white space and hyphen-minus, upper-cases ASCII letters, and accepts exactly
// eight ASCII letters and digits; otherwise nothing.
std::optional<std::string> normalize_ephemeral_code(std::string_view text);

}  // namespace quarrin::peer
