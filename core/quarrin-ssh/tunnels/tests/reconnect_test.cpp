// Losing a host's shared transport: the rules go to reconnecting, the chain is connected again
// with back-off, remote forwards are requested again, and once the attempts are used up every
// rule of the host ends in error. Losses come from a killed sshd child, a stopped relay in front
// of sshd (found by the probe of all transports or by the connection's own keep-alive), or sshd
// gone altogether.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "common/hop_relay.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/error.hpp"
#include "tunnel_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::PortForwardState;

namespace {

PortForwardConfig quick_reconnect() {
  PortForwardConfig c;
  c.reconnect_base_delay = std::chrono::milliseconds(100);
  return c;
}

struct ReconnectingForwards {
  EngineEnv env;
  PortForwardManager manager;
  StatusLog log;
  explicit ReconnectingForwards(PortForwardConfig config = quick_reconnect())
      : manager(env.runtime.executor(), env.credentials, env.verifier, config), log(manager.subscribe()) {}
  ~ReconnectingForwards() { env.run(manager.stop_all()); }
  protocol::PortForwardRuntimeStatus start(protocol::PortForward rule, protocol::Host host) {
    return env.run(manager.start(std::move(rule), {std::move(host)}));
  }
  bool state_becomes(const std::string& id, PortForwardState state, std::chrono::milliseconds limit = kPatience) {
    return log
        .wait_for(
            id, [&](const auto& s) { return s.state == state; }, limit)
        .has_value();
  }
};

// socat relaying each connection to sshd: one child per connection, which a test may stop.
class Relay {
 public:
  explicit Relay(const Sshd& sshd) : port_(free_tcp_port()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", port_),
                                 fmt::format("TCP:127.0.0.1:{}", sshd.port())},
        dir_.path / "socat.log");
    if (!process_->wait_listening(port_)) throw std::runtime_error("socat did not start");
    // The look at the port was a connection too: its child may still be on its way out, and the
    // cases count the children serving their own connections.
    if (!eventually([&] { return child_pids(process_->pid()).empty(); }))
      throw std::runtime_error("socat kept the child of its start-up probe");
  }
  ~Relay() {
    for (pid_t p : stopped_) {
      ::kill(p, SIGCONT);
      ::kill(p, SIGKILL);
    }
  }
  std::uint16_t port() const { return port_; }
  // Stops the children serving the connections made so far.
  void stop_connections() {
    for (pid_t p : child_pids(process_->pid())) {
      ::kill(p, SIGSTOP);
      stopped_.push_back(p);
    }
  }
  std::size_t connections() const { return child_pids(process_->pid()).size(); }
  // The fixture's host, reached through this relay.
  protocol::Host host(const Sshd& sshd, std::uint32_t keepalive_sec = 15) const {
    auto h = fixture_host(sshd);
    h.port = port_;
    h.keepalive_sec = keepalive_sec;
    return h;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<pid_t> stopped_;
};

TEST(TransportLoss, AKilledTransportReconnectsAndRebindsTheRemoteForward) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  ReconnectingForwards f;
  const auto local_port = free_tcp_port(), remote_port = free_tcp_port();
  f.start(local_rule("loc", local_port, http.port()), fixture_host(sshd));
  f.start(remote_rule("rem", remote_port, http.port()), fixture_host(sshd));
  ASSERT_EQ(curl(payload_url(remote_port)).out, http.payload());

  sshd.kill_connections(SIGKILL);
  auto lost = f.log.wait_for("rem", [](const auto& s) { return s.state == PortForwardState::Reconnecting; });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->error_message.has_value());
  ASSERT_TRUE(f.state_becomes("rem", PortForwardState::Active));
  ASSERT_TRUE(eventually([&] { return f.manager.list_statuses()[0].state == PortForwardState::Active; }));
  EXPECT_EQ(curl(payload_url(remote_port)).out, http.payload());
  EXPECT_EQ(curl(payload_url(local_port)).out, http.payload());
  EXPECT_EQ(sshd.connection_pids().size(), 1u);
}

// While the transport is up its hop accepts a local rule's clients itself; once the transport is
// gone, the next client waits for the new one, and the hop of that one takes the listener over.
TEST(TransportLoss, ALocalRulesClientsDuringTheLossAreServedOnTheNextTransport) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  ReconnectingForwards f;
  const auto port = free_tcp_port();
  f.start(local_rule("loc", port, http.port()), fixture_host(sshd));
  ASSERT_EQ(curl(payload_url(port)).out, http.payload());

  sshd.kill_connections(SIGKILL);
  ASSERT_TRUE(f.log.wait_for("loc", [](const auto& s) { return s.state == PortForwardState::Reconnecting; }));
  EXPECT_EQ(curl(payload_url(port)).out, http.payload());  // waits for the reconnect
  ASSERT_TRUE(f.state_becomes("loc", PortForwardState::Active));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(payload_url(port)).out, http.payload());
  EXPECT_EQ(sshd.connection_pids().size(), 1u);

  EXPECT_EQ(f.env.run(f.manager.stop("loc")).state, PortForwardState::Stopped);
  EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(port); }));
}

TEST(TransportLoss, TheProbeOfAllTransportsCatchesAStoppedRelay) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Relay relay(sshd);
  HttpServer http;
  ReconnectingForwards f;
  const auto bind = free_tcp_port();
  f.start(local_rule("loc", bind, http.port()), relay.host(sshd));
  ASSERT_EQ(relay.connections(), 1u);
  EXPECT_EQ(f.env.run(f.manager.probe_all()), 0u);  // alive

  relay.stop_connections();
  EXPECT_EQ(f.env.run(f.manager.probe_all()), 1u);
  auto lost = f.log.wait_for("loc", [](const auto& s) { return s.state == PortForwardState::Reconnecting; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->error_message, "SSH tunnel transport became unresponsive");
  // The next connection goes through a fresh relay child.
  ASSERT_TRUE(f.state_becomes("loc", PortForwardState::Active));
  EXPECT_EQ(curl(payload_url(bind)).out, http.payload());
}

TEST(TransportLoss, TheConnectionsKeepAliveNoticesAStoppedRelayWithinItsPeriod) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Relay relay(sshd);
  HttpServer http;
  ReconnectingForwards f;
  auto host = relay.host(sshd, 5);  // the shortest interval a host may ask for
  host.extra["keepalive_max"] = 1;
  f.start(local_rule("loc", free_tcp_port(), http.port()), host);
  ASSERT_EQ(relay.connections(), 1u);
  relay.stop_connections();
  // One missed interval, and the slack of a few more on a busy machine.
  auto lost = f.log.wait_for(
      "loc", [](const auto& s) { return s.state == PortForwardState::Reconnecting; }, 25s);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->error_message->find("keepalive timeout"), std::string::npos)
      << *lost->error_message << "; seen: " << [&] {
           std::string all;
           for (const auto& s : f.log.all())
             all += fmt::format("{}:{}:{} ", s.id, int(s.state), s.error_message.value_or(""));
           return all;
         }();
  EXPECT_TRUE(f.state_becomes("loc", PortForwardState::Active));
}

TEST(TransportLoss, WithSshdGoneTheAttemptsRunOutAndEveryRuleEndsInError) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  ReconnectingForwards f;
  auto host = fixture_host(sshd);
  const auto a = free_tcp_port(), b = free_tcp_port();
  f.start(local_rule("a", a, http.port()), host);
  f.start(dynamic_rule("b", b), host);
  sshd.kill_connections(SIGKILL);
  sshd.stop();
  for (const std::string id : {"a", "b"}) {
    auto failed = f.log.wait_for(id, [](const auto& s) { return s.state == PortForwardState::Error; });
    ASSERT_TRUE(failed) << id << " " << [&] {
      std::string all;
      for (const auto& s : f.log.all())
        all += fmt::format("{}:{}:{} ", s.id, int(s.state), s.error_message.value_or(""));
      return all;
    }();
    EXPECT_NE(failed->error_message->find("SSH connection failed"), std::string::npos) << *failed->error_message;
  }
  EXPECT_TRUE(f.manager.active_host_ids_referencing("h1").empty());
  EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(a) && !tcp_port_accepts(b); }));
}

TEST(RemoteForwardRequest, PortZeroGetsThePortTheServerChose) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EngineEnv env;
  auto options = ConnectOptions::from_timeout(15s);
  auto chain =
      env.run(connect_jump_chain_with_options({fixture_host(sshd)}, options, env.credentials, env.verifier, 0));
  auto answer = env.run(tunnels::request_remote_forward(chain.target, "127.0.0.1", 0));
  ASSERT_EQ(answer.kind, tunnels::ForwardRequest::Kind::Bound) << answer.error;
  EXPECT_NE(answer.port, 0);
  EXPECT_TRUE(tcp_port_accepts(answer.port));
  env.run(chain.disconnect());
}

}  // namespace
