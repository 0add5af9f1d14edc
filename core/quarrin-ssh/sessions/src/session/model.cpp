// Creation, connect generations and the state transitions of a session.
#include <fmt/format.h>

#include <chrono>

#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/session.hpp"
#include "session/session_internal.hpp"

namespace quarrin::ssh {

struct SshSession::Private {};

// --- ActiveConnection ------------------------------------------------------------------------------

ActiveConnection& ActiveConnection::operator=(ActiveConnection&& other) noexcept {
  if (this != &other) {
    // Ours go first, in the order the destructor uses.
    ActiveConnection gone(std::move(*this));
    jump_handles = std::move(other.jump_handles);
    handle = std::move(other.handle);
    pty_writer = std::move(other.pty_writer);
    reader_task = std::move(other.reader_task);
    monitor_task = std::move(other.monitor_task);
    generation = other.generation;
    first_hop_pump = std::move(other.first_hop_pump);
  }
  return *this;
}

ActiveConnection::~ActiveConnection() {
  reader_task.abort();
  monitor_task.abort();
  pty_writer.reset();
  // The target first, then the jump hosts nearest first: each inner hop still has its way out.
  handle.reset();
  while (!jump_handles.empty()) jump_handles.pop_back();
  first_hop_pump.stop();
}

// --- Capture tap ---------------------------------------------------------------------------------

TapCleanupGuard::~TapCleanupGuard() {
  if (!slot_) return;
  std::optional<rt::mpsc::Sender<protocol::Bytes>> gone;
  std::lock_guard lock(slot_->mu);
  gone = std::move(slot_->tx);
  slot_->tx.reset();
}

// --- Creation --------------------------------------------------------------------------------------

SshSession::SshSession(Private, std::uint32_t session_id, std::string session_uuid, SessionHostConfig host_config,
                       SessionRuntimeState runtime, std::optional<SessionLogger> logger, SessionEventBus event_bus,
                       std::shared_ptr<CustomStreamConnector> stream_connector)
    : SessionStateCore(session_id, std::move(session_uuid), std::move(event_bus), std::move(runtime),
                       std::move(logger)),
      stream_connector_(std::move(stream_connector)),
      host_config_(std::move(host_config)) {}

SshSession::~SshSession() = default;

std::shared_ptr<SshSession> SshSession::new_pending(SessionSpec spec) {
  if (spec.chain.empty()) throw SshException(SshError::invalid_config("jump chain cannot be empty"));
  SessionHostConfig config{spec.chain.back(), std::move(spec.chain)};
  std::optional<SessionLogger> logger;
  if (spec.log_dir) logger.emplace(SessionLogger::open(*spec.log_dir, config.host.name, spec.log_limits));
  SessionRuntimeState runtime = starting_runtime(spec.cols, spec.rows, spec.owner, spec.client_name);
  return std::make_shared<SshSession>(Private{}, spec.session_id, std::move(spec.session_uuid), std::move(config),
                                      std::move(runtime), std::move(logger), std::move(spec.event_bus),
                                      std::move(spec.stream_connector));
}

// --- Generations -----------------------------------------------------------------------------------

std::pair<std::uint64_t, rt::CancellationToken> SshSession::begin_connect_attempt(SessionState state,
                                                                                  std::uint32_t attempt,
                                                                                  std::uint32_t max_attempts) {
  return begin_attempt(state, "resolving", attempt, max_attempts, [this] {
    // SFTP work of the old connection ends with it; the bulk connection's fallback starts over.
    cancel_and_rotate_bulk_token();
    std::lock_guard bl(sftp_mu_);
    bulk_sftp_.fallback_generation.reset();
  });
}

std::pair<std::uint64_t, ClientHandle> SshSession::current_handle_with_gen() const {
  std::shared_lock lock(active_mu_);
  if (!active_) throw SshException(SshError::disconnected(fmt::format("session {} is not connected", session_id_)));
  if (active_->handle && !active_->handle->transport_closed() && !closed_.load() &&
      active_->generation == connect_generation_.load()) {
    return {active_->generation, active_->handle};
  }
  throw SshException(SshError::disconnected(fmt::format("session {} transport handle is closed", session_id_)));
}

void SshSession::transition_disconnected_if_current(std::uint64_t generation, std::optional<text::PersonText> message) {
  disconnect_if_current(
      generation, std::move(message), active_, [this] { cancel_and_rotate_bulk_token(); },
      [this, generation](std::optional<ActiveConnection> taken) {
        spawn_post_disconnect_cleanup(generation, std::move(taken));
      });
}

std::optional<protocol::SessionStateChangedEvent> SshSession::begin_retry_attempt(std::uint64_t generation,
                                                                                  const rt::CancellationToken& token,
                                                                                  std::uint32_t attempt,
                                                                                  std::uint32_t max_attempts) {
  return begin_retry_from("resolving", generation, token, attempt, max_attempts);
}

void SshSession::pause_for_takeover() {
  std::unique_lock lock(runtime_mu_);
  runtime_.ai_paused = true;
  runtime_.active_command.reset();
}

protocol::SessionInfo SshSession::cancel_connect() {
  std::optional<ActiveConnection> taken;
  std::optional<PrimarySftpConnection> primary;
  std::optional<BulkSftpConnection> bulk;
  std::optional<protocol::SessionStateChangedEvent> event = cancel_attempt([this] { cancel_and_rotate_bulk_token(); },
                                                                           [&] {
                                                                             taken = std::move(active_);
                                                                             active_.reset();
                                                                             std::lock_guard sl(sftp_mu_);
                                                                             primary = std::move(primary_sftp_.cached);
                                                                             primary_sftp_.cached.reset();
                                                                             bulk = std::move(bulk_sftp_.cached);
                                                                             bulk_sftp_.cached.reset();
                                                                             bulk_sftp_.fallback_generation.reset();
                                                                           });
  if (primary) adopt_background(spawn_detached_sftp_close(std::move(primary->client)));
  if (bulk) adopt_background(spawn_detached_bulk_disconnect(std::move(*bulk)));
  if (taken) adopt_background(spawn_detached_active_disconnect(std::move(*taken), "reconnect cancelled"));
  if (event) event_bus_.send_control(*event);
  return session_info();
}

void SshSession::cancel_and_rotate_bulk_token() {
  rt::CancellationToken old;
  {
    std::lock_guard lock(tokens_mu_);
    old = std::exchange(bulk_cancel_, rt::CancellationToken());
  }
  old.cancel();
}

void SshSession::sftp_work_begin() { sftp_work_.fetch_add(1); }

void SshSession::sftp_work_end() {
  if (sftp_work_.fetch_sub(1) == 1) sftp_work_done_.notify_waiters();
}

rt::awaitable<void> SshSession::wait_for_sftp_work(rt::Clock::duration limit) {
  const auto deadline = rt::Clock::now() + limit;
  // Short waits in a loop: an end that lands between the check and the wait is seen at the next.
  while (sftp_work_.load() > 0 && rt::Clock::now() < deadline) {
    const auto left = std::min<rt::Clock::duration>(deadline - rt::Clock::now(), std::chrono::milliseconds(20));
    (void)co_await rt::timeout(left, sftp_work_done_.notified());
  }
}

rt::CancellationToken SshSession::bulk_cancel_child() {
  std::lock_guard lock(tokens_mu_);
  return bulk_cancel_.child_token();
}

}  // namespace quarrin::ssh
