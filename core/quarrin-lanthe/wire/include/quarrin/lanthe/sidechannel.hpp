#pragma once
// What else arrives on the UDP port a peer link uses: hub signals, hole-punch probes between the
// two peers, and STUN answers. Each is recognised by its first bytes, ahead of QUIC; anything
// else is a QUIC packet. Looks at no more than the first 20 bytes.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarrin::lanthe {

// Little-endian on the wire: 2B 91 C4 07 and 2D A8 5F E3.
inline constexpr std::uint32_t kSignalMagic = 0x07C4912B;
inline constexpr std::uint32_t kPunchMagic = 0xE35FA82D;
inline constexpr std::size_t kPunchHeaderLen = 13;
inline constexpr std::size_t kPunchMaxPadding = 16;

enum class SideChannel : std::uint8_t { Quic, Signal, Punch, Stun };

// Signal: at least 5 bytes starting with the signal magic. Punch: at least 13 bytes starting with
// the punch magic. STUN: at least 20 bytes, the two top bits of byte 0 clear, the magic cookie at
// bytes 4-7 and a message length (bytes 2-3) that covers exactly the rest of the datagram.
// Anything else, the short forms of the first two included, is QUIC.
SideChannel classify_datagram(std::span<const std::uint8_t> data) noexcept;

struct PunchProbe {
  std::uint64_t value = 0;
  bool flag = false;
};
// Only for a datagram classify_datagram calls Punch.
PunchProbe read_punch_probe(std::span<const std::uint8_t> data) noexcept;
// The probe datagram: magic, value (little-endian), flag byte 1 or 0, then `padding` bytes (at
// most 16 are used).
std::vector<std::uint8_t> build_punch_probe(std::uint64_t value, bool flag, std::span<const std::uint8_t> padding);
// The signal magic followed by `envelope`.
std::vector<std::uint8_t> build_signal_datagram(std::span<const std::uint8_t> envelope);

// True when a connection id would put the STUN cookie at bytes 4-7 of a short-header packet
// (its own bytes 3-6): such ids are never issued, so no QUIC packet of ours reads as STUN.
bool cid_mimics_stun(std::span<const std::uint8_t> cid) noexcept;

}  // namespace quarrin::lanthe
