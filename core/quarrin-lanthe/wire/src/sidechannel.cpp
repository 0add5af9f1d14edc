#include "quarrin/lanthe/sidechannel.hpp"

#include <algorithm>

#include "quarrin/lanthe/stun.hpp"
#include "byte_order.hpp"

namespace quarrin::lanthe {
namespace {

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
using detail::be32;
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

SideChannel classify_datagram(std::span<const std::uint8_t> data) noexcept {
  if (data.size() < 5) return SideChannel::Quic;
  const std::uint32_t magic = le32(data.data());
  if (magic == kSignalMagic) return SideChannel::Signal;
  if (data.size() < kPunchHeaderLen) return SideChannel::Quic;
  if (magic == kPunchMagic) return SideChannel::Punch;
  if ((data[0] & 0xc0) != 0 || data.size() < 20 || be32(&data[4]) != kStunMagicCookie) return SideChannel::Quic;
  const std::size_t declared = std::size_t{data[2]} << 8 | data[3];
  if (20 + declared != data.size()) return SideChannel::Quic;
  return SideChannel::Stun;
}

PunchProbe read_punch_probe(std::span<const std::uint8_t> data) noexcept {
  PunchProbe p;
  for (int i = 0; i < 8; ++i) p.value |= std::uint64_t{data[4 + i]} << (8 * i);
  p.flag = data[12] != 0;
  return p;
}

std::vector<std::uint8_t> build_punch_probe(std::uint64_t value, bool flag, std::span<const std::uint8_t> padding) {
  std::vector<std::uint8_t> out;
  const std::size_t pad = std::min(padding.size(), kPunchMaxPadding);
  out.reserve(kPunchHeaderLen + pad);
  put_le32(out, kPunchMagic);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  out.push_back(flag ? 1 : 0);
  out.insert(out.end(), padding.begin(), padding.begin() + static_cast<std::ptrdiff_t>(pad));
  return out;
}

std::vector<std::uint8_t> build_signal_datagram(std::span<const std::uint8_t> envelope) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + envelope.size());
  put_le32(out, kSignalMagic);
  out.insert(out.end(), envelope.begin(), envelope.end());
  return out;
}

bool cid_mimics_stun(std::span<const std::uint8_t> cid) noexcept {
  return cid.size() >= 7 && be32(&cid[3]) == kStunMagicCookie;
}

}  // namespace quarrin::lanthe
