// quarrin-core's MCP server, driven by an independent client (tests/mcp_client.py): the HTTP
// endpoint with its refusals and sessions, mcp.sock, and the application's control of both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "quarrin/testing/peers.hpp"
#include "support/sshd_fixture.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(McpProgram, IndependentClientsUnderTheApplicationsControl) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::string token = "initial-Tok3n-5e1f-0a1b2c3d4e5f6a7b8c9d";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"QUARRIN_MCP_TOKEN", token}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  const std::string cmd = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/mcp_client.py " + (data / "gui.sock").string() +
                          " " + (data / "mcp.sock").string() + " " + token + " 2>&1";
  std::string output;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << output << core.err();
  EXPECT_EQ(output, "ok\n");

  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  const std::string log = core.err();
  EXPECT_NE(log.find("MCP Streamable HTTP server listening on loopback addr=127.0.0.1:"), std::string::npos) << log;
  // No token ever reaches the log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("next-token"), std::string::npos);
}

// With the window in Chinese, an agent reads the engines' texts in English and so does the audit
// log, while the window reads the same failure in Chinese (tests/mcp_language.py).
TEST(McpProgram, AgentsAndTheAuditLogReadEnglishWhateverTheWindowsLanguage) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  EXPECT_EQ(command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/mcp_language.py " +
                           (data / "gui.sock").string() + " " + (data / "mcp.sock").string() + " 2>&1"),
            "ok\n")
      << core.err();
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
}

// Raises this test's descriptor limit to `want` as far as the hard limit allows; why the test
// cannot run when it stays below `need`.
std::string raise_descriptor_limit(rlim_t want, rlim_t need) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return "the descriptor limit cannot be read";
  if (own.rlim_cur < want) {
    own.rlim_cur = std::min(want, own.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &own);
    (void)::getrlimit(RLIMIT_NOFILE, &own);
  }
  return own.rlim_cur < need ? "the descriptor limit of the test is below " + std::to_string(need) : "";
}

// A local user without the token holds more half-sent requests open on the MCP port than the
// daemon has descriptors: the application's socket still answers at once, and MCP clients with
// the token are served again once those go.
TEST(McpProgram, HalfSentRequestsCannotTakeTheDescriptors) {
  // This test opens more sockets than the usual limit allows.
  QUARRIN_NEED_PEER(raise_descriptor_limit(4096, 2048));
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::string token = "limit-Tok3n-0e8d7c6b5a49382716fedcba98";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"QUARRIN_MCP_TOKEN", token}}, 1024);
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  int port = 0;
  {
    AppClient app(data / "gui.sock");
    app.send_request(1, "mcp.status");
    const auto status = app.await_response(1);
    ASSERT_TRUE(status);
    port = (*status)["result"]["port"];
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string half = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
  }
  for (int fd : held) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);

  const auto started = std::chrono::steady_clock::now();
  AppClient app(data / "gui.sock");
  ASSERT_TRUE(app.connected()) << core.err();
  app.send_request(2, "core.ping");
  const auto pong = app.await_response(2, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(pong) << core.err();
  EXPECT_TRUE((*pong)["result"]["pong"].get<bool>());
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  for (int fd : held) ::close(fd);
  // The port serves clients with the token again.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(init.size()) +
                              "\r\nConnection: close\r\n\r\n" + init;
  EXPECT_TRUE(eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200");
  }));
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
}

// One exchange on a fresh connection: what the server sent until it closed or `patience` passed.
std::string exchange(const sockaddr* address, socklen_t length, int family, const std::string& request,
                     std::string_view until = {}) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  if (::connect(fd, address, length) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n;
         (until.empty() || answer.find(until) == std::string::npos) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// 600 connections that send a request's first lines and stop, each opened again as soon as the
// daemon closes it, hold more places than the daemon serves at once (384 at a limit of 1,024
// descriptors): requests with the token are still answered while they hold, and so are gui.sock
// and mcp.sock; the daemon says so in a few lines, not one per connection.
TEST(McpProgram, RenewedHalfSentRequestsLeaveRoomForClientsWithTheToken) {
  QUARRIN_NEED_PEER(raise_descriptor_limit(2048, 2048));
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::string token = "flood-Tok3n-1f9e8d7c6b5a49382716fedcba";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"QUARRIN_MCP_TOKEN", token}}, 1024);
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  AppClient app(data / "gui.sock");
  app.send_request(1, "mcp.status");
  const auto status = app.await_response(1);
  ASSERT_TRUE(status);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>((*status)["result"]["port"].get<int>()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* tcp = reinterpret_cast<const sockaddr*>(&address);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> renewed{0};
  std::thread flood([&] {
    const std::string half = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto open_one = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, tcp, sizeof address) == 0) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      return fd;
    };
    std::vector<pollfd> held(600);
    for (auto& p : held) p = {open_one(), POLLIN | POLLRDHUP, 0};
    while (!stop) {
      if (::poll(held.data(), held.size(), 50) <= 0) continue;
      for (auto& p : held) {
        if (p.revents == 0) continue;
        ::close(p.fd);
        p = {open_one(), POLLIN | POLLRDHUP, 0};
        ++renewed;
      }
    }
    for (auto& p : held) ::close(p.fd);
  });
  // The flood holds once the daemon has closed more of it than it can serve beside it.
  EXPECT_TRUE(eventually([&] { return renewed >= 600; }, 60s)) << renewed << "\n" << core.err();

  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(init.size()) +
                              "\r\nConnection: close\r\n\r\n" + init;
  sockaddr_un mcp{};
  mcp.sun_family = AF_UNIX;
  std::snprintf(mcp.sun_path, sizeof mcp.sun_path, "%s", (data / "mcp.sock").c_str());
  for (int i = 0; i < 3; ++i) {
    const std::size_t before = renewed;
    EXPECT_TRUE(exchange(tcp, sizeof address, AF_INET, request).starts_with("HTTP/1.1 200")) << i;
    EXPECT_NE(exchange(reinterpret_cast<const sockaddr*>(&mcp), sizeof mcp, AF_UNIX,
                       R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
                       "\n",
                       "\n")
                  .find(R"("id":5)"),
              std::string::npos)
        << i;
    app.send_request(10 + i, "core.ping");
    const auto pong = app.await_response(10 + i);
    ASSERT_TRUE(pong) << core.err();
    EXPECT_TRUE((*pong)["result"]["pong"].get<bool>());
    // The flood went on meanwhile.
    EXPECT_TRUE(eventually([&] { return renewed > before + 100; })) << i;
  }
  stop = true;
  flood.join();
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  const std::string log = core.err();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("each new one takes the place"); at != std::string::npos;
       at = log.find("each new one takes the place", at + 1))
    ++warnings;
  EXPECT_GE(warnings, 1u) << log;
  EXPECT_LE(warnings, 3u) << log;
}

TEST(McpProgram, PortInUseLeavesHttpOffWithItsReasonAndTheRestRuns) {
  SKIP_WITHOUT_SSHD();
  ssh::testing::Sshd sshd;
  TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b";
  CoreProcess first(tmp.path(), {"--data-dir", a.string(), "--no-watchdog", "--mcp-port", "0"});
  ASSERT_TRUE(ping_daemon(a / "gui.sock")) << first.err();
  AppClient app(a / "gui.sock");
  app.send_request(1, "mcp.status");
  const auto status = app.await_response(1);
  ASSERT_TRUE(status);
  const int port = (*status)["result"]["port"];
  // Another user's daemon holds the port: this one still serves its window and its agents.
  CoreProcess second(tmp.path(), {"--data-dir", b.string(), "--no-watchdog", "--mcp-port", std::to_string(port)});
  ASSERT_TRUE(ping_daemon(b / "gui.sock")) << second.err();
  EXPECT_TRUE(fs::exists(b / "mcp.sock"));
  AppClient other(b / "gui.sock");
  other.send_request(1, "mcp.status");
  const auto off = other.await_response(1);
  ASSERT_TRUE(off);
  const auto& result = (*off)["result"];
  EXPECT_FALSE(result["running"]) << *off;
  const std::string reason = result.value("http_error", "");
  EXPECT_NE(reason.find("Address already in use"), std::string::npos) << *off;
  EXPECT_NE(reason.find(":" + std::to_string(port)), std::string::npos) << "the port is named: " << reason;
  EXPECT_EQ(reason.find("os error"), std::string::npos) << reason;
  other.send_request(2, "hosts.list");
  const auto hosts = other.await_response(2);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->contains("result")) << *hosts;
  // Its terminal sessions open, print and close.
  ::setenv("QUARRIN_TEST_PASSWORD", ssh::testing::Sshd::password().c_str(), 1);
  const std::string key = command_output("ssh-keygen -lf " + sshd.host_key_path().string() + ".pub -E sha256");
  const auto at = key.find("SHA256:");
  ASSERT_NE(at, std::string::npos) << key;
  int exit_status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/load_client.py " + (b / "gui.sock").string() + " " +
                         std::to_string(sshd.port()) + " " + key.substr(at, key.find(' ', at) - at) + " stream 1 2>&1",
                     &exit_status);
  EXPECT_EQ(exit_status, 0) << out << second.err();
  EXPECT_NE(out.find("\nok"), std::string::npos) << out;
  EXPECT_NE(second.err().find("MCP HTTP endpoint stays off"), std::string::npos) << second.err();
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.wait(), 0);
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace quarrin::daemon
