#pragma once
// How the operator oversees AI agents: commands and their results, approvals, the policy's
// verdicts and alerts, the audit log and the state of the MCP server.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/host_enums.hpp"

namespace quarrin::protocol {

enum class ExecMode : std::uint8_t { Exec, Pty };
enum class SshSignal : std::uint8_t { SigInt, SigTerm };
enum class ApprovalScope : std::uint8_t { Once, SessionReadonly, SessionWrite };
enum class RiskLevel : std::uint8_t { L1, L2, L3 };
enum class PolicyDecision : std::uint8_t { AutoAllow, UserApproved, UserDenied, HardDenied, Timeout };
enum class AuditExportFormat : std::uint8_t { Json, Csv };
// What the audit log's seals say of a row when the log is read: it and its link to the row before
// it hold; it was changed, added or follows removed rows (its seal or its link fails); or rows
// after it, the last one, were removed. Only a program other than Quarrin changes the log.
enum class AuditChain : std::uint8_t { Intact, Changed, RemovedAfter };

template <>
struct WireNames<ExecMode> {
  static constexpr std::array<std::string_view, 2> names{"exec", "pty"};
};
template <>
struct WireNames<SshSignal> {
  static constexpr std::array<std::string_view, 2> names{"SIGINT", "SIGTERM"};
};
template <>
struct WireNames<ApprovalScope> {
  static constexpr std::array<std::string_view, 3> names{"once", "session_readonly", "session_write"};
};
template <>
struct WireNames<RiskLevel> {
  static constexpr std::array<std::string_view, 3> names{"L1", "L2", "L3"};
};
template <>
struct WireNames<PolicyDecision> {
  static constexpr std::array<std::string_view, 5> names{"auto_allow", "user_approved", "user_denied", "hard_denied",
                                                         "timeout"};
};
template <>
struct WireNames<AuditExportFormat> {
  static constexpr std::array<std::string_view, 2> names{"json", "csv"};
};
template <>
struct WireNames<AuditChain> {
  static constexpr std::array<std::string_view, 3> names{"intact", "changed", "removed_after"};
};

struct ExecCommandRequest {
  std::uint32_t session_id = 0;
  std::string command{};
  ExecMode mode = ExecMode::Exec;
  std::uint64_t timeout_sec = 60;
  std::uint64_t max_bytes = 32768;

  friend bool operator==(const ExecCommandRequest&, const ExecCommandRequest&) = default;
};

struct ExecCommandResult {
  std::string stdout_text{};  // "stdout" on the wire
  std::string stderr_text{};  // "stderr" on the wire
  // None (null on the wire) when the command ended without a status: a server may close the
  // channel without sending one, and that is no success. `exit_reason` then says what came.
  std::optional<std::int32_t> exit_code{};
  std::optional<std::string> exit_reason{};
  std::uint64_t duration_ms = 0;
  std::optional<std::string> cwd{};
  bool truncated = false;
  std::uint64_t omitted_bytes = 0;
  std::uint64_t redacted_count = 0;

  friend bool operator==(const ExecCommandResult&, const ExecCommandResult&) = default;
};

// What held the terminal an MCP command was to be typed into, as the shell there said just
// before (exec_command in PTY mode).
struct TerminalShell {
  std::string shell{};  // "zsh 5.9", "bash 5.2.15(1)-release", "dash"; empty: no POSIX shell answered
  std::string user{};   // as the shell named them, when it did
  std::string host{};
  std::uint64_t pid = 0;  // 0 when not said
  // How it stands to the session: "own" (its login shell on its host), "inside" (a shell started
  // in it: typed in, su, sudo, a multiplexer), "elsewhere" (another connection: ssh to another
  // account or host), "unknown" (the session's own could not be told), "program" (a program that
  // is not a shell holds the terminal: an editor, a pager, a REPL, `cat > FILE`), "not_known"
  // (nothing is known of what holds it yet: nothing has been typed into it).
  std::string relation{};
  std::vector<std::string> unread_options{};  // its options the policy does not read
  // The program holding the terminal as its host's kernel names it: its file ("/usr/bin/vim.basic"),
  // or its name in quotes where the file cannot be read (another user's process); empty when not
  // read.
  std::string program{};
  // The shell itself has answered (its options are known); false: known only from outside.
  bool asked = true;
  // What holds the terminal was seen just now; false: this is what its shell said when last asked,
  // and the host does not show what holds it now (a peer, a server that is not Linux).
  bool checked = true;

  friend bool operator==(const TerminalShell&, const TerminalShell&) = default;
};

struct CommandApprovalRequest {
  std::string request_id{};
  std::uint32_t session_id = 0;
  std::string host_id{};
  std::string host_name{};
  HostEnv host_env = HostEnv::Dev;
  std::string client_name{};
  std::string command{};
  RiskLevel risk_level = RiskLevel::L2;
  std::string reason{};
  // The person at the machine confirms an approval with their password first (wire key
  // "requires_touch_id", the name the wire has always had).
  bool requires_confirmation = false;
  std::uint64_t timeout_sec = 0;  // 0 stands for 60
  // The asking MCP client's number (one per MCP session, never its session id): the application
  // shows one question of a client at a time and counts the others on it. 0 when unknown.
  std::uint64_t client_number = 0;
  // A command typed into a terminal: what holds it.
  std::optional<TerminalShell> terminal{};
  // A file the command may change that shells or tools read when they start (a start-up file,
  // git's, ssh's or kubectl's configuration): it changes what later commands run.
  std::optional<std::string> startup_file{};
  // Who else the asking client is, so that the operator tells two clients apart whatever names
  // they give: its number among the clients that gave the same name (1 for the first), its
  // transport ("stdio" for mcp.sock, "http"), and on mcp.sock the process the kernel named for the
  // connection. Zero, empty and absent from a daemon that does not say.
  std::uint64_t client_name_number = 0;
  std::string client_transport{};
  std::optional<std::uint32_t> client_pid{};
  std::optional<std::string> client_executable{};

  friend bool operator==(const CommandApprovalRequest&, const CommandApprovalRequest&) = default;
};

struct CommandApprovalResponse {
  std::string request_id{};
  bool approved = false;
  std::optional<ApprovalScope> scope{};  // none counts as "once"
  std::optional<std::string> reason{};
  // The person confirmed the approval with their password (wire key "touch_id_verified").
  bool confirmation_verified = false;

  friend bool operator==(const CommandApprovalResponse&, const CommandApprovalResponse&) = default;
};

struct SftpDiffApprovalRequest {
  std::string request_id{};
  std::uint32_t session_id = 0;
  std::string host_id{};
  std::string host_name{};
  HostEnv host_env = HostEnv::Dev;
  std::string client_name{};
  std::string remote_path{};
  std::string unified_diff{};
  std::uint64_t added_lines = 0;
  std::uint64_t removed_lines = 0;
  bool is_new_file = false;
  bool requires_confirmation = false;  // wire key "requires_touch_id", as above
  std::uint64_t timeout_sec = 0;       // 0 stands for 60
  // Whether the write will really keep a copy of the old file beside it: asked for, and there is
  // an old file on a host whose writes make backups. Absent on the wire reads as false.
  bool creates_backup = false;
  // The file is one shells or tools read when they start: writing it changes what later commands
  // run (the path as the policy names it).
  std::optional<std::string> startup_file{};
  // The asking client, as in CommandApprovalRequest.
  std::uint64_t client_number = 0;
  std::uint64_t client_name_number = 0;
  std::string client_transport{};
  std::optional<std::uint32_t> client_pid{};
  std::optional<std::string> client_executable{};

  friend bool operator==(const SftpDiffApprovalRequest&, const SftpDiffApprovalRequest&) = default;
};

struct SftpDiffApprovalResponse {
  std::string request_id{};
  bool approved = false;
  std::optional<std::string> reason{};
  bool confirmation_verified = false;  // wire key "touch_id_verified", as above

  friend bool operator==(const SftpDiffApprovalResponse&, const SftpDiffApprovalResponse&) = default;
};

struct PolicyEvaluationResult {
  RiskLevel risk_level = RiskLevel::L1;
  std::string reason{};
  std::vector<std::string> matched_rules{};
  std::vector<std::string> extracted_commands{};
  bool parse_failed = false;
  bool requires_confirmation = false;  // wire key "requires_touch_id", as above

  friend bool operator==(const PolicyEvaluationResult&, const PolicyEvaluationResult&) = default;
};

struct PolicyAlertEvent {
  std::optional<std::uint32_t> session_id{};
  std::optional<std::string> host_id{};
  std::optional<std::string> host_name{};
  std::optional<HostEnv> host_env{};
  std::string client_name{};
  std::string command{};
  RiskLevel risk_level = RiskLevel::L1;
  std::string reason{};

  friend bool operator==(const PolicyAlertEvent&, const PolicyAlertEvent&) = default;
};

// One audit row before the store gives it an id.
struct NewAuditLogEntry {
  std::int64_t timestamp_ms = 0;
  std::string client_name{};
  std::string transport{};  // "http" or "stdio"
  std::string tool_name{};
  std::optional<std::string> host_id{};
  std::optional<std::string> host_name{};
  std::optional<std::string> host_env{};    // a `HostEnv` wire string
  std::optional<std::string> session_id{};  // the session as text
  std::string raw_input{};
  RiskLevel risk_level = RiskLevel::L1;
  PolicyDecision decision = PolicyDecision::AutoAllow;
  std::optional<std::int32_t> exit_code{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::string> output_preview{};
  std::int64_t redacted_count = 0;
  // Which quarrin-core wrote the row (filled in by the daemon as it writes; none in rows of older
  // versions): its process id, and whether it was started with an application key and the client
  // that proved that key was its application then. An application can only prove a key handed to
  // the daemon by whoever started it: the window, which knows the daemons it started, tells its
  // own rows from another program's daemon's.
  std::optional<std::int64_t> daemon_pid{};
  std::optional<bool> daemon_keyed{};

  friend bool operator==(const NewAuditLogEntry&, const NewAuditLogEntry&) = default;
};

// One stored audit row: one tool call of an AI client.
struct McpAuditLog {
  std::int64_t id = 0;
  std::int64_t timestamp_ms = 0;
  std::string client_name{};
  std::string transport{};
  std::string tool_name{};
  std::optional<std::string> host_id{};
  std::optional<std::string> host_name{};
  std::optional<std::string> host_env{};
  std::optional<std::string> session_id{};
  std::string raw_input{};
  RiskLevel risk_level = RiskLevel::L1;
  PolicyDecision decision = PolicyDecision::AutoAllow;
  std::optional<std::int32_t> exit_code{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::string> output_preview{};
  std::int64_t redacted_count = 0;
  // Set by the store when it reads the row back; a new row is intact.
  AuditChain chain = AuditChain::Intact;
  // The quarrin-core that wrote it, as in NewAuditLogEntry (sealed with the row).
  std::optional<std::int64_t> daemon_pid{};
  std::optional<bool> daemon_keyed{};
  // Set by the store when it reads the row back: its time is earlier than that of the row before
  // it in the log, which it was written after (its writer's clock was set back, or it says so).
  bool time_runs_back = false;

  static McpAuditLog stored(std::int64_t id, NewAuditLogEntry entry);

  friend bool operator==(const McpAuditLog&, const McpAuditLog&) = default;
};

// Every filter optional; a missing one does not restrict. Rows come newest first.
struct AuditQuery {
  std::optional<std::string> host_id{};
  std::optional<RiskLevel> risk_level{};
  std::optional<PolicyDecision> decision{};
  std::optional<std::int64_t> since_ms{};
  std::optional<std::int64_t> until_ms{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};
  // Rows by their place in the log, whatever their times say: ids after `after_id`, up to and
  // including `until_id`.
  std::optional<std::int64_t> after_id{};
  std::optional<std::int64_t> until_id{};

  friend bool operator==(const AuditQuery&, const AuditQuery&) = default;
};

struct McpServerStatus {
  bool enabled = false;
  std::string bind_addr{};
  std::uint16_t port = 0;
  std::string http_url{};
  std::string uds_path{};
  bool running = false;
  std::uint64_t active_clients = 0;
  // Why the HTTP endpoint is off although it was asked for (its port is held, say); absent
  // while it runs or was not asked for.
  std::optional<std::string> http_error{};
  // The browser origins the HTTP endpoint lets through, as it compares them (normalized); empty:
  // every request that names an origin is refused.
  std::vector<std::string> allowed_origins{};

  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

// "http://<bind_addr>:<port>/mcp", an address containing ':' in square brackets.
std::string mcp_http_url(std::string_view bind_addr, std::uint16_t port);

template <>
ExecCommandRequest decode<ExecCommandRequest>(const nlohmann::json& value, const Profile& profile);
template <>
ExecCommandResult decode<ExecCommandResult>(const nlohmann::json& value, const Profile& profile);
template <>
TerminalShell decode<TerminalShell>(const nlohmann::json& value, const Profile& profile);
template <>
CommandApprovalRequest decode<CommandApprovalRequest>(const nlohmann::json& value, const Profile& profile);
template <>
CommandApprovalResponse decode<CommandApprovalResponse>(const nlohmann::json& value, const Profile& profile);
template <>
SftpDiffApprovalRequest decode<SftpDiffApprovalRequest>(const nlohmann::json& value, const Profile& profile);
template <>
SftpDiffApprovalResponse decode<SftpDiffApprovalResponse>(const nlohmann::json& value, const Profile& profile);
template <>
PolicyEvaluationResult decode<PolicyEvaluationResult>(const nlohmann::json& value, const Profile& profile);
template <>
PolicyAlertEvent decode<PolicyAlertEvent>(const nlohmann::json& value, const Profile& profile);
template <>
McpAuditLog decode<McpAuditLog>(const nlohmann::json& value, const Profile& profile);
template <>
AuditQuery decode<AuditQuery>(const nlohmann::json& value, const Profile& profile);
template <>
McpServerStatus decode<McpServerStatus>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const ExecCommandRequest& request, const Profile& profile = {});
nlohmann::json encode(const ExecCommandResult& result, const Profile& profile = {});
nlohmann::json encode(const TerminalShell& terminal, const Profile& profile = {});
nlohmann::json encode(const CommandApprovalRequest& request, const Profile& profile = {});
nlohmann::json encode(const CommandApprovalResponse& response, const Profile& profile = {});
nlohmann::json encode(const SftpDiffApprovalRequest& request, const Profile& profile = {});
nlohmann::json encode(const SftpDiffApprovalResponse& response, const Profile& profile = {});
nlohmann::json encode(const PolicyEvaluationResult& result, const Profile& profile = {});
nlohmann::json encode(const PolicyAlertEvent& event, const Profile& profile = {});
nlohmann::json encode(const McpAuditLog& log, const Profile& profile = {});
nlohmann::json encode(const AuditQuery& query, const Profile& profile = {});
nlohmann::json encode(const McpServerStatus& status, const Profile& profile = {});

// The audit export: rows as text written straight from the records, keys in declaration
// order; `indent` spaces per level, or compact when negative.
std::string encode_text(std::span<const McpAuditLog> logs, int indent);

}  // namespace quarrin::protocol
