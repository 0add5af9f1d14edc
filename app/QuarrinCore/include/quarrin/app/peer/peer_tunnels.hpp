#pragma once
// A saved peer host (protocol brisle) used as a bastion: SSH and RDP sessions to machines the peer
// reaches, unsaved or first saved as sidebar hosts whose proxy is "host:<peer host id>"; and screen
// sharing (VNC) through a peer or SSH host over a loopback local forward from port 15900 up,
// opened as "vnc://127.0.0.1:<port>" with the desktop's handler. One screen-sharing launch runs
// per host, target host (any case) and port; a second request waits for it and shares its result.
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

struct ScreenSharingTunnelResult {
  PortForwardItem port_forward{};
  std::uint16_t bound_port = 0;
  std::string vnc_url{};
  bool launched_screen_sharing = false;
  std::string status_message{};
};

class PeerTunnels {
 public:
  static constexpr std::uint16_t kFirstScreenSharingPort = 15900;

  explicit PeerTunnels(AppStore& store);
  ~PeerTunnels();

  // Host, port and user checked first. Unsaved: labelled "<user>@<peer name>[:port]" for a
  // loopback target, else "<user>@<host>:<port>", badge "Brisle SSH". Saved: "<peer> · SSH" unless
  // named, user "root" when empty, agent authentication without a password.
  boost::asio::awaitable<SessionInfo> open_ssh_tunnel_via_brisle_host(
      HostItem peer, std::string ssh_username, std::string target_host, std::uint16_t target_port,
      std::optional<SecretString> ssh_password, bool open_sftp_panel, bool in_new_tab, bool save_as_host,
      std::optional<std::string> save_host_name);
  // Unsaved: "RDP (<peer name>)" for a loopback target, else "RDP (<host>:<port>)", badge
  // "Brisle RDP". Saved: "<peer> · RDP" unless named, the domain in the host's RDP settings.
  boost::asio::awaitable<SessionInfo> open_rdp_tunnel_via_brisle_host(
      HostItem peer, std::string rdp_username, std::optional<std::string> rdp_domain,
      std::optional<SecretString> rdp_password, std::string target_host, std::uint16_t target_port, bool in_new_tab,
      bool save_as_host, std::optional<std::string> save_host_name);

  // Reuses an active loopback forward of the host to the target, restarts a stopped one, or
  // saves and starts a new one on the first free loopback port from `preferred_local_port`
  // (15900 when none). A peer host is probed before a start. Failures are mapped to the
  // screen-sharing texts and kept in last_error; a created forward that does not start is deleted.
  boost::asio::awaitable<ScreenSharingTunnelResult> open_screen_sharing_via_brisle_host(
      HostItem host, std::string target_host, std::uint16_t target_port,
      std::optional<std::uint16_t> preferred_local_port, bool launch_viewer);

  // Launch keys of the screen-sharing requests still running.
  std::vector<std::string> in_flight_screen_sharing_keys() const;

 private:
  struct InFlight;
  boost::asio::awaitable<ScreenSharingTunnelResult> perform_screen_sharing(HostItem host, std::string valid_host,
                                                                           std::uint16_t valid_port,
                                                                           std::optional<std::uint16_t> preferred,
                                                                           bool launch_viewer);

  AppStore& store_;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
};

}  // namespace quarrin::app
