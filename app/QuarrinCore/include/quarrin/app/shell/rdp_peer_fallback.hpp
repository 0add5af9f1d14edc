#pragma once
// The ways on for an RDP session that reached its host through a Brisle peer and found the RDP
// port refused (a Windows Home edition, Remote Desktop switched off): the failure overlay's
// banner shows by the rule below and offers a remote PowerShell terminal to the same peer device
// in the same pane, or the hand-off of the device to the Brisle desktop application through a
// "brisle://" link.
//
// The peer stack does not run in this version's daemon: the terminal fallback fails (a session
// without a peer target with the RPC error -32602, any other because peer terminals are not
// available) and the pane shows its toast; the hand-off link is built and handed to the desktop.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

namespace rdp_peer {

// What decides whether a session's route passes through a peer.
struct Route {
  std::optional<ProxyType> host_proxy;          // of the host resolved for the session
  std::optional<ProxyType> unsaved_spec_proxy;  // of the session's unsaved RDP target
  std::optional<std::string> tunnel_summary;    // of the session's RDP tunnel record
};
// The session is an RDP one in the error state, its route passes through a Brisle peer (the
// host's or the unsaved target's proxy, the external badge, or the tunnel's route), and it failed
// on the refused port ("rdp_port_refused" as its code or in its message; "rdp_tunnel_failed" with
// "connection refused" or "拒绝连接" in its message). Compared lower-cased.
bool is_rdp_port_refused_on_brisle(const SessionInfo& session, const Route& route);
bool is_rdp_port_refused_on_brisle(const AppStore& store, const SessionInfo& session);

// The peer target text of the session: the Brisle proxy address of its host or unsaved target.
std::optional<std::string> peer_target(const AppStore& store, std::uint32_t session_id);
// The hand-off link for a peer target text: a "brisle://" text as it is; a device id as
// "brisle://connect/<id>?mode=control"; a direct address as its direct link; a saved Brisle host
// ("host:<id>") by its own target; none for a one-time code or an empty text.
std::optional<std::string> handoff_url_for_target(const AppStore& store, std::string_view target);
std::optional<std::string> handoff_url(const AppStore& store, std::uint32_t session_id);

// The terminal fallback as this version can run it: never succeeds (see above).
boost::asio::awaitable<SessionInfo> fallback_rdp_session_to_brisle_pty(AppStore& store, std::uint32_t session_id);

struct Texts {
  std::string banner;
  std::string terminal_button;
  std::string handoff_button;
};
Texts texts();
std::string switched_toast();
std::string failed_toast(const std::string& description);
std::string no_link_toast();
std::string launch_failed_toast();

}  // namespace rdp_peer
}  // namespace quarrin::app
