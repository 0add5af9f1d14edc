#pragma once
// The ways on for an RDP session that reached its host through a Brisle peer and found the RDP
// port refused (a Windows Home edition, Remote Desktop switched off): the failure overlay's
// banner shows by the rule below and offers a remote PowerShell terminal to the same peer device
// in the same pane, or the hand-off of the device to the Brisle desktop application through a
// "brisle://" link.
//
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

// A peer terminal (120 by 36) in the pane that shows the session (a new tab when none does), the
// failed session closed by the open: a route "host:<id>" of a saved peer host reopens that host;
// otherwise the route's device id, one-time code or direct address (port 28418 by default) opens
// unsaved, with the session's passcode, else its host's, else that of the first saved peer host
// for the same device or address (its passcode, else its password). Throws -32004 for an unknown
// session, -32602 when the route names no peer, and the opener's failures.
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
