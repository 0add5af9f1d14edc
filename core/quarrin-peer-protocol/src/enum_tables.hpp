#pragma once
// Names of the enumerations, in declaration order: the JSON name and the diagnostic name.
#include <array>
#include <cstddef>
#include <string_view>

#include "quarrin/peer/enums.hpp"

namespace quarrin::peer::detail {

template <class E>
struct EnumInfo;
template <class E>
struct EnumDiagnostic;

#define QUARRIN_ENUM_INFO(E, N, ...)                                           \
  template <>                                                                  \
  struct EnumInfo<E> {                                                         \
    static constexpr std::string_view type_name = #E;                          \
    static constexpr std::size_t size = N;                                     \
    static constexpr std::array<std::string_view, N> json_names = __VA_ARGS__; \
  };
#define QUARRIN_ENUM_DIAGNOSTIC(E, N, ...)                                \
  template <>                                                             \
  struct EnumDiagnostic<E> {                                              \
    static constexpr std::array<std::string_view, N> names = __VA_ARGS__; \
  };

QUARRIN_ENUM_INFO(SessionMode, 5, {"control", "view", "file", "terminal", "forward"})
QUARRIN_ENUM_INFO(AuthMode, 5,
                  {"temp_code_only", "permanent_password", "temp_or_permanent", "manual_approve",
                   "trusted_pubkey_only"})
QUARRIN_ENUM_INFO(QualityPreset, 4, {"smooth60", "balanced60", "lossless_text444", "ultra120"})
QUARRIN_ENUM_INFO(KeyframeReason, 4, {"initial", "packet_loss_pli", "display_change", "path_migration"})
QUARRIN_ENUM_INFO(ConnectionPath, 8,
                  {"lan_direct", "ipv6_direct", "direct_url", "p2p_direct", "relay_quic", "relay_tcp443",
                   "via_tovan_proxy", "offline"})
QUARRIN_ENUM_INFO(OsKind, 5, {"windows", "macos", "linux", "ios", "unknown"})
QUARRIN_ENUM_INFO(TunnelErrorCode, 6,
                  {"policy_denied", "loopback_only_restricted", "connection_refused", "host_unreachable", "timed_out",
                   "session_mode_forbidden"})
QUARRIN_ENUM_INFO(NatType, 7,
                  {"open_internet", "full_cone", "restricted_cone", "port_restricted_cone", "symmetric", "udp_blocked",
                   "unknown"})
QUARRIN_ENUM_INFO(CandidateKind, 6,
                  {"lan", "ipv6_global", "server_reflexive", "port_predicted", "upnp_mapped", "relay"})
QUARRIN_ENUM_INFO(CodecKind, 4, {"hevc", "h264", "av1", "tovantile"})
QUARRIN_ENUM_INFO(PixelFormat, 5, {"rgba8", "bgra8", "nv12", "p010", "yuv444"})
QUARRIN_ENUM_INFO(ForwardProto, 2, {"tcp", "udp"})
QUARRIN_ENUM_INFO(MouseButton, 5, {"left", "right", "middle", "back", "forward"})
QUARRIN_ENUM_INFO(KeymapMode, 2, {"smart_cross_platform", "physical_raw"})
#undef QUARRIN_ENUM_INFO

QUARRIN_ENUM_DIAGNOSTIC(SessionMode, 5, {"Control", "View", "File", "Terminal", "Forward"})
QUARRIN_ENUM_DIAGNOSTIC(AuthMode, 5,
                        {"TempCodeOnly", "PermanentPassword", "TempOrPermanent", "ManualApprove", "TrustedPubkeyOnly"})
QUARRIN_ENUM_DIAGNOSTIC(QualityPreset, 4, {"Smooth60", "Balanced60", "LosslessText444", "Ultra120"})
QUARRIN_ENUM_DIAGNOSTIC(KeyframeReason, 4, {"Initial", "PacketLossPli", "DisplayChange", "PathMigration"})
QUARRIN_ENUM_DIAGNOSTIC(ConnectionPath, 8,
                        {"LanDirect", "Ipv6Direct", "DirectUrl", "P2pDirect", "RelayQuic", "RelayTcp443",
                         "ViaTovanProxy", "Offline"})
QUARRIN_ENUM_DIAGNOSTIC(OsKind, 5, {"Windows", "Macos", "Linux", "Ios", "Unknown"})
QUARRIN_ENUM_DIAGNOSTIC(TunnelErrorCode, 6,
                        {"PolicyDenied", "LoopbackOnlyRestricted", "ConnectionRefused", "HostUnreachable", "TimedOut",
                         "SessionModeForbidden"})
QUARRIN_ENUM_DIAGNOSTIC(NatType, 7,
                        {"OpenInternet", "FullCone", "RestrictedCone", "PortRestrictedCone", "Symmetric", "UdpBlocked",
                         "Unknown"})
QUARRIN_ENUM_DIAGNOSTIC(CandidateKind, 6,
                        {"Lan", "Ipv6Global", "ServerReflexive", "PortPredicted", "UpnpMapped", "Relay"})
QUARRIN_ENUM_DIAGNOSTIC(CodecKind, 4, {"Hevc", "H264", "Av1", "TovanTile"})
QUARRIN_ENUM_DIAGNOSTIC(PixelFormat, 5, {"Rgba8", "Bgra8", "Nv12", "P010", "Yuv444"})
QUARRIN_ENUM_DIAGNOSTIC(ForwardProto, 2, {"Tcp", "Udp"})
QUARRIN_ENUM_DIAGNOSTIC(MouseButton, 5, {"Left", "Right", "Middle", "Back", "Forward"})
QUARRIN_ENUM_DIAGNOSTIC(KeymapMode, 2, {"SmartCrossPlatform", "PhysicalRaw"})
#undef QUARRIN_ENUM_DIAGNOSTIC

}  // namespace quarrin::peer::detail
