// Commands on an exec channel of their own: standard output and standard error apart, the exit
// status from the server, the user's shell untouched.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "quarrin/runtime/race.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"
#include "utf8.hpp"
#include "ssh_fail.hpp"
#include "saturating.hpp"

namespace quarrin::ssh {
namespace {

using namespace std::chrono_literals;

// How long a command cut short gets for its INT signal and channel close to be sent.
constexpr auto kPoliteClose = 250ms;
// Exit code reported for a command ended by a signal without an exit status.
constexpr std::int32_t kSignalExitCode = 130;

constexpr std::string_view kInterruptEcho = "\r\n^C\r\n";
constexpr std::string_view kTimeoutEcho = "\r\n\x1b[33m[Quarrin: command timed out]\x1b[0m\r\n";

const std::shared_ptr<spdlog::logger>& exec_log() {
  static const auto l = log::get("quarrin_ssh::exec");
  return l;
}

using detail::add_sat;

using detail::fail;

// What one exec channel gathers. Everything but `muted` belongs to the hop thread.
struct ExecState {
  ssh_channel channel = nullptr;  // owned by the attachment; null once it is gone
  HopConnection::AttachmentId attachment = 0;
  bool created = false;
  bool closed_by_server = false;
  std::optional<std::int32_t> exit_code;
  BoundedCapture out{kExecCaptureHead, kExecCaptureTail};
  BoundedCapture err{kExecCaptureHead, kExecCaptureTail};
  std::function<void(std::string_view)> echo;  // empty without a mirror
  // What a guarded command's shell prints of its exports, taken out of standard output first.
  std::optional<ShellExportsCut> exports_cut;
  // The output goes to the operator's terminal as plain text (hop thread).
  MirrorTextFilter mirror_text;
  // Set before the call's last echo: no output may follow the end notice.
  std::atomic<bool> muted{false};

  void emit(std::string_view bytes) noexcept {
    if (!echo || muted.load(std::memory_order_acquire)) return;
    try {
      echo(bytes);
    } catch (const std::exception& e) {
      exec_log()->debug("exec output echo failed: {}", e.what());
    }
  }
  // The command's output as plain text (hop thread); `last` adds what the filter still holds.
  void emit_output(std::string_view bytes, bool last = false) noexcept {
    if (!echo || muted.load(std::memory_order_acquire)) return;
    try {
      std::string shown = mirror_text.feed(bytes);
      if (last) shown += mirror_text.finish();
      if (!shown.empty()) echo(shown);
    } catch (const std::exception& e) {
      exec_log()->debug("exec output echo failed: {}", e.what());
    }
  }
  // The end notice of a command cut short, after the output was muted.
  void emit_notice(std::string_view bytes) noexcept {
    if (!echo) return;
    try {
      echo(bytes);
    } catch (const std::exception& e) {
      exec_log()->debug("exec output echo failed: {}", e.what());
    }
  }
};

// The channel lives as an attachment of its connection, so it is freed on the hop thread and
// before the session, whichever of the call and the connection ends first.
class ExecAttachment final : public HopConnection::Attachment {
 public:
  ExecAttachment(ssh_channel channel, std::shared_ptr<ExecState> state) : channel_(channel), state_(std::move(state)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = state_.get();
    callbacks_.channel_data_function = &ExecAttachment::on_data;
    callbacks_.channel_close_function = &ExecAttachment::on_close;
    callbacks_.channel_exit_status_function = &ExecAttachment::on_exit_status;
    callbacks_.channel_exit_signal_function = &ExecAttachment::on_exit_signal;
    ssh_set_channel_callbacks(channel_, &callbacks_);
    state_->channel = channel_;
  }
  ~ExecAttachment() override {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    ssh_channel_free(channel_);
    state_->channel = nullptr;
  }
  void transport_ended() override {}

 private:
  // libssh hands over extended data without its type code; OpenSSH servers send only type 1
  // (standard error).
  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
    auto* st = static_cast<ExecState*>(user);
    std::string_view bytes(static_cast<const char*>(data), len);
    std::string cut;
    if (!is_stderr && st->exports_cut && !st->exports_cut->done()) {
      cut = st->exports_cut->feed(bytes);
      bytes = cut;
    }
    // A file the command prints could otherwise move the cursor over the command's header line
    // or ask the terminal questions (DSR, OSC 11, DA) it answers into the operator's shell.
    st->emit_output(bytes);
    (is_stderr ? st->err : st->out).push(bytes);
    return static_cast<int>(len);
  }
  static void on_close(ssh_session, ssh_channel, void* user) { static_cast<ExecState*>(user)->closed_by_server = true; }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ExecState*>(user)->exit_code = status;
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* user) {
    auto* st = static_cast<ExecState*>(user);
    if (!st->exit_code) st->exit_code = kSignalExitCode;
  }

  ssh_channel channel_;
  std::shared_ptr<ExecState> state_;
  ssh_channel_callbacks_struct callbacks_{};
};

// Detaches the channel when the call ends, however it ends.
class ChannelLease {
 public:
  ChannelLease(std::shared_ptr<HopConnection> conn, std::shared_ptr<ExecState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  ChannelLease(const ChannelLease&) = delete;
  ChannelLease& operator=(const ChannelLease&) = delete;
  ~ChannelLease() {
    // A raw pointer is enough: the hop runs its queued tasks before the connection's members go.
    HopConnection* c = conn_.get();
    c->hop().post([c, st = std::move(state_)] {
      if (st->attachment) c->detach(std::exchange(st->attachment, 0));
    });
  }

 private:
  std::shared_ptr<HopConnection> conn_;
  std::shared_ptr<ExecState> state_;
};

struct Collected {
  std::string out;
  std::string err;
  std::uint64_t dropped = 0;
  std::optional<std::int32_t> exit_code;
  bool lost = false;  // the transport ended before the server closed the channel
  std::optional<ShellExports> exports;
};

// Sends INT (when asked) and the channel close, bounded in time; a hop that is gone or slow
// only means the channel goes with the connection.
rt::awaitable<void> close_politely(HopConnection& conn, std::shared_ptr<ExecState> state, bool interrupt) {
  state->muted.store(true, std::memory_order_release);
  auto close = [state, interrupt] {
    if (!state->channel || state->closed_by_server) return;
    if (interrupt) ssh_channel_request_send_signal(state->channel, "INT");
    ssh_channel_close(state->channel);
  };
  try {
    auto call = hop_call(conn.hop(), std::move(close));
    (void)co_await rt::timeout(kPoliteClose, std::move(call));
  } catch (const std::exception& e) {
    exec_log()->debug("closing exec channel: {}", e.what());
  }
}

// A command cut short after its channel opened: the channel is closed (with an interrupt once
// the command runs), the terminal is told why, and the caller gets the matching error.
rt::awaitable<void> end_cut_short(HopConnection& conn, std::shared_ptr<ExecState> state, bool timed_out, bool running,
                                  std::uint64_t timeout_sec) {
  co_await close_politely(conn, state, running);
  if (!timed_out) {
    state->emit_notice(kInterruptEcho);
    fail(SshError::cancelled("command interrupted by user"));
  }
  state->emit_notice(kTimeoutEcho);
  fail(SshError::timeout(fmt::format("exec command timed out after {}s", timeout_sec)));
}

std::uint64_t elapsed_ms(rt::Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

rt::awaitable<protocol::ExecCommandResult> run_exec_channel(std::shared_ptr<HopConnection> target,
                                                            ExecChannelRequest request) {
  const std::uint64_t timeout_sec = effective_timeout_sec(request.timeout_sec);
  const rt::Clock::time_point deadline = request.start + std::chrono::seconds(timeout_sec);
  const rt::CancellationToken cancel = request.cancel;
  HopConnection* conn = target.get();

  auto state = std::make_shared<ExecState>();
  if (request.mirror) state->echo = std::move(request.echo);
  if (request.exports_id) state->exports_cut.emplace(*request.exports_id);
  ChannelLease lease(target, state);

  if (cancel.is_cancelled()) fail(SshError::cancelled("command interrupted by user"));

  // --- Open ---
  auto open_step = [conn, state, opened = std::move(request.opened)]() -> std::optional<Unit> {
    ssh_session session = conn->session();
    if (!state->created) {
      if (!session || conn->transport_closed())
        fail(SshError::connect_failed("failed opening exec channel: the SSH connection is closed"));
      ssh_channel channel = conn->new_channel();
      if (!channel)
        fail(SshError::connect_failed(fmt::format("failed opening exec channel: {}", ssh_get_error(session))));
      state->created = true;
      state->attachment = conn->attach(std::make_unique<ExecAttachment>(channel, state));
    }
    if (!state->channel) fail(SshError::connect_failed("failed opening exec channel: the SSH connection is closed"));
    const int rc = ssh_channel_open_session(state->channel);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      const std::string why = ssh_get_error(session);
      if (opened && !conn->transport_closed() && ssh_is_connected(session)) opened(why);
      fail(SshError::connect_failed(fmt::format("failed opening exec channel: {}", why)));
    }
    if (opened) opened(std::nullopt);
    conn->expect_channel_answers();
    return Unit{};
  };
  auto opening = hop_drive(conn->hop(), std::move(open_step));
  const auto opened = co_await rt::race(std::move(opening), deadline, cancel);
  if (opened.end == rt::RaceEnd::Cancelled) fail(SshError::cancelled("command interrupted by user"));
  if (opened.end == rt::RaceEnd::TimedOut)
    fail(SshError::timeout(fmt::format("exec command timed out after {}s while opening channel", timeout_sec)));

  if (cancel.is_cancelled()) co_await end_cut_short(*conn, state, false, false, timeout_sec);
  if (request.mirror) state->emit(*request.mirror);

  // --- Exec request ---
  auto exec_step = [conn, state, command = request.command]() -> std::optional<Unit> {
    ssh_session session = conn->session();
    if (!state->channel) fail(SshError::internal("SSH exec request failed: the SSH connection is closed"));
    const int rc = ssh_channel_request_exec(state->channel, command.c_str());
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return Unit{};
    if (ssh_get_error_code(session) == SSH_REQUEST_DENIED)
      fail(SshError::internal("remote SSH server rejected exec channel request"));
    fail(SshError::internal(fmt::format("SSH exec request failed: {}", ssh_get_error(session))));
  };
  auto requesting = hop_drive(conn->hop(), std::move(exec_step));
  const auto requested = co_await rt::race(std::move(requesting), deadline, cancel);
  if (requested.end != rt::RaceEnd::Done)
    co_await end_cut_short(*conn, state, requested.end == rt::RaceEnd::TimedOut, false, timeout_sec);

  // --- Output until the server closes the channel ---
  auto wait_step = [conn, state]() -> std::optional<Collected> {
    const bool closed = state->closed_by_server;
    if (!closed && state->channel && !conn->transport_closed()) return std::nullopt;
    if (state->exports_cut) {
      const std::string rest = state->exports_cut->finish();
      state->emit_output(rest);
      state->out.push(rest);
    }
    state->emit_output({}, true);
    state->muted.store(true, std::memory_order_release);
    Collected c;
    c.lost = !closed;
    c.dropped = add_sat(state->out.dropped(), state->err.dropped());
    c.out = state->out.into_vec();
    c.err = state->err.into_vec();
    c.exit_code = state->exit_code;
    if (state->exports_cut) c.exports = state->exports_cut->exports();
    return c;
  };
  auto waiting = hop_drive(conn->hop(), std::move(wait_step));
  auto finished = co_await rt::race(std::move(waiting), deadline, cancel);
  if (finished.end != rt::RaceEnd::Done)
    co_await end_cut_short(*conn, state, finished.end == rt::RaceEnd::TimedOut, true, timeout_sec);
  Collected collected = std::move(*finished.value);
  if (request.exports && collected.exports) *request.exports = std::move(*collected.exports);
  // Reporting the partial output of a command cut off by a lost connection as its whole result,
  // with status 0, would tell the caller it succeeded.
  if (collected.lost) fail(SshError::disconnected("SSH connection lost while waiting for command completion"));

  protocol::ExecCommandResult result;
  result.duration_ms = elapsed_ms(request.start);
  // A channel closed without an exit status or signal tells nothing of how the command ended
  // (OpenSSH's ssh exits 255 then): no status, never a success.
  result.exit_code = collected.exit_code;
  if (!result.exit_code) result.exit_reason = std::string(kNoExitStatus);
  TruncatedStreams t =
      truncate_stdout_stderr(strip_ansi(detail::utf8_lossy(collected.out)),
                             strip_ansi(detail::utf8_lossy(collected.err)), effective_max_bytes(request.max_bytes));
  result.stdout_text = std::move(t.stdout_text);
  result.stderr_text = std::move(t.stderr_text);
  result.truncated = collected.dropped != 0 || t.truncated;
  result.omitted_bytes = add_sat(collected.dropped, t.omitted_bytes);
  co_return result;
}

namespace {

// The session's terminal as the echo target of one call. Output may still arrive on the hop
// thread while the call ends; once released, the sink drops it instead of touching the session.
class MirrorSink {
 public:
  explicit MirrorSink(SshSession* session) : session_(session) {}
  void emit(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (session_) session_->emit_mirror_bytes(bytes);
  }
  void release() {
    std::lock_guard lock(mu_);
    session_ = nullptr;
  }

 private:
  std::mutex mu_;
  SshSession* session_;
};

// What the mirror shows of a guarded command's output: the first bytes echoed (the mirror line)
// pass, then the output's first bytes are held until they are known not to be the guard's
// refusal, which is dropped whole.
class RefusalHold {
 public:
  explicit RefusalHold(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (!mirror_shown_) {
      mirror_shown_ = true;
      return std::string(bytes);
    }
    if (decided_) return refused_ ? std::string() : std::string(bytes);
    held_.append(bytes);
    const std::size_t n = std::min(held_.size(), prefix_.size());
    if (held_.compare(0, n, prefix_, 0, n) != 0) {
      decided_ = true;
      return std::exchange(held_, {});
    }
    if (held_.size() >= prefix_.size()) {
      decided_ = refused_ = true;
      held_.clear();
    }
    return {};
  }
  std::string finish() {
    std::lock_guard lock(mu_);
    decided_ = true;
    return std::exchange(held_, {});
  }

 private:
  std::mutex mu_;
  const std::string prefix_;
  std::string held_;
  bool mirror_shown_ = false, decided_ = false, refused_ = false;
};

}  // namespace

std::optional<std::string> SshSession::exec_channel_refusal() const {
  std::lock_guard lock(exec_refusal_->mu);
  return exec_refusal_->said;
}

rt::awaitable<protocol::ExecCommandResult> SshSession::run_exec_channel_command(ExecArgs args) {
  const auto self = shared_from_this();
  const auto ai_paused = [this] {
    std::shared_lock lock(runtime_mu_);
    return runtime_.ai_paused;
  };
  if (args.mirror && ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));

  ExecChannelRequest request;
  request.start = rt::Clock::now();
  request.timeout_sec = args.timeout_secs;
  request.max_bytes = static_cast<std::size_t>(args.max_bytes);
  request.cancel = active_cancel_child();
  if (args.mirror && ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));
  auto [generation, handle] = current_handle_with_gen();
  (void)generation;

  request.command = std::move(args.command);
  if (args.guard_id && args.exports) {
    request.exports_id = args.guard_id;
    request.exports = args.exports;
  }
  request.opened = [refusal = exec_refusal_](std::optional<std::string> said) {
    std::lock_guard lock(refusal->mu);
    refusal->said = std::move(said);
  };
  auto sink = std::make_shared<MirrorSink>(this);
  // A guarded command's refusal (its first line, "__QN_I_<id>_n__..." and nothing after it) is
  // the daemon's, not the command's: the operator's terminal does not show it.
  auto guard = args.guard_id ? std::make_shared<RefusalHold>("__QN_I_" + *args.guard_id + "_n__")
                             : std::shared_ptr<RefusalHold>();
  if (args.mirror) {
    request.mirror = std::move(args.mirror);
    request.echo = [sink, guard](std::string_view bytes) {
      if (!guard) return sink->emit(bytes);
      if (std::string shown = guard->feed(bytes); !shown.empty()) sink->emit(shown);
    };
  }
  // Once the call's last echo is out, the operator's prompt is drawn again below it: the shell
  // ran nothing and does not know to.
  struct Release {
    std::shared_ptr<MirrorSink> sink;
    SshSession* session;
    bool mirrored;
    ~Release() {
      sink->release();
      if (mirrored) session->redraw_shell_line();
    }
  } release{sink, this, request.mirror.has_value()};

  auto running = run_exec_channel(std::move(handle), std::move(request));
  protocol::ExecCommandResult result = co_await std::move(running);
  if (guard) {
    if (std::string rest = guard->finish(); !rest.empty()) sink->emit(rest);
  }
  {
    std::shared_lock lock(runtime_mu_);
    result.cwd = runtime_.cwd;
  }
  co_return result;
}

}  // namespace quarrin::ssh
