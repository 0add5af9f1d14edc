// The PTY mode of exec_command: the command typed into the session's own shell between two
// marker lines, its output cut out of the terminal stream. The run is every kind's; the SSH
// session adds its writer.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"
#include "ssh_fail.hpp"
#include "saturating.hpp"

namespace quarrin::ssh {

namespace {

using namespace std::chrono_literals;

using detail::add_sat;

// What the operator's terminal holds back of a typed line's echo before the command starts.
constexpr std::size_t kEchoHold = 64 * 1024;
// The terminal's interrupt character, typed when a command runs out of time or is cancelled.
constexpr std::string_view kInterrupt = "\x03";
// A writer stuck behind a stalled window must not hold the failed command's caller.
constexpr auto kInterruptWriteBound = 2s;

using detail::fail;

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

rt::awaitable<void> write_interrupt(std::shared_ptr<PtyWriter> writer) {
  try {
    auto write = writer->write(kInterrupt);
    (void)co_await rt::timeout(kInterruptWriteBound, std::move(write));
  } catch (const std::exception&) {
    // The command has failed already; the interrupt is a courtesy to the shell.
  }
}

rt::awaitable<void> write_command(std::shared_ptr<PtyWriter> writer, std::string line) {
  try {
    co_await writer->write(line);
  } catch (const SshException& e) {
    // The writer's own words without the prefix the writer put before them.
    text::PersonText why = e.error().reason();
    const text::PersonText input = text::both("failed sending PTY input: ", "发送终端输入失败：");
    if (why.english().starts_with(input.english()) && why.chinese().starts_with(input.chinese()))
      why =
          text::PersonText(why.english().substr(input.english().size()), why.chinese().substr(input.chinese().size()));
    fail(SshError::disconnected(text::both("failed writing PTY command: ", "写入终端命令失败：") + why));
  }
}

std::uint64_t since_ms(rt::Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

rt::awaitable<protocol::ExecCommandResult> SessionStateCore::run_marked_command(
    std::string_view terminal_name, std::optional<std::string> mirror, std::uint64_t timeout_secs,
    std::uint64_t max_bytes, UniqueFunction<CommandTerminal(const std::string&)> open,
    std::optional<StreamingPtySentinelCapture::ShellAnswer>* answer) {
  if (mirror && is_ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));

  // Released in the reverse order of taking: the capture, the tap, its receiver, busy, the
  // terminal, the gate permit, the token.
  const rt::CancellationToken token = active_cancel_child();
  if (mirror && is_ai_paused()) fail(SshError::session_busy("AI execution is currently paused by the user"));

  std::optional<rt::AsyncMutex::Guard> permit = pty_command_gate_->try_lock();
  if (!permit) fail(SshError::session_busy("another PTY command is currently executing"));

  if (is_human_actively_typing()) fail(SshError::session_busy("human user is actively typing in PTY"));
  const std::string id = make_command_id();
  CommandTerminal terminal = open(id);
  // A lost connection cancels the command's token and ends its tap alike; the generation it
  // moved on tells the two apart, so the caller hears of the loss rather than of a cancellation.
  const std::uint64_t generation = connect_generation();
  const rt::Clock::time_point start = rt::Clock::now();

  {
    std::unique_lock lock(runtime_mu_);
    runtime_.busy = true;
  }
  ScopeExit busy_guard([this] {
    std::unique_lock lock(runtime_mu_);
    runtime_.busy = false;
  });

  auto [tap_tx, tap_rx] = rt::mpsc::unbounded<protocol::Bytes>();
  {
    std::lock_guard lock(capture_tap_->mu);
    capture_tap_->tx = std::move(tap_tx);
  }
  TapCleanupGuard tap_guard(capture_tap_);

  // The operator sees the agent's command as one clean line, as an exec-channel command shows
  // it: the shell's echo of the wrapped line and the marker lines stay out of the terminal. What
  // the filter still holds when the command ends without its markers is shown then.
  if (mirror) {
    std::lock_guard lock(echo_mu_);
    // The typed line's echo, and what a guarded line's shell prints of its exports before the
    // command, are held until the command starts.
    echo_filter_.emplace(id, kEchoHold + kMaxExportsBytes);
  }
  ScopeExit echo_guard([this, filtered = mirror.has_value()] {
    if (!filtered) return;
    std::lock_guard lock(echo_mu_);
    if (!echo_filter_) return;
    std::string rest = echo_filter_->finish();
    echo_filter_.reset();
    if (!rest.empty()) show_output_locked(protocol::Bytes::from_string(std::move(rest)));
  });
  if (mirror) emit_mirror_bytes(*mirror);

  if (token.is_cancelled()) fail(SshError::cancelled("PTY command interrupted by user"));
  // A line typed to its end marker with nothing else typed meanwhile leaves the shell at rest at
  // its prompt; any other end leaves what the line holds to be compared with that prompt.
  bool ended = false;
  const std::uint64_t typed_before = [this] {
    std::lock_guard lock(echo_mu_);
    return typed_;
  }();
  ScopeExit rest_guard([this, &ended, typed_before] {
    std::lock_guard lock(echo_mu_);
    if (ended && typed_ == typed_before) {
      rest_at_ = typed_;
      rest_taken_ = false;
    } else {
      rest_at_.reset();
    }
  });
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  auto typing = terminal.type(std::move(terminal.line));
  co_await std::move(typing);

  const std::uint64_t timeout_sec = effective_timeout_sec(timeout_secs);
  const rt::Clock::time_point deadline = rt::Clock::now() + std::chrono::seconds(timeout_sec);
  const auto closed_stream = [&] {
    return SshError::disconnected(fmt::format("{} stream closed while waiting for command completion", terminal_name));
  };
  const auto timed_out = [&] {
    return SshError::timeout(fmt::format("{} command timed out after {}s", terminal_name, timeout_sec));
  };
  const auto interrupted = [&] {
    return SshError::cancelled(fmt::format("{} command interrupted by user", terminal_name));
  };
  StreamingPtySentinelCapture capture(id, kPtyCaptureLimit);
  // The interrupt is typed only into a line of ours that started: before its start marker the
  // typed line may sit in an editor, a pager or `cat > FILE` that holds the terminal, where a
  // Ctrl-C would end or break what the person runs.
  std::optional<SentinelCompletion> done;
  while (!done) {
    // Chunks already queued are taken without a race; the race only guards the waits.
    auto queued = tap_rx.try_recv();
    std::optional<protocol::Bytes> chunk;
    bool closed = queued.is_closed();
    if (queued.has_value()) {
      chunk = std::move(queued).value();
    } else if (!closed) {
      auto next = tap_rx.recv();
      auto raced = co_await rt::race(std::move(next), deadline, token);
      if (raced.end == rt::RaceEnd::Cancelled) {
        if (!is_generation_current(generation)) fail(closed_stream());
        if (capture.started()) co_await terminal.interrupt();
        fail(interrupted());
      }
      if (raced.end == rt::RaceEnd::TimedOut) {
        if (capture.started()) co_await terminal.interrupt();
        fail(timed_out());
      }
      chunk = std::move(*raced.value);
      closed = !chunk;
    }
    if (closed) fail(closed_stream());
    // Output that keeps coming is no reason to miss a cancel or the deadline.
    if (token.is_cancelled()) {
      if (!is_generation_current(generation)) fail(closed_stream());
      if (capture.started()) co_await terminal.interrupt();
      fail(interrupted());
    }
    if (rt::Clock::now() >= deadline) {
      if (capture.started()) co_await terminal.interrupt();
      fail(timed_out());
    }
    done = capture.push_chunk(chunk->span());
  }
  ended = true;
  if (answer) *answer = capture.shell_answer();

  TruncatedOutput text = truncate_output(strip_ansi(done->output), effective_max_bytes(max_bytes));
  protocol::ExecCommandResult result;
  result.stdout_text = std::move(text.text);
  result.exit_code = done->exit_code;
  result.truncated = done->dropped_bytes != 0 || text.truncated;
  result.omitted_bytes = add_sat(done->dropped_bytes, text.omitted_bytes);
  {
    std::shared_lock lock(runtime_mu_);
    result.cwd = runtime_.cwd;
  }
  result.duration_ms = since_ms(start);
  co_return result;
}

rt::awaitable<protocol::ExecCommandResult> SshSession::run_pty_command(ExecArgs args) {
  const auto self = shared_from_this();
  auto open = [this, &args](const std::string& id) {
    const std::shared_ptr<PtyWriter> writer = current_pty_write();
    // fish reads no POSIX line: an unguarded command there (fish is never asked what it is) goes
    // in fish's own form.
    std::string line = args.into_fish && !args.expected_shell
                           ? build_brisle_pty_sentinel_command(args.command, id, "fish", "")
                           : make_pty_sentinel_command(args.command, id, args.expected_shell);
    return CommandTerminal{std::move(line),
                           [writer](std::string line) { return write_command(writer, std::move(line)); },
                           [writer] { return write_interrupt(writer); }};
  };
  auto running =
      run_marked_command("PTY", std::move(args.mirror), args.timeout_secs, args.max_bytes, open, args.answer);
  co_return co_await std::move(running);
}

}  // namespace quarrin::ssh
