#pragma once
// The QUIC endpoint peer links are dialled from: bound on a plain UDP socket or on a shared one
// whose side channels the dialer reaches through a MuxUdpHandle. Cheap to copy; the endpoint runs
// while any copy, handle or link made from it lives. Every failure is a TransportError.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/lanthe/config.hpp"
#include "quarrin/lanthe/connection.hpp"
#include "quarrin/lanthe/mux.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/enums.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

using Identity = std::shared_ptr<const peer::crypto::IdentityKeypair>;

class LantheEndpoint {
 public:
  // On a plain UDP socket bound to `address`.
  static LantheEndpoint bind_server(const rt::any_executor& ex, const SocketAddress& address, Identity identity,
                                    LantheConfig config);
  static LantheEndpoint bind_dual(const rt::any_executor& ex, const SocketAddress& address, Identity identity,
                                  LantheConfig config) {
    return bind_server(ex, address, std::move(identity), std::move(config));
  }
  // On a shared socket bound to `address` (or already bound), with the handle to its side channels.
  static std::pair<LantheEndpoint, MuxUdpHandle> bind_dual_mux(const rt::any_executor& ex, const SocketAddress& address,
                                                               Identity identity, LantheConfig config);
  static std::pair<LantheEndpoint, MuxUdpHandle> bind_dual_mux_on_std_socket(const rt::any_executor& ex,
                                                                             UdpSocket socket, Identity identity,
                                                                             LantheConfig config);

  SocketAddress local_addr() const;
  const LantheConfig& config() const noexcept { return config_; }

  // Dials one peer: the handshake (TLS 1.3, ALPN "h3", the pin checked against the peer's key),
  // then the control stream opened with its channel byte. No time limit of its own. QuicConnect
  // when the dial cannot start, QuicConnection when the handshake or the stream fails, QuicWrite
  // when the channel byte cannot be written; the endpoint stays usable after any of them.
  rt::awaitable<std::shared_ptr<LantheConnection>> connect(SocketAddress peer, std::optional<std::string> expected_fp,
                                                           peer::ConnectionPath path) const;
  // Closes every link at once with code 0 and `reason`, and stops.
  void close(std::string_view reason) const;

  // A host's side (the daemon only dials): links dialled to this endpoint, their control stream
  // taken in (its first byte must be the control channel's).
  void listen() const;
  rt::awaitable<std::shared_ptr<LantheConnection>> accept() const;

  // For tests: drop this share of outgoing QUIC packets; QUIC packets received, and how many of
  // them lacked the fixed bit.
  void set_tx_loss(double share) const;
  std::uint64_t quic_packets_received() const;
  std::uint64_t packets_without_fixed_bit() const;

  explicit LantheEndpoint(std::shared_ptr<detail::EndpointOwner> owner, Identity identity, LantheConfig config)
      : owner_(std::move(owner)), identity_(std::move(identity)), config_(std::move(config)) {}

 private:
  std::shared_ptr<detail::EndpointOwner> owner_;
  Identity identity_;
  LantheConfig config_;
};

}  // namespace quarrin::lanthe
