#pragma once
// Byte counts that stop at the largest value instead of wrapping.
#include <cstdint>
#include <limits>

namespace quarrin::ssh::detail {

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace quarrin::ssh::detail
