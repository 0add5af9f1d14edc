#pragma once
// The peer-desktop host tunnel sheet as plain data: the form of each tunnel kind (SSH, screen
// sharing, RDP) through a saved peer host, whether it can be submitted, the snapshot a launch
// takes, and the one store operation that snapshot runs. The window draws the form and keeps one
// instance while the sheet is open; nothing here is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {
class AppStore;
class LanguageStore;
}  // namespace quarrin::app

namespace quarrin::app::sidebar {

using TunnelMode = BrisleTunnelSheetTarget::Mode;

// The texts and defaults of one tunnel kind, in the sheet's language.
struct TunnelModeTexts {
  std::string segment_label;
  std::string header_title;
  std::string submit_title;
  std::uint16_t default_port = 0;
  std::string initial_target;
  std::string saved_name_suffix;
};
TunnelModeTexts tunnel_mode_texts(TunnelMode mode, const LanguageStore& l10n);

struct TunnelForm {
  TunnelMode mode = TunnelMode::Ssh;
  std::string ssh_username = "root";
  std::string ssh_target = "127.0.0.1:22";
  SecretString ssh_password;
  bool open_sftp_panel = false;
  std::string vnc_target = "127.0.0.1:5900";
  std::string rdp_username = "Administrator";
  std::string rdp_domain;
  SecretString rdp_password;
  std::string rdp_target = "127.0.0.1:3389";
  bool save_as_host = false;
  std::string save_host_name;
  bool is_submitting = false;
  std::optional<std::string> error_message;

  // Required fields of the mode not blank, and no launch running.
  bool can_submit() const;
  // The peer host's name and the mode's suffix: "lab (SSH)".
  std::string default_saved_name(const HostItem& peer, const LanguageStore& l10n) const;
};

struct SshTunnelLaunch {
  std::optional<std::string> username;
  std::string host;
  std::uint16_t port = 22;
  std::optional<SecretString> password;
  bool open_sftp_panel = false;
  bool save_as_host = false;
  std::string save_name;
  friend bool operator==(const SshTunnelLaunch&, const SshTunnelLaunch&) = default;
};
struct VncTunnelLaunch {
  std::string host;
  std::uint16_t port = 5900;
  friend bool operator==(const VncTunnelLaunch&, const VncTunnelLaunch&) = default;
};
struct RdpTunnelLaunch {
  std::string username;
  std::optional<std::string> domain;
  std::optional<SecretString> password;
  std::string host;
  std::uint16_t port = 3389;
  bool save_as_host = false;
  std::string save_name;
  friend bool operator==(const RdpTunnelLaunch&, const RdpTunnelLaunch&) = default;
};
using TunnelLaunch = std::variant<SshTunnelLaunch, VncTunnelLaunch, RdpTunnelLaunch>;

// What a launch sends, taken from the form at the moment of the press: texts trimmed, a blank
// password or domain absent, targets split with the mode's default port, the Domain field winning
// over a domain typed before a backslash, a blank save name replaced by the default one.
TunnelLaunch snapshot(const TunnelForm& form, const HostItem& peer, const LanguageStore& l10n);

// What the sheet does once the store answers: close (SSH, RDP), or close with a toast (screen
// sharing's status message).
struct TunnelLaunchOutcome {
  std::optional<std::string> toast;
};
// Runs the snapshot's one store operation (in a new tab; screen sharing picks its own local port
// and opens the viewer). Throws what the store throws.
boost::asio::awaitable<TunnelLaunchOutcome> run_tunnel_launch(AppStore& store, HostItem peer, TunnelLaunch launch);

}  // namespace quarrin::app::sidebar
