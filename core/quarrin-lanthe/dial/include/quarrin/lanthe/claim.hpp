#pragma once
// Claiming a code slot at a Sorvane hub: the dialer sends its own sealed bundle under the slot's
// lookup tag and gets the host's bundle and the relay details back. UDP first on the dial's shared
// socket (re-sent every window until the UDP phase ends), then up to four TCP exchanges. On the
// way it answers at most two proof-of-work challenges, re-calibrates the signalling clock once
// from a "clock_skew" refusal, and learns which envelope version a self-hosted hub speaks (version
// 1 only for nodes with an access key; see hub_signal.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/hub_signal.hpp"
#include "quarrin/lanthe/hub_state.hpp"
#include "quarrin/lanthe/mux.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/cancel.hpp"

namespace quarrin::lanthe {

// The action word a claim's slot signature covers (the hub checks it).
inline constexpr std::string_view kClaimSlotAction = "claim";

struct ClaimSettings {
  std::chrono::milliseconds udp_phase{2'600};
  // The receive window after a version-1 send, a version-2 send to the built-in hub, or once
  // version 2 is confirmed; and after a first, unconfirmed version-2 send to a self-hosted hub.
  std::chrono::milliseconds window{1'200};
  std::chrono::milliseconds unconfirmed_v2_window{650};
  // The UDP phase lasts at least this long after an answered challenge or a re-calibration.
  std::chrono::milliseconds extension{2'000};
  std::chrono::milliseconds tcp_attempt{4'000};
  int tcp_attempts = 4;
  std::chrono::milliseconds pow_budget{1'500};
  std::size_t reply_keys = 6;
  SignalingSettings signaling;
};

struct ClaimInput {
  SocketAddress hub;  // the signalling address
  std::optional<MuxUdpHandle> mux;
  std::string hub_key;
  std::shared_ptr<const peer::crypto::BlindCodeSecrets> secrets;
  std::string lookup_tag_hex;
  std::string bundle_b64;  // our own sealed bundle
  std::string hub_label;   // for messages
  rt::CancellationToken cancel;
  std::optional<SecretString> access_key;  // trimmed; none when empty
  bool custom = false;                     // a self-hosted node
};

struct ClaimedSlot {
  peer::SignalingMsg::CodeSlotMatched matched;
  bool via_tcp = false;  // settled in the TCP phase: UDP signalling is blocked
};

// `signals` was subscribed on the mux before the claim started. Fails with LantheError.
rt::awaitable<ClaimedSlot> claim_blind_slot_with_retry(ClaimInput input,
                                                       rt::broadcast::Receiver<SignalDatagram>& signals,
                                                       HubSignalState& state, ClaimSettings settings = {});

// The hub's anti-abuse challenge: nothing for no work (bits absent or 0); the lowest nonce
// otherwise, searched on the blocking pool within `budget`, stopped when `cancel` fires.
rt::awaitable<std::optional<std::uint64_t>> solve_challenge_micro_pow(
    std::string cookie, std::string hub_label, rt::CancellationToken cancel, std::optional<std::uint8_t> pow_bits,
    std::chrono::milliseconds budget = std::chrono::milliseconds(1'500));

// The text of a hub's `code_slot_unavailable` (AuthFailed for access-key refusals, else Signaling).
LantheError code_slot_unavailable_error(const peer::SignalingMsg::CodeSlotUnavailable& refusal,
                                        std::string_view hub_label, bool custom);

}  // namespace quarrin::lanthe
