// An AI agent on the official MCP TypeScript SDK (installed from the npm registry into a temporary
// folder) using the built quarrin-core's tools over HTTP against a real sshd, while an independent
// operator application on gui.sock (tests/mcp_operator.py) answers the approvals and checks the
// outcome, the hosts' files and the audit log. Under CI=true a missing node, npm or SDK fails the
// test instead of skipping it.
#include <pwd.h>
#include <unistd.h>

#include "quarrin/testing/outside.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;

TEST(McpAgentProgram, SdkAgentWorksUnderTheOperatorsEye) {
  SKIP_WITHOUT_SSHD();
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));  // the test user walks through it to the remote dir
  const fs::path sdk = tmp / "sdk";
  fs::create_directories(sdk);
  fs::copy_file(QUARRIN_DAEMON_TEST_DIR "/mcp_agent.mjs", sdk / "mcp_agent.mjs");
  const std::string missing = quarrin::testing::install_mcp_sdk(sdk);
  QUARRIN_NEED(missing.empty(), missing);

  Sshd sshd;
  ::setenv("QUARRIN_TEST_PASSWORD", Sshd::password().c_str(), 1);
  const passwd* pw = ::getpwnam(std::string(Sshd::kUser).c_str());
  ASSERT_TRUE(pw);
  const fs::path remote = tmp / "remote";
  fs::create_directories(remote);
  fs::permissions(remote, fs::perms(0755));
  ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);

  const fs::path data = tmp / "data", home = tmp / "home";
  fs::create_directories(home);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const std::string token = "agent-Tok3n-1c2d-8b7e6f5a4c3d2e1f0a9b";
  use_test_application_key();  // the operator answers the approvals as the application
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"HOME", home.string()}, {"SSH_AUTH_SOCK", ""}, {"QUARRIN_MCP_TOKEN", token}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  int status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/mcp_operator.py " + (data / "gui.sock").string() +
                         " " + std::to_string(sshd.port()) + " " + remote.string() + " " + std::to_string(pw->pw_uid) +
                         " " + std::to_string(pw->pw_gid) + " " + token + " " + sdk.string() + " 2>&1",
                     &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_EQ(out, "ok\n");

  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.err().find(token), std::string::npos);
  EXPECT_EQ(core.err().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
}

}  // namespace
}  // namespace quarrin::daemon
