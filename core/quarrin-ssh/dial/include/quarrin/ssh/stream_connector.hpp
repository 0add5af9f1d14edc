#pragma once
// Byte streams that are not TCP sockets of our own, and the provider of peer streams.
//
// The peer transport delivers the raw bytes of a TCP connection made from a peer machine as an
// `AsyncStream`. libssh needs a file descriptor, so open_first_hop (first_hop.hpp) bridges such a
// stream to one end of a socketpair and gives the other end to the SSH layer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/dial.hpp"

namespace quarrin::protocol {
struct Host;
}

namespace quarrin::ssh {

// An owned, bidirectional byte stream. Operations fail by throwing (boost::system::system_error
// or SshException) and must end promptly, with operation_aborted, when the awaiting task is
// cancelled (Asio's per-operation cancellation, as Asio's own sockets do). One read and one write
// may be in progress at the same time; the object may be used from any one task at a time.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Reads at least one byte into `buffer`; returns 0 at the end of the stream.
  virtual rt::awaitable<std::size_t> read_some(std::span<std::byte> buffer) = 0;
  // Writes at least one byte of `data`; returns how many.
  virtual rt::awaitable<std::size_t> write_some(std::span<const std::byte> data) = 0;
  virtual rt::awaitable<void> flush() = 0;
  // Ends the writing direction (the peer reads the end of the stream); reading goes on.
  virtual rt::awaitable<void> shutdown() = 0;
};

// Provider of peer streams: implemented by the peer bridge, shared by every connect, called from
// many tasks at once. Failures are thrown as SshException with the variant the provider chooses;
// the engine passes them on unchanged.
class CustomStreamConnector {
 public:
  virtual ~CustomStreamConnector() = default;

  // A stream carrying the raw bytes of a TCP connection to `host`:`port` as seen from the peer
  // machine. `proxy_ref` is the host's peer reference (its proxy_addr), `host_record` the whole
  // host (valid until the returned awaitable completes), `on_stage` the connection's stage sink,
  // which the provider may feed with its own progress.
  virtual rt::awaitable<std::unique_ptr<AsyncStream>> open_stream(std::optional<std::string> proxy_ref,
                                                                  std::string host, std::uint16_t port,
                                                                  const protocol::Host& host_record,
                                                                  rt::CancellationToken cancel, StageSink on_stage) = 0;

  // Establishes, or finds established, the peer session that later open_stream calls for this
  // host use, so that the first stream opens without the session's set-up delay.
  virtual rt::awaitable<void> warm_host_session(const protocol::Host& host_record, rt::CancellationToken cancel) = 0;
};

}  // namespace quarrin::ssh
