#pragma once
// What the registry does to one SSH session beyond the session's own operations: the background
// first connect, the reconnect loop with backoff, and the keep-alive probe.
#include <cstdint>
#include <memory>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh {

namespace manager_detail {

struct ReconnectSettings {
  AttemptSettings attempt;
  std::chrono::milliseconds base_delay{500};
  std::uint32_t max_attempts = 5;
  std::shared_ptr<BackoffSleeper> sleeper;
};

// The body of a background first connect begun by the caller (attempt 1 of 1): a failure other
// than cancellation is recorded on the session, success published on the control channel.
rt::awaitable<void> run_background_connect(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                           rt::CancellationToken token, AttemptSettings settings);

// The waited-for reconnect: starts its own generation; returns once the connected event is
// published, or throws the error that ended it (Cancelled "session closed" / "reconnect
// cancelled" when it was stopped).
rt::awaitable<void> reconnect(std::shared_ptr<SshSession> session, ReconnectSettings settings);

// The attempts of a reconnect whose generation the caller began. Never throws SshException: its
// only outputs are the session's state and the events.
rt::awaitable<void> run_background_reconnect(std::shared_ptr<SshSession> session, std::uint64_t generation,
                                             rt::CancellationToken token, ReconnectSettings settings);

// A keep-alive request with a reply, bounded by 4 s. True when the server answered (a refusal
// counts); otherwise the session is marked disconnected when the probed connection is still its
// current one.
rt::awaitable<bool> probe_alive(std::shared_ptr<SshSession> session);

// The same three for peer sessions: the attempts open the remote terminal through the backend
// within `settings.attempt.budget`; failures are not logged.
rt::awaitable<void> run_background_connect(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                           rt::CancellationToken token, rt::Clock::duration budget);
rt::awaitable<void> reconnect(std::shared_ptr<BrisleManagedSession> session, ReconnectSettings settings);
rt::awaitable<void> run_background_reconnect(std::shared_ptr<BrisleManagedSession> session, std::uint64_t generation,
                                             rt::CancellationToken token, ReconnectSettings settings);

}  // namespace manager_detail
}  // namespace quarrin::ssh
