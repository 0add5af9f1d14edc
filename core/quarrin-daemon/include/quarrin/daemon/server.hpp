#pragma once
// The daemon's socket servers and its life: the gui.sock accept loop with one connection task
// per application (frame loop, per-request tasks, writer, PTY workers), the mcp.sock accept loop,
// and DaemonServer, which builds everything at start and takes it down again.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/daemon/state.hpp"
#include "quarrin/protocol/bytes.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::mcp {
class McpGateway;
}

namespace quarrin::daemon {

// Requests whose task is left running when their connection ends; every other one is cancelled.
inline constexpr std::array<std::string_view, 7> kDisconnectSurvivingMethods{
    "core.shutdown",      "sessions.close",     "mcp.set_enabled",        "rdp.tunnel_close",
    "port_forwards.stop", "core.configure_mcp", "port_forwards.stop_all",
};

inline constexpr int kGuiSocketBufferBytes = 256 * 1024;
// Requests of one application connection that may be open at once (running, or answered with
// an answer the client may not have read yet); beyond it the connection's frames wait in its
// socket.
inline constexpr std::size_t kMaxRequestsInFlight = 32;
// Bytes of answers one connection may hold in the daemon at once (answers queued, written but
// not seen read, and what its running requests are expected to answer); a request that would
// go past it waits, unless the connection has nothing else open. A sender that never reads then
// costs about this much, however large each answer is.
inline constexpr std::size_t kMaxAnswerBytesInFlight = 512 * 1024;
// What a request of a method not answered yet is expected to answer: the first requests of a
// burst of large answers start two at a time.
inline constexpr std::size_t kUnknownAnswerEstimate = 256 * 1024;
// A connection held at that bound by answers it does not read, whose client takes nothing out
// of its socket for this long, is closed.
inline constexpr std::chrono::milliseconds kUnreadAnswersLimit{2000};
// How long a connection may hold a frame it has begun without sending more of it.
inline constexpr std::chrono::milliseconds kPartialFrameIdleLimit{10000};

// Accepts application connections until the shutdown flag is raised, then removes the socket
// file (while it is still its own), closes the listener and cancels the connections. A peer
// running under another uid than the daemon's is refused and closed.
rt::JoinHandle<void> spawn_gui_accept_loop(const rt::any_executor& ex, UnixListener listener,
                                           std::shared_ptr<DaemonState> state, ShutdownReceiver shutdown);

// The response as one frame payload: compact JSON, or the compact internal_error response
// "RPC response exceeds 4 MiB frame limit" (same id) when the text is longer than a frame holds.
// Nothing when even that cannot be written.
// With `secret`, the answer's text leaves no copy behind: written into a buffer of its final
// size and wiped once the frame is sent.
std::optional<protocol::Bytes> encode_response_payload(const protocol::RpcResponse& response, std::uint64_t client_id,
                                                       bool secret = false);

// Accepts MCP clients on mcp.sock until the shutdown flag is raised, then cancels them; each
// connection is served by the gateway's line transport. Same peer check as gui.sock.
rt::JoinHandle<void> spawn_mcp_uds_accept_loop(const rt::any_executor& ex, UnixListener listener,
                                               std::shared_ptr<mcp::McpGateway> gateway, ShutdownReceiver shutdown);

// The running daemon.
class DaemonServer {
 public:
  static constexpr auto kTaskStopLimit = std::chrono::milliseconds(500);

  // Data directory, lock, store, hub and engines, both sockets, the background tasks. On failure
  // everything done so far is undone and the step's DaemonError is thrown. A lock held by a
  // daemon without its gui.sock (one stopping) is waited for, up to 10 s; one whose socket is
  // there is refused at once.
  static rt::awaitable<std::unique_ptr<DaemonServer>> start(DaemonConfig config);

  // Returns once the shutdown flag is raised (core.shutdown, the watchdog) or abandoned.
  rt::awaitable<void> wait_for_shutdown();
  // Raises the flag, closes the clients, stops the engines together, gives each background task
  // 500 ms before aborting it, releases the lock. Each socket file goes before its listener
  // closes, and only while it is still this daemon's. Runs once.
  rt::awaitable<void> shutdown();
  // Without a graceful shutdown: the same clean-up without waiting.
  ~DaemonServer();

  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  const std::shared_ptr<DaemonState>& state() const noexcept { return state_; }
  const DaemonConfig& config() const noexcept { return config_; }

 private:
  DaemonServer() = default;

  DaemonConfig config_;
  std::shared_ptr<DaemonState> state_;
  ShutdownSender shutdown_tx_;
  ShutdownReceiver shutdown_rx_;
  std::atomic<bool> shutdown_done_{false};
  std::vector<rt::JoinHandle<void>> tasks_;
  SocketFile gui_socket_;
  SocketFile mcp_socket_;
  std::optional<InstanceLock> lock_;
};

// Start, run until a shutdown is requested or SIGINT/SIGTERM arrives, shut down. Only the start
// fails (DaemonError).
rt::awaitable<void> run_daemon(DaemonConfig config);

}  // namespace quarrin::daemon
