#pragma once
// What the daemon core needs of the engines it wires together, as narrow interfaces: the core
// (connections, PTY workers, event bridges, start-up and shutdown) is written against these, and
// each engine is plugged in through a small adapter when it exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/protocol/bytes.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/event_bus.hpp"

namespace quarrin::daemon {

// One event of the session event bus: terminal output (PTY channel) or one of the four control
// events. The SSH engine's own event, so the registry's channels feed the bridges directly.
using SessionEvent = ssh::SessionEvent;
using SessionEventReceiver = rt::broadcast::Receiver<SessionEvent>;

// Why a keystroke or resize did not reach its session. A worker stops on the first two.
struct SessionActionError {
  enum class Kind { NotFound, Disconnected, Other };
  Kind kind = Kind::Other;
  std::string text;  // the engine's display text ("session 5 not found", ...)
};

// What handing input over without waiting came to: taken, refused with an error, or neither
// (earlier input still waits for the session: the caller waits its turn instead).
struct PtyInputHandOff {
  bool taken = false;
  std::optional<SessionActionError> error;
};

// The session manager as the daemon core uses it.
class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // Write to / resize the PTY of a session, waiting until the session has taken it.
  virtual rt::awaitable<std::optional<SessionActionError>> send_pty_input_bytes(std::uint32_t session_id,
                                                                                protocol::Bytes bytes) = 0;
  // Input handed to the session without waiting, in order with everything written before. The
  // bytes are the caller's: the session copies what it keeps.
  virtual PtyInputHandOff try_send_pty_input_bytes(std::uint32_t session_id, std::string_view bytes) = 0;
  virtual rt::awaitable<std::optional<SessionActionError>> resize_pty(std::uint32_t session_id, std::uint16_t cols,
                                                                      std::uint16_t rows) = 0;
  // How much input the session's server took so far (bytes, growing while it reads at all); none
  // when that is not known (not connected, a peer's terminal).
  virtual std::optional<std::uint64_t> pty_input_taken(std::uint32_t session_id) {
    (void)session_id;
    return std::nullopt;
  }
  // The session's server took none of its input for too long: its connection ends with `reason`.
  virtual void end_stalled_input(std::uint32_t session_id, text::PersonText reason) {
    (void)session_id;
    (void)reason;
  }
  virtual std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) = 0;
  // Every registered session, whatever its state, by session id.
  virtual std::vector<protocol::SessionInfo> list_sessions() = 0;
  // A receiver of the bus's control channel (control events).
  virtual SessionEventReceiver subscribe_control() = 0;
  // Calls `hook` with every terminal output, on the thread that publishes it (it must never
  // wait), until the handle goes.
  virtual ssh::PtyHookHandle add_pty_hook(ssh::PtyOutputHook hook) = 0;
  // Closes every session; returns when all are closed.
  virtual rt::awaitable<void> close_all() = 0;
  // Learns the session's login shell from the remote side (once; the policy rates its commands
  // by that shell's rules). Nothing by default.
  virtual rt::awaitable<void> learn_remote_shell(std::uint32_t session_id) { co_return; }
};

// The outcome of starting a saved port-forward rule unless it runs already.
struct ForwardStartOutcome {
  enum class Kind { Started, LeftAlone, Failed };
  Kind kind = Kind::Started;
  std::optional<protocol::PortForwardRuntimeStatus> status;  // Started
  std::string error;                                         // Failed: the engine's display text
};

// The port-forward manager as the daemon core uses it.
class PortForwardEngine {
 public:
  virtual ~PortForwardEngine() = default;
  virtual rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> subscribe() = 0;
  virtual rt::awaitable<ForwardStartOutcome> start_if_stopped(protocol::PortForward rule,
                                                              std::vector<protocol::Host> jump_chain) = 0;
  virtual rt::awaitable<void> stop_all() = 0;

  // What the RPC router needs to keep running forwards in step with the saved rules and hosts.
  // Statuses of the forwards held (only that host's when given), by forward id.
  virtual std::vector<protocol::PortForwardRuntimeStatus> list_statuses(std::optional<std::string> host_id) = 0;
  // Whether a forward with this rule id is registered (started and not yet stopped).
  virtual bool has_entry(const std::string& rule_id) = 0;
  // Stops one forward; a rule that is not running also yields its (stopped) status.
  virtual rt::awaitable<protocol::PortForwardRuntimeStatus> stop(std::string rule_id,
                                                                 std::optional<std::string> host_hint) = 0;
  // Stops every forward of the host and waits for them to end.
  virtual rt::awaitable<void> stop_for_host(std::string host_id) = 0;
  // Hosts with a live shared transport whose id is `host_id` or whose cached jump chain holds it.
  virtual std::vector<std::string> active_host_ids_referencing(const std::string& host_id) = 0;
  // The chain the host's transport uses when it next connects; connections are not touched.
  virtual void update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) = 0;
  // Starts the rule (a running instance is torn down first). Failures are the engine's
  // SshException, whose text the rule's status keeps.
  virtual rt::awaitable<protocol::PortForwardRuntimeStatus> start(protocol::PortForward rule,
                                                                  std::vector<protocol::Host> jump_chain) = 0;
  // A keep-alive on every host transport; dead ones go to reconnecting. How many did.
  virtual rt::awaitable<std::size_t> probe_all() = 0;
};

class RdpTunnelEngine {
 public:
  virtual ~RdpTunnelEngine() = default;
  virtual rt::awaitable<void> close_all() = 0;
  // Open tunnels by tunnel id.
  virtual std::vector<protocol::RdpTunnelInfo> list_tunnels() = 0;
  // Closes every tunnel of the host and waits for them to end.
  virtual rt::awaitable<void> close_for_host(std::string host_id) = 0;
  // `chain`: jump hosts first, the RDP host last. Failures are the engine's SshException.
  virtual rt::awaitable<protocol::RdpTunnelInfo> open_tunnel(std::vector<protocol::Host> chain) = 0;
  // Whether a tunnel with this id existed and was closed.
  virtual rt::awaitable<bool> close_tunnel(std::string tunnel_id) = 0;
  // A keep-alive on every bastion tunnel's connection; dead tunnels are closed. How many were.
  virtual rt::awaitable<std::size_t> probe_all() = 0;
};

// The engines the core only has to stop at shutdown.

// The pool of peer links: listed and dropped over the application socket, closed at shutdown.
class PeerSessionPool {
 public:
  virtual ~PeerSessionPool() = default;
  virtual rt::awaitable<void> close_all() = 0;
  // Live links, oldest first.
  virtual std::vector<protocol::BrislePoolEntry> list_entries() = 0;
  // One link by key, or every link when the key is absent or blank; how many were closed.
  virtual rt::awaitable<std::size_t> disconnect(std::optional<std::string> pool_key) = 0;
};

// A change of the loopback MCP HTTP server's settings; an absent field keeps its value.
struct McpSettingsChange {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind_addr;
  std::optional<SecretString> token;  // a blank one keeps the current token
  std::optional<std::vector<std::string>> allowed_origins;
};

// The owner of the loopback MCP HTTP server. configure and set_enabled throw their refusals (an
// address that is not loopback, a port in use) as rpc::RpcFailure with the gateway's own kind
// and text.
class McpRuntimeControl {
 public:
  virtual ~McpRuntimeControl() = default;
  // Stops the loopback HTTP server (bounded by its own grace period).
  virtual rt::awaitable<void> stop() = 0;
  virtual rt::awaitable<protocol::McpServerStatus> status() = 0;
  virtual rt::awaitable<protocol::McpServerStatus> configure(McpSettingsChange change) = 0;
  virtual rt::awaitable<protocol::McpServerStatus> set_enabled(bool enabled, std::optional<std::uint16_t> port) = 0;
  // The token now in force.
  virtual rt::awaitable<SecretString> rotate_token(std::optional<SecretString> token) = 0;
};

// The command safety policy as the router rates commands with it (policy.evaluate and
// policy.evaluate_launch). Pure logic, shared read-only by every request.
class CommandPolicy {
 public:
  virtual ~CommandPolicy() = default;
  // Throws policy::PolicyError when the context's mcp_enabled is false.
  virtual protocol::PolicyEvaluationResult evaluate_command(std::string_view command,
                                                            const policy::PolicyContext& context) const = 0;
  virtual protocol::PolicyEvaluationResult evaluate_external_launch_command(std::string_view command) const = 0;
};

// What the application's request gives of the context a command on a live session is rated in,
// before what the session's saved host says.
struct SessionRatingRequest {
  std::string command;
  std::uint32_t session_id = 0;
  protocol::ExecMode mode = protocol::ExecMode::Exec;
  std::optional<std::string> host_id;
  std::optional<bool> mcp_enabled;
  std::optional<protocol::HostEnv> env;
  std::optional<protocol::McpPolicyOverride> policy_override;
  std::optional<bool> require_confirmation_for_prod;
};

// What the router asks of the MCP gateway: approvals an AI client holds for a terminal session
// are withdrawn when the session's host changes, and a command on a live session is rated as an
// agent's exec_command would be there (for the shell that would run it and what holds the
// terminal), so that policy.evaluate tells the verdict that runs.
class McpGatewayControl {
 public:
  virtual ~McpGatewayControl() = default;
  virtual void clear_session_grants(std::uint32_t session_id) = 0;
  // None when the gateway does not rate it (no such live session, an ephemeral one, another host);
  // throws policy::PolicyError when the host is not open to MCP.
  virtual rt::awaitable<std::optional<protocol::PolicyEvaluationResult>> rate_session_command(
      SessionRatingRequest request) {
    (void)request;
    co_return std::nullopt;
  }
};

}  // namespace quarrin::daemon
