// The official MCP TypeScript SDK, installed from the npm registry into a temporary folder,
// against the real quarrin-core: over Streamable HTTP with the token, and over stdio through
// quarrin-mcp. Under CI=true a missing node, npm or SDK fails the test instead of skipping it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "quarrin/testing/outside.hpp"

namespace quarrin::mcp_cli {
namespace {

using namespace test;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(McpSdk, ListsTheToolsOverHttpAndThroughTheBridge) {
  const Env no_env;
  TempDir dir;
  std::filesystem::copy_file(QUARRIN_MCP_CLI_TEST_DIR "/sdk_client.mjs", dir / "sdk_client.mjs");
  const std::string missing = quarrin::testing::install_mcp_sdk(dir.path());
  // An empty string means the SDK is in place; otherwise the text says what is lacking.
  QUARRIN_NEED(missing.empty(), missing);

  const std::string token = "sdk-Tok3n-77aa-5f0e9c2d41b8a7366e1d";
  const auto data = dir / "data";
  // Port 0 is not the port clients use: the one actually bound has to be read back from the
  // daemon's log.
  Daemon daemon(data, {"--mcp-port", "0"}, {{"QUARRIN_MCP_TOKEN", token}});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  std::smatch port;
  std::string log;
  // An accepting mcp.sock doesn't prove that the HTTP line is logged yet, so the log is reread up
  // to 500 times, 10 ms apart. The match holds iterators into `log`, which therefore must stay
  // unchanged until the URL is built; a log line ending in :40123 yields 40123 as capture 1.
  for (int i = 0; i < 500; ++i) {
    log = daemon.log();
    if (std::regex_search(log, port, std::regex("listening on loopback addr=127\\.0\\.0\\.1:(\\d+)"))) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(port.empty()) << log;
  const std::string url = "http://127.0.0.1:" + port[1].str() + "/mcp";

  // The shell changes into the temporary folder first, so the script runs where the SDK was
  // installed.
  const ProgramRun run = run_program("/bin/sh",
                                     {"-c", "cd " + dir.path().string() + " && node sdk_client.mjs " + url + " " +
                                                token + " " + QUARRIN_MCP_BINARY + " " + (data / "mcp.sock").string()},
                                     "", no_env, 120s);
  ASSERT_EQ(run.status, 0) << run.out << run.err << daemon.log();
  const json seen = json::parse(run.out);
  const json tools = json::parse(R"(["list_hosts","list_sessions","open_session","close_session","exec_command",
      "send_input","send_signal","read_terminal","sftp_list","sftp_read_file","sftp_write_file"])");
  // JSON arrays compare element by element, so both transports must list the same tools in this
  // same order.
  EXPECT_EQ(seen["http_tools"], tools);
  EXPECT_EQ(seen["stdio_tools"], tools);
  EXPECT_EQ(seen["server"]["name"], "Quarrin");
  EXPECT_EQ(seen["prompts"], json::parse(R"(["diagnose_host","inspect_service_logs"])"));
  EXPECT_EQ(seen["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen["terminated"], true);
  EXPECT_EQ(seen["stale_status"], 404);
  EXPECT_EQ(seen["refused"], true) << seen.dump();
  // stop() waits for the exit, so the log searched next for the token also covers the shutdown.
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(daemon.log().find(token), std::string::npos);
}

}  // namespace
}  // namespace quarrin::mcp_cli
