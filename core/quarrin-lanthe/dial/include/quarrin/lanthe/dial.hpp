#pragma once
// Dialing a Brisle machine: the entry the session pool calls (`dial_lanthe_session`), the direct
// dial to a known address, the dial through a Sorvane hub's code slot with its path race, name
// resolution, and the small helpers every route shares. Every failure is a LantheError. All waits
// are settings so tests can shorten them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/claim.hpp"
#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/handshake.hpp"
#include "quarrin/lanthe/hub_state.hpp"
#include "quarrin/lanthe/path_race.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/lanthe/upgrade.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"

namespace quarrin::lanthe {

inline constexpr std::uint16_t kDefaultDirectPort = 28418;

// The waits of the dial through a hub's code slot and of its path race.
struct BlindRaceSettings {
  std::chrono::milliseconds stun_wait{800};
  // Pauses before each round of punch probes (at 0, 80, 300 and 750 ms).
  std::vector<std::chrono::milliseconds> punch_waits{std::chrono::milliseconds(0), std::chrono::milliseconds(80),
                                                     std::chrono::milliseconds(220), std::chrono::milliseconds(450)};
  std::chrono::milliseconds near_delay{30};
  std::chrono::milliseconds near_limit{4'000};
  std::chrono::milliseconds far_delay{200};
  std::chrono::milliseconds far_limit{5'000};
  std::chrono::milliseconds learned_limit{4'000};
  std::chrono::milliseconds udp_relay_delay{1'000};
  std::chrono::milliseconds udp_relay_alone_delay{20};  // when there is no direct target
  std::chrono::milliseconds udp_relay_limit{6'000};
  std::chrono::milliseconds tcp_relay_delay{2'200};
  std::chrono::milliseconds tcp_relay_alone_delay{600};
  std::chrono::milliseconds tcp_relay_limit{10'000};
  PathRaceSettings race;
  // The inner TLS name toward a relay when the hub's signal host is an IP literal or has no dot.
  std::string relay_server_name{kLinkServerName};
  // The trust anchors of a wss:// relay's outer TLS: the system's web roots when empty.
  std::shared_ptr<const RootCertStore> wss_roots;
  // When set, asked for the anchors (off the runtime's threads) at each connect to a wss:// relay,
  // in place of `wss_roots`: the daemon's relay CA setting. What it throws (TransportError, a CA
  // file gone missing) is that path's failure; nothing means the system's web roots.
  std::function<std::shared_ptr<const RootCertStore>()> wss_roots_source;
  // The IPv4 address whose route names our own IPv4 address next to an IPv6 hub (nothing is sent).
  SocketAddress v4_probe = *SocketAddress::parse("1.1.1.1:80");
};

struct DialSettings {
  std::chrono::milliseconds dns_wait{2'000};
  std::chrono::milliseconds direct_connect_wait{6'000};
  std::chrono::milliseconds hub_head_start{200};
  HandshakeSettings handshake;
  ClaimSettings claim;
  BlindRaceSettings blind;
  UpgradeSettings upgrade;
  // Process-wide unless a test brings its own.
  std::shared_ptr<HubSignalState> hub_state = process_hub_signal_state();
  std::shared_ptr<AsyncSemaphore> kdf = process_kdf_semaphore();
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

// The hole-punch token of a pairing: the first 8 bytes of BLAKE3(lookup tag), little-endian.
std::uint64_t punch_token_of(const peer::crypto::Digest32& lookup_tag);

struct BlindDialParams {
  std::shared_ptr<const peer::crypto::BlindCodeSecrets> secrets;
  std::string lookup_tag_hex;
  bool unattended = false;  // the tag names a device slot (else a one-time code's)
  LantheServerNode node;
  Identity identity;
  std::optional<std::string> expected_device_id;
  std::optional<std::string> pin;
  std::shared_ptr<const StageCallback> on_stage;
  rt::CancellationToken cancel;
  bool request_trust_pair = false;
  bool allow_forward_fallback = true;
  peer::SessionMode mode = peer::SessionMode::Control;
};

// Through the hub: our bundle sealed and the slot claimed, the host's bundle opened and checked,
// then direct, punched and relayed paths raced; a relayed winner may move to a direct path later.
rt::awaitable<EstablishedLantheSession> dial_via_blind_slot(BlindDialParams params, DialSettings settings = {});

// One slot-key derivation under the KDF semaphore, on the blocking pool: Cancelled when the
// semaphore is closed, AuthFailed for a refused input, Transport "KDF worker panicked: ..." when
// the job dies. The permit is held until the derivation returns, even for a dial cancelled meanwhile.
rt::awaitable<std::shared_ptr<const peer::crypto::BlindCodeSecrets>> derive_slot_keys(
    std::shared_ptr<AsyncSemaphore> kdf, std::function<peer::crypto::BlindCodeSecrets()> derive);

// The dial entry: direct-address targets dial directly; one-time codes through the hub; an
// unattended device directly, through the hub, or both raced when it has a direct address and a
// hub is configured.
rt::awaitable<EstablishedLantheSession> dial_lanthe_session(LantheDialRequest request, DialSettings settings = {});

// `dial_lanthe_session` with fixed settings, in the shape the pool takes.
LantheDialer make_lanthe_dialer(DialSettings settings = {});

}  // namespace quarrin::lanthe
