#pragma once
// The long-lived tasks that turn engine broadcasts into application traffic: session events and
// PTY output to every connected application, port-forward statuses as events, and the start of a
// host's auto-start port forwards whenever one of its sessions connects.
#include <memory>
#include <string_view>

#include "quarrin/daemon/engines.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/state.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::daemon {

// Each subscribes before it returns, so no event published after the call is missed.
rt::JoinHandle<void> spawn_session_event_bridge(const rt::any_executor& ex, std::shared_ptr<SessionEngine> sessions,
                                                std::shared_ptr<GuiHub> hub, ShutdownReceiver shutdown);
rt::JoinHandle<void> spawn_port_forward_event_bridge(const rt::any_executor& ex,
                                                     std::shared_ptr<PortForwardEngine> port_forwards,
                                                     std::shared_ptr<GuiHub> hub, ShutdownReceiver shutdown);
rt::JoinHandle<void> spawn_auto_start_port_forwards_bridge(const rt::any_executor& ex,
                                                           std::shared_ptr<SessionEngine> sessions,
                                                           std::shared_ptr<PortForwardEngine> port_forwards,
                                                           storage::Storage store, ShutdownReceiver shutdown);
// Once, at start-up: every saved rule marked auto_start is started unless it runs, each in a
// task of its own; failures are logged as the bridge logs them.
void start_auto_start_port_forwards(const rt::any_executor& ex, std::shared_ptr<PortForwardEngine> port_forwards,
                                    storage::Storage store);

// The key under which an RDP tunnel's inline credentials are bound: the id itself when it is a
// UUID text, else a UUID at its end, else a 128-bit FNV-1a hash of the trimmed id.
TunnelKey tunnel_id_to_uuid(std::string_view tunnel_id);

}  // namespace quarrin::daemon
