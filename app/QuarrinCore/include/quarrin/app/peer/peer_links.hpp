#pragma once
// Peer desktops reached without a saved host and handed to other programs: quick connects by
// one-time code or device id (a terminal on the peer, or SSH through it), a saved host's peer
// target (`resolve_brisle_host_target`, the one place that works it out), the hand-off links that
// open the peer in the Brisle application, a terminal on the peer behind a proxied host, and the
// per-host hub node. A passcode never reaches a title, a badge, a toast or a log: it travels in
// the unsaved session's kept credential, wiped when the session goes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

// Opens a link with the desktop's handler (xdg-open through QDesktopServices in the window); false
// when nothing could take it. Tests record instead.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open_url(const std::string& url) = 0;
};

// The peer a saved host leads to.
struct BrislePeerTarget {
  BrisleTargetKind target_kind = BrisleTargetKind::DeviceId;
  std::optional<std::string> device_id{};    // nine digits
  std::optional<std::string> direct_addr{};  // "host:port"
  std::optional<HostItem> bastion_host{};    // the saved peer host that stands for it
  std::optional<std::string> hub_node_id{};  // none: the hub mode decides
  friend bool operator==(const BrislePeerTarget&, const BrislePeerTarget&) = default;
};

class PeerLinks {
 public:
  static constexpr std::uint16_t kSavedPeerPort = 28418;

  explicit PeerLinks(AppStore& store);

  // A terminal on the peer. A device id with a save name becomes a saved peer host first (its
  // passcode in the keyring) and opens as one; otherwise an unsaved terminal ("Brisle 123 456 789",
  // "Brisle Quick Connect"). Throws "Unsafe parameter in Brisle URI: Invalid 9-digit Brisle
  // DeviceId" / "... Invalid 8-character Brisle blind code" before anything opens.
  boost::asio::awaitable<SessionInfo> quick_connect_brisle_pty(std::string code_or_device_id, bool is_device_id,
                                                               std::optional<SecretString> passcode,
                                                               std::optional<BrisleShellKind> preferred_shell,
                                                               std::optional<std::string> save_as_host_name,
                                                               bool in_new_tab, std::optional<std::string> hub_node_id);
  // An unsaved SSH session to a machine the peer reaches, its stream through the peer.
  boost::asio::awaitable<SessionInfo> quick_connect_brisle_ssh(std::string code_or_device_id, bool is_device_id,
                                                               std::optional<SecretString> passcode,
                                                               std::string ssh_username, std::string target_host,
                                                               std::uint16_t target_port,
                                                               std::optional<SecretString> ssh_password,
                                                               bool in_new_tab, std::optional<std::string> hub_node_id);

  // An unsaved RDP desktop behind the peer ("RDP (123 456 789)", "RDP (Brisle Quick)"): the
  // target host and port, then the user ("DOMAIN\\user" or "user@domain" split; an explicit
  // domain wins) are checked before anything opens.
  boost::asio::awaitable<SessionInfo> quick_connect_brisle_rdp(
      std::string code_or_device_id, bool is_device_id, std::optional<SecretString> passcode, std::string rdp_username,
      std::optional<std::string> rdp_domain, std::optional<SecretString> rdp_password, std::string target_host,
      std::uint16_t target_port, bool in_new_tab, std::optional<std::string> hub_node_id);
  // A device saved as a peer host (port 28418, user "brisle", the passcode in the keyring when
  // given), as the quick connects save one. Throws what saving throws.
  boost::asio::awaitable<HostItem> save_brisle_device_host(std::string name, std::string device_id,
                                                           BrisleShellKind shell,
                                                           std::optional<std::string> hub_node_id,
                                                           std::optional<SecretString> passcode);

  std::optional<BrislePeerTarget> resolve_brisle_host_target(const HostItem& host) const;
  std::optional<std::string> build_brisle_handoff_url(const HostItem& host, peer::BrisleHandoffMode mode,
                                                      std::optional<BrisleShellKind> shell) const;
  // The remote-screen hand-off of a live session's peer (control mode); none for a one-time code.
  std::optional<std::string> build_brisle_desktop_handoff_url(std::uint32_t session_id) const;

  // A peer host opens itself; an SSH or RDP host routed through a peer opens a terminal on that
  // peer (its saved peer host when one stands for it, else an unsaved terminal).
  boost::asio::awaitable<SessionInfo> open_brisle_terminal_for_proxy_host(HostItem host,
                                                                          std::optional<BrisleShellKind> shell,
                                                                          bool in_new_tab);
  // Pins (or, blank, unpins) the hub node of a host's peer connections; other `extra` keys stay.
  boost::asio::awaitable<HostItem> update_host_sorvane_node(HostItem host, std::optional<std::string> hub_node_id);

  // Hands the link to the Brisle application; false (and the text below for the user) when no
  // program took it.
  void set_url_opener(std::shared_ptr<UrlOpener> opener) { opener_ = std::move(opener); }
  bool open_handoff_url(const std::string& url) const;
  static std::string handoff_failure_text();

 private:
  std::optional<BrislePeerTarget> peer_host_target(const HostItem& host) const;

  AppStore& store_;
  std::shared_ptr<UrlOpener> opener_;
};

}  // namespace quarrin::app
