#pragma once
// How a terminal session's input goes: what was handed to its channel and still waits for the
// server (a paste beyond the server's window, say), and how much the server took in all. The
// second grows while the server reads, however slowly.
#include <cstddef>
#include <cstdint>

namespace quarrin::ssh {

struct PtyInputProgress {
  std::size_t waiting = 0;
  std::uint64_t taken = 0;
};

}  // namespace quarrin::ssh
