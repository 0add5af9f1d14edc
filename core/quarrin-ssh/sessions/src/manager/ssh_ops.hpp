#pragma once
// What the registry does to one session beyond the session's own operations: the background
// first connect and the reconnect loop with backoff (for either kind), and the SSH keep-alive
// probe.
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

// The first attempt of a new session, waited for: on failure the attempt's error is recorded
// and thrown (the session is dropped); on success the session, its connected event not
// published (the caller calls notify_connected once it is registered).
template <class Session>
rt::awaitable<std::shared_ptr<Session>> connect_first(std::shared_ptr<Session> session, AttemptSettings settings);

// The body of a background first connect begun by the caller (attempt 1 of 1): a failure other
// than cancellation is recorded on the session, success published on the control channel.
// For SshSession and BrisleManagedSession alike (an SSH attempt dials the chain with the
// settings' credentials and verifier; a peer attempt opens the remote terminal through the
// backend within the budget).
template <class Session>
rt::awaitable<void> run_background_connect(std::shared_ptr<Session> session, std::uint64_t generation,
                                           rt::CancellationToken token, AttemptSettings settings);

// The waited-for reconnect: starts its own generation; returns once the connected event is
// published, or throws the error that ended it (Cancelled "session closed" / "reconnect
// cancelled" when it was stopped).
template <class Session>
rt::awaitable<void> reconnect(std::shared_ptr<Session> session, ReconnectSettings settings);

// The attempts of a reconnect whose generation the caller began. Never throws SshException: its
// only outputs are the session's state and the events.
template <class Session>
rt::awaitable<void> run_background_reconnect(std::shared_ptr<Session> session, std::uint64_t generation,
                                             rt::CancellationToken token, ReconnectSettings settings);

// A keep-alive request with a reply, bounded by 4 s. True when the server answered (a refusal
// counts); otherwise the session is marked disconnected when the probed connection is still its
// current one.
rt::awaitable<bool> probe_alive(std::shared_ptr<SshSession> session);

}  // namespace manager_detail
}  // namespace quarrin::ssh
