#pragma once
// The store's link to the daemon: bootstrap (the MCP token, the daemon started or reused, the
// socket connected and everything loaded), the transport's callbacks, the loss of the link, and
// the bounded shutdown at termination. A link cut while the daemon that served it still runs and
// serves gui.sock (the daemon dropped this program, or something cut the socket) is made again at
// once, and this program attaches with the key it holds; a daemon that ended stays offline until
// the next bootstrap() (Retry). Concurrent callers share one bootstrap.
//
// Approvals. Each daemon this program starts gets a new application key, handed over on a pipe
// only the daemon inherits and kept here, in wiping memory, for as long as that daemon runs; with
// it this program proves to the daemon that it is the application (core.attach_application), the
// one client approvals go to. The key is never stored: a daemon this program did not start (by
// hand, by another program, by an earlier run that left it running) cannot know it, and is named
// in approvals_elsewhere with an offer to restart it; everything else keeps working on it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/keyring/keyring_problem.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/pty_output_router.hpp"
#include "quarrin/base/process_guard.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

class StoreConnection {
 public:
  // Time-outs of the calls made here, in seconds.
  static constexpr std::chrono::milliseconds kPingTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kEmbeddedPingTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kShutdownCallTimeout = std::chrono::seconds(2);
  static constexpr std::chrono::milliseconds kDaemonStopGrace = std::chrono::seconds(2);
  // shutdown() returns within this, whatever the daemon does.
  static constexpr std::chrono::milliseconds kShutdownLimit{2500};

  static constexpr std::string_view kConnectionLost = "Core connection lost";
  static constexpr std::string_view kShuttingDown = "Application shutting down";
  static constexpr std::string_view kOfflineCode = "CORE_OFFLINE";
  static constexpr std::string_view kOfflineMessage = "Core engine disconnected";
  // kOfflineMessage in the interface language: what the window shows of a session the daemon's
  // end left (its words follow a change of language).
  static std::string offline_message();
  // How long a start waits for the keyring's MCP token before it starts the daemon without it.
  // The start reads the keyring quietly: a locked keyring, or one not created yet, is not asked
  // to unlock (nobody who only opens a terminal should meet its prompt). The daemon then runs
  // with a token of its own and is given the stored one once the keyring is unlocked (the
  // header's button, or switching the MCP server on).
  static constexpr std::chrono::milliseconds kKeyringStartWait{1000};

  explicit StoreConnection(AppStore& store);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // Token, daemon, socket, loads; the failure of the failing step is thrown (and shown in
  // connection_status and last_error). One at a time: a second caller waits for the first.
  boost::asio::awaitable<void> bootstrap(std::chrono::milliseconds socket_wait = std::chrono::seconds(5));
  bool bootstrap_in_flight() const noexcept { return bootstrap_.in_flight(); }
  // Connects the socket client and, with `hydrate`, loads assets, sessions and statuses and
  // opens tabs for the daemon's live sessions.
  boost::asio::awaitable<void> connect_to_socket(std::string path, bool hydrate);
  // For a store over another transport: loads what it can; problems end up in the state.
  boost::asio::awaitable<void> start_embedded();
  // The connected daemon took this program's application key: approvals come to it.
  bool is_application() const noexcept { return attached_; }

  // The connected daemon will not send this program its approvals: one it did not start (who
  // answers them there, this program cannot know), one whose application is another client, one
  // of its own that did not take its key, one of its own that could be reached by another program
  // before it took the key (given none), or this program itself could be reached while it started
  // (it made no key).
  struct ApprovalsElsewhere {
    enum class Why : std::uint8_t { NotStartedHere, AnotherApplication, KeyRefused, DaemonOpen, WindowOpen };
    pid_t pid = 0;  // the daemon's process
    Why why = Why::NotStartedHere;
    bool restarting = false;
    std::optional<std::string> restart_error;
    // NotStartedHere: the daemon's executable as the kernel names it (/proc/<pid>/exe), when it
    // lets this user read that.
    std::optional<std::string> path{};
    // DaemonOpen, WindowOpen: the process that traces it, when one does.
    pid_t tracer = 0;
    // AnotherApplication: the process that holds this window's place, as the daemon names it (its
    // pid and executable as the kernel gives them), when it does.
    pid_t holder = 0;
    std::optional<std::string> holder_path{};
    // The daemon serves only reads (it took no key): nothing can be opened, run or changed there.
    bool reads_only = false;
    friend bool operator==(const ApprovalsElsewhere&, const ApprovalsElsewhere&) = default;
  };
  Published<std::optional<ApprovalsElsewhere>> approvals_elsewhere;
  // Ends the daemon named in approvals_elsewhere (its sessions with it) and starts this program's
  // own, which sends it the approvals. A failure is shown in approvals_elsewhere.
  boost::asio::awaitable<void> restart_daemon_for_approvals();

  // Another client asked the daemon to be the application while this program is, and was
  // refused: the newest attempt, with how many there were since the notice was last dismissed.
  struct RefusedClaim {
    std::optional<std::int64_t> pid;
    std::optional<std::string> path;  // its executable as the kernel names it: shown as plain text
    std::size_t attempts = 0;
    friend bool operator==(const RefusedClaim&, const RefusedClaim&) = default;
  };
  Published<std::optional<RefusedClaim>> refused_claim;
  // The daemon's core.application_refused event: what it knows of the refused client.
  void note_refused_claim(std::optional<std::int64_t> pid, std::optional<std::string> path);
  void dismiss_refused_claim() {
    refused_claim.set(std::nullopt);
    takeover.set(std::nullopt);
  }

  // Another process was the application of this window's own daemon while this window was not
  // (away, cut off, or not yet attached): the newest of them as the daemon names it, when it held
  // the place, and how many others did since this window last held it. Told when this window
  // attaches again.
  struct Takeover {
    std::optional<std::int64_t> pid;
    std::optional<std::string> path;  // as the kernel names it: shown as plain text
    std::int64_t from_ms = 0;
    std::optional<std::int64_t> until_ms;  // none: it still held the place when told
    std::size_t others = 0;
    friend bool operator==(const Takeover&, const Takeover&) = default;
  };
  Published<std::optional<Takeover>> takeover;
  // The daemon's core.application_attached event: another client became the application now.
  void note_application_attached(std::optional<std::int64_t> pid, std::optional<std::string> path);
  // The daemon's core.application_left event: the place is free; this program, when its own daemon
  // holds its key and it is not the application, takes the place back.
  void note_application_left();
  // The daemon's core.events_dropped event: this program did not read for a while, and the daemon
  // dropped `count` events rather than this program; what they told is loaded afresh.
  void note_events_dropped(std::uint64_t count);

  // The link was cut from the daemon's side (or by a failed read or write), not ended here: the
  // process that served it, and what this program knows of it so far. Gone once connected again,
  // or once that process turned out to have ended with nothing serving gui.sock in its place (the
  // daemon is offline then).
  struct LinkCut {
    enum class Stage : std::uint8_t {
      Looking,       // whether it still runs, and who serves gui.sock, is being looked at
      Reconnecting,  // it still runs and serves gui.sock: connecting to it again
      Failed,        // connecting again (to it, or to `server`) failed (the status says why)
      Replaced,      // another process serves gui.sock now (`server`): connecting to it, as Retry does
    };
    pid_t pid = 0;
    Stage stage = Stage::Looking;
    // Replaced, Failed: the process that serves gui.sock now, when it is not `pid`, and its
    // executable as the kernel names it, when this user may read that.
    pid_t server = 0;
    std::optional<std::string> server_path{};
    bool ended = false;  // `pid` has ended
    friend bool operator==(const LinkCut&, const LinkCut&) = default;
  };
  Published<std::optional<LinkCut>> link_cut;

  // A quarrin-core other than the ones this window started that served its data folder while the
  // window ran (the window was connected to it), or that wrote rows in its audit log meanwhile: who,
  // when it served, and what its rows say. Its rows are told by what it cannot write: their place
  // in the log, outside the ranges of ids this window saw its own daemons write (not the rows' own
  // times or pids, which their writer chose). An agent's command such a service approved was
  // approved by that service's own application, not by the person at this window. Told once this
  // window is on a daemon of its own again.
  struct OtherService {
    pid_t pid = 0;                      // 0: its rows name none
    std::optional<std::string> path{};  // as the kernel named it when the window saw it: plain text
    // When it served: from its start (its own uptime) or its first row, to when the window saw it
    // end or its last row; none where neither tells.
    std::optional<std::int64_t> from_ms{};
    std::optional<std::int64_t> until_ms{};
    std::size_t rows = 0;       // audit rows it wrote meanwhile
    std::size_t approvals = 0;  // of them, commands and writes it recorded as approved
    bool more = false;          // there were more rows than were read: at least these
    friend bool operator==(const OtherService&, const OtherService&) = default;
  };
  Published<std::vector<OtherService>> other_services;
  void dismiss_other_services();
  // Whether a row of the audit log was written by a quarrin-core this window did not start: one
  // written while this window ran (after the first row it saw) outside the ids its own daemons wrote
  // while it saw them. The service named is the one it saw whose pid the row gives, when there is
  // one. Rows from before this window ran say nothing.
  std::optional<OtherService> written_elsewhere(const McpAuditLogItem& row) const;
  // An audit row this window's own daemon wrote (its id, from its events): the range of its ids.
  void note_audit_row(std::int64_t id);

  // Denies pending approvals, closes RDP sessions and local shells, asks the daemon to shut
  // down, disconnects and stops the daemon this application started; within kShutdownLimit.
  boost::asio::awaitable<void> shutdown();

  // The MCP port the daemon is started with (none: its default). Tests give 0, a free port, so
  // that daemons of parallel runs do not compete for one.
  void set_daemon_mcp_port(std::optional<std::uint16_t> port) { daemon_mcp_port_ = port; }
  // The least time any bootstrap waits for the daemon's socket. Tests on loaded machines raise it
  // above the window's few seconds of patience, which they are not about.
  void set_min_socket_wait(std::chrono::milliseconds wait) { min_socket_wait_ = wait; }

  void register_pty_sink(std::uint32_t session_id, PtyOutputRouter::Sink sink);
  void unregister_pty_sink(std::uint32_t session_id);

  // Installs the transport's PTY output, event, disconnect and reverse-request callbacks.
  void wire_client_callbacks();

  // Asks the keyring for the MCP token again, unlocking it through the desktop's prompt (after
  // keyring_problem, or when the MCP server is switched on without the stored token), unless a
  // request is still waiting for it; the token it gives goes to the daemon.
  void retry_keyring();
  // As retry_keyring, but the keyring never asks the person: after something else unlocked it (a
  // saved host's secret read through its prompt), the header and the daemon's token catch up.
  void recheck_keyring_quietly();
  // A request for the token is waiting for the keyring (for its prompt, perhaps).
  bool keyring_request_in_flight() const noexcept;
  // Whether the daemon has the keyring's token (not one of its own).
  bool daemon_has_keyring_token() const noexcept;
  // Why the keyring did not give the MCP token (no secret service, locked, its prompt dismissed,
  // an error of its own), until a later try succeeds.
  Published<std::optional<KeyringProblem>> keyring_problem;

 private:
  struct TokenFetch;
  boost::asio::awaitable<void> run_bootstrap(std::chrono::milliseconds socket_wait);
  std::shared_ptr<TokenFetch> start_token_fetch(bool quiet);
  boost::asio::awaitable<void> fetch_token(std::shared_ptr<TokenFetch> fetch);
  boost::asio::awaitable<void> hand_token_to_daemon(std::shared_ptr<TokenFetch> fetch);
  // Proves to the daemon that this is the application (approvals come to it alone), with the key
  // this run started it with; names a daemon that cannot take it in approvals_elsewhere.
  boost::asio::awaitable<void> attach_application();
  // Removes an application key older versions kept in the keyring, once the keyring answers.
  boost::asio::awaitable<void> forget_stored_app_key();
  boost::asio::awaitable<void> hydrate();
  // Names the interface language to the daemon, whose texts for a person then follow it.
  boost::asio::awaitable<void> tell_language();
  // The sessions the daemon's end left say so in the interface language.
  void reword_offline_sessions();
  void fill_display_addresses();
  void show_failure(const std::exception_ptr& error);
  void handle_daemon_disconnected();
  // After a cut from the daemon's side: connects again when `pid` still serves gui.sock, or, as
  // Retry does, when another process does now.
  boost::asio::awaitable<void> reconnect_after_cut(pid_t pid);
  // While offline: looks at gui.sock every kOfflineLook, and connects as Retry does once something
  // serves it, so that the window never says it is offline while a socket is served there.
  boost::asio::awaitable<void> watch_socket_while_offline(std::uint64_t generation);
  void start_offline_watch();
  // The daemon this program connected to is not one it started: kept, with when it started.
  boost::asio::awaitable<void> note_other_service(pid_t pid, std::optional<std::string> path);
  // This window's own daemon, attached: the newest audit row when it opened the store (its ids
  // begin after it), and this window's record of the store handed back (store.compare_kept).
  boost::asio::awaitable<void> note_own_daemon_opened();
  boost::asio::awaitable<void> hand_back_kept();
  // The link to a service noted so has ended: when.
  void note_service_gone(pid_t pid);
  // Counts the audit rows written by quarrin-cores other than this window's own since one may have
  // served, and publishes other_services.
  boost::asio::awaitable<void> count_other_services();
  // Loads afresh what events the daemon dropped would have told.
  boost::asio::awaitable<void> reload_after_dropped_events();

 public:
  // The transport's disconnect notice, on the main thread.
  void on_disconnect_notice();

 private:
  AppStore& store_;
  GuardedFlight bootstrap_;
  std::optional<std::uint16_t> daemon_mcp_port_;
  std::chrono::milliseconds min_socket_wait_{0};
  std::shared_ptr<TokenFetch> token_fetch_;  // the keyring's last (or current) answer
  // The key the daemon this run started last was given, and that daemon's process.
  SecretString started_with_key_;
  pid_t started_pid_ = 0;
  bool attached_ = false;   // the connected daemon took it
  bool attaching_ = false;  // an attach is under way
  // This program is ending the daemon itself (a restart, the shutdown): its cut is expected.
  bool ending_daemon_ = false;
  // This program could be reached by another program while it started: it makes no key.
  std::optional<Exposure> window_open_;
  bool stored_key_forgotten_ = false;
  Subscription language_subscription_;
  // The daemons this run started, and the other services it was connected to, each with its time
  // (this window's clock), its process's start (the kernel's, so that a process that took the pid
  // of one that ended is not taken for it) and the audit ids it wrote while this window saw it:
  // after `first_id` (the newest row when it opened the store, or when this window first saw it)
  // up to `last_id`.
  struct Tenure {
    pid_t pid = 0;
    std::int64_t from_ms = 0;
    std::optional<std::int64_t> until_ms;
    std::optional<std::string> path;
    std::uint64_t started = 0;
    std::optional<std::int64_t> first_id;
    std::int64_t last_id = 0;
  };
  std::vector<Tenure> own_daemons_;
  std::vector<Tenure> seen_services_;
  // The newest audit row when this window first saw its data folder served: rows up to it were
  // written before this window ran.
  std::optional<std::int64_t> first_seen_id_;
  // This window's own daemon holds its key and serves this connection now: its tenure.
  Tenure* attached_own();
  const Tenure* attached_own() const;
  // The ids written while this window ran by no daemon of its own: (after, until], until none for
  // the end of the log; each with the times of this window's own daemons on either side.
  struct IdGap {
    std::int64_t after = 0;
    std::optional<std::int64_t> until;
    std::optional<std::int64_t> from_ms, until_ms;
  };
  std::vector<IdGap> id_gaps() const;
  std::vector<OtherService> dismissed_services_;
  std::uint64_t offline_watch_ = 0;  // the generation of the look while offline

 public:
  static constexpr std::chrono::milliseconds kOfflineLook{1000};
  // The most audit rows read to count other services' rows (in pages of kOtherRowsPage).
  static constexpr std::size_t kOtherRowsPage = 1000;
  static constexpr std::size_t kOtherRowsPages = 20;
};

}  // namespace quarrin::app
