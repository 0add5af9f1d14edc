#pragma once
// The block of shared memory in which a helper and the canvas agree on the keys the helper reads
// from the X display itself (quarrin/rdp/wire.hpp, RdpKeyGate): one per helper, made when it
// starts and handed to it as a descriptor, kept while either side still uses it.
//
//   auto gate = RdpKeyGateMapping::create();   // null when no memory could be had
//   launch.gate_fd = gate->fd();
#include <cstdint>
#include <memory>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::app {

class RdpKeyGateMapping {
 public:
  static std::shared_ptr<RdpKeyGateMapping> create();
  ~RdpKeyGateMapping();
  RdpKeyGateMapping(const RdpKeyGateMapping&) = delete;
  RdpKeyGateMapping& operator=(const RdpKeyGateMapping&) = delete;

  rdp::RdpKeyGate& gate() noexcept { return *gate_; }
  // The descriptor for the helper; closed once it has been handed over.
  int fd() const noexcept { return fd_; }
  void close_fd() noexcept;
  // One more frame queued for the helper (any thread).
  void note_frame_queued() noexcept;
  // Forgets every scancode learned (another keyboard map, another window's reserved keys).
  void forget_learned() noexcept;

  // The canvas's bookkeeping, main thread only: the X window the helper was last told of.
  std::uint32_t told_window = 0;

 private:
  RdpKeyGateMapping(int fd, rdp::RdpKeyGate* gate) : fd_(fd), gate_(gate) {}
  int fd_;
  rdp::RdpKeyGate* gate_;
};

}  // namespace quarrin::app
