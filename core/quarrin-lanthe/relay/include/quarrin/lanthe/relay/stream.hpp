#pragma once
// A byte stream to a relay and through it: plain TCP, or TLS over another such stream (the outer
// TLS to a WebSocket relay, and the inner TLS to the peer on top of either). Free of Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // Some bytes; 0 at the end of the stream. Throws TransportError (Io).
  virtual rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Hands all of `bytes` over; a TLS stream keeps them until flush, plain TCP sends at once.
  // One reader and one writer may work at the same time.
  virtual rt::awaitable<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual rt::awaitable<void> flush() = 0;
  // Ends the sending direction (TLS close-notify, then the TCP write side).
  virtual rt::awaitable<void> shutdown() = 0;
  // Closes at once; waiting operations fail.
  virtual void close() = 0;
  // The far end of the TCP connection (the relay, or the proxy when one is used).
  virtual SocketAddress remote_address() const = 0;
};

// Exactly out.size() bytes; false when the stream ended first.
rt::awaitable<bool> read_exact(RelayStream& stream, std::span<std::uint8_t> out);
// write then flush.
rt::awaitable<void> write_flush(RelayStream& stream, std::span<const std::uint8_t> bytes);

// A connected TCP socket (its fd is taken over) as a stream on `ex`.
std::unique_ptr<RelayStream> tcp_relay_stream(const rt::any_executor& ex, int fd);

// Socket options of a relay connection, every failure ignored: no-delay, 2 MiB buffers, keep-alive
// after 30 s idle probing every 10 s.
void configure_tcp_relay_stream(int fd);

// A TCP connection to `address` with 2 MiB buffers set before connecting, then the options above.
// Throws TransportError (Io).
rt::awaitable<std::unique_ptr<RelayStream>> connect_tcp_socket_buffered(const rt::any_executor& ex,
                                                                        SocketAddress address);

}  // namespace quarrin::lanthe
