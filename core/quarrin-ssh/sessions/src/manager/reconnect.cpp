// The first connect (waited for or in the background) and the reconnect loop with backoff, one
// for every session kind:
// what differs between the kinds is how one attempt is made and whether a failed one is logged.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "manager/ssh_ops.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh::manager_detail {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::session");
  return l;
}

// What a session kind brings to the loop.
template <class S>
struct Kind;

template <>
struct Kind<SshSession> {
  static constexpr bool kPeer = false;
  // Dials the chain and opens the shell.
  static rt::awaitable<protocol::SessionStateChangedEvent> establish(std::shared_ptr<SshSession> session,
                                                                     std::optional<std::string> connected_message,
                                                                     const AttemptSettings& settings,
                                                                     std::uint64_t generation,
                                                                     rt::CancellationToken token) {
    return SshSession::establish_transport_for_attempt(std::move(session), std::move(connected_message), settings,
                                                       generation, std::move(token));
  }
  static void note_failure(const SshSession& session, bool background, std::uint32_t attempt,
                           std::uint32_t max_attempts, bool non_transient, const SshError& error) {
    logger()->warn("{} session_id={} attempt={} max_attempts={} non_transient={} error={}",
                   background ? "async SSH reconnect attempt failed" : "SSH reconnect attempt failed",
                   session.session_id(), attempt, max_attempts, non_transient, error.to_string());
  }
};

template <>
struct Kind<BrisleManagedSession> {
  static constexpr bool kPeer = true;
  // Opens the remote terminal through the backend within the budget.
  static rt::awaitable<protocol::SessionStateChangedEvent> establish(std::shared_ptr<BrisleManagedSession> session,
                                                                     std::optional<std::string> connected_message,
                                                                     const AttemptSettings& settings,
                                                                     std::uint64_t generation,
                                                                     rt::CancellationToken token) {
    return BrisleManagedSession::establish_for_attempt(std::move(session), generation, std::move(token),
                                                       settings.budget, std::move(connected_message));
  }
  // The peer stack reports its own failures.
  static void note_failure(const BrisleManagedSession&, bool, std::uint32_t, std::uint32_t, bool, const SshError&) {}
};

// How a run of attempts ended.
enum class RunEnd { Connected, Stopped, Failed };

struct RunResult {
  RunEnd end = RunEnd::Stopped;
  std::optional<SshError> error;  // Stopped by a failed attempt: that attempt's error; Failed: the last error
};

// One connect attempt of `generation`: the connected event published, or the attempt's error.
template <class S>
rt::awaitable<std::optional<SshError>> attempt_once(std::shared_ptr<S> session,
                                                    std::optional<std::string> connected_message,
                                                    AttemptSettings settings, std::uint64_t generation,
                                                    rt::CancellationToken token) {
  std::optional<SshError> error;
  try {
    auto establishing =
        Kind<S>::establish(session, std::move(connected_message), settings, generation, std::move(token));
    protocol::SessionStateChangedEvent connected = co_await std::move(establishing);
    session->event_bus().send_control(std::move(connected));
  } catch (const SshException& e) {
    error = e.error();
  }
  co_return error;
}

// Announces attempt `attempt` (2 and later), unless the run was stopped meanwhile: the check and
// the state change happen under the session's runtime lock, so the update never lands after a
// close, cancel or newer generation took over. False: stop.
template <class S>
bool announce_retry(S& session, std::uint64_t generation, const rt::CancellationToken& token, std::uint32_t attempt,
                    std::uint32_t max_attempts) {
  std::optional<protocol::SessionStateChangedEvent> event =
      session.begin_retry_attempt(generation, token, attempt, max_attempts);
  if (!event) return false;
  session.event_bus().send_control(std::move(*event));
  return true;
}

// The teardown of the old connection, then the attempts, as one run of `generation`; each retry
// is announced. `background` names the run in the log.
template <class S>
rt::awaitable<RunResult> run_attempts(std::shared_ptr<S> session, std::uint64_t generation, rt::CancellationToken token,
                                      ReconnectSettings settings, bool background) {
  const std::uint32_t max_attempts = std::max<std::uint32_t>(settings.max_attempts, 1);
  const std::optional<std::uint64_t> limit = generation;
  co_await S::teardown_connection(session, limit);

  std::optional<SshError> last;
  for (std::uint32_t n = 0;;) {
    if (!session->is_generation_current(generation) || token.is_cancelled()) co_return RunResult{};
    ++n;
    if (n >= 2) {
      const auto delay = reconnect_delay(settings.base_delay, n);
      const bool waited = co_await settings.sleeper->sleep(delay, token);
      if (!waited) co_return RunResult{};
      if (!announce_retry(*session, generation, token, n, max_attempts)) co_return RunResult{};
    }

    std::optional<std::string> message = std::string("reconnected");
    std::optional<SshError> error =
        co_await attempt_once(session, std::move(message), settings.attempt, generation, token);
    if (!error) co_return RunResult{RunEnd::Connected, std::nullopt};
    if (error->kind() == SshError::Kind::Cancelled || !session->is_generation_current(generation))
      co_return RunResult{RunEnd::Stopped, std::move(error)};

    const bool non_transient = is_non_transient_reconnect_error(*error, Kind<S>::kPeer);
    Kind<S>::note_failure(*session, background, n, max_attempts, non_transient, *error);
    last = std::move(error);
    if (non_transient || n >= max_attempts) break;
  }

  if (!session->is_generation_current(generation)) co_return RunResult{};
  session->mark_connect_failed(generation, *last);
  co_return RunResult{RunEnd::Failed, std::move(last)};
}

}  // namespace

template <class S>
rt::awaitable<std::shared_ptr<S>> connect_first(std::shared_ptr<S> session, AttemptSettings settings) {
  auto [generation, token] = session->begin_connect_attempt(protocol::SessionState::Connecting, 1, 1);
  session->emit_state_snapshot(std::nullopt);
  std::optional<SshError> failure;
  try {
    // The connected event is the caller's to publish once the session is registered.
    auto establishing = Kind<S>::establish(session, std::nullopt, settings, generation, token);
    (void)co_await std::move(establishing);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    session->mark_connect_failed(generation, *failure);
    throw SshException(*failure);
  }
  co_return session;
}

template <class S>
rt::awaitable<void> run_background_connect(std::shared_ptr<S> session, std::uint64_t generation,
                                           rt::CancellationToken token, AttemptSettings settings) {
  // Closed, cancelled or superseded before the task ran: whoever did that reports the state.
  if (!session->is_generation_current(generation) || token.is_cancelled()) co_return;
  std::optional<SshError> error = co_await attempt_once(session, std::nullopt, std::move(settings), generation, token);
  if (error && error->kind() != SshError::Kind::Cancelled) session->mark_connect_failed(generation, *error);
}

template <class S>
rt::awaitable<void> reconnect(std::shared_ptr<S> session, ReconnectSettings settings) {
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

template <class S>
rt::awaitable<void> run_background_reconnect(std::shared_ptr<S> session, std::uint64_t generation,
                                             rt::CancellationToken token, ReconnectSettings settings) {
  (void)co_await run_attempts(std::move(session), generation, std::move(token), std::move(settings), true);
}

template rt::awaitable<std::shared_ptr<SshSession>> connect_first(std::shared_ptr<SshSession>, AttemptSettings);
template rt::awaitable<void> run_background_connect(std::shared_ptr<SshSession>, std::uint64_t, rt::CancellationToken,
                                                    AttemptSettings);
template rt::awaitable<void> reconnect(std::shared_ptr<SshSession>, ReconnectSettings);
template rt::awaitable<void> run_background_reconnect(std::shared_ptr<SshSession>, std::uint64_t, rt::CancellationToken,
                                                      ReconnectSettings);
template rt::awaitable<std::shared_ptr<BrisleManagedSession>> connect_first(std::shared_ptr<BrisleManagedSession>,
                                                                            AttemptSettings);
template rt::awaitable<void> run_background_connect(std::shared_ptr<BrisleManagedSession>, std::uint64_t,
                                                    rt::CancellationToken, AttemptSettings);
template rt::awaitable<void> reconnect(std::shared_ptr<BrisleManagedSession>, ReconnectSettings);
template rt::awaitable<void> run_background_reconnect(std::shared_ptr<BrisleManagedSession>, std::uint64_t,
                                                      rt::CancellationToken, ReconnectSettings);

}  // namespace quarrin::ssh::manager_detail
