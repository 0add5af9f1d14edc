#pragma once
// The state every request of the application socket receives, and the daemon's shutdown flag.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quarrin/base/json.hpp"
#include "quarrin/daemon/engines.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/watch.hpp"
#include "quarrin/sftp/listing.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::ssh {
class SessionManager;
}

namespace quarrin::daemon {

class GuiHub;
class LantheBridge;

// The shutdown flag: false while running, raised once to true. Every long-lived task holds a
// receiver and ends when it reads true or when every sender is gone.
using ShutdownSender = rt::watch::Sender<bool>;
using ShutdownReceiver = rt::watch::Receiver<bool>;

// A method's result, or the error to answer with.
using MethodOutcome = std::variant<json::Value, protocol::RpcError>;

struct DaemonState;
using MethodDispatcher =
    std::function<rt::awaitable<MethodOutcome>(std::shared_ptr<DaemonState>, std::string, std::optional<json::Value>)>;

// Built once at start-up and shared with the accept loop, every connection and every request.
// An engine that is not part of this build is null.
struct DaemonState {
  std::filesystem::path data_dir;
  rt::Clock::time_point started_at = rt::Clock::now();  // core.status measures uptime from it
  std::optional<storage::Storage> storage;
  // The session registry, which the router drives; `sessions` is the same registry as the core's
  // PTY workers and bridges see it (a test may put a fake there and leave the registry empty).
  std::shared_ptr<ssh::SessionManager> session_manager;
  std::shared_ptr<SessionEngine> sessions;
  std::shared_ptr<PortForwardEngine> port_forwards;
  std::shared_ptr<RdpTunnelEngine> rdp_tunnels;
  std::shared_ptr<PeerSessionPool> peer_pool;
  // The bridge between saved hosts and the pool (src/lanthe_bridge.hpp): the peer methods' own.
  std::shared_ptr<LantheBridge> peer_bridge;
  std::shared_ptr<McpRuntimeControl> mcp_runtime;
  std::shared_ptr<McpGatewayControl> mcp_gateway;
  std::shared_ptr<const CommandPolicy> policy;  // the router's policy engine
  std::shared_ptr<GuiHub> hub;
  // The directory listings sftp.list hands out page by page, between their pages.
  std::shared_ptr<sftp::DirectoryListings> sftp_listings = std::make_shared<sftp::DirectoryListings>();
  ShutdownSender shutdown_tx;
  // Told when the store was compared with what the application keeps outside it (or was told
  // nothing was kept): the store watch then sends the application what the store holds.
  std::shared_ptr<rt::Notify> store_compared = std::make_shared<rt::Notify>();
  // Answers requests instead of dispatch_method when set (tests put fakes here).
  MethodDispatcher dispatcher;
};

}  // namespace quarrin::daemon
