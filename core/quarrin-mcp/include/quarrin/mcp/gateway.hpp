#pragma once
// The daemon's Model Context Protocol server object. One gateway is built at start-up and shared
// by the HTTP transport, the mcp.sock transport and the RPC router.
//
// It answers MCP JSON-RPC requests (initialize, ping, the tool, prompt and resource catalogues,
// prompts/get, resources/read, tools/call), keeps the registry of MCP client sessions and the
// operator's standing approvals, decides which hosts and sessions AI clients may touch, asks the
// operator through the approval broker, and writes an audit row for what it did.
//
// Every failure is an McpError and reaches the client as a JSON-RPC error response, never as a
// result. Store work always runs on the blocking pool (run_db); no lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/mcp/clients.hpp"
#include "quarrin/mcp/engines.hpp"
#include "quarrin/mcp/error.hpp"
#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/storage/storage.hpp"
#include "quarrin/base/version.hpp"

namespace quarrin::policy {
class PolicyEngine;
struct ReadDependentRating;
}  // namespace quarrin::policy

namespace quarrin::mcp {

namespace detail {
class OpenToolCalls;
class RunningCommands;
struct ToolCall;
struct ShellView;
struct AgentRun;
struct TypedOutcome;
}  // namespace detail

class SessionMasker;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "Quarrin";
inline constexpr std::string_view kServerVersion = kProjectVersion;

// Transport labels, as audit rows record them.
inline constexpr std::string_view kTransportHttp = "http";
inline constexpr std::string_view kTransportStdio = "stdio";

// Audit previews are cut to this many bytes at a character boundary.
inline constexpr std::size_t kAuditPreviewBytes = 2048;

struct GatewayServices {
  storage::Storage storage;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<protocol::ApprovalBroker> approvals;
  // Null: terminal text is withheld from AI clients (fail closed) rather than handed out unmasked.
  std::shared_ptr<const Redactor> redactor;
  // The gateway's own command safety policy. Null: commands and typed input are refused.
  std::shared_ptr<const policy::PolicyEngine> policy;
};

// Who makes a call: the transport label, the client's shown name and the id of its MCP session
// (ClientRegistry). Standing approvals and running commands belong to the id: two programs with one
// name are two clients. An empty id (a caller the registry does not know) holds no standing approval.
struct McpCaller {
  std::string transport;
  std::string client_name;
  std::string client_id;
};

// Whether a host's strict-approve rule applied, and whether the work was allowed (both false
// or both true).
struct StrictApprovalOutcome {
  bool required = false;
  bool approved = false;
};

// What an approval routine needs to write the audit row of a refusal.
struct ApprovalAuditContext {
  rt::Clock::time_point start;
  std::string transport;
  std::string client_name;
  std::string tool_name;
  std::string raw_input;  // already redacted by the caller
  std::optional<std::uint32_t> session_id;
  protocol::Host host;
};

// Clears a session's "AI is working" mark however the tool call that set it ends.
class McpActivityGuard {
 public:
  McpActivityGuard(std::shared_ptr<SessionRegistry> sessions, std::uint32_t session_id)
      : sessions_(std::move(sessions)), session_id_(session_id) {}
  ~McpActivityGuard();
  McpActivityGuard(const McpActivityGuard&) = delete;
  McpActivityGuard& operator=(const McpActivityGuard&) = delete;

 private:
  std::shared_ptr<SessionRegistry> sessions_;
  std::uint32_t session_id_;
};

class McpGateway {
 public:
  using SessionAndHost = std::pair<protocol::SessionInfo, protocol::Host>;

  // The daemon passes an approval timeout of 60 s and true; both are used as given.
  static std::shared_ptr<McpGateway> with_config(GatewayServices services, std::uint64_t approval_timeout_secs,
                                                 bool require_confirmation_for_prod);

  std::uint64_t approval_timeout_secs() const noexcept { return approval_timeout_secs_; }
  bool require_confirmation_for_prod() const noexcept { return require_confirmation_for_prod_; }
  const std::shared_ptr<SessionRegistry>& sessions() const noexcept { return services_.sessions; }

  // ---- MCP client sessions ---------------------------------------------------------------
  // `process`: the peer of an mcp.sock connection, as the kernel named it.
  std::string register_mcp_session_with_kind(std::string_view client_name, McpClientKind kind,
                                             std::optional<ClientProcess> process = std::nullopt);
  void update_mcp_session_client_with_kind(const std::string& session_id, std::string_view client_name,
                                           std::optional<McpClientKind> kind);
  std::optional<std::string> get_mcp_session_client(const std::string& session_id);
  bool remove_mcp_session(const std::string& session_id);
  std::vector<std::string> evict_expired_http_sessions(ClientRegistry::Clock::duration ttl);
  std::size_t active_mcp_clients();
  ClientRegistry& client_registry() noexcept { return clients_; }

  // ---- standing approvals ------------------------------------------------------------------
  // Per client (its MCP session id) and terminal session.
  void grant_session_scope(const std::string& client_id, std::uint32_t session_id, protocol::ApprovalScope scope) {
    grants_.grant(client_id, session_id, scope);
  }
  bool has_session_grant(const std::string& client_id, std::uint32_t session_id, protocol::ApprovalScope scope) const {
    return grants_.has(client_id, session_id, scope);
  }
  // Every client's grants on the session.
  void clear_session_grants(std::uint32_t session_id) { grants_.clear(session_id); }

  // ---- requests ----------------------------------------------------------------------------
  // The HTTP entry: ties the request to a client session (an "initialize" registers or updates
  // one) and answers it. Returns the response (none for a notification) and the session id the
  // transport hands back.
  rt::awaitable<std::pair<std::optional<protocol::RpcResponse>, std::optional<std::string>>> handle_session_jsonrpc(
      protocol::RpcRequest request, std::string transport, std::string fallback_client_name,
      std::optional<std::string> session_id);
  // Answers one request of the client with that MCP session id; nothing for a notification, which
  // is nevertheless carried out in full.
  rt::awaitable<std::optional<protocol::RpcResponse>> handle_jsonrpc(protocol::RpcRequest request,
                                                                     std::string transport, std::string client_name,
                                                                     std::string client_id);
  static json::Value handle_initialize();
  // clientInfo.name of an initialize, trimmed; nothing when absent, not a string or blank.
  static std::optional<std::string> extract_initialize_client_name(const std::optional<json::Value>& params);
  // "tools/call": the tool-result envelope, or an McpError.
  rt::awaitable<json::Value> handle_tools_call(std::optional<json::Value> params, McpCaller caller);

  // ---- who may touch what ------------------------------------------------------------------
  // The MCP-eligible hosts (not RDP, MCP enabled) that pass the filters, in store order.
  rt::awaitable<std::vector<protocol::HostSummary>> authorized_host_summaries(std::optional<std::string> group,
                                                                              std::optional<protocol::HostEnv> env,
                                                                              std::optional<std::string> query);
  // From a tool's `session_id` argument (number or text).
  rt::awaitable<SessionAndHost> resolve_authorized_session(json::Value arguments);
  // A decimal session id or a session UUID.
  rt::awaitable<SessionAndHost> resolve_authorized_session_str(std::string reference);
  rt::awaitable<SessionAndHost> verify_session_host(protocol::SessionInfo info);
  // On a strict_approve host: a standing grant of the calling client, or the operator's approval now.
  rt::awaitable<StrictApprovalOutcome> ensure_strict_session_approval(protocol::Host host, std::uint32_t session_id,
                                                                      const detail::ToolCall& call, std::string command,
                                                                      std::string raw_input);
  // "'<name>' [<env>]" for an eligible host, else "'<host_id>'"; never fails.
  rt::awaitable<std::string> safe_host_label(std::string host_id);

  // ---- rating without running --------------------------------------------------------------
  // What exec_command would rate a command on a live session, before anything is asked or typed:
  // for the shell that would run it, learned as exec_command learns it (the exec channels' shell
  // asked on an exec channel; in pty mode what holds the terminal read there too, so nothing is
  // typed into the terminal). Where exec_command would first ask the terminal's shell what it is,
  // the command is not proven. A field given here comes before the host's. None for a session
  // that is not live, is ephemeral, or whose saved host is not `host_id` (when given) or not
  // saved. Throws policy::PolicyError when the host is not open to MCP.
  struct RatingOverrides {
    std::optional<std::string> host_id;
    std::optional<bool> mcp_enabled;
    std::optional<protocol::HostEnv> env;
    std::optional<protocol::McpPolicyOverride> policy_override;
    std::optional<bool> require_confirmation_for_prod;
  };
  rt::awaitable<std::optional<protocol::PolicyEvaluationResult>> rate_command(std::string command,
                                                                              std::uint32_t session_id,
                                                                              protocol::ExecMode mode,
                                                                              RatingOverrides overrides);

  // ---- the operator ------------------------------------------------------------------------
  // Asks the broker, bounded by the request's timeout_sec; writes the audit row of every
  // refusal. The scope the operator chose on approval.
  rt::awaitable<std::optional<protocol::ApprovalScope>> request_command_approval_with_timeout(
      protocol::CommandApprovalRequest request, ApprovalAuditContext context);
  // An L2 question of the call's client about `host` (session 0 when none yet), with a fresh
  // request id, the client's number and the gateway's time limit.
  protocol::CommandApprovalRequest approval_request(const protocol::Host& host, std::uint32_t session_id,
                                                    const detail::ToolCall& call, std::string command,
                                                    std::string reason, bool requires_confirmation) const;
  // The host is in production and the gateway asks for the operator's confirmation there.
  bool confirmation_required(const protocol::Host& host) const noexcept;
  // Fills in who asks (number, number within its name, transport, process) on either kind of
  // question, from the registry's entry of the call's client.
  template <class Question>
  void name_asking_client(Question& question, const detail::ToolCall& call) const;

  // ---- audit and store ---------------------------------------------------------------------
  // Stores the row, then tells the application; a store failure is logged and swallowed.
  rt::awaitable<void> record_audit(protocol::NewAuditLogEntry entry);
  // The row names this process as the daemon that wrote it, and whether its approvals went to an
  // application that proved its key.
  void name_writer(protocol::NewAuditLogEntry& entry) const;

  // Runs `job(storage)` on the blocking pool. A StorageError becomes McpError storage; any other
  // failure of the job (or of the pool) internal "storage blocking task panicked: <reason>".
  template <class Job, class R = std::invoke_result_t<Job&, const storage::Storage&>>
  rt::awaitable<R> run_db(Job job) const;

 private:
  McpGateway(GatewayServices services, std::uint64_t approval_timeout_secs, bool require_confirmation_for_prod);

  // A tool's body: its result value (the envelope is added by handle_tools_call) or an McpError.
  using ToolHandler = rt::awaitable<json::Value> (McpGateway::*)(json::Value arguments, McpCaller caller);

  rt::awaitable<json::Value> dispatch(std::string method, std::optional<json::Value> params, McpCaller caller);
  rt::awaitable<json::Value> handle_prompts_get(std::optional<json::Value> params);
  rt::awaitable<json::Value> handle_resources_read(std::optional<json::Value> params, McpCaller caller);

  // The tools (src/tools_*.cpp), routed by handle_tools_call.
  rt::awaitable<json::Value> tool_list_hosts(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_list_sessions(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_open_session(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_close_session(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_send_signal(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_read_terminal(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_sftp_read_file(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_exec_command(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_send_input(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_sftp_list(json::Value arguments, McpCaller caller);
  rt::awaitable<json::Value> tool_sftp_write_file(json::Value arguments, McpCaller caller);

  // What the tools share.
  // The redactor; without one, remote text is withheld (internal error) rather than shown unmasked.
  const Redactor& redactor() const;
  // The redactor for text of one session: its login secrets masked as well.
  SessionMasker masker_for(std::uint32_t session_id) const;
  // Rates `command` for the session's host (PolicyError becomes McpError policy); `typed` when it
  // is typed into the session's own shell; `view` is what is known of the shell that will run it
  // (shell_view when not given).
  protocol::PolicyEvaluationResult evaluate_for_session(std::string_view command, const protocol::Host& host,
                                                        std::uint32_t session_id, bool typed = false) const;
  protocol::PolicyEvaluationResult evaluate_for_session(std::string_view command, const protocol::Host& host,
                                                        std::uint32_t session_id, bool typed,
                                                        const detail::ShellView& view) const;
  // The same verdict, and where it asks only for how a read shows what it reads, the files whose
  // content decides (policy::PolicyEngine::evaluate_command_reads).
  policy::ReadDependentRating evaluate_reads_for_session(std::string_view command, const protocol::Host& host,
                                                         std::uint32_t session_id, bool typed,
                                                         const detail::ShellView& view) const;
  policy::ReadDependentRating evaluate_reads_for_session(std::string_view command, const protocol::Host& host,
                                                         std::uint32_t session_id, bool typed,
                                                         const detail::ShellView& view, bool by_reads) const;
  // What the sessions say of the shell that will run a command in `session_id`: in the terminal
  // (`typed`, and every command of a peer session) or on an exec channel.
  // `holder`: what holds the terminal now, read from outside it (none where it cannot be);
  // `holder_asked`: it was asked for, so that none means the host does not show it.
  detail::ShellView shell_view(std::uint32_t session_id, const protocol::Host& host, bool typed,
                               const std::optional<ssh::TerminalHolder>& holder = std::nullopt,
                               bool holder_asked = false) const;
  detail::ShellView shell_view_of(std::uint32_t session_id, const protocol::Host& host, bool typed,
                                  const std::optional<ssh::TerminalHolder>& holder) const;
  // Runs `command` in the session as the call's agent (registered among the running commands and
  // shown as the agent's while it runs): guarded for the shell that said `expected`, or as it is
  // without one.
  rt::awaitable<detail::AgentRun> run_as_agent(const detail::ToolCall& call, std::uint32_t session_id,
                                               const std::string& shown, std::string command, protocol::ExecMode mode,
                                               std::optional<std::string> expected, std::uint64_t timeout_sec,
                                               std::uint64_t max_bytes, std::string mirror);
  // Types an agent's command into the session's terminal as the operator and the shell there
  // allow, starting from `start`'s view and rating and from what holds the terminal (`holder`,
  // none where the host does not show it): an L2 command is asked first, and the shell there is
  // asked what it is only then.
  rt::awaitable<detail::TypedOutcome> type_into_terminal(const detail::ToolCall& call, const protocol::Host& host,
                                                         std::uint32_t id, const std::string& command,
                                                         const std::string& shown, protocol::ExecMode mode,
                                                         std::uint64_t timeout_sec, std::uint64_t max_bytes,
                                                         const std::string& mirror, detail::TypedOutcome start,
                                                         std::optional<ssh::TerminalHolder> holder);
  // How the operator's questions name a client: "'claude' #2 on http", "'claude' #1 on mcp.sock,
  // pid 4321"; the given name and transport for a client the registry does not hold.
  std::string client_label(const std::string& client_id, std::string_view name, std::string_view transport) const;
  // The clients besides `client_id`, still connected, that use the session: took it up through
  // open_session, hold a standing approval on it, or run a command in it. In the order found.
  std::vector<std::string> other_users(std::uint32_t session_id, const std::string& client_id) const;
  // Tells the operator's application; a delivery failure is only logged.
  rt::awaitable<void> alert_operator(protocol::PolicyAlertEvent event);
  rt::awaitable<void> audit_failed_call(const detail::ToolCall& call, const json::Value& arguments,
                                        const std::string& message, protocol::PolicyDecision decision);

  GatewayServices services_;
  std::uint64_t approval_timeout_secs_;
  bool require_confirmation_for_prod_;
  ClientRegistry clients_;
  SessionGrants grants_;
  SessionUsers users_;
  // Tool calls under way, so that one that fails without a row of its own still gets one.
  std::shared_ptr<detail::OpenToolCalls> open_calls_;
  // The agents' commands running in sessions, by client.
  std::shared_ptr<detail::RunningCommands> running_;
};

template <class Job, class R>
rt::awaitable<R> McpGateway::run_db(Job job) const {
  auto work = [store = services_.storage, job = std::move(job)]() mutable -> R { return job(store); };
  std::optional<McpError> failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const storage::StorageError& e) {
    failure = McpError::storage(e);
  } catch (const std::exception& e) {
    failure = McpError::internal(std::string("storage blocking task panicked: ") + e.what());
  }
  throw *failure;
}

// The wall clock in milliseconds since the Unix epoch, as audit rows carry it.
std::int64_t audit_timestamp_ms();
// Whole milliseconds from `start` to now.
std::int64_t elapsed_ms(rt::Clock::time_point start);

}  // namespace quarrin::mcp
