/*
 * Works out what a sidebar row shows from plain values: subtitles, status marks, title badges,
 * spoken descriptions and the look of the tunnels button. The functions keep no state, so the
 * model can call them on each data() request. Host subtitles start in address_subtitle(), which
 * hands one protocol on to peer_host_subtitle() and passes the finished line through shown_text().
 */
#include "quarrin/app/sidebar/rows.hpp"

#include <QString>
#include <algorithm>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/store/engines.hpp"

namespace quarrin::app::sidebar {

namespace {

// A host on this port is shown without a port number.
constexpr std::uint16_t kPeerDirectPort = 28418;

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

}  // namespace

std::string shown_text(std::string_view text) { return plain_line(text); }

StatusMark status_mark(bool connected, bool connecting, bool error) noexcept {
  // The order decides when several flags are set: a host with one live session and another being
  // opened shows Connecting, and an error shows only when neither of the others holds.
  if (connecting) return StatusMark::Connecting;
  if (connected) return StatusMark::Connected;
  if (error) return StatusMark::Error;
  return StatusMark::Idle;
}

ProtocolIcon protocol_icon(const HostItem& host) noexcept {
  switch (host.protocol) {
    case HostProtocol::Rdp: return ProtocolIcon::Desktop;
    case HostProtocol::Brisle: return ProtocolIcon::Bolt;
    case HostProtocol::Ssh: break;
  }
  return ProtocolIcon::None;
}

std::string peer_host_subtitle(const HostItem& host, const PeerTargetClassifier& classifier) {
  const BrisleHostConfig config = brisle_config(host);
  std::string where;
  // A direct address that is not blank is shown as entered. Otherwise the hostname stands in, with
  // the port if it is not the usual one: "box" on 9000 gives "box:9000".
  if (config.target_kind == BrisleTargetKind::DirectAddr) {
    where = config.direct_addr ? trimmed(*config.direct_addr) : std::string();
    if (where.empty()) {
      where = host.hostname;
      if (host.port != kPeerDirectPort) where += ":" + std::to_string(host.port);
    }
  } else {
    where = "ID " + classifier.format_device_id(config.device_id ? *config.device_id : host.hostname);
  }
  const std::string shell = config.preferred_shell == BrisleShellKind::Auto
                                ? TL("Auto Detect", "自动检测")
                                : std::string(shell_display_title(config.preferred_shell));
  return where + " \u00B7 " + shell;
}

std::string address_subtitle(const HostItem& host, const PeerTargetClassifier& classifier) {
  if (host.protocol == HostProtocol::Brisle) return shown_text(peer_host_subtitle(host, classifier));
  // The port is written only when it differs from the protocol's default: root on "box" with SSH
  // port 2222 gives "root@box:2222", with 22 just "root@box".
  const std::uint16_t default_port = host.protocol == HostProtocol::Rdp ? rdp_session::kDefaultPort : 22;
  std::string out = host.username + "@" + host.hostname;
  if (host.port != default_port) out += ":" + std::to_string(host.port);
  return shown_text(out);
}

// The order of the pushes is the order of the badges. An SSH host with an active tunnel and the
// legacy profile gives Tunnel, then Legacy. For Rdp the tunnel and mcp flags have no effect.
std::vector<TitleBadge> title_badges(const HostItem& host, bool tunnel_active) {
  std::vector<TitleBadge> out;
  switch (host.protocol) {
    case HostProtocol::Ssh:
      if (host.proxy_type == ProxyType::Brisle) out.push_back(TitleBadge::Route);
      if (tunnel_active) out.push_back(TitleBadge::Tunnel);
      if (host.mcp_enabled) out.push_back(TitleBadge::Mcp);
      if (host.crypto_profile == CryptoProfile::Legacy) out.push_back(TitleBadge::Legacy);
      break;
    case HostProtocol::Rdp:
      out.push_back(TitleBadge::Rdp);
      if (host.proxy_type == ProxyType::Brisle) out.push_back(TitleBadge::Route);
      break;
    case HostProtocol::Brisle:
      out.push_back(TitleBadge::BrisleProtocol);
      if (tunnel_active) out.push_back(TitleBadge::Tunnel);
      if (host.mcp_enabled) out.push_back(TitleBadge::Mcp);
      break;
  }
  return out;
}

std::string status_description(const LanguageStore& language, StatusMark mark) {
  switch (mark) {
    case StatusMark::Connecting: return language.t("Connecting", "连接中");
    case StatusMark::Connected: return language.t("Connected", "已连接");
    case StatusMark::Error: return language.t("Connection failed", "连接失败");
    // Idle has no text, which lets host_accessible_description() return the subtitle without a
    // trailing comma.
    case StatusMark::Idle: break;
  }
  return {};
}

std::string host_accessible_description(const LanguageStore& language, const std::string& subtitle, StatusMark mark) {
  const std::string status = status_description(language, mark);
  return status.empty() ? subtitle : subtitle + ", " + status;
}

std::string local_card_subtitle(const std::string& shell_name) { return shell_name + " \u00B7 ~"; }

LocalCardMark local_card_mark(std::int64_t active_count) noexcept {
  return active_count > 0 ? LocalCardMark::CountPill : LocalCardMark::EnvBadge;
}

TunnelsButtonLook tunnels_button_look(bool drawer_open, std::int64_t active_count) noexcept {
  TunnelsButtonLook look;
  // An open drawer outranks active tunnels in the choice of colours. Opening it turns the
  // background to LuminousCursor, so the pill swaps its fill and text colours to stay visible. The
  // pill itself depends on the count alone.
  const bool active = active_count > 0;
  look.filled_icon = drawer_open || active;
  look.icon = drawer_open ? Tone::DeepNavyDark : active ? Tone::LuminousCursor : Tone::MutedText;
  look.label = drawer_open ? Tone::DeepNavyDark : Tone::FrostText;
  look.pill = active;
  look.pill_text = drawer_open ? Tone::LuminousCursor : Tone::DeepNavyDark;
  look.pill_fill = drawer_open ? Tone::DeepNavyDark : Tone::LuminousCursor;
  look.background = drawer_open ? Tone::LuminousCursor : Tone::DeepNavy;
  look.background_opacity = drawer_open ? 1.0 : 0.85;
  return look;
}

}  // namespace quarrin::app::sidebar
