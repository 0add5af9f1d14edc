#pragma once
// The daemon's one registry of live terminal sessions. It owns what every session shares: the
// event bus, the credential provider and host-key verifier of connect attempts, the settings
// sessions are created with, and session ids and UUIDs. The RPC router, the GUI hub, the MCP
// gateway and the remote-file operations all reach sessions through it.
//
//   SessionManager registry(runtime.executor(), credentials, verifier, SessionManagerConfig{...});
//   auto pty = registry.subscribe_pty();
//   SessionInfo info = registry.start_session_async({bastion, target}, SessionOwner::Human, 120, 36);
//   ...
//   co_await registry.close_all();   // at shutdown
//
// Errors are thrown as SshException. No registry lock is ever held across a network wait:
// operations take a `ManagedSession` copy and work on it after the lock is released, so a caller
// that looked a session up can finish even if the session is closed meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarrin/base/secret.hpp"
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/event_bus.hpp"
#include "quarrin/ssh/guarded_run.hpp"
#include "quarrin/ssh/pty_input.hpp"
#include "quarrin/ssh/terminal_holder.hpp"
#include "quarrin/ssh/session_log_limits.hpp"

namespace quarrin::ssh {

class SshSession;
class CustomStreamConnector;
class HostKeyVerifier;
// Terminal sessions on peer machines (a single host of protocol brisle), opened through the peer
// bridge's backend (external_session.hpp).
class BrisleManagedSession;
class ExternalSessionBackend;
struct PeerFileAccess;

struct SessionManagerConfig {
  // Session log files go here when set; without it sessions keep no log.
  std::optional<std::filesystem::path> log_dir;
  // How large one session log file and all of them together may grow.
  SessionLogLimits log_limits;
  // Total budget of one connect attempt, from name resolution to the opened shell.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);
  // Capacity of the all-events and PTY-output channels; below 64 counts as 64.
  std::size_t event_capacity = 4096;
  // Base delay of the reconnect backoff.
  std::chrono::milliseconds reconnect_base_delay{500};
  // Most attempts of one reconnect; 0 counts as 1.
  std::uint32_t max_reconnect_attempts = 5;
};

// The waits between reconnect attempts. The daemon uses real time; tests substitute their own
// to check the schedule without waiting for it.
class BackoffSleeper {
 public:
  virtual ~BackoffSleeper() = default;
  // Waits `delay`, or less when `cancel` is cancelled first. True when the whole delay passed.
  virtual rt::awaitable<bool> sleep(std::chrono::milliseconds delay, rt::CancellationToken cancel) = 0;
};
// Real time, racing the token.
std::shared_ptr<BackoffSleeper> real_backoff_sleeper();

// The wait before reconnect attempt `attempt` (numbered from 1): none before the first, then
// base × 2^(attempt − 2), the exponent capped at 10, the product capped at 10 s (also when the
// multiplication overflows).
std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds base, std::uint32_t attempt) noexcept;

// Failures that another reconnect attempt cannot cure: authentication, missing secrets, a bad
// configuration; for SSH sessions also a rejected host key and the library's not-authenticated,
// unknown-server-key and no-methods-left errors. Cancellation is handled apart and is not one.
bool is_non_transient_reconnect_error(const SshError& error, bool peer_session) noexcept;

// Daemon session ids: 1, 2, 3, ... never reused, always below 0x40000000 (the rest of the
// 32-bit id space belongs to other components). Thread-safe, lock-free.
class SessionIdAllocator {
 public:
  static constexpr std::uint32_t kLimit = 0x40000000;

  explicit SessionIdAllocator(std::uint32_t first = 1) noexcept : next_(first) {}
  // The next id. Throws SshException (Internal "session ids exhausted") once every id below the
  // limit was given out; the counter never wraps.
  std::uint32_t allocate();

 private:
  std::atomic<std::uint32_t> next_;
};

// Whether a peer's remote shell must be treated as not POSIX: true unless the OS label is "macos"
// or "linux" and the shell's name (its last path segment, login-shell '-' dropped) is sh, bash or
// zsh. Labels are trimmed and compared without ASCII case. No labels (not connected): true.
bool is_non_posix_shell_label(std::optional<std::string_view> os_label, std::optional<std::string_view> shell_label);

// What a session's commands are run by, as learned from the remote side.
enum class RemoteShellKind : std::uint8_t {
  Unknown,   // not learned (yet), or the remote side did not say
  Posix,     // sh, bash, dash, ksh and the like
  Zsh,       // POSIX, with zsh's own expansions (glob qualifiers run code)
  NonPosix,  // fish, csh, PowerShell, cmd, or a shell of no known kind
};
struct RemoteShell {
  RemoteShellKind kind = RemoteShellKind::Unknown;
  std::string name;  // the shell's name as the remote side gave it (its last path segment), if any
  // What an SSH session's exec channels' shell said of itself (shell_identity.hpp): a POSIX
  // shell learned from what runs, with its options.
  std::optional<ShellIdentity> identity{};
  friend bool operator==(const RemoteShell&, const RemoteShell&) = default;
};

// What learn_remote_shell runs first on an exec channel: a POSIX shell says what it is
// (shell_identity_script, with who and where), whatever its start-up files set $SHELL to.
std::string remote_shell_identity_probe();
// Then, where that got no answer, what every shell reads (POSIX shells, fish and csh print their
// account's shell from the environment sshd sets from the passwd entry, cmd prints the text
// unchanged, PowerShell prints nothing): it tells which shell that is not POSIX runs there.
inline constexpr std::string_view kRemoteShellProbe = "echo $SHELL";
// The kind of shell the probe's answer names. A failed probe (`exit_code` not 0) says nothing.
RemoteShell remote_shell_from_probe(std::string_view output, int exit_code);
// The shell the identity probe's answer describes; Unknown when it is none.
RemoteShell remote_shell_from_identity(std::string_view output, int exit_code);

// What is kept of each session's learned shell (remote_shell.cpp).
struct RemoteShells;
std::shared_ptr<RemoteShells> make_remote_shells();

// A fresh random (version 4) UUID: 36 characters, lowercase hexadecimal with hyphens.
std::string new_session_uuid();

// The result of one probe run; each list ascending.
struct ProbeAllReport {
  std::vector<std::uint32_t> checked;       // every session connected when the run began
  std::vector<std::uint32_t> alive;         // probed and answered
  std::vector<std::uint32_t> disconnected;  // probed and silent, or no longer connected
  friend bool operator==(const ProbeAllReport&, const ProbeAllReport&) = default;
};

// One registry entry: shared ownership of an SSH or a peer-backed session. Copies share the
// session, which lives while anyone holds one.
class ManagedSession {
 public:
  explicit ManagedSession(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}
  explicit ManagedSession(std::shared_ptr<BrisleManagedSession> session) : session_(std::move(session)) {}

  bool is_ssh() const noexcept { return session_.index() == 0; }
  // The SSH session, or null for a peer-backed one.
  std::shared_ptr<SshSession> ssh() const;
  // The peer-backed session, or null for an SSH one.
  std::shared_ptr<BrisleManagedSession> brisle() const;

  protocol::SessionInfo session_info() const;
  protocol::SessionOwner owner() const;

 private:
  std::variant<std::shared_ptr<SshSession>, std::shared_ptr<BrisleManagedSession>> session_;
};

class SessionManager {
 public:
  // `executor` runs the background connects, reconnects and the parallel probes and closes.
  // `verifier` checks the server keys of every hop of every attempt. `sleeper` defaults to real
  // time.
  SessionManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credential_provider,
                 std::shared_ptr<HostKeyVerifier> verifier, SessionManagerConfig config,
                 std::shared_ptr<BackoffSleeper> sleeper = nullptr);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Called once, before the registry is shared: peer streams for SSH hosts behind a peer proxy
  // and the backend of peer-backed sessions. Replaces earlier ones.
  SessionManager& with_brisle_support(std::shared_ptr<CustomStreamConnector> stream_connector,
                                      std::shared_ptr<ExternalSessionBackend> session_backend);

  const SessionManagerConfig& config() const noexcept;
  const SessionEventBus& event_bus() const noexcept;
  const std::shared_ptr<CredentialProvider>& credential_provider() const noexcept;
  const std::shared_ptr<HostKeyVerifier>& host_key_verifier() const noexcept;

  // --- Lookups -------------------------------------------------------------------------------
  // SessionNotFound "session <id> not found"; Internal "session map left unusable by an update that failed midway".
  ManagedSession get_session(std::uint32_t session_id) const;
  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const;
  // Exact, case-sensitive.
  std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const;
  // Ascending by id.
  std::vector<protocol::SessionInfo> list_sessions() const;
  // One connected session of the host (any one when there are several).
  std::optional<protocol::SessionInfo> find_session_for_host(std::string_view host_id) const;
  bool is_host_connected(std::string_view host_id) const;
  // The last `lines` lines of the terminal without escape sequences. Throws as get_session.
  std::string read_terminal(std::uint32_t session_id, std::size_t lines) const;
  // The secrets the session logged in with, in wiping storage (none for a peer-backed one).
  // Throws as get_session.
  std::vector<SecretString> login_secrets(std::uint32_t session_id) const;
  // True when the session's remote shell is not a POSIX shell: for a peer-backed session from the
  // system and shell its machine announces (POSIX only when a Unix-like system names sh, bash or
  // zsh), for an SSH session from what learn_remote_shell found.
  bool is_windows_non_posix_shell(std::uint32_t session_id) const;
  // What is known of the session's shell; Unknown for an SSH session not learned yet and for an
  // unknown session.
  RemoteShell remote_shell(std::uint32_t session_id) const;
  // Learns an SSH session's login shell from the remote side (kRemoteShellProbe on an exec
  // channel, at most `limit`) unless it is known already; the answer is kept for the session's
  // life. Never throws: a failed probe leaves it Unknown (a later call asks again).
  rt::awaitable<RemoteShell> learn_remote_shell(std::uint32_t session_id,
                                                std::chrono::seconds limit = std::chrono::seconds(10));
  // The backend and host of a peer session; none for an SSH session. Throws as get_session.
  std::optional<PeerFileAccess> peer_file_access(std::uint32_t session_id) const;
  SessionEventReceiver subscribe_pty() const;
  // Terminal output where it is published (see SessionEventBus::add_pty_hook).
  [[nodiscard]] PtyHookHandle add_pty_hook(PtyOutputHook hook) const;
  SessionEventReceiver subscribe_control() const;

  // --- Opening ---------------------------------------------------------------------------------
  // `chain`: jump hosts first, the target last. Waits for the first connect attempt; the
  // session is registered only when it succeeded. Returns its snapshot, or throws the attempt's
  // error (or a refusal of the chain, before any id is taken). `client_name` names the AI client
  // of a session it owns from its first snapshot on.
  rt::awaitable<protocol::SessionInfo> open_session(std::vector<protocol::Host> chain, protocol::SessionOwner owner,
                                                    std::uint16_t cols, std::uint16_t rows,
                                                    std::optional<std::string> client_name = std::nullopt);
  // Registers the session at once in state connecting and connects in the background; the
  // outcome shows in the session's state and on the event bus.
  protocol::SessionInfo start_session_async(std::vector<protocol::Host> chain, protocol::SessionOwner owner,
                                            std::uint16_t cols, std::uint16_t rows);
  // InvalidConfig unless every host of the chain uses the ssh protocol.
  static void ensure_ssh_chain(std::span<const protocol::Host> chain);
  // True for a single brisle host, false when the target is not a brisle host; InvalidConfig for
  // an empty chain or a brisle target behind jump hosts.
  static bool is_brisle_native_chain(std::span<const protocol::Host> chain);

  // --- Reconnecting --------------------------------------------------------------------------
  // `chain` (jump hosts first, target last) replaces the session's configuration when not empty.
  // Starts the attempts in the background and returns the session's snapshot at once.
  protocol::SessionInfo reconnect_session_async(std::uint32_t session_id,
                                                std::optional<std::vector<protocol::Host>> chain);
  // Runs the whole reconnect: the snapshot of the reconnected session, or the error that ended it.
  rt::awaitable<protocol::SessionInfo> reconnect_session_with_chain(std::uint32_t session_id,
                                                                    std::optional<std::vector<protocol::Host>> chain);

  // --- Control -------------------------------------------------------------------------------
  // An AI client (`by_mcp`) may close only sessions it owns: SessionForbidden otherwise. The
  // session leaves the registry before it is torn down.
  rt::awaitable<void> close_session(std::uint32_t session_id, bool by_mcp);
  // Shutdown: empties the registry and closes every session in parallel, each bounded by 1.5 s.
  rt::awaitable<void> close_all();
  // Stops a connect or reconnect in progress; other states are left alone. The snapshot after.
  protocol::SessionInfo cancel_session(std::uint32_t session_id);
  rt::awaitable<void> send_signal(std::uint32_t session_id, protocol::SshSignal signal);
  // Typed input from the operator (recorded as human input); `bytes` must stay valid until done.
  rt::awaitable<void> send_pty_input(std::uint32_t session_id, std::string_view bytes);
  // The same without waiting: true when the session took the bytes (in order with every other
  // write), false when earlier input still waits for the remote side (then send_pty_input).
  bool try_send_pty_input(std::uint32_t session_id, std::string_view bytes);
  // What of the session's input waits for its server and what the server took so far; none for
  // a session not connected, or a peer's. Throws SessionNotFound.
  std::optional<PtyInputProgress> pty_input_progress(std::uint32_t session_id);
  // Drops what of the session's input is not yet written to its channel (a cancelled paste's
  // rest: only what its server holds already still reaches the program); how many bytes went.
  // Nothing for a peer's session. Throws SessionNotFound.
  rt::awaitable<std::size_t> cancel_pty_input(std::uint32_t session_id);
  // Ends the live connection of a session whose server stopped taking its input (the caller
  // held it back, and nothing went for too long): disconnected with `reason`. Nothing for a
  // session not connected, or gone.
  void end_stalled_input(std::uint32_t session_id, text::PersonText reason);
  // 0 counts as 1; the size is kept for the next connection even while disconnected.
  rt::awaitable<void> resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows);
  // The operator takes the session back from an AI client: AI paused, its command interrupted.
  rt::awaitable<void> takeover_session(std::uint32_t session_id);
  void pause_ai(std::uint32_t session_id, bool paused);
  void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                        std::optional<std::string> tool_name, std::optional<std::string> command);

  // --- Probing -------------------------------------------------------------------------------
  // Asks every connected session's server for a sign of life (4 s each, all at once) and marks
  // the silent ones disconnected. Never fails.
  rt::awaitable<ProbeAllReport> probe_all();

  // --- Commands ------------------------------------------------------------------------------
  // Runs `command` in the session (mode: its terminal or an exec channel) and returns its output.
  // timeout_sec 0 means 60, max_bytes 0 means 32768. `mirror`, an AI tool's echo of what it runs,
  // goes into the terminal's output before the command starts; a command with a mirror is
  // refused while the operator has paused AI work.
  rt::awaitable<protocol::ExecCommandResult> exec_command(std::uint32_t session_id, std::string command,
                                                          protocol::ExecMode mode, std::uint64_t timeout_sec,
                                                          std::size_t max_bytes,
                                                          std::optional<std::string> mirror = std::nullopt);
  // exec_command that runs the command only where the shell that would run it says, in the same
  // round trip, that it is `expected` (ShellIdentity::text; "" never is): in PTY mode whatever
  // holds the terminal, on an exec channel the shell the server starts for it. Otherwise nothing
  // runs and the result is empty. What the shell said is kept (terminal_shell, remote_shell).
  // A peer's terminal whose shell is not POSIX is not asked: its command runs as exec_command runs
  // it. Errors as exec_command.
  rt::awaitable<GuardedRun> exec_guarded(std::uint32_t session_id, std::string command, protocol::ExecMode mode,
                                         std::string expected, std::uint64_t timeout_sec, std::size_t max_bytes,
                                         std::optional<std::string> mirror);
  // What the shell holding the session's terminal said at its last guarded command (with the user
  // and host it named when it last said them); none before the first.
  std::optional<ShellIdentity> terminal_shell(std::uint32_t session_id) const;
  // What it said the first time it was asked (a peer session's own shell is the one it showed
  // first: peers have no exec channel to tell it by).
  std::optional<ShellIdentity> first_terminal_shell(std::uint32_t session_id) const;
  // What holds an SSH session's terminal now, read on an exec channel without typing into the
  // terminal (terminal_holder.hpp; at most `limit`). None for a peer session, a server that does
  // not say (not Linux) and every failure: never throws.
  rt::awaitable<std::optional<TerminalHolder>> terminal_holder(std::uint32_t session_id,
                                                               std::chrono::seconds limit = std::chrono::seconds(5));
  // What the server said when it last refused an SSH session an exec channel beside its terminal
  // (it allows one session per connection); none once one opened, for a peer session and for one
  // that is gone.
  std::optional<std::string> exec_channel_refusal(std::uint32_t session_id) const;
  // What the session's terminal line holds of what was typed into it since its shell was last at
  // rest (guarded_run.hpp): a command typed now would join a line begun there. At rest for a
  // session that is gone.
  OperatorLine operator_line(std::uint32_t session_id) const;

  struct State;

 private:
  // Adds the entry under its id, then its UUID, each under its own write lock.
  void register_session(const ManagedSession& entry, std::uint32_t session_id, std::string uuid);

  std::unique_ptr<State> st_;
  std::shared_ptr<RemoteShells> shells_ = make_remote_shells();
};

}  // namespace quarrin::ssh
