#pragma once
// The application's copies of the daemon's records: hosts, folders, sessions and their
// events, command execution, audit rows, approvals, policy verdicts and the MCP status, port
// forwards, quick commands, highlight sets and remote files.
//
// Each is the daemon's own record (quarrin/protocol/models), read and written in the
// application's profile: a JSON null reads as a missing key, a missing key takes the
// application's default where its record has one (a host's port and login method follow its
// protocol, keep-alive 30 s, a quick command's group "Default", counters 0, ...), and absent
// optional values are left out when writing. The daemon writes every key, with null for
// absent values; both forms read alike on either side. The application's record rules are
// applied by its reader and writer: an RDP host is never open to AI agents, and a session of
// an unsaved host (id beginning "__ephemeral_") is always ephemeral.
//
// Reading fails as a whole with json::Error ("missing field `x`", "invalid type: ...");
// a list fails with its first bad element.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/rpc.hpp"
#include "quarrin/protocol/models.hpp"

namespace quarrin::app {

inline constexpr protocol::Profile kAppProfile = protocol::Profile::application();

// Reading and writing in the application's profile. (Named apart from the models'
// `decode`/`encode`, whose profile defaults to the daemon's.)
template <class R>
R read(const JsonValue& value) {
  return protocol::decode<R>(value, kAppProfile);
}
template <class R>
std::vector<R> read_list(const JsonValue& value) {
  return protocol::decode_list<R>(value, kAppProfile);
}
template <class R>
JsonValue write(const R& record) {
  return encode(record, kAppProfile);
}
template <class R>
JsonValue write_list(const std::vector<R>& records) {
  return protocol::encode_list(records, kAppProfile);
}

using protocol::from_wire;
using protocol::wire_name;

// ---- hosts and folders -----------------------------------------------------------------

using HostItem = protocol::Host;
using protocol::AuthType;
using protocol::BrisleHostConfig;
using protocol::BrisleShellKind;
using protocol::BrisleTargetKind;
using protocol::CryptoProfile;
using protocol::default_auth_type;
using protocol::default_port;
using protocol::HostEnv;
using protocol::HostProtocol;
using protocol::HostSummary;
using protocol::McpPolicyOverride;
using protocol::ProxyType;
using protocol::UpsertHostInput;

using FolderItem = protocol::Folder;
using protocol::CreateFolderInput;
using protocol::UpdateFolderInput;

inline bool is_rdp(const HostItem& host) noexcept { return host.protocol == HostProtocol::Rdp; }
inline bool is_brisle(const HostItem& host) noexcept { return host.protocol == HostProtocol::Brisle; }
inline bool is_ephemeral(const HostItem& host) noexcept { return protocol::is_ephemeral_host_id(host.id); }

// Closes an RDP host to AI agents (`mcp_enabled` false, no policy override); other hosts
// keep their values. For records built in memory; the reader and writer apply it already.
void apply_host_rules(HostItem& host) noexcept;
void apply_host_rules(UpsertHostInput& input) noexcept;

// The peer-desktop settings of a host, read member by member from `extra`'s "brisle" object
// (a member of the wrong type or an unknown word keeps its default); the defaults when
// `extra` is not an object or has no such object. Never fails.
BrisleHostConfig brisle_config(const HostItem& host);
BrisleHostConfig brisle_config_from_extra(const JsonValue& extra);

// The host's `extra` key of the clipboard setting: true lets its sessions write the local
// clipboard (OSC 52; the policy is terminal/clipboard_policy.hpp). Off unless true.
inline constexpr std::string_view kClipboardWriteKey = "osc52_clipboard_write";
bool host_allows_clipboard_write(const HostItem& host);

// ---- sessions and command execution ----------------------------------------------------

using protocol::ExecCommandRequest;
using protocol::ExecCommandResult;
using protocol::ExecMode;
using protocol::McpActivityEvent;
using protocol::SessionCwdChangedEvent;
using protocol::SessionInfo;
using protocol::SessionOwner;

// The environment a target shows: its saved host's, else its session's (a local shell's own); none
// for an unsaved target, which never named one (its record's "dev" is only a default). Either may
// be missing.
std::optional<HostEnv> shown_environment(const SessionInfo* session, const HostItem* host);
using protocol::SessionState;
using protocol::SessionStateChangedEvent;
using protocol::SshSignal;

// ---- AI-agent oversight ----------------------------------------------------------------

using McpAuditLogItem = protocol::McpAuditLog;
using protocol::ApprovalScope;
using protocol::AuditExportFormat;
using protocol::AuditQuery;
using protocol::CommandApprovalRequest;
using protocol::TerminalShell;
using protocol::CommandApprovalResponse;
using protocol::McpServerStatus;
using protocol::PolicyAlertEvent;
using protocol::PolicyDecision;
using protocol::PolicyEvaluationResult;
using protocol::RiskLevel;  // ordered: L1 < L2 < L3
using protocol::SftpDiffApprovalRequest;
using protocol::SftpDiffApprovalResponse;

// ---- port forwards, quick commands, highlight sets -------------------------------------

using PortForwardItem = protocol::PortForward;
using protocol::PortForwardKind;
using protocol::PortForwardRuntimeStatus;
using protocol::PortForwardState;

using QuickCommandItem = protocol::QuickCommand;
using HighlightSetItem = protocol::HighlightSet;
using protocol::HighlightRule;

// ---- remote files and RDP tunnels ------------------------------------------------------

using protocol::RdpTunnelInfo;
using protocol::SftpEntry;  // identified in lists by `path`
using protocol::SftpReadResult;
using protocol::SftpTransferProgress;  // identified in lists by `transfer_id`
using protocol::SftpWriteResult;

// "upload" in any letter case is an upload; "delete" a recursive delete (its count removed in
// `bytes_transferred`, no total); every other direction a download.
bool is_upload(const SftpTransferProgress& progress) noexcept;
bool is_delete(const SftpTransferProgress& progress) noexcept;

}  // namespace quarrin::app
