#pragma once
// The peer link over one ordered TLS byte stream through a TCP relay: typed packets (kind, stream
// id and length in a 9-byte big-endian header) carry channel-0 control frames ahead of stream
// data, and virtual streams with their own end-of-stream and reset. A reader task demultiplexes,
// a writer task drains two queues (control, opens, resets and close first; data and FIN after).
//
// Memory is bounded: stream writers wait while 4 MiB of data is queued and resume below 2 MiB;
// a stream buffers at most 16 MiB it was sent and is reset (code 3 to the peer) past that.
//
// Flow control (window packets, kind 20): each side's first packet announces the window it opens
// every stream (stream id 0, the size as u32); its reader then grants the peer more room in steps
// as it reads (the stream's id and the bytes read), or lifts the limit (an empty payload) once
// nobody reads the stream. A writer whose peer announced a window waits at that window, so a slow
// reader slows the writer instead of losing the stream. A peer that announces none is written to
// as before; one that knows no window packets discards them.
//
// close() sends what is queued at high priority, then the close packet; queued stream data is
// dropped. A caller that must not lose data finishes its streams and waits for the peer to read
// them (or for its answer) before closing the session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/config.hpp"
#include "quarrin/lanthe/connection.hpp"
#include "quarrin/lanthe/relay/tls_tcp.hpp"

namespace quarrin::lanthe {

namespace detail {
struct MuxShared;
}

inline constexpr std::uint32_t kMuxMaxPayload = 16 * 1024 * 1024 + 18;
inline constexpr std::size_t kMuxMaxDataPacket = 32 * 1024;
inline constexpr std::uint64_t kMuxQueueHigh = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMuxQueueResume = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMuxStreamBuffer = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMuxStreamWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMuxWindowStep = 512 * 1024;

class TcpMuxSession {
 public:
  // Starts the writer and the reader task on `ex`. The dialling side numbers its streams 1, 3, 5…,
  // the other side 2, 4, 6….
  static std::shared_ptr<TcpMuxSession> start(const rt::any_executor& ex, TlsTcpConnection connection, bool dialling);
  // Dropping the last reference closes the session ("session dropped").
  ~TcpMuxSession();
  TcpMuxSession(const TcpMuxSession&) = delete;
  TcpMuxSession& operator=(const TcpMuxSession&) = delete;

  // One encoded control frame: ChannelClosed "TCP-443 mux session closed" once closing.
  void send_control_bytes(std::vector<std::uint8_t> bytes);
  // The next control frame; the reader's error when it ended on one, then ChannelClosed
  // "TCP-443 control channel closed". One consumer at a time.
  rt::awaitable<peer::WireFrame> recv_control_frame();
  // A new virtual stream for `channel` (0 to 5): ChannelClosed when the session is closed.
  ServiceStream open_service_stream(std::uint8_t channel);
  // The next stream the peer opened; ChannelClosed once the session has ended.
  rt::awaitable<ServiceStream> accept_service_stream();
  // Datagrams of kinds 2 and 3 the peer sent (never sent by us); nullopt once the session ended.
  rt::awaitable<std::optional<std::vector<std::uint8_t>>> recv_datagram(std::uint8_t kind);

  void close(std::string_view reason);
  bool closed() const noexcept;
  std::uint64_t bytes_sent() const noexcept;
  std::uint64_t bytes_received() const noexcept;
  // Stream data queued and not yet written (tests, diagnostics).
  std::uint64_t queued_data_bytes() const;

  const std::string& peer_fingerprint() const noexcept { return peer_fingerprint_; }
  const std::optional<peer::crypto::PublicKey>& peer_public_key() const noexcept { return peer_public_key_; }
  const SocketAddress& remote_addr() const noexcept { return remote_addr_; }
  peer::ConnectionPath path() const noexcept { return path_; }
  rt::any_executor executor() const { return ex_; }

  explicit TcpMuxSession(std::shared_ptr<detail::MuxShared> shared, rt::any_executor ex, TlsTcpConnection& c);

 private:
  std::shared_ptr<detail::MuxShared> s_;
  rt::any_executor ex_;
  std::string peer_fingerprint_;
  std::optional<peer::crypto::PublicKey> peer_public_key_;
  SocketAddress remote_addr_;
  peer::ConnectionPath path_;
};

// A peer link over a TCP-mux session on `connection` (the daemon always dials): the same control
// channel and service streams as a QUIC link, without datagrams.
std::shared_ptr<LantheConnection> lanthe_connection_from_tls_tcp(const rt::any_executor& ex,
                                                                 TlsTcpConnection connection, bool dialling,
                                                                 LantheConfig config);
// The same over a session already started.
std::shared_ptr<LantheConnection> lanthe_connection_from_session(std::shared_ptr<TcpMuxSession> session,
                                                                 LantheConfig config);

}  // namespace quarrin::lanthe
