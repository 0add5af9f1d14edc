// The lifecycle every session kind shares, run against each: an SSH session on the fixture sshd
// and a peer session on a scripted backend. Connect generations and stale reports, cancelling,
// closing, the loss of the live connection (with a PTY command running), and the reconnect loop:
// its backoff schedule, the terminal size a reconnect keeps, the failures that end it at once, and a
// cancel during a wait.
#include <csignal>
#include <thread>

#include "manager_support.hpp"
#include "peer_support.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "session_support.hpp"

namespace quarrin::ssh::testing {
namespace {

using protocol::Host;

Host plain_host() {
  Host h;
  h.id = "h1";
  h.name = "T";
  h.hostname = "127.0.0.1";
  h.port = 22;
  h.username = "u";
  return h;
}

// An SSH session, reaching the fixture sshd through the registry.
struct SshKind {
  using Session = SshSession;
  static constexpr bool kPeer = false;
  static constexpr std::string_view kFirstStage = "resolving";
  static constexpr std::string_view kTerminal = "PTY";

  static std::shared_ptr<SshSession> pending(const SessionEventBus& bus, std::uint32_t id) {
    return SshSession::new_pending({.session_id = id, .session_uuid = "u", .chain = {plain_host()}, .event_bus = bus});
  }

  static std::string unavailable_reason() { return Sshd::unavailable_reason(); }
  void attach(RegistryEnv&) { sshd = std::make_unique<Sshd>(); }
  std::vector<Host> chain() const { return {fixture_host(*sshd)}; }
  // The server goes away: the live connection ends and later attempts are refused.
  void stop_server() { sshd->stop(); }
  void restart_server() { sshd->restart(); }
  // The live connection ends; the server stays.
  void cut_connection() { sshd->kill_connections(SIGKILL); }
  // Whether the session's live terminal has this size, as the remote shell reads it.
  static bool has_size(RegistryEnv& env, std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    auto pty = env.registry->subscribe_pty();
    env.run(env.registry->send_pty_input(id, "echo size_$((6*7)) $(stty size)\n"));
    const std::string want = fmt::format("size_42 {} {}", rows, cols);
    return env.run([&]() -> rt::awaitable<bool> {
      std::string out;
      const auto deadline = rt::Clock::now() + 20s;
      while (out.find(want) == std::string::npos) {
        auto got = co_await rt::timeout(deadline - rt::Clock::now(), pty.recv());
        if (!got) co_return false;
        if (!got->has_value()) continue;
        if (auto* o = std::get_if<SessionEvent::PtyOutput>(&(*got)->value)) out += std::string(o->data.view());
      }
      co_return true;
    }());
  }
  // A host renamed "renamed" whose login is refused: its reference names the wrong password.
  std::vector<Host> refusing_chain(RegistryEnv& env) {
    protocol::CredentialSecret wrong;
    wrong.password = SecretString(std::string_view("not the password"));
    env.credentials->records.emplace("bad", std::move(wrong));
    Host changed = fixture_host(*sshd);
    changed.keychain_ref = "bad";
    changed.name = "renamed";
    return {changed};
  }

  std::unique_ptr<Sshd> sshd;
};

// A peer session, on a scripted backend in the registry.
struct PeerKind {
  using Session = BrisleManagedSession;
  static constexpr bool kPeer = true;
  static constexpr std::string_view kFirstStage = "dialing_p2p";
  static constexpr std::string_view kTerminal = "Brisle PTY";

  static std::shared_ptr<BrisleManagedSession> pending(const SessionEventBus& bus, std::uint32_t id) {
    return BrisleManagedSession::new_pending(
        {.session_id = id, .session_uuid = "u", .host = peer_host(), .event_bus = bus, .backend = nullptr});
  }

  static std::string unavailable_reason() { return {}; }
  void attach(RegistryEnv& env) { env.registry->with_brisle_support(nullptr, backend); }
  std::vector<Host> chain() const { return {peer_host()}; }
  void stop_server() {
    {
      std::lock_guard lock(backend->mu);
      backend->open_error = SshError::connect_failed("peer unreachable");
    }
    cut_connection();
  }
  void restart_server() {
    std::lock_guard lock(backend->mu);
    backend->open_error.reset();
  }
  void cut_connection() {
    backend->drop_exit();
    backend->end_output();
  }
  // Whether the session's live terminal was opened with this size (the scripted peer keeps it).
  bool has_size(RegistryEnv&, std::uint32_t, std::uint16_t cols, std::uint16_t rows) const {
    std::lock_guard lock(backend->mu);
    return backend->opened_size == std::pair<std::uint16_t, std::uint16_t>{cols, rows};
  }
  std::vector<Host> refusing_chain(RegistryEnv&) {
    {
      std::lock_guard lock(backend->mu);
      backend->open_error = SshError::auth_failed("passcode refused");
    }
    Host changed = peer_host();
    changed.name = "renamed";
    return {changed};
  }

  std::shared_ptr<PeerBackend> backend = std::make_shared<PeerBackend>();
};

struct KindName {
  template <class K>
  static std::string GetName(int) {
    return K::kPeer ? "Peer" : "Ssh";
  }
};

template <class K>
class SessionKinds : public ::testing::Test {};
using Kinds = ::testing::Types<SshKind, PeerKind>;
TYPED_TEST_SUITE(SessionKinds, Kinds, KindName);

#define SKIP_WITHOUT_KIND(K) QUARRIN_NEED_PEER(K::unavailable_reason())

// A registry with one kind attached; the kind (and its server) outlives the registry's close.
template <class K>
struct KindEnv {
  explicit KindEnv(SessionManagerConfig config = test_config()) : env(std::move(config)) { kind.attach(env); }
  K kind;
  RegistryEnv env;
};

std::vector<protocol::SessionStateChangedEvent> control_states(SessionEventReceiver& rx) {
  std::vector<protocol::SessionStateChangedEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.has_value()) return out;
    if (auto* s = std::get_if<SessionEvent::StateChanged>(&r.value().value)) out.push_back(*s);
  }
}

// Opens a session and waits until the loss of its server shows.
template <class K>
std::uint32_t open_then_lose(KindEnv<K>& k) {
  auto control = k.env.registry->subscribe_control();
  const auto s = k.env.open(k.kind.chain());
  k.kind.stop_server();
  auto lost = k.env.run(next_state(control, s.session_id, in_state(SessionState::Disconnected), 30s));
  EXPECT_TRUE(lost) << "the session did not notice its server going away";
  return s.session_id;
}

// ---- the model ----------------------------------------------------------------------------------

TYPED_TEST(SessionKinds, GenerationsDropStaleReportsAndCancelTheirAttempts) {
  SessionEventBus bus(64, 64, 64);
  auto rx = bus.subscribe_control();
  auto s = TypeParam::pending(bus, 3);
  auto [g1, t1] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
  auto [g2, t2] = s->begin_connect_attempt(SessionState::Reconnecting, 2, 5);
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_TRUE(t1.is_cancelled());
  EXPECT_FALSE(t2.is_cancelled());
  EXPECT_EQ(s->session_info().stage, TypeParam::kFirstStage);

  const auto seq = s->session_info().state_seq;
  s->update_stage(g1, "dialing_tcp", std::string_view("stale"));
  s->mark_connect_failed(g1, SshError::timeout("late"));
  EXPECT_TRUE(control_states(rx).empty());
  EXPECT_EQ(s->session_info().state_seq, seq);

  s->update_stage(g2, "ssh_handshake", std::string_view("127.0.0.1:22"));
  auto events = control_states(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stage, "ssh_handshake");
  EXPECT_EQ(events[0].attempt, 2u);
  EXPECT_EQ(events[0].max_attempts, 5u);
  EXPECT_EQ(events[0].state_seq, seq + 1);

  s->mark_connect_failed(g2, SshError::cancelled("PTY request cancelled"));
  auto info = s->session_info();
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.error_code, "cancelled");
  EXPECT_EQ(info.stage, "ssh_handshake");  // where it failed
  // A stage report once the attempt failed changes nothing.
  s->update_stage(g2, "authenticating", std::nullopt);
  EXPECT_EQ(s->session_info().stage, "ssh_handshake");

  // Two snapshots repeat one sequence number.
  control_states(rx);
  s->emit_state_snapshot(std::nullopt);
  s->emit_state_snapshot(std::nullopt);
  events = control_states(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state_seq, events[1].state_seq);
}

TYPED_TEST(SessionKinds, CancelConnectDependsOnTheStateItFinds) {
  SessionEventBus bus(64, 64, 64);
  auto rx = bus.subscribe_control();
  auto s = TypeParam::pending(bus, 3);
  auto [g1, t1] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
  auto info = s->cancel_connect();
  EXPECT_TRUE(t1.is_cancelled());
  EXPECT_FALSE(s->is_generation_current(g1));
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.stage, "cancelled");
  EXPECT_EQ(info.stage_detail, "Connection cancelled");
  EXPECT_EQ(info.error_code, "cancelled");
  auto events = control_states(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Connection cancelled");

  // Not connecting any more: nothing changes, nothing is published.
  const auto seq = s->session_info().state_seq;
  s->cancel_connect();
  EXPECT_TRUE(control_states(rx).empty());
  EXPECT_EQ(s->session_info().state_seq, seq);

  auto [g2, t2] = s->begin_connect_attempt(SessionState::Reconnecting, 1, 3);
  info = s->cancel_connect();
  EXPECT_TRUE(t2.is_cancelled());
  EXPECT_EQ(info.state, SessionState::Disconnected);
  EXPECT_EQ(info.error_code, std::nullopt);
  events = control_states(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, std::nullopt);
}

TYPED_TEST(SessionKinds, AClosedSessionStartsNoAttemptAndTakesNoSignal) {
  SessionEnv env;
  auto s = TypeParam::pending(env.bus, 7);
  auto active = s->active_cancel_child();
  env.run([&]() -> rt::awaitable<void> {
    std::string error;
    try {
      co_await s->send_signal(protocol::SshSignal::SigInt);
    } catch (const SshException& e) {
      error = e.error().to_string();
    }
    EXPECT_EQ(error, "session disconnected: session 7 is not connected");
    co_await s->close();
  }());
  EXPECT_TRUE(active.is_cancelled());  // the signal stopped AI work even without a connection
  const auto before = s->connect_generation();
  auto [g, t] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
  EXPECT_EQ(g, before);
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(s->session_info().state, SessionState::Disconnected);
}

// ---- the loss of the connection -------------------------------------------------------------------

TYPED_TEST(SessionKinds, ALossIsOneDisconnectThatEndsARunningCommandAsAClosedStream) {
  SKIP_WITHOUT_KIND(TypeParam);
  KindEnv<TypeParam> k;
  auto& r = *k.env.registry;
  auto control = r.subscribe_control();
  const auto id = k.env.open(k.kind.chain()).session_id;

  auto lost = k.env.run([&]() -> rt::awaitable<std::optional<SshError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto run = [&r, id]() -> rt::awaitable<std::optional<SshError>> {
      try {
        (void)co_await r.exec_command(id, "sleep 60", protocol::ExecMode::Pty, 30, 0);
      } catch (const SshException& e) {
        co_return e.error();
      }
      co_return std::nullopt;
    };
    auto command = rt::spawn(ex, std::move(run));
    for (int i = 0; i < 400 && !r.get_session_info(id)->busy; ++i) co_await rt::sleep(25ms);
    EXPECT_TRUE(r.get_session_info(id)->busy);
    k.kind.cut_connection();
    auto result = co_await command.join();
    co_return std::move(result).value();
  }());
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind(), SshError::Kind::Disconnected) << lost->to_string();
  EXPECT_EQ(lost->text().english(),
            std::string(TypeParam::kTerminal) + " stream closed while waiting for command completion");

  ASSERT_TRUE(k.env.run(next_state(control, id, in_state(SessionState::Disconnected), 20s)));
  EXPECT_FALSE(k.env.run(next_state(control, id, in_state(SessionState::Disconnected), 500ms)))
      << "one loss, two transitions";
  EXPECT_FALSE(r.get_session_info(id)->busy);
  auto typed = error_of([&] { k.env.run(r.send_pty_input(id, "x")); });
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->to_string(), "session disconnected: session 1 is not connected");
}

// ---- the reconnect loop ---------------------------------------------------------------------------

TYPED_TEST(SessionKinds, ReconnectFollowsTheBackoffScheduleAndMarksTheLastFailure) {
  SKIP_WITHOUT_KIND(TypeParam);
  KindEnv<TypeParam> k;
  auto& r = *k.env.registry;
  const std::uint32_t id = open_then_lose(k);
  const std::string uuid = r.get_session_info(id)->session_uuid;
  auto control = r.subscribe_control();

  // Waited for: five attempts against a server that is gone, waits of 500, 1000, 2000 and 4000 ms.
  auto e = error_of([&] { k.env.run(r.reconnect_session_with_chain(id, std::nullopt)); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(is_non_transient_reconnect_error(*e, TypeParam::kPeer)) << e->to_string();
  EXPECT_EQ(k.env.sleeper->delays(), (std::vector<std::int64_t>{500, 1000, 2000, 4000}));
  auto info = *r.get_session_info(id);
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.error_message, e->to_string());
  auto first = k.env.run(next_state(
      control, id, [](const StateEvent& ev) { return ev.message == "reconnecting"; }, 5s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, SessionState::Reconnecting);
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_EQ(first->max_attempts, 5u);
  for (std::uint32_t n = 2; n <= 5; ++n) {
    auto announced = k.env.run(next_state(
        control, id, [](const StateEvent& ev) { return ev.message && ev.message->starts_with("reconnecting ("); }, 5s));
    ASSERT_TRUE(announced) << n;
    EXPECT_EQ(announced->message, fmt::format("reconnecting (attempt {}/5)", n));
    EXPECT_EQ(announced->attempt, n);
    EXPECT_EQ(announced->stage, TypeParam::kFirstStage);
  }

  // In the background: the snapshot before any network work, then the same schedule.
  control = r.subscribe_control();
  const auto started = r.reconnect_session_async(id, std::nullopt);
  EXPECT_EQ(started.state, SessionState::Reconnecting);
  EXPECT_EQ(started.attempt, 1u);
  EXPECT_EQ(started.max_attempts, 5u);
  EXPECT_EQ(started.stage, TypeParam::kFirstStage);
  EXPECT_EQ(started.error_code, std::nullopt);
  auto failed = k.env.run(next_state(control, id, in_state(SessionState::Error), 60s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(k.env.sleeper->delays().size(), 8u);

  // The server back: the same session (id, UUID) connects again.
  k.kind.restart_server();
  r.reconnect_session_async(id, std::nullopt);
  auto back = k.env.run(next_state(control, id, in_state(SessionState::Connected), 30s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, "reconnected");
  EXPECT_EQ(r.get_session_info(id)->session_uuid, uuid);
  EXPECT_EQ(r.list_sessions().size(), 1u);
}

TYPED_TEST(SessionKinds, TheTerminalSizeIsKeptForTheNextConnection) {
  SKIP_WITHOUT_KIND(TypeParam);
  KindEnv<TypeParam> k;
  auto& r = *k.env.registry;
  auto control = r.subscribe_control();
  const auto id = k.env.open(k.kind.chain()).session_id;
  k.env.run(r.resize(id, 132, 43));
  if constexpr (!TypeParam::kPeer) {
    EXPECT_TRUE(k.kind.has_size(k.env, id, 132, 43));  // the live terminal took it
  }

  k.kind.cut_connection();
  ASSERT_TRUE(k.env.run(next_state(control, id, in_state(SessionState::Disconnected), 20s)));
  k.env.run(r.reconnect_session_with_chain(id, std::nullopt));
  EXPECT_TRUE(k.kind.has_size(k.env, id, 132, 43)) << "the new connection did not take the size given before";
}

TYPED_TEST(SessionKinds, NoAttemptLimitMeansOneAttempt) {
  SKIP_WITHOUT_KIND(TypeParam);
  SessionManagerConfig config = test_config();
  config.max_reconnect_attempts = 0;
  KindEnv<TypeParam> k(config);
  const std::uint32_t id = open_then_lose(k);
  EXPECT_TRUE(error_of([&] { k.env.run(k.env.registry->reconnect_session_with_chain(id, std::nullopt)); }));
  EXPECT_TRUE(k.env.sleeper->delays().empty());
  EXPECT_EQ(k.env.registry->get_session_info(id)->max_attempts, 1u);
}

TYPED_TEST(SessionKinds, ARefusedLoginStopsAfterOneAttempt) {
  SKIP_WITHOUT_KIND(TypeParam);
  KindEnv<TypeParam> k;
  auto& r = *k.env.registry;
  const auto s = k.env.open(k.kind.chain());

  // The chain given replaces the session's host: the new one's login is refused.
  std::vector<Host> chain = k.kind.refusing_chain(k.env);
  auto e = error_of([&] { k.env.run(r.reconnect_session_with_chain(s.session_id, chain)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::AuthFailed);
  EXPECT_TRUE(k.env.sleeper->delays().empty()) << "a second attempt was made";
  const auto info = *r.get_session_info(s.session_id);
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.error_code, "auth_failed");
  EXPECT_EQ(info.host_name, "renamed");

  // The same in the background.
  auto control = r.subscribe_control();
  r.reconnect_session_async(s.session_id, std::nullopt);
  auto failed = k.env.run(next_state(control, s.session_id, in_state(SessionState::Error), 30s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_code, "auth_failed");
  EXPECT_TRUE(k.env.sleeper->delays().empty());
}

TYPED_TEST(SessionKinds, ACancelDuringABackoffWaitEndsTheRunWithoutAFailureMark) {
  SKIP_WITHOUT_KIND(TypeParam);
  KindEnv<TypeParam> k;
  auto& r = *k.env.registry;
  auto& sleeper = *k.env.sleeper;
  const std::uint32_t id = open_then_lose(k);
  sleeper.hold = true;

  // Waited for: the caller hears "reconnect cancelled".
  auto waited = [&]() -> rt::awaitable<std::optional<SshError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto run = [&r, id]() -> rt::awaitable<std::optional<SshError>> {
      try {
        co_await r.reconnect_session_with_chain(id, std::nullopt);
      } catch (const SshException& e) {
        co_return e.error();
      }
      co_return std::nullopt;
    };
    auto task = rt::spawn(ex, std::move(run));
    co_await sleeper.waiting.notified();
    const auto after_cancel = r.cancel_session(id);
    EXPECT_EQ(after_cancel.state, SessionState::Disconnected);
    EXPECT_EQ(after_cancel.error_code, std::nullopt);
    auto result = co_await task.join();
    co_return std::move(result).value();
  };
  auto e = k.env.run(waited());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Cancelled);
  EXPECT_EQ(e->text().english(), "reconnect cancelled");
  EXPECT_EQ(sleeper.delays().size(), 1u);

  // In the background: the run ends silently; a newer reconnect takes over from a waiting one.
  auto control = r.subscribe_control();
  r.reconnect_session_async(id, std::nullopt);
  k.env.run(sleeper.waiting.notified());
  r.reconnect_session_async(id, std::nullopt);  // the first run's wait ends, and so does that run
  k.env.run(sleeper.waiting.notified());
  r.cancel_session(id);
  auto cancelled = k.env.run(next_state(
      control, id, [](const StateEvent& ev) { return ev.state == SessionState::Disconnected; }, 10s));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_EQ(sleeper.delays().size(), 3u);
  EXPECT_FALSE(k.env.run(next_state(control, id, in_state(SessionState::Error), 1s)))
      << "a stopped run recorded a failure";
  EXPECT_EQ(r.get_session_info(id)->state, SessionState::Disconnected);
}

}  // namespace
}  // namespace quarrin::ssh::testing
