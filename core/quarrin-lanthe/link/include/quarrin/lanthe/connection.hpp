#pragma once
// One live link to a peer host: the control channel of channel 0 (every message on the reliable
// control stream; on QUIC also an unreliable datagram copy for latency-sensitive messages or
// under loss, repeated as the loss grows; the receiver takes the first copy and drops the rest),
// service streams for the other channels with send priorities, statistics and close. Made by
// LantheEndpoint::connect (or accept, on a host); shared by reference between the pool and the
// dialer, and every operation may be called from any task.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/lanthe/config.hpp"
#include "quarrin/lanthe/loss.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

namespace detail {
class LinkBackend;
class StreamHalf;
struct ConnectionState;
}  // namespace detail

// Send priorities of QUIC service streams by channel (higher goes first).
int channel_priority(peer::ChannelId channel) noexcept;

struct LinkStats {
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  float rtt_ms = 0;
  float min_rtt_ms = 0;
  float loss_pct = 0;
  std::uint16_t mtu = 0;
};

// Any asynchronous byte source: read_some returns 0 at the end; throws TransportError.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // What read_some would return without waiting: nothing when it would wait or fail (read_some
  // then waits or says why). The frame reader takes a frame that has arrived whole this way.
  virtual std::optional<std::size_t> try_read_some(std::span<std::uint8_t>) { return std::nullopt; }
};

// Exactly one frame: Io when the source ends or fails before it is whole; Protocol for a bad
// header or a payload announced above 16 MiB (refused before any payload byte is read). A source
// that ends before a frame's header is whole is Io with kStreamEndedBeforeFrame as its text: the
// other side finished without (another) message.
inline constexpr std::string_view kStreamEndedBeforeFrame = "stream ended before a whole frame header";
rt::awaitable<peer::WireFrame> read_wire_frame(ByteSource& source);

class ServiceSendStream {
 public:
  explicit ServiceSendStream(std::shared_ptr<detail::StreamHalf> half) : half_(std::move(half)) {}
  // All of `bytes`; QuicWrite when the stream or the link can no longer send.
  rt::awaitable<void> write(std::span<const std::uint8_t> bytes) const;
  // All of `bytes` as one piece: a caller cancelled while it waits leaves none of them on the
  // stream, so a frame is never cut short.
  rt::awaitable<void> write_whole(std::vector<std::uint8_t> bytes) const;
  void finish() const;
  void reset(std::uint64_t code) const;
  void set_priority(std::int32_t priority) const;

 private:
  std::shared_ptr<detail::StreamHalf> half_;
};

class ServiceRecvStream : public ByteSource {
 public:
  explicit ServiceRecvStream(std::shared_ptr<detail::StreamHalf> half) : half_(std::move(half)) {}
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override;
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> out) override;
  void stop(std::uint64_t code) const;

 private:
  std::shared_ptr<detail::StreamHalf> half_;
};

struct ServiceStream {
  ServiceSendStream send;
  ServiceRecvStream recv;
  peer::ChannelId channel = peer::ChannelId::BulkData;

  // The message as one frame carrying `seq`: Protocol when it cannot be framed, Io when the write
  // fails.
  rt::awaitable<void> send_message(const peer::WireMessage& message, std::uint64_t seq);
  rt::awaitable<peer::WireFrame> recv_frame();
  rt::awaitable<peer::WireMessage> recv_message();
};

class LantheConnection : public std::enable_shared_from_this<LantheConnection> {
 public:
  LantheConnection(std::unique_ptr<detail::LinkBackend> backend, peer::ConnectionPath path, LantheConfig config);
  // Dropping the last reference closes the link.
  ~LantheConnection();
  LantheConnection(const LantheConnection&) = delete;
  LantheConnection& operator=(const LantheConnection&) = delete;

  // Sends one control message under the next sequence number, which it returns. The number is
  // used up even when the send fails. The stream copy is written whole or not at all.
  rt::awaitable<std::uint64_t> send_control(const peer::ControlMsg& message);
  // The next control message due for delivery (one consumer at a time; concurrent callers wait).
  rt::awaitable<peer::ControlMsg> recv_control();
  // One received channel-0 frame: the message to deliver, or nothing (a repeat, a held release,
  // a stale pointer position).
  std::optional<peer::ControlMsg> process_incoming_control_frame(const peer::WireFrame& frame);

  rt::awaitable<ServiceStream> open_service_stream(peer::ChannelId channel);
  // The next service stream the peer opened, its channel byte read (a host's side).
  rt::awaitable<ServiceStream> accept_service_stream();

  // Datagrams of kinds 1 and 2 (kind 3 belongs to the control channel): QuicDatagram when the
  // link cannot carry them. Their receive queues drop what nobody takes once full.
  void send_datagram(std::uint8_t kind, std::span<const std::uint8_t> payload);
  rt::awaitable<std::optional<std::vector<std::uint8_t>>> recv_datagram(std::uint8_t kind);
  // The largest datagram (kind byte included) the link sends now; 0 when it carries none.
  std::size_t max_datagram_size();

  LinkStats stats();
  bool is_closed() const;
  // Closes at once with application code 0 and `reason`; never waits for queued data.
  void close(std::string_view reason);
  SocketAddress remote_address() const;

  const std::string& peer_fingerprint() const noexcept { return peer_fingerprint_; }
  const std::optional<peer::crypto::PublicKey>& peer_public_key() const noexcept { return peer_public_key_; }
  peer::ConnectionPath path() const noexcept { return path_; }
  const LantheConfig& config() const noexcept { return config_; }
  std::chrono::steady_clock::time_point established_at() const noexcept { return established_at_; }

  // Link loss feedback: the combined loss figure (advances the estimators), one peer report,
  // and this side's observed loss for the pongs it sends.
  float refresh_closed_loop_loss();
  void report_peer_loss_and_burst(float loss_pct, float burst);
  float observed_rx_loss_pct();
  const LinkLossFeedback& loss_feedback() const noexcept { return feedback_; }

  // Control datagram copies queued so far (first copies and repeats).
  std::uint64_t control_datagrams_sent() const noexcept;

 private:
  std::shared_ptr<detail::ConnectionState> state_;
  std::unique_ptr<detail::LinkBackend> backend_;
  std::string peer_fingerprint_ = "unknown";
  std::optional<peer::crypto::PublicKey> peer_public_key_;
  peer::ConnectionPath path_;
  LantheConfig config_;
  std::chrono::steady_clock::time_point established_at_;
  LinkLossFeedback feedback_;
};

}  // namespace quarrin::lanthe
