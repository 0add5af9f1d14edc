// The background first connect and the reconnect loop of peer sessions.
#include <algorithm>
#include <optional>

#include "manager/ssh_ops.hpp"

namespace quarrin::ssh::manager_detail {
namespace {

rt::awaitable<std::optional<SshError>> attempt_once(std::shared_ptr<BrisleManagedSession> session,
                                                    std::optional<std::string> connected_message,
                                                    rt::Clock::duration budget, std::uint64_t generation,
                                                    rt::CancellationToken token) {
  std::optional<SshError> error;
  try {
    protocol::SessionStateChangedEvent connected = co_await BrisleManagedSession::establish_for_attempt(
        session, generation, std::move(token), budget, std::move(connected_message));
    session->event_bus().send_control(std::move(connected));
  } catch (const SshException& e) {
    error = e.error();
  }
  co_return error;
}

enum class RunEnd { Connected, Stopped, Failed };
struct RunResult {
  RunEnd end = RunEnd::Stopped;
  std::optional<SshError> error;
};

// The teardown of the old terminal, then the attempts. `announce`: each retry is published (the
// waited-for reconnect changes no state between its attempts).
rt::awaitable<RunResult> run_attempts(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                      rt::CancellationToken token, ReconnectSettings settings, bool announce) {
  const std::uint32_t max_attempts = std::max<std::uint32_t>(settings.max_attempts, 1);
  co_await BrisleManagedSession::teardown_connection(session, generation);
  std::optional<SshError> last;
  for (std::uint32_t n = 0;;) {
    if (!session->is_generation_current(generation) || token.is_cancelled()) co_return RunResult{};
    ++n;
    if (n >= 2) {
      const bool waited = co_await settings.sleeper->sleep(reconnect_delay(settings.base_delay, n), token);
      if (!waited) co_return RunResult{};
      if (announce) {
        auto event = session->begin_retry_attempt(generation, token, n, max_attempts);
        if (!event) co_return RunResult{};
        session->event_bus().send_control(std::move(*event));
      }
    }
    std::optional<std::string> message = std::string("reconnected");
    std::optional<SshError> error =
        co_await attempt_once(session, std::move(message), settings.attempt.budget, generation, token);
    if (!error) co_return RunResult{RunEnd::Connected, std::nullopt};
    if (error->kind() == SshError::Kind::Cancelled || !session->is_generation_current(generation))
      co_return RunResult{RunEnd::Stopped, std::move(error)};
    const bool non_transient = is_non_transient_reconnect_error(*error, true);
    last = std::move(error);
    if (non_transient || n >= max_attempts) break;
  }
  if (!session->is_generation_current(generation)) co_return RunResult{};
  session->mark_connect_failed(generation, *last);
  co_return RunResult{RunEnd::Failed, std::move(last)};
}

}  // namespace

rt::awaitable<void> run_background_connect(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                           rt::CancellationToken token, rt::Clock::duration budget) {
  if (!session->is_generation_current(generation) || token.is_cancelled()) co_return;
  std::optional<SshError> error = co_await attempt_once(session, std::nullopt, budget, generation, token);
  if (error && error->kind() != SshError::Kind::Cancelled) session->mark_connect_failed(generation, *error);
}

rt::awaitable<void> reconnect(std::shared_ptr<BrisleManagedSession> session, ReconnectSettings settings) {
  const std::uint32_t max_attempts = std::max<std::uint32_t>(settings.max_attempts, 1);
  auto [generation, token] = session->begin_connect_attempt(protocol::SessionState::Reconnecting, 1, max_attempts);
  if (token.is_cancelled()) throw SshException(SshError::cancelled("session closed"));
  session->emit_state_snapshot(std::string("reconnecting"));
  const std::uint64_t gen = generation;
  rt::CancellationToken run_token = token;
  RunResult result = co_await run_attempts(session, gen, std::move(run_token), std::move(settings), false);
  switch (result.end) {
    case RunEnd::Connected: co_return;
    case RunEnd::Failed: throw SshException(std::move(*result.error));
    case RunEnd::Stopped:
      if (result.error) throw SshException(std::move(*result.error));
      throw SshException(SshError::cancelled("reconnect cancelled"));
  }
}

rt::awaitable<void> run_background_reconnect(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                             rt::CancellationToken token, ReconnectSettings settings) {
  (void)co_await run_attempts(std::move(session), generation, std::move(token), std::move(settings), true);
}

}  // namespace quarrin::ssh::manager_detail
