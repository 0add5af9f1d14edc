// Arbitrary bytes fed in arbitrary pieces: frames come out or a FrameError is thrown, and a
// frame that comes out re-encodes to the bytes it came from.
#include <cstdlib>
#include <cstring>

#include "quarrin/protocol/frame.hpp"

using namespace quarrin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  FrameParser parser;
  std::size_t consumed = 0;
  try {
    for (std::size_t off = 0; off < rest.size(); off += piece) {
      parser.feed(rest.subspan(off, std::min(piece, rest.size() - off)));
      while (auto f = parser.next()) {
        auto h = f->header().encode();
        if (std::memcmp(h.data(), rest.data() + consumed, h.size()) != 0) std::abort();
        if (f->payload.size() &&
            std::memcmp(f->payload.data(), rest.data() + consumed + h.size(), f->payload.size()) != 0)
          std::abort();
        consumed += h.size() + f->payload.size();
        if (f->frame_type == FrameType::PtyResize) {
          try {
            decode_pty_resize(f->payload.span());
          } catch (const FrameError&) {
          }
        }
      }
    }
  } catch (const FrameError&) {
  }
  return 0;
}
