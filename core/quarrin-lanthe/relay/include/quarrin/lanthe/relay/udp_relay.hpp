#pragma once
// QUIC through the hub's UDP relay: a fresh UDP socket is bound to the relay session with a small
// datagram handshake (bind, an optional challenge answered with its cookie, bound), then the
// ordinary QUIC link runs to the relay's address, which forwards to the other member of the
// session. Attempts wait 200, 250, 350, 400 and 450 ms; each challenge gives 300 ms more.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/lanthe/endpoint.hpp"

namespace quarrin::lanthe {

// Our side byte in every relay datagram.
inline constexpr std::uint8_t kUdpRelaySide = 1;

// magic 0x197AD42E (little-endian), token length, token, side.
std::vector<std::uint8_t> udp_relay_bind_datagram(std::string_view token);
std::vector<std::uint8_t> udp_relay_unbind_datagram(std::string_view token);

// A UDP socket bound to the relay session: UnexpectedMessage "UDP relay session token length {}
// out of bounds (1..=255)" before any socket exists; Io; Timeout "UDP blind relay session bind to
// {} timed out after 5 attempts".
rt::awaitable<UdpSocket> bind_udp_relay_session(rt::any_executor ex, SocketAddress relay, std::string token);

// The dialling side: the link through the relay (path relay_quic, remote address the relay's).
rt::awaitable<std::shared_ptr<LantheConnection>> connect_via_udp_relay(rt::any_executor ex, SocketAddress relay,
                                                                       std::string token, Identity identity,
                                                                       std::optional<std::string> expected_peer,
                                                                       LantheConfig config);
// The host's side: an endpoint on the bound socket, listening for the dialler's link.
rt::awaitable<LantheEndpoint> listen_via_udp_relay(rt::any_executor ex, SocketAddress relay, std::string token,
                                                   Identity identity, LantheConfig config);

// Tells the relay this side leaves the session: one datagram from a fresh socket, no answer
// awaited, failures ignored.
void send_udp_relay_unbind(const SocketAddress& relay, std::string_view token);

}  // namespace quarrin::lanthe
