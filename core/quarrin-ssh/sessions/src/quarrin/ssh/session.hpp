#pragma once
// One interactive SSH terminal session of the daemon: the chain it connects through, the state
// the application sees, the live connection of its current connect attempt (client handles, PTY
// channel, reader and monitor tasks), its scrollback and session log, its SFTP slots and its
// cancellation tokens.
//
//   auto s = SshSession::new_pending_with_connector(7, uuid, {bastion, target}, SessionOwner::Human,
//                                                   80, 24, logs_dir, bus, nullptr);
//   auto [gen, token] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
//   s->emit_state_snapshot(std::nullopt);
//   try {
//     auto ev = co_await SshSession::establish_transport_for_attempt(s, std::nullopt, 15s, creds,
//                                                                    verifier, gen, token);
//     bus.send_control(ev);
//   } catch (const SshException& e) { s->mark_connect_failed(gen, e.error()); }
//   co_await s->send_pty_input(bytes);
//   co_await s->close();
//
// A session outlives its connections. Every attempt, every loss of the connection, every
// cancellation and the close move `connect_generation` on; everything that began under an older
// generation (stage reports, failures, installation, loss reports, handle lookups, SFTP slots)
// finds itself stale and is dropped without a trace.
//
// Sessions are always held by std::shared_ptr (the registry and the session's own tasks share
// it). libssh is only ever touched on the hop threads of the connection (hop_thread.hpp); the PTY
// channel lives on the target hop's thread and reaches coroutines through `PtyWriter` and the
// reader's queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/ssh/guarded_run.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/bytes.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/capture.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/event_bus.hpp"
#include "quarrin/ssh/first_hop.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/pty_input.hpp"
#include "quarrin/ssh/scrollback.hpp"
#include "quarrin/ssh/session_log.hpp"
#include "quarrin/ssh/sftp_slots.hpp"
#include "quarrin/ssh/text.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/unique_function.hpp"

namespace quarrin::ssh {

using protocol::SessionOwner;
using protocol::SessionState;

class Osc7Parser;

namespace detail {
class PtyChannel;   // the PTY channel's hop-thread side (src/session/pty_channel.hpp)
struct OutputGate;  // how the reader's output sink reaches the session (same file)
}  // namespace detail

// --- PTY channel -----------------------------------------------------------------------------------

// What the PTY reader receives from the channel: its end. Output does not come this way; it goes
// to the sink the reader attaches, on the hop's thread (see attach_output). TransportLost: the
// connection itself ended, which its disconnect notice reports with the reason.
struct PtyMessage {
  enum class Kind : std::uint8_t { Data, Eof, Closed, Other, TransportLost };
  Kind kind = Kind::Data;
  protocol::Bytes data;  // Data only
};

// The read half of the PTY channel: one consumer, the session's PTY reader.
class PtyReadHalf {
 public:
  PtyReadHalf() = default;
  PtyReadHalf(std::shared_ptr<detail::PtyChannel> channel, rt::mpsc::Receiver<PtyMessage> rx);
  PtyReadHalf(PtyReadHalf&&) noexcept;
  PtyReadHalf& operator=(PtyReadHalf&&) noexcept;
  // Detaches the output sink: once this returns, the sink no longer reaches the session.
  ~PtyReadHalf();

  // From now on the channel's output goes to `sink`, called on the hop's thread with each batch
  // (it must never wait), while `gate` lets it reach the session. Output that came before is
  // held and goes first.
  void attach_output(std::shared_ptr<detail::OutputGate> gate, UniqueFunction<void(const protocol::Bytes&)> sink);

  // The end of the channel; nullopt once the channel is gone.
  rt::awaitable<std::optional<PtyMessage>> recv();

 private:
  void release_output() noexcept;

  std::shared_ptr<detail::PtyChannel> channel_;
  std::optional<rt::mpsc::Receiver<PtyMessage>> rx_;
  std::shared_ptr<detail::OutputGate> gate_;
};

// The write half of the PTY channel, shared by everyone who writes into the terminal. Every
// operation is carried out on the target hop's thread; input and window changes go through one
// queue there and are taken in the order they were handed over. Errors are SshException with
// `SshError::Disconnected` and the library's text.
class PtyWriter {
 public:
  explicit PtyWriter(std::shared_ptr<detail::PtyChannel> channel);
  ~PtyWriter();
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Completes when libssh has taken every byte (split by window and packet size, waiting for the
  // peer to open the window), after every write handed over before it.
  // Throws Disconnected "failed sending PTY input: <error>".
  rt::awaitable<void> write(std::string_view bytes);
  // Hands the bytes over without waiting, unless earlier input still waits for the peer's window
  // beyond a budget (1 MiB); false then, and nothing was taken. A later failure is only logged.
  bool try_submit(std::string_view bytes);
  // Where the input handed over is (pty_input.hpp).
  PtyInputProgress input_progress() const noexcept;
  // Drops the input not yet written to the channel (a cancelled paste's rest); its bytes.
  rt::awaitable<std::size_t> drop_queued_input();
  // Window-change request, no reply wanted, after the input handed over before it.
  // Throws Disconnected "failed resizing PTY: <error>".
  rt::awaitable<void> window_change(std::uint16_t cols, std::uint16_t rows);
  // Signal request ("INT", "TERM"), no reply wanted; goes ahead of queued input. Throws
  // Disconnected "<error>".
  rt::awaitable<void> signal(std::string_view name);
  // Sends a channel close (best effort; never throws).
  rt::awaitable<void> close();

  // The writer's target connection handle is still open.
  bool transport_open() const noexcept;

 private:
  std::shared_ptr<detail::PtyChannel> channel_;
};

// --- Connection and state --------------------------------------------------------------------------

// The host snapshot and the chain of one session.
struct SessionHostConfig {
  protocol::Host host;                     // the target: a copy of jump_chain.back() at creation
  std::vector<protocol::Host> jump_chain;  // dialing order, jump hosts first, target last; never empty
};

// Everything reported to the application.
struct SessionRuntimeState {
  SessionState state = SessionState::Connecting;
  std::optional<std::string> stage = std::string("resolving");
  std::optional<std::string> stage_detail;
  std::optional<std::string> error_code;
  // In both forms: the window reads it in its language, an agent in English.
  std::optional<text::PersonText> error_message;
  std::uint32_t attempt = 1;       // 0 is reported as absent in state events
  std::uint32_t max_attempts = 1;  // likewise
  std::uint64_t state_seq = 0;     // +1 (saturating) at every change of the fields above
  std::int64_t created_at_ms = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> cwd;
  bool busy = false;
  bool ai_attached = false;
  bool ai_paused = false;
  SessionOwner owner = SessionOwner::Human;
  std::optional<std::string> active_client_name;
  std::optional<std::string> active_command;

  void bump_seq() noexcept {
    if (state_seq != UINT64_MAX) ++state_seq;
  }
};

// The live connection of one generation. Dropping it aborts the reader and monitor tasks, then
// releases the handles (target first, then the jump hosts nearest first).
struct ActiveConnection {
  std::vector<ClientHandle> jump_handles;  // chain order
  ClientHandle handle;                     // the target
  std::shared_ptr<PtyWriter> pty_writer;
  rt::ScopedTask<void> reader_task;
  rt::ScopedTask<void> monitor_task;
  std::uint64_t generation = 0;
  StreamPump first_hop_pump;  // a first hop reached as a peer stream; empty otherwise

  ActiveConnection() = default;
  ActiveConnection(ActiveConnection&&) noexcept = default;
  ActiveConnection& operator=(ActiveConnection&&) noexcept;
  ~ActiveConnection();
};

// --- Capture tap -----------------------------------------------------------------------------------

// Where a running PTY-mode command receives a copy of the session's output.
struct CaptureTapSlot {
  std::mutex mu;
  std::optional<rt::mpsc::Sender<protocol::Bytes>> tx;
};

// Removes the capture tap when dropped (the tap's receiver then sees the end).
class TapCleanupGuard {
 public:
  explicit TapCleanupGuard(std::shared_ptr<CaptureTapSlot> slot) : slot_(std::move(slot)) {}
  TapCleanupGuard(TapCleanupGuard&&) noexcept = default;
  TapCleanupGuard& operator=(TapCleanupGuard&&) noexcept = default;
  TapCleanupGuard(const TapCleanupGuard&) = delete;
  TapCleanupGuard& operator=(const TapCleanupGuard&) = delete;
  ~TapCleanupGuard();

 private:
  std::shared_ptr<CaptureTapSlot> slot_;
};

// --- The session -----------------------------------------------------------------------------------

// What a new session is made of.
struct SessionSpec {
  std::uint32_t session_id = 0;
  std::string session_uuid{};
  std::vector<protocol::Host> chain{};  // dialing order, jump hosts first, target last; never empty
  SessionOwner owner = SessionOwner::Human;
  std::optional<std::string> client_name{};  // the AI client that opened it, shown from the start
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::filesystem::path> log_dir{};  // none: no session log
  SessionLogLimits log_limits{};
  SessionEventBus event_bus;
  std::shared_ptr<CustomStreamConnector> stream_connector{};  // peer streams; null without the peer stack
};

// What one connect attempt needs besides the session.
struct AttemptSettings {
  rt::Clock::duration budget{};
  std::shared_ptr<CredentialProvider> credentials{};
  std::shared_ptr<HostKeyVerifier> verifier{};
};

// What every terminal session model shares: its ids and event bus, the reported state under its
// lock, connect generations with the attempt's token, the closed flag, the clock of the last
// human keystroke, the AI-agent flags with their events and token, the lifecycle's transitions
// (an attempt begun, the live connection lost) and the PTY-mode command (its gate, capture tap and
// run). SshSession and BrisleManagedSession derive from it, each holding its own live connection
// under active_mu_ and adding locks of its own around the ones here (see each).
class SessionStateCore {
 public:
  std::uint32_t session_id() const noexcept { return session_id_; }
  const std::string& session_uuid() const noexcept { return session_uuid_; }
  const SessionEventBus& event_bus() const noexcept { return event_bus_; }
  bool is_closed() const noexcept { return closed_.load(); }
  std::uint64_t connect_generation() const noexcept { return connect_generation_.load(); }

  // Lock-free: not closed and `generation` is current.
  bool is_generation_current(std::uint64_t generation) const noexcept;
  // The stage sink of an attempt: dropped when stale or no longer connecting/reconnecting.
  void update_stage(std::uint64_t generation, std::string_view stage, std::optional<std::string_view> detail);
  // Records the failure of the current generation's attempt (state error); stale ones are dropped.
  void mark_connect_failed(std::uint64_t generation, const SshError& error);
  // The state event from a locked runtime; `message` overrides error_message.
  protocol::SessionStateChangedEvent build_state_event_locked(const SessionRuntimeState& runtime,
                                                              std::optional<text::PersonText> message) const;
  void emit_state_snapshot(std::optional<text::PersonText> message);
  void notify_connected() { emit_state_snapshot(std::nullopt); }

  SessionOwner owner() const;
  bool is_ai_paused() const;
  void set_ai_paused(bool paused);
  void set_mcp_activity(bool active, std::optional<std::string> client_name, std::optional<std::string> tool_name,
                        std::optional<std::string> command);
  // Input for the terminal from anyone but a command's typed line (the person, the application, an
  // agent's keys), about to be written: counted, and the first since the shell was at rest takes
  // the line as the shell drew it then.
  void record_human_input();
  // A keystroke within the typing window.
  bool is_human_actively_typing() const noexcept;
  // What the terminal's line holds of what was typed since the shell was last at rest at its prompt
  // (guarded_run.hpp): at rest from the start and after each command typed to its end with nothing
  // typed meanwhile, and again wherever it shows what it showed then.
  OperatorLine operator_line() const;
  // 0 = never; otherwise ms from creation to the last keystroke, plus 1.
  std::uint64_t last_human_input_ms() const noexcept { return last_human_input_ms_.load(); }
  // Milliseconds since creation on the same clock.
  std::uint64_t elapsed_ms() const noexcept;
  // The last `lines` lines without terminal escapes.
  std::string read_scrollback(std::size_t lines) const;

  // The session log, when there is one (its file path is for diagnostics and tests).
  const SessionLogger* logger() const noexcept { return logger_ ? &*logger_ : nullptr; }
  // Output the daemon adds to the terminal stream (scrollback, log, PTY output) without sending it.
  void emit_mirror_bytes(std::string_view bytes);
  // After an agent's command echoed below the shell's prompt (an exec channel's mirror): the line
  // the shell last drew, on a line of its own, where the shell itself would not draw it again (it
  // ran nothing). Nothing when the shell wrote since, or its line cannot be drawn faithfully
  // (ShellLineTail::redraw).
  void redraw_shell_line();

  // Keeps the terminal's size, at least 1 x 1, for the live connection and the next one; returns
  // the size kept.
  std::pair<std::uint16_t, std::uint16_t> keep_terminal_size(std::uint16_t cols, std::uint16_t rows);

  // Cancels and replaces the parent token of AI commands.
  void trigger_active_cancel();
  // A child of the current parent token of AI commands.
  rt::CancellationToken active_cancel_child();

 protected:
  SessionStateCore(std::uint32_t session_id, std::string session_uuid, SessionEventBus event_bus,
                   SessionRuntimeState runtime, std::optional<SessionLogger> logger);
  ~SessionStateCore() = default;
  SessionStateCore(const SessionStateCore&) = delete;
  SessionStateCore& operator=(const SessionStateCore&) = delete;
  // The state a new session starts in, whatever its kind: its size (at least 1 x 1), its owner,
  // the AI client that opened it (shown from the first snapshot) and its creation time.
  static SessionRuntimeState starting_runtime(std::uint16_t cols, std::uint16_t rows, SessionOwner owner,
                                              std::optional<std::string> client_name);

  // Starts an attempt: a new generation and token (the previous attempt's token is cancelled),
  // state `state` (connecting or reconnecting), stage `first_stage`, error cleared; `also` runs
  // under the state lock for what the kind resets with it. On a closed session: the unchanged
  // generation and a token already cancelled. Publishes nothing. (session/session_internal.hpp)
  template <class Also>
  std::pair<std::uint64_t, rt::CancellationToken> begin_attempt(SessionState state, std::string_view first_stage,
                                                                std::uint32_t attempt, std::uint32_t max_attempts,
                                                                Also&& also);
  // The loss of the live connection of `generation`, only while that generation is current and
  // connected: state disconnected, generation moved on, AI commands cancelled, the capture tap
  // dropped and the connection taken out of `active` (when it is that generation's), all under
  // active_mu_ and the state lock, with `also` for what the kind cancels with it; then, after the
  // locks, `release(taken)` and the event. (session/session_internal.hpp)
  template <class Active, class Also, class Release>
  void disconnect_if_current(std::uint64_t generation, std::optional<text::PersonText> message,
                             std::optional<Active>& active, Also&& also, Release&& release);
  // The user's cancel of an attempt in progress, when the state is connecting or reconnecting:
  // the generation moved on and the attempt's token cancelled, `also` for what the kind cancels
  // with it; a cancelled reconnect also cancels AI commands, drops the capture tap and
  // `take_old()` takes what the old connection left; the state error "cancelled" (a first
  // connect) or disconnected (a reconnect), stage "cancelled". All under active_mu_ and the state
  // lock; returns the event for the caller to publish once it let go of what it took.
  // (session/session_internal.hpp)
  template <class Also, class TakeOld>
  std::optional<protocol::SessionStateChangedEvent> cancel_attempt(Also&& also, TakeOld&& take_old);
  // Closed for good, under the state lock: the generation moved on, the attempt and AI commands
  // cancelled (`also` for the kind's own), state disconnected; the event "closed" for the caller
  // to publish once the connection is torn down. (session/session_internal.hpp)
  template <class Also>
  protocol::SessionStateChangedEvent mark_closed(Also&& also);
  // Takes the tap sender out (the running command's capture ends).
  void drop_capture_tap();
  // One chunk of the terminal's output: cwd, scrollback, log, tap, bus, in this order. Runs where
  // the output arrives (an SSH session's hop thread, a peer session's reader).
  void handle_output_chunk(Osc7Parser& parser, const protocol::Bytes& chunk);

  // The kind's terminal as a PTY-mode command sees it once the command is admitted: the command
  // wrapped between its markers for the shell there, typing it, and one interrupt character
  // (bounded; never throws).
  struct CommandTerminal {
    std::string line;
    UniqueFunction<rt::awaitable<void>(std::string)> type;
    UniqueFunction<rt::awaitable<void>()> interrupt;
  };
  // A command typed into the terminal between two marker lines, its output cut out of the
  // terminal stream: refused while AI work is paused (with a `mirror`), while another one runs or
  // while the user types; `open` gives the terminal for the marker id (or throws when there is
  // none). Errors name the terminal `terminal_name` ("PTY command timed out after 5s"); a lost
  // connection ends it as a closed stream, not as an interruption. The `mirror` line is shown in
  // the terminal in place of the shell's echo of the wrapped line and the marker lines, which the
  // capture still reads. (session/pty_exec.cpp)
  // `answer`, when given, receives what a guarded line's shell said before the start marker.
  rt::awaitable<protocol::ExecCommandResult> run_marked_command(
      std::string_view terminal_name, std::optional<std::string> mirror, std::uint64_t timeout_secs,
      std::uint64_t max_bytes, UniqueFunction<CommandTerminal(const std::string&)> open,
      std::optional<StreamingPtySentinelCapture::ShellAnswer>* answer = nullptr);
  // Output shown in the terminal: scrollback, log and PTY output events. Under echo_mu_.
  void show_output_locked(const protocol::Bytes& chunk);

  // A retry of the reconnect loop starting at `first_stage`: when the session is open,
  // `generation` current and `token` not cancelled, state reconnecting with attempt n of max (the
  // error of the last try kept); returns the event to publish ("reconnecting (attempt n/max)"),
  // else nullopt and nothing changed.
  std::optional<protocol::SessionStateChangedEvent> begin_retry_from(std::string_view first_stage,
                                                                     std::uint64_t generation,
                                                                     const rt::CancellationToken& token,
                                                                     std::uint32_t attempt, std::uint32_t max_attempts);
  // The snapshot's fields that come from `host` and the reported state; the address and the
  // badge are each model's own.
  protocol::SessionInfo info_from_state(const protocol::Host& host) const;

  const std::uint32_t session_id_;
  const std::string session_uuid_;
  const SessionEventBus event_bus_;
  const rt::Clock::time_point created_instant_;
  mutable std::shared_mutex runtime_mu_;
  SessionRuntimeState runtime_;
  std::atomic<std::uint64_t> connect_generation_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> last_human_input_ms_{0};
  // Held while output is handed to the terminal, so that the last bytes an agent command's echo
  // filter held back never overtake the chunk after them; taken with nothing else held
  // (scrollback_mu_ and capture_tap_->mu are taken under it).
  mutable std::mutex echo_mu_;
  std::optional<CommandEchoFilter> echo_filter_;  // while an agent's command runs in the terminal
  ShellLineTail shell_line_;                      // the shell's own output; under echo_mu_
  // The line at rest (operator_line), under echo_mu_: inputs so far, their count when the line was
  // last known to hold nothing typed, and what it showed then (taken at the next input; none when
  // it could not be drawn).
  std::uint64_t typed_ = 0;
  std::optional<std::uint64_t> rest_at_ = 0;
  bool rest_taken_ = false;
  std::optional<ShellLineTail::Shown> rest_shown_;
  bool mirrored_since_shell_ = false;  // the daemon wrote after it; under echo_mu_
  bool mirror_ended_line_ = true;      // its last byte was a line feed; under echo_mu_
  mutable std::mutex scrollback_mu_;   // taken with nothing else held, or under echo_mu_
  ScrollbackBuffer scrollback_ = ScrollbackBuffer::for_session();
  std::optional<SessionLogger> logger_;

  // The live connection of each kind is under this lock; taken before runtime_mu_.
  mutable std::shared_mutex active_mu_;
  // A leaf: the cancellation tokens (the kinds keep theirs under it too).
  mutable std::mutex tokens_mu_;
  std::optional<rt::CancellationToken> connect_cancel_;  // the attempt in progress
  rt::CancellationToken active_cancel_;                  // parent of AI commands
  const std::shared_ptr<CaptureTapSlot> capture_tap_ = std::make_shared<CaptureTapSlot>();
  // Admits one PTY-mode command at a time; a second is refused at once (try_lock), never queued.
  const std::shared_ptr<rt::AsyncMutex> pty_command_gate_ = std::make_shared<rt::AsyncMutex>();
};

class SshSession : public SessionStateCore, public std::enable_shared_from_this<SshSession> {
 public:
  struct Private;  // restricts construction to the factories below

  // Creates a session that has not connected yet: state connecting, stage "resolving", cols and
  // rows at least 1, ai_attached exactly for owner mcp, a session log in `spec.log_dir` labelled
  // with the target's name when a directory is given (within `spec.log_limits`). Publishes
  // nothing. Throws InvalidConfig "jump chain cannot be empty".
  static std::shared_ptr<SshSession> new_pending(SessionSpec spec);

  SshSession(Private, std::uint32_t session_id, std::string session_uuid, SessionHostConfig host_config,
             SessionRuntimeState runtime, std::optional<SessionLogger> logger, SessionEventBus event_bus,
             std::shared_ptr<CustomStreamConnector> stream_connector);
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // --- Generations (model.cpp) ---

  // Starts an attempt: a new generation and token (the previous attempt's token is cancelled),
  // state `state` (connecting or reconnecting), stage "resolving", error cleared. On a closed
  // session: the unchanged generation and a token already cancelled. Publishes nothing.
  std::pair<std::uint64_t, rt::CancellationToken> begin_connect_attempt(SessionState state, std::uint32_t attempt,
                                                                        std::uint32_t max_attempts);
  // The live connection's generation and target handle. Throws Disconnected "session <id> is
  // not connected" / "session <id> transport handle is closed".
  std::pair<std::uint64_t, ClientHandle> current_handle_with_gen() const;
  // The reader's and the monitor's loss report: disconnected, generation moved on, the
  // connection taken out and cleaned up in the background. Only for the current, connected one.
  void transition_disconnected_if_current(std::uint64_t generation, std::optional<text::PersonText> message);
  // A retry of the reconnect loop: when the session is open, `generation` current and `token`
  // not cancelled, state reconnecting with attempt n of max, stage "resolving" (the error of the
  // last try kept); returns the event to publish ("reconnecting (attempt n/max)"), else nullopt
  // and nothing changed.
  std::optional<protocol::SessionStateChangedEvent> begin_retry_attempt(std::uint64_t generation,
                                                                        const rt::CancellationToken& token,
                                                                        std::uint32_t attempt,
                                                                        std::uint32_t max_attempts);
  // The user takes the terminal over: AI execution paused and the running command forgotten;
  // publishes nothing (the registry announces it).
  void pause_for_takeover();
  // The user cancels a connect in progress; returns the snapshot.
  protocol::SessionInfo cancel_connect();
  // Cancels and replaces the parent token of all SFTP work.
  void cancel_and_rotate_bulk_token();
  // A child of the current parent token of SFTP work.
  rt::CancellationToken bulk_cancel_child();
  // SFTP work that cleans up through the session's connections (SftpWorkLease).
  void sftp_work_begin();
  void sftp_work_end();
  // Until no such work runs, or `limit`.
  rt::awaitable<void> wait_for_sftp_work(rt::Clock::duration limit);

  // --- Connect attempt (attempt.cpp) ---

  // Dials the chain, opens the PTY channel with a shell and installs it if the generation is
  // still current. Returns the connected state event (message `connected_message`) for the
  // caller to publish; throws SshException (the attempt's error, or Cancelled "connection attempt
  // superseded").
  static rt::awaitable<protocol::SessionStateChangedEvent> establish_transport_for_attempt(
      std::shared_ptr<SshSession> session, std::optional<text::PersonText> connected_message, AttemptSettings attempt,
      std::uint64_t generation, rt::CancellationToken token);
  static rt::JoinHandle<void> spawn_pty_reader(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                               PtyReadHalf read_half);
  static rt::JoinHandle<void> spawn_disconnect_monitor(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                       DisconnectNotice target, std::vector<JumpHop> hops);
  // A failed keep-alive probe of `probed` (the very handle, by identity) of `generation`.
  static rt::awaitable<void> mark_probe_disconnected(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                     ClientHandle probed, text::PersonText reason);

  // --- Snapshot and AI-agent flags (snapshot.cpp) ---

  protocol::SessionInfo session_info() const;
  // For later attempts; an empty chain keeps the old one.
  void update_host_config(protocol::Host host, std::vector<protocol::Host> chain);
  SessionHostConfig host_config() const;

  // --- Terminal input, resize, signals (input.cpp) ---

  // The current connection's writer. Throws Disconnected "session <id> is not connected" /
  // "session <id> transport handle is closed".
  std::shared_ptr<PtyWriter> current_pty_write() const;
  // Records human input, then writes all bytes. Throws the errors of current_pty_write and
  // Disconnected "failed sending PTY input: <error>".
  rt::awaitable<void> send_pty_input(std::string_view bytes);
  // The same without waiting: records human input and hands the bytes to the channel, in order
  // with every other write. False when earlier input still waits for the remote side beyond the
  // writer's budget (nothing was taken: send_pty_input waits its turn). Throws the errors of
  // current_pty_write; a write failing later is only logged.
  bool try_send_pty_input(std::string_view bytes);
  // The input progress of the current PTY channel; none while not connected.
  std::optional<PtyInputProgress> pty_input_progress() const;
  // Drops the input not yet written to the current PTY channel (a cancelled paste's rest); how
  // many bytes went, 0 while not connected.
  rt::awaitable<std::size_t> cancel_pty_input();

  // --- TransportSession ---

  // Runs a command for an AI tool or the application: typed into this terminal (pty) or on an
  // exec channel (exec). Defined with the command execution (src/session/pty_exec.cpp,
  // src/session/exec_channel.cpp).
  // `into_fish`: the terminal's login shell is fish, which takes a typed line of its own form.
  rt::awaitable<protocol::ExecCommandResult> exec_command(std::string command, protocol::ExecMode mode,
                                                          std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                                          std::optional<std::string> mirror, bool into_fish = false);
  // exec_command run only where the shell that runs it says it is `expected` (GuardedRun).
  rt::awaitable<GuardedRun> exec_guarded(std::string command, protocol::ExecMode mode, std::string expected,
                                         std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                         std::optional<std::string> mirror);
  // SIGINT: signal request "INT" then the byte 0x03; SIGTERM: "TERM" only. Cancels a running AI
  // command first. The signal request never waits behind queued input; the byte does, for at
  // most 2 s, then fails with Timeout "Ctrl-C not sent: earlier input is still waiting for the
  // remote program to read it after 2s". Fails too when nothing could be sent: no usable writer,
  // or every send failed.
  rt::awaitable<void> send_signal(protocol::SshSignal signal);
  // 0 becomes 1; the size is stored even when not connected (then the not-connected error).
  rt::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows);
  // Closed for good: state disconnected with "closed", bounded teardown (500 ms) and the end of
  // the session's background work (within the same 500 ms, then aborted and awaited), log flush
  // (500 ms), then the event. Never fails; a second call repeats the event only.
  rt::awaitable<void> close();

  // Background work that holds this session's connections: a clean-up after a loss, a connect or
  // reconnect run of the registry. close() waits for it to end, so that no hop thread of the
  // session outlives the runtime it reports to. Work handed over after close() finished waiting
  // is aborted at once; an invalid handle is ignored.
  void adopt_background(rt::JoinHandle<void> task);

  // --- Teardown (teardown.cpp) ---

  // Takes everything of generations below `limit` (everything without a limit) and disconnects it
  // within 500 ms with "session closed". With a limit, only while `limit` is current.
  static rt::awaitable<void> teardown_connection(std::shared_ptr<SshSession> session,
                                                 std::optional<std::uint64_t> limit);
  rt::awaitable<void> invalidate_sftp(std::uint64_t generation);
  rt::awaitable<void> invalidate_bulk_sftp(std::uint64_t generation);

  // --- SFTP slots (sftp_slots.hpp) ---

  LockedSftpSlot<PrimarySftpConnection> lock_primary_sftp() { return {std::unique_lock(sftp_mu_), &primary_sftp_}; }
  LockedSftpSlot<BulkSftpConnection> lock_bulk_sftp() { return {std::unique_lock(sftp_mu_), &bulk_sftp_}; }
  const std::shared_ptr<CustomStreamConnector>& stream_connector() const noexcept { return stream_connector_; }

  // --- Login secrets (attempt.cpp) ---

  // The secrets the session logged in with (passwords, passphrases of its hops), copies in
  // wiping storage: what is handed to AI clients from this session is masked of them.
  std::vector<SecretString> login_secrets() const;

  // --- Exec channels (exec_channel.cpp) ---

  // What the server said when it last refused an exec channel beside the terminal (a server that
  // allows one session per connection); none once one opened, or before any was asked for.
  std::optional<std::string> exec_channel_refusal() const;

 private:
  // The credential provider of one attempt, remembering what it hands out for login_secrets.
  std::shared_ptr<CredentialProvider> recording(std::shared_ptr<CredentialProvider> inner);
  mutable std::mutex login_secrets_mu_;  // a leaf
  std::vector<SecretString> login_secrets_;
  // The last exec channel's opening, told on the hop thread (exec_channel_refusal).
  struct ExecRefusal {
    std::mutex mu;  // a leaf
    std::optional<std::string> said;
  };
  const std::shared_ptr<ExecRefusal> exec_refusal_ = std::make_shared<ExecRefusal>();

 private:
  struct ExecArgs {
    std::string command;
    std::uint64_t timeout_secs = 60;
    std::uint64_t max_bytes = 32 * 1024;
    std::optional<std::string> mirror;
    // A guarded PTY-mode command: the identity it was rated for, and where the shell's answer goes.
    std::optional<std::string> expected_shell = std::nullopt;
    std::optional<StreamingPtySentinelCapture::ShellAnswer>* answer = nullptr;
    // A guarded exec-channel command: the marker id of its refusal line, kept out of the mirror,
    // and where what the shell prints of its exports goes.
    std::optional<std::string> guard_id = std::nullopt;
    ShellExports* exports = nullptr;
    // An unguarded PTY-mode command typed into fish (its own form of the typed line).
    bool into_fish = false;
  };
  // The two modes of exec_command.
  rt::awaitable<protocol::ExecCommandResult> run_pty_command(ExecArgs args);
  rt::awaitable<protocol::ExecCommandResult> run_exec_channel_command(ExecArgs args);

  // Reader and monitor bodies (reader.cpp).
  static rt::awaitable<void> pty_reader_loop(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                             PtyReadHalf read_half);
  static rt::awaitable<void> disconnect_monitor_loop(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                                     DisconnectNotice target, std::vector<JumpHop> hops);
  // Post-disconnect cleanup of a lost generation, in the background.
  void spawn_post_disconnect_cleanup(std::uint64_t generation, std::optional<ActiveConnection> taken);
  // Waits until `deadline` for the adopted background work (and work adopted meanwhile), then
  // aborts what is left and waits for it to end.
  rt::awaitable<void> join_background(rt::Clock::time_point deadline);

  const std::shared_ptr<CustomStreamConnector> stream_connector_;

  // Locks, in the only order they are ever taken (a lock may be taken while one above it is held,
  // never the other way round), none held across a wait:
  //   1. active_mu_      the live connection
  //   2. runtime_mu_     the reported state
  //   3. a leaf, one at a time: tokens_mu_ (the cancellation tokens), capture_tap_->mu,
  //      sftp_mu_ (both SFTP slots)
  // and, taken with nothing else held: host_config_mu_, scrollback_mu_, background_mu_; echo_mu_
  // is taken before scrollback_mu_ and capture_tap_->mu, with nothing else held.
  // Nothing is ever dropped under active_mu_ that could block (a connection's handles join their
  // hop threads when released): it is taken out and released after the locks.
  std::optional<ActiveConnection> active_;  // under active_mu_

  rt::CancellationToken bulk_cancel_;  // parent of all SFTP work, under tokens_mu_
  std::atomic<int> sftp_work_{0};
  rt::Notify sftp_work_done_;
  mutable std::mutex sftp_mu_;
  SftpSlot<PrimarySftpConnection> primary_sftp_;
  SftpSlot<BulkSftpConnection> bulk_sftp_;

  mutable std::shared_mutex host_config_mu_;
  SessionHostConfig host_config_;

  // Adopted background work.
  mutable std::mutex background_mu_;
  std::vector<rt::JoinHandle<void>> background_;
  bool background_joined_ = false;  // close() is done waiting: later work is aborted

  friend class TapCleanupGuard;
};

// What callers use on a live terminal session. SshSession is the only model; callers know the
// concrete type, so this is a compile-time contract, not a virtual interface.
template <class S>
concept TransportSession = requires(S& s, std::string command, protocol::ExecMode mode, std::uint64_t n,
                                    std::optional<std::string> mirror, protocol::SshSignal sig, std::uint16_t cr) {
  { s.exec_command(command, mode, n, n, mirror) } -> std::same_as<rt::awaitable<protocol::ExecCommandResult>>;
  { s.send_signal(sig) } -> std::same_as<rt::awaitable<void>>;
  { s.close() } -> std::same_as<rt::awaitable<void>>;
  { s.resize(cr, cr) } -> std::same_as<rt::awaitable<void>>;
  { s.session_info() } -> std::same_as<protocol::SessionInfo>;
  { s.read_scrollback(n) } -> std::same_as<std::string>;
};
static_assert(TransportSession<SshSession>);

// --- Bounded disconnects (teardown.cpp) ---------------------------------------------------------------
// Every disconnect sends reason 11 with `description`, the target first, then the jump hosts
// nearest first; errors are ignored; when `bound` passes the rest is abandoned and the handles
// released. Detached forms return at once and give up after 250 ms; without a runtime on the
// calling thread they only release (and return an invalid handle). The handle is the running
// disconnect: a session hands it to adopt_background, since the handles it holds keep hop threads
// running that must end before the runtime does.
rt::awaitable<void> disconnect_active_bounded(ActiveConnection connection, rt::Clock::duration bound,
                                              std::string description);
rt::awaitable<void> disconnect_handles_bounded(ClientHandle target, std::vector<ClientHandle> jumps,
                                               rt::Clock::duration bound, std::string description);
rt::JoinHandle<void> spawn_detached_active_disconnect(ActiveConnection connection, std::string description);
// spawn_detached_disconnect, spawn_detached_bulk_disconnect, spawn_detached_sftp_close: sftp_slots.hpp.

}  // namespace quarrin::ssh
