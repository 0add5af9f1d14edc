// A peer session's creation, connect generations, connect attempt, reader and exit monitor,
// disconnect, cancel, close and teardown.
#include <fmt/format.h>

#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/text.hpp"
#include "session/session_internal.hpp"

namespace quarrin::ssh {

namespace {

using namespace std::chrono_literals;

// How long a remote terminal's close may take before it is abandoned.
constexpr auto kCloseBound = 400ms;
// How long the exit monitor leaves the reader to end the connection with the last output.
constexpr auto kReaderGrace = 150ms;
// How long the reader waits once for an exit notice that races the end of the output.
constexpr auto kExitNoticeWait = 15ms;

rt::awaitable<void> close_writer_bounded(std::shared_ptr<ExternalPtyWriter> writer) {
  if (!writer) co_return;
  try {
    (void)co_await rt::timeout(kCloseBound, writer->close());
  } catch (const std::exception&) {
    // A close that fails or hangs changes nothing: the terminal is let go either way.
  }
}

text::PersonText exit_reason(std::optional<std::int32_t> code) {
  if (code)
    return text::both(fmt::format("remote shell exited (code {})", *code),
                      fmt::format("远端 shell 已退出（代码 {}）", *code));
  return text::both("remote Brisle PTY closed", "远端 Brisle 终端已关闭");
}

}  // namespace

// What the reader and the exit monitor of one connection share.
struct ExitState {
  std::mutex mu;
  enum class Kind { Unknown, ClosedWithoutStatus, Exited } kind = Kind::Unknown;
  std::int32_t code = 0;
  rt::Notify reader_done;
  std::atomic<bool> reader_finished{false};
};

BrisleManagedSession::BrisleManagedSession(Private, BrisleSessionSpec spec, SessionRuntimeState runtime,
                                           std::optional<SessionLogger> log)
    : SessionStateCore(spec.session_id, std::move(spec.session_uuid), std::move(spec.event_bus), std::move(runtime),
                       std::move(log)),
      backend_(std::move(spec.backend)),
      host_(std::move(spec.host)) {}

BrisleManagedSession::~BrisleManagedSession() = default;

std::shared_ptr<BrisleManagedSession> BrisleManagedSession::new_pending(BrisleSessionSpec spec) {
  std::optional<SessionLogger> logger;
  if (spec.log_dir) logger.emplace(SessionLogger::open(*spec.log_dir, spec.host.name, spec.log_limits));
  SessionRuntimeState runtime = starting_runtime(spec.cols, spec.rows, spec.owner, spec.client_name);
  runtime.stage = "dialing_p2p";
  return std::make_shared<BrisleManagedSession>(Private{}, std::move(spec), std::move(runtime), std::move(logger));
}

// --- Generations --------------------------------------------------------------------------------

std::pair<std::uint64_t, rt::CancellationToken> BrisleManagedSession::begin_connect_attempt(
    SessionState state, std::uint32_t attempt, std::uint32_t max_attempts) {
  return begin_attempt(state, "dialing_p2p", attempt, max_attempts, [] {});
}

std::optional<protocol::SessionStateChangedEvent> BrisleManagedSession::begin_retry_attempt(
    std::uint64_t generation, const rt::CancellationToken& token, std::uint32_t attempt, std::uint32_t max_attempts) {
  return begin_retry_from("dialing_p2p", generation, token, attempt, max_attempts);
}

// --- Connect attempt ----------------------------------------------------------------------------

rt::awaitable<protocol::SessionStateChangedEvent> BrisleManagedSession::establish_for_attempt(
    std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation, rt::CancellationToken token,
    rt::Clock::duration budget, std::optional<text::PersonText> connected_message) {
  const protocol::Host host = session->host();
  std::uint16_t cols = 120, rows = 36;
  {
    std::shared_lock lock(session->runtime_mu_);
    cols = session->runtime_.cols;
    rows = session->runtime_.rows;
  }
  StageSink sink = [weak = std::weak_ptr(session), generation](std::string_view stage,
                                                               std::optional<std::string_view> detail) {
    if (auto s = weak.lock()) s->update_stage(generation, stage, detail);
  };
  if (!session->backend_) throw SshException(SshError::invalid_config("Brisle session backend is unavailable"));
  auto opening = session->backend_->open_pty(host, cols, rows, token, std::move(sink));
  rt::Raced<ExternalPtyOpened> raced = co_await rt::race(std::move(opening), rt::Clock::now() + budget, token);
  if (raced.end == rt::RaceEnd::Cancelled)
    throw SshException(SshError::cancelled(text::both("Brisle PTY connection cancelled", "Brisle 终端连接已取消")));
  if (raced.end == rt::RaceEnd::TimedOut) {
    // A relay that refused the dial (an untrusted certificate, say) is why, not the clock.
    std::string why;
    {
      std::shared_lock lock(session->runtime_mu_);
      if (session->runtime_.stage == "relay_refused" && session->runtime_.stage_detail)
        why = ": " + *session->runtime_.stage_detail;
    }
    throw SshException(
        SshError::timeout(text::both(fmt::format("Brisle PTY connection to '{}' timed out{}", host.name, why),
                                     fmt::format("到“{}”的 Brisle 终端连接超时{}", host.name, why))));
  }
  ExternalPtyOpened opened = std::move(*raced.value);

  protocol::SessionStateChangedEvent event;
  std::optional<ActiveExternalPty> displaced;
  std::shared_ptr<ExternalPtyWriter> superseded;
  {
    std::unique_lock active_lock(session->active_mu_);
    std::unique_lock lock(session->runtime_mu_);
    if (session->closed_.load() || generation != session->connect_generation_.load() || token.is_cancelled()) {
      superseded = opened.writer;
    } else {
      auto exit_state = std::make_shared<ExitState>();
      auto ex = detail::runtime_executor();
      if (!ex) throw SshException(SshError::internal("session tasks need the runtime"));
      ActiveExternalPty pty;
      pty.shell = std::move(opened.shell);
      pty.os = std::move(opened.os);
      pty.badge = std::move(opened.badge);
      pty.writer = opened.writer;
      pty.generation = generation;
      pty.reader_task = rt::spawn_scoped(*ex, reader_loop(session, generation, std::move(opened.output), exit_state));
      pty.monitor_task =
          rt::spawn_scoped(*ex, exit_monitor(session, generation, std::move(opened.exit_status), exit_state));
      displaced = std::move(session->active_);
      session->active_ = std::move(pty);
      session->runtime_.state = SessionState::Connected;
      session->runtime_.stage.reset();
      session->runtime_.stage_detail.reset();
      session->runtime_.error_code.reset();
      session->runtime_.error_message.reset();
      session->runtime_.bump_seq();
      event = session->build_state_event_locked(session->runtime_, std::move(connected_message));
    }
  }
  if (superseded) {
    ActiveExternalPty gone;
    gone.writer = std::move(superseded);
    close_in_background(std::move(gone));
    throw SshException(SshError::cancelled("Brisle connection attempt superseded"));
  }
  close_in_background(std::move(displaced));
  co_return event;
}

void BrisleManagedSession::close_in_background(std::optional<ActiveExternalPty> pty) {
  if (!pty) return;
  auto ex = detail::runtime_executor();
  if (!ex) return;  // dropping it aborts its tasks
  auto closing = [](ActiveExternalPty taken) -> rt::awaitable<void> {
    auto writer = taken.writer;
    co_await close_writer_bounded(std::move(writer));
  };
  rt::spawn(*ex, closing(std::move(*pty))).detach();
}

// --- Reader and exit monitor --------------------------------------------------------------------

rt::awaitable<void> BrisleManagedSession::reader_loop(std::shared_ptr<BrisleManagedSession> session,
                                                      std::uint64_t generation,
                                                      rt::mpsc::Receiver<std::vector<std::uint8_t>> output,
                                                      std::shared_ptr<ExitState> exit_state) {
  co_await detail::leave_starter();
  Osc7Parser parser;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> chunk = co_await output.recv();
    if (!chunk) break;
    if (chunk->empty()) continue;
    session->handle_output_chunk(parser, protocol::Bytes::from_vector(std::move(*chunk)));
  }
  auto read_state = [&] {
    std::lock_guard lock(exit_state->mu);
    return std::make_pair(exit_state->kind, exit_state->code);
  };
  auto [kind, code] = read_state();
  if (kind == ExitState::Kind::Unknown) {
    co_await rt::sleep(kExitNoticeWait);
    std::tie(kind, code) = read_state();
  }
  text::PersonText reason = kind == ExitState::Kind::Exited ? exit_reason(code)
                            : kind == ExitState::Kind::ClosedWithoutStatus
                                ? exit_reason(std::nullopt)
                                : text::both("Brisle PTY stream closed", "Brisle 终端数据流已关闭");
  exit_state->reader_finished = true;
  exit_state->reader_done.notify_waiters();
  session->transition_disconnected_if_current(generation, std::move(reason));
}

rt::awaitable<void> BrisleManagedSession::exit_monitor(std::shared_ptr<BrisleManagedSession> session,
                                                       std::uint64_t generation,
                                                       rt::oneshot::Receiver<std::optional<std::int32_t>> exit,
                                                       std::shared_ptr<ExitState> exit_state) {
  co_await detail::leave_starter();
  std::optional<std::optional<std::int32_t>> got = co_await exit.recv();
  if (!got) co_return;
  {
    std::lock_guard lock(exit_state->mu);
    exit_state->kind = *got ? ExitState::Kind::Exited : ExitState::Kind::ClosedWithoutStatus;
    exit_state->code = got->value_or(0);
  }
  if (!exit_state->reader_finished.load()) (void)co_await rt::timeout(kReaderGrace, exit_state->reader_done.notified());
  session->transition_disconnected_if_current(generation, exit_reason(*got));
}

// --- Ends ---------------------------------------------------------------------------------------

void BrisleManagedSession::transition_disconnected_if_current(std::uint64_t generation,
                                                              std::optional<text::PersonText> message) {
  // A reader or monitor that called this ends right after; the other one is aborted with the
  // terminal once its close is done.
  disconnect_if_current(
      generation, std::move(message), active_, [] {},
      [](std::optional<ActiveExternalPty> taken) { close_in_background(std::move(taken)); });
}

protocol::SessionInfo BrisleManagedSession::cancel_connect() {
  std::optional<ActiveExternalPty> taken;
  std::optional<protocol::SessionStateChangedEvent> event = cancel_attempt([] {},
                                                                           [&] {
                                                                             taken = std::move(active_);
                                                                             active_.reset();
                                                                           });
  close_in_background(std::move(taken));
  if (event) event_bus_.send_control(*event);
  return session_info();
}

rt::awaitable<void> BrisleManagedSession::close() {
  const protocol::SessionStateChangedEvent event = mark_closed([] {});
  co_await teardown_connection(shared_from_this(), std::nullopt);
  if (logger_) co_await logger_->flush_and_close();
  event_bus_.send_control(event);
}

rt::awaitable<void> BrisleManagedSession::teardown_connection(std::shared_ptr<BrisleManagedSession> session,
                                                              std::optional<std::uint64_t> bound) {
  session->trigger_active_cancel();
  session->drop_capture_tap();
  std::optional<ActiveExternalPty> taken;
  {
    std::unique_lock lock(session->active_mu_);
    if (session->active_ && (!bound || session->active_->generation < *bound)) {
      taken = std::move(session->active_);
      session->active_.reset();
    }
  }
  if (!taken) co_return;
  taken->reader_task.abort();
  taken->monitor_task.abort();
  co_await close_writer_bounded(taken->writer);
}

}  // namespace quarrin::ssh
