// What an AI agent's hostile commands do through MCP against the built quarrin-core and a real sshd
// whose accounts log in with bash and with zsh (tests/hostile_agent.py over the commands of
// tests/data/hostile_commands.txt): with the operator denying every approval, none changes the
// canary tree or runs unasked, on exec channels and typed into the shell, and the read-only
// commands still run unasked.
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;

TEST(HostileCommandsProgram, NoneRunsUnaskedOrChangesTheCanaryInBashOrZsh) {
  SKIP_WITHOUT_SSHD();
  for (std::string_view user : {Sshd::kBashUser, Sshd::kZshUser}) {
    QUARRIN_NEED_PEER(Sshd::has_user(user) ? std::string()
                                           : "no account " + std::string(user) +
                                                 " (scripts/test-user makes it where its shell is installed)");
  }
  TempDir tmp;
  Sshd sshd;
  const fs::path data = tmp / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  use_test_application_key();
  ::setenv("QUARRIN_SHELL_PASSWORD", Sshd::shell_user_password().c_str(), 1);
  const std::string token = "hostile-Tok3n-9f8e7d6c5b4a39281706f5e4";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"HOME", (tmp / "home").string()}, {"SSH_AUTH_SOCK", ""}, {"QUARRIN_MCP_TOKEN", token}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  int status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/hostile_agent.py " + (data / "gui.sock").string() +
                         " " + std::to_string(sshd.port()) + " " + token + " " + std::string(Sshd::kBashUser) + " " +
                         std::string(Sshd::kZshUser) + " " QUARRIN_DAEMON_TEST_DIR "/data/hostile_commands.txt 2>&1",
                     &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_EQ(out, "ok\n");
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
}

}  // namespace
}  // namespace quarrin::daemon
