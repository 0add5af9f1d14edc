#pragma once
// What the terminal-output fuzzers share: failing checks, UTF-8 validity, and the chunking of
// the input that the control bytes choose.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "utf8.hpp"

namespace quarrin::ssh::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline bool valid_utf8(std::string_view s) {
  auto c = detail::utf8_check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return c.valid_up_to == s.size();
}

// Chunk lengths cycle through the three control bytes: 1..64, or 64..4096 with the top bit.
inline std::vector<std::string_view> chunks(std::string_view data, const std::uint8_t* ctrl) {
  std::vector<std::string_view> out;
  for (std::size_t off = 0, k = 0; off < data.size(); ++k) {
    std::uint8_t c = ctrl[k % 3];
    std::size_t len = (c & 0x80) ? 64 * (1 + (c & 0x3F)) : 1 + (c & 0x3F);
    len = std::min(len, data.size() - off);
    out.push_back(data.substr(off, len));
    off += len;
  }
  return out;
}

}  // namespace quarrin::ssh::fuzzing
