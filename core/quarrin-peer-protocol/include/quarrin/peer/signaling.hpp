#pragma once
// Hub signalling messages ({"kind":...} first, then the fields in order), connection candidates
// and the blind peer bundle. Optional fields follow one of two conventions, fixed per field: null
// when absent, or left out when absent (`// left out` below); the rest are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/peer/values.hpp"

namespace quarrin::peer {

struct IceCandidate {
  SocketAddr addr;
  CandidateKind kind = CandidateKind::Lan;
  std::uint32_t priority = 0;  // higher is tried first

  bool operator==(const IceCandidate&) const = default;
};

// A device's reachability record; travels only sealed.
struct BlindPeerBundle {
  DeviceId device_id;
  std::string pubkey_hex;
  OsKind os = OsKind::Unknown;
  std::string hostname;
  std::vector<IceCandidate> candidates;
  NatType nat_type = NatType::Unknown;

  bool operator==(const BlindPeerBundle&) const = default;
};

// The variants of SignalingMsg.
namespace signaling {

struct Register {
  DeviceId device_id;
  std::string pubkey_hex;
  OsKind os = OsKind::Unknown;
  std::optional<std::string> access_key_hmac_hex;
  std::vector<IceCandidate> candidates;
  std::string signature_hex;
  std::int64_t timestamp_unix = 0;
  bool operator==(const Register&) const = default;
};
struct RegisterAck {
  bool ok = false;
  SocketAddr reflexive_addr;
  NatType nat_hint = NatType::Unknown;
  std::optional<std::string> error;
  std::optional<std::int64_t> server_time_unix;  // left out
  bool operator==(const RegisterAck&) const = default;
};
struct QueryPeer {
  DeviceId target_id;
  DeviceId requester_id;
  std::string requester_pubkey_hex;
  std::vector<IceCandidate> requester_candidates;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const QueryPeer&) const = default;
};
struct PunchOffer {
  DeviceId from_id;
  std::string from_pubkey_hex;
  std::vector<IceCandidate> candidates;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const PunchOffer&) const = default;
};
struct PunchAnswer {
  DeviceId to_id;
  DeviceId from_id;
  std::string from_pubkey_hex;
  std::vector<IceCandidate> candidates;
  std::string nonce_hex;
  std::string signature_hex;
  bool operator==(const PunchAnswer&) const = default;
};
struct PeerOffline {
  DeviceId target_id;
  std::string reason;
  bool operator==(const PeerOffline&) const = default;
};
struct RelayAllocate {
  std::string session_token;
  DeviceId peer_a;
  DeviceId peer_b;
  std::optional<std::string> access_key_hmac_hex;
  bool operator==(const RelayAllocate&) const = default;
};
struct RelayReady {
  std::string session_token;
  SocketAddr relay_udp_addr;
  SocketAddr relay_tcp_addr;
  bool operator==(const RelayReady&) const = default;
};
struct Heartbeat {
  DeviceId device_id;
  std::int64_t timestamp_unix = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct PublishCodeSlot {
  std::string lookup_tag_hex;
  std::string encrypted_bundle_b64;
  std::uint32_t ttl_secs = 0;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  bool reusable = false;                         // false when absent
  std::optional<std::string> challenge_cookie;   // left out
  std::optional<std::string> slot_auth_pk_hex;   // left out
  std::optional<std::string> slot_auth_sig_hex;  // left out
  std::optional<std::uint64_t> pow_nonce;        // left out
  bool operator==(const PublishCodeSlot&) const = default;
};
struct PublishCodeSlotAck {
  bool ok = false;
  SocketAddr reflexive_addr;
  NatType nat_hint = NatType::Unknown;
  std::string server_pubkey_hex;
  SocketAddr relay_udp_addr;
  SocketAddr relay_tcp_addr;
  std::optional<std::string> error;
  std::optional<std::int64_t> server_time_unix;  // left out
  std::optional<std::string> lookup_tag_hex;     // left out
  bool operator==(const PublishCodeSlotAck&) const = default;
};
struct RevokeCodeSlot {
  std::string lookup_tag_hex;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  std::optional<std::string> challenge_cookie;   // left out
  std::optional<std::string> slot_auth_sig_hex;  // left out
  bool operator==(const RevokeCodeSlot&) const = default;
};
struct ClaimCodeSlot {
  std::string lookup_tag_hex;
  std::string encrypted_bundle_b64;
  std::optional<std::string> access_key_hmac_hex;
  std::int64_t timestamp_unix = 0;
  std::optional<std::string> challenge_cookie;   // left out
  std::optional<std::string> slot_auth_sig_hex;  // left out
  std::optional<std::uint64_t> pow_nonce;        // left out
  bool operator==(const ClaimCodeSlot&) const = default;
};
struct CodeSlotMatched {
  std::string lookup_tag_hex;
  std::string peer_encrypted_bundle_b64;
  SocketAddr peer_reflexive_addr;
  std::string relay_session_token;
  SocketAddr relay_udp_addr;
  SocketAddr relay_tcp_addr;
  std::optional<std::string> relay_role_token;  // left out
  bool operator==(const CodeSlotMatched&) const = default;
};
struct CodeSlotUnavailable {
  std::string reason;
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<std::int64_t> server_time_unix;  // left out
  bool operator==(const CodeSlotUnavailable&) const = default;
};
struct HubProbe {
  std::string client_nonce;
  bool operator==(const HubProbe&) const = default;
};
struct HubProbeAck {
  std::string client_nonce;
  std::string hub_version;
  std::string hub_mode;
  std::optional<std::string> region;  // left out
  std::uint64_t relay_rate_mbps = 0;
  bool supports_ws443 = false;
  bool requires_access_key = false;
  std::int64_t server_time_unix = 0;
  bool operator==(const HubProbeAck&) const = default;
};
struct ChallengeRequired {
  std::string cookie_hex;
  std::uint16_t expires_in_secs = 0;
  std::optional<std::uint8_t> pow_bits;  // left out
  bool operator==(const ChallengeRequired&) const = default;
};

}  // namespace signaling

struct SignalingMsg {
  using Register = signaling::Register;
  using RegisterAck = signaling::RegisterAck;
  using QueryPeer = signaling::QueryPeer;
  using PunchOffer = signaling::PunchOffer;
  using PunchAnswer = signaling::PunchAnswer;
  using PeerOffline = signaling::PeerOffline;
  using RelayAllocate = signaling::RelayAllocate;
  using RelayReady = signaling::RelayReady;
  using Heartbeat = signaling::Heartbeat;
  using PublishCodeSlot = signaling::PublishCodeSlot;
  using PublishCodeSlotAck = signaling::PublishCodeSlotAck;
  using RevokeCodeSlot = signaling::RevokeCodeSlot;
  using ClaimCodeSlot = signaling::ClaimCodeSlot;
  using CodeSlotMatched = signaling::CodeSlotMatched;
  using CodeSlotUnavailable = signaling::CodeSlotUnavailable;
  using HubProbe = signaling::HubProbe;
  using HubProbeAck = signaling::HubProbeAck;
  using ChallengeRequired = signaling::ChallengeRequired;

  std::variant<Register, RegisterAck, QueryPeer, PunchOffer, PunchAnswer, PeerOffline, RelayAllocate, RelayReady,
               Heartbeat, PublishCodeSlot, PublishCodeSlotAck, RevokeCodeSlot, ClaimCodeSlot, CodeSlotMatched,
               CodeSlotUnavailable, HubProbe, HubProbeAck, ChallengeRequired>
      value;

  bool operator==(const SignalingMsg&) const = default;
};

}  // namespace quarrin::peer
