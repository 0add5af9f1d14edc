#pragma once
// The application's peer-desktop values: the fixed hub ids, the quick-connect actions, the shell
// groups, the daemon's hub and pool records read leniently (a missing or null key takes its
// default; a value of the wrong JSON type fails the record, and with it what holds it), the
// tunnel probe's answer, and the answers derived from the status. No Asio, no Qt.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::peer {

using protocol::BrisleLocalBootstrapDetection;
using protocol::BrisleP2pNodeConfig;
using protocol::BrisleP2pStatus;
using protocol::BrislePoolEntry;
using protocol::SorvaneKind;
using protocol::SorvaneMode;
using protocol::SorvaneProbeResult;

namespace SorvaneConstants {
inline constexpr std::string_view kBuiltinHubId = "ostrel-builtin";
inline constexpr std::string_view kDirectOnlyHubId = "direct";
}  // namespace SorvaneConstants

enum class BrisleQuickAction : std::uint8_t { Pty, Ssh, Rdp };
std::string_view quick_action_word(BrisleQuickAction action) noexcept;

inline constexpr std::array<BrisleShellKind, 4> kUnixShells{BrisleShellKind::Zsh, BrisleShellKind::Bash,
                                                            BrisleShellKind::Fish, BrisleShellKind::Sh};
inline constexpr std::array<BrisleShellKind, 4> kWindowsShells{BrisleShellKind::Pwsh, BrisleShellKind::Powershell,
                                                               BrisleShellKind::Cmd, BrisleShellKind::Wsl};
bool is_strict_posix_shell(BrisleShellKind shell) noexcept;

// Any JSON value: a string trimmed and lower-cased is matched against the known words ("managed",
// "official", "custom", "direct", ...); anything else is the built-in hub (a mode) or a
// self-hosted node (a kind).
SorvaneMode lenient_sorvane_mode(const JsonValue& value);
SorvaneKind lenient_sorvane_kind(const JsonValue& value);

// Whether the peer behind a host can reach a target port, through which pooled link.
struct BrisleHostProbeResult {
  bool ok = true;
  std::string pool_key{};
  std::optional<std::string> peer_device_id{};
  std::string peer_name{};
  std::string peer_os{};
  std::string peer_fingerprint{};
  std::string connection_path = "p2p";
  std::string path_badge = "P2P";
  std::optional<double> rtt_ms{};
  friend bool operator==(const BrisleHostProbeResult&, const BrisleHostProbeResult&) = default;
};

// Each throws json::Error for a value of the wrong type.
BrisleP2pNodeConfig read_node(const JsonValue& value);
BrisleP2pStatus read_status(const JsonValue& value);
SorvaneProbeResult read_probe_result(const JsonValue& value);
BrisleLocalBootstrapDetection read_detection(const JsonValue& value);
BrisleHostProbeResult read_host_probe_result(const JsonValue& value);
// Every key in declaration order, absent optional values left out.
JsonValue write_node(const BrisleP2pNodeConfig& node);
JsonValue write_detection(const BrisleLocalBootstrapDetection& detection);

// Self-hosted nodes that are not the built-in hub's, in the status's order.
std::vector<BrisleP2pNodeConfig> custom_nodes(const BrisleP2pStatus& status);
// Built-in: when the built-in hub is configured; direct only: never; self-hosted: with an
// effective or active node, else when the daemon says a hub is configured.
bool is_ready_for_cross_network(const BrisleP2pStatus& status);
// False when the daemon names a built-in hub without a server key (64 hex digits): this build
// was made without one, and no dial can go through it.
bool builtin_hub_configured(const BrisleP2pStatus& status);
// Relay paths ("relay_quic", "relay_tcp443", their aliases), trimmed and in any case.
bool is_relay_path(std::string_view connection_path);

}  // namespace quarrin::app::peer
