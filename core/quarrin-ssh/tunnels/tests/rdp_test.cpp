// RDP loopback tunnels against real peers: an sshd bastion, microsocks and tinyproxy in front of
// a socat echo standing in for the RDP server, the RD Gateway front in front of openssl s_server
// with curl as the client, the connection limits, the idle timers, and a stopped bastion found by
// the probe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "quarrin/base/log.hpp"
#include "quarrin/ssh/error.hpp"
#include "tunnel_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::HostProtocol;
using protocol::ProxyType;

namespace {

struct Tunnels {
  EngineEnv env;
  RdpTunnelManager manager;
  explicit Tunnels(RdpTunnelConfig config = {})
      : manager(env.runtime.executor(), env.credentials, env.verifier, config) {}
  ~Tunnels() { env.run(manager.close_all()); }
  protocol::RdpTunnelInfo open(std::vector<protocol::Host> chain) {
    return env.run(manager.open_tunnel(std::move(chain)));
  }
  std::string open_error(std::vector<protocol::Host> chain) {
    try {
      open(std::move(chain));
    } catch (const SshException& e) {
      return e.error().to_string();
    }
    return "(opened)";
  }
};

protocol::Host rdp_host(std::uint16_t port, ProxyType proxy = ProxyType::None,
                        std::optional<std::string> proxy_addr = {}) {
  protocol::Host h;
  h.id = "rdp1";
  h.name = "desktop";
  h.hostname = "127.0.0.1";
  h.port = port;
  h.protocol = HostProtocol::Rdp;
  h.proxy_type = proxy;
  h.proxy_addr = std::move(proxy_addr);
  return h;
}

// Sends `message`, ends the sending side, and reads everything back.
std::optional<std::string> echo_through(std::uint16_t port, const std::string& message) {
  const int fd = connect_tcp("127.0.0.1", port);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  auto got = read_to_end(fd);
  ::close(fd);
  return got;
}

// The log lines of the tunnel engine from now on.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> capture_tunnel_log() {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  log::get("quarrin_ssh::rdp_tunnel")->sinks().push_back(sink);
  return sink;
}
bool logged(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& sink, std::string_view text) {
  for (const auto& line : sink->last_formatted()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RdpTunnelOpen, RefusesBadChainsAndAnswersADirectRouteWithoutATunnel) {
  Tunnels t;
  auto ssh = rdp_host(22);
  ssh.protocol = HostProtocol::Ssh;
  ssh.id = "s1";
  ssh.name = "jump";
  auto rdp_as_jump = rdp_host(3389);
  rdp_as_jump.id = "r0";
  rdp_as_jump.name = "other";
  auto bad_host = rdp_host(3389);
  bad_host.hostname = "a b";
  struct Case {
    std::vector<protocol::Host> chain;
    std::string error;
  } cases[] = {
      {{}, "invalid SSH configuration: RDP jump chain must contain a target host"},
      {{ssh}, "invalid SSH configuration: target host 'jump' (s1) uses protocol 'ssh'; expected 'rdp'"},
      {{rdp_as_jump, rdp_host(3389)},
       "invalid SSH configuration: intermediate jump host 'other' (r0) uses protocol 'rdp'; only SSH hosts can be jump hosts"},
      {{bad_host}, "invalid SSH configuration: invalid RDP target hostname: \"a b\""},
      {{rdp_host(3389, ProxyType::Brisle)}, "proxy connection failed: Brisle P2P stream connector is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.open_error(c.chain), c.error);

  auto gateway_host = rdp_host(3389);
  gateway_host.extra["rdp"] = {{"gateway_hostname", "gw.example"}};
  auto direct = t.open({gateway_host});
  EXPECT_TRUE(direct.direct);
  EXPECT_TRUE(direct.tunnel_id.starts_with("direct-"));
  EXPECT_EQ(direct.route_summary, "Direct");
  EXPECT_EQ(direct.tunnel_target_kind, "rdp");
  EXPECT_EQ(direct.connect_port, 3389);
  EXPECT_FALSE(t.env.run(t.manager.close_tunnel(direct.tunnel_id)));
  EXPECT_TRUE(t.manager.list_tunnels().empty());
}

TEST(RdpTunnel, AnSshBastionRelaysToTheTargetBehindIt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Tunnels t;
  auto info = t.open({fixture_host(sshd), rdp_host(echo.port())});
  EXPECT_FALSE(info.direct);
  EXPECT_TRUE(info.tunnel_id.starts_with("rdp-ssh-"));
  EXPECT_EQ(info.connect_host, "127.0.0.1");
  EXPECT_NE(info.connect_port, 0);
  EXPECT_EQ(info.route_summary, fmt::format("via fixture -> 127.0.0.1:{}", echo.port()));

  const std::string message(300000, 'r');
  EXPECT_EQ(echo_through(info.connect_port, message), message);
  // A closed port behind the bastion is refused at the open, which leaves no tunnel behind.
  const std::uint16_t closed = free_tcp_port();
  const std::string refused = t.open_error({fixture_host(sshd), rdp_host(closed)});
  EXPECT_TRUE(refused.starts_with(fmt::format("remote RDP port refused connection: 127.0.0.1:{}: ", closed)))
      << refused;
  auto listed = t.manager.list_tunnels();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bytes_tx, message.size());
  EXPECT_TRUE(eventually([&] { return t.manager.list_tunnels()[0].bytes_rx == message.size(); }));

  EXPECT_TRUE(t.env.run(t.manager.close_tunnel(info.tunnel_id)));
  EXPECT_TRUE(sshd.wait_for_log("RDP tunnel closed", 10s)) << sshd.log();
  EXPECT_TRUE(t.manager.list_tunnels().empty());
  EXPECT_FALSE(tcp_port_accepts(info.connect_port));
}

TEST(RdpTunnel, ProxyRoutesThroughMicrosocksAndTinyproxy) {
  EchoServer echo;
  TempDir tmp;
  const auto socks_port = free_tcp_port(), http_port = free_tcp_port();
  ChildProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                     tmp.path / "socks.log");
  std::ofstream(tmp.path / "tinyproxy.conf")
      << "Port " << http_port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n";
  ChildProcess http({"/usr/bin/tinyproxy", "-d", "-c", (tmp.path / "tinyproxy.conf").string()},
                    tmp.path / "tinyproxy.log");
  ASSERT_TRUE(socks.wait_listening(socks_port)) << socks.log();
  ASSERT_TRUE(http.wait_listening(http_port)) << http.log();
  Tunnels t;
  for (auto [type, port, label] :
       {std::tuple{ProxyType::Socks5, socks_port, "SOCKS5"}, std::tuple{ProxyType::Http, http_port, "HTTP"}}) {
    auto info = t.open({rdp_host(echo.port(), type, fmt::format("127.0.0.1:{}", port))});
    EXPECT_TRUE(info.tunnel_id.starts_with("rdp-proxy-"));
    EXPECT_EQ(info.route_summary, fmt::format("via {} (127.0.0.1:{}) -> 127.0.0.1:{}", label, port, echo.port()));
    // Not half-closed: proxies such as microsocks end both directions at the first end of stream.
    EXPECT_EQ(tcp_ping_pong(info.connect_port, "through " + std::string(label)), "through " + std::string(label));
  }
  EXPECT_EQ(t.manager.list_tunnels().size(), 2u);
}

TEST(RdpGatewayFront, CurlReachesTheGatewayAndNothingElse) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  TempDir tmp;
  const auto key = (tmp.path / "k.pem").string(), cert = (tmp.path / "c.pem").string();
  ASSERT_EQ(
      run_shell(
          fmt::format("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=gw -days 1 -keyout {} -out {} 2>&1",
                      key, cert))
          .status,
      0);
  const auto gw_port = free_tcp_port();
  ChildProcess gateway({"/usr/bin/openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", gw_port), "-cert", cert,
                        "-key", key, "-www", "-quiet"},
                       tmp.path / "s_server.log");
  ASSERT_TRUE(gateway.wait_listening(gw_port)) << gateway.log();
  auto target = rdp_host(3389);
  target.extra["rdp"] = {{"gateway_hostname", "127.0.0.1"}, {"gateway_port", gw_port}};
  auto log = capture_tunnel_log();
  Tunnels t;
  auto info = t.open({fixture_host(sshd), target});
  EXPECT_EQ(info.tunnel_target_kind, "gateway");
  EXPECT_EQ(info.target_port, gw_port);
  EXPECT_EQ(info.route_summary, fmt::format("via fixture -> RD Gateway 127.0.0.1:{}", gw_port));

  const std::string proxy = fmt::format("-p -x http://127.0.0.1:{}", info.connect_port);
  EXPECT_EQ(curl(fmt::format("-k {} -o /dev/null -w '%{{http_connect}} %{{http_code}}' https://127.0.0.1:{}/", proxy,
                             gw_port))
                .out,
            "200 200");
  EXPECT_EQ(
      curl(fmt::format("-k {} -o /dev/null -w '%{{http_connect}}' https://127.0.0.1:{}/", proxy, gw_port + 1)).out,
      "403");
  EXPECT_TRUE(logged(log, "blocked SSRF HTTP CONNECT target mismatch on RD Gateway loopback tunnel"));
  // Plain HTTP through the front is not a CONNECT.
  EXPECT_EQ(curl(fmt::format("-o /dev/null -w '%{{http_code}}' -x http://127.0.0.1:{} http://127.0.0.1:{}/",
                             info.connect_port, gw_port))
                .out,
            "400");
}

TEST(RdpTunnelLimits, TheConcurrentLimitDropsTheExtraConnectionAndTheTotalClosesTheListener) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  RdpTunnelConfig config;
  config.max_concurrent_connections = 2;
  config.max_total_connections = 3;
  auto log = capture_tunnel_log();
  Tunnels t(config);
  auto info = t.open({fixture_host(sshd), rdp_host(echo.port())});
  const int a = connect_tcp("127.0.0.1", info.connect_port), b = connect_tcp("127.0.0.1", info.connect_port);
  ASSERT_TRUE(eventually([&] { return t.manager.list_tunnels()[0].active_connections == 2; }));
  const int extra = connect_tcp("127.0.0.1", info.connect_port);
  EXPECT_EQ(read_to_end(extra, 10s), std::optional<std::string>(""));
  EXPECT_TRUE(logged(log, "RDP SSH tunnel max concurrent connections reached; dropping connection"));
  ::close(extra);
  ::close(a);
  ASSERT_TRUE(eventually([&] { return t.manager.list_tunnels()[0].active_connections == 1; }));
  // The third connection is the last one allowed: served, then the listener closes.
  EXPECT_EQ(echo_through(info.connect_port, "last"), "last");
  EXPECT_TRUE(logged(log, "RDP SSH tunnel reached max total connections; closing listener and draining relays"));
  EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(info.connect_port); }));
  ::close(b);
  EXPECT_TRUE(eventually([&] { return t.manager.list_tunnels().empty(); }));
}

TEST(RdpTunnelLimits, IdleTunnelsCloseThemselves) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  RdpTunnelConfig config;
  config.idle_timeout = 300ms;
  config.post_disconnect_idle_timeout = 300ms;
  auto log = capture_tunnel_log();
  Tunnels t(config);
  auto unused = t.open({fixture_host(sshd), rdp_host(echo.port())});
  EXPECT_TRUE(eventually([&] { return t.manager.list_tunnels().empty(); }));
  EXPECT_TRUE(logged(log, "closing idle SSH-bastion RDP tunnel with 0 connections"));
  EXPECT_FALSE(tcp_port_accepts(unused.connect_port));
  EXPECT_TRUE(sshd.wait_for_log("RDP tunnel idle or disconnected", 10s));

  config.idle_timeout = 60s;
  {
    Tunnels u(config);
    auto used = u.open({fixture_host(sshd), rdp_host(echo.port())});
    EXPECT_EQ(echo_through(used.connect_port, "once"), "once");
    EXPECT_TRUE(eventually([&] { return u.manager.list_tunnels().empty(); }));
    EXPECT_TRUE(logged(log, "closing post-disconnect idle SSH-bastion RDP tunnel"));
  }
  // The tunnel left the list before saying goodbye to its chain on the hop's thread, and the
  // runtime went as soon as the manager's close_all returned: that waited for the goodbye.
  EXPECT_TRUE(eventually([&] { return sshd.connection_pids().empty(); }));
}

TEST(RdpTunnelProbe, AStoppedBastionIsClosedAndCounted) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Tunnels t;
  auto info = t.open({fixture_host(sshd), rdp_host(echo.port())});
  EXPECT_EQ(t.env.run(t.manager.probe_all()), 0u);
  auto stopped = sshd.stop_connections();
  EXPECT_EQ(t.env.run(t.manager.probe_all()), 1u);
  EXPECT_TRUE(t.manager.list_tunnels().empty());
  EXPECT_FALSE(tcp_port_accepts(info.connect_port));
  for (pid_t p : stopped) ::kill(p, SIGCONT);
}

TEST(RdpTunnel, ClosingForAJumpHostClosesTunnelsThroughIt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Tunnels t;
  t.open({fixture_host(sshd), rdp_host(echo.port())});
  t.env.run(t.manager.close_for_host("some-other-host"));
  EXPECT_EQ(t.manager.list_tunnels().size(), 1u);
  t.env.run(t.manager.close_for_host("h1"));  // the jump host
  EXPECT_TRUE(t.manager.list_tunnels().empty());
}


TEST(RdpTunnel, APeerRouteRelaysThroughTheStreamConnector) {
  EchoServer echo;
  Tunnels t;
  auto peer = std::make_shared<TcpPeer>();
  t.manager.with_custom_connector(peer);
  auto info = t.open({rdp_host(echo.port(), ProxyType::Brisle, std::string("host:p1"))});
  EXPECT_TRUE(info.tunnel_id.starts_with("rdp-brisle-"));
  EXPECT_EQ(info.route_summary, fmt::format("via Brisle P2P (host:p1) -> 127.0.0.1:{}", echo.port()));
  EXPECT_EQ(echo_through(info.connect_port, "over the peer"), "over the peer");
  EXPECT_EQ(peer->opened.load(), 2);  // the preflight, then the connection's own stream
}

}  // namespace
