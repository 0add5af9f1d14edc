#pragma once
// The application's single store: what every window, pane and sheet reads, and the one place
// that talks to the daemon.
//
// It is a state core (this class: the published state, the services, the bookkeeping and the
// helpers every feature shares) plus feature modules, each a class of its own over the core:
//
//   store.connection()   bootstrap, connect, the transport's callbacks, disconnect, shutdown
//   store.assets()       the saved assets and statuses loaded from the daemon
//   store.session_sync() the daemon's session list merged into `sessions`, tabs for sessions
//   store.events()       the daemon's events
//   store.reverse()      the daemon's questions: keyring secrets, host keys
//   store.approvals()    AI approvals waiting for the operator
//   store.live()         input, resize, broadcast, signals, AI pause, SFTP, MCP switch, audit
//   store.opening()      saved hosts, local shells and unsaved SSH targets opened into tabs and panes
//   store.closing()      sessions closed (at once or awaited), cancelled, probed
//   store.tab_strip()    titles, pinning, moving, selecting, number shortcuts, closing tabs and panes
//   store.reconnect()    sessions brought back in place, unsaved ones reopened from their kept spec
//   store.splitting()    panes split in two and tabs duplicated, each new pane given its session
//   store.editing()      folders, hosts (secrets in the keyring), quick commands, highlight sets, import
//   store.forwards()     port-forward rules saved, started and stopped, with their runtime state
//   store.sync_bridge()  sync snapshots out of and into the daemon, sanitised both ways
//   store.promotion()    an unsaved session's target kept as a saved host, the session tied to it
//   store.external_launch()  a gated launch from outside opened: a saved host reused, or unsaved
//   store.peer_hub()     the peer transport's hub mode, hub nodes (keys in the keyring), pooled links
//   store.peer_links()   peer quick connects, peer targets of hosts, hand-off links, per-host hub node
//   store.peer_tunnels() SSH, RDP and screen-sharing tunnels through a saved peer host, its child hosts
//
// A later feature adds a module of its own (a class over AppStore& in a header of its own and
// one accessor here) instead of growing the others. The store's own code never includes a feature
// module: what it asks of the RDP and oversight modules goes through their interfaces
// (feature_modules.hpp). The constructors, which build every module, are the application's
// assembly (application/store_assembly.cpp); the rest of the store is store/app_store.cpp.
//
// Everything here runs on the main thread (reactivity rules: published.hpp). Work elsewhere hands
// its result back with guard().post(); the store's own tasks run under guard(), so none resumes
// after the store is gone. Await the store's operations only from tasks that end before the
// store does (a view's guarded task, the window's bounded end).
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/keyring/confirmation.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/async/single_flight.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/store/feature_modules.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/store/list_edits.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/pty_output_router.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/store/sub_stores.hpp"

namespace quarrin::app {

using protocol::BrisleP2pStatus;

class StoreConnection;
class StoreAssets;
class SessionSync;
class StoreEvents;
class ReverseRequests;
class Approvals;
class LiveSessionOps;
class SessionOpener;
class SessionCloser;
class TabStrip;
class SessionReconnect;
class SessionSplitter;
class AssetEditor;
class PortForwardOps;
class SyncBridge;
class Promotion;
class RdpSessions;
class ExternalLaunchExecution;
class PeerHub;
class PeerLinks;
class PeerTunnels;

// What the store is built from besides its transport. Absent services get their defaults: a new
// local shell manager, the RDP stand-in, the device-id rules, a PAM confirmation without a
// prompt (it refuses until the window gives it one).
struct StoreServices {
  MainContext* main = nullptr;
  rt::Runtime* background = nullptr;
  std::shared_ptr<SecretStore> keyring;
  std::shared_ptr<ConfirmationAuthenticator> confirmer;
  std::shared_ptr<LocalPtyManager> local_pty;
  std::shared_ptr<RdpSessionEngine> rdp;
  std::shared_ptr<RdpMetricsStore> rdp_metrics;  // none: the RDP manager's own
  std::shared_ptr<PeerTargetClassifier> classifier;
};

// The per-session state of sessions opened from outside or without a saved host, kept in memory
// for the session's life only. Every table is keyed by session id unless said otherwise; moving,
// dropping and pruning go through the three functions so that a table added later follows ids.
struct SessionSideTables {
  struct PromotedHost {
    std::string host_id;
    std::string session_uuid;
    friend bool operator==(const PromotedHost&, const PromotedHost&) = default;
  };

  std::map<std::uint32_t, EphemeralSshLaunchSpec> ephemeral_ssh_specs;        // without secrets
  std::map<std::uint32_t, EphemeralBrisleLaunchSpec> ephemeral_brisle_specs;  // without secrets
  std::map<std::uint32_t, EphemeralRdpLaunchSpec> ephemeral_rdp_specs;        // without secrets or token
  std::map<std::uint32_t, CredentialSecret> ephemeral_credentials;
  std::map<std::uint32_t, SecretString> ephemeral_gateway_tokens;
  std::map<std::string, HostItem> ephemeral_rdp_hosts_by_id;  // by "__ephemeral_rdp_*" host id
  // By unsaved host id: the RD Gateway the person let have the RDP password on the password sheet.
  std::map<std::string, std::string> rdp_gateway_agreements;
  std::map<std::uint32_t, PromotedHost> promoted_session_hosts;
  std::set<std::uint32_t> held_exited_local_sessions;

  void move_session(std::uint32_t from, std::uint32_t to);
  void drop_session(std::uint32_t id);
  // Drops what belongs to ids that are not live, and in-memory RDP hosts that no session uses.
  void retain_sessions(const std::function<bool(std::uint32_t)>& live,
                       const std::function<bool(const std::string& host_id)>& host_in_use);
  void clear();
};

// One AI approval the daemon waits for.
template <class Response>
struct ApprovalWait {
  std::optional<typename OnceWait<Response>::Resumer> resumer;
  std::function<void()> cancel_timeout;  // stops the time-out task
  std::stop_source confirmation;         // withdraws an open confirmation prompt
};

// The store's own bookkeeping, for its feature modules only (views never touch it).
struct StoreInternals {
  SessionIdAllocator pending_ids{ClientIdRange::Pending};
  SessionIdAllocator failed_ids{ClientIdRange::Failed};
  std::map<std::uint32_t, Uuid> active_connect_attempts;
  std::set<std::uint32_t> closing_session_ids;
  std::set<std::string> stopping_port_forward_ids;
  ListEdits<HostItem> host_edits;
  ListEdits<PortForwardItem> port_forward_edits;
  std::map<std::uint32_t, std::uint64_t> applied_state_seq;
  std::map<std::uint32_t, SessionStateChangedEvent> pending_early_state_events;
  std::deque<std::uint32_t> pending_early_event_order;
  std::set<std::uint32_t> in_flight_session_syncs;
  SessionSideTables side;

  std::map<std::string, ApprovalWait<CommandApprovalResponse>> command_approvals;
  std::map<std::string, ApprovalWait<SftpDiffApprovalResponse>> diff_approvals;

  // When each session (id and daemon UUID) first appeared in `sessions`, in the store's own
  // count of appearances; a session list requested earlier knows nothing of later ones.
  std::uint64_t session_epoch = 0;
  std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> session_seen_at;

  std::optional<std::chrono::steady_clock::time_point> last_brisle_p2p_refresh_at;
  std::shared_ptr<HostKeyPrompt> host_key_prompt;
  std::shared_ptr<LoginPasswordPrompt> password_prompt;  // none: a password question is answered "cannot ask"
  std::shared_ptr<HostRouteGate> route_gate;             // none: every saved host opens as it is
};

class AppStore {
 public:
  static constexpr std::chrono::milliseconds kSocketWait = std::chrono::seconds(5);

  // The application's store over its socket client and daemon manager. Nothing is started,
  // connected, sent or read from the keyring here: bootstrap does that.
  AppStore(StoreServices services, std::shared_ptr<UnixSocketClient> client,
           std::shared_ptr<CoreDaemonManager> daemon_manager);
  // A store over another transport (one running in this process, a test's). It never starts or
  // stops a daemon; its daemon manager only supplies paths (of `data_directory`, or the default).
  AppStore(StoreServices services, std::shared_ptr<CoreRPCTransport> embedded,
           std::optional<std::filesystem::path> data_directory);
  ~AppStore();
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  // ---- published state -------------------------------------------------------------------------
  Published<CoreConnectionStatus> connection_status{CoreConnectionStatus::disconnected()};
  Published<std::vector<FolderItem>> folders;
  Published<std::vector<HostItem>> hosts;  // each assignment rebuilds hosts_by_id() first
  Published<std::vector<QuickCommandItem>> quick_commands;
  Published<std::vector<HighlightSetItem>> highlight_sets;
  Published<std::vector<PortForwardItem>> port_forwards;
  Published<std::map<std::uint32_t, SessionInfo>> sessions;
  Published<std::vector<TerminalTab>> tabs;
  Published<std::optional<Uuid>> active_tab_id;
  Published<std::vector<PendingCommandApproval>> pending_command_approvals;  // keeps the badge
  Published<std::vector<PendingDiffApproval>> pending_diff_approvals;        // keeps the badge
  Published<std::optional<McpServerStatus>> mcp_status;
  Published<SecretString> mcp_bearer_token;
  Published<std::vector<SecurityAlertItem>> security_alerts;  // newest first, at most 200
  Published<std::optional<RdpCertPrompt>> pending_rdp_cert_prompt;
  Published<BrisleP2pStatus> brisle_p2p_status{initial_brisle_p2p_status()};
  Published<std::map<std::uint32_t, std::string>> sftp_resolved_paths;
  Published<std::optional<std::string>> last_error;

  SftpTransferStore sftp_transfer_store;
  ApprovalBadgeStore approval_badge_store;
  AuditLogStore audit_log_store;
  StoreChangesStore store_changes;
  PortForwardStatusStore port_forward_status_store;

  // Told (old id, new id) each time a session id is replaced; set by the workspace.
  std::function<void(std::uint32_t from, std::uint32_t to)> on_session_id_remapped;
  // Told after each change of saved assets made here; set by sync.
  std::function<void()> on_assets_mutated;

  // ---- derived ---------------------------------------------------------------------------------
  const std::map<std::string, HostItem>& hosts_by_id() const noexcept { return hosts_by_id_; }
  // The tab named by active_tab_id; the first tab when none is named; none for a stale id.
  std::optional<TerminalTab> active_tab() const;
  // A saved host, else the in-memory host of an unsaved RDP session.
  std::optional<HostItem> resolved_host(std::string_view host_id) const;
  static bool is_ephemeral_host_id(std::string_view host_id) noexcept;
  static BrisleP2pStatus initial_brisle_p2p_status();

  // ---- services --------------------------------------------------------------------------------
  CoreRPCTransport& transport() const noexcept { return *transport_; }
  // For work that must outlive a store operation (a close told to the daemon in the background).
  const std::shared_ptr<CoreRPCTransport>& transport_handle() const noexcept { return transport_; }
  const std::shared_ptr<UnixSocketClient>& client() const noexcept { return client_; }
  CoreDaemonManager& daemon_manager() const noexcept { return *daemon_manager_; }
  const std::shared_ptr<SecretStore>& keyring() const noexcept { return keyring_; }
  ConfirmationAuthenticator& confirmer() const noexcept { return *confirmer_; }
  LocalPtyManager& local_pty() const noexcept { return *local_pty_; }
  RdpSessionEngine& rdp() const noexcept { return *rdp_; }
  const std::shared_ptr<RdpMetricsStore>& rdp_metrics_store() const noexcept { return rdp_metrics_; }
  const std::shared_ptr<PtyOutputRouter>& pty_router() const noexcept { return router_; }
  const PeerTargetClassifier& classifier() const noexcept { return *classifier_; }
  bool uses_embedded_transport() const noexcept { return embedded_; }
  MainContext& main() const noexcept { return *main_; }
  rt::Runtime& background() const noexcept { return *background_; }
  LifetimeGuard& guard() noexcept { return guard_; }
  StoreInternals& internals() noexcept { return internals_; }
  const StoreInternals& internals() const noexcept { return internals_; }

  // The window's host-key sheet; without one every unknown or changed key is refused.
  void set_host_key_prompt(std::shared_ptr<HostKeyPrompt> prompt) { internals_.host_key_prompt = std::move(prompt); }
  void set_password_prompt(std::shared_ptr<LoginPasswordPrompt> prompt) {
    internals_.password_prompt = std::move(prompt);
  }
  void set_route_gate(std::shared_ptr<HostRouteGate> gate) { internals_.route_gate = std::move(gate); }

  // ---- feature modules -------------------------------------------------------------------------
  StoreConnection& connection() noexcept { return *connection_; }
  StoreAssets& assets() noexcept { return *assets_; }
  SessionSync& session_sync() noexcept { return *session_sync_; }
  StoreEvents& events() noexcept { return *events_; }
  ReverseRequests& reverse() noexcept { return *reverse_; }
  Approvals& approvals() noexcept { return *approvals_; }
  LiveSessionOps& live() noexcept { return *live_; }
  SessionOpener& opening() noexcept { return *opening_; }
  SessionCloser& closing() noexcept { return *closing_; }
  TabStrip& tab_strip() noexcept { return *tab_strip_; }
  SessionReconnect& reconnect() noexcept { return *reconnect_; }
  SessionSplitter& splitting() noexcept { return *splitting_; }
  AssetEditor& editing() noexcept { return *editing_; }
  PortForwardOps& forwards() noexcept { return *forwards_; }
  SyncBridge& sync_bridge() noexcept { return *sync_bridge_; }
  Promotion& promotion() noexcept { return *promotion_; }
  RdpSessions& rdp_sessions() noexcept { return *rdp_sessions_; }
  ExternalLaunchExecution& external_launch() noexcept { return *external_launch_; }
  PeerHub& peer_hub() noexcept { return *peer_hub_; }
  PeerLinks& peer_links() noexcept { return *peer_links_; }
  PeerTunnels& peer_tunnels() noexcept { return *peer_tunnels_; }

  // The RDP and oversight modules as the store's own code reaches them (feature_modules.hpp).
  RdpSessionKind& rdp_kind() noexcept { return *rdp_kind_; }
  ApprovalRequests& approval_requests() noexcept { return *approval_requests_; }

  // ---- shared helpers --------------------------------------------------------------------------

  // One daemon call with an explicit limit: object params as a map, none or null as no params,
  // any other value as the params themselves. The transport's failure is thrown unchanged.
  boost::asio::awaitable<JsonValue> rpc_call_raw(std::string method, std::optional<JsonValue> params,
                                                 std::chrono::milliseconds timeout);

  // A short machine code and a message for any failure (the session records' and the user's).
  struct ErrorText {
    std::string code;
    std::string message;
    friend bool operator==(const ErrorText&, const ErrorText&) = default;
  };
  static ErrorText extract_error_code_and_message(const std::exception_ptr& error);
  static std::string describe(const std::exception_ptr& error);

  // Runs `body(keyring)` on the background runtime's blocking pool, never on the main thread
  // (the secret service blocks on D-Bus), and resumes the caller with its result or failure.
  template <class F>
  auto run_keyring(F body) -> boost::asio::awaitable<std::invoke_result_t<F&, SecretStore&>> {
    return on_background(*background_,
                         [keyring = keyring_, body = std::move(body)]() mutable { return body(*keyring); });
  }

  // Keeps the approval badge equal to the number of pending approvals (hooked to both lists).
  void sync_approval_badge_count();

 private:
  AppStore(StoreServices services, std::shared_ptr<CoreRPCTransport> transport,
           std::shared_ptr<UnixSocketClient> client, std::shared_ptr<CoreDaemonManager> daemon_manager, bool embedded);
  void note_session_appearances(const std::map<std::uint32_t, SessionInfo>& map);

  MainContext* main_;
  rt::Runtime* background_;
  std::shared_ptr<CoreRPCTransport> transport_;
  std::shared_ptr<UnixSocketClient> client_;
  std::shared_ptr<CoreDaemonManager> daemon_manager_;
  std::shared_ptr<SecretStore> keyring_;
  std::shared_ptr<ConfirmationAuthenticator> confirmer_;
  std::shared_ptr<LocalPtyManager> local_pty_;
  std::shared_ptr<RdpSessionEngine> rdp_;
  std::shared_ptr<RdpMetricsStore> rdp_metrics_;
  std::shared_ptr<PeerTargetClassifier> classifier_;
  std::shared_ptr<PtyOutputRouter> router_;
  bool embedded_;

  std::map<std::string, HostItem> hosts_by_id_;
  StoreInternals internals_;

  std::unique_ptr<StoreConnection> connection_;
  std::unique_ptr<StoreAssets> assets_;
  std::unique_ptr<SessionSync> session_sync_;
  std::unique_ptr<StoreEvents> events_;
  std::unique_ptr<ReverseRequests> reverse_;
  std::unique_ptr<Approvals> approvals_;
  std::unique_ptr<LiveSessionOps> live_;
  std::unique_ptr<SessionOpener> opening_;
  std::unique_ptr<SessionCloser> closing_;
  std::unique_ptr<TabStrip> tab_strip_;
  std::unique_ptr<SessionReconnect> reconnect_;
  std::unique_ptr<SessionSplitter> splitting_;
  std::unique_ptr<AssetEditor> editing_;
  std::unique_ptr<PortForwardOps> forwards_;
  std::unique_ptr<SyncBridge> sync_bridge_;
  std::unique_ptr<Promotion> promotion_;
  std::unique_ptr<RdpSessions> rdp_sessions_;
  std::unique_ptr<ExternalLaunchExecution> external_launch_;
  std::unique_ptr<PeerHub> peer_hub_;
  std::unique_ptr<PeerLinks> peer_links_;
  std::unique_ptr<PeerTunnels> peer_tunnels_;
  RdpSessionKind* rdp_kind_ = nullptr;             // rdp_sessions_
  ApprovalRequests* approval_requests_ = nullptr;  // approvals_

  // Last: closed first, so no task of the store resumes into a store being taken apart.
  LifetimeGuard guard_;
};

}  // namespace quarrin::app
