// The launcher's front: program-name modes, meta options and the start-only path as a table over
// the scan; the default socket path; and the real program's exit codes, messages, password intake
// and dry run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/cli/launcher.hpp"
#include "quarrin/testing/files.hpp"
#include "run_program.hpp"

namespace quarrin::cli {
namespace {

using test::Env;
using test::run_program;

// Path of the built launcher, handed in as a macro. The LauncherProgram tests start this file,
// while the LauncherScan tests call the functions directly.
const std::string kBinary = QUARRIN_CLI_BINARY;

// One row of the scan table. The defaults describe a native run with nothing set, so a row names
// only what differs from that. Designated initialisers must follow declaration order, so moving a
// field here can break the rows that name it.
struct ScanCase {
  std::vector<std::string> argv{};
  std::optional<std::string> environment_dialect{};
  // Expected: the error, or the rest.
  std::optional<std::string> error{};
  Mode mode = Mode::Native;
  bool help = false;
  bool version = false;
  bool start_only = false;
  std::optional<std::string> dialect{};
  std::vector<std::string> pass_through{};
  // Compared only when set: a row without it says nothing about the socket path the scan found.
  std::optional<std::string> socket{};
};

// Dialect text is trimmed but keeps its case: "  securecrt " gives "securecrt", and "ITERM" stays
// "ITERM". A --bridge value that repeats the option, as in "--bridge=--bridge=putty", comes down
// to "putty".
TEST(LauncherScan, ProgramNamesMetaOptionsAndStartOnly) {
  // The rows also fix which rule wins. A missing value beats an earlier -h, the later of two
  // --socket options counts, and --bridge beats the dialect from the environment. The word
  // -psn_0_4711 is dropped in front of the command but kept behind it. Start-only goes with an
  // iterm dialect or the name iTerm2 when no command words follow.
  const ScanCase cases[] = {
      {.argv = {"quarrin"}, .help = true},
      {.argv = {}, .help = true},  // no arguments at all: "quarrin"
      {.argv = {"quarrin", "--no-launch"}, .help = true},
      {.argv = {"/opt/q/QUARRIN-CLI.EXE", "-V"}, .version = true},
      {.argv = {"/Applications/x/Quarrin"}, .help = true},
      {.argv = {"/usr/bin/"}, .help = true},                     // empty name: native
      {.argv = {".exe"}, .mode = Mode::Bridge},                  // four bytes: the suffix stays
      {.argv = {"C:\\Tools\\putty.exe"}, .mode = Mode::Bridge},  // no help in bridge mode
      {.argv = {"putty", "-h"}, .mode = Mode::Bridge, .pass_through = {"-h"}},
      {.argv = {"putty", "--socket", "/s"}, .mode = Mode::Bridge, .pass_through = {"--socket", "/s"}},
      {.argv = {"quarrin", "ssh", "-h"}, .pass_through = {"ssh", "-h"}},
      {.argv = {"quarrin", "-h", "--socket"}, .error = "missing value for --socket <path>"},
      {.argv = {"quarrin", "--bridge", "  "}, .error = "missing value for --bridge <kind>"},
      {.argv = {"quarrin", "--socket=  ", "ssh"}, .error = "--socket path cannot be empty"},
      {.argv = {"quarrin", "--bridge=", "ssh"}, .error = "--bridge value cannot be empty"},
      {.argv = {"quarrin", "--bridge=--bridge=putty", "host"}, .dialect = "putty", .pass_through = {"host"}},
      {.argv = {"quarrin", "--socket", " /a ", "--socket=/b", "ssh", "h"},
       .pass_through = {"ssh", "h"},
       .socket = "/b"},
      {.argv = {"quarrin", "-psn_0_4711", "open", "-psn_0_4711"}, .pass_through = {"open", "-psn_0_4711"}},
      {.argv = {"iTerm2"}, .mode = Mode::Bridge, .start_only = true},
      {.argv = {"quarrin"}, .environment_dialect = "ITERM", .start_only = true, .dialect = "ITERM"},
      {.argv = {"quarrin", "--bridge", "iterm", "-V"}, .version = true, .start_only = true, .dialect = "iterm"},
      {.argv = {"putty", "x"},
       .environment_dialect = "  securecrt ",
       .mode = Mode::Bridge,
       .dialect = "securecrt",
       .pass_through = {"x"}},
      {.argv = {"quarrin", "--bridge", "putty", "x"},
       .environment_dialect = "xshell",
       .dialect = "putty",
       .pass_through = {"x"}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep word borders and blanks visible in a failure: an argument of two spaces shows
    // as a wide gap between them.
    for (const auto& a : c.argv) label += "[" + a + "]";
    SCOPED_TRACE(label);
    auto got = scan_invocation(c.argv, c.environment_dialect);
    // Index 1 of the returned variant is the error text, index 0 the invocation. An error row
    // stops here, because reading the alternative that is not held would throw.
    if (c.error) {
      ASSERT_EQ(got.index(), 1u);
      EXPECT_EQ(std::get<1>(got), *c.error);
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows are not run, while the EXPECT checks
    // below let the loop go on. The streamed text is evaluated only on failure, when index 1 is
    // the one held.
    ASSERT_EQ(got.index(), 0u) << std::get<1>(got);
    const auto& inv = std::get<0>(got);
    EXPECT_EQ(inv.mode, c.mode);
    EXPECT_EQ(inv.meta.help, c.help);
    EXPECT_EQ(inv.meta.version, c.version);
    EXPECT_EQ(inv.start_only, c.start_only);
    EXPECT_EQ(inv.dialect, c.dialect);
    EXPECT_EQ(inv.meta.pass_through, c.pass_through);
    if (c.socket) {
      EXPECT_EQ(inv.meta.socket_path, c.socket);
    }
  }
}

// Each row is a small environment of its own, so the tester's real HOME and XDG_DATA_HOME do not
// matter. An absolute XDG_DATA_HOME is enough by itself. A relative one is passed over and HOME
// gives the folder, where the trailing slash of "/home/a/" is not doubled.
TEST(LauncherScan, DefaultSocketPathFollowsTheDataFolderRule) {
  struct Case {
    std::map<std::string, std::string> env;
    // The path, or the message when error is true.
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, "/x/data/Quarrin/launch.sock", false},
      {{{"XDG_DATA_HOME", "/x/data"}}, "/x/data/Quarrin/launch.sock", false},  // no HOME needed
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/a/"}}, "/home/a/.local/share/Quarrin/launch.sock", false},
      {{}, "cannot resolve Quarrin launch.sock path: HOME environment variable is not set", true},
      {{{"HOME", ""}}, "cannot resolve Quarrin launch.sock path: HOME environment variable is empty", true},
      {{{"HOME", "home/a"}}, "cannot resolve Quarrin launch.sock path: HOME must be an absolute path", true},
  };
  for (const auto& c : cases) {
    // The lookup tells an absent name from an empty value; the separate messages for an unset and
    // an empty HOME depend on it.
    auto got = default_socket_path([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(c.error ? got.error : got.path, c.want);
    // The error text doubles as the success flag: it must be empty exactly when a path is
    // expected.
    EXPECT_EQ(got.error.empty(), !c.error);
  }
}

TEST(LauncherProgram, HelpVersionAndStartOnlyNeedNoHome) {
  // QUARRIN_BRIDGE_DIALECT is removed as well, since a value left in the tester's shell would
  // change what the scan decides: with ITERM set, plain quarrin is start-only and shows no help.
  const auto no_home = Env().unset("HOME").unset("XDG_DATA_HOME").unset("QUARRIN_BRIDGE_DIALECT");
  auto help = run_program(kBinary, "quarrin", {}, {}, no_home);
  EXPECT_EQ(help.status, 0) << help.err;
  // rfind with position 0 is a prefix test. The version number stands here and in the -V check
  // below, so both have to follow a new one.
  EXPECT_EQ(help.out.rfind("quarrin 0.8.2 \u2014 Universal Bastion", 0), 0u) << help.out;
  // Pins the help at 32 lines, so a line added to it or taken from it needs a new number here.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 32);
  EXPECT_NE(help.out.find("\t--socket <path>     Path to Quarrin launch.sock (default: $XDG_DATA_HOME"),
            std::string::npos)
      << help.out;

  // Called by its full path: the folder part of the zeroth argument must not affect the mode.
  auto version = run_program(kBinary, "/usr/bin/quarrin", {"-V"}, {}, no_home);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarrin 0.8.2\n");

  // iTerm's bridge without arguments only starts Quarrin: with --no-launch it starts nothing and
  // still says nothing.
  auto start_only = run_program(kBinary, "iTerm2", {"--no-launch"}, {}, no_home);
  EXPECT_EQ(start_only.status, 0);
  // Both streams are joined, so one comparison shows that neither has any output.
  EXPECT_EQ(start_only.out + start_only.err, "");
}

// Each subcommand's -h or --help prints its usage where the subcommand reads its options, and
// stays a word of the remote command or the program where those begin.
TEST(LauncherProgram, ASubcommandsHelpPrintsItsUsage) {
  // The words after the program name, as asks_for_subcommand_help takes them. A help word counts
  // only where an option could stand: in "-p --help" it is the port's value, while in "-tp2222
  // --help" the port is already attached to the cluster, so --help is an option again.
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"rdp", "--help"}, true},
      {{"rdp", "-u", "ops", "win1", "-h"}, true},
      {{"rdp", "--badge", "--help", "win1"}, false},  // the badge's value
      {{"open", "--help"}, true},
      {{"open", "rdp://win1", "--help"}, false},
      {{"exec", "--hold", "-h"}, true},
      {{"exec", "ls", "--help"}, false},
      {{"exec", "--", "--help"}, false},
      {{"ssh", "-h"}, true},
      {{"ssh", "-p", "2222", "--help", "ops@db1"}, true},
      {{"ssh", "-p", "--help", "ops@db1"}, false},  // the port's value
      {{"ssh", "-tp2222", "--help"}, true},
      {{"ssh", "ops@db1", "--help"}, false},  // the remote command
      {{"ssh", "--", "--help"}, false},
      {{"sftp", "--help"}, true},
      {{"nosuch", "--help"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(asks_for_subcommand_help(c.args), c.help);
  }

  const auto no_home = Env().unset("HOME").unset("XDG_DATA_HOME").unset("QUARRIN_BRIDGE_DIALECT");
  for (const std::string sub : {"open", "ssh", "sftp", "rdp", "exec"}) {
    SCOPED_TRACE(sub);
    // Runs without HOME on purpose: a usage that first had to resolve the default socket path
    // would end with status 2, as the HOME rows of ExitCodesAndMessages do.
    auto usage = run_program(kBinary, "quarrin", {sub, "--help"}, {}, no_home);
    EXPECT_EQ(usage.status, 0) << usage.err;
    EXPECT_EQ(usage.out.rfind("Usage: quarrin " + sub + " ", 0), 0u) << usage.out;
    // The program adds exactly one line end to the text subcommand_usage returns, and nothing else
    // may reach standard output.
    EXPECT_EQ(usage.out, subcommand_usage(sub) + "\n");
    EXPECT_EQ(usage.err, "");
  }
  // The leading tab makes these searches find the option's own line and not a mention of it inside
  // a sentence.
  EXPECT_NE(subcommand_usage("rdp").find("\t-g, --gateway <host[:port]>   An RD Gateway"), std::string::npos);
  EXPECT_NE(subcommand_usage("ssh").find("\t--sftp "), std::string::npos);
  EXPECT_EQ(subcommand_usage("sftp").find("--sftp"), std::string::npos) << "sftp always opens the panel";
  // What OpenSSH's forwarding options do, in the words its users know, and what Quarrin does.
  for (const auto& [sub, said] : std::vector<std::pair<std::string, std::string>>{
           {"ssh", "\t-A                            Agent forwarding: not done in a Quarrin tab;"},
           {"ssh", "\t-X                            X11 forwarding: not done in a Quarrin tab;"},
           {"ssh", "\t-Y                            Trusted X11 forwarding: as -X"},
           {"sftp", "\t-A                            Agent forwarding: Quarrin's SFTP panel forwards no agent"},
           {"sftp", "\t-X <sftp_option>              sftp's own protocol setting (buffer=N, nrequests=N), not X11"},
           {"sftp", "\t-Y                            No option of sftp (ssh's trusted X11 forwarding): refused"}}) {
    EXPECT_NE(subcommand_usage(sub).find(said), std::string::npos) << sub << ": " << said;
  }
  // Under another client's name the words are that client's.
  EXPECT_FALSE(
      std::get<Invocation>(scan_invocation(std::vector<std::string>{"ssh", "rdp", "--help"}, {})).meta.help_for);
}

// What the usage of ssh and sftp says of the options it names: each hands the command line, as
// typed, to the system's client (a local command, confirmed in the Launch Guard), none is refused;
// -A, -X and -Y go to it on that road and are ignored where Quarrin opens the session itself.
TEST(LauncherProgram, TheOptionsTheUsageNamesGoToTheSystemClient) {
  const auto no_home = Env().unset("HOME").unset("XDG_DATA_HOME").unset("QUARRIN_BRIDGE_DIALECT");
  // Neighbouring rows show where the border runs. "-A -X -Y h" stays a session of Quarrin's own,
  // and the remote command uptime added to it sends the same options to /usr/bin/ssh. For sftp, -P
  // and -A stay with Quarrin, while -X goes to the system's client.
  const struct {
    std::vector<std::string> args;
    std::string kind;  // "ssh": Quarrin's own session; else the program run
  } cases[] = {
      {{"ssh", "-L", "8080:db:80", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-N", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-o", "ProxyCommand=nc %h %p", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-oLocalCommand=id", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-o", "Match exec true", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-o", "Include x", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-F", "cfg", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-I", "lib.so", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-E", "log", "h"}, "/usr/bin/ssh"},
      {{"ssh", "-A", "-X", "-Y", "h", "uptime"}, "/usr/bin/ssh"},
      {{"ssh", "-A", "-X", "-Y", "h"}, "ssh"},
      {{"sftp", "-b", "batch", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-D", "server", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-S", "prog", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-o", "ProxyCommand=nc %h %p", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-F", "cfg", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-P", "2222", "i@h"}, "ssh"},
      {{"sftp", "-A", "h"}, "ssh"},
      // sftp's -X takes a protocol setting: the destination is the word after it.
      {{"sftp", "-X", "buffer=32768", "h"}, "/usr/bin/sftp"},
      {{"sftp", "-Xnrequests=8", "h"}, "/usr/bin/sftp"},
  };
  for (const auto& c : cases) {
    // The launcher's own option has to come before the subcommand; behind it the word would be
    // refused. The dry run prints the request, so the road taken can be read from the output.
    std::vector<std::string> args{"--dry-run-json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = run_program(kBinary, "quarrin", args, {}, no_home);
    // The output of a refused run holds no request to search, so the test stops at the first one.
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.kind == "ssh") {
      EXPECT_NE(run.out.find("\"kind\": \"ssh\""), std::string::npos) << run.out;
    } else {
      // Both fields are checked, since the kind alone would not show which program is to run.
      EXPECT_NE(run.out.find("\"kind\": \"local_command\""), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("\"executable\": \"" + c.kind + "\""), std::string::npos) << run.out;
    }
  }
  // -Y is no option of sftp; the system's sftp refuses it too.
  const auto y = run_program(kBinary, "quarrin", {"--dry-run-json", "sftp", "-Y", "h"}, {}, no_home);
  EXPECT_EQ(y.status, 2) << y.out;
  EXPECT_NE(y.err.find("unsupported or unsafe SSH option '-Y'"), std::string::npos) << y.err;
}

// One run of the real program and what it must leave behind. An Env without changes passes on the
// test's own environment.
struct ExitCase {
  std::string label;
  std::vector<std::string> args;
  std::string input;
  Env env{};
  int status = 0;
  std::string err{};  // expected standard error, or a part of it when `contains`
  bool contains = false;
};

// In this table status 2 goes with a bad command line, HOME or payload, and status 1 with a
// password that is too long or not UTF-8 and with a Quarrin that cannot be reached. A password
// with a tab is valid UTF-8 but is refused as payload, hence 2.
TEST(LauncherProgram, ExitCodesAndMessages) {
  testing::TempDir dir;
  // Names a socket in a fresh folder where none is made, so the row that expects nothing running
  // also holds on a machine where Quarrin runs.
  const std::string sock = (dir / "launch.sock").string();
  // Exactly as long as the limit, and built from the constant so that it follows a change. The
  // line end sent after it is not counted, or the row that accepts this password would fail. The
  // expected message for a longer one spells out 4096 and has to be changed by hand.
  const std::string max_password(kMaxStdinPassword, 'p');
  // The values go by position: label, args, input, env, status, err, contains. A new ExitCase
  // field therefore belongs at the end, or the rows have to change with it.
  const ExitCase cases[] = {
      {"HOME unset",
       {"ssh", "ops@db1"},
       "",
       Env().unset("HOME").unset("XDG_DATA_HOME"),
       2,
       "quarrin: cannot resolve Quarrin launch.sock path: HOME environment variable is not set\n"},
      {"HOME relative",
       {"ssh", "ops@db1"},
       "",
       Env().set("HOME", "rel").unset("XDG_DATA_HOME"),
       2,
       "quarrin: cannot resolve Quarrin launch.sock path: HOME must be an absolute path\n"},
      {"usage error", {"--socket"}, "", {}, 2, "quarrin: missing value for --socket <path>\n"},
      {"parser refuses", {"--socket", sock, "ssh", "-p", "99999", "h"}, "", {}, 2, "quarrin: invalid port", true},
      {"4096-byte password", {"--password-stdin", "--dry-run-json", "ssh", "u@h"}, max_password + "\n", {}, 0, ""},
      {"4097-byte password",
       {"--password-stdin", "--dry-run-json", "ssh", "u@h"},
       max_password + "pp\n",
       {},
       1,
       "quarrin: password on stdin exceeds maximum length (4096 bytes)\n"},
      {"password not UTF-8",
       {"--password-stdin", "--dry-run-json", "ssh", "u@h"},
       "\xff\xfe\n",
       {},
       1,
       "quarrin: password on stdin is not valid UTF-8\n"},
      {"password with a tab",
       {"--password-stdin", "--dry-run-json", "ssh", "u@h"},
       "sec\tret\r\n",
       {},
       2,
       "quarrin: malformed launch payload: control characters are forbidden in stdin/env password\n"},
      {"argument not UTF-8", {"ssh", "h\xff"}, "", {}, 2, "quarrin: argument 2 is not valid UTF-8\n"},
      // The launcher's own options after the subcommand: the message says where they go.
      {"own option among ssh's",
       {"--socket", sock, "ssh", "--password-stdin", "u@h"},
       "secret\n",
       {},
       2,
       "quarrin: malformed launch payload: unsupported or unsafe SSH option '--password-stdin'; quarrin's own "
       "option --password-stdin goes before the subcommand: quarrin --password-stdin ssh ...\n"},
      {"own option after the destination",
       {"--dry-run-json", "ssh", "u@h", "--no-launch"},
       "",
       {},
       2,
       "quarrin: malformed launch payload: unsupported or unsafe SSH option '--no-launch'; quarrin's own option "
       "--no-launch goes before the subcommand: quarrin --no-launch ssh ...\n"},
      {"own option as the remote command",
       {"--dry-run-json", "ssh", "--", "u@h", "--no-launch"},
       "",
       {},
       2,
       "quarrin: quarrin's own option --no-launch goes before the subcommand: quarrin --no-launch ssh ...\n"},
      {"own option after open's target",
       {"--dry-run-json", "open", "ssh://u@h", "--socket=/x"},
       "",
       {},
       2,
       "quarrin: quarrin's own option --socket goes before the subcommand: quarrin --socket <value> open ...\n"},
      {"own option among rdp's",
       {"--socket", sock, "rdp", "h", "--dry-run-json"},
       "",
       {},
       2,
       "quarrin: malformed launch payload: unknown quarrin rdp flag '--dry-run-json'; quarrin's own option "
       "--dry-run-json goes before the subcommand: quarrin --dry-run-json rdp ...\n"},
      {"nothing running",
       {"--no-launch", "--socket", sock, "ssh", "u@127.0.0.1"},
       "",
       {},
       1,
       "quarrin: Quarrin is not running (socket '" + sock + "' unavailable and --no-launch set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = run_program(kBinary, "quarrin", c.args, c.input, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.contains) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    } else {
      // Comparing the whole text also catches a second message or a lost line end. For the
      // accepted password err is empty, so standard error must stay silent.
      EXPECT_EQ(run.err, c.err);
    }
    // Looks in each row's messages for the start of the test passwords "sec\tret" and "secret". It
    // covers the whole table, so a row whose expected message has a word such as "second" would
    // fail here.
    EXPECT_EQ(run.err.find("sec"), std::string::npos);
  }
}

TEST(LauncherProgram, DryRunPrintsTheRedactedRequestWithoutHome) {
  // Standard input and the variable each offer a password, though --password-stdin is not given.
  // Both hold "hunter2", so the single search below catches either of them in the output.
  auto run = run_program(kBinary, "quarrin", {"--dry-run-json", "ssh", "-p", "2222", "ops@db1"}, "hunter2-stdin\n",
                         Env().unset("HOME").unset("XDG_DATA_HOME").set("QUARRIN_LAUNCH_PASSWORD", "hunter2-env\n"));
  // Status 0 with neither HOME nor XDG_DATA_HOME shows that a dry run needs no default socket
  // path.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n  \"ssh\": {\n"), std::string::npos) << run.out;  // two-space indentation
  EXPECT_NE(run.out.find("\"hostname\": \"db1\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"port\": 2222"), std::string::npos);
  // The field must be present and redacted. Without this check, a run that took in no password
  // would also pass the search for the plain text.
  EXPECT_NE(run.out.find("\"password\": \"[REDACTED]\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << run.out;
  // Its parent is the test, so that is the caller.
  EXPECT_NE(run.out.find("\"caller_pid\": " + std::to_string(::getpid())), std::string::npos) << run.out;
}

}  // namespace
}  // namespace quarrin::cli
