#pragma once
// How a terminal session's input goes: what was handed to its channel and is not yet written to
// it (queued), what the server holds of what was written and has not given back in window yet
// (in flight: its program has not read it), and how much the server took in all (written and
// given back). `taken` grows while the program reads, however slowly; `submitted` is every byte
// handed to the channel, so a caller knows its own input has arrived.
#include <cstddef>
#include <cstdint>

namespace quarrin::ssh {

struct PtyInputProgress {
  std::size_t waiting = 0;  // queued and in flight: not taken by the server yet
  std::size_t queued = 0;   // not yet written to the channel
  std::uint64_t taken = 0;
  std::uint64_t submitted = 0;
};

}  // namespace quarrin::ssh
