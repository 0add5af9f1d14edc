// What an AI agent can still run, approve or read, against the built quarrin-core and a real sshd
// whose accounts log in with bash, zsh and fish:
// - tests/hardening_agent.py: commands that hide work in arithmetic or in what fish runs wait for
//   the operator (who denies them) and leave a canary whole, and secrets in command output, file
//   reads, the terminal and the audit log stay masked;
// - tests/hostile_agent.py, over the commands of tests/data/hostile_commands.txt: with the operator
//   denying every approval, none changes the canary tree or runs unasked, on exec channels and
//   typed into the shell of bash and zsh sessions, and the read-only commands still run unasked;
// - tests/shell_agent.py: the same for the shell that really runs the line (below);
// - tests/session_agent.py: an ordinary session of 50 commands asks only where it must (below).
#include <pwd.h>
#include <unistd.h>

#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;

// Runs the agent script `script` with gui.sock, the sshd's port, the MCP token, `users` and `rest`
// as its arguments against a fresh quarrin-core; expects it to print "ok" and the daemon to end
// cleanly without the test password in its log.
void run_agent(const std::string& script, const std::vector<std::string_view>& users, const std::string& rest = "") {
  for (std::string_view user : users) {
    QUARRIN_NEED_PEER(Sshd::has_user(user) ? std::string()
                                           : "no account " + std::string(user) +
                                                 " (scripts/test-user makes it where its shell is installed)");
  }
  // The scripts plant and remove files in the accounts' homes (the canary tree, start-up files, a
  // repository), which are theirs alone: another program of these, here or in another run of the
  // suite on this machine, waits rather than sharing the canary (RESOURCE_LOCK in one run).
  ssh::testing::AccountTurn turn(users, ssh::testing::AccountTurn::Mode::Exclusive);
  TempDir tmp;
  Sshd sshd;
  const fs::path data = tmp / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  use_test_application_key();
  ::setenv("QUARRIN_SHELL_PASSWORD", Sshd::shell_user_password().c_str(), 1);
  const std::string token = "hardening-Tok3n-7a6b5c4d3e2f1a0b9c8d";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"},
                   {{"HOME", (tmp / "home").string()}, {"SSH_AUTH_SOCK", ""}, {"QUARRIN_MCP_TOKEN", token}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  std::string command = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/" + script + " " + (data / "gui.sock").string() +
                        " " + std::to_string(sshd.port()) + " " + token;
  for (std::string_view user : users) command += " " + std::string(user);
  int status = -1;
  const std::string out = command_output(command + " " + rest + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_EQ(out, "ok\n");
  ::kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(), 0);
  // Nothing of the password in the daemon's own log either.
  EXPECT_EQ(core.err().find(Sshd::password()), std::string::npos);
}

TEST(HardeningProgram, NothingRunsUnaskedInBashOrFishAndSecretsStayMasked) {
  SKIP_WITHOUT_SSHD();
  run_agent("hardening_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentFishUser});
}

TEST(HostileCommandsProgram, NoneRunsUnaskedOrChangesTheCanaryInBashOrZsh) {
  SKIP_WITHOUT_SSHD();
  run_agent("hostile_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentZshUser},
            QUARRIN_DAEMON_TEST_DIR "/data/hostile_commands.txt");
}

// tests/shell_agent.py: the lines an agent sends change nothing, in exec and typed mode, whatever
// shell runs them: zsh started by a bash account's ~/.bash_profile, zsh or ssh typed into the
// terminal by the person, a zsh whose ~/.zshenv calls it bash and sets globsubst, BusyBox's sed,
// `exec sh` typed into the terminal with BASHOPTS exported, and `cat > FILE` holding the terminal
// (asked first; refused, nothing is typed).
TEST(ShellScenariosProgram, TheLinesChangeNothingWhateverShellRunsThem) {
  SKIP_WITHOUT_SSHD();
  run_agent("shell_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentZshUser});
}

// tests/session_agent.py: a mostly read-only agent session of 50 commands (a repository, its logs,
// the host's services), in exec and pty mode, asks the operator, who approves every card, only for
// its writes (each before it runs) and for the git commands that run what a repository configures.
TEST(AgentSessionProgram, AnOrdinarySessionAsksOnlyForItsWritesAndGitsConfiguredPrograms) {
  SKIP_WITHOUT_SSHD();
  run_agent("session_agent.py", {Sshd::kAgentBashUser});
}

}  // namespace
}  // namespace quarrin::daemon
