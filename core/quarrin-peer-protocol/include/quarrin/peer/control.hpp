#pragma once
// Session-control messages of channel 0: {"ctrl":<variant>,"payload":<content>}. Set-up (the
// client sends Hello and Spake2ClientMsg; the host HelloAck, Spake2ServerMsg and AuthResult) and
// the in-session variants. RequestControlUpgrade is written with the tag alone.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/peer/input.hpp"
#include "quarrin/peer/media.hpp"
#include "quarrin/peer/values.hpp"

namespace quarrin::peer {

// The variants of ControlMsg.
namespace control {

struct Hello {
  std::uint16_t protocol_version = 1;
  DeviceId device_id;
  std::string pubkey_hex;
  OsKind os = OsKind::Linux;
  SessionMode mode = SessionMode::Control;
  QualityPreset requested_preset = QualityPreset::Balanced60;
  KeymapMode keymap_mode = KeymapMode::SmartCrossPlatform;
  std::optional<std::string> blind_lookup_tag_hex;       // left out when absent
  std::optional<std::string> unattended_lookup_tag_hex;  // left out when absent
  std::optional<std::string> client_label;               // left out when absent
  bool request_trust_pair = false;                       // false when absent
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  std::uint16_t protocol_version = 1;
  DeviceId device_id;
  std::string pubkey_hex;
  OsKind os = OsKind::Unknown;
  std::vector<DisplayInfo> displays;
  AuthMode auth_required = AuthMode::TempCodeOnly;
  std::optional<std::string> spake2_challenge_hex;  // null when absent
  bool operator==(const HelloAck&) const = default;
};
struct Spake2ClientMsg {
  std::string msg_hex;
  std::optional<std::string> client_confirm_hex;
  bool operator==(const Spake2ClientMsg&) const = default;
};
struct Spake2ServerMsg {
  std::string msg_hex;
  std::string server_confirm_hex;
  bool operator==(const Spake2ServerMsg&) const = default;
};
struct AuthResult {
  bool ok = false;
  std::optional<Uuid> session_id;
  SessionMode granted_mode = SessionMode::Control;
  std::optional<std::uint64_t> lockout_secs;
  std::optional<std::string> error;
  bool operator==(const AuthResult&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct SelectDisplay {
  std::uint32_t display_id = 0;
  bool operator==(const SelectDisplay&) const = default;
};
struct SetQuality {
  QualityPreset preset = QualityPreset::Balanced60;
  std::optional<std::uint32_t> max_bitrate_kbps;
  bool operator==(const SetQuality&) const = default;
};
struct SetPrivacyCurtain {
  bool enabled = false;
  bool lock_remote_input = false;
  bool operator==(const SetPrivacyCurtain&) const = default;
};
struct RequestKeyframe {
  KeyframeReason reason = KeyframeReason::Initial;
  std::optional<std::uint64_t> last_good_frame_id;
  bool operator==(const RequestKeyframe&) const = default;
};
struct RequestControlUpgrade {
  bool operator==(const RequestControlUpgrade&) const = default;
};
struct ControlUpgradeResult {
  bool granted = false;
  bool operator==(const ControlUpgradeResult&) const = default;
};
struct Ping {
  std::uint64_t seq = 0;
  std::uint64_t sent_us = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint64_t seq = 0;
  std::uint64_t sent_us = 0;
  std::uint64_t recv_us = 0;
  std::uint16_t loss_pct_x100 = 0;
  bool operator==(const Pong&) const = default;
};
struct PathUpgradeNotice {
  ConnectionPath new_path = ConnectionPath::Offline;
  float new_rtt_ms = 0;
  bool operator==(const PathUpgradeNotice&) const = default;
};
struct Telemetry {
  TelemetrySnapshot snapshot;
  bool operator==(const Telemetry&) const = default;
};
struct Disconnect {
  std::string reason;
  bool operator==(const Disconnect&) const = default;
};

}  // namespace control

struct ControlMsg {
  using Hello = control::Hello;
  using HelloAck = control::HelloAck;
  using Spake2ClientMsg = control::Spake2ClientMsg;
  using Spake2ServerMsg = control::Spake2ServerMsg;
  using AuthResult = control::AuthResult;
  using Input = control::Input;
  using SelectDisplay = control::SelectDisplay;
  using SetQuality = control::SetQuality;
  using SetPrivacyCurtain = control::SetPrivacyCurtain;
  using RequestKeyframe = control::RequestKeyframe;
  using RequestControlUpgrade = control::RequestControlUpgrade;
  using ControlUpgradeResult = control::ControlUpgradeResult;
  using Ping = control::Ping;
  using Pong = control::Pong;
  using PathUpgradeNotice = control::PathUpgradeNotice;
  using Telemetry = control::Telemetry;
  using Disconnect = control::Disconnect;

  std::variant<Hello, HelloAck, Spake2ClientMsg, Spake2ServerMsg, AuthResult, Input, SelectDisplay, SetQuality,
               SetPrivacyCurtain, RequestKeyframe, RequestControlUpgrade, ControlUpgradeResult, Ping, Pong,
               PathUpgradeNotice, Telemetry, Disconnect>
      value;

  bool operator==(const ControlMsg&) const = default;
};

}  // namespace quarrin::peer
