#pragma once
// What the registry tests share: a runtime, a registry over a real sshd's credentials and a
// known-hosts verifier, a backoff sleeper the tests drive, and waiting for state events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/manager.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::ssh::testing {

using StateEvent = protocol::SessionStateChangedEvent;

// Records every backoff wait. Passes at once, or, when `hold` is set, waits for the token (so a
// test can cancel a run in its wait); `waiting` gets a permit each time a wait begins.
class RecordingSleeper final : public BackoffSleeper {
 public:
  std::atomic<bool> hold{false};
  rt::Notify waiting;

  std::vector<std::int64_t> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  rt::awaitable<bool> sleep(std::chrono::milliseconds delay, rt::CancellationToken cancel) override {
    {
      std::lock_guard lock(mu_);
      delays_.push_back(delay.count());
    }
    waiting.notify_one();
    if (hold.load()) co_await cancel.cancelled();
    co_return !cancel.is_cancelled();
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> delays_;
};

inline rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

inline SessionManagerConfig test_config() {
  SessionManagerConfig c;
  c.connect_timeout = std::chrono::seconds(30);  // generous: a loaded CI machine
  return c;
}

struct RegistryEnv {
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<TestCredentials> credentials = TestCredentials::with_password(Sshd::password());
  std::shared_ptr<TestApprover> approver = std::make_shared<TestApprover>();
  std::shared_ptr<HostKeyVerifier> verifier =
      std::make_shared<KnownHostsVerifier>(KnownHostsStore::in_memory(), approver);
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::unique_ptr<SessionManager> registry;

  explicit RegistryEnv(SessionManagerConfig config = test_config(), bool real_time = false) {
    registry = std::make_unique<SessionManager>(runtime.executor(), credentials, verifier, std::move(config),
                                                real_time ? nullptr : sleeper);
  }
  ~RegistryEnv() {
    if (!runtime.is_shut_down()) runtime.block_on(registry->close_all());
  }

  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }

  protocol::SessionInfo open(std::vector<protocol::Host> chain,
                             protocol::SessionOwner owner = protocol::SessionOwner::Human) {
    return run(registry->open_session(std::move(chain), owner, 80, 24));
  }
};

// The next state event of `session_id` that `accept` takes, skipping the others; nullopt when none
// came within `limit`.
inline rt::awaitable<std::optional<StateEvent>> next_state(SessionEventReceiver& rx, std::uint32_t session_id,
                                                           std::function<bool(const StateEvent&)> accept,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    const auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) co_return std::nullopt;
    auto got = co_await rt::timeout(left, rx.recv());
    if (!got) co_return std::nullopt;
    if (!got->has_value()) {
      if (got->is_closed()) co_return std::nullopt;
      continue;  // lagged: go on with what is still there
    }
    SessionEvent event = std::move(*got).value();
    auto* state = std::get_if<SessionEvent::StateChanged>(&event.value);
    if (state && state->session_id == session_id && accept(*state)) co_return *state;
  }
}

inline std::function<bool(const StateEvent&)> in_state(protocol::SessionState s) {
  return [s](const StateEvent& e) { return e.state == s; };
}

// The SshError a failed operation threw, or nullopt.
template <class F>
std::optional<SshError> error_of(F&& f) {
  try {
    f();
  } catch (const SshException& e) {
    return e.error();
  }
  return std::nullopt;
}

}  // namespace quarrin::ssh::testing
