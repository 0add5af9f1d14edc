#pragma once
// Value types of the peer messages with their text forms: UUIDs, UTC date-times (RFC 3339) and
// socket addresses (RFC 5952 for IPv6).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::peer {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Takes 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that form
  // after "urn:uuid:" (the prefix in any case); hex digits of either case. `why` (when given)
  // says what was wrong.
  static std::optional<Uuid> parse(std::string_view text, std::string* why = nullptr);
  // A random version-4 UUID from the kernel's generator.
  static Uuid random_v4();
  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
};

// A UTC instant: whole seconds since the Unix epoch and the nanoseconds past them.
struct UtcTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999999999

  // RFC 3339: "2025-01-02T03:04:05Z", an offset ("+08:00") instead of "Z", an optional fraction
  // (digits past the ninth are dropped). Years 0000 to 9999, also once converted to UTC.
  static std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string* why = nullptr);
  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fewest of 3, 6 or 9 fraction digits that
  // show the instant exactly, none on a whole second. Instants outside years 0000 to 9999 are
  // written as the nearest end of that range.
  std::string to_rfc3339() const;

  bool operator==(const UtcTime&) const = default;
};

// An IP address with a port (and, for IPv6, a zone index).
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // V4 uses the first four bytes; the rest stay zero
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // V6 only

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t scope_id = 0);

  // "a.b.c.d:port" or "[ipv6%zone]:port" (any valid IPv6 text, decimal zone); nothing around it.
  static std::optional<SocketAddr> parse(std::string_view text);
  // Dotted decimal, or RFC 5952 in brackets (IPv4-mapped addresses in the mixed form), the
  // zone after "%" when it is not 0, then ":port".
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace quarrin::peer
