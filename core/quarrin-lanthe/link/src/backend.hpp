#pragma once
// What a link needs of the transport under it. QUIC is the one here; the TCP multiplexing
// session over a relayed TLS stream is the other (no datagrams there: one path, no repeats).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/connection.hpp"
#include "quarrin/lanthe/loss.hpp"

namespace quarrin::lanthe::detail {

// One direction pair of a stream of either transport.
class StreamHalf {
 public:
  virtual ~StreamHalf() = default;
  virtual rt::awaitable<void> write(std::span<const std::uint8_t> bytes, bool whole) = 0;
  virtual void finish() = 0;
  virtual void reset(std::uint64_t code) = 0;
  virtual void set_priority(std::int32_t priority) = 0;
  virtual rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  virtual void stop(std::uint64_t code) = 0;
  // Without waiting (nothing, or false, where the awaitable form would wait or fail): what
  // read_some would return; all of `bytes` queued as one piece, or `owned` moved in whole.
  virtual std::optional<std::size_t> try_read_some(std::span<std::uint8_t>) { return std::nullopt; }
  virtual bool try_write(std::span<const std::uint8_t>) { return false; }
  virtual bool try_write_owned(std::vector<std::uint8_t>& owned) { return try_write(owned); }
};

class LinkBackend {
 public:
  virtual ~LinkBackend() = default;

  // Whether control messages may also travel as datagrams (QUIC).
  virtual bool carries_datagrams() const = 0;
  // The reliable copy of one encoded control frame, written whole.
  virtual rt::awaitable<void> send_control_bytes(std::vector<std::uint8_t> bytes) = 0;
  // The next control frame from either path (on QUIC the datagram copy first when both wait).
  virtual rt::awaitable<peer::WireFrame> recv_control_frame() = 0;

  // Datagrams with their kind byte in front; the sender works on its own, for repeats after the
  // caller has moved on, and says false once the link cannot send.
  virtual std::size_t max_datagram_size() = 0;
  virtual void send_datagram(std::vector<std::uint8_t> datagram) = 0;
  virtual std::function<bool(const std::vector<std::uint8_t>&)> datagram_sender() = 0;
  virtual rt::awaitable<std::optional<std::vector<std::uint8_t>>> recv_datagram(std::uint8_t kind) = 0;

  virtual rt::awaitable<ServiceStream> open_service_stream(peer::ChannelId channel) = 0;
  virtual rt::awaitable<ServiceStream> accept_service_stream() = 0;

  virtual PathCounters counters() = 0;
  virtual float rtt_ms() = 0;
  virtual LinkStats stats() = 0;
  virtual bool is_closed() = 0;
  virtual void close(std::string_view reason) = 0;
  virtual SocketAddress remote_address() = 0;
  virtual std::optional<peer::crypto::PublicKey> peer_key() = 0;
  virtual rt::any_executor executor() = 0;
};

}  // namespace quarrin::lanthe::detail
