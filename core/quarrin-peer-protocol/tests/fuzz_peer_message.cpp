// Any payload, with or without the binary media flag, either reads as a channel message or fails
// with a protocol error; a message read writes a frame that reads back to the same message, unless
// a float field held a number too large for a float. The short road of a terminal's bytes reads
// and writes what the strict codec does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::peer;
  if (size == 0) return 0;
  // The first byte chooses the flags; the rest is the payload.
  std::uint8_t flags = data[0];
  auto msg = WireMessage::from_payload(flags, std::span<const std::uint8_t>(data + 1, size - 1));
  if (!(flags & FLAG_BINARY_MEDIA)) {
    auto strict = from_json<WireMessage>(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (strict.ok() != msg.ok()) std::abort();
    if (msg && !(strict.value() == msg.value())) std::abort();
  }
  if (!msg) {
    (void)msg.error().message();
    return 0;
  }
  (void)diagnostic(msg.value());
  auto frame = msg->to_wire_frame(1);
  if (!frame) {
    // Only a message too large for one frame may fail to be written.
    if (frame.error().kind() != ProtocolError::Kind::PayloadTooLarge) std::abort();
    return 0;
  }
  auto encoded = msg->encode_frame(1);
  if (!encoded || encoded.value() != frame->encode()) std::abort();
  auto back = WireMessage::from_wire_frame(frame.value());
  if (!back) {
    // A number beyond the float range reads as an infinity, as the peers read it, and is written
    // as null, which no float field accepts; any other failure to read back is a fault.
    if (back.error().message().find("invalid type: null, expected f32") == std::string::npos) std::abort();
    return 0;
  }
  // NaN is never read, so written values compare equal; -0.0 equals 0.0 as well.
  if (!(back.value() == msg.value())) std::abort();
  return 0;
}
