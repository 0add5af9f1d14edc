#pragma once
// What the session tests share: a runtime, a bus, credentials and a verifier, a connected session
// on fixture sshds, and a terminal watcher that collects everything the bus carries.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/session.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::ssh::testing {

using namespace std::chrono_literals;

class AcceptAllKeys final : public HostKeyVerifier {
 public:
  rt::awaitable<bool> verify(std::string, std::uint16_t, ServerHostKey) override { co_return true; }
};

inline SshdOptions listening_on(std::string address) {
  SshdOptions o;
  o.listen_address = std::move(address);
  return o;
}

inline protocol::Host named_host(const Sshd& sshd, std::string name) {
  protocol::Host h = fixture_host(sshd);
  h.id = "id-" + name;
  h.name = std::move(name);
  return h;
}

struct SessionEnv {
  static rt::Runtime::Options two_workers() {
    rt::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }
  rt::Runtime runtime{two_workers()};
  SessionEventBus bus{4096, 1024, 4096};
  std::shared_ptr<TestCredentials> credentials = TestCredentials::with_password(Sshd::password());
  std::shared_ptr<HostKeyVerifier> verifier = std::make_shared<AcceptAllKeys>();

  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }

  AttemptSettings attempt() const { return {.budget = 30s, .credentials = credentials, .verifier = verifier}; }

  std::shared_ptr<SshSession> pending(std::vector<protocol::Host> chain, std::uint16_t cols = 80,
                                      std::uint16_t rows = 24) {
    return SshSession::new_pending({.session_id = 7,
                                    .session_uuid = "uuid-7",
                                    .chain = std::move(chain),
                                    .cols = cols,
                                    .rows = rows,
                                    .event_bus = bus});
  }

  // A first attempt run to its end: the connected session, or the attempt's error thrown.
  rt::awaitable<std::shared_ptr<SshSession>> connect(std::vector<protocol::Host> chain, std::uint16_t cols = 80,
                                                     std::uint16_t rows = 24) {
    auto s = pending(std::move(chain), cols, rows);
    auto started = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
    auto event =
        co_await SshSession::establish_transport_for_attempt(s, std::nullopt, attempt(), started.first, started.second);
    bus.send_control(event);
    co_return s;
  }
};

// Everything the bus carries for one session, in order (the `all` channel keeps control and
// output events in the order they were published).
class Terminal {
 public:
  explicit Terminal(const SessionEventBus& bus) : rx_(bus.subscribe_all()) {}

  // Receives until the collected output holds `needle` (after `from`); false after `limit`.
  rt::awaitable<bool> wait_for(std::string_view wanted, std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
    const std::string needle(wanted);
    const auto end = rt::Clock::now() + limit;
    while (output.find(needle, from) == std::string::npos) {
      const auto left = end - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) co_return false;
      const bool got = co_await pump_one(left);
      if (!got) co_return false;
    }
    co_return true;
  }

  // Receives until a state event with `state` arrives; its event, or nullopt after `limit`.
  rt::awaitable<std::optional<protocol::SessionStateChangedEvent>> wait_state(SessionState state,
                                                                              std::chrono::milliseconds limit = 20s) {
    const auto end = rt::Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events.size(); ++seen) {
        if (auto* s = std::get_if<SessionEvent::StateChanged>(&events[seen].value); s && s->state == state) {
          co_return *s;
        }
      }
      const auto left = end - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) co_return std::nullopt;
      const bool got = co_await pump_one(left);
      if (!got) co_return std::nullopt;
    }
  }

  // Takes whatever arrives within `limit`.
  rt::awaitable<void> drain(std::chrono::milliseconds limit) {
    const auto end = rt::Clock::now() + limit;
    for (;;) {
      const auto left = end - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) co_return;
      const bool got = co_await pump_one(left);
      if (!got) co_return;
    }
  }

  std::vector<protocol::SessionStateChangedEvent> states() const {
    std::vector<protocol::SessionStateChangedEvent> out;
    for (const auto& e : events)
      if (auto* s = std::get_if<SessionEvent::StateChanged>(&e.value)) out.push_back(*s);
    return out;
  }

  std::string output;
  std::vector<SessionEvent> events;

 private:
  rt::awaitable<bool> pump_one(rt::Clock::duration left) {
    auto next = rx_.recv();
    auto r = co_await rt::timeout(left, std::move(next));
    if (!r) co_return false;
    if (r->is_closed()) co_return false;
    if (!r->has_value()) co_return true;  // lagged: go on with what is held
    SessionEvent e = r->value();
    if (auto* p = std::get_if<SessionEvent::PtyOutput>(&e.value)) output.append(p->data.view());
    events.push_back(std::move(e));
    co_return true;
  }

  SessionEventReceiver rx_;
};

}  // namespace quarrin::ssh::testing
