// Any byte string either decodes to a frame or fails with a protocol error; a decoded frame
// encodes back to the bytes it came from, and its header reads the same on its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarrin/peer/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::peer;
  std::span<const std::uint8_t> buf(data, size);
  auto header = WireFrame::decode_header(buf);
  auto frame = WireFrame::decode(buf);
  if (!frame) {
    if (header && frame.error().kind() != ProtocolError::Kind::Truncated) std::abort();
    (void)frame.error().message();
    return 0;
  }
  if (!header || header.value() != frame->header()) std::abort();
  auto again = frame->encode();
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  // The payload goes on to the envelope, as a link would hand it.
  (void)WireMessage::from_wire_frame(frame.value());
  return 0;
}
