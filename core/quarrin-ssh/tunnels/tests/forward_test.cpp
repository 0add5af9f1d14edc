// Port forwards against a real sshd: local and dynamic rules carrying curl to an HTTP server
// behind it, one shared connection per host, the connection limit, half-closed clients, and
// servers that refuse forwarding; starts abandoned by their caller and accept loops that never ran.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "forward/core.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/error.hpp"
#include "support/tcp_options.hpp"
#include "tunnel_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using protocol::PortForwardState;

namespace {

struct Forwards {
  EngineEnv env;
  PortForwardManager manager;
  StatusLog log;
  explicit Forwards(PortForwardConfig config = {}, std::shared_ptr<CustomStreamConnector> connector = nullptr)
      : manager(env.runtime.executor(), env.credentials, env.verifier, config, std::move(connector)),
        log(manager.subscribe()) {}
  ~Forwards() { env.run(manager.stop_all()); }

  protocol::PortForwardRuntimeStatus start(protocol::PortForward rule, std::vector<protocol::Host> chain) {
    return env.run(manager.start(std::move(rule), std::move(chain)));
  }
  std::string start_error(protocol::PortForward rule, std::vector<protocol::Host> chain) {
    try {
      start(std::move(rule), std::move(chain));
    } catch (const SshException& e) {
      return e.error().to_string();
    }
    return "(started)";
  }
  protocol::PortForwardRuntimeStatus stop(const std::string& id) { return env.run(manager.stop(id)); }
};

TEST(LocalForward, CarriesCurlThroughSshdAndReportsItsTraffic) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  Forwards f;
  const auto bind = free_tcp_port();
  auto status = f.start(local_rule("r1", bind, http.port()), {fixture_host(sshd)});
  EXPECT_EQ(status.state, PortForwardState::Active);
  EXPECT_EQ(status.bound_port, bind);
  EXPECT_TRUE(status.started_at_ms.has_value());

  EXPECT_EQ(curl(payload_url(bind)).out, http.payload());
  auto traffic = f.log.wait_for("r1", [&](const auto& s) { return s.bytes_rx >= http.payload().size(); });
  ASSERT_TRUE(traffic) << "no traffic status";
  EXPECT_GT(traffic->bytes_tx, 0u);
  EXPECT_TRUE(eventually([&] { return f.manager.list_statuses()[0].total_connections == 1; }));

  auto stopped = f.stop("r1");
  EXPECT_EQ(stopped.state, PortForwardState::Stopped);
  EXPECT_EQ(stopped.host_id, "h1");
  EXPECT_FALSE(tcp_port_accepts(bind));
  EXPECT_TRUE(f.manager.list_statuses().empty());
}


TEST(DynamicForward, CarriesCurlBySocks5ToNamesAndBothAddressFamilies) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer v4;
  HttpServer v6("::1");
  Forwards f;
  const auto bind = free_tcp_port();
  f.start(dynamic_rule("d1", bind), {fixture_host(sshd)});
  const std::string proxy = fmt::format("127.0.0.1:{}", bind);
  EXPECT_EQ(curl("--socks5-hostname " + proxy + " " + payload_url(v4.port(), "localhost")).out, v4.payload());
  EXPECT_EQ(curl("--socks5 " + proxy + " " + payload_url(v4.port())).out, v4.payload());
  EXPECT_EQ(curl("--socks5 " + proxy + " " + payload_url(v6.port(), "[::1]")).out, v6.payload());
  // A refused target is answered "connection refused", and the rule stays active.
  const auto closed = free_tcp_port();
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --socks5 " + proxy + " " + payload_url(closed)).out, "000");
  EXPECT_EQ(f.manager.list_statuses()[0].state, PortForwardState::Active);
}

// The greeting and request are read as they come, in whatever pieces; a client that speaks
// another protocol is closed, and the rule goes on serving.
TEST(DynamicForward, ARequestInPiecesIsServedAndAnotherProtocolIsClosed) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Forwards f;
  const auto bind = free_tcp_port();
  f.start(dynamic_rule("d1", bind), {fixture_host(sshd)});

  const int pieces = connect_tcp("127.0.0.1", bind);
  ASSERT_GE(pieces, 0);
  const int on = 1;
  ::setsockopt(pieces, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const unsigned char greeting[] = {5, 1, 0};
  ASSERT_EQ(::send(pieces, greeting, 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(20ms);  // lets the pieces arrive apart; nothing waits on it
  ASSERT_EQ(::send(pieces, greeting + 1, 2, MSG_NOSIGNAL), 2);
  unsigned char method[2];
  ASSERT_EQ(::recv(pieces, method, 2, MSG_WAITALL), 2);
  EXPECT_EQ(method[1], 0);
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(echo.port() >> 8),
                                   static_cast<unsigned char>(echo.port() & 0xff)};
  for (auto [at, n] : {std::pair{0, 3}, std::pair{3, 4}, std::pair{7, 3}}) {
    ASSERT_EQ(::send(pieces, request + at, n, MSG_NOSIGNAL), n);
    std::this_thread::sleep_for(20ms);
  }
  unsigned char reply[10];
  ASSERT_EQ(::recv(pieces, reply, 10, MSG_WAITALL), 10);
  EXPECT_EQ(reply[1], 0);
  ASSERT_EQ(::send(pieces, "ping", 4, MSG_NOSIGNAL), 4);
  char answer[4];
  ASSERT_EQ(::recv(pieces, answer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(answer, 4), "ping");
  ::close(pieces);

  const int socks4 = connect_tcp("127.0.0.1", bind);
  ASSERT_GE(socks4, 0);
  const unsigned char connect4[] = {4, 1, 0, 80, 127, 0, 0, 1, 0};
  ASSERT_EQ(::send(socks4, connect4, sizeof connect4, MSG_NOSIGNAL), 9);
  EXPECT_TRUE(read_to_end(socks4));  // closed, whatever it was told
  ::close(socks4);
  HttpServer http;
  EXPECT_EQ(curl("--socks5 " + fmt::format("127.0.0.1:{}", bind) + " " + payload_url(http.port())).out, http.payload());
}

TEST(SharedTransport, RulesOfOneHostShareOneConnectionUntilTheLastStops) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  Forwards f;
  const auto a = free_tcp_port(), b = free_tcp_port();
  f.start(local_rule("a", a, http.port()), {fixture_host(sshd)});
  f.start(dynamic_rule("b", b), {fixture_host(sshd)});
  EXPECT_EQ(curl(payload_url(a)).out, http.payload());
  EXPECT_EQ(curl(fmt::format("--socks5 127.0.0.1:{} {}", b, payload_url(http.port()))).out, http.payload());
  EXPECT_EQ(sshd.connection_pids().size(), 1u);
  EXPECT_EQ(f.manager.active_host_ids_referencing("h1"), std::vector<std::string>{"h1"});

  f.stop("a");
  EXPECT_EQ(curl(fmt::format("--socks5 127.0.0.1:{} {}", b, payload_url(http.port()))).out, http.payload());
  EXPECT_EQ(sshd.connection_pids().size(), 1u);
  f.stop("b");
  EXPECT_TRUE(sshd.wait_for_log("no active port forwards", 10s)) << sshd.log();
  EXPECT_TRUE(eventually([&] { return sshd.connection_pids().empty(); }));
  EXPECT_TRUE(f.manager.active_host_ids_referencing("h1").empty());
}

TEST(LocalForward, The513thHeldClientIsClosedWithNoData) {
  SKIP_WITHOUT_SSHD();
  raise_fd_limit();
  Sshd sshd;
  // A target that completes connections in its backlog and never answers: every client holds
  // its connection open.
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(target, 1024), 0);
  socklen_t len = sizeof a;
  ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &len);
  Forwards f;
  const auto bind = free_tcp_port();
  f.start(local_rule("r", bind, ntohs(a.sin_port)), {fixture_host(sshd)});
  std::vector<int> held;
  for (int i = 0; i < 512; ++i) {
    held.push_back(connect_tcp("127.0.0.1", bind));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return f.manager.list_statuses()[0].active_connections == 512; }, 60s))
      << f.manager.list_statuses()[0].active_connections;
  const int extra = connect_tcp("127.0.0.1", bind);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(read_to_end(extra, 10s), std::optional<std::string>(""));
  ::close(extra);
  // A permit freed admits the next client. (A plain close would only half-close: the relay
  // then waits for the target, which never answers; a reset ends it.)
  linger reset{1, 0};
  ::setsockopt(held.back(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return f.manager.list_statuses()[0].active_connections == 511; }));
  held.push_back(connect_tcp("127.0.0.1", bind));
  EXPECT_TRUE(eventually([&] { return f.manager.list_statuses()[0].active_connections == 512; }));
  EXPECT_EQ(f.manager.list_statuses()[0].total_connections, 513u);
  for (int fd : held) ::close(fd);
  ::close(target);
}

TEST(LocalForward, AHalfClosedClientStillReceivesTheReply) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Forwards f;
  const auto bind = free_tcp_port();
  f.start(local_rule("r", bind, echo.port()), {fixture_host(sshd)});
  const int fd = connect_tcp("127.0.0.1", bind);
  ASSERT_GE(fd, 0);
  const std::string message(200000, 'x');
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), message);
  ::close(fd);
}

// A client that writes far more than every buffer on the way holds, and reads nothing until its
// writes stall: both directions of the relay queue what the other side could not take (the
// channel's window on the way in, the client's socket on the way out) and lose, double or reorder
// nothing of it, through a local rule and through a remote one.
TEST(Forwards, BulkBytesPastAClientThatStopsReadingArriveIntactBothWays) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  std::string message(24u << 20, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>((i * 7 + i / 65521) % 251);
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    Forwards f;
    const auto port = free_tcp_port();
    f.start(remote ? remote_rule("r", port, echo.port()) : local_rule("r", port, echo.port()), {fixture_host(sshd)});
    const int fd = connect_tcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
      while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    // Reading starts once the writes have stood still for a while (or are all done).
    for (std::size_t last = 0;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (sent == message.size() || sent == last) break;
      last = sent;
    }
    EXPECT_LT(sent, message.size()) << "nothing on the way held back the writer";
    const auto echoed = read_to_end(fd, std::chrono::seconds(60));
    writer.join();
    ::close(fd);
    ASSERT_TRUE(echoed);
    ASSERT_EQ(echoed->size(), message.size());
    EXPECT_TRUE(*echoed == message);
  }
}

TEST(LocalForward, BindFailuresLeaveTheRuleInErrorWithNothingBound) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  Forwards f;
  const auto busy = free_tcp_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(busy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string in_use =
      fmt::format("SSH connection failed: Failed to bind local address 127.0.0.1:{}: Address already in use", busy);
  EXPECT_EQ(f.start_error(local_rule("r", busy, 80), {fixture_host(sshd)}), in_use);
  auto listed = f.manager.list_statuses();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, PortForwardState::Error);
  EXPECT_EQ(listed[0].error_message, in_use);
  EXPECT_FALSE(listed[0].bound_port);
  EXPECT_TRUE(sshd.connection_pids().empty());

  // "localhost" whose IPv6 half is taken fails whole: its IPv4 listener is gone again.
  const auto v4free = free_tcp_port();
  const int v6holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(v6holder, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(v4free);
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(v6holder, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(::listen(v6holder, 1), 0);
  auto both = local_rule("l", v4free, 80);
  both.bind_addr = "LocalHost";
  EXPECT_EQ(
      f.start_error(both, {fixture_host(sshd)}),
      fmt::format("SSH connection failed: Failed to bind local address [::1]:{}: Address already in use", v4free));
  EXPECT_FALSE(tcp_port_accepts(v4free));

  auto bad = local_rule("b", 1234, 80);
  bad.bind_addr = "example";
  EXPECT_EQ(
      f.start_error(bad, {fixture_host(sshd)}),
      "invalid SSH configuration: invalid local bind_addr 'example'; expected an IPv4/IPv6 address or 'localhost'");
  ::close(holder);
  ::close(v6holder);
  // A later stop removes the error entry.
  f.stop("r");
  EXPECT_EQ(f.manager.list_statuses().size(), 2u);
}

TEST(LocalForward, LocalhostListensOnBothLoopbackFamiliesOfOnePort) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  Forwards f;
  auto rule = local_rule("r", free_tcp_port(), http.port());
  rule.bind_addr = " localhost ";
  auto status = f.start(rule, {fixture_host(sshd)});
  EXPECT_EQ(curl(payload_url(*status.bound_port)).out, http.payload());
  EXPECT_EQ(curl(payload_url(*status.bound_port, "[::1]")).out, http.payload());
}

TEST(ForwardingRefused, ARemoteRuleShowsTheRefusalAndALocalRuleLosesOnlyItsConnection) {
  SKIP_WITHOUT_SSHD();
  SshdOptions options;
  options.extra_config = {"AllowTcpForwarding no"};
  Sshd sshd(options);
  HttpServer http;
  Forwards f;
  const auto remote_port = free_tcp_port();
  const std::string refused = fmt::format(
      "SSH connection failed: Remote SSH server denied forwarding on 127.0.0.1:{} (check AllowTcpForwarding / "
      "GatewayPorts in sshd_config)",
      remote_port);
  EXPECT_EQ(f.start_error(remote_rule("rem", remote_port, http.port()), {fixture_host(sshd)}), refused);
  auto listed = f.manager.list_statuses();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, PortForwardState::Error);
  EXPECT_EQ(listed[0].error_message, refused);

  const auto bind = free_tcp_port();
  f.start(local_rule("loc", bind, http.port()), {fixture_host(sshd)});
  EXPECT_EQ(curl(payload_url(bind)).out, "");
  EXPECT_EQ(f.manager.list_statuses()[0].state, PortForwardState::Active);  // "loc" sorts first
  EXPECT_EQ(f.manager.list_statuses()[0].total_connections, 0u);
}

TEST(RemoteForward, ServerSideClientsReachTheLocalTarget) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  // A loopback address is connected on the connection's own thread, a name and other addresses
  // on the runtime: both reach the target, count the connection and carry its traffic.
  struct Case {
    std::string bind, target;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.0.0.2", "127.0.0.2"}, Case{"::1", "[::1]"},
                        Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(c.target);
    HttpServer http(c.bind);
    Forwards f;
    const auto remote_port = free_tcp_port();
    auto rule = remote_rule("rem", remote_port, http.port());
    rule.target_host = c.target;
    auto status = f.start(rule, {fixture_host(sshd)});
    EXPECT_EQ(status.state, PortForwardState::Active);
    EXPECT_EQ(status.bound_port, remote_port);
    EXPECT_EQ(curl(payload_url(remote_port)).out, http.payload());
    EXPECT_EQ(curl(payload_url(remote_port)).out, http.payload());
    EXPECT_TRUE(eventually([&] { return f.manager.list_statuses()[0].total_connections == 2; }));
    EXPECT_TRUE(eventually([&] {
      const auto listed = f.manager.list_statuses()[0];
      return listed.active_connections == 0 && listed.bytes_tx >= 2 * http.payload().size();
    }));

    f.stop("rem");
    EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(remote_port); }));
  }
}

TEST(RemoteForward, ATargetThatRefusesClosesTheServerSideClientAndTheRuleStaysUp) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  Forwards f;
  for (const std::string target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    const auto remote_port = free_tcp_port();
    auto rule = remote_rule("rem", remote_port, free_tcp_port());  // nothing listens there
    rule.target_host = target;
    EXPECT_EQ(f.start(rule, {fixture_host(sshd)}).state, PortForwardState::Active);
    EXPECT_EQ(curl(payload_url(remote_port)).out, "");
    const auto listed = f.manager.list_statuses()[0];
    EXPECT_EQ(listed.state, PortForwardState::Active);
    EXPECT_EQ(listed.total_connections, 0u);
    f.stop("rem");
  }
}

// A SOCKS5 client's greeting and CONNECT to 127.0.0.1:`port`; the server's reply code, or -1.
int socks5_connect(int fd, std::uint16_t port) {
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char method[2];
  if (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) != 3 || ::recv(fd, method, 2, MSG_WAITALL) != 2) return -1;
  const unsigned char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  unsigned char reply[10];
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != 10 || ::recv(fd, reply, 10, MSG_WAITALL) != 10) return -1;
  return reply[1];
}

// Every kind of rule relays its connections on the connection's own thread: their starts and
// ends are still reported, and stopping the rule ends the connections it still holds open.
TEST(Forwards, OpenConnectionsAreCountedAndEndWhenTheRuleStops) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  for (const std::string kind : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(kind);
    Forwards f;
    // Another rule keeps the host's connection up once "r" stops.
    f.start(local_rule("keep", free_tcp_port(), echo.port()), {fixture_host(sshd)});
    const auto port = free_tcp_port();
    f.start(kind == "local"     ? local_rule("r", port, echo.port())
            : kind == "dynamic" ? dynamic_rule("r", port)
                                : remote_rule("r", port, echo.port()),
            {fixture_host(sshd)});
    int held[2];
    for (int& fd : held) {
      fd = connect_tcp("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      if (kind == "dynamic") {
        ASSERT_EQ(socks5_connect(fd, echo.port()), 0);
      }
      ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
      char answer[4];
      ASSERT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 4);
    }
    EXPECT_TRUE(f.log.wait_for("r", [](const auto& s) { return s.active_connections == 2; }));
    ::close(held[1]);
    EXPECT_TRUE(f.log.wait_for("r", [](const auto& s) { return s.active_connections == 1; }));
    for (const auto& listed : f.manager.list_statuses()) {
      if (listed.id == "r") {
        EXPECT_EQ(listed.total_connections, 2u);
      }
    }

    f.stop("r");
    EXPECT_EQ(read_to_end(held[0]), std::optional<std::string>(""));
    ::close(held[0]);
    EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(port); }));
  }
}

// A channel open the server never answers ends at the open's limit: the client is closed (a
// SOCKS5 client told "host unreachable" first), and the rule goes on.
TEST(Forwards, AnOpenTheServerNeverAnswersClosesTheClientAtTheOpenLimit) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  PortForwardConfig config;
  config.channel_open_timeout = 300ms;
  Forwards f(config);
  const auto local_port = free_tcp_port();
  const auto dynamic_port = free_tcp_port();
  f.start(local_rule("loc", local_port, echo.port()), {fixture_host(sshd)});
  f.start(dynamic_rule("dyn", dynamic_port), {fixture_host(sshd)});
  const std::vector<pid_t> frozen = sshd.stop_connections();
  const int local = connect_tcp("127.0.0.1", local_port);
  const int dynamic = connect_tcp("127.0.0.1", dynamic_port);
  ASSERT_GE(local, 0);
  ASSERT_GE(dynamic, 0);
  EXPECT_EQ(socks5_connect(dynamic, echo.port()), 4);
  EXPECT_EQ(read_to_end(local), std::optional<std::string>(""));
  EXPECT_EQ(read_to_end(dynamic), std::optional<std::string>(""));
  ::close(local);
  ::close(dynamic);
  for (pid_t pid : frozen) ::kill(pid, SIGCONT);
  for (const auto& listed : f.manager.list_statuses()) EXPECT_EQ(listed.total_connections, 0u);
}

// A rule that stops ends what its connections have under way too: a channel open the server has
// not answered, a SOCKS5 client that has not sent its request. Neither waits for its limit.
TEST(Forwards, StoppingARuleClosesClientsWhoseOpenOrRequestIsUnderWay) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  PortForwardConfig config;
  config.channel_open_timeout = 10min;  // longer than a read_to_end waits
  Forwards f(config);
  const auto local_port = free_tcp_port();
  const auto dynamic_port = free_tcp_port();
  f.start(local_rule("keep", free_tcp_port(), echo.port()), {fixture_host(sshd)});
  f.start(local_rule("loc", local_port, echo.port()), {fixture_host(sshd)});
  f.start(dynamic_rule("dyn", dynamic_port), {fixture_host(sshd)});
  const int waiting = connect_tcp("127.0.0.1", dynamic_port);
  ASSERT_GE(waiting, 0);
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char method[2];
  ASSERT_EQ(::send(waiting, greeting, 3, MSG_NOSIGNAL), 3);
  ASSERT_EQ(::recv(waiting, method, 2, MSG_WAITALL), 2);  // and no request after it

  const std::vector<pid_t> frozen = sshd.stop_connections();
  const int opening = connect_tcp("127.0.0.1", local_port);
  ASSERT_GE(opening, 0);
  ASSERT_EQ(::send(opening, "ping", 4, MSG_NOSIGNAL), 4);
  f.stop("loc");
  f.stop("dyn");
  EXPECT_EQ(read_to_end(opening), std::optional<std::string>(""));
  EXPECT_EQ(read_to_end(waiting, 5s), std::optional<std::string>(""));  // its limit is 10 s
  ::close(opening);
  ::close(waiting);
  for (pid_t pid : frozen) ::kill(pid, SIGCONT);
}

// A burst of short connections is reported as its first start at once and then in few records,
// the last of which has every connection counted and none left open.
TEST(RemoteForward, ABurstOfConnectionsIsReportedInFewRecordsEndingWithTheRightCounts) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  EchoServer echo;
  Forwards f;
  const auto remote_port = free_tcp_port();
  f.start(remote_rule("rem", remote_port, echo.port()), {fixture_host(sshd)});
  auto count_records = [&] {
    std::size_t n = 0;
    for (const auto& s : f.log.all())
      if (s.id == "rem" && s.total_connections > 0) ++n;
    return n;
  };
  ASSERT_EQ(count_records(), 0u);
  constexpr int kConnections = 60;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_tcp("127.0.0.1", remote_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char answer[4];
    ASSERT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 4);
    ::close(fd);
  }
  EXPECT_TRUE(f.log.wait_for(
      "rem", [](const auto& s) { return s.total_connections == kConnections && s.active_connections == 0; }));
  std::optional<protocol::PortForwardRuntimeStatus> first;
  for (const auto& s : f.log.all())
    if (s.id == "rem" && s.total_connections > 0 && !first) first = s;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total_connections, 1u);  // the first start, not a later sum
  EXPECT_EQ(first->active_connections, 1u);
  EXPECT_LT(count_records(), std::size_t{kConnections});  // two a connection without the gap
  const auto listed = f.manager.list_statuses()[0];
  EXPECT_EQ(listed.total_connections, std::uint64_t{kConnections});
  EXPECT_EQ(listed.active_connections, 0u);
}

TEST(RemoteForward, AStartAbandonedWhileTheServersReplyIsPendingEndsStoppedAndFreesThePort) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  HttpServer http;
  Forwards f;
  // A running rule keeps the host's connection up; then the server is frozen, so the remote
  // rule's tcpip-forward request waits for its reply when the caller goes away.
  f.start(local_rule("loc", free_tcp_port(), http.port()), {fixture_host(sshd)});
  const auto remote_port = free_tcp_port();
  const std::vector<pid_t> frozen = sshd.stop_connections();
  auto starting = rt::spawn(f.env.runtime.executor(),
                            f.manager.start(remote_rule("rem", remote_port, http.port()), {fixture_host(sshd)}));
  ASSERT_TRUE(f.log.wait_for("rem", [](const auto& s) { return s.state == PortForwardState::Starting; }));
  // Time for the request to go out; the outcome asserted below holds wherever the abort lands.
  std::this_thread::sleep_for(300ms);
  starting.abort();
  EXPECT_TRUE(f.env.run(starting.join()).is_cancelled());
  for (pid_t pid : frozen) ::kill(pid, SIGCONT);

  EXPECT_TRUE(f.log.wait_for("rem", [](const auto& s) { return s.state == PortForwardState::Stopped; }));
  EXPECT_TRUE(eventually([&] { return f.manager.list_statuses().size() == 1; }));  // "loc" only
  EXPECT_TRUE(eventually([&] { return !tcp_port_accepts(remote_port); }));
  // Nothing is left holding the rule or the server's port: it starts again and carries traffic.
  auto status = f.start(remote_rule("rem", remote_port, http.port()), {fixture_host(sshd)});
  EXPECT_EQ(status.state, PortForwardState::Active);
  EXPECT_EQ(curl(payload_url(remote_port)).out, http.payload());
}

TEST(AcceptLoop, ALoopAbortedBeforeItRanStillClosesItsListeners) {
  auto io = std::make_unique<boost::asio::io_context>();  // never run: the loop cannot start
  auto core =
      std::make_shared<tunnels::ForwardCore>(io->get_executor(), nullptr, nullptr, PortForwardConfig{}, nullptr);
  tunnels::ListenerSet listeners = tunnels::bind_local_listeners("127.0.0.1", 0);
  const std::uint16_t port = listeners.port;
  auto entry = std::make_shared<tunnels::ForwardEntry>(core->next_generation(), local_rule("r", port, 9), port);
  auto loop = tunnels::spawn_local_accept_loop(core, std::move(listeners), nullptr, entry, "127.0.0.1", 9);
  ASSERT_TRUE(tcp_port_accepts(port));
  loop.abort();
  loop.detach();
  core.reset();
  io.reset();
  EXPECT_FALSE(tcp_port_accepts(port));
}

// A forward's clients carry interactive traffic: each has what configure_tcp_socket gives such
// a connection, from its listener, with no system call of its own.
TEST(AcceptLoop, AcceptedClientsAreTunedByTheirListener) {
  tunnels::ListenerSet listeners = tunnels::bind_local_listeners("localhost", 0);
  ASSERT_FALSE(listeners.fds.empty());
  for (int listener : listeners.fds) {
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const bool v4 = at.ss_family == AF_INET;
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const int client = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), len), 0);
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The service byte is IPv4's alone.
    expect_tuned_tcp_socket(fd, v4 ? std::optional<int>(IPTOS_LOWDELAY) : std::nullopt);
    ::close(fd);
    ::close(client);
  }
}

TEST(PeerHostForward, ALocalRuleOnAPeerHostRelaysThroughTheStreamConnector) {
  HttpServer http;
  auto peer = std::make_shared<TcpPeer>();
  Forwards f({}, peer);
  protocol::Host desktop;
  desktop.id = "p1";
  desktop.name = "desk";
  desktop.protocol = protocol::HostProtocol::Brisle;
  auto rule = local_rule("r", free_tcp_port(), http.port());
  rule.host_id = "p1";
  auto status = f.start(rule, {desktop});
  EXPECT_EQ(status.state, PortForwardState::Active);
  EXPECT_EQ(peer->warmed.load(), 1);
  EXPECT_EQ(curl(payload_url(*status.bound_port)).out, http.payload());
  EXPECT_EQ(peer->opened.load(), 1);
  EXPECT_EQ(f.start_error(dynamic_rule("d", free_tcp_port()), {desktop}),
            "invalid SSH configuration: Brisle native hosts only support local (-L) port forwards");

  Forwards without;
  rule.bind_port = free_tcp_port();
  EXPECT_EQ(without.start_error(rule, {desktop}),
            "proxy connection failed: Brisle P2P stream connector is unavailable");
  EXPECT_EQ(without.manager.list_statuses()[0].state, PortForwardState::Error);
}

}  // namespace
