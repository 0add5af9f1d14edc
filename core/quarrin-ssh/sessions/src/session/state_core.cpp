// The state, generations, tokens and AI-agent flags every terminal session model shares.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"

namespace quarrin::ssh {

// Keeps the state shared by terminal sessions and turns each change into an event. Shell output
// passes through handle_output_chunk to the capture tap and, past the echo filter, to scrollback,
// log and event bus; mirrored text joins at show_output_locked. State changes are made under
// runtime_mu_, checked against the connect generation where an outdated attempt could report, and
// sent after the lock is released or returned to the caller. Human input is counted under
// echo_mu_, which also guards the shell line it is compared with.
SessionStateCore::SessionStateCore(std::uint32_t session_id, std::string session_uuid, SessionEventBus event_bus,
                                   SessionRuntimeState runtime, std::optional<SessionLogger> logger)
    : session_id_(session_id),
      session_uuid_(std::move(session_uuid)),
      event_bus_(std::move(event_bus)),
      created_instant_(rt::Clock::now()),
      runtime_(std::move(runtime)),
      logger_(std::move(logger)) {}

void SessionStateCore::handle_output_chunk(Osc7Parser& parser, const protocol::Bytes& chunk) {
  // Working-directory events of a chunk go out before its output.
  for (std::string& dir : parser.feed(chunk.span())) {
    // Only a changed directory is stored and announced: a prompt that reports /srv twice gives one
    // event. The event is sent outside runtime_mu_.
    bool stored = false;
    {
      std::unique_lock lock(runtime_mu_);
      if (!runtime_.cwd || *runtime_.cwd != dir) {
        runtime_.cwd = dir;
        stored = true;
      }
    }
    if (stored) event_bus_.send_control(protocol::SessionCwdChangedEvent{session_id_, std::move(dir)});
  }
  // Held to the end of the chunk, so a mirrored line or a filter being installed cannot fall into
  // the middle of it. The tap's lock and the scrollback's are taken inside this one.
  std::lock_guard echo_lock(echo_mu_);
  {
    // The tap gets the raw chunk, ahead of the echo filter: the capture looks for the marker lines
    // that the filter keeps off the terminal.
    std::lock_guard lock(capture_tap_->mu);
    if (capture_tap_->tx) capture_tap_->tx->try_send(chunk);  // a gone receiver only loses the copy
  }
  const auto shown_by_shell = [this](const protocol::Bytes& bytes) {
    const auto span = bytes.span();
    if (span.empty()) return;
    // Fed only with what is shown, so a later redraw repeats the line as the terminal has it.
    shell_line_.feed(std::string_view(reinterpret_cast<const char*>(span.data()), span.size()));
    mirrored_since_shell_ = false;
    show_output_locked(bytes);
  };
  if (!echo_filter_) return shown_by_shell(chunk);
  const auto bytes = chunk.span();
  // The filter may hold back the whole chunk. Nothing is shown then, and mirrored_since_shell_
  // stays as it was.
  std::string shown = echo_filter_->feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!shown.empty()) shown_by_shell(protocol::Bytes::from_string(std::move(shown)));
}

// The caller holds echo_mu_, which gives scrollback, log and event bus the same bytes in the same
// order. scrollback_mu_ is separate, so reading the scrollback does not wait for the whole chunk.
void SessionStateCore::show_output_locked(const protocol::Bytes& chunk) {
  {
    std::lock_guard lock(scrollback_mu_);
    scrollback_.push_bytes(chunk.span());
  }
  if (logger_) logger_->log_shared(chunk);
  event_bus_.send_pty(session_id_, chunk);
}

// Mirrored text goes past the tap, the echo filter and shell_line_: it is not the shell's, and
// feeding it there would spoil both the capture and the redraw.
void SessionStateCore::emit_mirror_bytes(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard echo_lock(echo_mu_);
  mirrored_since_shell_ = true;
  mirror_ended_line_ = bytes.back() == '\n';
  show_output_locked(protocol::Bytes::from_string(normalize_crlf(bytes)));
}

// Draws the shell's line again below mirrored text. If the line is "$ " and the mirror ended in
// "ls" without a newline, "\r\n$ " is shown; after "ls\n" just "$ ". Shell output since the mirror
// clears the flag, and nothing is drawn.
void SessionStateCore::redraw_shell_line() {
  std::lock_guard echo_lock(echo_mu_);
  if (!mirrored_since_shell_) return;
  mirrored_since_shell_ = false;
  std::string line = shell_line_.redraw();
  if (line.empty()) return;
  if (!mirror_ended_line_) line.insert(0, "\r\n");
  mirror_ended_line_ = false;
  show_output_locked(protocol::Bytes::from_string(std::move(line)));
}

// Once the session is closed this is false for every generation, the latest included.
bool SessionStateCore::is_generation_current(std::uint64_t generation) const noexcept {
  return !closed_.load() && connect_generation_.load() == generation;
}

void SessionStateCore::update_stage(std::uint64_t generation, std::string_view stage,
                                    std::optional<std::string_view> detail) {
  protocol::SessionStateChangedEvent event;
  {
    std::unique_lock lock(runtime_mu_);
    // Checked under runtime_mu_, where begin_attempt and cancel_attempt also move the generation
    // on, so a stage of an outdated attempt cannot overwrite a newer one's.
    if (closed_.load() || generation != connect_generation_.load()) return;
    if (runtime_.state != SessionState::Connecting && runtime_.state != SessionState::Reconnecting) return;
    runtime_.stage = std::string(stage);
    runtime_.stage_detail = detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt;
    runtime_.bump_seq();
    event = build_state_event_locked(runtime_, std::nullopt);
  }
  event_bus_.send_control(event);
}

// The stage is left alone, so the event still tells how far the attempt had come. An attempt that
// was cancelled or replaced has an old generation and changes nothing.
void SessionStateCore::mark_connect_failed(std::uint64_t generation, const SshError& error) {
  protocol::SessionStateChangedEvent event;
  {
    std::unique_lock lock(runtime_mu_);
    if (closed_.load() || generation != connect_generation_.load()) return;
    const text::PersonText message = error.person_text();
    runtime_.state = SessionState::Error;
    runtime_.error_code = std::string(error.session_error_code());
    runtime_.error_message = message;
    runtime_.bump_seq();
    event = build_state_event_locked(runtime_, message);
  }
  event_bus_.send_control(event);
}

// The caller holds runtime_mu_, shared or exclusive. A message passed in wins over the stored
// error. Attempt numbers of 0 are left out of the event rather than sent as zeros.
protocol::SessionStateChangedEvent SessionStateCore::build_state_event_locked(
    const SessionRuntimeState& runtime, std::optional<text::PersonText> message) const {
  protocol::SessionStateChangedEvent e;
  e.session_id = session_id_;
  e.state = runtime.state;
  // The application's: in its language.
  if (message)
    e.message = message->shown();
  else if (runtime.error_message)
    e.message = runtime.error_message->shown();
  e.stage = runtime.stage;
  e.stage_detail = runtime.stage_detail;
  e.error_code = runtime.error_code;
  if (runtime.attempt != 0) e.attempt = runtime.attempt;
  if (runtime.max_attempts != 0) e.max_attempts = runtime.max_attempts;
  e.state_seq = runtime.state_seq;
  return e;
}

// Changes nothing, so the sequence number is not bumped and the event repeats the current one.
void SessionStateCore::emit_state_snapshot(std::optional<text::PersonText> message) {
  protocol::SessionStateChangedEvent event;
  {
    std::shared_lock lock(runtime_mu_);
    event = build_state_event_locked(runtime_, std::move(message));
  }
  event_bus_.send_control(event);
}

// Unlike begin_attempt, this keeps the generation and the token, so one cancel ends the whole row
// of retries. It returns the event for the caller to send, or none if the session was closed,
// replaced or cancelled meanwhile. error_code stays as the last failure set it.
std::optional<protocol::SessionStateChangedEvent> SessionStateCore::begin_retry_from(std::string_view first_stage,
                                                                                     std::uint64_t generation,
                                                                                     const rt::CancellationToken& token,
                                                                                     std::uint32_t attempt,
                                                                                     std::uint32_t max_attempts) {
  std::unique_lock lock(runtime_mu_);
  if (closed_.load() || generation != connect_generation_.load() || token.is_cancelled()) return std::nullopt;
  runtime_.state = SessionState::Reconnecting;
  runtime_.attempt = attempt;
  runtime_.max_attempts = max_attempts;
  runtime_.stage = std::string(first_stage);
  runtime_.stage_detail.reset();
  runtime_.bump_seq();
  return build_state_event_locked(runtime_,
                                  text::both(fmt::format("reconnecting (attempt {}/{})", attempt, max_attempts),
                                             fmt::format("正在重新连接（第 {}/{} 次）", attempt, max_attempts)));
}

SessionOwner SessionStateCore::owner() const {
  std::shared_lock lock(runtime_mu_);
  return runtime_.owner;
}

bool SessionStateCore::is_ai_paused() const {
  std::shared_lock lock(runtime_mu_);
  return runtime_.ai_paused;
}

// Sets the flag and reports it; a command already running is not cancelled here.
void SessionStateCore::set_ai_paused(bool paused) {
  protocol::McpActivityEvent event;
  event.session_id = session_id_;
  event.paused = paused;
  {
    std::unique_lock lock(runtime_mu_);
    runtime_.ai_paused = paused;
    event.active = runtime_.ai_attached;
    event.client_name = runtime_.active_client_name;
    event.command = runtime_.active_command;
  }
  event_bus_.send_control(event);
}

// The tool name goes out with the event but is not stored. When activity ends, the stored client
// and command are cleared, while the pause flag outlives it.
void SessionStateCore::set_mcp_activity(bool active, std::optional<std::string> client_name,
                                        std::optional<std::string> tool_name, std::optional<std::string> command) {
  protocol::McpActivityEvent event;
  event.session_id = session_id_;
  event.active = active;
  {
    std::unique_lock lock(runtime_mu_);
    runtime_.ai_attached = active;
    if (active) {
      runtime_.active_client_name = client_name;
      runtime_.active_command = command;
    } else {
      runtime_.active_client_name.reset();
      runtime_.active_command.reset();
    }
    event.paused = runtime_.ai_paused;
  }
  event.client_name = std::move(client_name);
  event.tool_name = std::move(tool_name);
  event.command = std::move(command);
  event_bus_.send_control(event);
}

// A fresh token is put in place before the old one is cancelled, so running commands stop and a
// command started afterwards gets a child that is still live. The cancel runs outside tokens_mu_,
// which the work it wakes may want.
void SessionStateCore::trigger_active_cancel() {
  rt::CancellationToken old;
  {
    std::lock_guard lock(tokens_mu_);
    old = std::exchange(active_cancel_, rt::CancellationToken());
  }
  old.cancel();
}

rt::CancellationToken SessionStateCore::active_cancel_child() {
  std::lock_guard lock(tokens_mu_);
  return active_cancel_.child_token();
}

void SessionStateCore::drop_capture_tap() {
  // Declared before the lock, so the sender is destroyed after the lock is released. With it gone
  // the receiver's queue ends, and a waiting run_marked_command sees its stream closed.
  std::optional<rt::mpsc::Sender<protocol::Bytes>> gone;
  std::lock_guard lock(capture_tap_->mu);
  gone = std::move(capture_tap_->tx);
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  capture_tap_->tx.reset();
}

std::uint64_t SessionStateCore::elapsed_ms() const noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - created_instant_).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SessionRuntimeState SessionStateCore::starting_runtime(std::uint16_t cols, std::uint16_t rows, SessionOwner owner,
                                                       std::optional<std::string> client_name) {
  SessionRuntimeState runtime;
  // A size of 0 is raised to 1, here and in keep_terminal_size.
  runtime.cols = std::max<std::uint16_t>(cols, 1);
  runtime.rows = std::max<std::uint16_t>(rows, 1);
  runtime.owner = owner;
  runtime.ai_attached = owner == SessionOwner::Mcp;
  // The client name is kept only for a session an agent owns; for another owner it is dropped.
  if (runtime.ai_attached) runtime.active_client_name = std::move(client_name);
  runtime.created_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return runtime;
}

// Returns the sizes as stored, so the caller can pass on the same ones: 0 by 24 comes back as 1 by
// 24.
std::pair<std::uint16_t, std::uint16_t> SessionStateCore::keep_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  cols = std::max<std::uint16_t>(cols, 1);
  rows = std::max<std::uint16_t>(rows, 1);
  std::unique_lock lock(runtime_mu_);
  runtime_.cols = cols;
  runtime_.rows = rows;
  return {cols, rows};
}

void SessionStateCore::record_human_input() {
  // Stored one higher because 0 means no input yet: a key at 0 ms is kept as 1. The min keeps the
  // addition from wrapping.
  last_human_input_ms_.store(std::min<std::uint64_t>(elapsed_ms(), UINT64_MAX - 1) + 1);
  std::lock_guard lock(echo_mu_);
  // With rest_at_ and typed_ both 5, the first input keeps the prompt and moves typed_ to 6, so
  // later input no longer matches and leaves the kept prompt alone. An empty rest_at_ matches no
  // count.
  if (rest_at_ == typed_ && !rest_taken_) {
    // Nothing typed since the shell was at rest: the line is its prompt as it drew it.
    rest_shown_ = shell_line_.shown();
    rest_taken_ = true;
  }
  ++typed_;
}

OperatorLine SessionStateCore::operator_line() const {
  std::lock_guard lock(echo_mu_);
  OperatorLine out;
  out.typed = typed_;
  // Nothing typed since the shell came to rest: the state keeps its default and no text is given.
  if (rest_at_ == typed_) return out;
  const std::optional<ShellLineTail::Shown> now = shell_line_.shown();
  if (now) out.shows = now->text;
  if (rest_taken_ && rest_shown_) out.at_rest = rest_shown_->text;
  // Without both the prompt at rest and the present line there is nothing to compare. If both are
  // there and equal, as after typed text was erased again, the default state stands.
  if (!now || !rest_taken_ || !rest_shown_) {
    out.state = OperatorLine::State::NotKnown;
  } else if (*now != *rest_shown_) {
    out.state = OperatorLine::State::Started;
  }
  return out;
}

bool SessionStateCore::is_human_actively_typing() const noexcept {
  const std::uint64_t last = last_human_input_ms_.load();
  if (last == 0) return false;
  const std::uint64_t now = std::min<std::uint64_t>(elapsed_ms(), UINT64_MAX - 1) + 1;
  // Both times carry the same added 1, so the difference is in true milliseconds: 5001 and 5301
  // give 300. The comparison keeps the unsigned subtraction from wrapping.
  return (now > last ? now - last : 0) < kTypingWindowMs;
}

std::string SessionStateCore::read_scrollback(std::size_t lines) const {
  std::string raw;
  {
    std::lock_guard lock(scrollback_mu_);
    // Only the copy is made under the lock; stripping the escape sequences afterwards does not
    // hold up new output.
    raw = scrollback_.read_raw_lines(lines);
  }
  return strip_ansi(raw);
}

protocol::SessionInfo SessionStateCore::info_from_state(const protocol::Host& host) const {
  SessionRuntimeState rt_state;
  {
    std::shared_lock lock(runtime_mu_);
    // One copy under one lock, so state, stage, error and sequence number belong to the same
    // moment. The moves below empty this copy, not the session's state.
    rt_state = runtime_;
  }
  protocol::SessionInfo info;
  info.session_id = session_id_;
  info.session_uuid = session_uuid_;
  info.host_id = host.id;
  info.host_name = host.name;
  info.host_env = host.env;
  info.protocol = host.protocol;
  // Told by the id's prefix alone: "__ephemeral_7" counts as ephemeral.
  info.is_ephemeral = host.id.starts_with("__ephemeral_");
  info.state = rt_state.state;
  info.cwd = std::move(rt_state.cwd);
  info.busy = rt_state.busy;
  info.ai_attached = rt_state.ai_attached;
  info.ai_paused = rt_state.ai_paused;
  info.owner = rt_state.owner;
  info.active_client_name = std::move(rt_state.active_client_name);
  info.active_command = std::move(rt_state.active_command);
  info.created_at_ms = rt_state.created_at_ms;
  info.stage = std::move(rt_state.stage);
  info.stage_detail = std::move(rt_state.stage_detail);
  info.error_code = std::move(rt_state.error_code);
  // In the language of whoever reads it now: the window's, or an agent's English.
  if (rt_state.error_message) info.error_message = rt_state.error_message->shown();
  info.attempt = rt_state.attempt;
  info.max_attempts = rt_state.max_attempts;
  info.state_seq = rt_state.state_seq;
  return info;
}

}  // namespace quarrin::ssh
