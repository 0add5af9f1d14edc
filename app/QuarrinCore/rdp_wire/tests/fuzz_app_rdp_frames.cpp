// The helper's output as the application reads it: the decoder, then every frame's body through
// the reader its type is dispatched to.
#include <cstddef>
#include <cstdint>

#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/rdp/payloads.hpp"

namespace {

using namespace quarrin::app;

template <class T>
void try_read(const std::vector<std::uint8_t>& payload) {
  try {
    (void)read_rdp_payload<T>(payload);
  } catch (const RdpPayloadError&) {
  }
}

void body(const RdpFrame& frame) {
  switch (frame.type) {
    case RdpFrameType::stateChanged: try_read<RdpStateChangedPayload>(frame.payload); break;
    case RdpFrameType::surfaceReady: try_read<RdpSurfaceReadyPayload>(frame.payload); break;
    case RdpFrameType::clipboardFileReady: try_read<RdpClipboardFileReadyPayload>(frame.payload); break;
    case RdpFrameType::clipboardFileList:
      try {
        (void)read_rdp_payload<RdpClipboardFileListPayload>(frame.payload).sanitized();
      } catch (const RdpPayloadError&) {
      }
      break;
    case RdpFrameType::frameReady: try { (void)RdpFrameReadyPayload::decode(frame.payload);
      } catch (const RdpFrameError&) {
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fed in two pieces: where the split falls must not change what comes out.
  RdpFrameDecoder decoder;
  const std::size_t half = size / 2;
  try {
    for (const auto& f : decoder.append({data, half})) body(f);
    for (const auto& f : decoder.append({data + half, size - half})) body(f);
  } catch (const RdpFrameError&) {
  }
  return 0;
}
