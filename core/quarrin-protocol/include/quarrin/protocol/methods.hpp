#pragma once
// The names on the daemon socket: the methods the application calls, the requests the daemon
// sends back to the application, and the daemon's events. Both ends route by these lists,
// so a name exists once, here. Names are matched exactly (case, no trimming, no aliases).
#include <algorithm>
#include <array>
#include <string_view>

namespace quarrin::protocol {

// Application to daemon. The daemon dispatches these and no other names.
namespace methods {

// daemon control
inline constexpr std::string_view kCorePing = "core.ping";
inline constexpr std::string_view kCoreStatus = "core.status";
inline constexpr std::string_view kCoreShutdown = "core.shutdown";
inline constexpr std::string_view kCoreConfigureMcp = "core.configure_mcp";
// {"key": <the application key>}: the calling connection proves it is the application, the one
// client approvals go to. Answered by the connection itself.
inline constexpr std::string_view kCoreAttachApplication = "core.attach_application";
// {"request_id": <a keychain.fetch's id>}: the application now asks the person for that secret
// (the keyring's unlock prompt, the password sheet), so the daemon waits for a person from here,
// not for the keyring. Answered by the connection itself, for the client the request went to.
inline constexpr std::string_view kKeychainAskingPerson = "keychain.asking_person";
// {"language": "en" | "zh-Hans"}: the language of the daemon's texts for a person (errors, hints),
// the application's interface language. Until a client sets it, English.
inline constexpr std::string_view kCoreSetLanguage = "core.set_language";
// folders
inline constexpr std::string_view kFoldersList = "folders.list";
inline constexpr std::string_view kFoldersCreate = "folders.create";
inline constexpr std::string_view kFoldersUpdate = "folders.update";
inline constexpr std::string_view kFoldersDelete = "folders.delete";
// hosts
inline constexpr std::string_view kHostsList = "hosts.list";
inline constexpr std::string_view kHostsGet = "hosts.get";
inline constexpr std::string_view kHostsCreate = "hosts.create";
inline constexpr std::string_view kHostsUpdate = "hosts.update";
inline constexpr std::string_view kHostsDelete = "hosts.delete";
inline constexpr std::string_view kHostsImportSshConfig = "hosts.import_ssh_config";
// quick commands and highlight sets
inline constexpr std::string_view kQuickCommandsList = "quick_commands.list";
inline constexpr std::string_view kQuickCommandsUpsert = "quick_commands.upsert";
inline constexpr std::string_view kQuickCommandsDelete = "quick_commands.delete";
inline constexpr std::string_view kHighlightSetsList = "highlight_sets.list";
inline constexpr std::string_view kHighlightSetsUpsert = "highlight_sets.upsert";
inline constexpr std::string_view kHighlightSetsDelete = "highlight_sets.delete";
// port forwards
inline constexpr std::string_view kPortForwardsList = "port_forwards.list";
inline constexpr std::string_view kPortForwardsUpsert = "port_forwards.upsert";
inline constexpr std::string_view kPortForwardsDelete = "port_forwards.delete";
inline constexpr std::string_view kPortForwardsStatus = "port_forwards.status";
inline constexpr std::string_view kPortForwardsStart = "port_forwards.start";
inline constexpr std::string_view kPortForwardsStop = "port_forwards.stop";
inline constexpr std::string_view kPortForwardsStopAll = "port_forwards.stop_all";
// sessions
inline constexpr std::string_view kSessionsList = "sessions.list";
inline constexpr std::string_view kSessionsOpen = "sessions.open";
inline constexpr std::string_view kSessionsOpenEphemeral = "sessions.open_ephemeral";
inline constexpr std::string_view kSessionsClose = "sessions.close";
inline constexpr std::string_view kSessionsCancel = "sessions.cancel";
inline constexpr std::string_view kSessionsReconnect = "sessions.reconnect";
inline constexpr std::string_view kSessionsProbeAll = "sessions.probe_all";
inline constexpr std::string_view kSessionsSendSignal = "sessions.send_signal";
inline constexpr std::string_view kSessionsReadTerminal = "sessions.read_terminal";
inline constexpr std::string_view kSessionsInputProgress = "sessions.input_progress";
// {"session_id"} -> {"session_id", "dropped"}: the session's input not yet written to its channel
// is dropped (a cancelled paste's rest).
inline constexpr std::string_view kSessionsCancelInput = "sessions.cancel_input";
inline constexpr std::string_view kSessionsExecCommand = "sessions.exec_command";
inline constexpr std::string_view kSessionsBroadcast = "sessions.broadcast";
// remote files
inline constexpr std::string_view kSftpList = "sftp.list";
inline constexpr std::string_view kSftpReadFile = "sftp.read_file";
inline constexpr std::string_view kSftpWriteFile = "sftp.write_file";
inline constexpr std::string_view kSftpMkdir = "sftp.mkdir";
inline constexpr std::string_view kSftpDelete = "sftp.delete";
inline constexpr std::string_view kSftpChmod = "sftp.chmod";
inline constexpr std::string_view kSftpUpload = "sftp.upload";
inline constexpr std::string_view kSftpDownload = "sftp.download";
inline constexpr std::string_view kSftpStat = "sftp.stat";
// MCP
inline constexpr std::string_view kMcpStatus = "mcp.status";
inline constexpr std::string_view kMcpSetEnabled = "mcp.set_enabled";
inline constexpr std::string_view kMcpRotateToken = "mcp.rotate_token";
inline constexpr std::string_view kMcpPauseSession = "mcp.pause_session";
inline constexpr std::string_view kMcpTakeoverSession = "mcp.takeover_session";
// policy and launch
inline constexpr std::string_view kPolicyEvaluate = "policy.evaluate";
inline constexpr std::string_view kPolicyEvaluateLaunch = "policy.evaluate_launch";
inline constexpr std::string_view kLaunchParse = "launch.parse";
// audit
inline constexpr std::string_view kAuditList = "audit.list";
inline constexpr std::string_view kAuditExport = "audit.export";
// RDP tunnels
inline constexpr std::string_view kRdpTunnelOpen = "rdp.tunnel_open";
inline constexpr std::string_view kRdpTunnelOpenEphemeral = "rdp.tunnel_open_ephemeral";
inline constexpr std::string_view kRdpTunnelClose = "rdp.tunnel_close";
inline constexpr std::string_view kRdpTunnelsList = "rdp.tunnels_list";
// sync
inline constexpr std::string_view kSyncExportSnapshot = "sync.export_snapshot";
inline constexpr std::string_view kSyncApplySnapshot = "sync.apply_snapshot";
inline constexpr std::string_view kSyncPruneTombstones = "sync.prune_tombstones";
// peer desktop
inline constexpr std::string_view kBrisleP2pStatus = "brisle.p2p_status";
inline constexpr std::string_view kBrisleP2pImport = "brisle.p2p_import";
inline constexpr std::string_view kBrisleP2pDetectLocal = "brisle.p2p_detect_local";
inline constexpr std::string_view kBrisleP2pClear = "brisle.p2p_clear";
inline constexpr std::string_view kBrisleQuickConnect = "brisle.quick_connect";
inline constexpr std::string_view kBrislePoolList = "brisle.pool_list";
inline constexpr std::string_view kBrislePoolDisconnect = "brisle.pool_disconnect";
// hub
inline constexpr std::string_view kSorvaneSetMode = "sorvane.set_mode";
inline constexpr std::string_view kSorvaneProbe = "sorvane.probe";
// What the store holds against other programs' writes, kept by the application outside the store's
// files: {"kept": {"audit_id", "audit_seal", "hosts"} | null, "unavailable": why | null}. The
// store compares itself with it (a host that came back lowered is held at the safer values, audit
// rows gone are named, in store.changed_outside's "start"); answers {"kept": <what it holds now>}.
inline constexpr std::string_view kStoreCompareKept = "store.compare_kept";
// {"kept": <what the store holds now>}, the same record.
inline constexpr std::string_view kStoreKept = "store.kept";

inline constexpr std::array<std::string_view, 80> kAll{
    kCorePing,
    kCoreStatus,
    kCoreShutdown,
    kCoreConfigureMcp,
    kCoreAttachApplication,
    kKeychainAskingPerson,
    kCoreSetLanguage,
    kFoldersList,
    kFoldersCreate,
    kFoldersUpdate,
    kFoldersDelete,
    kHostsList,
    kHostsGet,
    kHostsCreate,
    kHostsUpdate,
    kHostsDelete,
    kHostsImportSshConfig,
    kQuickCommandsList,
    kQuickCommandsUpsert,
    kQuickCommandsDelete,
    kHighlightSetsList,
    kHighlightSetsUpsert,
    kHighlightSetsDelete,
    kPortForwardsList,
    kPortForwardsUpsert,
    kPortForwardsDelete,
    kPortForwardsStatus,
    kPortForwardsStart,
    kPortForwardsStop,
    kPortForwardsStopAll,
    kSessionsList,
    kSessionsOpen,
    kSessionsOpenEphemeral,
    kSessionsClose,
    kSessionsCancel,
    kSessionsReconnect,
    kSessionsProbeAll,
    kSessionsSendSignal,
    kSessionsReadTerminal,
    kSessionsInputProgress,
    kSessionsCancelInput,
    kSessionsExecCommand,
    kSessionsBroadcast,
    kSftpList,
    kSftpReadFile,
    kSftpWriteFile,
    kSftpMkdir,
    kSftpDelete,
    kSftpChmod,
    kSftpUpload,
    kSftpDownload,
    kSftpStat,
    kMcpStatus,
    kMcpSetEnabled,
    kMcpRotateToken,
    kMcpPauseSession,
    kMcpTakeoverSession,
    kPolicyEvaluate,
    kPolicyEvaluateLaunch,
    kLaunchParse,
    kAuditList,
    kAuditExport,
    kRdpTunnelOpen,
    kRdpTunnelOpenEphemeral,
    kRdpTunnelClose,
    kRdpTunnelsList,
    kSyncExportSnapshot,
    kSyncApplySnapshot,
    kSyncPruneTombstones,
    kBrisleP2pStatus,
    kBrisleP2pImport,
    kBrisleP2pDetectLocal,
    kBrisleP2pClear,
    kBrisleQuickConnect,
    kBrislePoolList,
    kBrislePoolDisconnect,
    kSorvaneSetMode,
    kSorvaneProbe,
    kStoreCompareKept,
    kStoreKept,
};
}  // namespace methods

// Daemon to application, in request frames; the application answers each in a response.
namespace reverse_methods {
inline constexpr std::string_view kKeychainFetch = "keychain.fetch";
inline constexpr std::string_view kApprovalRequest = "approval.request";
inline constexpr std::string_view kSftpDiffApproval = "sftp.diff_approval";

inline constexpr std::array<std::string_view, 3> kAll{kKeychainFetch, kApprovalRequest, kSftpDiffApproval};
}  // namespace reverse_methods

// Daemon to application, in event frames.
namespace events {
inline constexpr std::string_view kSessionStateChanged = "session.state_changed";
inline constexpr std::string_view kSessionCwdChanged = "session.cwd_changed";
inline constexpr std::string_view kSessionMcpActivity = "session.mcp_activity";
inline constexpr std::string_view kSftpTransferProgress = "sftp.transfer_progress";
inline constexpr std::string_view kPolicyAlert = "policy.alert";
inline constexpr std::string_view kMcpAuditLogged = "mcp.audit_logged";
inline constexpr std::string_view kPortForwardStatusChanged = "port_forward.status_changed";
// Where a terminal session's input is, when its server took more of it or what was handed over
// is all on the channel: {"session_id", "waiting", "queued", "taken", "submitted"}, as
// sessions.input_progress answers.
inline constexpr std::string_view kSessionInputProgress = "session.input_progress";
// To the application alone: another client asked to be the application and was refused.
// {"client_id": <its id>, "pid": <its process id> | null, "path": <its executable> | null}
inline constexpr std::string_view kCoreApplicationRefused = "core.application_refused";
// To every other client: a client proved it holds the application key and is the application now.
// {"client_id", "pid", "path"} as above
inline constexpr std::string_view kCoreApplicationAttached = "core.application_attached";
// To every client: the application's connection ended, and the place is free for the key's holder.
// {"client_id", "pid", "path"} of the client that left
inline constexpr std::string_view kCoreApplicationLeft = "core.application_left";
// To the application, once it reads again: events it did not take in time were dropped rather
// than the application itself. {"dropped": <how many since the last such event>}
inline constexpr std::string_view kCoreEventsDropped = "core.events_dropped";

// What the daemon found another program changed in its store while it ran (the hosts it holds at
// safer values, where the audit log was changed, the file written, replaced or removed), whole,
// each time it finds more; also `core.status`'s "store_changed_outside".
inline constexpr std::string_view kStoreChangedOutside = "store.changed_outside";
// To the application alone, once the store was compared with what the application keeps: what the
// store holds now, each time it changes. {"audit_id", "audit_seal", "hosts"?}, the hosts' part
// only when it changed since the last one this client was sent.
inline constexpr std::string_view kStoreKeptChanged = "store.kept_changed";

inline constexpr std::array<std::string_view, 14> kAll{
    kSessionStateChanged,      kSessionCwdChanged,    kSessionMcpActivity,
    kSftpTransferProgress,     kPolicyAlert,          kMcpAuditLogged,
    kPortForwardStatusChanged, kSessionInputProgress, kCoreApplicationRefused,
    kCoreApplicationAttached,  kCoreApplicationLeft,  kCoreEventsDropped,
    kStoreChangedOutside,      kStoreKeptChanged,
};
}  // namespace events

constexpr bool is_daemon_method(std::string_view name) noexcept {
  return std::find(methods::kAll.begin(), methods::kAll.end(), name) != methods::kAll.end();
}

}  // namespace quarrin::protocol
