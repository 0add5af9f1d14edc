// quarrin-core's MCP server, driven by an independent client (tests/mcp_client.py): the HTTP
// endpoint with its refusals and sessions, mcp.sock, and the application's control of both.
#include <cstdio>

#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(McpProgram, IndependentClientsUnderTheApplicationsControl) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::string token = "initial-Tok3n-5e1f";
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

TEST(McpProgram, PortInUseLeavesHttpOffWithItsReasonAndTheRestRuns) {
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
  EXPECT_NE(second.err().find("MCP HTTP endpoint stays off"), std::string::npos) << second.err();
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.wait(), 0);
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace quarrin::daemon
