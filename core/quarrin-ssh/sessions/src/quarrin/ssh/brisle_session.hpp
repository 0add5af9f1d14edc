#pragma once
// A terminal session on a peer machine: a remote shell that the peer backend opens, on the same
// session model as an SSH session (ids, state and events, connect generations, scrollback, log,
// working directory, AI flags and PTY command capture). Only the writer (ExternalPtyWriter) and
// the wrapping of AI commands for the remote shell differ.
//
//   auto s = BrisleManagedSession::new_pending(spec);
//   auto [gen, token] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
//   s->emit_state_snapshot(std::nullopt);
//   try {
//     bus.send_control(co_await BrisleManagedSession::establish_for_attempt(s, gen, token, 15s, std::nullopt));
//   } catch (const SshException& e) { s->mark_connect_failed(gen, e.error()); }
//
// Locks, in the only order they are taken: active_mu_, then runtime_mu_; then a leaf
// (tokens_mu_, the capture tap's, host_mu_, scrollback_mu_). None is held across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "quarrin/ssh/guarded_run.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/event_bus.hpp"
#include "quarrin/ssh/external_session.hpp"
#include "quarrin/ssh/scrollback.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/session_log.hpp"

namespace quarrin::ssh {

struct BrisleSessionSpec {
  std::uint32_t session_id = 0;
  std::string session_uuid{};
  protocol::Host host{};
  SessionOwner owner = SessionOwner::Human;
  std::optional<std::string> client_name{};  // the AI client that opened it, shown from the start
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::filesystem::path> log_dir{};
  SessionLogLimits log_limits{};
  SessionEventBus event_bus;
  std::shared_ptr<ExternalSessionBackend> backend{};
};

// The open remote terminal of one generation. Dropping it aborts its reader and monitor; the
// remote terminal is closed explicitly through the writer.
struct ActiveExternalPty {
  std::string shell, os, badge;
  std::shared_ptr<ExternalPtyWriter> writer;
  rt::ScopedTask<void> reader_task;
  rt::ScopedTask<void> monitor_task;
  std::uint64_t generation = 0;
};

struct ExitState;  // what a connection's reader and exit monitor share

class BrisleManagedSession : public SessionStateCore, public std::enable_shared_from_this<BrisleManagedSession> {
 public:
  struct Private {};
  BrisleManagedSession(Private, BrisleSessionSpec spec, SessionRuntimeState runtime, std::optional<SessionLogger> log);
  ~BrisleManagedSession();

  // State connecting, stage "dialing_p2p", attempt 1 of 1; nothing published.
  static std::shared_ptr<BrisleManagedSession> new_pending(BrisleSessionSpec spec);

  const std::shared_ptr<ExternalSessionBackend>& backend() const noexcept { return backend_; }

  // --- Generations and states ---
  std::pair<std::uint64_t, rt::CancellationToken> begin_connect_attempt(SessionState state, std::uint32_t attempt,
                                                                        std::uint32_t max_attempts);
  // Opens the remote terminal within `budget` and installs it while `generation` is current; the
  // connected event for the caller to publish. Throws the backend's error, Cancelled "Brisle PTY
  // connection cancelled" / "Brisle connection attempt superseded", Timeout "Brisle PTY
  // connection to '<name>' timed out".
  static rt::awaitable<protocol::SessionStateChangedEvent> establish_for_attempt(
      std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation, rt::CancellationToken token,
      rt::Clock::duration budget, std::optional<text::PersonText> connected_message);
  void transition_disconnected_if_current(std::uint64_t generation, std::optional<text::PersonText> message);
  // A retry of the background reconnect: as SshSession::begin_retry_attempt, stage "dialing_p2p".
  std::optional<protocol::SessionStateChangedEvent> begin_retry_attempt(std::uint64_t generation,
                                                                        const rt::CancellationToken& token,
                                                                        std::uint32_t attempt,
                                                                        std::uint32_t max_attempts);
  protocol::SessionInfo cancel_connect();
  // Closed for good: disconnected with "closed", the terminal closed (400 ms), the log flushed.
  rt::awaitable<void> close();
  // Takes the terminal of generations below `bound` (every one without) and closes it (400 ms).
  static rt::awaitable<void> teardown_connection(std::shared_ptr<BrisleManagedSession> session,
                                                 std::optional<std::uint64_t> bound);

  // --- Terminal and AI-agent operations ---
  protocol::SessionInfo session_info() const;
  protocol::Host host() const;
  void update_host(protocol::Host host);
  // Disconnected "session <id> is not connected" / "session <id> connection generation superseded".
  std::tuple<std::shared_ptr<ExternalPtyWriter>, std::string, std::string> current_writer_with_shell() const;
  std::shared_ptr<ExternalPtyWriter> current_writer() const;
  // The open terminal's (shell, os) labels; none when not connected.
  std::optional<std::pair<std::string, std::string>> shell_labels() const;
  rt::awaitable<void> send_pty_input(std::string_view bytes);
  // AI paused, its command interrupted, one Ctrl-C sent in the background, the activity published.
  void takeover();
  // One byte 0x03 for SIGINT and SIGTERM alike, after the running AI command is interrupted.
  rt::awaitable<void> send_signal(protocol::SshSignal signal);
  rt::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows);
  // An AI command typed into the remote shell between markers, wrapped for that shell.
  rt::awaitable<protocol::ExecCommandResult> exec_command(std::string command, std::uint64_t timeout_secs,
                                                          std::uint64_t max_bytes, std::optional<std::string> mirror);
  // The same, run only where the terminal's shell says it is `expected` (GuardedRun); a shell the
  // peer names as not POSIX is not asked, and the command runs as exec_command runs it.
  rt::awaitable<GuardedRun> exec_guarded(std::string command, std::string expected, std::uint64_t timeout_secs,
                                         std::uint64_t max_bytes, std::optional<std::string> mirror);
  // True when the backend still holds a live link to the host (4 s); otherwise the session is
  // marked disconnected ("Brisle P2P session keepalive failed").
  static rt::awaitable<bool> probe_alive(std::shared_ptr<BrisleManagedSession> session);

 private:
  static void close_in_background(std::optional<ActiveExternalPty> pty);
  static rt::awaitable<void> reader_loop(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                         rt::mpsc::Receiver<std::vector<std::uint8_t>> output,
                                         std::shared_ptr<ExitState> exit_state);
  static rt::awaitable<void> exit_monitor(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                          rt::oneshot::Receiver<std::optional<std::int32_t>> exit,
                                          std::shared_ptr<ExitState> exit_state);

  const std::shared_ptr<ExternalSessionBackend> backend_;

  std::optional<ActiveExternalPty> active_;  // under active_mu_

  mutable std::shared_mutex host_mu_;
  protocol::Host host_;
};

}  // namespace quarrin::ssh
