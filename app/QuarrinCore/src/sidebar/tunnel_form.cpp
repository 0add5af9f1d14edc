// The peer-desktop host tunnel sheet's form, snapshot and launch.
#include "quarrin/app/sidebar/tunnel_form.hpp"

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/peer/peer_tunnels.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::sidebar {

namespace {

bool filled(std::string_view text) { return brisle_ui::non_empty_string(text).has_value(); }

// Trimmed like the other fields; a blank one is none. The trimmed copy is wiping storage too.
std::optional<SecretString> secret_of(const SecretString& typed) {
  const std::string_view t = text::trim(typed.view());
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

}  // namespace

TunnelModeTexts tunnel_mode_texts(TunnelMode mode, const LanguageStore& l) {
  switch (mode) {
    case TunnelMode::Ssh:
      return {"SSH (:22)",
              l.t("SSH Tunnel via Brisle", "通过 Brisle 的 SSH 隧道"),
              l.t("Connect SSH Tunnel", "连接 SSH 隧道"),
              22,
              "127.0.0.1:22",
              " (SSH)"};
    case TunnelMode::Vnc:
      return {"VNC (:5900)",
              l.t("Screen Sharing via Brisle", "通过 Brisle 的屏幕共享"),
              l.t("Open Screen Sharing", "打开屏幕共享"),
              5900,
              "127.0.0.1:5900",
              " (VNC)"};
    case TunnelMode::Rdp:
      return {"RDP (:3389)",
              l.t("Windows RDP via Brisle", "通过 Brisle 的 Windows RDP"),
              l.t("Connect Windows Desktop", "连接 Windows 桌面"),
              3389,
              "127.0.0.1:3389",
              " (RDP)"};
  }
  return {};
}

bool TunnelForm::can_submit() const {
  if (is_submitting) return false;
  switch (mode) {
    case TunnelMode::Ssh: return filled(ssh_username) && filled(ssh_target);
    case TunnelMode::Vnc: return filled(vnc_target);
    case TunnelMode::Rdp: return filled(rdp_username) && filled(rdp_target);
  }
  return false;
}

std::string TunnelForm::default_saved_name(const HostItem& peer, const LanguageStore& l10n) const {
  return peer.name + tunnel_mode_texts(mode, l10n).saved_name_suffix;
}

TunnelLaunch snapshot(const TunnelForm& f, const HostItem& peer, const LanguageStore& l10n) {
  const std::string save_name =
      brisle_ui::non_empty_string(f.save_host_name).value_or(f.default_saved_name(peer, l10n));
  switch (f.mode) {
    case TunnelMode::Ssh: {
      const auto target = brisle_ui::parse_host_and_port(f.ssh_target, 22);
      return SshTunnelLaunch{brisle_ui::non_empty_string(f.ssh_username),
                             target.host,
                             target.port,
                             secret_of(f.ssh_password),
                             f.open_sftp_panel,
                             f.save_as_host,
                             save_name};
    }
    case TunnelMode::Vnc: {
      const auto target = brisle_ui::parse_host_and_port(f.vnc_target, 5900);
      return VncTunnelLaunch{target.host, target.port};
    }
    case TunnelMode::Rdp: {
      const auto user = brisle_ui::parse_domain_and_username(f.rdp_username, "Administrator");
      auto domain = brisle_ui::non_empty_string(f.rdp_domain);
      if (!domain) domain = user.domain;
      const auto target = brisle_ui::parse_host_and_port(f.rdp_target, 3389);
      return RdpTunnelLaunch{user.username,  domain,   secret_of(f.rdp_password), target.host, target.port,
                             f.save_as_host, save_name};
    }
  }
  return VncTunnelLaunch{};
}

boost::asio::awaitable<TunnelLaunchOutcome> run_tunnel_launch(AppStore& store, HostItem peer, TunnelLaunch launch) {
  PeerTunnels& tunnels = store.peer_tunnels();
  if (auto* ssh = std::get_if<SshTunnelLaunch>(&launch)) {
    (void)co_await tunnels.open_ssh_tunnel_via_brisle_host(std::move(peer), ssh->username.value_or(""), ssh->host,
                                                           ssh->port, ssh->password, ssh->open_sftp_panel, true,
                                                           ssh->save_as_host, ssh->save_name);
    co_return TunnelLaunchOutcome{};
  }
  if (auto* rdp = std::get_if<RdpTunnelLaunch>(&launch)) {
    (void)co_await tunnels.open_rdp_tunnel_via_brisle_host(std::move(peer), rdp->username, rdp->domain, rdp->password,
                                                           rdp->host, rdp->port, true, rdp->save_as_host,
                                                           rdp->save_name);
    co_return TunnelLaunchOutcome{};
  }
  const auto& vnc = std::get<VncTunnelLaunch>(launch);
  const ScreenSharingTunnelResult result =
      co_await tunnels.open_screen_sharing_via_brisle_host(std::move(peer), vnc.host, vnc.port, std::nullopt, true);
  co_return TunnelLaunchOutcome{result.status_message};
}

}  // namespace quarrin::app::sidebar
