// What the shells themselves say when asked (bash, zsh, dash and BusyBox's sh, run for real), and
// the guarded command forms, which run a command only in the shell it was rated for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quarrin/ssh/capture.hpp"
#include "quarrin/ssh/shell_exports.hpp"
#include "quarrin/ssh/shell_identity.hpp"
#include "quarrin/ssh/text.hpp"

using namespace quarrin::ssh;

namespace {

bool installed(const std::string& path) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << path << " is missing (scripts/packages.txt)";
  return false;
}

// One shell process that reads its commands from a pipe, line by line, as a terminal's shell
// reads what is typed: its pid and options stay from one line to the next. `argv[0]` is the name
// it is started by (bash started as sh is bash in posix mode).
class ShellProcess {
 public:
  ShellProcess(const std::string& path, std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(path.c_str(), args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ShellProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Writes `line` and reads until `until` has been printed (or 10 s pass).
  std::string run(const std::string& line, const std::string& until) {
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "[write failed]";
    std::string got;
    for (int waited = 0; got.find(until) == std::string::npos && waited < 100; ++waited) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // The end of a wrapped line: the end marker's status and the line break after it.
  std::string typed(const std::string& command, const std::string& id, std::optional<std::string> expected) {
    std::string out = run(make_pty_sentinel_command(command, id, expected), "__QN_E_" + id + "_");
    for (int i = 0; i < 20 && out.find("__\n", out.find("__QN_E_" + id + "_")) == std::string::npos; ++i)
      out += run("", "__\n");
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

struct Shell {
  std::string name;
  std::string path;
  std::vector<std::string> argv;  // reading commands from standard input
  ShellIdentity::Kind kind;
  bool posix_mode = false;
};

std::vector<Shell> shells() {
  using Kind = ShellIdentity::Kind;
  std::vector<Shell> out;
  const Shell all[] = {
      {"bash", "/bin/bash", {"bash", "--norc", "--noprofile", "-s"}, Kind::Bash},
      {"bash started as sh", "/bin/bash", {"sh", "-s"}, Kind::Bash, true},
      {"zsh", "/usr/bin/zsh", {"zsh", "-f", "-s"}, Kind::Zsh},
      {"dash", "/bin/dash", {"dash", "-s"}, Kind::Dash},
      {"posh", "/usr/bin/posh", {"posh"}, Kind::Posh},  // posh has no -s: it reads standard input
      {"yash", "/usr/bin/yash", {"yash", "-s"}, Kind::Yash},
      {"busybox sh", "/bin/busybox", {"sh", "-s"}, Kind::Ash},
      {"mksh", "/usr/bin/mksh", {"mksh", "-s"}, Kind::Mksh},
      {"ksh93", "/usr/bin/ksh93", {"ksh93", "-s"}, Kind::Ksh93},
  };
  for (const Shell& s : all)
    if (installed(s.path)) out.push_back(s);
  return out;
}

std::optional<ShellIdentity> asked(ShellProcess& shell, const std::string& before = "") {
  const std::string out = shell.run(before + shell_identity_script(true) + "; \\printf 'ID=%s\\n' \"$__qn_i\"\n", "\n");
  const auto at = out.find("ID=");
  if (at == std::string::npos) return std::nullopt;
  std::string line = out.substr(at + 3);
  return parse_shell_identity(line.substr(0, line.find('\n')));
}

TEST(ShellIdentity, EachShellIsTheProgramTheKernelRunsWhateverItsVariablesClaim) {
  for (const Shell& s : shells()) {
    SCOPED_TRACE(s.name);
    // What start-up files may export (bash hands its shopt settings to child shells in BASHOPTS)
    // does not change what the shell is, nor give a shell other than bash bash's options.
    // (bash and zsh keep their own read-only: a special builtin's error would end the line.)
    const bool bash = s.kind == ShellIdentity::Kind::Bash, zsh = s.kind == ShellIdentity::Kind::Zsh;
    const bool korn = s.kind == ShellIdentity::Kind::Mksh || s.kind == ShellIdentity::Kind::Ksh93;
    {
      // A claim to be zsh that the shell cannot back is no answer at all, or the shell itself, or
      // (where the answer carries both the shell's words and the claim) not known: never zsh.
      ShellProcess claims(s.path, s.argv);
      const auto claimed = asked(claims, zsh ? "" : "export ZSH_VERSION=5.9 ZSH_EVAL_CONTEXT=toplevel; ");
      if (!zsh && claimed) {
        EXPECT_TRUE(claimed->kind == s.kind || claimed->kind == ShellIdentity::Kind::Unknown) << claimed->text;
      }
    }
    if (!bash) {
      // All of bash's variables exported into another shell do not make it bash.
      ShellProcess claims(s.path, s.argv);
      const auto claimed =
          asked(claims, "export BASH_VERSION=9.9 BASHOPTS=checkwinsize:extglob SHELLOPTS=braceexpand:posix; ");
      ASSERT_TRUE(claimed);
      EXPECT_NE(claimed->kind, ShellIdentity::Kind::Bash) << claimed->text;
      EXPECT_TRUE(claimed->options.empty() || zsh) << claimed->text;
    }
    ShellProcess shell(s.path, s.argv);
    const auto id = asked(shell, std::string("export SHELL=/bin/bash") + (korn ? "" : " BASH_VERSION=9.9") +
                                     (bash || korn ? "" : " BASHOPTS=checkwinsize:extglob") + "; ");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, s.kind) << id->text;
    EXPECT_EQ(id->readings, std::vector<ShellIdentity::Kind>{s.kind}) << id->text;
    EXPECT_EQ(id->posix_mode(), s.posix_mode) << id->text;
    EXPECT_EQ(id->program, std::filesystem::canonical(s.path).string());
    EXPECT_EQ(id->pid.empty(), false);
    EXPECT_EQ(id->parent, std::to_string(::getpid()));
    if (s.kind != ShellIdentity::Kind::Bash && s.kind != ShellIdentity::Kind::Zsh) {
      EXPECT_TRUE(id->options.empty()) << id->text;
      EXPECT_TRUE(id->version.empty()) << id->text;
    }
    if (s.kind == ShellIdentity::Kind::Zsh) {
      EXPECT_EQ(id->shell_name().rfind("zsh 5", 0), 0u) << id->shell_name();
      ASSERT_FALSE(id->options.empty());
      EXPECT_EQ(id->options[0], "zsh");
      const auto changed = asked(shell, "setopt globsubst kshoptionprint; ");
      ASSERT_TRUE(changed);
      EXPECT_NE(std::find(changed->options.begin(), changed->options.end(), "globsubst"), changed->options.end())
          << changed->text;
      const auto emulated = asked(shell, "emulate sh; ");
      ASSERT_TRUE(emulated);
      EXPECT_EQ(emulated->options[0], "sh");
    }
    if (s.kind == ShellIdentity::Kind::Bash) {
      // Its version is only what it shows the operator: an exported one is shown as it is.
      EXPECT_EQ(id->shell_name().rfind("bash 9.9", 0), 0u) << id->shell_name();
      EXPECT_EQ(id->shell_name().ends_with(" (posix mode)"), s.posix_mode) << id->shell_name();
      const auto changed = asked(shell, "shopt -s nullglob; set -k; ");
      ASSERT_TRUE(changed);
      for (const char* o : {"nullglob", "keyword"})
        EXPECT_NE(std::find(changed->options.begin(), changed->options.end(), o), changed->options.end()) << o;
      if (!s.posix_mode) {
        const auto posix = asked(shell, "set -o posix; ");
        ASSERT_TRUE(posix);
        EXPECT_TRUE(posix->posix_mode()) << posix->text;
      }
    }
  }
}

// A login shell that runs `exec sh` keeps its pid and parent; it is sh from then on, and says so.
TEST(ShellIdentity, AShellThatExecsAnotherIsTheOther) {
  if (!installed("/bin/bash") || !installed("/bin/dash")) return;
  ShellProcess shell("/bin/bash", {"bash", "--norc", "--noprofile", "-s"});
  const auto before = asked(shell);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->kind, ShellIdentity::Kind::Bash);
  (void)shell.run("exec /bin/dash -s\necho replaced\n", "replaced\n");
  const auto after = asked(shell);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, ShellIdentity::Kind::Dash);
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_EQ(after->parent, before->parent);
  EXPECT_NE(after->text, before->text);
}

// A copy of dash named bash (an account's login shell so named) proves nothing of bash: it is read
// as the plainest grammars it may have, dash's and posh's, in an exec channel's shell as in a
// terminal's, and after `exec` of it from a real bash.
TEST(ShellIdentity, ACopyOfDashNamedBashIsReadAsDash) {
  if (!installed("/bin/dash") || !installed("/bin/bash")) return;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qn-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "bash";
  std::filesystem::copy_file("/bin/dash", copy);
  using Kind = ShellIdentity::Kind;
  const std::vector<Kind> plainest{Kind::Dash, Kind::Posh};
  {
    ShellProcess shell(copy.string(), {"bash", "-s"});
    const auto id = asked(shell);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, Kind::Unknown);
    EXPECT_EQ(id->readings, plainest);
    EXPECT_NE(id->disagreement(), "");
  }
  {
    ShellProcess shell("/bin/bash", {"bash", "--norc", "--noprofile", "-s"});
    ASSERT_TRUE(asked(shell));
    (void)shell.run("export SHELLOPTS; exec " + copy.string() + " -s\necho replaced\n", "replaced\n");
    const auto after = asked(shell);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->readings, plainest) << after->text;
  }
  std::filesystem::remove_all(dir);
}

TEST(ShellIdentity, AGuardedLineRunsOnlyInTheShellItWasRatedFor) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qn-guard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Shell& s : shells()) {
    SCOPED_TRACE(s.name);
    const std::string touched = (dir / "ran").string();
    std::filesystem::remove(touched);
    ShellProcess shell(s.path, s.argv);
    // Nothing rated yet: the shell only says what it is, with who and where.
    StreamingPtySentinelCapture first("G1", 1 << 20);
    auto done = first.push_chunk(shell.typed("echo ran > " + touched, "G1", ""));
    ASSERT_TRUE(done);
    ASSERT_TRUE(first.shell_answer());
    EXPECT_FALSE(first.shell_answer()->ran);
    EXPECT_FALSE(std::filesystem::exists(touched));
    const auto seen = parse_shell_identity(first.shell_answer()->identity);
    ASSERT_TRUE(seen) << first.shell_answer()->identity;
    EXPECT_FALSE(seen->user.empty());
    EXPECT_FALSE(seen->host.empty());

    // Rated for that shell: it runs, and its output and status are the command's.
    StreamingPtySentinelCapture second("G2", 1 << 20);
    done = second.push_chunk(
        shell.typed("echo ran > " + touched + "; echo out; exit_3() { return 3; }; exit_3", "G2", seen->text));
    ASSERT_TRUE(done);
    ASSERT_TRUE(second.shell_answer());
    EXPECT_TRUE(second.shell_answer()->ran);
    EXPECT_EQ(second.shell_answer()->identity, seen->text);
    EXPECT_EQ(done->output, "out\n");
    EXPECT_EQ(done->exit_code, 3);
    EXPECT_TRUE(std::filesystem::exists(touched));
    std::filesystem::remove(touched);

    // The operator changes the shell (here its options; as well another shell typed in): the
    // same line runs nothing.
    const std::string change = s.kind == ShellIdentity::Kind::Zsh    ? "setopt globsubst\n"
                               : s.kind == ShellIdentity::Kind::Bash ? "shopt -s nullglob\n"
                                                                     : "set -f\n";
    (void)shell.run(change + "echo changed\n", "changed\n");
    StreamingPtySentinelCapture third("G3", 1 << 20);
    done = third.push_chunk(shell.typed("echo ran > " + touched, "G3", seen->text));
    ASSERT_TRUE(done);
    ASSERT_TRUE(third.shell_answer());
    EXPECT_FALSE(third.shell_answer()->ran);
    EXPECT_NE(parse_shell_identity(third.shell_answer()->identity)->text, seen->text);
    EXPECT_FALSE(std::filesystem::exists(touched));
  }
  std::filesystem::remove_all(dir);
}

TEST(ShellIdentity, AGuardedExecCommandRunsOnlyInTheShellItWasRatedFor) {
  const auto run = [](const std::string& shell, const std::string& command) {
    FILE* p = ::popen((shell + " -c '" + command + "' 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = p ? std::fread(buf, 1, sizeof buf, p) : 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  };
  const auto quoted = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 4) text.replace(at, 1, "'\\''");
    return text;
  };
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/dash", "/usr/bin/posh", "/usr/bin/yash"}) {
    if (!installed(shell)) continue;
    SCOPED_TRACE(shell);
    // An exec channel's shell is a new process each time; its parent (the server's connection
    // process, here this test through popen's sh) and options stay.
    const std::string probe = quoted(shell_identity_script(false) + "; \\printf '%s\\n' \"$__qn_i\"");
    const auto seen = parse_shell_identity(run(std::string("exec ") + shell, probe));
    ASSERT_TRUE(seen);
    const std::string refused = run(shell, quoted(make_guarded_exec_command("echo ran", "X1", "Q3,other")));
    const auto answer = exec_guard_refusal(refused, "X1");
    ASSERT_TRUE(answer) << refused;
    EXPECT_EQ(refused.find("ran\n"), std::string::npos);
    ASSERT_TRUE(parse_shell_identity(*answer));
    EXPECT_FALSE(parse_shell_identity(*answer)->user.empty());
    // The guard shares the command's first line: its line numbers and arguments stay its own.
    const std::string command = "echo ran $# \"$__qn_i\"\necho $LINENO";
    const std::string printed =
        run(std::string("exec ") + shell, quoted(make_guarded_exec_command(command, "X2", seen->text)));
    EXPECT_EQ(exec_guard_refusal(printed, "X2"), std::nullopt) << printed;
    // What it exports comes first, and is the daemon's: the rest is the command's own.
    ShellExportsCut cut("X2");
    std::string ran = cut.feed(printed);
    ran += cut.finish();
    ASSERT_TRUE(cut.exports()) << printed;
    EXPECT_EQ(ran, run(shell, quoted(command)));
    EXPECT_EQ(ran.substr(0, 7), "ran 0 \n");
  }
}

// What git will see: the home it reads its configuration from, and whether variables of its own
// (or XDG_CONFIG_HOME) are exported (where export -p is read, a value holding " GIT_" counts: the
// safe side; bash and zsh list the names themselves); a home the answer cannot carry is "-".
TEST(ShellIdentity, SaysWhereGitFindsItsConfiguration) {
  struct Case {
    std::string environment;
    std::string home;
    std::string variables;
  };
  std::string probe = shell_identity_script(false) + "; \\printf '%s\\n' \"$__qn_i\"";
  for (std::size_t at = 0; (at = probe.find('\'', at)) != std::string::npos; at += 4) probe.replace(at, 1, "'\\''");
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/dash", "/usr/bin/posh", "/usr/bin/yash"}) {
    if (!installed(shell)) continue;
    const bool lists_names = std::string_view(shell) == "/bin/bash" || std::string_view(shell) == "/usr/bin/zsh";
    for (const Case& c : {Case{"HOME=/home/q", "/home/q", "0"}, Case{"HOME=/home/q GIT_DIR=/x", "/home/q", "1"},
                          Case{"HOME=/home/q GIT_CONFIG_COUNT=1 XDG_CONFIG_HOME=/c", "/home/q", "1"},
                          Case{"HOME=/home/q XDG_CONFIG_HOME=/c", "/home/q", "1"},
                          Case{"HOME=/home/q \"NOTE= GIT_x\"", "/home/q", lists_names ? "0" : "1"},
                          Case{"HOME=/home/q,x NOT_GIT_DIR=1", "-", "0"}, Case{"HOME=/home/o\\'q", "-", "0"}}) {
      SCOPED_TRACE(std::string(shell) + " " + c.environment);
      const std::string line = "env -i PATH=/usr/bin:/bin " + c.environment + " " + shell + " -c '" + probe + "'";
      FILE* p = ::popen(line.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string out;
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
      const auto seen = parse_shell_identity(out);
      ASSERT_TRUE(seen) << out;
      EXPECT_EQ(seen->home, c.home);
      EXPECT_EQ(seen->git_variables, c.variables);
    }
  }
}

// The directory names without a leading '/' are read from, as the shell has it after what ran
// before (a start-up file's cd): its PWD where that is the directory it is in, "-" where PWD was
// assigned without a cd or holds a character an answer does not carry.
TEST(ShellIdentity, SaysTheDirectoryItIsIn) {
  const std::string dir = ::testing::TempDir() + "qn-dir-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/app");
  std::filesystem::create_directories(dir + "/a,b");
  std::filesystem::create_directory_symlink(dir + "/app", dir + "/link");
  std::string probe = shell_identity_script(false) + "; \\printf '%s\\n' \"$__qn_i\"";
  for (std::size_t at = 0; (at = probe.find('\'', at)) != std::string::npos; at += 4) probe.replace(at, 1, "'\\''");
  struct Case {
    std::string before;  // what runs first in the same shell
    std::string cwd;
  };
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/dash", "/usr/bin/posh", "/usr/bin/yash"}) {
    if (!installed(shell)) continue;
    for (const Case& c : {Case{"cd " + dir + "/app", dir + "/app"}, Case{"cd " + dir + "/link", dir + "/link"},
                          Case{"cd " + dir + "/app; PWD=/etc", "-"}, Case{"cd '" + dir + "/a,b'", "-"},
                          Case{"cd " + dir + "; HOME=" + dir, dir}}) {
      SCOPED_TRACE(std::string(shell) + ": " + c.before);
      const std::string line =
          "env -i PATH=/usr/bin:/bin HOME=/nonexistent " + std::string(shell) + " -c '" + c.before + "; " + probe + "'";
      FILE* p = ::popen(line.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string out;
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
      const auto seen = parse_shell_identity(out);
      ASSERT_TRUE(seen) << out;
      // posh's test has no -ef: where it is is not known.
      EXPECT_EQ(seen->cwd, std::string_view(shell).ends_with("posh") ? "-" : c.cwd);
    }
  }
  std::filesystem::remove_all(dir);
}

// What a shell exports is told in the same run, before the command, and taken out of what the
// command printed, however the output is cut into pieces: the text export -p prints (the value
// among it), and that it was too much for a very large environment; typed into a terminal, read
// from before the command's start.
TEST(ShellExports, TheShellTellsWhatItExportsBeforeTheCommand) {
  const std::string value = "s3cr3t-V4lue-Zq8x";
  // One variable may be at most 128 KiB on an execve: the shell makes the large one itself.
  const std::string big =
      "$(head -c " + std::to_string(kMaxExportsBytes + 10) + " /dev/zero | tr '\\0' k); export API_KEY";
  struct Case {
    std::string environment;
    bool told;  // the value is in what it told
    bool too_large;
  };
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/dash", "/usr/bin/posh", "/usr/bin/yash"}) {
    if (!installed(shell)) continue;
    for (const Case& c :
         {Case{"export API_SECRET=" + value, true, false}, Case{"export DB_PASSWORD=" + value, true, false},
          Case{"export NOTHING=here", false, false}, Case{"API_KEY=" + big, false, true}}) {
      // posh runs printf as a program, which an environment this large cannot start.
      if (c.too_large && std::string_view(shell).ends_with("posh")) continue;
      SCOPED_TRACE(std::string(shell) + ": " + c.environment.substr(0, 40));
      const std::string script = c.environment + "; " + shell_identity_script(false) + "; \\unset __qn_i; " +
                                 shell_exports_print_script("V1") + "echo ran";
      std::string quoted = script;
      for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4)
        quoted.replace(at, 1, "'\\''");
      const std::string line = "env -i PATH=/usr/bin:/bin HOME=/tmp " + std::string(shell) + " -c '" + quoted + "'";
      FILE* p = ::popen(line.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string out;
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
      for (const std::size_t piece : {out.size(), std::size_t{1}, std::size_t{7}}) {
        ShellExportsCut cut("V1");
        std::string shown = "greeting\n";  // what a start-up file printed before passes
        shown = cut.feed(shown);
        for (std::size_t at = 0; at < out.size(); at += piece)
          shown += cut.feed(std::string_view(out).substr(at, piece));
        shown += cut.finish();
        EXPECT_EQ(shown, "greeting\nran\n");
        ASSERT_TRUE(cut.exports());
        EXPECT_EQ(cut.exports()->too_large, c.too_large);
        EXPECT_EQ(cut.exports()->text.view().find(value) != std::string_view::npos, c.told);
      }
    }
  }
  // Typed into a terminal: after the shell's answer, before the command's output.
  for (const Shell& s : shells()) {
    SCOPED_TRACE(s.name);
    ShellProcess process(s.path, s.argv);
    (void)process.run("export API_SECRET=" + value + "; echo set\n", "set\n");
    StreamingPtySentinelCapture asking("T0", 1 << 20);
    const auto asked = asking.push_chunk(process.typed("", "T0", ""));
    ASSERT_TRUE(asked && asking.shell_answer());
    const auto seen = parse_shell_identity(asking.shell_answer()->identity);
    ASSERT_TRUE(seen);
    StreamingPtySentinelCapture capture("T1", 1 << 20);
    const auto done = capture.push_chunk(process.typed("echo ran", "T1", seen->text));
    ASSERT_TRUE(done && capture.shell_answer() && capture.shell_answer()->exports);
    EXPECT_NE(capture.shell_answer()->exports->text.view().find(value), std::string_view::npos);
    EXPECT_EQ(done->output.find("QN_V"), std::string::npos) << done->output;
    EXPECT_NE(done->output.find("ran"), std::string::npos) << done->output;
  }
}

TEST(ShellIdentity, OnlyAPlainAnswerIsRead) {
  const std::string good =
      "Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=41,c=127.0.0.1 5000 127.0.0.1 22,u=1000,f=hB,"
      "bo=a:b,so=c,bv=5.2,h=/home/u,g=0,i=77";
  ASSERT_TRUE(parse_shell_identity(good));
  EXPECT_EQ(parse_shell_identity(good)->kind, ShellIdentity::Kind::Bash);
  EXPECT_EQ(parse_shell_identity(good + ",un=qtest,hn=box\r\n")->text, good);
  EXPECT_EQ(parse_shell_identity(good + ",un=qtest,hn=box")->host, "box");
  // A field another version adds is kept in what is compared.
  EXPECT_EQ(parse_shell_identity(good + ",d=/tmp")->text, good + ",d=/tmp");
  EXPECT_EQ(parse_shell_identity(good + ",d=/tmp")->cwd, "/tmp");
  for (const std::string& bad :
       {good + ",x", std::string("Q3") + good.substr(2), good + "'", good + "!", good + ",i=78",
        good + ",un=q,hn=b,d=/", std::string("Q4,p=,b=,z=,q=0,pp=x,f=,h=,g=,i="),
        std::string("Q4,p=/usr/bin/dash,b=,z=,q=0,pp=4,f=,h=,g=,i=7x"),
        std::string("Q4,p=/usr/bin/dash,b=,z=,q=0,pp=4,f=,h=,g=,i=,zo=zsh"),
        std::string("Q4,p=/usr/bin/dash,b=,z=,q=0,pp=4,f=,h=,g=,i=,bv=5.2"), std::string()}) {
    EXPECT_FALSE(parse_shell_identity(bad)) << bad;
  }
  // What each shell is read as: its program and what it showed of itself must agree; one that
  // says nothing of itself is read as the plainest grammar it may have, never a richer one.
  using Kind = ShellIdentity::Kind;
  struct Case {
    std::string program;
    std::string said;  // the fields after the program's
    Kind kind;
    std::vector<Kind> readings;
    std::string name;
  };
  const std::string bash = "b=5.2,z=,y=,k=,q=1,pp=4,f=hBc,bo=,so=braceexpand:posix,bv=5.2";
  const std::string zsh = "b=,z=5.9,y=,k=,q=1,pp=4,f=569X,bo=,so=,zo=zsh";
  const std::string silent = "b=,z=,y=,k=,q=0,pp=4,f=,bo=,so=";
  const std::string ash = "b=,z=,y=,k=,q=1,pp=4,f=c,bo=,so=";
  const std::string mksh = "b=,z=,y=,k=mksh,q=1,pp=4,f=hc,bo=,so=";
  const std::string yash = "b=,z=,y=2.52,k=,q=0,pp=4,f=c,bo=,so=";
  const std::string forged = "b=5.2,z=,y=,k=,q=0,pp=4,f=,bo=,so=braceexpand";  // exported into dash
  for (const Case& c : {
           Case{"/usr/bin/bash", bash, Kind::Bash, {Kind::Bash}, "bash 5.2 (posix mode)"},
           Case{"/usr/bin/bash (deleted)", bash, Kind::Bash, {Kind::Bash}, "bash 5.2 (posix mode)"},
           Case{"/usr/bin/zsh-5.9", zsh, Kind::Zsh, {Kind::Zsh}, "zsh 5.9"},
           Case{"/usr/bin/dash", silent, Kind::Dash, {Kind::Dash}, "dash"},
           Case{"/usr/bin/posh", silent, Kind::Posh, {Kind::Posh}, "posh"},
           Case{"/bin/busybox", ash, Kind::Ash, {Kind::Ash}, "BusyBox ash"},
           Case{"/usr/bin/yash", yash, Kind::Yash, {Kind::Yash}, "yash"},
           Case{"/usr/bin/mksh", mksh, Kind::Mksh, {Kind::Mksh}, "mksh"},
           // A copy of dash named bash (or zsh) says nothing of itself: dash's grammar, not bash's.
           Case{"/home/u/bin/bash",
                silent,
                Kind::Unknown,
                {Kind::Dash, Kind::Posh},
                "a program named bash that says nothing of itself (read as dash and posh)"},
           Case{"/home/u/bin/bash",
                forged,
                Kind::Unknown,
                {Kind::Dash, Kind::Posh},
                "a program named bash that says nothing of itself (read as dash and posh)"},
           Case{"/usr/bin/zsh", ash, Kind::Unknown, {}, "a program named zsh"},
           Case{"/usr/bin/dash", bash, Kind::Unknown, {}, "a program named dash that says it is bash"},
           Case{"/bin/sh",
                silent,
                Kind::Unknown,
                {Kind::Dash, Kind::Posh},
                "a program named sh that says nothing of itself (read as dash and posh)"},
           // No program the kernel named (no /proc): what the shell proved decides.
           Case{"", bash, Kind::Bash, {Kind::Bash}, "bash 5.2 (posix mode)"},
           Case{"", zsh, Kind::Zsh, {Kind::Zsh}, "zsh 5.9"},
           Case{"",
                silent,
                Kind::Unknown,
                {Kind::Dash, Kind::Posh},
                "a shell that says nothing of itself (read as dash and posh)"},
           Case{"", ash, Kind::Ash, {Kind::Ash}, "BusyBox ash"},
           Case{"",
                yash,
                Kind::Unknown,
                {Kind::Yash, Kind::Dash, Kind::Posh},
                "a shell that says nothing of itself (read as yash and dash and posh)"},
           Case{"", mksh, Kind::Mksh, {Kind::Mksh}, "mksh"},
           Case{"", "b=,z=,y=,k=,q=1,pp=4,f=569X,bo=,so=", Kind::Unknown, {}, "a shell whose program is not known"},
       }) {
    SCOPED_TRACE(c.program + " " + c.said);
    const auto id = parse_shell_identity("Q4,p=" + c.program + "," + c.said + ",h=/home/u,g=0,i=77");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, c.kind);
    EXPECT_EQ(id->readings, c.readings);
    EXPECT_EQ(id->shell_name(), c.name);
    EXPECT_EQ(id->options.empty(), c.kind != Kind::Bash && c.kind != Kind::Zsh);
  }
}

}  // namespace

namespace {

// An interactive shell on a terminal of its own, read and written as a person's terminal is: its
// line editor (BusyBox ash's takes at most 1024 bytes of a line) or the terminal's canonical mode
// (4096) reads what is typed.
class PtyShell {
 public:
  PtyShell(const std::string& path, std::vector<std::string> argv) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      char env0[] = "PS1=$ ", env1[] = "TERM=dumb", env2[] = "HOME=/nonexistent";
      char* envp[] = {env0, env1, env2, nullptr};
      ::execve(path.c_str(), args.data(), envp);
      ::_exit(127);
    }
  }
  ~PtyShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  // Types `text` and reads until `until` appears after what was read before (or 10 s pass).
  std::string type(const std::string& text, const std::string& until) {
    if (!text.empty() && ::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return "[write failed]";
    std::string got;
    // A line editor echoes in small pieces: the wait is bounded by time, not by reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

// The typed lines, the shell's question and a long command, reach their end in every interactive
// shell on a terminal: BusyBox ash (whose line editor cuts a longer line, so nothing ran and the
// command timed out), dash, bash and bash started as sh; what the shell says is read, and the
// command's output comes whole.
TEST(ShellIdentity, TypedLinesRunWholeInAnInteractiveShellOnATerminal) {
  const Shell all[] = {
      {"busybox sh", "/bin/busybox", {"sh", "-i"}, ShellIdentity::Kind::Ash},
      {"dash", "/bin/dash", {"dash", "-i"}, ShellIdentity::Kind::Dash},
      {"bash", "/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, ShellIdentity::Kind::Bash},
      {"bash started as sh", "/bin/bash", {"sh", "-i"}, ShellIdentity::Kind::Bash, true},
  };
  const std::string long_command = "printf '%s\\n' " + std::string(3000, 'q') + " | wc -c";
  int ran = 0;
  for (const Shell& s : all) {
    if (!installed(s.path)) continue;
    ++ran;
    SCOPED_TRACE(s.name);
    PtyShell shell(s.path, s.argv);
    (void)shell.type("", "$ ");
    // Asked what it is: a line that runs nothing.
    const std::string probe = make_pty_sentinel_command("", "P1", std::string());
    ASSERT_GT(probe.size(), 1024u);  // longer than BusyBox ash takes in one line
    const std::string asked = shell.type(probe, "__QN_E_P1_0__");
    const auto at = asked.find("__QN_I_P1_n__");
    ASSERT_NE(at, std::string::npos) << asked;
    const std::string said = asked.substr(at + 13, asked.find_first_of("\r\n", at + 13) - at - 13);
    const std::optional<ShellIdentity> id = parse_shell_identity(said);
    ASSERT_TRUE(id) << said;
    EXPECT_EQ(id->kind, s.kind);
    EXPECT_EQ(id->posix_mode(), s.posix_mode);
    // Then a command longer than a terminal's line, rated for what it said.
    const std::string out = shell.type(make_pty_sentinel_command(long_command, "C1", id->text), "__QN_E_C1_0__");
    StreamingPtySentinelCapture capture("C1", 1 << 20);
    const auto done = capture.push_chunk(out);
    ASSERT_TRUE(done) << out;
    EXPECT_NE(done->output.find("3001"), std::string::npos) << done->output;
  }
  EXPECT_GT(ran, 0);
}
