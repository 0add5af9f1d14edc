// Any byte string either reads as a signalling message (or a peer bundle) or fails with a
// protocol error; what reads writes back to text that reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/signaling.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  auto r = quarrin::peer::from_json<T>(text);
  if (!r) {
    (void)r.error().message();
    return;
  }
  (void)quarrin::peer::diagnostic(r.value());
  auto again = quarrin::peer::from_json<T>(quarrin::peer::to_json(r.value()));
  if (!again || !(again.value() == r.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<quarrin::peer::SignalingMsg>(text);
  check<quarrin::peer::BlindPeerBundle>(text);
  return 0;
}
