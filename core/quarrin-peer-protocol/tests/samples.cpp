#include "samples.hpp"

#include <cstdint>
#include <limits>

namespace quarrin::peer::samples {

Uuid uuid(std::uint8_t fill) {
  Uuid u;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<std::uint8_t>(fill + i * 17);
  return u;
}

namespace {

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

SocketAddr v4(std::uint8_t a, std::uint16_t port) { return SocketAddr::v4({192, 0, 2, a}, port); }

SocketAddr v6_scoped() {
  std::array<std::uint8_t, 16> ip{0xfe, 0x80};
  ip[15] = 1;
  return SocketAddr::v6(ip, 28418, 3);
}

std::vector<IceCandidate> candidates() {
  return {{v4(10, 28418), CandidateKind::Lan, 4294967295u},
          {v6_scoped(), CandidateKind::Ipv6Global, 7},
          {v4(11, 1), CandidateKind::Relay, 0}};
}

TelemetrySnapshot telemetry() {
  TelemetrySnapshot t;
  t.session_id = uuid(0xA0);
  t.path = ConnectionPath::ViaTovanProxy;
  t.rtt_ms = 12.5f;
  t.jitter_ms = 0.1f;
  t.packet_loss_pct = 3.0e-5f;
  t.fec_redundancy_pct = 100;
  t.fec_recovered_packets = kU64Max;
  t.codec = CodecKind::TovanTile;
  t.pixel_format = PixelFormat::Yuv444;
  t.fps = 59.94f;
  t.bitrate_kbps = 4294967295u;
  t.is_idle_static = true;
  t.peer_fingerprint = "0123456789abcdef01234567";
  t.upgraded_from_relay = true;
  t.timestamp = UtcTime{1735787045, 1500000};
  return t;
}

}  // namespace

std::vector<InputEvent> input_events() {
  KeyEvent key{"KeyA", "a", true, false, {true, false, true, false}};
  KeyEvent silent{"ShiftLeft", std::nullopt, false, true, {false, true, false, true}};
  return {
      {key},
      {silent},
      {MouseEvent{MouseEvent::MoveAbsolute{4294967295u, 0.5, 1.0 / 3}}},
      {MouseEvent{MouseEvent::MoveRelative{-3, 1e-300}}},
      {MouseEvent{MouseEvent::Button{MouseButton::Forward, true}}},
      {MouseEvent{MouseEvent::Wheel{0, -120.25, true}}},
      {MouseEvent{MouseEvent::Pinch{1e300}}},
      {InputEvent::SendSas{}},
      {InputEvent::LockScreen{}},
  };
}

std::vector<ControlMsg> control_messages() {
  using C = ControlMsg;
  C::Hello hello{1,
                 DeviceId("785628869"),
                 std::string(64, 'a'),
                 OsKind::Linux,
                 SessionMode::Terminal,
                 QualityPreset::Balanced60,
                 KeymapMode::SmartCrossPlatform,
                 std::string(64, 'b'),
                 std::nullopt,
                 "Quarrin",
                 true};
  C::Hello bare = hello;
  bare.blind_lookup_tag_hex.reset();
  bare.client_label.reset();
  bare.request_trust_pair = false;
  DisplayInfo display{7, "Built-in \"Retina\" Display", -1920, 0, 3024, 1964, 2.0f, 120, true, false};
  std::vector<ControlMsg> out = {
      {hello},
      {bare},
      {C::HelloAck{65535,
                   DeviceId("210592933"),
                   std::string(64, 'c'),
                   OsKind::Windows,
                   {display, display},
                   AuthMode::TrustedPubkeyOnly,
                   std::string(64, 'd')}},
      {C::HelloAck{1, DeviceId("x"), "", OsKind::Unknown, {}, AuthMode::ManualApprove, std::nullopt}},
      {C::Spake2ClientMsg{std::string(64, 'e'), std::string(64, 'f')}},
      {C::Spake2ClientMsg{std::string(64, 'e'), std::nullopt}},
      {C::Spake2ServerMsg{std::string(64, '1'), std::string(64, '2')}},
      {C::AuthResult{true, uuid(0x10), SessionMode::View, std::nullopt, std::nullopt}},
      {C::AuthResult{false, std::nullopt, SessionMode::Control, kU64Max, "wrong passcode \xe5\xaf\x86\xe7\xa0\x81"}},
      {C::SelectDisplay{4294967295u}},
      {C::SetQuality{QualityPreset::Ultra120, 20000}},
      {C::SetQuality{QualityPreset::LosslessText444, std::nullopt}},
      {C::SetPrivacyCurtain{true, false}},
      {C::RequestKeyframe{KeyframeReason::PathMigration, kU64Max}},
      {C::RequestKeyframe{KeyframeReason::PacketLossPli, std::nullopt}},
      {C::RequestControlUpgrade{}},
      {C::ControlUpgradeResult{true}},
      {C::Ping{7, 1500000}},
      {C::Pong{kU64Max, 0, 250, 10000}},
      {C::PathUpgradeNotice{ConnectionPath::P2pDirect, 0.1f}},
      {C::Telemetry{telemetry()}},
      {C::Disconnect{"user_disconnect"}},
  };
  for (auto& e : input_events()) out.push_back({C::Input{e}});
  return out;
}

std::vector<PtyMsg> pty_messages() {
  return {
      {PtyMsg::Open{uuid(1), 80, 24, "zsh"}},
      {PtyMsg::Open{uuid(1), 0, 65535, std::nullopt}},
      {PtyMsg::Opened{uuid(1), "PowerShell 7", OsKind::Windows}},
      {PtyMsg::Input{uuid(1), {0x6C, 0x73, 0x0D}}},
      {PtyMsg::Output{uuid(1), {0x00, 0xFF, 0x1B, '[', 'm'}}},
      {PtyMsg::Output{uuid(1), {}}},
      {PtyMsg::Resize{uuid(1), 120, 40}},
      {PtyMsg::Close{uuid(1), -1, "client_closed"}},
      {PtyMsg::Close{uuid(1), std::nullopt, std::nullopt}},
  };
}

std::vector<FileTransferMsg> file_messages() {
  using FT = FileTransferMsg;
  FileEntry dir{"Documents", "C:\\Users\\me\\Documents", true, 0, -1};
  FileEntry file{"notes.txt", "/home/me/notes.txt", false, kU64Max, std::numeric_limits<std::int64_t>::min()};
  return {
      {FT::ListDir{3, "/tmp"}},
      {FT::DirListing{kU64Max, "/", {dir, file}}},
      {FT::DirListing{0, "/empty", {}}},
      {FT::StartUpload{uuid(2), "/tmp/x", 1 << 20, 0, std::string(64, '0'), true}},
      {FT::StartDownload{uuid(2), "/etc/hosts", 4096}},
      {FT::Chunk{uuid(2), 131072, true, {0x28, 0xB5, 0x2F, 0xFD}}},
      {FT::Chunk{uuid(2), 0, false, {}}},
      {FT::Complete{uuid(2), "", 0}},
      {FT::Error{7, std::nullopt, "no such directory"}},
      {FT::Error{std::nullopt, uuid(2), "disk full"}},
      {FT::Error{std::nullopt, std::nullopt, ""}},
  };
}

std::vector<PortForwardMsg> port_forward_messages() {
  using PF = PortForwardMsg;
  return {
      {PF::OpenTunnel{uuid(3), ForwardProto::Tcp, "db.internal", 5432}},
      {PF::OpenTunnel{uuid(3), ForwardProto::Udp, "::1", 65535}},
      {PF::TunnelOpened{uuid(3), true, std::nullopt, std::nullopt}},
      {PF::TunnelOpened{uuid(3), false, "denied", TunnelErrorCode::SessionModeForbidden}},
      {PF::TunnelOpened{uuid(3), false, std::nullopt, TunnelErrorCode::TimedOut}},
      {PF::Data{uuid(3), {0, 255}}},
      {PF::Close{uuid(3)}},
  };
}

std::vector<ClipboardMsg> clipboard_messages() {
  using CB = ClipboardMsg;
  return {
      {CB::Text{kU64Max, "say \"hi\"\\\tnow \xf0\x9f\x98\x80 \xe4\xbd\xa0\xe5\xa5\xbd\x01"}},
      {CB::Text{0, ""}},
      {CB::ImageOffer{1, "image/png", 1024, std::string(64, 'e')}},
      {CB::ImagePull{1}},
      {CB::ImageChunk{1, 0, 1024, {1, 2, 3}}},
      {CB::ImageChunk{1, 1024, 1024, {}}},
  };
}

std::vector<CursorPacket> cursor_packets() {
  return {
      {kU64Max, true, 0.5f, 1.0f / 3, 65535, 0, 32, 32, std::vector<std::uint8_t>{255, 0, 0, 255}},
      {0, false, -0.25f, 2.0f, 0, 0, 0, 0, std::nullopt},
      {1, true, 0, 0, 0, 0, 0, 0, std::vector<std::uint8_t>{}},
  };
}

VideoMessage video(bool keyframe, std::size_t media_bytes) {
  VideoFrameMeta meta{kU64Max,
                      1700000000000000,
                      2,
                      3840,
                      2160,
                      CodecKind::Av1,
                      PixelFormat::Nv12,
                      keyframe,
                      !keyframe,
                      keyframe ? std::nullopt : std::optional<std::uint64_t>(41),
                      {{0, 0, 16, 16}, {4294967295u, 1, 2, 3}}};
  std::vector<std::uint8_t> bytes(media_bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return {meta, bytes};
}

AudioMessage audio() { return {{9, 123456, 48000, 2, true}, {0xFC, 0xFF, 0xFE}}; }

std::vector<WireMessage> wire_messages() {
  std::vector<WireMessage> out;
  for (auto& m : control_messages()) out.push_back({m});
  out.push_back({video(true, 3)});
  out.push_back({video(false, 0)});
  out.push_back({audio()});
  for (auto& m : cursor_packets()) out.push_back({m});
  for (auto& m : clipboard_messages()) out.push_back({m});
  for (auto& m : pty_messages()) out.push_back({m});
  for (auto& m : file_messages()) out.push_back({m});
  for (auto& m : port_forward_messages()) out.push_back({m});
  return out;
}

BlindPeerBundle bundle() {
  return {DeviceId("785628869"),     std::string(64, 'a'), OsKind::Windows,
          "studio \xe2\x80\x94 mac", candidates(),         NatType::PortRestrictedCone};
}

std::vector<SignalingMsg> signaling_messages() {
  using SG = SignalingMsg;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 203;
  mapped[15] = 7;
  const SocketAddr mapped_addr = SocketAddr::v6(mapped, 443);
  const std::int64_t t = 1735787045;
  return {
      {SG::Register{DeviceId("123456789"), "ab", OsKind::Ios, "proof-c0ffee", candidates(), "sig", t}},
      {SG::Register{DeviceId("123456789"), "ab", OsKind::Ios, std::nullopt, {}, "sig", -1}},
      {SG::RegisterAck{true, v4(1, 40000), NatType::Symmetric, std::nullopt, t}},
      {SG::RegisterAck{false, mapped_addr, NatType::Unknown, "banned", std::nullopt}},
      {SG::QueryPeer{DeviceId("1"), DeviceId("2"), "pk", candidates(), "nonce", "sig"}},
      {SG::PunchOffer{DeviceId("1"), "pk", candidates(), "nonce", "sig"}},
      {SG::PunchAnswer{DeviceId("1"), DeviceId("2"), "pk", {}, "nonce", "sig"}},
      {SG::PeerOffline{DeviceId("1"), "gone"}},
      {SG::RelayAllocate{"relay-session-token-1", DeviceId("1"), DeviceId("2"), "proof-c0ffee"}},
      {SG::RelayAllocate{"relay-session-token-1", DeviceId("1"), DeviceId("2"), std::nullopt}},
      {SG::RelayReady{"relay-session-token-1", v4(2, 28417), v6_scoped()}},
      {SG::Heartbeat{DeviceId("1"), std::numeric_limits<std::int64_t>::min()}},
      {SG::PublishCodeSlot{std::string(64, 'a'), "QUJD", 4294967295u, "proof-c0ffee", t, true, "cookie", "pk", "sig",
                           kU64Max}},
      {SG::PublishCodeSlot{std::string(64, 'a'), "QUJD", 0, std::nullopt, t, false, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt}},
      {SG::PublishCodeSlotAck{true, v4(3, 1), NatType::FullCone, "spk", v4(4, 28417), v4(4, 443), std::nullopt, t,
                              std::string(64, 'a')}},
      {SG::PublishCodeSlotAck{false, v4(3, 1), NatType::UdpBlocked, "spk", v4(4, 28417), v4(4, 443), "full",
                              std::nullopt, std::nullopt}},
      {SG::RevokeCodeSlot{std::string(64, 'a'), std::nullopt, t, "cookie", std::nullopt}},
      {SG::ClaimCodeSlot{std::string(64, 'a'), "QUJD", "proof-c0ffee", t, "cookie", "sig", 12345}},
      {SG::ClaimCodeSlot{std::string(64, 'a'), "QUJD", std::nullopt, t, std::nullopt, std::nullopt, std::nullopt}},
      {SG::CodeSlotMatched{std::string(64, 'a'), "QUJD", mapped_addr, "relay-session-token-2", v4(5, 28417), v4(5, 443),
                           "relay-role-token-3"}},
      {SG::CodeSlotMatched{std::string(64, 'a'), "QUJD", v4(6, 9), "relay-session-token-2", v4(5, 28417), v4(5, 443),
                           std::nullopt}},
      {SG::CodeSlotUnavailable{"clock_skew", 30, t}},
      {SG::CodeSlotUnavailable{"not_found", std::nullopt, std::nullopt}},
      {SG::HubProbe{"000102030405060708090a0b"}},
      {SG::HubProbeAck{"000102030405060708090a0b", "1.4.0", "open", "eu-west", kU64Max, true, false, t}},
      {SG::HubProbeAck{"n", "v", "m", std::nullopt, 0, false, true, -5}},
      {SG::ChallengeRequired{"c00c1e", 65535, 255}},
      {SG::ChallengeRequired{"c00c1e", 0, std::nullopt}},
  };
}

}  // namespace quarrin::peer::samples
