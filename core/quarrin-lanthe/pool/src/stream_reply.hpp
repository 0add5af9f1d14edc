#pragma once
// What the pool's terminal, tunnel and file operations share: one message read from a service
// stream within a limit, and the channel names their errors quote.
#include <optional>
#include <string>

#include "quarrin/lanthe/pool.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe::detail {

inline const char* channel_debug_name(peer::ChannelId channel) noexcept {
  switch (channel) {
    case peer::ChannelId::Control: return "Control";
    case peer::ChannelId::Video: return "Video";
    case peer::ChannelId::AudioCursor: return "AudioCursor";
    case peer::ChannelId::Clipboard: return "Clipboard";
    case peer::ChannelId::Terminal: return "Terminal";
    case peer::ChannelId::BulkData: return "BulkData";
  }
  return "BulkData";
}

// A message, the end of the limit, or the transport's failure: never more than one.
struct Received {
  std::optional<peer::WireMessage> message;
  bool timed_out = false;
  std::string error;
  // The failure was the stream's end before another message.
  bool ended = false;
  // The failure was a frame announced larger than a frame may be: its payload's length.
  std::optional<std::uint64_t> oversized;
};

inline rt::awaitable<Received> receive(ServiceStream& stream, rt::Clock::duration limit) {
  Received r;
  try {
    auto got = co_await rt::timeout(limit, stream.recv_message());
    if (got)
      r.message = std::move(*got);
    else
      r.timed_out = true;
  } catch (const TransportError& e) {
    r.error = e.what();
    r.ended = e.kind() == TransportError::Kind::Io && e.text() == kStreamEndedBeforeFrame;
    if (const peer::ProtocolError* p = e.protocol_error(); p && p->kind() == peer::ProtocolError::Kind::PayloadTooLarge)
      r.oversized = p->length();
  }
  co_return r;
}

}  // namespace quarrin::lanthe::detail
