#pragma once
// The dialer's end of a shared UDP socket: one local port carries hub signals, hole-punch probes,
// STUN and QUIC, so the address the hub and the peer see is the address the link uses. Every
// datagram received is offered to the side channels first (signal magic, punch magic, a STUN
// message); only what none of them takes reaches QUIC. Subscriptions see every entry sent after
// they were made; an entry nobody subscribed to is dropped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

// Sources are plain IPv4 for IPv4-mapped senders.
struct SignalDatagram {
  SocketAddress from;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;  // after the 4-byte magic
};
struct PunchProbeDatagram {
  SocketAddress from;
  std::uint64_t value = 0;
  bool flag = false;
};
struct StunDatagram {
  SocketAddress from;
  std::shared_ptr<const std::vector<std::uint8_t>> datagram;  // the whole message
};

// Room of the side channels: a subscriber further behind loses the oldest entries.
inline constexpr std::size_t kStunChannelRoom = 128;
inline constexpr std::size_t kSignalChannelRoom = 512;
inline constexpr std::size_t kPunchChannelRoom = 512;

namespace detail {
struct EndpointOwner;
}

class MuxUdpHandle {
 public:
  // An IPv4 destination as the socket sends to it: IPv4-mapped on a dual-stack IPv6 socket.
  SocketAddress normalize_dst(const SocketAddress& dst) const;
  // One datagram, waiting while the socket is full; TransportError (Io) on any other failure.
  rt::awaitable<void> send_raw(SocketAddress dst, std::vector<std::uint8_t> bytes) const;
  // The punch magic, the value, the flag byte and 0 to 16 random bytes.
  rt::awaitable<void> send_punch_probe(SocketAddress dst, std::uint64_t value, bool flag) const;
  // The signal magic and `msg` sealed in a version-1 envelope under the hub's key text and access
  // key (empty when none): Protocol when it cannot be written, Crypto when it cannot be sealed.
  rt::awaitable<void> send_encrypted_signal(SocketAddress dst, peer::SignalingMsg msg, std::string hub_key_text,
                                            std::string access_key) const;

  rt::broadcast::Receiver<SignalDatagram> subscribe_signals() const;
  rt::broadcast::Receiver<PunchProbeDatagram> subscribe_punches() const;
  rt::broadcast::Receiver<StunDatagram> subscribe_stun() const;

  // One STUN Binding exchange from this socket: (mapped address, round-trip time). The response
  // is bound by its transaction id alone; answers of other probes are ignored. Timeout "STUN
  // probe to {server} timed out" after `limit`; ChannelClosed when the socket went away.
  rt::awaitable<std::pair<SocketAddress, std::chrono::nanoseconds>> probe_stun(SocketAddress server,
                                                                               rt::Clock::duration limit) const;

  explicit MuxUdpHandle(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}

 private:
  std::shared_ptr<detail::EndpointOwner> owner_;
};

// A version-1 signal payload (after the magic) opened and read; nothing for anything else.
std::optional<peer::SignalingMsg> decode_encrypted_signal_payload(std::span<const std::uint8_t> payload,
                                                                  std::string_view hub_key_text,
                                                                  std::string_view access_key);
// A hub's reply: version 2 opened with the outstanding reply keys, newest first (the flag says
// so); version 1 only when allowed. Nothing when no key opens it into a message.
std::optional<std::pair<peer::SignalingMsg, bool>> decode_encrypted_signal_reply_strict(
    std::span<const std::uint8_t> payload, std::string_view hub_key_text, std::string_view access_key,
    std::span<const peer::crypto::SignalingV2ReplyKey> reply_keys, bool v1_allowed);

// A bound UDP socket not yet handed to an endpoint; closed when the object goes.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();
  int fd() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Io when the system cannot say.
  SocketAddress local_addr() const;

 private:
  int fd_ = -1;
};

// A non-blocking UDP socket bound to `address`: an IPv6 one also serves IPv4 peers (as mapped
// addresses); address reuse on, 4 MiB buffers each way (options that fail are left as they are).
// TransportError (Io) when creating, binding or the non-blocking switch fails.
UdpSocket bind_udp_socket(const SocketAddress& address);

}  // namespace quarrin::lanthe
