#pragma once
// How large the session logs may grow: one file, and all of them in the folder together (the
// oldest are deleted first). Both are far beyond what a day of terminal work prints; a flood
// such as `cat` of a large file meets them.
#include <cstdint>

namespace quarrin::ssh {

struct SessionLogLimits {
  std::uint64_t max_file_bytes = 128ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
};

}  // namespace quarrin::ssh
