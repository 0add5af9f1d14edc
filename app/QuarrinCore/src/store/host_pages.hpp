#pragma once
// How the store reads a large host list: in pages of the daemon's hosts.list and
// sync.export_snapshot, each asked for by offset and limit.
#include <cstddef>

namespace quarrin::app::detail {

// Hosts asked for in one page (the daemon also ends a page early where a frame would overflow).
inline constexpr std::size_t kHostPage = 5000;

}  // namespace quarrin::app::detail
