#include "quarrin/app/rdp/key_gate.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace quarrin::app {

std::shared_ptr<RdpKeyGateMapping> RdpKeyGateMapping::create() {
  const int fd = ::memfd_create("quarrin-rdp-keys", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(rdp::kKeyGateSize)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* m = ::mmap(nullptr, rdp::kKeyGateSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* gate = static_cast<rdp::RdpKeyGate*>(m);  // zero-filled: nothing armed, nothing learned
  rdp::rdp_gate_store(gate->magic, rdp::kKeyGateMagic);
  return std::shared_ptr<RdpKeyGateMapping>(new RdpKeyGateMapping(fd, gate));
}

RdpKeyGateMapping::~RdpKeyGateMapping() {
  close_fd();
  ::munmap(gate_, rdp::kKeyGateSize);
}

void RdpKeyGateMapping::close_fd() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RdpKeyGateMapping::note_frame_queued() noexcept {
  std::atomic_ref<std::uint64_t>(gate_->frames_issued).fetch_add(1, std::memory_order_acq_rel);
}

void RdpKeyGateMapping::forget_learned() noexcept {
  for (auto& level : gate_->scancodes)
    for (std::uint16_t& entry : level) rdp::rdp_gate_store(entry, std::uint16_t{0});
}

}  // namespace quarrin::app
