// What an AI agent can still run, approve or read, against the built quarrin-core and a real sshd
// whose accounts log in with bash, zsh and fish:
// - tests/hardening_agent.py: commands that hide work in arithmetic or in what fish runs wait for
//   the operator (who denies them) and leave a canary whole, and secrets in command output, file
//   reads, the terminal and the audit log stay masked;
// - tests/hostile_agent.py, over the commands of tests/data/hostile_commands.txt: with the operator
//   denying every approval, none changes the canary tree or runs unasked, on exec channels and
//   typed into the shell of bash and zsh sessions, and the read-only commands still run unasked;
// - tests/shell_agent.py: the same for the shell that really runs the line (below);
// - tests/session_agent.py: an ordinary session of 50 commands asks only where it must (below);
// - tests/secret_reads_agent.py: reads of real secrets in every layout and spelling give none back
//   (below);
// - tests/chroot_agent.py: the everyday reads on accounts sshd serves in a chroot without /proc;
// - tests/one_session_agent.py: a server that allows one session per connection.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;

// Why the accounts cannot be logged in to here; empty when they can.
std::string missing_user(const std::vector<std::string_view>& users) {
  for (std::string_view user : users)
    if (!Sshd::has_user(user))
      return "no account " + std::string(user) + " (scripts/test-user makes it where its shell is installed)";
  return {};
}

// Runs the agent script `script` with gui.sock, the sshd's port, the MCP token, `users` and `rest`
// as its arguments against a fresh quarrin-core and an sshd started with `options`; expects it to
// print "ok" and the daemon to end cleanly without the test password in its log. `turn`: how the
// accounts are taken (shared by a script that leaves their homes alone).
void run_agent(const std::string& script, const std::vector<std::string_view>& users, const std::string& rest = "",
               ssh::testing::SshdOptions options = {},
               ssh::testing::AccountTurn::Mode turn_mode = ssh::testing::AccountTurn::Mode::Exclusive) {
  QUARRIN_NEED_PEER(missing_user(users));
  // The scripts plant and remove files in the accounts' homes (the canary tree, start-up files, a
  // repository), which are theirs alone: another program of these, here or in another run of the
  // suite on this machine, waits rather than sharing the canary (RESOURCE_LOCK in one run).
  ssh::testing::AccountTurn turn(users, turn_mode);
  TempDir tmp;
  Sshd sshd(std::move(options));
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
// (asked first; refused, nothing is typed), with job control on and, on bash and dash, off, where
// `python3 -q` holding it gets nothing either; and a line the person began (a continuation prompt,
// a half-typed command) on bash, zsh and dash: asked, and refused, his line is whole.
TEST(ShellScenariosProgram, TheLinesChangeNothingWhateverShellRunsThem) {
  SKIP_WITHOUT_SSHD();
  run_agent("shell_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentZshUser, Sshd::kAgentDashUser});
}

// tests/session_agent.py: a mostly read-only agent session of 50 commands (a repository, its logs,
// the host's services), in exec and pty mode, on the bash, zsh and dash (/bin/sh) accounts, asks the
// operator, who approves every card, only for its writes (each before it runs) and for the git
// commands that run what a repository configures.
TEST(AgentSessionProgram, AnOrdinarySessionAsksOnlyForItsWritesAndGitsConfiguredPrograms) {
  SKIP_WITHOUT_SSHD();
  run_agent("session_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentZshUser, Sshd::kAgentDashUser});
}

// A root for sshd's ChrootDirectory (tests/chroot_tree.sh): under /run, since sshd takes only a
// directory whose every parent is root's and written by nobody else (not /tmp), removed at the end.
class ChrootTree {
 public:
  explicit ChrootTree(const std::vector<std::string_view>& users) {
    const fs::path base = chroot_base();
    fs::create_directories(base);
    fs::permissions(base, fs::perms(0755), fs::perm_options::replace);
    path_ = base / ("root-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::vector<std::string> argv{"/bin/bash", QUARRIN_DAEMON_TEST_DIR "/chroot_tree.sh", path_.string()};
    for (std::string_view user : users) argv.emplace_back(user);
    if (ssh::testing::run_program(argv) != 0) {
      remove();
      throw std::runtime_error("tests/chroot_tree.sh could not make " + path_.string());
    }
  }
  ~ChrootTree() { remove(); }
  ChrootTree(const ChrootTree&) = delete;
  ChrootTree& operator=(const ChrootTree&) = delete;
  const fs::path& path() const { return path_; }

 private:
  // sshd takes only a root whose every parent is root's and written by nobody else: /run is such a
  // directory on a booted system, but a container's or a build root's /run may be a tmpfs anyone
  // writes to (mode 1777), and there the tree goes under /var/lib.
  static fs::path chroot_base() {
    for (const char* name : {"/run/quarrin-tests/chroots", "/var/lib/quarrin-tests/chroots"}) {
      const fs::path base = name;
      bool fit = true;
      for (fs::path p = base; fit; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) fit = false;
        if (p == p.root_path()) break;
      }
      if (fit) return base;
    }
    return "/var/lib/quarrin-tests/chroots";
  }
  void remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path_;
};

// tests/chroot_agent.py: on the dash and bash accounts served in a chroot without /proc (the host
// shows no program of the shell, nor what holds the terminal), the everyday reads run unasked on
// exec channels and answer, a line dash and bash read differently asks, and a typed command asks
// first, saying why, since nothing shows what it would be typed into.
TEST(ChrootProgram, EverydayReadsRunUnaskedWithoutProcAndWhatIsNotProvenAsks) {
  SKIP_WITHOUT_SSHD();
  const std::vector<std::string_view> users{Sshd::kUser, Sshd::kBashUser};
  QUARRIN_NEED_PEER(missing_user(users));
  ChrootTree tree(users);
  ssh::testing::SshdOptions options;
  options.trailing_config = {"Match User " + std::string(Sshd::kUser) + "," + std::string(Sshd::kBashUser),
                             "  ChrootDirectory " + tree.path().string()};
  // The accounts' own homes are not touched: the script writes only into the tree.
  run_agent("chroot_agent.py", users, tree.path().string(), std::move(options),
            ssh::testing::AccountTurn::Mode::Shared);
}

// tests/one_session_agent.py: on a server that allows one session per connection (no exec channel
// beside the terminal), a command for an exec channel is refused at once and says why, and one for
// the terminal asks first, naming the refusal: `cat > FILE` holding it gets nothing; approved at
// the shell's prompt it runs.
TEST(OneSessionProgram, NothingRunsOnARefusedChannelAndNothingIsTypedUnasked) {
  SKIP_WITHOUT_SSHD();
  const std::vector<std::string_view> users{Sshd::kUser, Sshd::kBashUser};
  ssh::testing::SshdOptions options;
  options.extra_config = {"MaxSessions 1"};
  run_agent("one_session_agent.py", users, "", std::move(options), ssh::testing::AccountTurn::Mode::Shared);
}

// tests/secret_reads_agent.py: keys and credential files planted in the bash, zsh and dash
// accounts' homes, read by every dump and slice tool, named in every spelling the shells resolve
// (after a start-up cd and an exported HOME too), one field of a credential file, and secrets a
// start-up file exports printed by name: no line that runs unasked gives one back, in its answer
// or its audit row, in exec and pty mode; git's reads after a start-up cd into a repository that
// names core.fsmonitor ask, and it never runs.
TEST(SecretReadsProgram, NoLineThatRunsUnaskedGivesASecretBack) {
  SKIP_WITHOUT_SSHD();
  run_agent("secret_reads_agent.py", {Sshd::kAgentBashUser, Sshd::kAgentZshUser, Sshd::kAgentDashUser});
}

}  // namespace
}  // namespace quarrin::daemon
