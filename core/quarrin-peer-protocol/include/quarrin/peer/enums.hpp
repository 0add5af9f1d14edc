#pragma once
// The closed enumerations of the peer protocol. Each value's JSON name is a lower-case
// snake_case string read back exactly (case-sensitive, no aliases, no fallback); its diagnostic
// name is the enumerator's name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrin::peer {

// What a peer session is for.
enum class SessionMode : std::uint8_t { Control, View, File, Terminal, Forward };
// How a host lets a client in.
enum class AuthMode : std::uint8_t {
  TempCodeOnly,
  PermanentPassword,
  TempOrPermanent,
  ManualApprove,
  TrustedPubkeyOnly
};
// The streaming quality asked for.
enum class QualityPreset : std::uint8_t { Smooth60, Balanced60, LosslessText444, Ultra120 };
// Why a keyframe is asked for.
enum class KeyframeReason : std::uint8_t { Initial, PacketLossPli, DisplayChange, PathMigration };
// The route of a live peer link.
enum class ConnectionPath : std::uint8_t {
  LanDirect,
  Ipv6Direct,
  DirectUrl,
  P2pDirect,
  RelayQuic,
  RelayTcp443,
  ViaTovanProxy,
  Offline,
};
// A peer's operating system.
enum class OsKind : std::uint8_t { Windows, Macos, Linux, Ios, Unknown };
// Why a peer refused or failed to open a tunnel.
enum class TunnelErrorCode : std::uint8_t {
  PolicyDenied,
  LoopbackOnlyRestricted,
  ConnectionRefused,
  HostUnreachable,
  TimedOut,
  SessionModeForbidden,
};
// A device's own estimate of the address translation in front of it.
enum class NatType : std::uint8_t {
  OpenInternet,
  FullCone,
  RestrictedCone,
  PortRestrictedCone,
  Symmetric,
  UdpBlocked,
  Unknown,
};
// How a connection candidate's address was found.
enum class CandidateKind : std::uint8_t { Lan, Ipv6Global, ServerReflexive, PortPredicted, UpnpMapped, Relay };
// Video codec and decoded pixel layout.
enum class CodecKind : std::uint8_t { Hevc, H264, Av1, TovanTile };
enum class PixelFormat : std::uint8_t { Rgba8, Bgra8, Nv12, P010, Yuv444 };
// The transport a peer uses towards a tunnel's target.
enum class ForwardProto : std::uint8_t { Tcp, Udp };
enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
// Whether key codes are translated between layouts or passed as the physical keys.
enum class KeymapMode : std::uint8_t { SmartCrossPlatform, PhysicalRaw };

#define QUARRIN_PEER_ENUM_NAMES(E)          \
  std::string_view json_name(E v) noexcept; \
  std::string_view diagnostic_name(E v) noexcept;
QUARRIN_PEER_ENUM_NAMES(SessionMode)
QUARRIN_PEER_ENUM_NAMES(AuthMode)
QUARRIN_PEER_ENUM_NAMES(QualityPreset)
QUARRIN_PEER_ENUM_NAMES(KeyframeReason)
QUARRIN_PEER_ENUM_NAMES(ConnectionPath)
QUARRIN_PEER_ENUM_NAMES(OsKind)
QUARRIN_PEER_ENUM_NAMES(TunnelErrorCode)
QUARRIN_PEER_ENUM_NAMES(NatType)
QUARRIN_PEER_ENUM_NAMES(CandidateKind)
QUARRIN_PEER_ENUM_NAMES(CodecKind)
QUARRIN_PEER_ENUM_NAMES(PixelFormat)
QUARRIN_PEER_ENUM_NAMES(ForwardProto)
QUARRIN_PEER_ENUM_NAMES(MouseButton)
QUARRIN_PEER_ENUM_NAMES(KeymapMode)
#undef QUARRIN_PEER_ENUM_NAMES

// The value whose JSON name is exactly `name`; instantiated for every enumeration above.
template <class E>
std::optional<E> from_json_name(std::string_view name) noexcept;

// The session mode of a typed or linked text: trimmed of Unicode white space, ASCII letters
// lowered, then one of "control"/"desktop", "view"/"view_only"/"view-only", "file"/"files",
// "terminal"/"term"/"pty", "forward"/"tunnel"/"port_forward"; otherwise nothing.
std::optional<SessionMode> session_mode_from_str_lossy(std::string_view text);

}  // namespace quarrin::peer
