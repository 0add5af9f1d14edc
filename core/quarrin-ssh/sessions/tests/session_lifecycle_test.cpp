// What only an SSH session's lifecycle has: its chain at creation, the snapshot's badge and marks,
// superseded and cancelled attempts on a live sshd, losses through jump hosts, and bounded
// teardown against a stopped peer. What every kind shares is in session_kinds_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "session_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;

namespace {

protocol::Host plain_host(std::string id = "h1") {
  protocol::Host h;
  h.id = std::move(id);
  h.name = "T";
  h.hostname = "127.0.0.1";
  h.port = 22;
  h.username = "u";
  return h;
}

TEST(SessionModel, CreationChecksTheChainAndStartsConnecting) {
  SessionEventBus bus(64, 64, 64);
  try {
    SshSession::new_pending({.session_id = 1, .session_uuid = "u", .chain = {}, .event_bus = bus});
    ADD_FAILURE() << "an empty chain was accepted";
  } catch (const SshException& e) {
    EXPECT_EQ(e.error().to_string(), "invalid SSH configuration: jump chain cannot be empty");
  }
  auto s = SshSession::new_pending({.session_id = 1,
                                    .session_uuid = "u",
                                    .chain = {plain_host()},
                                    .owner = SessionOwner::Mcp,
                                    .client_name = "claude-code",
                                    .cols = 0,
                                    .rows = 0,
                                    .event_bus = bus});
  const auto info = s->session_info();
  EXPECT_EQ(info.state, SessionState::Connecting);
  EXPECT_EQ(info.stage, "resolving");
  EXPECT_EQ(info.attempt, 1u);
  EXPECT_EQ(info.max_attempts, 1u);
  EXPECT_EQ(info.state_seq, 0u);
  EXPECT_TRUE(info.ai_attached);
  EXPECT_EQ(info.owner, SessionOwner::Mcp);
  EXPECT_EQ(info.active_client_name, "claude-code");  // named from the first snapshot, before a command
  EXPECT_EQ(info.host_addr, "u@127.0.0.1:22");
  EXPECT_EQ(s->read_scrollback(10), "");
  s->record_human_input();
  EXPECT_GE(s->last_human_input_ms(), 1u);
}

TEST(SessionModel, SnapshotBadgeAndEphemeralMarks) {
  SessionEventBus bus(64, 64, 64);
  struct Case {
    std::string id;
    nlohmann::json badge;
    bool ephemeral;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases{
      {"__ephemeral_ssh_1", "  Bastion  ", true, "Bastion"},
      {"__ephemeral", "   ", false, std::nullopt},
      {"h", 42, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = plain_host(c.id);
    h.extra["external_badge"] = c.badge;
    auto s = SshSession::new_pending({.session_id = 1, .session_uuid = "u", .chain = {h}, .event_bus = bus});
    const auto info = s->session_info();
    EXPECT_EQ(info.is_ephemeral, c.ephemeral) << c.id;
    EXPECT_EQ(info.external_badge, c.shown) << c.id;
  }
}

TEST(SessionAttempt, ASupersededAttemptDisconnectsAndIsNotInstalled) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.pending({named_host(sshd, "T")});
    auto first = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
    auto second = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
    // The first attempt carries on with a token nobody cancelled: only its generation is stale.
    rt::CancellationToken untouched;
    std::string error;
    try {
      co_await SshSession::establish_transport_for_attempt(s, std::nullopt, env.attempt(), first.first, untouched);
    } catch (const SshException& e) {
      error = e.error().to_string();
    }
    EXPECT_EQ(error, "operation cancelled: connection attempt superseded");
    EXPECT_EQ(s->session_info().state, SessionState::Connecting);
    std::string not_connected;
    try {
      s->current_handle_with_gen();
    } catch (const SshException& e) {
      not_connected = e.error().text().shown();
    }
    EXPECT_EQ(not_connected, "session 7 is not connected");

    // The current one installs; the first one's connection is gone from the server.
    auto ev = co_await SshSession::establish_transport_for_attempt(s, std::string("reconnected"), env.attempt(),
                                                                   second.first, second.second);
    EXPECT_EQ(ev.state, SessionState::Connected);
    EXPECT_EQ(ev.message, "reconnected");
    EXPECT_EQ(s->current_handle_with_gen().first, second.first);
    co_await s->close();
  }());
}

TEST(SessionAttempt, CancelConnectWhileTheChainConnectsFailsTheAttemptAsCancelled) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  env.credentials->hang = true;  // authentication waits for a password that never comes
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.pending({named_host(sshd, "T")});
    auto [g, token] = s->begin_connect_attempt(SessionState::Connecting, 1, 1);
    auto ex = co_await boost::asio::this_coro::executor;
    auto attempt = rt::spawn(ex, SshSession::establish_transport_for_attempt(s, std::nullopt, env.attempt(), g, token));
    for (int i = 0; i < 400 && s->session_info().stage != "authenticating"; ++i) co_await rt::sleep(25ms);
    EXPECT_EQ(s->session_info().stage, "authenticating");
    s->cancel_connect();
    std::optional<SshError> error;
    try {
      auto r = co_await attempt.join();
      (void)r;
    } catch (const SshException& e) {
      error = e.error();
    }
    EXPECT_TRUE(error && error->kind() == SshError::Kind::Cancelled) << (error ? error->to_string() : "no error");
    if (error) s->mark_connect_failed(g, *error);  // stale: the cancel already moved on
    auto info = s->session_info();
    EXPECT_EQ(info.state, SessionState::Error);
    EXPECT_EQ(info.error_message, "Connection cancelled");
  }());
}

TEST(SessionLoss, AKilledJumpHostGivesItsDisconnectStateAndCloseGoesTargetFirst) {
  SKIP_WITHOUT_SSHD();
  SshdOptions verbose_a = listening_on("127.0.0.1"), verbose_b = listening_on("127.0.0.2"),
              verbose_c = listening_on("127.0.0.3");
  for (auto* o : {&verbose_a, &verbose_b, &verbose_c}) o->extra_config.push_back("LogLevel VERBOSE");
  Sshd a(verbose_a), b(verbose_b), c(verbose_c);
  SessionEnv env;

  // Close: every connection of the chain ends, and every server hears the goodbye (reason 11,
  // by application), the inner ones through the relays of the outer ones. A relaying server drops
  // what it has not passed on when its own client's goodbye arrives, and the close is bounded, so
  // on a loaded machine an inner goodbye may be cut short: one clean close in five must show it
  // (with every core of the machine busy, three in a row were cut once).
  // An inner server can only hear its goodbye while the relays before it still stand, so a round
  // in which all three hear it also shows the order: the target first, then the jump hosts from
  // the nearest back to the first.
  auto goodbyes = [](const Sshd& d) {
    const std::string log = d.log();
    std::size_t n = 0;
    for (auto at = log.find(":11: "); at != std::string::npos; at = log.find(":11: ", at + 1)) ++n;
    return n;
  };
  bool all_heard = false;
  for (std::size_t round = 1; round <= 5 && !all_heard; ++round) {
    const std::size_t before_b = goodbyes(b), before_c = goodbyes(c);
    env.run([&]() -> rt::awaitable<void> {
      std::vector<protocol::Host> chain{named_host(a, "A"), named_host(b, "B"), named_host(c, "C")};
      auto s = co_await env.connect(std::move(chain));
      co_await s->close();
    }());
    for (const Sshd* d : {&c, &b, &a}) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = d->connection_pids().empty();
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(gone) << d->address() << "\n" << d->log();
    }
    all_heard = goodbyes(b) > before_b && goodbyes(c) > before_c;
    // The first hop's goodbye goes straight into its socket: it always arrives.
    EXPECT_EQ(goodbyes(a), round) << a.log();
  }
  EXPECT_TRUE(all_heard) << "B:\n" << b.log() << "\nC:\n" << c.log();

  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(a, "A"), named_host(b, "B"), named_host(c, "C")};
    auto s = co_await env.connect(std::move(chain));
    b.kill_connections(SIGKILL);
    auto lost = co_await term.wait_state(SessionState::Disconnected, 20s);
    EXPECT_TRUE(lost);
    if (lost) {
      const std::string prefix = "ProxyJump host " + hop_label(named_host(b, "B")) + " disconnected: ";
      EXPECT_EQ(lost->message.value_or("").rfind(prefix, 0), 0u) << lost->message.value_or("(none)");
    }
    co_await term.drain(500ms);
    long disconnected = 0;
    for (const auto& st : term.states()) disconnected += st.state == SessionState::Disconnected;
    EXPECT_EQ(disconnected, 1);  // reader and monitor saw the same loss: one transition
    std::string error;
    try {
      s->current_handle_with_gen();
    } catch (const SshException& e) {
      error = e.error().text().shown();
    }
    EXPECT_EQ(error, "session 7 is not connected");
    co_await s->close();
  }());
}

// The clean-up of a lost connection runs in the background; close() right after the loss must
// still see it end, or its hop threads would outlive the runtime they report to.
TEST(SessionLoss, CloseRightAfterALossWaitsForTheLostConnectionsCleanUp) {
  SKIP_WITHOUT_SSHD();
  Sshd a(listening_on("127.0.0.1")), b(listening_on("127.0.0.2"));
  SessionEnv env;
  Terminal term(env.bus);
  const std::size_t before = running_hop_threads();
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(a, "A"), named_host(b, "B")};
    auto s = co_await env.connect(std::move(chain));
    EXPECT_EQ(running_hop_threads(), before + 2);
    b.kill_connections(SIGKILL);
    auto lost = co_await term.wait_state(SessionState::Disconnected, 20s);
    EXPECT_TRUE(lost);
    co_await s->close();
    EXPECT_LE(running_hop_threads(), before);
  }());
}

TEST(SessionLoss, ClosingASessionWhosePeerIsStoppedReturnsWithinTheBound) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  std::vector<pid_t> stopped;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    stopped = sshd.stop_connections();
    const auto start = rt::Clock::now();
    co_await s->close();
    const auto took = rt::Clock::now() - start;
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(s->session_info().state, SessionState::Disconnected);
  }());
  for (pid_t p : stopped) ::kill(p, SIGCONT);
}

}  // namespace
