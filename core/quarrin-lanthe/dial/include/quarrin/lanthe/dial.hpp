#pragma once
// Dialing a Brisle machine: the entry the session pool calls (`dial_lanthe_session`), the direct
// dial to a known address, name resolution, and the small helpers every route shares. Every
// failure is a LantheError. All waits are settings so tests can shorten them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/handshake.hpp"
#include "quarrin/lanthe/peer_error.hpp"

namespace quarrin::lanthe {

inline constexpr std::uint16_t kDefaultDirectPort = 28418;

struct DialSettings {
  std::chrono::milliseconds dns_wait{2'000};
  std::chrono::milliseconds direct_connect_wait{6'000};
  std::chrono::milliseconds hub_head_start{200};
  HandshakeSettings handshake;
};

// The node's id, display name and slot realm as results and messages use them.
std::string effective_hub_id(const LantheServerNode& node);
std::string effective_display_name(const LantheServerNode& node);
std::string effective_blind_slot_realm(const LantheServerNode& node);

// Hands (stage, text) to the dial's callback when there is one.
void emit_stage(const std::shared_ptr<const StageCallback>& sink, std::string_view stage, std::string_view text);

// A link that could not be opened: a refused certificate is TofuMismatch (presented
// "untrusted_tls_peer") with a pin and AuthFailed without one; anything else Transport.
LantheError map_transport_connect_err(const TransportError& error, const std::optional<std::string>& pin);

// Brackets stripped; an IP literal needs no lookup; names go through the system resolver on the
// blocking pool (Signaling on failure or an empty answer).
rt::awaitable<std::vector<SocketAddress>> resolve_all_socket_addrs(std::string host, std::uint16_t port);
rt::awaitable<SocketAddress> resolve_socket_addr(std::string host, std::uint16_t port);

struct DirectDialParams {
  std::string address;  // host[:port], default port 28418
  SecretString code;    // a temporary code, or an unattended passcode
  std::optional<SecretString> password;
  bool passcode = false;  // take `code` as a passcode without reading it as a temporary code
  std::optional<std::string> pin;
  Identity identity;
  std::shared_ptr<const StageCallback> on_stage;
  bool request_trust_pair = false;
  bool allow_forward_fallback = true;
  peer::SessionMode mode = peer::SessionMode::Control;
};

rt::awaitable<EstablishedLantheSession> dial_direct_session(DirectDialParams params, DialSettings settings = {});

// The dial entry: direct-address targets dial directly; an unattended device dials its direct
// address when there is no hub; hub routes fail until a hub is reachable from this build.
rt::awaitable<EstablishedLantheSession> dial_lanthe_session(LantheDialRequest request, DialSettings settings = {});

// `dial_lanthe_session` with fixed settings, in the shape the pool takes.
LantheDialer make_lanthe_dialer(DialSettings settings = {});

}  // namespace quarrin::lanthe
