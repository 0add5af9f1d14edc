#pragma once
// What the sidebar asks about a saved peer host: the live pooled link that serves it (its path and
// round-trip time), the saved hosts that use it as their bastion, and a probe of its route through
// the daemon. The two queries never fail; they answer none or an empty list.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

inline constexpr std::chrono::milliseconds kBrisleHostProbeTimeout = std::chrono::seconds(20);

// The pooled link whose key is "<scope>::<key>" for the host's peer target (the scope the hub
// mode or the host's own hub node gives, "direct" for a direct address without one); else the
// first link keyed by the target alone, under any scope, or (for a device id) whose peer device
// id is the same nine digits. Keys compare without letter case. A one-time code has none.
std::optional<peer::BrislePoolEntry> active_brisle_pool_entry(AppStore& store, const HostItem& host);

// The saved hosts routed through the peer host `host_id` (proxy "host:<id>" exactly, in that case),
// by name without letter case; equal names keep the sidebar's order.
std::vector<HostItem> child_hosts_routed_through_brisle_bastion(const AppStore& store, const std::string& host_id);

// Asks the daemon whether the peer behind the saved host reaches the target (none: the peer
// itself). A blank host or port 0 is not sent. A successful probe refreshes the peer status (it
// may have made a pooled link); a failure is thrown unchanged and refreshes nothing.
boost::asio::awaitable<peer::BrisleHostProbeResult> probe_brisle_host(AppStore& store, std::string host_id,
                                                                      std::optional<std::string> target_host,
                                                                      std::optional<std::uint16_t> target_port);

}  // namespace quarrin::app
