#pragma once
// The description of every record: its name, its fields in declaration order (the order written,
// the order of the array form, the order in which a missing field is reported) and each optional
// field's convention. Families tagged by "kind" also give each variant's tag.
#include <tuple>

#include "codec_impl.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/input.hpp"
#include "quarrin/peer/media.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/peer/wire.hpp"

namespace quarrin::peer::detail {

using P = Presence;
using S = Shown;

#define QUARRIN_RECORD(T, NAME, ...)                             \
  template <>                                                    \
  struct Record<T> {                                             \
    using R = T;                                                 \
    static constexpr std::string_view name = NAME;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
#define QUARRIN_VARIANT(T, FAMILY, TAG, NAME, ...)               \
  template <>                                                    \
  struct Record<T> {                                             \
    using R = T;                                                 \
    static constexpr std::string_view family = FAMILY;           \
    static constexpr std::string_view tag = TAG;                 \
    static constexpr std::string_view name = NAME;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
#define F(key, ...) field(#key, &R::key __VA_OPT__(, ) __VA_ARGS__)

// ---- media -----------------------------------------------------------------------------

QUARRIN_RECORD(DisplayInfo, "DisplayInfo", F(id), F(name), F(origin_x), F(origin_y), F(width), F(height),
               F(scale_factor), F(refresh_hz), F(is_primary), F(is_virtual))
QUARRIN_RECORD(DirtyRect, "DirtyRect", F(x), F(y), F(width), F(height))
QUARRIN_RECORD(VideoFrameMeta, "VideoFrameMeta", F(frame_id), F(capture_ts_us), F(display_id), F(width), F(height),
               F(codec), F(pixel_format), F(is_keyframe), F(is_ltr_reference), F(reference_frame_id, P::Null),
               F(dirty_rects))
QUARRIN_RECORD(AudioFrameMeta, "AudioFrameMeta", F(seq), F(timestamp_us), F(sample_rate), F(channels), F(dtx_silence))
QUARRIN_RECORD(CursorPacket, "CursorPacket", F(cursor_id), F(visible), F(norm_x), F(norm_y), F(hotspot_x), F(hotspot_y),
               F(width), F(height), F(rgba_data, P::Null))
QUARRIN_RECORD(TelemetrySnapshot, "TelemetrySnapshot", F(session_id), F(path), F(rtt_ms), F(jitter_ms),
               F(packet_loss_pct), F(fec_redundancy_pct), F(fec_recovered_packets), F(codec), F(pixel_format), F(fps),
               F(bitrate_kbps), F(is_idle_static), F(peer_fingerprint), F(upgraded_from_relay), F(timestamp))
// The JSON form of the media variants of the channel envelope (the binary layout is the usual).
QUARRIN_RECORD(VideoMessage, "Video", F(meta), F(encoded_bytes))
QUARRIN_RECORD(AudioMessage, "Audio", F(meta), F(opus_bytes))

// ---- input -----------------------------------------------------------------------------

QUARRIN_RECORD(Modifiers, "Modifiers", F(shift), F(ctrl), F(alt), F(meta))
QUARRIN_RECORD(KeyEvent, "KeyEvent", F(code), F(text, P::Null), F(pressed), F(repeat), F(modifiers))
QUARRIN_VARIANT(MouseEvent::MoveAbsolute, "MouseEvent", "move_absolute", "MoveAbsolute", F(display_id), F(norm_x),
                F(norm_y))
QUARRIN_VARIANT(MouseEvent::MoveRelative, "MouseEvent", "move_relative", "MoveRelative", F(dx), F(dy))
QUARRIN_VARIANT(MouseEvent::Button, "MouseEvent", "button", "Button", F(button), F(pressed))
QUARRIN_VARIANT(MouseEvent::Wheel, "MouseEvent", "wheel", "Wheel", F(delta_x), F(delta_y), F(precise))
QUARRIN_VARIANT(MouseEvent::Pinch, "MouseEvent", "pinch", "Pinch", F(magnification))
template <>
struct KindTagged<MouseEvent> {
  static constexpr std::string_view name = "MouseEvent";
};

// ---- control ---------------------------------------------------------------------------

using C = ControlMsg;
QUARRIN_VARIANT(C::Hello, "ControlMsg", "hello", "Hello", F(protocol_version), F(device_id), F(pubkey_hex), F(os),
                F(mode), F(requested_preset), F(keymap_mode), F(blind_lookup_tag_hex, P::OmitTrailing, S::Masked),
                F(unattended_lookup_tag_hex, P::OmitTrailing, S::Masked), F(client_label, P::OmitTrailing),
                F(request_trust_pair, P::DefaultTrailing))
QUARRIN_VARIANT(C::HelloAck, "ControlMsg", "hello_ack", "HelloAck", F(protocol_version), F(device_id), F(pubkey_hex),
                F(os), F(displays), F(auth_required), F(spake2_challenge_hex, P::Null))
QUARRIN_VARIANT(C::Spake2ClientMsg, "ControlMsg", "spake2_client_msg", "Spake2ClientMsg", F(msg_hex),
                F(client_confirm_hex, P::Null, S::Masked))
QUARRIN_VARIANT(C::Spake2ServerMsg, "ControlMsg", "spake2_server_msg", "Spake2ServerMsg", F(msg_hex),
                F(server_confirm_hex, P::Required, S::Masked))
QUARRIN_VARIANT(C::AuthResult, "ControlMsg", "auth_result", "AuthResult", F(ok), F(session_id, P::Null),
                F(granted_mode), F(lockout_secs, P::Null), F(error, P::Null))
QUARRIN_VARIANT(C::Input, "ControlMsg", "input", "Input")
QUARRIN_VARIANT(C::SelectDisplay, "ControlMsg", "select_display", "SelectDisplay", F(display_id))
QUARRIN_VARIANT(C::SetQuality, "ControlMsg", "set_quality", "SetQuality", F(preset), F(max_bitrate_kbps, P::Null))
QUARRIN_VARIANT(C::SetPrivacyCurtain, "ControlMsg", "set_privacy_curtain", "SetPrivacyCurtain", F(enabled),
                F(lock_remote_input))
QUARRIN_VARIANT(C::RequestKeyframe, "ControlMsg", "request_keyframe", "RequestKeyframe", F(reason),
                F(last_good_frame_id, P::Null))
QUARRIN_VARIANT(C::RequestControlUpgrade, "ControlMsg", "request_control_upgrade", "RequestControlUpgrade")
QUARRIN_VARIANT(C::ControlUpgradeResult, "ControlMsg", "control_upgrade_result", "ControlUpgradeResult", F(granted))
QUARRIN_VARIANT(C::Ping, "ControlMsg", "ping", "Ping", F(seq), F(sent_us))
QUARRIN_VARIANT(C::Pong, "ControlMsg", "pong", "Pong", F(seq), F(sent_us), F(recv_us), F(loss_pct_x100))
QUARRIN_VARIANT(C::PathUpgradeNotice, "ControlMsg", "path_upgrade_notice", "PathUpgradeNotice", F(new_path),
                F(new_rtt_ms))
QUARRIN_VARIANT(C::Telemetry, "ControlMsg", "telemetry", "Telemetry")
QUARRIN_VARIANT(C::Disconnect, "ControlMsg", "disconnect", "Disconnect", F(reason))

// ---- services --------------------------------------------------------------------------

QUARRIN_VARIANT(PtyMsg::Open, "PtyMsg", "open", "Open", F(term_id), F(cols), F(rows), F(shell, P::Null))
QUARRIN_VARIANT(PtyMsg::Opened, "PtyMsg", "opened", "Opened", F(term_id), F(shell_name), F(os))
QUARRIN_VARIANT(PtyMsg::Input, "PtyMsg", "input", "Input", F(term_id), F(data))
QUARRIN_VARIANT(PtyMsg::Output, "PtyMsg", "output", "Output", F(term_id), F(data))
QUARRIN_VARIANT(PtyMsg::Resize, "PtyMsg", "resize", "Resize", F(term_id), F(cols), F(rows))
QUARRIN_VARIANT(PtyMsg::Close, "PtyMsg", "close", "Close", F(term_id), F(exit_code, P::Null), F(reason, P::Omit))
template <>
struct KindTagged<PtyMsg> {
  static constexpr std::string_view name = "PtyMsg";
};

QUARRIN_RECORD(FileEntry, "FileEntry", F(name), F(path), F(is_dir), F(size), F(modified_unix))
using FT = FileTransferMsg;
QUARRIN_VARIANT(FT::ListDir, "FileTransferMsg", "list_dir", "ListDir", F(req_id), F(path))
QUARRIN_VARIANT(FT::DirListing, "FileTransferMsg", "dir_listing", "DirListing", F(req_id), F(path), F(entries))
QUARRIN_VARIANT(FT::StartUpload, "FileTransferMsg", "start_upload", "StartUpload", F(transfer_id), F(remote_path),
                F(total_bytes), F(resume_offset), F(blake3_hex), F(compressed_zstd))
QUARRIN_VARIANT(FT::StartDownload, "FileTransferMsg", "start_download", "StartDownload", F(transfer_id), F(remote_path),
                F(resume_offset))
QUARRIN_VARIANT(FT::Chunk, "FileTransferMsg", "chunk", "Chunk", F(transfer_id), F(offset), F(compressed), F(data))
QUARRIN_VARIANT(FT::Complete, "FileTransferMsg", "complete", "Complete", F(transfer_id), F(verified_blake3),
                F(bytes_transferred))
QUARRIN_VARIANT(FT::Error, "FileTransferMsg", "error", "Error", F(req_id, P::Null), F(transfer_id, P::Null), F(message))
template <>
struct KindTagged<FileTransferMsg> {
  static constexpr std::string_view name = "FileTransferMsg";
};

using PF = PortForwardMsg;
QUARRIN_VARIANT(PF::OpenTunnel, "PortForwardMsg", "open_tunnel", "OpenTunnel", F(tunnel_id), F(proto), F(target_host),
                F(target_port))
QUARRIN_VARIANT(PF::TunnelOpened, "PortForwardMsg", "tunnel_opened", "TunnelOpened", F(tunnel_id), F(ok),
                F(error, P::Null), F(error_code, P::OmitTrailing))
QUARRIN_VARIANT(PF::Data, "PortForwardMsg", "data", "Data", F(tunnel_id), F(payload))
QUARRIN_VARIANT(PF::Close, "PortForwardMsg", "close", "Close", F(tunnel_id))
template <>
struct KindTagged<PortForwardMsg> {
  static constexpr std::string_view name = "PortForwardMsg";
};

using CB = ClipboardMsg;
QUARRIN_VARIANT(CB::Text, "ClipboardMsg", "text", "Text", F(seq), F(utf8))
QUARRIN_VARIANT(CB::ImageOffer, "ClipboardMsg", "image_offer", "ImageOffer", F(seq), F(mime), F(byte_len),
                F(blake3_hex))
QUARRIN_VARIANT(CB::ImagePull, "ClipboardMsg", "image_pull", "ImagePull", F(seq))
QUARRIN_VARIANT(CB::ImageChunk, "ClipboardMsg", "image_chunk", "ImageChunk", F(seq), F(offset), F(total_len), F(data))
template <>
struct KindTagged<ClipboardMsg> {
  static constexpr std::string_view name = "ClipboardMsg";
};

// ---- signalling ------------------------------------------------------------------------

QUARRIN_RECORD(IceCandidate, "IceCandidate", F(addr), F(kind), F(priority))
QUARRIN_RECORD(BlindPeerBundle, "BlindPeerBundle", F(device_id), F(pubkey_hex), F(os), F(hostname), F(candidates),
               F(nat_type))

// Tokens, access-key proofs and lookup tags never reach a diagnostic line; sealed bundles show
// only their length.
using SG = SignalingMsg;
QUARRIN_VARIANT(SG::Register, "SignalingMsg", "register", "Register", F(device_id), F(pubkey_hex), F(os),
                F(access_key_hmac_hex, P::Null, S::Masked), F(candidates), F(signature_hex), F(timestamp_unix))
QUARRIN_VARIANT(SG::RegisterAck, "SignalingMsg", "register_ack", "RegisterAck", F(ok), F(reflexive_addr), F(nat_hint),
                F(error, P::Null), F(server_time_unix, P::OmitTrailing))
QUARRIN_VARIANT(SG::QueryPeer, "SignalingMsg", "query_peer", "QueryPeer", F(target_id), F(requester_id),
                F(requester_pubkey_hex), F(requester_candidates), F(nonce_hex), F(signature_hex))
QUARRIN_VARIANT(SG::PunchOffer, "SignalingMsg", "punch_offer", "PunchOffer", F(from_id), F(from_pubkey_hex),
                F(candidates), F(nonce_hex), F(signature_hex))
QUARRIN_VARIANT(SG::PunchAnswer, "SignalingMsg", "punch_answer", "PunchAnswer", F(to_id), F(from_id),
                F(from_pubkey_hex), F(candidates), F(nonce_hex), F(signature_hex))
QUARRIN_VARIANT(SG::PeerOffline, "SignalingMsg", "peer_offline", "PeerOffline", F(target_id), F(reason))
QUARRIN_VARIANT(SG::RelayAllocate, "SignalingMsg", "relay_allocate", "RelayAllocate",
                F(session_token, P::Required, S::Masked), F(peer_a), F(peer_b),
                F(access_key_hmac_hex, P::Null, S::Masked))
QUARRIN_VARIANT(SG::RelayReady, "SignalingMsg", "relay_ready", "RelayReady", F(session_token, P::Required, S::Masked),
                F(relay_udp_addr), F(relay_tcp_addr))
QUARRIN_VARIANT(SG::Heartbeat, "SignalingMsg", "heartbeat", "Heartbeat", F(device_id), F(timestamp_unix))
QUARRIN_VARIANT(SG::PublishCodeSlot, "SignalingMsg", "publish_code_slot", "PublishCodeSlot",
                F(lookup_tag_hex, P::Required, S::Masked), F(encrypted_bundle_b64, P::Required, S::Length), F(ttl_secs),
                F(access_key_hmac_hex, P::Null, S::Masked), F(timestamp_unix), F(reusable, P::DefaultTrailing),
                F(challenge_cookie, P::OmitTrailing), F(slot_auth_pk_hex, P::OmitTrailing),
                F(slot_auth_sig_hex, P::OmitTrailing), F(pow_nonce, P::OmitTrailing))
QUARRIN_VARIANT(SG::PublishCodeSlotAck, "SignalingMsg", "publish_code_slot_ack", "PublishCodeSlotAck", F(ok),
                F(reflexive_addr), F(nat_hint), F(server_pubkey_hex), F(relay_udp_addr), F(relay_tcp_addr),
                F(error, P::Null), F(server_time_unix, P::OmitTrailing), F(lookup_tag_hex, P::OmitTrailing, S::Masked))
QUARRIN_VARIANT(SG::RevokeCodeSlot, "SignalingMsg", "revoke_code_slot", "RevokeCodeSlot",
                F(lookup_tag_hex, P::Required, S::Masked), F(access_key_hmac_hex, P::Null, S::Masked),
                F(timestamp_unix), F(challenge_cookie, P::OmitTrailing), F(slot_auth_sig_hex, P::OmitTrailing))
QUARRIN_VARIANT(SG::ClaimCodeSlot, "SignalingMsg", "claim_code_slot", "ClaimCodeSlot",
                F(lookup_tag_hex, P::Required, S::Masked), F(encrypted_bundle_b64, P::Required, S::Length),
                F(access_key_hmac_hex, P::Null, S::Masked), F(timestamp_unix), F(challenge_cookie, P::OmitTrailing),
                F(slot_auth_sig_hex, P::OmitTrailing), F(pow_nonce, P::OmitTrailing))
QUARRIN_VARIANT(SG::CodeSlotMatched, "SignalingMsg", "code_slot_matched", "CodeSlotMatched",
                F(lookup_tag_hex, P::Required, S::Masked), F(peer_encrypted_bundle_b64, P::Required, S::Length),
                F(peer_reflexive_addr), F(relay_session_token, P::Required, S::Masked), F(relay_udp_addr),
                F(relay_tcp_addr), F(relay_role_token, P::OmitTrailing, S::Masked))
QUARRIN_VARIANT(SG::CodeSlotUnavailable, "SignalingMsg", "code_slot_unavailable", "CodeSlotUnavailable", F(reason),
                F(retry_after_secs, P::Null), F(server_time_unix, P::OmitTrailing))
QUARRIN_VARIANT(SG::HubProbe, "SignalingMsg", "hub_probe", "HubProbe", F(client_nonce))
QUARRIN_VARIANT(SG::HubProbeAck, "SignalingMsg", "hub_probe_ack", "HubProbeAck", F(client_nonce), F(hub_version),
                F(hub_mode), F(region, P::OmitTrailing), F(relay_rate_mbps), F(supports_ws443), F(requires_access_key),
                F(server_time_unix))
QUARRIN_VARIANT(SG::ChallengeRequired, "SignalingMsg", "challenge_required", "ChallengeRequired", F(cookie_hex),
                F(expires_in_secs), F(pow_bits, P::OmitTrailing))
template <>
struct KindTagged<SignalingMsg> {
  static constexpr std::string_view name = "SignalingMsg";
};

#undef F
#undef QUARRIN_VARIANT
#undef QUARRIN_RECORD

// ---- envelopes, written by hand (messages.cpp) -----------------------------------------

template <>
struct Codec<InputEvent> {
  static InputEvent read(const Value& v);
  static void write(Writer& w, const InputEvent& e);
  static void debug(std::string& out, const InputEvent& e);
};

template <>
struct Codec<ControlMsg> {
  static ControlMsg read(const Value& v);
  static void write(Writer& w, const ControlMsg& m);
  static void debug(std::string& out, const ControlMsg& m);
};

template <>
struct Codec<WireMessage> {
  static WireMessage read(const Value& v);
  static void write(Writer& w, const WireMessage& m);
  static void debug(std::string& out, const WireMessage& m);
};

}  // namespace quarrin::peer::detail

// ---- the public entry points, instantiated per type in the sources ---------------------

namespace quarrin::peer {

template <class T>
std::string to_json(const T& value) {
  std::string out;
  json::Writer w(out);
  detail::Codec<T>::write(w, value);
  return out;
}

template <class T>
Result<T> from_json(std::string_view text) {
  try {
    json::Value v = json::parse(text);
    return detail::Codec<T>::read(v);
  } catch (const json::Error& e) {
    return ProtocolError::serialization(e.what());
  }
}

template <class T>
std::string diagnostic(const T& value) {
  std::string out;
  detail::Codec<T>::debug(out, value);
  return out;
}

}  // namespace quarrin::peer

#define QUARRIN_PEER_INSTANTIATE(T)                                                \
  template std::string quarrin::peer::to_json<T>(const T&);                        \
  template quarrin::peer::Result<T> quarrin::peer::from_json<T>(std::string_view); \
  template std::string quarrin::peer::diagnostic<T>(const T&);
